/*
 * The "kolbret" host interface as the engine module uses it.
 *
 * The cache server's own documentation of these calls is not available to
 * us, so this header is the contract: the engine calls the host exactly as
 * described here, and the test host (tests/engine/host.mjs) implements this
 * description. Where the real server differs, this file and the bindings in
 * engine.c are the only places to change.
 *
 * Calling convention
 * ------------------
 * - Every pointer is a byte offset into the module's exported "memory".
 * - Strings go both ways as (pointer, length) pairs of UTF-8 bytes, without
 *   a terminating NUL. Bodies are (pointer, length) pairs of raw bytes. A
 *   header line or reason phrase that the host delivered and the handler
 *   left alone goes back as the host's own bytes, UTF-8 or not; so does a
 *   line of a header list that holds no name (no colon, or one at its start).
 * - Getters of the form  get(buf, cap) -> i32  copy the value into
 *   buf[0..cap) and return the value's full length in bytes. When the
 *   returned length exceeds cap, the buffer was too short: the host has
 *   written at most cap bytes (their content is unspecified) and the engine
 *   calls again with a buffer of at least the returned length. A negative
 *   result means the value does not exist at this processing point (for
 *   example the response getters while a request is received); nothing is
 *   written then.
 * - A header travels as one string "Name: value" (name, a colon, one blank,
 *   the value). A header list (req_get_all_headers, rsp_get_all_headers) is
 *   the concatenation of such strings, each followed by "\n", in the order
 *   the host holds them; repeated names appear repeatedly.
 * - rsp_get_status() returns the status code, or a negative value when the
 *   processing point has no response.
 * - rsp_set_status(code, reason, reason_len) sets status and reason phrase.
 * - The setters replace the value they name; req_set_header and
 *   rsp_set_header append one header to the list (after
 *   *_remove_all_headers the list is empty).
 * - quorix_log(msg, len) writes one log message; the engine adds no newline.
 *
 * Outcome of a processing point
 * -----------------------------
 * After an export has run a JavaScript handler it reports what the host is
 * to do next with exactly one call  set_next_state(state, msg, msg_len):
 *   KOLBRET_STATE_CONTINUE  go on with the request or response as the host
 *                           now holds it (unchanged, or changed through the
 *                           req_set_* calls made just before); msg is empty.
 *   KOLBRET_STATE_RESPONSE  answer with (at "recv", "backend_request",
 *                           "synth") or go on with (at "backend_response",
 *                           "deliver") the response the engine has just
 *                           written through rsp_set_status,
 *                           rsp_remove_all_headers, rsp_set_header and
 *                           rsp_set_body; msg is empty.
 *   KOLBRET_STATE_FAIL      fail the processing; msg holds the reason.
 * An export for which the bundle registered no handler makes no host call
 * at all, set_next_state included.
 *
 * Calls the engine never makes
 * ----------------------------
 * The key-value store functions, req_cache_body, req_set_backend,
 * req_get_body_bytes, rsp_get_body_bytes, set_has_body_transformer,
 * rsp_set_ttl, rsp_set_grace and rsp_set_keep are imported so that the
 * module links against the server's whole call interface, but no part of
 * the JavaScript interface reaches them yet; their semantics stay the
 * server's.
 *
 * During pre-initialisation no host exists (the pre-initialiser traps on
 * every "kolbret" call), so nothing here may be called from
 * "wizer.initialize".
 */
#ifndef ZAFTO_ENGINE_KOLBRET_HOST_H_
#define ZAFTO_ENGINE_KOLBRET_HOST_H_

#include <stdint.h>

enum {
  KOLBRET_STATE_CONTINUE = 0,
  KOLBRET_STATE_RESPONSE = 1,
  KOLBRET_STATE_FAIL = 2,
};

#define KOLBRET_IMPORT(name) __attribute__((import_module("kolbret"), import_name(#name)))

/* Declared in the order the module imports them. */
KOLBRET_IMPORT(kvstore_int64_add_and_fetch)
int64_t kvstore_int64_add_and_fetch(int32_t, int32_t, int32_t, int64_t, double);
KOLBRET_IMPORT(kvstore_int64_set)
void kvstore_int64_set(int32_t, int32_t, int32_t, int64_t, double);
KOLBRET_IMPORT(kvstore_str_set)
void kvstore_str_set(int32_t, int32_t, int32_t, int32_t, int32_t, double);
KOLBRET_IMPORT(kvstore_str_get)
int32_t kvstore_str_get(int32_t, int32_t, int32_t, int32_t, int32_t);
KOLBRET_IMPORT(kvstore_remove)
int32_t kvstore_remove(int32_t, int32_t, int32_t);
KOLBRET_IMPORT(kvstore_int64_get)
int32_t kvstore_int64_get(int32_t, int32_t, int32_t, int32_t);
KOLBRET_IMPORT(quorix_log) void quorix_log(const char* msg, int32_t len);
KOLBRET_IMPORT(req_cache_body) void req_cache_body(int32_t max_bytes);
KOLBRET_IMPORT(req_get_url) int32_t req_get_url(char* buf, int32_t cap);
KOLBRET_IMPORT(req_get_client_ip)
int32_t req_get_client_ip(char* buf, int32_t cap);
KOLBRET_IMPORT(req_get_server_ip)
int32_t req_get_server_ip(char* buf, int32_t cap);
KOLBRET_IMPORT(req_get_method) int32_t req_get_method(char* buf, int32_t cap);
KOLBRET_IMPORT(req_get_protocol)
int32_t req_get_protocol(char* buf, int32_t cap);
KOLBRET_IMPORT(req_get_all_headers)
int32_t req_get_all_headers(char* buf, int32_t cap);
KOLBRET_IMPORT(rsp_get_all_headers)
int32_t rsp_get_all_headers(char* buf, int32_t cap);
KOLBRET_IMPORT(req_set_method) void req_set_method(const char* s, int32_t len);
KOLBRET_IMPORT(req_set_backend)
void req_set_backend(const char* s, int32_t len);
KOLBRET_IMPORT(req_set_url) void req_set_url(const char* s, int32_t len);
KOLBRET_IMPORT(req_remove_all_headers) void req_remove_all_headers(void);
KOLBRET_IMPORT(req_set_header) void req_set_header(const char* s, int32_t len);
KOLBRET_IMPORT(req_get_body_bytes)
int32_t req_get_body_bytes(uint8_t* buf, int32_t cap);
KOLBRET_IMPORT(set_next_state)
void set_next_state(int32_t state, const char* msg, int32_t len);
KOLBRET_IMPORT(rsp_set_status)
void rsp_set_status(int32_t status, const char* reason, int32_t len);
KOLBRET_IMPORT(rsp_get_reason) int32_t rsp_get_reason(char* buf, int32_t cap);
KOLBRET_IMPORT(rsp_get_status) int32_t rsp_get_status(void);
KOLBRET_IMPORT(rsp_set_header) void rsp_set_header(const char* s, int32_t len);
KOLBRET_IMPORT(set_has_body_transformer)
void set_has_body_transformer(int32_t flag);
KOLBRET_IMPORT(rsp_remove_all_headers) void rsp_remove_all_headers(void);
KOLBRET_IMPORT(rsp_set_body) void rsp_set_body(const uint8_t* b, int32_t len);
KOLBRET_IMPORT(rsp_get_body_bytes)
int32_t rsp_get_body_bytes(uint8_t* buf, int32_t cap);
KOLBRET_IMPORT(rsp_set_ttl) void rsp_set_ttl(int32_t seconds);
KOLBRET_IMPORT(rsp_set_grace) void rsp_set_grace(int32_t seconds);
KOLBRET_IMPORT(rsp_set_keep) void rsp_set_keep(int32_t seconds);

#endif /* ZAFTO_ENGINE_KOLBRET_HOST_H_ */
