/*
 * Makes the module import the host's whole "kolbret" call interface, in the
 * order the server lists it, whether or not the JavaScript interface uses
 * every call yet. The linker imports only functions something refers to and
 * orders imports by first reference, so this table is linked first and
 * engine.c keeps it alive.
 */
#include "kolbret_host.h"

typedef void (*AnyHostFunction)(void);

#define ENTRY(name) (AnyHostFunction) name

const AnyHostFunction zafto_kolbret_interface[] = {
    ENTRY(kvstore_int64_add_and_fetch),
    ENTRY(kvstore_int64_set),
    ENTRY(kvstore_str_set),
    ENTRY(kvstore_str_get),
    ENTRY(kvstore_remove),
    ENTRY(kvstore_int64_get),
    ENTRY(quorix_log),
    ENTRY(req_cache_body),
    ENTRY(req_get_url),
    ENTRY(req_get_client_ip),
    ENTRY(req_get_server_ip),
    ENTRY(req_get_method),
    ENTRY(req_get_protocol),
    ENTRY(req_get_all_headers),
    ENTRY(rsp_get_all_headers),
    ENTRY(req_set_method),
    ENTRY(req_set_backend),
    ENTRY(req_set_url),
    ENTRY(req_remove_all_headers),
    ENTRY(req_set_header),
    ENTRY(req_get_body_bytes),
    ENTRY(set_next_state),
    ENTRY(rsp_set_status),
    ENTRY(rsp_get_reason),
    ENTRY(rsp_get_status),
    ENTRY(rsp_set_header),
    ENTRY(set_has_body_transformer),
    ENTRY(rsp_remove_all_headers),
    ENTRY(rsp_set_body),
    ENTRY(rsp_get_body_bytes),
    ENTRY(rsp_set_ttl),
    ENTRY(rsp_set_grace),
    ENTRY(rsp_set_keep),
};
