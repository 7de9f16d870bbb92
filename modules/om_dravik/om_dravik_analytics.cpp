/*
 * om_dravik's Log Analytics service: one POST per run of records of the same
 * log type, the body a JSON array of one object per record, signed with the
 * workspace's shared key.
 */
#define QZ_LOGMODULE 3

#include "om_dravik_analytics.h"

#include <apr_strings.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "qz/auth.h"
#include "qz/json.h"

namespace {

using om_dravik::checked;

// No leading slash: config appends this to a path string that supplies it, and also searches a
// configured path for this exact text.
constexpr const char *kLogsPath = "api/logs?api-version=2016-04-01";
constexpr const char *kHostSuffix = "ods.opinsights.azure.com";
// Prefix and suffix are arrays, not pointers, so that sizeof gives their length; the uses subtract
// one for the terminating NUL.
constexpr char kRawPrefix[] = "{\"raw_event\": \"";
constexpr char kRawSuffix[] = "\"}";
constexpr size_t kMaxLogType = 100;

// Null until config has set config_data, so every handler except shutdown relies on config having
// run first.
om_dravik_analytics_conf *aconf(qz_om_dravik_service *service)
{
    return static_cast<om_dravik_analytics_conf *>(service->config_data);
}

bool ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII only, whatever the locale: the service refuses anything else.
bool om_dravik_analytics_is_table_name_valid(std::string_view name)
{
    // The empty test has to come first, since name[0] and substr(1) need at least one character.
    // "App_Log2" passes; "2App" and "App-Log" do not.
    if (name.empty() || name.size() > kMaxLogType || !ascii_alpha(name[0]))
        return false;
    for (char c : name.substr(1))
        if (!ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '_')
            return false;
    return true;
}

// Returns 1 only when an expression gives a name different from the one in use, which tells
// next_batch to start another request, because Log-Type applies to a whole request. A constant
// name was checked by config and never changes. Raises when the evaluated name is invalid, leaving
// the current name as it was.
int om_dravik_analytics_update_table_name(qz_om_dravik_service *service, qz_module_t *module, qz_record_t *record)
{
    om_dravik_analytics_conf *ac = aconf(service);
    if (ac->table_name_expr == nullptr)
        return 0;
    std::string evaluated = om_dravik::evaluate_name(ac->table_name_expr, module, record, "TableName");
    std::string_view name(evaluated);
    if (!om_dravik_analytics_is_table_name_valid(name))
        QZ_THROW(0, "'TableName' value is invalid");
    if (ac->table_name == nullptr) {
        ac->table_name = checked(qz_string_create(name.data(), static_cast<int64_t>(name.size())));
        return 0;
    }
    if (std::string_view(ac->table_name->buf, ac->table_name->len) == name)
        return 0;
    // The pointer is cleared before the new string is made: if that raises, shutdown would
    // otherwise free the old name a second time.
    qz_string_free(ac->table_name);
    ac->table_name = nullptr;
    ac->table_name = checked(qz_string_create(name.data(), static_cast<int64_t>(name.size())));
    return 1;
}

// Gives one array element for the record. An empty raw_event means the record itself is
// serialised; text that is already valid JSON goes out unchanged; other text is wrapped in an
// object with a raw_event field.
qz_string_t *om_dravik_analytics_append_json(qz_record_t *record)
{
    const qz_string_t *raw = record->raw_event;
    QZ_ASSERT_RET(raw != NULL, nullptr);
    if (raw->len == 0)
        return checked(qz_record_to_json_string_ex(record));
    qz_string_t *copy = checked(qz_string_clone(raw));
    if (qz_json_is_valid(copy->buf, copy->len))
        return copy;
    // Escaping must come before wrapping, or the quotes of the wrapper would be escaped too. The
    // text say "hi" becomes {"raw_event": "say \"hi\""}.
    qz_string_escape_json(copy);
    qz_string_prepend(copy, kRawPrefix, sizeof(kRawPrefix) - 1);
    if (qz_string_append(copy, kRawSuffix, sizeof(kRawSuffix) - 1) == nullptr) {
        qz_string_free(copy);
        QZ_THROW(APR_ENOMEM, "out of memory");
    }
    return copy;
}

// The number itself is stored in the pointer slot, so there is nothing to allocate or free;
// set_dynamic_headers casts it back.
void set_slot_length(qz_http_message_t *request, uint64_t length)
{
    qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_LENGTH,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(length)));
}

// Walks the queued records and groups neighbours into requests pushed onto built. At most one
// request is open at a time, and body_len counts the bytes written to it so far. Two elements of
// 10 and 20 bytes give 1 + 10 + 2 + 20 = 33, and the closing bracket makes 34.
void om_dravik_analytics_next_batch(qz_om_dravik_service *service, qz_module_t *module, qz_http_messages_t *built)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    om_dravik_analytics_conf *ac = aconf(service);
    qz_http_message_t *open = nullptr;
    uint64_t body_len = 0;
    uint32_t slot = OM_DRAVIK_SLOT_RECORDS;
    // Ends the array and records the final length, which the signature needs. Does nothing when no
    // request is open, so it can be called before the first request and again after the loop.
    auto close = [&] {
        if (open == nullptr)
            return;
        qz_http_message_append_buffer_shared(open, "]", 1);
        set_slot_length(open, body_len + 1);
        open = nullptr;
    };
    qz_record_t *prev = nullptr;
    for (;;) {
        // Cleared before each peek, so that a nonzero value further down belongs to this record
        // and not to an earlier one.
        conf->headers_changed = 0;
        qz_record_t *record = qz_module_logqueue_peek_batch_record(module, prev);
        if (record == nullptr)
            break;
        int changed = 0;
        qz_string_t *json = nullptr;
        char why[QZ_EXCEPTION_MSG_LEN + 32] = "";
        QZ_TRY
        {
            changed = om_dravik_analytics_update_table_name(service, module, record);
            json = om_dravik_analytics_append_json(record);
        }
        QZ_CATCH(e)
        {
            // The message is copied out because it is used after the handler has ended. json is
            // still null here, and that is what marks the record as failed below.
            snprintf(why, sizeof(why), "%s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
        // A record that cannot be named or written now never can: it goes,
        // logged, and the batch goes on.
        if (json == nullptr) {
            om_dravik::drop_record(module, record, why[0] != '\0' ? why : "it could not be written as JSON");
            // prev stays on the last record kept, as the dropped one has left the queue and can't
            // serve as the starting point of the next peek.
            continue;
        }
        // The 2 is for the brackets: even alone in a request, an element may have at most
        // 29,999,998 bytes.
        if (static_cast<uint64_t>(json->len) + 2 > OM_DRAVIK_MAX_BODY) {
            qz_string_free(json);
            om_dravik::drop_record(module, record, "it is larger than the service takes in one request");
            continue;
        }
        // After a refusal, isolate counts the records still to be sent singly. With isolate at 2
        // and three records queued, the first two get a request each and the third opens a new one
        // that others may join.
        bool alone = conf->isolate > 0;
        // The size test adds the two-byte separator and the closing bracket to the element, so a
        // request that stays open can always be closed within the limit.
        if (open == nullptr || changed || conf->headers_changed || alone ||
            body_len + 2 + json->len + 1 > OM_DRAVIK_MAX_BODY) {
            close();
            open = qz_http_message_new_request(ac->post_method, ac->path, &conf->headers);
            qz_http_message_push(built, open);
            qz_http_message_set_header(open, qz_string_create("Log-Type", -1),
                                       checked(qz_string_clone(ac->table_name)));
            qz_http_message_append_buffer_shared(open, "[", 1);
            qz_om_dravik_init_request_opaque_ptr(open, 0);
            body_len = 1;
            // Slots below this one hold the length and other request data, so records start at 4
            // again for each request; its third record sits in slot 6.
            slot = OM_DRAVIK_SLOT_RECORDS;
        } else {
            qz_http_message_append_buffer_shared(open, ",\n", 2);
            body_len += 2;
        }
        body_len += json->len;
        qz_http_message_append_string(open, json, 0);
        qz_http_message_set_opaque_ptr(open, slot++, record);
        prev = record;
        if (alone) {
            conf->isolate--;
            close();
        }
    }
    close();
}

// Signs one finished request. The length slot must already be filled, which next_batch does when
// it closes the body.
void om_dravik_analytics_set_dynamic_headers(qz_om_dravik_service *service, qz_http_message_t *request)
{
    om_dravik_analytics_conf *ac = aconf(service);
    auto length = reinterpret_cast<uintptr_t>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_LENGTH));
    char date[128];
    // One date string serves both the signature and the x-ms-date header; fetching it twice could
    // give two values and a signature that doesn't match.
    om_dravik::get_x_ms_date(date, sizeof(date));
    qz::string_ptr auth(om_dravik_analytics_get_auth_string(ac->workspace_id, ac->decoded_shared_key->buf,
                                                            static_cast<int32_t>(ac->decoded_shared_key->len), length,
                                                            date));
    om_dravik::put_header(request, "Authorization", std::move(auth));
    om_dravik::put_header(request, "x-ms-date", qz::string_ptr(checked(qz_string_create(date, -1))));
}

void om_dravik_analytics_shutdown(qz_om_dravik_service *service, qz_module_t *module);

// Reads the directives, then settles the endpoint, default headers and path. The zeroed structure
// matters: null pointers stand for directives not yet seen, and shutdown may run on a half-filled
// one.
int om_dravik_analytics_config(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    auto *ac = static_cast<om_dravik_analytics_conf *>(apr_pcalloc(module->pool, sizeof(om_dravik_analytics_conf)));
    service->config_data = ac;
    // Registered before any directive is read, because a configuration error ends the function
    // early and the decoded key must still be released.
    om_dravik::release_with_pool(module, service, om_dravik_analytics_shutdown);
    ac->post_method = qz_string_pooled_create_throw(module->pool, "POST", 4);
    // A flag is needed because TableName fills either table_name or table_name_expr, so neither
    // pointer alone shows a repeated directive.
    bool table_seen = false;
    om_dravik::walk_service_directives(
        module,
        [&](qz_directive_t *d) {
            if (strcasecmp(d->directive, "WorkspaceID") == 0) {
                if (ac->workspace_id != nullptr)
                    QZ_CONF_ERROR(d, "'WorkspaceID' is already defined");
                ac->workspace_id = apr_pstrdup(module->pool, d->args);
            } else if (strcasecmp(d->directive, "SharedKey") == 0) {
                if (ac->decoded_shared_key != nullptr)
                    QZ_CONF_ERROR(d, "'SharedKey' is already defined");
                ac->decoded_shared_key = om_dravik::decode_shared_key(d);
            } else if (strcasecmp(d->directive, "TableName") == 0) {
                if (table_seen)
                    QZ_CONF_ERROR(d, "'TableName' is already defined");
                table_seen = true;
                om_dravik::take_name_directive(module, d, "Invalid expression in 'TableName', string type required",
                                               om_dravik_analytics_is_table_name_valid, "'TableName' value is invalid",
                                               &ac->table_name, &ac->table_name_expr);
            } else {
                return false;
            }
            return true;
        },
        "Invalid keyword: '%s'");
    // The workspace ID becomes the start of the default host name, hence the null test ahead of
    // the check that reports it missing.
    if (ac->workspace_id != nullptr)
        om_dravik::add_default_endpoint(module, ac->workspace_id, kHostSuffix, "");
    if (ac->workspace_id == nullptr)
        QZ_CONF_ERROR(module->directives, "Mandatory 'WorkspaceID' parameter missing");
    if (ac->decoded_shared_key == nullptr || ac->decoded_shared_key->len == 0)
        QZ_CONF_ERROR(module->directives, "Mandatory 'SharedKey' parameter missing or misconfigured");
    if (!table_seen)
        QZ_CONF_ERROR(module->directives, "Mandatory 'TableName' parameter missing");

    om_dravik::set_common_headers(module);
    om_dravik::set_default_header(module, "Content-Type", "application/json");

    // Without a Url the path is "/api/logs?api-version=2016-04-01". With one, a path string of
    // "/proxy/" gets the same text appended, while a path that already contains it only loses its
    // last character.
    qz_string_t *path;
    if (!conf->url_given) {
        path = qz_string_create("/", 1);
        qz_string_append(path, kLogsPath, -1);
    } else {
        path = qz_om_dravik_create_path_string(module);
        if (strstr(path->buf, kLogsPath) != nullptr) {
            path->len--;
            path->buf[path->len] = '\0';
        } else {
            qz_string_append(path, kLogsPath, -1);
        }
    }
    qz_http_set_path(&ac->path, path);
    APR_ARRAY_PUSH(conf->non_error_codes, uint16_t) = 200;
    return TRUE;
}

// May run more than once, by the service and when the pool goes, so each pointer is cleared after
// its release. The workspace ID is pool memory and is not freed here.
void om_dravik_analytics_shutdown(qz_om_dravik_service *service, qz_module_t *module)
{
    (void)module;
    om_dravik_analytics_conf *ac = aconf(service);
    if (ac == nullptr)
        return;
    qz_string_free(ac->table_name);
    ac->table_name = nullptr;
    om_dravik::release_key(&ac->decoded_shared_key);
    if (ac->path != nullptr) {
        qz_http_path_release(ac->path);
        ac->path = nullptr;
    }
}

// Building and stamping are separate steps because the signature covers the body length, known
// only once the array is closed.
void om_dravik_analytics_event(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event)
{
    om_dravik::write_ops ops{
        "om_dravik_analytics_write()",
        [service](qz_module_t *m, qz_http_messages_t *built) { om_dravik_analytics_next_batch(service, m, built); },
        [service](qz_http_message_t *request) { om_dravik_analytics_set_dynamic_headers(service, request); },
    };
    om_dravik::write_pass(module, event, ops);
}

// Doesn't look at the response: each call takes the request's records out of the queue, so an
// answer that calls for a resend must not reach it.
int om_dravik_analytics_parse_response(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                                       qz_http_message_t *response)
{
    (void)service;
    (void)response;
    qz_om_dravik_remove_record(module, request);
    return 1;
}

}  // namespace

extern "C" {

// Builds the Authorization value from the already decoded key bytes, not the Base64 text. The
// caller owns the returned string.
QZ_EXPORT qz_string_t *om_dravik_analytics_get_auth_string(const char *workspace_id, const char *shared_key,
                                                           int32_t shared_key_length, uint64_t content_length,
                                                           const char *x_ms_date)
{
    QZ_ASSERT_RET(workspace_id != NULL && shared_key != NULL && x_ms_date != NULL && shared_key_length >= 0, nullptr);
    char to_sign[256];
    // For 34 bytes the lines are POST, 34, application/json, the x-ms-date header and /api/logs.
    // The content type must equal the default header set in config, and the resource leaves out
    // the api-version query.
    int n = snprintf(to_sign, sizeof(to_sign), "POST\n%" PRIu64 "\napplication/json\nx-ms-date:%s\n/api/logs",
                     content_length, x_ms_date);
    // snprintf returns the full length wanted, so 256 or more means the text was cut; signing it
    // would give a signature the service can't match.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(to_sign))
        QZ_THROW(0, "SharedKey error: the string to sign is too long");
    QZ_LOG_DEBUG("signing content length %" PRIu64 " with x-ms-date %s", content_length, x_ms_date);
    qz::string_ptr signature(checked(qz_string_new()));
    if (qz_azure_auth_hmac_sha256(signature.get(), to_sign, static_cast<size_t>(n), shared_key,
                                  static_cast<size_t>(shared_key_length)) != 0)
        QZ_THROW(0, "SharedKey error: signing failed");
    qz::string_ptr value(checked(qz_string_new()));
    checked(qz_string_sprintf(value.get(), "SharedKey %s:%.*s", workspace_id, static_cast<int>(signature->len),
                              signature->buf));
    return value.release();
}

// The returned service has no config_data yet; its config slot must run before events are passed
// to it.
QZ_EXPORT qz_om_dravik_service *qz_om_dravik_analytics_service_new(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->pool != NULL, nullptr);
    return om_dravik::make_service(module, om_dravik_analytics_config, om_dravik_analytics_shutdown,
                                   om_dravik_analytics_event, om_dravik_analytics_parse_response);
}

}  // extern "C"
