/*
 * The engine module: a QuickJS runtime that the pre-initialiser sets up and
 * fills with the application bundle, and that the cache server's host then
 * drives through the exported processing points.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "api_js.h"
#include "kolbret_host.h"
#include "quickjs.h"

#define EXPORT(name) __attribute__((export_name(name)))

/* Run by hand: the module has neither _start nor _initialize, so nothing else
   would run the C library's constructors (they find the preopened "/"). */
extern void __wasm_call_ctors(void);

/* kolbret_imports.c: referenced only to keep every host import in place. */
typedef void (*AnyHostFunction)(void);
extern const AnyHostFunction zafto_kolbret_interface[];

/* Keeps the JavaScript stack check well inside the module's shadow stack
   (set with -z stack-size in CMakeLists.txt), so deep recursion throws. */
enum { kJsStackLimit = 256 * 1024 };

/* The host runs the module on a stack of its own that linear memory does not
   show. We plan for 512 KiB and test under node with --stack-size=450, which
   leaves about 450 KiB to JavaScript and WebAssembly together. QuickJS's
   recursions charge estimates of their frames against this budget and throw
   a RangeError once it is spent (quickjs.patch). The estimates are at most a
   tenth below the frames measured there, so a spent budget stands for less
   than 360 KiB and leaves room for the host's own frames and the error. */
enum { kHostStackBudget = 320 * 1024 };

enum EventKind { kRecv, kBackendRequest, kBackendResponse, kDeliver, kSynth, kEventKindCount };

static const char* const kEventNames[kEventKindCount] = {
    "recv", "backend_request", "backend_response", "deliver", "synth",
};

static JSRuntime* runtime;
static JSContext* context;
/* The registered handlers of each event kind, in registration order. */
typedef struct {
  JSValue* handlers;
  int count;
  int capacity;
} HandlerList;
static HandlerList listeners[kEventKindCount];
/* The event names as JavaScript strings, made once. */
static JSValue event_types[kEventKindCount];
static JSValue make_event_fn;
static JSValue settle_fn;
/* Set while "wizer.initialize" runs, when there is no host to log to. */
static int initializing;

/* ---- Host bindings ---------------------------------------------------- */

typedef int32_t (*HostGetter)(char* buf, int32_t cap);

/* Indexed by the codes at the top of api.js. */
static const HostGetter kGetters[] = {
    req_get_url,      req_get_method,      req_get_client_ip,   req_get_server_ip,
    req_get_protocol, req_get_all_headers, rsp_get_all_headers, rsp_get_reason,
};

enum { kScratchSize = 4096 };
static char scratch[kScratchSize];

/* Fetches one value through the getter convention of kolbret_host.h. */
static JSValue host_get(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  int32_t code;
  if (JS_ToInt32(ctx, &code, argv[0])) return JS_EXCEPTION;
  if (code < 0 || code >= (int32_t)(sizeof kGetters / sizeof kGetters[0])) {
    return JS_ThrowRangeError(ctx, "unknown host value %d", code);
  }
  HostGetter getter = kGetters[code];
  int32_t len = getter(scratch, kScratchSize);
  if (len < 0) return JS_UNDEFINED;
  if (len <= kScratchSize) return JS_NewStringLen(ctx, scratch, (size_t)len);
  /* The value grew between calls only if the host changed it meanwhile;
     a few rounds settle that. */
  for (int attempt = 0; attempt < 4; attempt++) {
    int32_t cap = len;
    char* buf = malloc((size_t)cap);
    if (!buf) return JS_ThrowOutOfMemory(ctx);
    len = getter(buf, cap);
    if (len >= 0 && len <= cap) {
      JSValue value = JS_NewStringLen(ctx, buf, (size_t)len);
      free(buf);
      return value;
    }
    free(buf);
    if (len < 0) return JS_UNDEFINED;
  }
  return JS_ThrowInternalError(ctx, "host value keeps changing size");
}

static JSValue host_status(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  int32_t status = rsp_get_status();
  return status < 0 ? JS_UNDEFINED : JS_NewInt32(ctx, status);
}

typedef void (*HostStringSetter)(const char* s, int32_t len);

static const HostStringSetter kStringSetters[] = {
    req_set_method,
    req_set_url,
    req_set_header,
    rsp_set_header,
};

static JSValue host_set_string(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv,
                               int magic) {
  size_t len;
  const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
  if (!s) return JS_EXCEPTION;
  kStringSetters[magic](s, (int32_t)len);
  JS_FreeCString(ctx, s);
  return JS_UNDEFINED;
}

static JSValue host_req_remove_all_headers(JSContext* ctx, JSValueConst this_val, int argc,
                                           JSValueConst* argv) {
  req_remove_all_headers();
  return JS_UNDEFINED;
}

static JSValue host_rsp_remove_all_headers(JSContext* ctx, JSValueConst this_val, int argc,
                                           JSValueConst* argv) {
  rsp_remove_all_headers();
  return JS_UNDEFINED;
}

static JSValue host_rsp_set_status(JSContext* ctx, JSValueConst this_val, int argc,
                                   JSValueConst* argv) {
  int32_t status;
  size_t len;
  if (JS_ToInt32(ctx, &status, argv[0])) return JS_EXCEPTION;
  const char* reason = JS_ToCStringLen(ctx, &len, argv[1]);
  if (!reason) return JS_EXCEPTION;
  rsp_set_status(status, reason, (int32_t)len);
  JS_FreeCString(ctx, reason);
  return JS_UNDEFINED;
}

/* A body is bytes (ArrayBuffer or a typed array view) or else text. */
static JSValue host_rsp_set_body(JSContext* ctx, JSValueConst this_val, int argc,
                                 JSValueConst* argv) {
  size_t len;
  uint8_t* bytes = JS_GetArrayBuffer(ctx, &len, argv[0]);
  if (bytes) {
    rsp_set_body(bytes, (int32_t)len);
    return JS_UNDEFINED;
  }
  JS_FreeValue(ctx, JS_GetException(ctx));
  size_t offset, view_len, element_size;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, argv[0], &offset, &view_len, &element_size);
  if (!JS_IsException(buffer)) {
    size_t buffer_len;
    bytes = JS_GetArrayBuffer(ctx, &buffer_len, buffer);
    JS_FreeValue(ctx, buffer);
    if (!bytes) return JS_EXCEPTION;
    rsp_set_body(bytes + offset, (int32_t)view_len);
    return JS_UNDEFINED;
  }
  JS_FreeValue(ctx, JS_GetException(ctx));
  const char* text = JS_ToCStringLen(ctx, &len, argv[0]);
  if (!text) return JS_EXCEPTION;
  rsp_set_body((const uint8_t*)text, (int32_t)len);
  JS_FreeCString(ctx, text);
  return JS_UNDEFINED;
}

static void write_stderr(const char* s, size_t len) {
  while (len > 0) {
    ssize_t n = write(2, s, len);
    if (n <= 0) return;
    s += n;
    len -= (size_t)n;
  }
}

static JSValue host_log(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  size_t len;
  const char* s = JS_ToCStringLen(ctx, &len, argv[0]);
  if (!s) return JS_EXCEPTION;
  if (initializing) {
    write_stderr(s, len);
    write_stderr("\n", 1);
  } else {
    quorix_log(s, (int32_t)len);
  }
  JS_FreeCString(ctx, s);
  return JS_UNDEFINED;
}

static const JSCFunctionListEntry kHostBindings[] = {
    JS_CFUNC_DEF("get", 1, host_get),
    JS_CFUNC_DEF("status", 0, host_status),
    JS_CFUNC_MAGIC_DEF("reqSetMethod", 1, host_set_string, 0),
    JS_CFUNC_MAGIC_DEF("reqSetUrl", 1, host_set_string, 1),
    JS_CFUNC_MAGIC_DEF("reqSetHeader", 1, host_set_string, 2),
    JS_CFUNC_MAGIC_DEF("rspSetHeader", 1, host_set_string, 3),
    JS_CFUNC_DEF("reqRemoveAllHeaders", 0, host_req_remove_all_headers),
    JS_CFUNC_DEF("rspRemoveAllHeaders", 0, host_rsp_remove_all_headers),
    JS_CFUNC_DEF("rspSetStatus", 2, host_rsp_set_status),
    JS_CFUNC_DEF("rspSetBody", 1, host_rsp_set_body),
    JS_CFUNC_DEF("log", 1, host_log),
};

/* ---- Math.random ------------------------------------------------------- */

/* QuickJS seeds Math.random once, when the context is made, which here is
   during pre-initialisation: every instance of a snapshot would then draw the
   same numbers. This replacement seeds itself from WASI's random source on
   its first use in each instance; the snapshot keeps random_needs_seed set. */
static uint64_t random_state[2];
static int random_needs_seed = 1;

static JSValue math_random(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  if (random_needs_seed) {
    if (getentropy(random_state, sizeof random_state) != 0) {
      return JS_ThrowInternalError(ctx, "no random source");
    }
    random_state[0] |= 1; /* xorshift128+ needs a non-zero state */
    random_needs_seed = 0;
  }
  uint64_t x = random_state[0];
  const uint64_t y = random_state[1];
  random_state[0] = y;
  x ^= x << 23;
  random_state[1] = x ^ y ^ (x >> 17) ^ (y >> 26);
  const uint64_t bits = random_state[1] + y;
  return JS_NewFloat64(ctx, (double)(bits >> 11) * 0x1.0p-53);
}

/* ---- addEventListener ------------------------------------------------- */

static JSValue add_event_listener(JSContext* ctx, JSValueConst this_val, int argc,
                                  JSValueConst* argv) {
  const char* type = JS_ToCString(ctx, argv[0]);
  if (!type) return JS_EXCEPTION;
  int kind = 0;
  while (kind < kEventKindCount && strcmp(type, kEventNames[kind]) != 0) kind++;
  if (kind == kEventKindCount) {
    JS_ThrowTypeError(ctx, "unknown event type: %s", type);
    JS_FreeCString(ctx, type);
    return JS_EXCEPTION;
  }
  JS_FreeCString(ctx, type);
  if (!JS_IsFunction(ctx, argv[1])) return JS_ThrowTypeError(ctx, "the handler is not a function");
  HandlerList* list = &listeners[kind];
  if (list->count == list->capacity) {
    int capacity = list->capacity ? 2 * list->capacity : 2;
    JSValue* handlers = realloc(list->handlers, (size_t)capacity * sizeof(JSValue));
    if (!handlers) return JS_ThrowOutOfMemory(ctx);
    list->handlers = handlers;
    list->capacity = capacity;
  }
  list->handlers[list->count++] = JS_DupValue(ctx, argv[1]);
  return JS_UNDEFINED;
}

/* ---- Errors ----------------------------------------------------------- */

/* The text a failure reports: an Error's message, else the thrown value as a
   string. Returns a string for JS_FreeCString, never NULL. */
static const char* exception_text(JSContext* ctx, JSValueConst exception) {
  const char* text = NULL;
  if (JS_IsError(ctx, exception)) {
    JSValue message = JS_GetPropertyStr(ctx, exception, "message");
    if (JS_IsString(message)) text = JS_ToCString(ctx, message);
    JS_FreeValue(ctx, message);
  }
  if (!text) text = JS_ToCString(ctx, exception);
  if (!text) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    text = JS_ToCString(ctx, JS_UNDEFINED);
  }
  return text;
}

/* Prints the pending exception (with its stack when it has one) on stderr
   and ends the pre-initialisation with a failure. */
static void fail_initialization(const char* what) __attribute__((noreturn));
static void fail_initialization(const char* what) {
  write_stderr(what, strlen(what));
  if (context) {
    JSValue exception = JS_GetException(context);
    const char* text = exception_text(context, exception);
    write_stderr(": ", 2);
    write_stderr(text, strlen(text));
    JS_FreeCString(context, text);
    JSValue stack = JS_GetPropertyStr(context, exception, "stack");
    if (JS_IsString(stack)) {
      const char* s = JS_ToCString(context, stack);
      if (s) {
        write_stderr("\n", 1);
        write_stderr(s, strlen(s));
        JS_FreeCString(context, s);
      }
    }
    JS_FreeValue(context, stack);
    JS_FreeValue(context, exception);
  }
  write_stderr("\n", 1);
  _Exit(1);
}

static void fail_initialization_errno(const char* what, const char* path) {
  const char* reason = strerror(errno);
  write_stderr(what, strlen(what));
  write_stderr(" ", 1);
  write_stderr(path, strlen(path));
  write_stderr(": ", 2);
  write_stderr(reason, strlen(reason));
  write_stderr("\n", 1);
  _Exit(1);
}

/* ---- Pre-initialisation ---------------------------------------------- */

static const char kBundlePath[] = "/index.js";

/* Reads the whole bundle, NUL-terminated as JS_Eval wants it. */
static char* read_bundle(size_t* out_len) {
  int fd = open(kBundlePath, O_RDONLY);
  if (fd < 0) fail_initialization_errno("cannot open", kBundlePath);
  size_t cap = 64 * 1024, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (!buf) {
      errno = ENOMEM;
      fail_initialization_errno("cannot read", kBundlePath);
    }
    if (len + 1 >= cap) {
      cap *= 2;
      char* bigger = realloc(buf, cap);
      if (!bigger) free(buf);
      buf = bigger;
      continue;
    }
    ssize_t n = read(fd, buf + len, cap - len - 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_initialization_errno("cannot read", kBundlePath);
    }
    if (n == 0) break;
    len += (size_t)n;
  }
  close(fd);
  buf[len] = '\0';
  *out_len = len;
  return buf;
}

static void set_global(JSContext* ctx, JSValueConst from, const char* name) {
  JSValue global = JS_GetGlobalObject(ctx);
  JS_SetPropertyStr(ctx, global, name, JS_GetPropertyStr(ctx, from, name));
  JS_FreeValue(ctx, global);
}

static void install_api(JSContext* ctx) {
  JSValue factory = JS_Eval(ctx, kApiSource, sizeof kApiSource - 1, "<engine api>",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(factory)) fail_initialization("engine API");
  JSValue bindings = JS_NewObject(ctx);
  JS_SetPropertyFunctionList(ctx, bindings, kHostBindings,
                             sizeof kHostBindings / sizeof kHostBindings[0]);
  JSValue api = JS_Call(ctx, factory, JS_UNDEFINED, 1, &bindings);
  JS_FreeValue(ctx, bindings);
  JS_FreeValue(ctx, factory);
  if (JS_IsException(api)) fail_initialization("engine API");

  set_global(ctx, api, "Response");
  set_global(ctx, api, "console");
  for (int kind = 0; kind < kEventKindCount; kind++) {
    event_types[kind] = JS_NewString(ctx, kEventNames[kind]);
  }
  make_event_fn = JS_GetPropertyStr(ctx, api, "makeEvent");
  settle_fn = JS_GetPropertyStr(ctx, api, "settle");
  JS_FreeValue(ctx, api);

  JSValue global = JS_GetGlobalObject(ctx);
  JS_SetPropertyStr(ctx, global, "addEventListener",
                    JS_NewCFunction(ctx, add_event_listener, "addEventListener", 2));
  JSValue math = JS_GetPropertyStr(ctx, global, "Math");
  JS_SetPropertyStr(ctx, math, "random", JS_NewCFunction(ctx, math_random, "random", 0));
  JS_FreeValue(ctx, math);
  JS_FreeValue(ctx, global);
}

/* Runs queued promise jobs; returns -1, leaving the exception pending in
 *failed, when one of them threw. */
static int run_pending_jobs(JSContext** failed) {
  for (;;) {
    int status = JS_ExecutePendingJob(runtime, failed);
    if (status <= 0) return status;
  }
}

EXPORT("wizer.initialize")
void wizer_initialize(void) {
  __asm__ volatile("" : : "r"(zafto_kolbret_interface));
  __wasm_call_ctors();
  initializing = 1;
  make_event_fn = settle_fn = JS_UNDEFINED;

  runtime = JS_NewRuntime();
  if (!runtime) fail_initialization("cannot create the JavaScript runtime");
  JS_SetMaxStackSize(runtime, kJsStackLimit);
  JS_SetHostStackBudget(runtime, kHostStackBudget);
  context = JS_NewContext(runtime);
  if (!context) fail_initialization("cannot create the JavaScript context");
  install_api(context);

  size_t len;
  char* source = read_bundle(&len);
  /* Always a module: rollup's strict-mode UMD wrapper runs unchanged as one,
     and an ES module bundle may have statements before its exports. */
  JSValue result = JS_Eval(context, source, len, kBundlePath, JS_EVAL_TYPE_MODULE);
  free(source);
  if (JS_IsException(result)) fail_initialization(kBundlePath);
  JS_FreeValue(context, result);
  JSContext* job_context;
  if (run_pending_jobs(&job_context) < 0) fail_initialization(kBundlePath);

  JS_RunGC(runtime);
  random_needs_seed = 1;
  initializing = 0;
}

/* ---- Processing points ------------------------------------------------ */

static void report_failure(JSContext* ctx) {
  JSValue exception = JS_GetException(ctx);
  const char* text = exception_text(ctx, exception);
  set_next_state(KOLBRET_STATE_FAIL, text, (int32_t)strlen(text));
  JS_FreeCString(ctx, text);
  JS_FreeValue(ctx, exception);
}

/* Calls the handlers of one kind in registration order; the first that
   returns something other than undefined decides the outcome. */
static void dispatch(int kind, int has_response) {
  const HandlerList* list = &listeners[kind];
  if (!context || list->count == 0) return;
  JSContext* ctx = context;
  JSValue args[2] = {event_types[kind], JS_NewBool(ctx, has_response)};
  JSValue event = JS_Call(ctx, make_event_fn, JS_UNDEFINED, 2, args);
  if (JS_IsException(event)) {
    report_failure(ctx);
    return;
  }
  JSValue result = JS_UNDEFINED;
  /* Indexed afresh each round: a handler may register more handlers. */
  for (int i = 0; i < list->count && JS_IsUndefined(result); i++) {
    JSValue handler = JS_DupValue(ctx, list->handlers[i]);
    result = JS_Call(ctx, handler, JS_UNDEFINED, 1, &event);
    JS_FreeValue(ctx, handler);
  }

  if (!JS_IsException(result)) {
    JSValue state = JS_Call(ctx, settle_fn, JS_UNDEFINED, 1, &result);
    JS_FreeValue(ctx, result);
    result = state;
  }
  JS_FreeValue(ctx, event);
  int32_t code;
  if (JS_IsException(result) || JS_ToInt32(ctx, &code, result)) {
    report_failure(ctx);
  } else {
    set_next_state(code, "", 0);
  }
  JS_FreeValue(ctx, result);
  /* The outcome is already reported; a job that throws now has nobody to
     tell, so its exception is dropped to keep it from surfacing later. */
  JSContext* job_context;
  while (run_pending_jobs(&job_context) < 0) {
    JS_FreeValue(job_context, JS_GetException(job_context));
  }
}

EXPORT("request_recv") void request_recv(void) { dispatch(kRecv, 0); }
EXPORT("backend_request") void backend_request(void) { dispatch(kBackendRequest, 0); }
EXPORT("backend_response") void backend_response(void) { dispatch(kBackendResponse, 1); }
EXPORT("response_deliver") void response_deliver(void) { dispatch(kDeliver, 1); }
EXPORT("synth") void synth(void) { dispatch(kSynth, 1); }

/* Entry points of the host's interface that no JavaScript event maps to. */
EXPORT("backend_function") void backend_function(void) {}
EXPORT("run") void run(void) {}
EXPORT("transform_resp_body") void transform_resp_body(void) {}
