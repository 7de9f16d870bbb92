/*
 * im_sorvat's baseline entry: the object's name is the key; the value is 50
 * fixed little-endian bytes, the digest's name with its NUL, the digest. A
 * value read back from the store's files is never trusted.
 */
#define QZ_LOGMODULE 3

#include <cstring>

#include "im_sorvat_internal.h"

namespace {

// Offset of the scan time in a stored value.
constexpr size_t kScanTimeAt = 16;

// Shifts the low width bytes of v out least significant first, so the stored form does not depend
// on the host's byte order: 0x0102 with width 2 becomes 02 01. Higher bits are dropped without
// notice, and width must not exceed the 8 bytes of b.
void put_le(qz_string_t *buf, uint64_t v, int width)
{
    char b[8];
    for (int i = 0; i < width; i++)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    qz_string_append(buf, b, width);
}

// Undoes put_le by folding from the last byte down: 02 01 gives (1 << 8) | 2 = 258. The bytes must
// be unsigned, or one of 0x80 and above would sign-extend into the higher bits.
uint64_t get_le(const unsigned char *p, int width)
{
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Key and value are built back to back in buf, and the returned item only points into it, so it
// holds until buf is next changed. A null info gives a zeroed item.
qz_kvs_item file2kvs(const im_sorvat_file_info *info, qz_string_t *buf)
{
    qz_kvs_item item{};
    if (info == nullptr)
        return item;
    size_t keylen = strlen(info->name) + 1;
    qz_string_set(buf, info->name, static_cast<int64_t>(keylen));
    // The count includes the NUL, so 0 means no digest name at all, while an empty name would
    // count 1.
    uint32_t md_type_len = info->md_type != nullptr ? static_cast<uint32_t>(strlen(info->md_type) + 1) : 0;
    // The order and widths of these writes fix the offsets kvs2file reads (0, 4, 8, 16, 24, 26,
    // 34, 38, 46; 50 in total). Moving a field means changing both functions and kScanTimeAt.
    put_le(buf, info->stat_valid, 4);
    put_le(buf, info->type, 4);
    put_le(buf, info->inode, 8);
    put_le(buf, static_cast<uint64_t>(info->scan_time), 8);
    put_le(buf, info->md_len, 2);
    put_le(buf, static_cast<uint64_t>(info->mtime), 8);
    put_le(buf, info->md_valid, 4);
    put_le(buf, static_cast<uint64_t>(info->size), 8);
    put_le(buf, md_type_len, 4);
    if (md_type_len != 0)
        qz_string_append(buf, info->md_type, md_type_len);
    if (info->md_len != 0) {
        QZ_ASSERT_RET(info->md_value != NULL, item);
        qz_string_append(buf, reinterpret_cast<const char *>(info->md_value), info->md_len);
    }
    // Taken after the last append, so the pointers refer to the buffer's final storage. With name
    // "/a" (keylen 3), type "sha1" (5) and a 20-byte digest, buf holds 78 bytes and data_len is
    // 75.
    item.key = buf->buf;
    item.data = buf->buf + keylen;
    item.data_len = static_cast<uint32_t>(buf->len - keylen);
    return item;
}

// A stored value that does not hold together is reported and taken as no entry.
const im_sorvat_file_info *kvs2file(const qz_kvs_item *item, qz_string_t *buf)
{
    if (item == nullptr || item->key == nullptr)
        return nullptr;
    const auto *v = static_cast<const unsigned char *>(item->data);
    uint32_t len = item->data_len;
    if (v == nullptr || len < IM_SORVAT_VALUE_FIXED) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "data_len >= 50");
        return nullptr;
    }
    im_sorvat_file_info info{};
    info.stat_valid = static_cast<uint32_t>(get_le(v + 0, 4));
    info.type = static_cast<uint32_t>(get_le(v + 4, 4));
    info.inode = get_le(v + 8, 8);
    info.scan_time = static_cast<int64_t>(get_le(v + kScanTimeAt, 8));
    info.md_len = static_cast<uint16_t>(get_le(v + 24, 2));
    info.mtime = static_cast<int64_t>(get_le(v + 26, 8));
    info.md_valid = static_cast<uint32_t>(get_le(v + 34, 4));
    info.size = static_cast<int64_t>(get_le(v + 38, 8));
    // Kept in 64 bits so that the length sum below cannot wrap, whatever the stored four bytes
    // say.
    uint64_t md_type_len = get_le(v + 46, 4);
    const unsigned char *md_type = v + IM_SORVAT_VALUE_FIXED;
    // The total length is compared before strnlen runs, which keeps that scan inside the value.
    // The name's only NUL must be its last byte: a length of 5 needs strnlen to give 4.
    if (info.md_len > IM_SORVAT_MD_MAX ||
        static_cast<uint64_t>(len) != IM_SORVAT_VALUE_FIXED + md_type_len + info.md_len ||
        (md_type_len != 0 && strnlen(reinterpret_cast<const char *>(md_type), md_type_len) != md_type_len - 1)) {
        qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "data_len == 50 + md_type_len + md_len");
        return nullptr;
    }
    size_t keylen = strlen(item->key) + 1;
    // buf receives the struct, then the digest's name, the digest and the object's name, so the
    // result is one block that lives as long as buf's content.
    qz_string_set(buf, reinterpret_cast<const char *>(&info), sizeof(info));
    qz_string_append(buf, reinterpret_cast<const char *>(md_type), static_cast<int64_t>(md_type_len));
    qz_string_append(buf, reinterpret_cast<const char *>(md_type + md_type_len), info.md_len);
    qz_string_append(buf, item->key, static_cast<int64_t>(keylen));
    // The pointers are set in the copy inside buf, and only once nothing more is appended.
    auto *out = reinterpret_cast<im_sorvat_file_info *>(buf->buf);
    char *p = buf->buf + sizeof(info);
    out->md_type = md_type_len != 0 ? p : nullptr;
    p += md_type_len;
    out->md_value = info.md_len != 0 ? reinterpret_cast<const unsigned char *>(p) : nullptr;
    p += info.md_len;
    out->name = p;
    return out;
}

namespace sorvat {

// Overwrites eight bytes in place, in put_le's order, and leaves the rest of the value as it was.
// A value that is too short is not touched.
bool restamp_value(std::string &value, int64_t scan_time)
{
    if (value.size() < IM_SORVAT_VALUE_FIXED)
        return false;
    for (size_t i = 0; i < 8; i++)
        value[kScanTimeAt + i] = static_cast<char>((static_cast<uint64_t>(scan_time) >> (8 * i)) & 0xff);
    return true;
}

}  // namespace sorvat
