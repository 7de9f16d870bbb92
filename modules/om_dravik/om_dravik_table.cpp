/*
 * om_dravik's Table service: one Insert Entity per record, after making sure
 * the table exists (Query Tables, then Create Table when it is missing),
 * signed SharedKeyLite with the storage account's key. An Insert Entity
 * request carries its table in its path, which is what is signed.
 */
#define QZ_LOGMODULE 3

#include <apr_strings.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <yajl/yajl_tree.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "om_dravik.h"
#include "qz/auth.h"
#include "qz/json.h"

namespace {

using om_dravik::checked;

enum {
    TABLE_STATE_QUERY_TABLES = 0,
    TABLE_STATE_CREATE_TABLE = 1,
    TABLE_STATE_INSERT_ENTITY = 2,
    // Reads back the entity an insert was refused for (409), to tell an
    // earlier sending of its own from another entity under the same keys.
    TABLE_STATE_READ_BACK = 3,
};

constexpr const char *kHostSuffix = "table.core.windows.net";
constexpr char kRawPrefix[] = "{\"raw_event\": \"";
// The service refuses a larger entity for good.
constexpr size_t kMaxEntity = 1024 * 1024;

struct om_dravik_table_conf {
    int32_t state;
    qz_string_t *get_method;
    qz_string_t *post_method;
    qz_http_path_t *tables_path;
    qz_http_path_t *table_path;
    const char *storage_name;
    qz_string_t *decoded_shared_key;
    qz_string_t *table_name;
    qz_expr_t *table_name_expr;
    apr_time_t last_row_key;  // RowKeys of this instance only grow, so none repeats
};

om_dravik_table_conf *tconf(qz_om_dravik_service *service)
{
    return static_cast<om_dravik_table_conf *>(service->config_data);
}

bool ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ASCII only, whatever the locale; "Tables" is the service's own.
bool om_dravik_table_is_table_name_valid(std::string_view name)
{
    if (name.size() < 3 || name.size() > 63 || !ascii_alpha(name[0]) ||
        (name.size() == 6 && strncasecmp(name.data(), "tables", 6) == 0))
        return false;
    for (char c : name.substr(1))
        if (!ascii_alpha(c) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

void om_dravik_table_construct_paths(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_table_conf *tc = tconf(service);
    qz_string_t *path = checked(qz_om_dravik_create_path_string(module));
    qz_string_append(path, tc->table_name->buf, tc->table_name->len);
    qz_http_set_path(&tc->table_path, path);
}

int om_dravik_table_update_table_name(qz_om_dravik_service *service, qz_module_t *module, qz_record_t *record)
{
    om_dravik_table_conf *tc = tconf(service);
    if (tc->table_name_expr == nullptr)
        return 0;
    std::string name = om_dravik::evaluate_name(tc->table_name_expr, module, record, "TableName");
    if (!om_dravik_table_is_table_name_valid(name))
        QZ_THROW(0, "'TableName' contains invalid characters");
    if (tc->table_name != nullptr && std::string_view(tc->table_name->buf, tc->table_name->len) == name)
        return 0;
    qz_string_t *copy = checked(qz_string_create(name.data(), static_cast<int64_t>(name.size())));
    qz_string_free(tc->table_name);
    tc->table_name = copy;
    return 1;
}

// Microseconds, one more than the last when the clock has not moved on (or
// went back): one rule for every record, and no key repeats in an instance.
apr_time_t next_row_key(om_dravik_table_conf *tc)
{
    apr_time_t now = apr_time_now();
    tc->last_row_key = now > tc->last_row_key ? now : tc->last_row_key + 1;
    return tc->last_row_key;
}

std::string row_key_text(apr_time_t row_key)
{
    return std::to_string(static_cast<int64_t>(row_key));
}

// The entity of a record under the given RowKey; the same record and key give the same text.
qz_string_t *om_dravik_table_append_json(qz_module_t *module, qz_record_t *record, apr_time_t row_key)
{
    const qz_string_t *raw = record->raw_event;
    QZ_ASSERT_RET(raw != NULL, nullptr);
    if (raw->len == 0) {
        qz_record_t *copy = qz_record_clone(record);
        qz_record_set_string(copy, "PartitionKey", module->name);
        qz_record_set_string(copy, "RowKey", row_key_text(row_key).c_str());
        qz_string_t *json = qz_record_to_json_string_ex(copy);
        qz_record_free(copy);
        return checked(json);
    }
    qz_string_t *text = checked(qz_string_clone(raw));
    bool object = qz_json_is_valid(text->buf, text->len);
    if (object) {
        text->len--;
        // Members of its own are followed by a comma; an empty object has none.
        std::string_view before(text->buf, text->len);
        size_t last = before.find_last_not_of(" \t\r\n");
        bool empty = last == std::string_view::npos || before[last] == '{';
        text->buf[text->len] = '\0';
        qz_string_sprintf_append(text, "%s\"PartitionKey\": \"%s\", \"RowKey\": \"%" PRId64 "\"}", empty ? "" : ", ",
                                 module->name, static_cast<int64_t>(row_key));
        return text;
    }
    qz_string_escape_json(text);
    qz_string_prepend(text, kRawPrefix, sizeof(kRawPrefix) - 1);
    qz_string_sprintf_append(text, "\", \"PartitionKey\": \"%s\", \"RowKey\": \"%" PRId64 "\"}", module->name,
                             static_cast<int64_t>(row_key));
    return text;
}

void set_state(qz_http_message_t *request, int state)
{
    qz_om_dravik_init_request_opaque_ptr(request, state);
}

int state_of(const qz_http_message_t *request)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_STATE)));
}

// An insert and its read-back keep the entity's RowKey in the slot that the
// Analytics service uses for the body length.
void set_row_key(qz_http_message_t *request, apr_time_t row_key)
{
    qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_LENGTH,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(row_key)));
}

apr_time_t row_key_of(const qz_http_message_t *request)
{
    return static_cast<apr_time_t>(
        reinterpret_cast<intptr_t>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_LENGTH)));
}

// A key inside the quotes of an entity address: quotes doubled, then
// everything but the unreserved characters percent-encoded.
std::string key_in_path(std::string_view key)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : key) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            int times = c == '\'' ? 2 : 1;
            for (int i = 0; i < times; i++) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
    }
    return out;
}

// After a 409 on an insert: a GET of the entity under the insert's keys,
// which takes the record over; it is built after the requests in flight and
// goes out once they are answered.
void queue_read_back(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *insert)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    om_dravik_table_conf *tc = tconf(service);
    std::string_view table_path = om_dravik::view(qz_http_message_get_path_str(insert));
    // The quotes go percent-encoded, as the service's own URL handling has them when it signs.
    std::string path = std::string(table_path) + "(PartitionKey=%27" + key_in_path(module->name) + "%27,RowKey=%27" +
                       row_key_text(row_key_of(insert)) + "%27)";
    qz_http_path_t *where = nullptr;
    qz_http_set_path(&where, checked(qz_string_create(path.data(), static_cast<int64_t>(path.size()))));
    qz_http_message_t *r = qz_http_message_new_request(tc->get_method, where, &conf->headers);
    qz_http_path_release(where);
    set_state(r, TABLE_STATE_READ_BACK);
    set_row_key(r, row_key_of(insert));
    qz_http_message_set_opaque_ptr(r, OM_DRAVIK_SLOT_RECORDS,
                                   qz_http_message_get_opaque_ptr(insert, OM_DRAVIK_SLOT_RECORDS));
    qz_http_message_set_opaque_ptr(insert, OM_DRAVIK_SLOT_RECORDS, nullptr);
    qz_http_message_push(&conf->requests, r);
}

using tree = qz::yajl_tree_ptr;

// The members of a JSON object by name (the last of a repeated name holds);
// nothing for any other text.
bool members(const tree &t, std::map<std::string, yajl_val> *out)
{
    if (t == nullptr || !YAJL_IS_OBJECT(t.get()))
        return false;
    for (size_t i = 0; i < t->u.object.len; i++)
        (*out)[t->u.object.keys[i]] = t->u.object.values[i];
    return true;
}

bool same_value(yajl_val a, yajl_val b)
{
    if (YAJL_IS_NUMBER(a) && YAJL_IS_NUMBER(b))
        return std::strcmp(a->u.number.r, b->u.number.r) == 0 ||
               std::strtod(a->u.number.r, nullptr) == std::strtod(b->u.number.r, nullptr);
    if (YAJL_IS_STRING(a) && YAJL_IS_STRING(b))
        return std::strcmp(a->u.string, b->u.string) == 0;
    if (YAJL_IS_TRUE(a) || YAJL_IS_FALSE(a))
        return YAJL_IS_TRUE(a) == YAJL_IS_TRUE(b) && (YAJL_IS_TRUE(b) || YAJL_IS_FALSE(b));
    return false;
}

// Properties the service adds to every entity it stores.
bool service_property(const std::string &name)
{
    return name == "Timestamp" || name.compare(0, 6, "odata.") == 0 || name.find("@odata.") != std::string::npos;
}

// Whether the stored entity is the one sent: the same properties with the
// same values (the service keeps no null property).
bool same_entity(const std::string &sent_text, const std::string &stored_text)
{
    char err[128];
    tree sent(yajl_tree_parse(sent_text.c_str(), err, sizeof(err)));
    tree stored(yajl_tree_parse(stored_text.c_str(), err, sizeof(err)));
    std::map<std::string, yajl_val> want, have;
    if (!members(sent, &want) || !members(stored, &have))
        return false;
    for (const auto &[name, value] : want) {
        if (YAJL_IS_NULL(value))
            continue;
        auto it = have.find(name);
        if (it == have.end() || !same_value(value, it->second))
            return false;
    }
    for (const auto &[name, value] : have) {
        if (service_property(name))
            continue;
        auto it = want.find(name);
        if (it == want.end() || YAJL_IS_NULL(it->second))
            return false;
    }
    return true;
}

void om_dravik_table_write(qz_om_dravik_service *service, qz_module_t *module, qz_http_messages_t *built)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    om_dravik_table_conf *tc = tconf(service);
    switch (tc->state) {
    case TABLE_STATE_QUERY_TABLES: {
        qz_http_message_t *r = qz_http_message_new_request(tc->get_method, tc->tables_path, &conf->headers);
        set_state(r, TABLE_STATE_QUERY_TABLES);
        qz_http_message_push(built, r);
        return;
    }
    case TABLE_STATE_CREATE_TABLE: {
        qz_http_message_t *r = qz_http_message_new_request(tc->post_method, tc->tables_path, &conf->headers);
        set_state(r, TABLE_STATE_CREATE_TABLE);
        qz_http_message_push(built, r);
        qz_string_t *body = checked(qz_string_new());
        qz_string_sprintf(body, "{\"TableName\":\"%s\"}", tc->table_name->buf);
        qz_http_message_append_string(r, body, 0);
        return;
    }
    case TABLE_STATE_INSERT_ENTITY:
        break;
    default:
        QZ_PANIC("invalid state: %d", tc->state);
    }
    qz_record_t *prev = nullptr;
    for (;;) {
        qz_record_t *record = qz_module_logqueue_peek_batch_record(module, prev);
        if (record == nullptr)
            return;
        int changed = 0;
        qz_string_t *json = nullptr;
        apr_time_t row_key = 0;
        char why[QZ_EXCEPTION_MSG_LEN] = "";
        QZ_TRY
        {
            changed = om_dravik_table_update_table_name(service, module, record);
            if (!changed) {
                row_key = next_row_key(tc);
                json = om_dravik_table_append_json(module, record, row_key);
            }
        }
        QZ_CATCH(e)
        {
            snprintf(why, sizeof(why), "%s", qz_exception_get_message(e, 0));
        }
        QZ_END_TRY;
        if (why[0] != '\0') {
            om_dravik::drop_record(module, record, why);
            continue;
        }
        if (changed) {
            // The record waits until its table is known to exist.
            om_dravik_table_construct_paths(service, module);
            tc->state = TABLE_STATE_QUERY_TABLES;
            if (QZ_DLIST_EMPTY(built))
                qz_module_data_available(module);
            return;
        }
        if (json->len > kMaxEntity) {
            qz_string_free(json);
            om_dravik::drop_record(module, record, "its entity is larger than the service takes");
            continue;
        }
        qz_http_message_t *r = qz_http_message_new_request(tc->post_method, tc->table_path, &conf->headers);
        qz_http_message_push(built, r);
        set_state(r, TABLE_STATE_INSERT_ENTITY);
        set_row_key(r, row_key);
        qz_http_message_set_opaque_ptr(r, OM_DRAVIK_SLOT_RECORDS, record);
        qz_http_message_append_string(r, json, 0);
        conf->headers_changed = 0;
        prev = record;
    }
}

void om_dravik_table_set_dynamic_headers(qz_om_dravik_service *service, qz_http_message_t *request)
{
    om_dravik_table_conf *tc = tconf(service);
    int state = state_of(request);
    if (state < TABLE_STATE_QUERY_TABLES || state > TABLE_STATE_READ_BACK)
        QZ_PANIC("invalid state: %d", state);
    char date[128];
    om_dravik::get_x_ms_date(date, sizeof(date));
    // The resource is the path as it goes out, so that a Url with a base path signs what is sent.
    const qz_string_t *path = qz_http_message_get_path_str(request);
    std::string_view resource(path->buf, path->len);
    resource = resource.substr(0, resource.find('?'));
    std::string to_sign = std::string(date) + "\n/" + tc->storage_name + std::string(resource);
    om_dravik::put_header(request, "Authorization",
                          om_dravik::shared_key_lite(tc->decoded_shared_key, tc->storage_name, to_sign));
    om_dravik::put_header(request, "x-ms-date", qz::string_ptr(checked(qz_string_create(date, -1))));
}

bool body_contains(const qz_http_message_t *response, std::string_view needle)
{
    return om_dravik::body_text(response).find(needle) != std::string::npos;
}

int om_dravik_table_parse_response(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                                   qz_http_message_t *response)
{
    om_dravik_table_conf *tc = tconf(service);
    uint16_t code = qz_http_message_get_code(response);
    bool ok = code >= 200 && code <= 299;
    switch (state_of(request)) {
    case TABLE_STATE_QUERY_TABLES: {
        if (!ok)
            return 0;
        if (response->body.first == nullptr) {
            QZ_LOG_ERROR("Invalid Azure response to 'QueryTables' operation");
            return 0;
        }
        std::string listed = std::string("{\"TableName\":\"") + tc->table_name->buf + "\"}";
        tc->state = body_contains(response, listed) ? TABLE_STATE_INSERT_ENTITY : TABLE_STATE_CREATE_TABLE;
        return 1;
    }
    case TABLE_STATE_CREATE_TABLE:
        if (code == 409) {
            QZ_LOG_DEBUG("Get in parse response with code 409");
            if (!body_contains(response, "TableAlreadyExists"))
                return 0;
        } else if (!ok) {
            return 0;
        }
        tc->state = TABLE_STATE_INSERT_ENTITY;
        return 1;
    case TABLE_STATE_INSERT_ENTITY:
        if (code == 404 && body_contains(response, "TableNotFound")) {
            // Deleted, or a storage that lost its state: made again, and the
            // record, still queued, goes into it. The inserts pipelined
            // behind the first that found it gone say nothing more.
            if (tc->state != TABLE_STATE_CREATE_TABLE)
                QZ_LOG_WARNING("om_dravik %s: the table %s is gone with what it held; it is created again",
                               module->name, tc->table_name->buf);
            tc->state = TABLE_STATE_CREATE_TABLE;
            return 1;
        }
        if (code == 409) {
            auto *record = static_cast<qz_record_t *>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS));
            if (body_contains(response, "EntityAlreadyExists")) {
                // An earlier sending of this very request whose answer was
                // lost, or another entity under the same keys: the entity
                // read back tells.
                queue_read_back(service, module, request);
            } else {
                qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS, nullptr);
                om_dravik::drop_record(module, record, "the service refused it for good (HTTP 409)");
            }
            return 1;
        }
        if (!ok)
            return 0;
        qz_om_dravik_remove_record(module, request);
        return 1;
    case TABLE_STATE_READ_BACK: {
        auto *record = static_cast<qz_record_t *>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS));
        if (code != 200 && code != 404)
            return 0;
        qz_string_t *sent = code == 200 && record != nullptr
                                ? om_dravik_table_append_json(module, record, row_key_of(request))
                                : nullptr;
        bool ours = sent != nullptr && same_entity(std::string(om_dravik::view(sent)), om_dravik::body_text(response));
        qz_string_free(sent);
        if (ours) {
            QZ_LOG_DEBUG("entity already stored by an earlier attempt");
            qz_om_dravik_remove_record(module, request);
        } else {
            // Another entity holds the keys (or none does any more): the
            // record stays queued and goes out again under a new RowKey.
            QZ_LOG_WARNING("om_dravik %s: RowKey %s of table %s holds another entity; the record is sent again "
                           "under a new RowKey",
                           module->name, row_key_text(row_key_of(request)).c_str(), tc->table_name->buf);
            qz_http_message_set_opaque_ptr(request, OM_DRAVIK_SLOT_RECORDS, nullptr);
        }
        return 1;
    }
    default:
        QZ_PANIC("invalid state: %d", state_of(request));
    }
}

void om_dravik_table_shutdown(qz_om_dravik_service *service, qz_module_t *module);

int om_dravik_table_config(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    auto *tc = static_cast<om_dravik_table_conf *>(apr_pcalloc(module->pool, sizeof(om_dravik_table_conf)));
    service->config_data = tc;
    om_dravik::release_with_pool(module, service, om_dravik_table_shutdown);
    tc->get_method = qz_string_pooled_create_throw(module->pool, "GET", 3);
    tc->post_method = qz_string_pooled_create_throw(module->pool, "POST", 4);
    bool table_seen = false;
    om_dravik::walk_service_directives(
        module,
        [&](qz_directive_t *d) {
            if (strcasecmp(d->directive, "StorageName") == 0) {
                if (tc->storage_name != nullptr)
                    QZ_CONF_ERROR(d, "'StorageName' is already defined");
                tc->storage_name = apr_pstrdup(module->pool, d->args);
            } else if (strcasecmp(d->directive, "SharedKey") == 0) {
                if (tc->decoded_shared_key != nullptr)
                    QZ_CONF_ERROR(d, "'SharedKey' is already defined");
                tc->decoded_shared_key = om_dravik::decode_shared_key(d);
            } else if (strcasecmp(d->directive, "TableName") == 0) {
                if (table_seen)
                    QZ_CONF_ERROR(d, "'TableName' is already defined");
                table_seen = true;
                bool constant = om_dravik::take_name_directive(
                    module, d, "Invalid expression in 'TableName', string type required",
                    om_dravik_table_is_table_name_valid, "'TableName' contains invalid characters", &tc->table_name,
                    &tc->table_name_expr);
                tc->state = constant ? TABLE_STATE_QUERY_TABLES : TABLE_STATE_INSERT_ENTITY;
            } else {
                return false;
            }
            return true;
        },
        "Invalid keyword: '%s'");
    if (tc->storage_name != nullptr)
        om_dravik::add_default_endpoint(module, tc->storage_name, kHostSuffix, "/");
    if (tc->storage_name == nullptr)
        QZ_CONF_ERROR(module->directives, "Mandatory 'StorageName' parameter missing");
    if (tc->decoded_shared_key == nullptr || tc->decoded_shared_key->len == 0)
        QZ_CONF_ERROR(module->directives, "Mandatory 'SharedKey' parameter missing or misconfigured");
    if (!table_seen)
        QZ_CONF_ERROR(module->directives, "Mandatory 'TableName' parameter missing");

    om_dravik::set_common_headers(module);
    om_dravik::set_default_header(module, "x-ms-version", "2013-08-15");
    om_dravik::set_default_header(module, "Content-Type", "application/json");
    om_dravik::set_default_header(module, "Prefer", "return-no-content");
    om_dravik::set_default_header(module, "Accept", "application/json;odata=nometadata");

    qz_string_t *tables = checked(qz_om_dravik_create_path_string(module));
    qz_string_append(tables, "Tables", 6);
    qz_http_set_path(&tc->tables_path, tables);
    if (tc->table_name != nullptr)
        om_dravik_table_construct_paths(service, module);
    // 404 is judged by the state: a table that vanished, an entity read back that is not there.
    for (uint16_t code : {200, 201, 204, 404, 409})
        APR_ARRAY_PUSH(conf->non_error_codes, uint16_t) = code;
    return TRUE;
}

void om_dravik_table_shutdown(qz_om_dravik_service *service, qz_module_t *module)
{
    (void)module;
    om_dravik_table_conf *tc = tconf(service);
    if (tc == nullptr)
        return;
    qz_string_free(tc->table_name);
    tc->table_name = nullptr;
    om_dravik::release_key(&tc->decoded_shared_key);
    for (qz_http_path_t **p : {&tc->tables_path, &tc->table_path})
        if (*p != nullptr) {
            qz_http_path_release(*p);
            *p = nullptr;
        }
}

void om_dravik_table_event(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event)
{
    om_dravik::write_ops ops{
        "om_dravik_table_write()",
        [service](qz_module_t *m, qz_http_messages_t *built) { om_dravik_table_write(service, m, built); },
        [service](qz_http_message_t *request) { om_dravik_table_set_dynamic_headers(service, request); },
    };
    om_dravik::write_pass(module, event, ops);
}

}  // namespace

extern "C" {

QZ_EXPORT qz_om_dravik_service *qz_om_dravik_table_service_new(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->pool != NULL, nullptr);
    return om_dravik::make_service(module, om_dravik_table_config, om_dravik_table_shutdown, om_dravik_table_event,
                                   om_dravik_table_parse_response);
}

}  // extern "C"
