// Checks the Base64, HMAC-SHA256 and date helpers that Shared Key request signing is built from.
// Three small wrappers turn the C calls into std::string results and check the return codes of the
// encoder and the HMAC on the way. The tests first pin the single steps to known vectors, then
// chain them: the account key is decoded from Base64, the raw bytes key the HMAC, and the Base64
// signature is compared. The rest covers refusals: damaged keys must raise without their text
// reaching a message or the log, and a short date buffer must come back empty.
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include "qz/auth.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <cctype>
#include <string>

using qztest::log_capture;
using qztest::raised;

namespace {

// The Azure storage emulator's published account key.
const char kAccountKey[] = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Encodes in two passes: a null destination makes the first call report the size, and the second
// fills a buffer of exactly that size, with no room for a NUL. Empty input needs 0 bytes, yet the
// first call must still say too small, while the second, with a real pointer and size 0, must
// succeed.
std::string encode(const std::string &in)
{
    size_t need = 0;
    EXPECT_EQ(qz_base64_encode(nullptr, 0, &need, in.data(), in.size()), QZ_BASE64_TOO_SMALL);
    std::string out(need, '\0');
    size_t n = 0;
    EXPECT_EQ(qz_base64_encode(out.data(), out.size(), &n, in.data(), in.size()), 0);
    EXPECT_EQ(n, need);
    return out;
}

// Copies by length, since decoded bytes may contain NUL. Malformed text raises inside the decoder,
// so nothing is left to free here.
std::string decode(const std::string &text)
{
    qz_string_t *s = qz_azure_auth_base64_decode(text.data(), text.size());
    std::string out(s->buf, s->len);
    qz_string_free(s);
    return out;
}

// The result is Base64 text, not the raw digest: 32 MAC bytes become 44 characters.
std::string sign(const std::string &data, const std::string &key)
{
    qz_string_t *dst = qz_string_new();
    EXPECT_EQ(qz_azure_auth_hmac_sha256(dst, data.data(), data.size(), key.data(), key.size()), 0);
    std::string out(dst->buf, dst->len);
    qz_string_free(dst);
    return out;
}

TEST(CoreAuth, Base64RoundTripsTheRfc4648Vectors)
{
    static const struct {
        const char *plain;
        const char *encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(encode(c.plain), c.encoded);
        EXPECT_EQ(decode(c.encoded), c.plain);
    }
    // The explicit length is needed because the first byte is NUL and would end a C string at
    // once.
    std::string binary("\x00\xff\xfe\x80", 4);
    EXPECT_EQ(decode(encode(binary)), binary);
}

TEST(CoreAuth, EncoderWritesNulOnlyWhenRoomRemains)
{
    char buf[16];
    // The x filler shows where the encoder stops. "foobar" takes 8 characters, so with a size of 8
    // the ninth byte must still be x, and with 9 it becomes the NUL.
    memset(buf, 'x', sizeof(buf));
    size_t n = 0;
    EXPECT_EQ(qz_base64_encode(buf, 8, &n, "foobar", 6), 0);
    EXPECT_EQ(std::string(buf, 9), "Zm9vYmFyx");
    EXPECT_EQ(qz_base64_encode(buf, 9, &n, "foobar", 6), 0);
    EXPECT_STREQ(buf, "Zm9vYmFy");
    // A refused call still reports the full size needed, 8, so a caller can retry with a larger
    // buffer.
    EXPECT_EQ(qz_base64_encode(buf, 7, &n, "foobar", 6), QZ_BASE64_TOO_SMALL);
    EXPECT_EQ(n, 8u);
}

TEST(CoreAuth, DecoderRefusesLooseText)
{
    // Covers missing or misplaced padding, foreign characters, blanks, line breaks and text after
    // the padding. The decoder has to be strict, because a key altered in copying should fail when
    // it is read, not later as a wrong signature.
    static const char *const bad[] = {"Zg=", "Zm9v!", "Zm 9v", "Zm9", "Z===", "Zg=a", "====", "Zm9v\nYmFy", "Zg==Zg=="};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        auto msg = raised([&] { qz_string_free(qz_azure_auth_base64_decode(text, strlen(text))); });
        ASSERT_TRUE(msg.has_value());
        // rfind with position 0 tests for a prefix, so the message may go on with details.
        EXPECT_EQ(msg->rfind("invalid Base64 text", 0), 0u) << *msg;
    }
}

// The 131-byte key is longer than SHA-256's 64-byte block, so HMAC hashes it first; the other keys
// are padded instead. A null destination is refused with -1.
TEST(CoreAuth, HmacMatchesRfc4231)
{
    static const struct {
        std::string key;
        std::string data;
        const char *mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "sDRMYdjbOFNcqK/OrwvxK4gdwgDJgz2nJuk3bC4yz/c="},
        {"Jefe", "what do ya want for nothing?", "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM="},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "YOQxWR7gtn8Niiaqy/W3f44LxiE3KMUUBUYEDw7jf1Q="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(sign(c.data, c.key), c.mac);
    }
    EXPECT_EQ(qz_azure_auth_hmac_sha256(nullptr, "a", 1, "k", 1), -1);
}

TEST(CoreAuth, SignsRequestsAsTheServiceDocumentsThem)
{
    // Strings to sign taken from the public Shared Key examples (Blob, Shared
    // Key Lite) and the Log Analytics collector; signatures checked with the openssl CLI.
    static const struct {
        const char *string_to_sign;
        const char *signature;
    } cases[] = {
        {"PUT\n\ntext/plain; charset=UTF-8\n\nx-ms-date:Sun, 20 Sep 2009 20:36:40 GMT\nx-ms-meta-m1:v1\n"
         "x-ms-meta-m2:v2\n/testaccount1/mycontainer/hello.txt",
         "0rFR+h6z5iM/quv2PESFyrCV7t5hkLl7f/T0C/Qz2Ag="},
        {"POST\n1024\napplication/json\nx-ms-date:Mon, 04 Apr 2016 08:00:00 GMT\n/api/logs",
         "8jkI2np87PkOEC21Y1gNyPpd3/wm1IeF29tT5N7nmx0="},
    };
    // The HMAC is keyed with the decoded bytes, not the Base64 text: 88 characters with two
    // padding signs give 64 bytes.
    std::string key = decode(kAccountKey);
    EXPECT_EQ(key.size(), 64u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.string_to_sign);
        EXPECT_EQ(sign(c.string_to_sign, key), c.signature);
    }
}

TEST(CoreAuth, NoMessageOrLogLineShowsTheKey)
{
    log_capture cap;
    // A key damaged in each way the decoder refuses: its text never comes back.
    std::string key(kAccountKey);
    // The damage sits at the end, at offset 20 and at offset 0: a lost padding sign, a foreign
    // character and padding in front.
    const std::string damaged[] = {key.substr(0, key.size() - 1), key.substr(0, 20) + "!" + key.substr(21),
                                   "=" + key.substr(1)};
    for (const auto &text : damaged) {
        QZ_TRY
        {
            qz_string_free(qz_azure_auth_base64_decode(text.data(), text.size()));
            ADD_FAILURE() << "accepted";
        }
        QZ_CATCH(e)
        {
            qz_log_exception(QZ_LOGMODULE, e, "SharedKey decoding error");
            std::string msg = qz_exception_get_message(e, 0);
            EXPECT_EQ(msg.find(key.substr(0, 8)), std::string::npos) << msg;
        }
        QZ_END_TRY;
    }
    EXPECT_NE(cap.text().find("invalid Base64 text"), std::string::npos) << cap.text();
    EXPECT_EQ(cap.text().find(key.substr(0, 8)), std::string::npos) << cap.text();
    // The third text has lost its first character, so a search for the key's beginning cannot find
    // it. Offsets 40 to 47 are intact in all three texts and close that gap.
    EXPECT_EQ(cap.text().find(key.substr(40, 8)), std::string::npos) << cap.text();
}

TEST(CoreAuth, DateIsRfc1123InGmtWhateverTheLocale)
{
    char buf[128];
    // The clock may tick during the call, so the parsed time is checked against a range, not one
    // value.
    time_t before = time(nullptr);
    ASSERT_NE(qz_azure_auth_get_x_ms_date(buf, sizeof(buf)), 0);
    time_t after = time(nullptr);
    // "Sun, 06 Nov 1994 08:49:37 GMT": English names, two-digit fields, GMT.
    std::string d = buf;
    ASSERT_EQ(d.size(), 29u) << d;
    EXPECT_NE(std::string("Mon Tue Wed Thu Fri Sat Sun").find(d.substr(0, 3)), std::string::npos) << d;
    EXPECT_NE(std::string("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec").find(d.substr(8, 3)), std::string::npos)
        << d;
    EXPECT_EQ(d.substr(3, 2), ", ");
    EXPECT_EQ(d.substr(25), " GMT");
    // These offsets are the digits of day, year, hour, minute and second. The cast matters because
    // isdigit is undefined for negative char values.
    for (size_t i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24})
        EXPECT_TRUE(isdigit(static_cast<unsigned char>(d[i]))) << d;
    struct tm tm = {};
    ASSERT_NE(strptime(buf, "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
    // timegm reads the fields as UTC; mktime would shift them by the local zone.
    time_t parsed = timegm(&tm);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    // Ten bytes cannot hold the 29 characters. The result is 0 and an empty string, not a cut
    // date.
    EXPECT_EQ(qz_azure_auth_get_x_ms_date(buf, 10), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace
