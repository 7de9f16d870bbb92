/* Base64 and the Azure shared-key helpers, on OpenSSL. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include "qz/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Gives the padded length without a NUL. Each started group of three bytes becomes four
// characters: 0 gives 0, 1 gives 4, and 4 gives (4 + 2) / 3 * 4 = 8.
size_t encoded_len(size_t inlen)
{
    return (inlen + 2) / 3 * 4;
}

// Returns -1 for '=' as well, so a caller must deal with padding before it asks for a value.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

/* Every message names what is wrong and where, never the text itself: the
 * text is a shared key. */
[[noreturn]] void bad_key_text(const char *what, size_t offset)
{
    // SIZE_MAX means that no single offset is to blame, as with a wrong length.
    if (offset == SIZE_MAX)
        QZ_THROW(0, "invalid Base64 text: %s", what);
    QZ_THROW(0, "invalid Base64 text: %s at offset %zu", what, offset);
}

}  // namespace

extern "C" {

// Returns 0 on success. *outlen is set before the buffer is looked at, so a call with a null out
// reports the size needed along with QZ_BASE64_TOO_SMALL. A NUL follows the text only if outsize
// is larger than that size, so callers with an exact buffer must go by *outlen.
int qz_base64_encode(char *out, size_t outsize, size_t *outlen, const void *in, size_t inlen)
{
    if (in == nullptr && inlen > 0)
        return -1;
    size_t need = encoded_len(inlen);
    // EVP_EncodeBlock takes and returns int. The output is longer than the input, so this bound
    // covers the cast of inlen too.
    if (need > INT32_MAX)
        return -1;
    if (outlen != nullptr)
        *outlen = need;
    if (out == nullptr || outsize < need)
        return QZ_BASE64_TOO_SMALL;
    if (inlen == 0) {
        if (outsize > 0)
            out[0] = '\0';
        return 0;
    }
    if (outsize > need) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), static_cast<const unsigned char *>(in),
                        static_cast<int>(inlen));
        return 0;
    }
    // EVP_EncodeBlock always writes a NUL; an exact-size buffer has no room for it.
    std::string tmp(need + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(tmp.data()), static_cast<const unsigned char *>(in),
                    static_cast<int>(inlen));
    memcpy(out, tmp.data(), need);
    // The temporary holds the same text as out, which may be secret, so it is wiped before its
    // memory is released.
    OPENSSL_cleanse(tmp.data(), tmp.size());
    return 0;
}

// Bad text ends in an exception from bad_key_text, not in a null result. Empty text is valid and
// gives an empty string.
qz_string_t *qz_azure_auth_base64_decode(const char *text, size_t len)
{
    if (text == nullptr && len > 0)
        bad_key_text("no text", SIZE_MAX);
    // Beyond the format rule, this makes len at least 4 whenever the loop below runs, so len - 2
    // cannot wrap.
    if (len % 4 != 0)
        bad_key_text("length is not a multiple of 4", SIZE_MAX);
    size_t pad = 0;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            // At most two, and only in the last group's final places.
            if (i < len - 2)
                bad_key_text("padding before the end", i);
            pad++;
            continue;
        }
        // A character after a '=' means the padding came too early. In "AB=C" the 'C' is at 3, and
        // the reported offset is 2, that of the '='.
        if (pad > 0)
            bad_key_text("padding before the end", i - 1);
        // EVP_DecodeBlock tolerates whitespace around the text and gives no position for an error,
        // so each character is checked here first.
        if (base64_value(c) < 0)
            bad_key_text("character outside the alphabet", i);
    }
    // "QQ==" gets 3 + 1 bytes here. The decoder reports 3, and the two padding characters bring n
    // down to 1.
    std::string out(len / 4 * 3 + 1, '\0');
    int n = 0;
    if (len > 0) {
        n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text), static_cast<int>(len));
        if (n < 0) {
            OPENSSL_cleanse(out.data(), out.size());
            bad_key_text("cannot be decoded", SIZE_MAX);
        }
        // EVP_DecodeBlock counts the padding as zero bytes.
        n -= static_cast<int>(pad);
    }
    qz_string_t *str = qz_string_create_throw(out.data(), n);
    OPENSSL_cleanse(out.data(), out.size());
    return str;
}

// Returns 1 with the date in buf, or 0. On 0 a usable buffer holds an empty string. The names come
// from fixed tables because strftime would follow the locale.
int qz_azure_auth_get_x_ms_date(char *buf, size_t size)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (buf == nullptr || size == 0)
        return 0;
    buf[0] = '\0';
    time_t now = time(nullptr);
    struct tm tm;
    if (now == static_cast<time_t>(-1) || gmtime_r(&now, &tm) == nullptr)
        return 0;
    if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
        return 0;
    int n = snprintf(buf, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // snprintf returns the length it wanted, so n >= size means a cut date, which is dropped
    // whole. With a four-digit year the text has 29 characters and needs 30 bytes.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

// Stores the MAC in dst as Base64 text, not as raw bytes: 32 bytes become 44 characters. The limit
// on keylen is there because HMAC takes the key length as an int.
int qz_azure_auth_hmac_sha256(qz_string_t *dst, const char *data, size_t len, const void *key, size_t keylen)
{
    if (dst == nullptr || (data == nullptr && len > 0) || (key == nullptr && keylen > 0) || keylen > INT32_MAX)
        return -1;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    static const unsigned char empty = 0;
    // An empty key or empty data may come as a null pointer. The static byte gives OpenSSL a valid
    // address while the length stays 0.
    if (HMAC(EVP_sha256(), key != nullptr ? key : &empty, static_cast<int>(keylen),
             data != nullptr ? reinterpret_cast<const unsigned char *>(data) : &empty, len, md, &mdlen) == nullptr)
        return -1;
    char b64[2 * EVP_MAX_MD_SIZE];
    size_t n = 0;
    if (qz_base64_encode(b64, sizeof(b64), &n, md, mdlen) != 0)
        return -1;
    OPENSSL_cleanse(md, sizeof(md));
    if (qz_string_set(dst, b64, static_cast<int64_t>(n)) == nullptr)
        return -1;
    return 0;
}

}  // extern "C"
