/*
 * The engine module: a QuickJS runtime that the pre-initialiser sets up and
 * fills with the application bundle, and that the cache server's host then
 * drives through the exported processing points.
 */
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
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
   show: 512 KiB by default in wasmtime, and about 450 KiB for JavaScript and
   WebAssembly together under node with --stack-size=450, as the tests run.
   QuickJS's recursions charge estimates of their frames against this budget
   and throw a RangeError once it is spent (quickjs.patch). The estimates are
   no smaller than the frames measured under either runtime, so a spent
   budget stands for at most 352 KiB of either stack and leaves the rest to
   the host's own frames, the frames between two charges and the error. */
enum { kHostStackBudget = 352 * 1024 };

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
static JSValue watch_fn;
/* Set while "wizer.initialize" runs, when there is no host to log to. */
static int initializing;

/* ---- Host bindings ---------------------------------------------------- */

typedef int32_t (*HostGetter)(char* buf, int32_t cap);

/* Indexed by the codes at the top of api.js. */
static const HostGetter kGetters[] = {
    req_get_url, req_get_method, req_get_client_ip, req_get_server_ip, req_get_protocol,
};
static const HostGetter kHeaderGetters[] = {req_get_all_headers, rsp_get_all_headers};

enum { kScratchSize = 4096 };
static char scratch[kScratchSize];

/* Bytes that a host getter delivered: in scratch, or in a buffer of their own
   when longer. */
typedef struct {
  const char* bytes;
  int32_t len; /* -1 when the value does not exist */
  char* owned;
} HostValue;

/* Fetches one value through the getter convention of kolbret_host.h.
   Returns -1 with an exception pending when that fails. */
static int fetch_host_value(JSContext* ctx, HostGetter getter, HostValue* out) {
  out->owned = NULL;
  out->bytes = scratch;
  out->len = getter(scratch, kScratchSize);
  if (out->len <= kScratchSize) return 0;
  /* The value grew between calls only if the host changed it meanwhile;
     a few rounds settle that. */
  for (int attempt = 0; attempt < 4; attempt++) {
    int32_t cap = out->len;
    char* buf = malloc((size_t)cap);
    if (!buf) {
      JS_ThrowOutOfMemory(ctx);
      return -1;
    }
    out->len = getter(buf, cap);
    if (out->len <= cap) {
      out->bytes = buf;
      out->owned = buf;
      return 0;
    }
    free(buf);
  }
  JS_ThrowInternalError(ctx, "host value keeps changing size");
  return -1;
}

static JSValue host_get(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  int32_t code;
  if (JS_ToInt32(ctx, &code, argv[0])) return JS_EXCEPTION;
  if (code < 0 || code >= (int32_t)(sizeof kGetters / sizeof kGetters[0])) {
    return JS_ThrowRangeError(ctx, "unknown host value %d", code);
  }
  HostValue value;
  if (fetch_host_value(ctx, kGetters[code], &value)) return JS_EXCEPTION;
  JSValue result =
      value.len < 0 ? JS_UNDEFINED : JS_NewStringLen(ctx, value.bytes, (size_t)value.len);
  free(value.owned);
  return result;
}

/* One header of a host list as [name, value, bytes, start, length]: name and
   value decoded for the handler, and where the line's own bytes lie in
   `bytes`, so that a header the handler leaves alone goes back unchanged.
   A line without a name before a colon gets null for both: the handler
   cannot address it, but it goes back with the others. */
static JSValue header_entry(JSContext* ctx, JSValueConst bytes, const char* list, size_t start,
                            size_t end) {
  const char* line = list + start;
  const char* colon = memchr(line, ':', end - start);
  int named = colon && colon != line;
  const char* value = named ? colon + 1 : line;
  if (named && value < list + end && *value == ' ') value++;
  JSValue entry = JS_NewArray(ctx);
  if (JS_IsException(entry)) return entry;
  JSValue items[5] = {
      named ? JS_NewStringLen(ctx, line, (size_t)(colon - line)) : JS_NULL,
      named ? JS_NewStringLen(ctx, value, (size_t)(list + end - value)) : JS_NULL,
      JS_DupValue(ctx, bytes),
      JS_NewInt64(ctx, (int64_t)start),
      JS_NewInt64(ctx, (int64_t)(end - start)),
  };
  int failed = 0;
  for (uint32_t i = 0; i < 5; i++) {
    if (JS_IsException(items[i]) || JS_SetPropertyUint32(ctx, entry, i, items[i]) < 0) {
      failed = 1;
      for (uint32_t j = i + 1; j < 5; j++) JS_FreeValue(ctx, items[j]);
      break;
    }
  }
  if (failed) {
    JS_FreeValue(ctx, entry);
    return JS_EXCEPTION;
  }
  return entry;
}

/* The host's header list (lines "Name: value\n") as an array of entries (see
   header_entry), or undefined where the processing point has none. Empty
   lines hold no header and are left out. */
static JSValue host_headers(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  int32_t code;
  if (JS_ToInt32(ctx, &code, argv[0])) return JS_EXCEPTION;
  if (code < 0 || code >= (int32_t)(sizeof kHeaderGetters / sizeof kHeaderGetters[0])) {
    return JS_ThrowRangeError(ctx, "unknown header list %d", code);
  }
  HostValue list;
  if (fetch_host_value(ctx, kHeaderGetters[code], &list)) return JS_EXCEPTION;
  if (list.len < 0) return JS_UNDEFINED;
  JSValue bytes = JS_NewArrayBufferCopy(ctx, (const uint8_t*)list.bytes, (size_t)list.len);
  JSValue entries = JS_IsException(bytes) ? JS_EXCEPTION : JS_NewArray(ctx);
  uint32_t count = 0;
  size_t len = (size_t)list.len;
  for (size_t start = 0; start < len && !JS_IsException(entries);) {
    const char* newline = memchr(list.bytes + start, '\n', len - start);
    size_t end = newline ? (size_t)(newline - list.bytes) : len;
    JSValue entry = end == start ? JS_UNDEFINED : header_entry(ctx, bytes, list.bytes, start, end);
    if (JS_IsException(entry) ||
        (!JS_IsUndefined(entry) && JS_SetPropertyUint32(ctx, entries, count++, entry) < 0)) {
      JS_FreeValue(ctx, entries);
      entries = JS_EXCEPTION;
    }
    start = end + 1;
  }
  JS_FreeValue(ctx, bytes);
  free(list.owned);
  return entries;
}

static JSValue host_status(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  int32_t status = rsp_get_status();
  return status < 0 ? JS_UNDEFINED : JS_NewInt32(ctx, status);
}

/* The response's reason phrase as [text, bytes (ArrayBuffer)]: the text for
   the handler, the bytes to send back when the handler leaves it alone
   (a reason may hold bytes that are not UTF-8). Undefined where the
   processing point has no response. */
static JSValue host_reason(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv) {
  HostValue reason;
  if (fetch_host_value(ctx, rsp_get_reason, &reason)) return JS_EXCEPTION;
  if (reason.len < 0) return JS_UNDEFINED;
  JSValue pair = JS_NewArray(ctx);
  JSValue items[2] = {
      JS_NewStringLen(ctx, reason.bytes, (size_t)reason.len),
      JS_NewArrayBufferCopy(ctx, (const uint8_t*)reason.bytes, (size_t)reason.len),
  };
  free(reason.owned);
  for (uint32_t i = 0; i < 2; i++) {
    if (JS_IsException(pair) || JS_IsException(items[i]) ||
        JS_SetPropertyUint32(ctx, pair, i, items[i]) < 0) {
      for (uint32_t j = i + 1; j < 2; j++) JS_FreeValue(ctx, items[j]);
      JS_FreeValue(ctx, pair);
      return JS_EXCEPTION;
    }
  }
  return pair;
}

/* A JavaScript value as text for the host: always well-formed UTF-8.
   QuickJS writes a lone surrogate as the three bytes of its code point
   (ED A0 80 for U+D800), which UTF-8 forbids; each such sequence becomes
   U+FFFD (EF BF BD), as long. Surrogate pairs arrive already combined. */
typedef struct {
  const char* text;
  size_t len;
  char* owned; /* a corrected copy of text, or NULL */
} HostText;

static int to_host_text(JSContext* ctx, JSValueConst value, HostText* out) {
  out->owned = NULL;
  out->text = JS_ToCStringLen(ctx, &out->len, value);
  if (!out->text) return -1;
  for (size_t i = 0; i + 2 < out->len; i++) {
    /* 0xED only ever leads a sequence; followed by A0..BF it is a surrogate. */
    if ((unsigned char)out->text[i] != 0xED || (unsigned char)out->text[i + 1] < 0xA0) continue;
    if (!out->owned) {
      out->owned = malloc(out->len);
      if (!out->owned) {
        JS_FreeCString(ctx, out->text);
        JS_ThrowOutOfMemory(ctx);
        return -1;
      }
      memcpy(out->owned, out->text, out->len);
    }
    memcpy(out->owned + i, "\xEF\xBF\xBD", 3);
    i += 2;
  }
  return 0;
}

static const char* host_text_bytes(const HostText* text) {
  return text->owned ? text->owned : text->text ? text->text : "";
}

static void free_host_text(JSContext* ctx, HostText* text) {
  if (text->text) JS_FreeCString(ctx, text->text);
  free(text->owned);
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
  HostText text;
  if (to_host_text(ctx, argv[0], &text)) return JS_EXCEPTION;
  kStringSetters[magic](host_text_bytes(&text), (int32_t)text.len);
  free_host_text(ctx, &text);
  return JS_UNDEFINED;
}

/* A header line given as bytes(ArrayBuffer), start and length: one the host
   delivered, going back as it came. */
static JSValue host_set_header_bytes(JSContext* ctx, JSValueConst this_val, int argc,
                                     JSValueConst* argv, int magic) {
  size_t size;
  int64_t start, length;
  uint8_t* bytes = JS_GetArrayBuffer(ctx, &size, argv[0]);
  if (!bytes || JS_ToInt64(ctx, &start, argv[1]) || JS_ToInt64(ctx, &length, argv[2])) {
    return JS_EXCEPTION;
  }
  if (start < 0 || length < 0 || (uint64_t)start + (uint64_t)length > size) {
    return JS_ThrowRangeError(ctx, "header bytes out of range");
  }
  kStringSetters[magic]((const char*)bytes + start, (int32_t)length);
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

/* The reason comes as text, or as the host's own bytes (an ArrayBuffer). */
static JSValue host_rsp_set_status(JSContext* ctx, JSValueConst this_val, int argc,
                                   JSValueConst* argv) {
  int32_t status;
  if (JS_ToInt32(ctx, &status, argv[0])) return JS_EXCEPTION;
  if (!JS_IsString(argv[1])) {
    size_t len;
    const uint8_t* bytes = JS_GetArrayBuffer(ctx, &len, argv[1]);
    if (!bytes) return JS_EXCEPTION;
    rsp_set_status(status, (const char*)bytes, (int32_t)len);
    return JS_UNDEFINED;
  }
  HostText reason;
  if (to_host_text(ctx, argv[1], &reason)) return JS_EXCEPTION;
  rsp_set_status(status, host_text_bytes(&reason), (int32_t)reason.len);
  free_host_text(ctx, &reason);
  return JS_UNDEFINED;
}

/* api.js hands over a body as text or as a Uint8Array of its own. */
static JSValue host_rsp_set_body(JSContext* ctx, JSValueConst this_val, int argc,
                                 JSValueConst* argv) {
  if (JS_IsString(argv[0])) {
    HostText text;
    if (to_host_text(ctx, argv[0], &text)) return JS_EXCEPTION;
    rsp_set_body((const uint8_t*)host_text_bytes(&text), (int32_t)text.len);
    free_host_text(ctx, &text);
    return JS_UNDEFINED;
  }
  size_t offset, view_len, element_size, buffer_len;
  JSValue buffer = JS_GetTypedArrayBuffer(ctx, argv[0], &offset, &view_len, &element_size);
  if (JS_IsException(buffer)) return JS_EXCEPTION;
  uint8_t* bytes = JS_GetArrayBuffer(ctx, &buffer_len, buffer);
  JS_FreeValue(ctx, buffer);
  if (!bytes) return JS_EXCEPTION;
  rsp_set_body(bytes + offset, (int32_t)view_len);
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
  HostText text;
  if (to_host_text(ctx, argv[0], &text)) return JS_EXCEPTION;
  if (initializing) {
    write_stderr(host_text_bytes(&text), text.len);
    write_stderr("\n", 1);
  } else {
    quorix_log(host_text_bytes(&text), (int32_t)text.len);
  }
  free_host_text(ctx, &text);
  return JS_UNDEFINED;
}

static const JSCFunctionListEntry kHostBindings[] = {
    JS_CFUNC_DEF("get", 1, host_get),
    JS_CFUNC_DEF("headers", 1, host_headers),
    JS_CFUNC_DEF("status", 0, host_status),
    JS_CFUNC_DEF("reason", 0, host_reason),
    JS_CFUNC_MAGIC_DEF("reqSetMethod", 1, host_set_string, 0),
    JS_CFUNC_MAGIC_DEF("reqSetUrl", 1, host_set_string, 1),
    JS_CFUNC_MAGIC_DEF("reqSetHeader", 1, host_set_string, 2),
    JS_CFUNC_MAGIC_DEF("rspSetHeader", 1, host_set_string, 3),
    JS_CFUNC_MAGIC_DEF("reqSetHeaderBytes", 3, host_set_header_bytes, 2),
    JS_CFUNC_MAGIC_DEF("rspSetHeaderBytes", 3, host_set_header_bytes, 3),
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

/* QuickJS also seeds a generator of its own from the clock when the context
   is made. Math.random above replaces its only user, but the seed stays in
   the snapshot, so two pre-initialisations of one bundle would differ. This
   definition takes the C library's place: while the context is made, the
   clock reads zero; otherwise (Date) it is the real one. */
static int making_context;

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  if (making_context) {
    *tv = (struct timeval){.tv_sec = 0, .tv_usec = 0};
    return 0;
  }
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  *tv = (struct timeval){.tv_sec = now.tv_sec, .tv_usec = (suseconds_t)(now.tv_nsec / 1000)};
  return 0;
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

/* A Symbol as String() shows it: "Symbol(" description ")"; ToString itself
   refuses symbols. */
static int symbol_text(JSContext* ctx, JSValueConst symbol, HostText* out) {
  JSAtom atom = JS_ValueToAtom(ctx, symbol);
  if (atom == JS_ATOM_NULL) return -1;
  JSValue description = JS_AtomToString(ctx, atom);
  JS_FreeAtom(ctx, atom);
  HostText text;
  int failed = JS_IsException(description) || to_host_text(ctx, description, &text);
  JS_FreeValue(ctx, description);
  if (failed) return -1;
  static const char kOpen[] = "Symbol(";
  const size_t open_len = sizeof kOpen - 1;
  char* owned = malloc(open_len + text.len + 1);
  if (owned) {
    memcpy(owned, kOpen, open_len);
    memcpy(owned + open_len, host_text_bytes(&text), text.len);
    owned[open_len + text.len] = ')';
    *out = (HostText){.text = NULL, .len = open_len + text.len + 1, .owned = owned};
  }
  free_host_text(ctx, &text);
  if (!owned) JS_ThrowOutOfMemory(ctx);
  return owned ? 0 : -1;
}

/* The text a failure reports: an Error's message, a Symbol as String()
   shows it, else the thrown value as a string. A value that gives no text
   (an object whose toString throws) is reported by its type alone. Free it
   with free_host_text. */
static void exception_text(JSContext* ctx, JSValueConst exception, HostText* out) {
  if (JS_IsError(ctx, exception)) {
    JSValue message = JS_GetPropertyStr(ctx, exception, "message");
    int done = JS_IsString(message) && to_host_text(ctx, message, out) == 0;
    JS_FreeValue(ctx, message);
    if (done) return;
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  if (JS_IsSymbol(exception) ? symbol_text(ctx, exception, out) == 0
                             : to_host_text(ctx, exception, out) == 0) {
    return;
  }
  JS_FreeValue(ctx, JS_GetException(ctx));
  const char* fixed = JS_IsFunction(ctx, exception)
                          ? "a thrown function that cannot be turned into text"
                      : JS_IsObject(exception) ? "a thrown object that cannot be turned into text"
                                               : "a thrown value that cannot be turned into text";
  char* owned = strdup(fixed);
  *out = (HostText){.text = NULL, .len = owned ? strlen(owned) : 0, .owned = owned};
}

/* Prints "what: " and the exception's text (with its stack when it has one)
   on stderr and ends the pre-initialisation with a failure. Takes
   `exception`. */
static void fail_initialization_with(const char* what, JSValue exception) __attribute__((noreturn));
static void fail_initialization_with(const char* what, JSValue exception) {
  write_stderr(what, strlen(what));
  if (context) {
    HostText text;
    exception_text(context, exception, &text);
    write_stderr(": ", 2);
    write_stderr(host_text_bytes(&text), text.len);
    free_host_text(context, &text);
    JSValue stack = JS_GetPropertyStr(context, exception, "stack");
    if (JS_IsString(stack)) {
      size_t len;
      const char* s = JS_ToCStringLen(context, &len, stack);
      if (s && len > 0) {
        write_stderr("\n", 1);
        write_stderr(s, len);
      }
      if (s) JS_FreeCString(context, s);
    }
    JS_FreeValue(context, stack);
    JS_FreeValue(context, exception);
  }
  write_stderr("\n", 1);
  _Exit(1);
}

/* fail_initialization_with the pending exception. */
static void fail_initialization(const char* what) __attribute__((noreturn));
static void fail_initialization(const char* what) {
  fail_initialization_with(what, context ? JS_GetException(context) : JS_UNDEFINED);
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

/* QuickJS's own allocator functions but for one thing: while the bundle is
   pre-initialised, a block is cleared before it is given up. The snapshot
   holds all memory, free blocks included, so whatever the parser and the
   bundle's start-up wrote and dropped (source text among it) would travel
   in every main.wasm and fill pages a host copies at each instantiation.
   The accounting is QuickJS's, which counts no usable size on this target,
   so garbage collection runs as before. */
enum { kMallocOverhead = 8 };

static void* engine_malloc(JSMallocState* s, size_t size) {
  if (s->malloc_size + size > s->malloc_limit) return NULL;
  void* ptr = malloc(size);
  if (!ptr) return NULL;
  s->malloc_count++;
  s->malloc_size += kMallocOverhead;
  return ptr;
}

static void engine_free(JSMallocState* s, void* ptr) {
  if (!ptr) return;
  s->malloc_count--;
  s->malloc_size -= kMallocOverhead;
  if (initializing) explicit_bzero(ptr, malloc_usable_size(ptr));
  free(ptr);
}

static void* engine_realloc(JSMallocState* s, void* ptr, size_t size) {
  if (!ptr) return size == 0 ? NULL : engine_malloc(s, size);
  if (size == 0) {
    engine_free(s, ptr);
    return NULL;
  }
  if (s->malloc_size + size > s->malloc_limit) return NULL;
  if (!initializing) return realloc(ptr, size);
  /* realloc would give up the old block, or a shrunk block's tail, as it is. */
  size_t old_size = malloc_usable_size(ptr);
  if (size <= old_size) {
    explicit_bzero((char*)ptr + size, old_size - size);
    return realloc(ptr, size);
  }
  void* bigger = malloc(size);
  if (!bigger) return NULL;
  memcpy(bigger, ptr, old_size);
  explicit_bzero(ptr, old_size);
  free(ptr);
  return bigger;
}

static const JSMallocFunctions kEngineMalloc = {
    .js_malloc = engine_malloc,
    .js_free = engine_free,
    .js_realloc = engine_realloc,
};

#define BUNDLE_PATH "/index.js"
static const char kBundlePath[] = BUNDLE_PATH;

/* Reads the whole bundle, NUL-terminated as JS_Eval wants it. Every copy
   of the text is cleared before it is freed: freed memory keeps its bytes,
   and the snapshot keeps all memory. */
static char* read_bundle(size_t* out_len) {
  int fd = open(kBundlePath, O_RDONLY);
  if (fd < 0) fail_initialization_errno("cannot open", kBundlePath);
  /* Small at first: a block much bigger than the bundle would leave pages
     of the heap that hold only its ends once it is freed. */
  size_t cap = 4096, len = 0;
  char* buf = malloc(cap);
  for (;;) {
    if (!buf) {
      errno = ENOMEM;
      fail_initialization_errno("cannot read", kBundlePath);
    }
    if (len + 1 >= cap) {
      /* Not realloc: the block it gives up would keep the text. */
      char* bigger = malloc(2 * cap);
      if (bigger) memcpy(bigger, buf, len);
      explicit_bzero(buf, len);
      free(buf);
      buf = bigger;
      cap *= 2;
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

/* Everything pre-initialisation leaves in memory goes into every application's
   snapshot, and a host copies all of it in at each instantiation. So the API is
   compiled without its source text and line tables (its frames show as
   native in stack traces, like other built-ins), and its source is cleared
   once compiled: about 40 KB less per snapshot. */
static void install_api(JSContext* ctx) {
  JSValue factory = JS_Eval(ctx, kApiSource, sizeof kApiSource - 1, "<engine api>",
                            JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_STRIP);
  memset(kApiSource, 0, sizeof kApiSource);
  if (JS_IsException(factory)) fail_initialization("engine API");
  JSValue bindings = JS_NewObject(ctx);
  JS_SetPropertyFunctionList(ctx, bindings, kHostBindings,
                             sizeof kHostBindings / sizeof kHostBindings[0]);
  JSValue api = JS_Call(ctx, factory, JS_UNDEFINED, 1, &bindings);
  JS_FreeValue(ctx, bindings);
  JS_FreeValue(ctx, factory);
  if (JS_IsException(api)) fail_initialization("engine API");

  set_global(ctx, api, "Response");
  set_global(ctx, api, "Headers");
  set_global(ctx, api, "console");
  for (int kind = 0; kind < kEventKindCount; kind++) {
    event_types[kind] = JS_NewString(ctx, kEventNames[kind]);
  }
  make_event_fn = JS_GetPropertyStr(ctx, api, "makeEvent");
  settle_fn = JS_GetPropertyStr(ctx, api, "settle");
  watch_fn = JS_GetPropertyStr(ctx, api, "watch");
  JS_FreeValue(ctx, api);

  JSValue global = JS_GetGlobalObject(ctx);
  JS_SetPropertyStr(ctx, global, "addEventListener",
                    JS_NewCFunction(ctx, add_event_listener, "addEventListener", 2));
  JSValue math = JS_GetPropertyStr(ctx, global, "Math");
  JS_SetPropertyStr(ctx, math, "random", JS_NewCFunction(ctx, math_random, "random", 0));
  JS_FreeValue(ctx, math);
  JS_FreeValue(ctx, global);
}

/* Jobs that one processing point may run while it waits for a handler's
   promise. Each awaited value costs about one: awaiting 20,000 promises
   together, or 12,000 in a row, needs some 20,000 or 12,000 jobs, and
   ordinary handlers stay far below this. A queue still busy after this many
   is a chain that never ends, which would otherwise hold the call and grow
   the memory without bound; it takes a few seconds to get here. */
enum { kJobBudget = 250000 };
/* The same for the bundle's own jobs during pre-initialisation, where a
   never-ending chain would hang the build instead. */
enum { kInitJobBudget = 1000000 };

/* Promises that the bundle rejected while loading and that no handler has
   taken up (yet); QuickJS reports both the rejection and a later handler. */
typedef struct {
  JSValue promise;
  JSValue reason;
} Rejection;
static Rejection* rejections;
static int rejection_count;

static void track_rejection(JSContext* ctx, JSValueConst promise, JSValueConst reason,
                            JS_BOOL is_handled, void* opaque) {
  if (!initializing) return;
  if (is_handled) {
    for (int i = 0; i < rejection_count; i++) {
      if (JS_VALUE_GET_PTR(rejections[i].promise) != JS_VALUE_GET_PTR(promise)) continue;
      JS_FreeValue(ctx, rejections[i].promise);
      JS_FreeValue(ctx, rejections[i].reason);
      rejections[i] = rejections[--rejection_count];
      return;
    }
    return;
  }
  Rejection* more = realloc(rejections, (size_t)(rejection_count + 1) * sizeof *rejections);
  if (!more) {
    JS_ThrowOutOfMemory(ctx);
    fail_initialization(kBundlePath);
  }
  rejections = more;
  rejections[rejection_count++] = (Rejection){JS_DupValue(ctx, promise), JS_DupValue(ctx, reason)};
}

/* Runs the jobs that loading the bundle queued, then fails the
   pre-initialisation if a promise was left rejected. */
static void settle_bundle_jobs(void) {
  for (int jobs = 0;; jobs++) {
    JSContext* job_context;
    int status = JS_ExecutePendingJob(runtime, &job_context);
    if (status < 0) fail_initialization(kBundlePath);
    if (status == 0) break;
    if (jobs == kInitJobBudget) {
      JS_ThrowInternalError(context, "promise jobs still queued after %d of them ran",
                            kInitJobBudget);
      fail_initialization(kBundlePath);
    }
  }
  if (rejection_count > 0) {
    JSValue reason = JS_DupValue(context, rejections[0].reason);
    fail_initialization_with(BUNDLE_PATH ": unhandled promise rejection", reason);
  }
  free(rejections);
  rejections = NULL;
}

/* Start of the static data, placed by the linker. */
extern char __global_base;

/* Clears the stack below the caller's frame: what deeper calls left there
   would go into the snapshot like all other memory. The stack is placed
   first in memory (CMakeLists.txt), so it runs from the bottom of memory up
   to the static data, and nothing uses the part below the running frames.
   Where the static data came first, this would clear it: then it does
   nothing. */
static __attribute__((noinline)) void clear_stack_below_caller(void) {
  volatile char here = 0;
  /* explicit_bzero's own frame, if it needs one, lies below ours. */
  char* top = (char*)&here - 256;
  char* bottom = (char*)16; /* leaves the null pointer's bytes alone */
  if (&__global_base < top || top <= bottom) return;
  explicit_bzero(bottom, (size_t)(top - bottom));
}

EXPORT("wizer.initialize")
void wizer_initialize(void) {
  __asm__ volatile("" : : "r"(zafto_kolbret_interface));
  __wasm_call_ctors();
  initializing = 1;
  make_event_fn = settle_fn = watch_fn = JS_UNDEFINED;

  runtime = JS_NewRuntime2(&kEngineMalloc, NULL);
  if (!runtime) fail_initialization("cannot create the JavaScript runtime");
  JS_SetMaxStackSize(runtime, kJsStackLimit);
  JS_SetHostStackBudget(runtime, kHostStackBudget);
  JS_SetHostPromiseRejectionTracker(runtime, track_rejection, NULL);
  making_context = 1;
  context = JS_NewContext(runtime);
  making_context = 0;
  if (!context) fail_initialization("cannot create the JavaScript context");
  install_api(context);

  size_t len;
  char* source = read_bundle(&len);
  /* Always a module: rollup's strict-mode UMD wrapper runs unchanged as one,
     and an ES module bundle may have statements before its exports. */
  JSValue result = JS_Eval(context, source, len, kBundlePath, JS_EVAL_TYPE_MODULE);
  explicit_bzero(source, len);
  free(source);
  if (JS_IsException(result)) fail_initialization(kBundlePath);
  JS_FreeValue(context, result);
  settle_bundle_jobs();

  JS_RunGC(runtime);
  /* Functions keep their text for toString in one block per compilation,
     which stays whole while any of them lives; the bundle's wrapper and
     start-up code are gone by now, and so is the need for their text. */
  JS_PackFunctionSources(runtime);
  random_needs_seed = 1;
  initializing = 0;
  clear_stack_below_caller();
}

/* ---- Processing points ------------------------------------------------ */

static void report_failure(JSContext* ctx) {
  JSValue exception = JS_GetException(ctx);
  HostText text;
  exception_text(ctx, exception, &text);
  set_next_state(KOLBRET_STATE_FAIL, host_text_bytes(&text), (int32_t)text.len);
  free_host_text(ctx, &text);
  JS_FreeValue(ctx, exception);
}

/* A handler's result, awaited when it is a promise (anything with a then
   method): queued jobs run until it settles, and its value is returned or
   its rejection thrown. *jobs counts the jobs run for the whole call. Takes
   `result`. */
static JSValue await_result(JSContext* ctx, JSValue result, int* jobs) {
  JSValue state = JS_Call(ctx, watch_fn, JS_UNDEFINED, 1, &result);
  if (JS_IsUndefined(state)) return result;
  JS_FreeValue(ctx, result);
  if (JS_IsException(state)) return state;
  for (;;) {
    JSValue settled = JS_GetPropertyStr(ctx, state, "settled");
    int done = JS_ToBool(ctx, settled);
    JS_FreeValue(ctx, settled);
    if (done) break;
    if (*jobs == kJobBudget) {
      JS_FreeValue(ctx, state);
      return JS_ThrowInternalError(ctx, "the handler's promise did not settle within %d jobs",
                                   kJobBudget);
    }
    JSContext* job_context;
    int status = JS_ExecutePendingJob(runtime, &job_context);
    if (status <= 0) {
      JS_FreeValue(ctx, state);
      if (status < 0) return JS_EXCEPTION;
      return JS_ThrowInternalError(ctx, "the handler's promise never settles: no job is left");
    }
    (*jobs)++;
  }
  JSValue failed = JS_GetPropertyStr(ctx, state, "failed");
  JSValue value = JS_GetPropertyStr(ctx, state, "value");
  JS_FreeValue(ctx, state);
  int rejected = JS_ToBool(ctx, failed);
  JS_FreeValue(ctx, failed);
  return rejected ? JS_Throw(ctx, value) : value;
}

/* Calls the handlers of one kind in registration order; the first whose
   (awaited) result is something other than undefined decides the outcome. */
static __attribute__((noinline)) void dispatch(int kind, int has_response) {
  const HandlerList* list = &listeners[kind];
  if (!context || list->count == 0) return;
  JSContext* ctx = context;
  JSValue args[2] = {event_types[kind], JS_NewBool(ctx, has_response)};
  JSValue event = JS_Call(ctx, make_event_fn, JS_UNDEFINED, 2, args);
  JSValue result = JS_UNDEFINED;
  int jobs = 0;
  if (JS_IsException(event)) result = JS_EXCEPTION;
  /* Indexed afresh each round: a handler may register more handlers. */
  for (int i = 0; i < list->count && JS_IsUndefined(result); i++) {
    JSValue handler = JS_DupValue(ctx, list->handlers[i]);
    result = JS_Call(ctx, handler, JS_UNDEFINED, 1, &event);
    JS_FreeValue(ctx, handler);
    if (!JS_IsException(result)) result = await_result(ctx, result, &jobs);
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
  /* What is still queued belongs to this call, whose outcome the host now
     has: run later, it would act in the middle of another call. */
  JS_DiscardPendingJobs(runtime);
}

/* Where the shadow stack pointer stood when this instance's first call began,
   and so where every call begins; 0 before that call (and in the snapshot). */
static uintptr_t call_stack_start;

/* Each export is an outermost call, but the call before it may have ended by
   a trap or by a host function that threw (how a host aborts a request):
   unwound without returning, it left the shadow stack pointer where it
   stopped, and its frames, stack charges and jobs in the runtime. Without
   this the instance would fail every later call with "stack overflow".
   Called first thing in an export that has no shadow-stack frame of its own
   (dispatch() is never inlined into one), so nothing live lies below the
   pointer it moves. */
static inline __attribute__((always_inline)) void begin_outermost_call(void) {
  uintptr_t pointer;
  __asm__ volatile(
      ".globaltype __stack_pointer, i32\n\t"
      "global.get __stack_pointer\n\t"
      "local.set %0"
      : "=r"(pointer));
  if (call_stack_start == 0) {
    call_stack_start = pointer;
  } else if (pointer != call_stack_start) {
    __asm__ volatile(
        ".globaltype __stack_pointer, i32\n\t"
        "local.get %0\n\t"
        "global.set __stack_pointer"
        :
        : "r"(call_stack_start));
  }
  if (runtime) {
    JS_ResetStack(runtime);
    JS_DiscardPendingJobs(runtime);
  }
}

EXPORT("request_recv") void request_recv(void) {
  begin_outermost_call();
  dispatch(kRecv, 0);
}
EXPORT("backend_request") void backend_request(void) {
  begin_outermost_call();
  dispatch(kBackendRequest, 0);
}
EXPORT("backend_response") void backend_response(void) {
  begin_outermost_call();
  dispatch(kBackendResponse, 1);
}
EXPORT("response_deliver") void response_deliver(void) {
  begin_outermost_call();
  dispatch(kDeliver, 1);
}
EXPORT("synth") void synth(void) {
  begin_outermost_call();
  dispatch(kSynth, 1);
}

/* Entry points of the host's interface that no JavaScript event maps to. */
EXPORT("backend_function") void backend_function(void) {}
EXPORT("run") void run(void) {}
EXPORT("transform_resp_body") void transform_resp_body(void) {}
