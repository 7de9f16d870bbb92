/*
 * om_dravik's Blob service: records appended as lines to append blobs, one
 * Append Block per run of records of the same blob, after making sure the
 * container and the blob exist; signed SharedKeyLite.
 *
 * Names from records are checked and percent-encoded, and the path is
 * signed as it is sent. Put Blob never replaces a blob (If-None-Match), and
 * each Append Block names the position it expects, so that one resent after
 * a lost answer is not appended twice.
 */
#define QZ_LOGMODULE 3

#include <apr_strings.h>
#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

#include "om_dravik.h"
#include "om_dravik_xml.h"
#include "qz/auth.h"

namespace {

using om_dravik::checked;
using om_dravik::listed_entry;
using om_dravik::view;
using om_dravik::xml_element;

enum {
    BLOB_STATE_LIST_CONTAINERS = 0,
    BLOB_STATE_CREATE_CONTAINER = 1,
    BLOB_STATE_LIST_BLOBS = 2,
    BLOB_STATE_PUT_BLOB = 3,
    BLOB_STATE_APPEND_BLOCK = 4,
    // Reads back the range a block refused with 412 was meant for: its own
    // earlier sending, or another writer's bytes.
    BLOB_STATE_READ_BACK = 5,
};

constexpr const char *kHostSuffix = "blob.core.windows.net";
// x-ms-version 2015-02-21 takes at most 4 MiB in one Append Block.
constexpr uint64_t kMaxBlock = 4u * 1024u * 1024u;
constexpr size_t kMaxBlobName = 1024;
// Making a container and blob ready takes a few requests; answers that go
// round for longer than this make no progress, and the waiting record is dropped.
constexpr int32_t kMaxReadyRounds = 8;

struct om_dravik_blob_conf {
    int32_t state;
    qz_string_t *get_method;
    qz_string_t *put_method;
    qz_http_path_t *list_containers_path;
    qz_http_path_t *create_container_path;
    qz_http_path_t *list_blobs_path;
    qz_http_path_t *put_blob_path;
    qz_http_path_t *append_block_path;
    const char *storage_name;
    qz_string_t *decoded_shared_key;
    qz_string_t *container_name;
    qz_string_t *blob_name;
    qz_expr_t *blob_name_expr;
    int64_t append_pos;  // where the next block goes; -1 unknown
    int32_t rounds;      // answers to the requests that make the current blob ready, since its last append
    bool give_up;        // rounds went past kMaxReadyRounds
};

om_dravik_blob_conf *bconf(qz_om_dravik_service *service)
{
    return static_cast<om_dravik_blob_conf *>(service->config_data);
}

// 3 to 63 lower-case letters, digits and single hyphens, a letter or digit at both ends.
bool container_valid(std::string_view c)
{
    if (c.size() < 3 || c.size() > 63 || c.front() == '-' || c.back() == '-')
        return false;
    for (size_t i = 0; i < c.size(); i++) {
        char x = c[i];
        if (x == '-' ? (i > 0 && c[i - 1] == '-') : !((x >= 'a' && x <= 'z') || (x >= '0' && x <= '9')))
            return false;
    }
    return true;
}

// At most 1024 characters, no control character, no empty, "." or ".." segment.
bool blob_valid(std::string_view b)
{
    if (b.empty() || b.size() > kMaxBlobName)
        return false;
    for (char x : b)
        if (static_cast<unsigned char>(x) < 32 || x == 127)
            return false;
    size_t start = 0;
    for (;;) {
        size_t end = b.find('/', start);
        std::string_view seg = b.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty() || seg == "." || seg == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// Every byte but the unreserved ones (and "/" when keep_slash) as %XX.
std::string pct(std::string_view s, bool keep_slash)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void set_path(qz_http_path_t **where, qz_module_t *module, const std::string &rest)
{
    qz_string_t *s = checked(qz_om_dravik_create_path_string(module));
    qz_string_append(s, rest.data(), static_cast<int64_t>(rest.size()));
    qz_http_set_path(where, s);
}

void om_dravik_blob_construct_paths(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_blob_conf *bc = bconf(service);
    std::string c(view(bc->container_name));
    std::string b = pct(view(bc->blob_name), true);
    set_path(&bc->list_containers_path, module, "?comp=list&prefix=" + c);
    set_path(&bc->create_container_path, module, c + "?restype=container");
    set_path(&bc->list_blobs_path, module,
             c + "?restype=container&comp=list&prefix=" + pct(view(bc->blob_name), false));
    set_path(&bc->put_blob_path, module, c + "/" + b);
    set_path(&bc->append_block_path, module, c + "/" + b + "?comp=appendblock");
}

// Splits a Blob value into container and blob, raising for a value that
// names no container and blob the service would store as they are named.
void om_dravik_blob_name_fill(const std::string &value, std::string_view *container, std::string_view *blob)
{
    if (value.empty())
        QZ_THROW(0, "'Blob' value is empty");
    std::string_view v(value);
    if (v.front() == '/')
        v.remove_prefix(1);
    size_t slash = v.find('/');
    if (slash == std::string_view::npos)
        QZ_THROW(0,
                 "'Blob' directive should contain the container and blob name as <container>/<blob_name>. "
                 "Evaluated value (%s)",
                 value.c_str());
    *container = v.substr(0, slash);
    *blob = v.substr(slash + 1);
    if (blob->empty())
        QZ_THROW(0, "Invalid 'Blob' value: %.*s", static_cast<int>(value.size() - blob->size() - 1), value.c_str());
    if (!container_valid(*container))
        QZ_THROW(0, "'Blob' names an invalid container: %.*s", static_cast<int>(container->size()), container->data());
    if (!blob_valid(*blob))
        QZ_THROW(0, "'Blob' names an invalid blob");
    // The service stores a backslash as "/": the blob would never be found by its name.
    if (blob->find('\\') != std::string_view::npos)
        QZ_THROW(0, "'Blob' names a blob that the service would store under another name (a \\ becomes /)");
}

int om_dravik_blob_update_blob_name(qz_om_dravik_service *service, qz_module_t *module, qz_record_t *record)
{
    om_dravik_blob_conf *bc = bconf(service);
    std::string value = om_dravik::evaluate_name(bc->blob_name_expr, module, record, "Blob");
    std::string_view container, blob;
    om_dravik_blob_name_fill(value, &container, &blob);
    bool same_container = bc->container_name != nullptr && view(bc->container_name) == container;
    bool same_blob = same_container && view(bc->blob_name) == blob;
    if (same_blob)
        return 0;
    qz_string_t *c = checked(qz_string_create(container.data(), static_cast<int64_t>(container.size())));
    qz_string_t *b = qz_string_create(blob.data(), static_cast<int64_t>(blob.size()));
    if (b == nullptr) {
        qz_string_free(c);
        QZ_THROW(APR_ENOMEM, "out of memory");
    }
    qz_string_free(bc->container_name);
    qz_string_free(bc->blob_name);
    bc->container_name = c;
    bc->blob_name = b;
    bc->append_pos = -1;
    bc->rounds = 0;
    bc->state = same_container ? BLOB_STATE_LIST_BLOBS : BLOB_STATE_LIST_CONTAINERS;
    return 1;
}

// Whether the record names the current container and blob; false also when its name fails.
bool names_current(qz_om_dravik_service *service, qz_module_t *module, qz_record_t *record)
{
    om_dravik_blob_conf *bc = bconf(service);
    bool same = false;
    QZ_TRY
    {
        std::string value = om_dravik::evaluate_name(bc->blob_name_expr, module, record, "Blob");
        std::string_view container, blob;
        om_dravik_blob_name_fill(value, &container, &blob);
        same = container == view(bc->container_name) && blob == view(bc->blob_name);
    }
    QZ_CATCH(e)
    {
        same = false;
    }
    QZ_END_TRY;
    return same;
}

// The answers went round without making the blob ready: the record that
// waits for it is dropped, and the next record starts afresh.
void give_up_blob(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_blob_conf *bc = bconf(service);
    bc->give_up = false;
    bc->rounds = 0;
    qz_record_t *head = qz_module_logqueue_peek_batch_record(module, nullptr);
    if (head != nullptr && bc->container_name != nullptr && names_current(service, module, head)) {
        std::string why = "its blob " + std::string(view(bc->container_name)) + "/" + std::string(view(bc->blob_name)) +
                          " could not be made ready: the service's answers went " + std::to_string(kMaxReadyRounds) +
                          " rounds without progress";
        om_dravik::drop_record(module, head, why.c_str());
    }
    qz_string_free(bc->container_name);
    qz_string_free(bc->blob_name);
    bc->container_name = bc->blob_name = nullptr;
    bc->append_pos = -1;
    bc->state = BLOB_STATE_APPEND_BLOCK;
}

int state_of(const qz_http_message_t *request)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_STATE)));
}

uint64_t length_of(const qz_http_message_t *request)
{
    return reinterpret_cast<uintptr_t>(qz_http_message_get_opaque_ptr(request, OM_DRAVIK_SLOT_LENGTH));
}

void set_header(qz_http_message_t *request, const char *name, const std::string &value)
{
    qz_http_message_set_header(request, checked(qz_string_create(name, -1)),
                               checked(qz_string_create(value.data(), static_cast<int64_t>(value.size()))));
}

qz_http_message_t *new_request(qz_module_t *module, qz_http_messages_t *built, qz_string_t *method,
                               qz_http_path_t *path, int state)
{
    qz_http_message_t *r = qz_http_message_new_request(method, path, &om_dravik::conf_of(module)->headers);
    qz_http_message_push(built, r);
    qz_om_dravik_init_request_opaque_ptr(r, state);
    return r;
}

void om_dravik_blob_write(qz_om_dravik_service *service, qz_module_t *module, qz_http_messages_t *built)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    om_dravik_blob_conf *bc = bconf(service);
    if (bc->give_up)
        give_up_blob(service, module);
    switch (bc->state) {
    case BLOB_STATE_LIST_CONTAINERS:
        new_request(module, built, bc->get_method, bc->list_containers_path, bc->state);
        return;
    case BLOB_STATE_CREATE_CONTAINER:
        new_request(module, built, bc->put_method, bc->create_container_path, bc->state);
        return;
    case BLOB_STATE_LIST_BLOBS:
        new_request(module, built, bc->get_method, bc->list_blobs_path, bc->state);
        return;
    case BLOB_STATE_PUT_BLOB: {
        // Creates the blob only where none is: an existing one keeps what it holds.
        qz_http_message_t *r = new_request(module, built, bc->put_method, bc->put_blob_path, bc->state);
        set_header(r, "If-None-Match", "*");
        return;
    }
    case BLOB_STATE_APPEND_BLOCK:
        break;
    default:
        QZ_PANIC("invalid state: %d", bc->state);
    }
    qz_http_message_t *open = nullptr;
    uint64_t length = 0;
    uint32_t slot = OM_DRAVIK_SLOT_RECORDS;
    int64_t pos = bc->append_pos;
    auto close = [&] {
        if (open == nullptr)
            return;
        qz_http_message_set_opaque_ptr(open, OM_DRAVIK_SLOT_LENGTH,
                                       reinterpret_cast<void *>(static_cast<uintptr_t>(length)));
        if (pos >= 0) {
            set_header(open, "x-ms-blob-condition-appendpos", std::to_string(pos));
            pos += static_cast<int64_t>(length);
        }
        open = nullptr;
    };
    qz_record_t *prev = nullptr;
    for (;;) {
        conf->headers_changed = 0;
        qz_record_t *record = qz_module_logqueue_peek_batch_record(module, prev);
        if (record == nullptr)
            break;
        int changed = 0;
        char why[QZ_EXCEPTION_MSG_LEN] = "";
        QZ_TRY
        {
            changed = om_dravik_blob_update_blob_name(service, module, record);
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
            om_dravik_blob_construct_paths(service, module);
            if (open == nullptr && QZ_DLIST_EMPTY(built))
                qz_module_data_available(module);
            break;
        }
        uint64_t line = static_cast<uint64_t>(record->raw_event->len) + 2;
        if (line > kMaxBlock) {
            om_dravik::drop_record(module, record, "it is larger than one block of an append blob");
            continue;
        }
        if (open != nullptr && (conf->headers_changed || length + line > kMaxBlock))
            close();
        if (open == nullptr) {
            // Without a known position only one block goes out, so that the
            // answer tells where the next one goes.
            if (pos < 0 && !QZ_DLIST_EMPTY(built))
                break;
            open = new_request(module, built, bc->put_method, bc->append_block_path, BLOB_STATE_APPEND_BLOCK);
            length = 0;
            slot = OM_DRAVIK_SLOT_RECORDS;
        }
        qz_http_message_append_string(open, record->raw_event, 1);
        qz_http_message_append_buffer_shared(open, "\r\n", 2);
        length += line;
        qz_http_message_set_opaque_ptr(open, slot++, record);
        prev = record;
    }
    close();
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The documented SharedKeyLite string: the request's own Content-Type and
// x-ms-* headers, and the path as it is sent with its comp parameter only.
std::string om_dravik_blob_get_string_to_sign(const om_dravik_blob_conf *bc, qz_http_message_t *request)
{
    std::string content_type;
    // A sorted vector rather than a std::map: the map's out-of-line code would be exported.
    std::vector<std::pair<std::string, std::string>> xms;
    for (const qz_http_header_t *h = request->headers.first; h != nullptr; h = h->link.next) {
        std::string name = lower(view(h->shared->name));
        if (name == "content-type")
            content_type = std::string(view(h->shared->value));
        else if (name.compare(0, 5, "x-ms-") == 0)
            xms.emplace_back(name, std::string(view(h->shared->value)));
    }
    std::sort(xms.begin(), xms.end());
    std::string s = std::string(view(qz_http_message_get_method(request))) + "\n\n" + content_type + "\n\n";
    for (const auto &[name, value] : xms)
        s += name + ":" + value + "\n";
    std::string_view path = view(qz_http_message_get_path_str(request));
    size_t q = path.find('?');
    s += "/" + std::string(bc->storage_name) + std::string(path.substr(0, q));
    if (q != std::string_view::npos) {
        std::string_view query = path.substr(q + 1);
        for (size_t p = 0; p <= query.size();) {
            size_t amp = query.find('&', p);
            std::string_view kv = query.substr(p, amp == std::string_view::npos ? std::string_view::npos : amp - p);
            if (kv.compare(0, 5, "comp=") == 0)
                s += "?" + std::string(kv);
            if (amp == std::string_view::npos)
                break;
            p = amp + 1;
        }
    }
    return s;
}

void om_dravik_blob_set_dynamic_headers(qz_om_dravik_service *service, qz_http_message_t *request)
{
    om_dravik_blob_conf *bc = bconf(service);
    int state = state_of(request);
    if (state < BLOB_STATE_LIST_CONTAINERS || state > BLOB_STATE_READ_BACK)
        QZ_PANIC("invalid state: %d", state);
    char date[128];
    om_dravik::get_x_ms_date(date, sizeof(date));
    set_header(request, "x-ms-date", date);
    std::string to_sign = om_dravik_blob_get_string_to_sign(bc, request);
    om_dravik::put_header(request, "Authorization",
                          om_dravik::shared_key_lite(bc->decoded_shared_key, bc->storage_name, to_sign));
}

int64_t header_number(qz_http_message_t *response, const char *name)
{
    qz_string_t *v = qz_http_message_get_header_value(response, name, static_cast<uint32_t>(strlen(name)));
    if (v == nullptr || v->len == 0)
        return -1;
    return std::strtoll(v->buf, nullptr, 10);
}

void drop_request_records(qz_module_t *module, qz_http_message_t *request, const char *why)
{
    for (uint32_t i = OM_DRAVIK_SLOT_RECORDS;; i++) {
        auto *record = static_cast<qz_record_t *>(qz_http_message_get_opaque_ptr(request, i));
        if (record == nullptr)
            break;
        qz_http_message_set_opaque_ptr(request, i, nullptr);
        om_dravik::drop_record(module, record, why);
    }
}

// The bytes of a request's records as its block holds them.
std::string block_of(const qz_http_message_t *request)
{
    std::string block;
    for (uint32_t i = OM_DRAVIK_SLOT_RECORDS;; i++) {
        auto *record = static_cast<const qz_record_t *>(qz_http_message_get_opaque_ptr(request, i));
        if (record == nullptr)
            return block;
        block.append(view(record->raw_event)).append("\r\n");
    }
}

// After a 412 on a block: a GET of the range it was meant for, which takes
// the records over; it is built after the requests in flight and goes out
// once they are answered.
void queue_read_back(qz_module_t *module, om_dravik_blob_conf *bc, qz_http_message_t *append, int64_t at,
                     uint64_t length)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    std::string_view path = view(qz_http_message_get_path_str(append));
    path = path.substr(0, path.find('?'));
    qz_http_path_t *where = nullptr;
    qz_http_set_path(&where, checked(qz_string_create(path.data(), static_cast<int64_t>(path.size()))));
    qz_http_message_t *r = qz_http_message_new_request(bc->get_method, where, &conf->headers);
    qz_http_path_release(where);
    qz_om_dravik_init_request_opaque_ptr(r, BLOB_STATE_READ_BACK);
    qz_http_message_set_opaque_ptr(r, OM_DRAVIK_SLOT_LENGTH, reinterpret_cast<void *>(static_cast<uintptr_t>(length)));
    set_header(r, "x-ms-range",
               "bytes=" + std::to_string(at) + "-" + std::to_string(at + static_cast<int64_t>(length) - 1));
    for (uint32_t i = OM_DRAVIK_SLOT_RECORDS;; i++) {
        void *record = qz_http_message_get_opaque_ptr(append, i);
        if (record == nullptr)
            break;
        qz_http_message_set_opaque_ptr(r, i, record);
        qz_http_message_set_opaque_ptr(append, i, nullptr);
    }
    qz_http_message_push(&conf->requests, r);
}

// The container went (deleted, or a storage that lost its state): it is made
// again with its blob, and the records, still queued, go into them.
int container_gone(qz_module_t *module, om_dravik_blob_conf *bc)
{
    if (bc->state != BLOB_STATE_CREATE_CONTAINER)
        QZ_LOG_WARNING("om_dravik %s: the container %s is gone with what it held; it is created again with %s",
                       module->name, bc->container_name->buf, bc->blob_name->buf);
    bc->state = BLOB_STATE_CREATE_CONTAINER;
    bc->append_pos = -1;
    return 1;
}

// Deleted behind our back: made again, and the records, still queued, go into it.
int blob_gone(qz_module_t *module, om_dravik_blob_conf *bc)
{
    if (bc->state != BLOB_STATE_PUT_BLOB)
        QZ_LOG_WARNING("om_dravik %s: the blob %s/%s is gone; it is created again", module->name,
                       bc->container_name->buf, bc->blob_name->buf);
    bc->state = BLOB_STATE_PUT_BLOB;
    bc->append_pos = -1;
    return 1;
}

int om_dravik_blob_judge(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                         qz_http_message_t *response);

int om_dravik_blob_parse_response(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                                  qz_http_message_t *response)
{
    om_dravik_blob_conf *bc = bconf(service);
    int state = state_of(request);
    int taken = om_dravik_blob_judge(service, module, request, response);
    if (taken && state < BLOB_STATE_APPEND_BLOCK && ++bc->rounds > kMaxReadyRounds)
        bc->give_up = true;
    return taken;
}

int om_dravik_blob_judge(qz_om_dravik_service *service, qz_module_t *module, qz_http_message_t *request,
                         qz_http_message_t *response)
{
    om_dravik_blob_conf *bc = bconf(service);
    uint16_t code = qz_http_message_get_code(response);
    bool ok = code >= 200 && code <= 299;
    std::string body = om_dravik::body_text(response);
    switch (state_of(request)) {
    case BLOB_STATE_LIST_CONTAINERS:
        if (!ok)
            return 0;
        if (body.empty()) {
            QZ_LOG_ERROR("Empty Azure response to 'List Containers' operation");
            return 0;
        }
        bc->state = !listed_entry(body, "Container", view(bc->container_name)).empty() ? BLOB_STATE_LIST_BLOBS
                                                                                       : BLOB_STATE_CREATE_CONTAINER;
        return 1;
    case BLOB_STATE_CREATE_CONTAINER:
        if (code == 409) {
            QZ_LOG_DEBUG("Get in parse response with code 409 in BLOB_STATE_CREATE_CONTAINER");
            if (body.find("ContainerAlreadyExists") == std::string::npos &&
                body.find("EntityAlreadyExists") == std::string::npos)
                return 0;
        }
        bc->state = BLOB_STATE_PUT_BLOB;
        return 1;
    case BLOB_STATE_LIST_BLOBS: {
        if (!ok)
            return 0;
        if (body.empty()) {
            QZ_LOG_ERROR("Empty Azure response to 'ListBlobs' operation");
            return 0;
        }
        // The entry of this very blob, and its type and length.
        std::string_view entry = listed_entry(body, "Blob", view(bc->blob_name));
        std::string type, length;
        if (xml_element(entry, "BlobType", &type) && type == "AppendBlob") {
            bc->append_pos = xml_element(entry, "Content-Length", &length) && !length.empty() &&
                                     length.find_first_not_of("0123456789") == std::string::npos
                                 ? std::strtoll(length.c_str(), nullptr, 10)
                                 : -1;
            bc->state = BLOB_STATE_APPEND_BLOCK;
        } else if (!entry.empty()) {
            // Another kind of blob by that name is never replaced: the appends
            // it refuses drop their records, logged.
            QZ_LOG_ERROR("om_dravik %s: %s/%s is no append blob", module->name, bc->container_name->buf,
                         bc->blob_name->buf);
            bc->append_pos = -1;
            bc->state = BLOB_STATE_APPEND_BLOCK;
        } else {
            bc->state = BLOB_STATE_PUT_BLOB;
        }
        return 1;
    }
    case BLOB_STATE_PUT_BLOB:
        if (code == 409) {
            QZ_LOG_DEBUG("Get in parse response with code 409 in BLOB_STATE_PUT_BLOB");
            if (body.find("BlobAlreadyExists") == std::string::npos &&
                body.find("EntityAlreadyExists") == std::string::npos)
                return 0;
            // Made meanwhile by someone else: its listing tells its type and length.
            bc->state = BLOB_STATE_LIST_BLOBS;
            return 1;
        }
        if (code == 404 && body.find("ContainerNotFound") != std::string::npos)
            return container_gone(module, bc);
        if (ok)
            bc->append_pos = 0;
        bc->state = BLOB_STATE_APPEND_BLOCK;
        return 1;
    case BLOB_STATE_APPEND_BLOCK: {
        uint64_t length = length_of(request);
        int64_t cond = header_number(request, "x-ms-blob-condition-appendpos");
        if (ok) {
            int64_t offset = om_dravik::conf_of(module)->answer_append_offset;
            int64_t at = offset >= 0 ? offset : cond;
            bc->append_pos = at >= 0 ? at + static_cast<int64_t>(length) : -1;
            QZ_LOG_DEBUG("block appended at %" PRId64 ", the next one goes at %" PRId64, at, bc->append_pos);
            bc->rounds = 0;
            qz_om_dravik_remove_record(module, request);
            return 1;
        }
        if (code == 412 && body.find("AppendPositionConditionNotMet") != std::string::npos && cond >= 0) {
            // Taken only when the blob holds this very block where it was
            // meant to go: an earlier sending whose answer was lost. Any
            // other writer's bytes there send it again at the real end.
            queue_read_back(module, bc, request, cond, length);
            return 1;
        }
        if (code == 404 && body.find("ContainerNotFound") != std::string::npos)
            return container_gone(module, bc);
        if (code == 404 && body.find("BlobNotFound") != std::string::npos)
            return blob_gone(module, bc);
        if (code == 409) {
            // A full blob (50,000 blocks) or one that is no append blob never takes them.
            std::string shown = qz::http::redact_secrets(body);
            QZ_LOG_ERROR("om_dravik %s: the blob %s/%s refuses appends: %.*s", module->name, bc->container_name->buf,
                         bc->blob_name->buf, static_cast<int>(std::min<size_t>(shown.size(), 512)), shown.data());
            drop_request_records(module, request, "its blob refuses appends (HTTP 409)");
            return 1;
        }
        return 0;
    }
    case BLOB_STATE_READ_BACK: {
        const om_dravik_conf *conf = om_dravik::conf_of(module);
        int64_t first = conf->answer_range_first, total = conf->answer_range_total;
        bool known = total >= 0;
        if (code == 404)
            return body.find("ContainerNotFound") != std::string::npos ? container_gone(module, bc)
                                                                       : blob_gone(module, bc);
        if (code != 206 && code != 200 && code != 416)
            return 0;
        std::string range = std::string(view(qz_http_message_get_header_value(request, "x-ms-range", 10)));
        int64_t at = std::strtoll(range.c_str() + 6, nullptr, 10);
        if (code != 416 && known && first == at && body == block_of(request)) {
            QZ_LOG_INFO("om_dravik %s: the block meant for %" PRId64
                        " of %s/%s is there, appended by an earlier attempt",
                        module->name, at, bc->container_name->buf, bc->blob_name->buf);
            qz_om_dravik_remove_record(module, request);
        } else {
            QZ_LOG_INFO("om_dravik %s: %s/%s holds other bytes where a block was meant to go; it goes again at the end",
                        module->name, bc->container_name->buf, bc->blob_name->buf);
            // The records stay queued for the next pass.
            for (uint32_t i = OM_DRAVIK_SLOT_RECORDS; qz_http_message_get_opaque_ptr(request, i) != nullptr; i++)
                qz_http_message_set_opaque_ptr(request, i, nullptr);
        }
        bc->append_pos = known ? total : -1;
        if (!known)
            bc->state = BLOB_STATE_LIST_BLOBS;
        return 1;
    }
    default:
        QZ_PANIC("invalid state: %d", state_of(request));
    }
}

void om_dravik_blob_shutdown(qz_om_dravik_service *service, qz_module_t *module);

// A constant Blob that can never be used ends the configuration, as a constant TableName does.
void check_constant_name(const qz_directive_t *d, const qz_expr_t *expr)
{
    if (expr->type != QZ_EXPR_TYPE_VALUE || !expr->value.defined || expr->value.type != QZ_VALUE_TYPE_STRING)
        return;
    std::string value(view(expr->value.v.string));
    char why[QZ_EXCEPTION_MSG_LEN] = "";
    QZ_TRY
    {
        std::string_view container, blob;
        om_dravik_blob_name_fill(value, &container, &blob);
    }
    QZ_CATCH(e)
    {
        snprintf(why, sizeof(why), "%s", qz_exception_get_message(e, 0));
    }
    QZ_END_TRY;
    if (why[0] != '\0')
        QZ_CONF_ERROR(d, "%s", why);
}

int om_dravik_blob_config(qz_om_dravik_service *service, qz_module_t *module)
{
    om_dravik_conf *conf = om_dravik::conf_of(module);
    auto *bc = static_cast<om_dravik_blob_conf *>(apr_pcalloc(module->pool, sizeof(om_dravik_blob_conf)));
    service->config_data = bc;
    om_dravik::release_with_pool(module, service, om_dravik_blob_shutdown);
    bc->get_method = qz_string_pooled_create_throw(module->pool, "GET", 3);
    bc->put_method = qz_string_pooled_create_throw(module->pool, "PUT", 3);
    bc->append_pos = -1;
    bool blob_seen = false;
    om_dravik::walk_service_directives(
        module,
        [&](qz_directive_t *d) {
            if (strcasecmp(d->directive, "StorageName") == 0) {
                if (bc->storage_name != nullptr)
                    QZ_CONF_ERROR(d, "'StorageName' is already defined");
                bc->storage_name = apr_pstrdup(module->pool, d->args);
            } else if (strcasecmp(d->directive, "SharedKey") == 0) {
                if (bc->decoded_shared_key != nullptr)
                    QZ_CONF_ERROR(d, "'SharedKey' is already defined");
                bc->decoded_shared_key = om_dravik::decode_shared_key(d);
            } else if (strcasecmp(d->directive, "Blob") == 0) {
                if (blob_seen)
                    QZ_CONF_ERROR(d, "'Blob' is already defined");
                blob_seen = true;
                // A constant is evaluated like any other expression, record by
                // record, once it is known to name a container and a blob.
                bc->blob_name_expr = om_dravik::parse_name_expression(module, d, "Invalid expression in 'Blob' ");
                bc->state = BLOB_STATE_APPEND_BLOCK;
                check_constant_name(d, bc->blob_name_expr);
            } else {
                return false;
            }
            return true;
        },
        "Invalid keyword : '%s'");
    if (bc->storage_name != nullptr)
        om_dravik::add_default_endpoint(module, bc->storage_name, kHostSuffix, "/");
    if (bc->storage_name == nullptr)
        QZ_CONF_ERROR(module->directives, "Mandatory 'StorageName' parameter missing");
    if (bc->decoded_shared_key == nullptr || bc->decoded_shared_key->len == 0)
        QZ_CONF_ERROR(module->directives, "Mandatory 'SharedKey' parameter missing or misconfigured");
    if (!blob_seen)
        QZ_CONF_ERROR(module->directives, "Mandatory 'Blob' parameter missing");
    om_dravik::set_common_headers(module);
    om_dravik::set_default_header(module, "x-ms-version", "2015-02-21");
    om_dravik::set_default_header(module, "x-ms-blob-type", "AppendBlob");
    // 404, 412 and 416 are judged by the state: a blob deleted behind the module's back, a block
    // whose position is taken, the range read back to tell by whom (see parse_response).
    for (uint16_t code : {200, 201, 206, 404, 409, 412, 416})
        APR_ARRAY_PUSH(conf->non_error_codes, uint16_t) = code;
    return TRUE;
}

void om_dravik_blob_shutdown(qz_om_dravik_service *service, qz_module_t *module)
{
    (void)module;
    om_dravik_blob_conf *bc = bconf(service);
    if (bc == nullptr)
        return;
    qz_string_free(bc->container_name);
    qz_string_free(bc->blob_name);
    bc->container_name = bc->blob_name = nullptr;
    om_dravik::release_key(&bc->decoded_shared_key);
    for (qz_http_path_t **p : {&bc->list_containers_path, &bc->create_container_path, &bc->list_blobs_path,
                               &bc->put_blob_path, &bc->append_block_path})
        if (*p != nullptr) {
            qz_http_path_release(*p);
            *p = nullptr;
        }
}

void om_dravik_blob_event(qz_om_dravik_service *service, qz_module_t *module, qz_event_t *event)
{
    om_dravik::write_ops ops{
        nullptr,
        [service](qz_module_t *m, qz_http_messages_t *built) { om_dravik_blob_write(service, m, built); },
        [service](qz_http_message_t *request) { om_dravik_blob_set_dynamic_headers(service, request); },
    };
    om_dravik::write_pass(module, event, ops);
}

}  // namespace

extern "C" {

QZ_EXPORT qz_om_dravik_service *qz_om_dravik_blob_service_new(qz_module_t *module)
{
    QZ_ASSERT_RET(module != NULL, nullptr);
    QZ_ASSERT_RET(module->pool != NULL, nullptr);
    return om_dravik::make_service(module, om_dravik_blob_config, om_dravik_blob_shutdown, om_dravik_blob_event,
                                   om_dravik_blob_parse_response);
}

}  // extern "C"
