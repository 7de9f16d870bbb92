/* The input readers: the binary framing round trip and the line reader. */
#define QZ_LOGMODULE 3
#include "qz/binary.h"
#include "qz/qz.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

// Lets a unique_ptr release a record through qz_record_free, so that an ASSERT that leaves a test
// early does not leak it.
struct RecordFree {
    void operator()(qz_record_t *r) const { qz_record_free(r); }
};
using RecordPtr = std::unique_ptr<qz_record_t, RecordFree>;

// Copies the bytes out by length, since a frame can hold zero bytes, and frees the string it was
// written to. A refused record shows up as a failed expectation here.
std::string framed(const qz_record_t *r)
{
    qz_string_t *s = qz_string_new();
    EXPECT_EQ(qz_binary_record_write(r, s), 0);
    std::string out(s->buf, s->len);
    qz_string_free(s);
    return out;
}

// Every field with its name, type, defined flag and value text, in order.
std::string describe(const qz_record_t *r)
{
    std::string out;
    for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next) {
        char *text = qz_value_to_string(&f->value);
        out += std::string(f->name) + "(" + std::to_string(f->value.type) + (f->value.defined ? "" : ",undef") +
               ")=" + (text != nullptr ? text : "<null>") + ";";
        // The text belongs to the caller; free accepts the null case as well.
        free(text);
    }
    return out;
}

RecordPtr every_type()
{
    RecordPtr r(qz_record_new());
    // raw_event goes in first: the corruption offsets in a later test count on its nine-letter
    // name opening the body. The length 8 covers the zero byte in the middle, 3 + 1 + 4.
    qz_record_set_string_n(r.get(), "raw_event", "raw\0text", 8);
    qz_record_set_integer(r.get(), "int", -1234567890123LL);
    qz_record_set_string(r.get(), "str", "h\xc3\xa9llo \"w\"");
    qz_record_set_datetime(r.get(), "when", 1700000000123456LL);
    qz_record_set_boolean(r.get(), "yes", 1);
    qz_record_set_boolean(r.get(), "no", 0);
    qz_record_set_from_string(r.get(), "bin", "00ff10", QZ_VALUE_TYPE_BINARY);
    qz_record_set_from_string(r.get(), "ip4", "192.0.2.7", QZ_VALUE_TYPE_IPADDR);
    qz_record_set_from_string(r.get(), "ip6", "2001:db8::1", QZ_VALUE_TYPE_IPADDR);
    qz_value_t *undef = qz_value_new_undef(QZ_VALUE_TYPE_STRING);
    qz_record_set_field_value(r.get(), "nothing", undef);
    qz_value_free(undef);
    qz_value_t *unknown = qz_value_new(QZ_VALUE_TYPE_UNKNOWN);
    qz_record_set_field_value(r.get(), "unknown", unknown);
    qz_value_free(unknown);

    qz_value_t *arr = qz_value_new_array();
    qz_value_t *one = qz_value_new_integer(1);
    qz_value_t *two = qz_value_new_string_n("two", 3);
    qz_value_array_push(arr, one);
    qz_value_array_push(arr, two);
    qz_value_t *map = qz_value_new_map();
    qz_value_map_set(map, arr, "list");
    qz_value_t *t = qz_value_new_boolean(1);
    qz_value_map_set(map, t, "");
    qz_value_t *inner = qz_value_new_map();
    qz_value_map_set(map, inner, "empty");
    qz_record_set_field_value(r.get(), "map", map);
    // Storing a value in a record, array or map leaves the caller's own handle to be freed, nested
    // values included.
    for (qz_value_t *v : {arr, one, two, map, t, inner})
        qz_value_free(v);
    return r;
}

TEST(BinaryFraming, RoundTripKeepsEveryTypeAndTheOrder)
{
    RecordPtr r = every_type();
    // The extra 8 bytes check that the reader stops at the end of the frame and reports just that
    // much in used.
    std::string bytes = framed(r.get()) + "trailing";
    size_t used = 0;
    int status = 0;
    RecordPtr back(qz_binary_record_read(bytes.data(), bytes.size(), &used, &status));
    ASSERT_TRUE(back);
    EXPECT_EQ(status, QZ_BINARY_OK);
    EXPECT_EQ(used, bytes.size() - strlen("trailing"));
    EXPECT_EQ(describe(back.get()), describe(r.get()));
    ASSERT_EQ(back->raw_event->len, 8u);
    EXPECT_EQ(std::string(back->raw_event->buf, 8), std::string("raw\0text", 8));
    EXPECT_EQ(qz_record_get_field(back.get(), "when")->v.datetime, 1700000000123456LL);
    EXPECT_EQ(qz_record_get_field(back.get(), "ip6")->v.ipaddr.family, AF_INET6);
    EXPECT_EQ(qz_record_get_field(back.get(), "nothing")->defined, 0);
    // The same bytes again: the framing is deterministic.
    EXPECT_EQ(framed(back.get()), bytes.substr(0, used));
}

TEST(BinaryFraming, ShortInputWaitsAndBadInputIsRefused)
{
    RecordPtr r = every_type();
    std::string bytes = framed(r.get());
    // Each proper prefix, from 0 bytes to one short of the frame, has to ask for more and consume
    // nothing. The 99s prove that the reader sets both outputs even then.
    for (size_t n = 0; n < bytes.size(); ++n) {
        size_t used = 99;
        int status = 99;
        EXPECT_EQ(qz_binary_record_read(bytes.data(), n, &used, &status), nullptr) << n;
        EXPECT_EQ(status, QZ_BINARY_MORE) << n;
        EXPECT_EQ(used, 0u);
    }
    // Offsets into the frame: 0 to 3 are the magic, 4 to 7 the body length, 8 and 9 the length of
    // the first name, 10 to 18 that name, 19 the value type, 20 the flags. Lengths are
    // little-endian, so 0x7f at offset 9 turns the name length 9 into 0x7f09, or 32521. Such a
    // length has to be refused at once, not answered with a wait for more bytes.
    struct {
        const char *name;
        size_t at;
        char byte;
    } corruptions[] = {
        {"magic", 0, 'X'},
        {"last magic byte", 3, 2},
        {"body length above the bound", 7, 0x7f},
        {"name length beyond the body", 9, 0x7f},
        {"value type", 8 + 2 + 9, 42},
        {"flags", 8 + 2 + 9 + 1, 4},
    };
    for (const auto &c : corruptions) {
        SCOPED_TRACE(c.name);
        std::string bad = bytes;
        bad[c.at] = c.byte;
        int status = 0;
        EXPECT_EQ(qz_binary_record_read(bad.data(), bad.size(), nullptr, &status), nullptr);
        EXPECT_EQ(status, QZ_BINARY_INVALID);
    }
    // A raw_event that is not a string is not a record of this framing.
    std::string odd = std::string(QZ_BINARY_MAGIC, 4) + std::string("\x19\0\0\0", 4) + std::string("\x09\0", 2) +
                      "raw_event" + std::string("\x01\x01\x08\0\0\0", 6) + std::string(8, '\0');
    int status = 0;
    // The lengths add up, 2 + 9 + 6 + 8 = 25 or 0x19, so what is left to refuse is the type of
    // raw_event.
    EXPECT_EQ(qz_binary_record_read(odd.data(), odd.size(), nullptr, &status), nullptr);
    EXPECT_EQ(status, QZ_BINARY_INVALID);
}

TEST(BinaryFraming, WriterRefusesWhatTheFramingCannotCarry)
{
    RecordPtr r(qz_record_new());
    // A name length takes two bytes in the frame, so it can say 65535 at most. The refusal has to
    // leave the output string empty, with no half-written frame in it.
    std::string longname(70000, 'n');
    qz_record_set_integer(r.get(), longname.c_str(), 1);
    qz_string_t *s = qz_string_new();
    EXPECT_EQ(qz_binary_record_write(r.get(), s), -1);
    EXPECT_EQ(s->len, 0u);
    qz_string_free(s);
}

// A bare input record over a buffer, as modules hand to a reader.
struct BareInput {
    std::string storage;
    qz_module_input_t input{};
    // input.buf points into storage, so pass a BareInput by reference; a copy would keep the
    // pointer into the original.
    explicit BareInput(size_t size) : storage(size, '\0')
    {
        input.buf = storage.data();
        input.bufsize = static_cast<uint32_t>(size);
    }
    void feed(const std::string &bytes)
    {
        // Unread bytes start at bufstart. They move to the front to make room behind them, by
        // memmove because the two ranges may overlap.
        if (input.bufstart > 0) {
            memmove(input.buf, input.buf + input.bufstart, input.buflen);
            input.bufstart = 0;
        }
        ASSERT_LE(input.buflen + bytes.size(), input.bufsize);
        memcpy(input.buf + input.buflen, bytes.data(), bytes.size());
        input.buflen += static_cast<uint32_t>(bytes.size());
    }
};

// Reads until the reader returns nullptr. That can mean an incomplete record or a bad one, so
// callers also look at the bytes left in the input.
std::vector<std::string> read_all(qz_input_func_decl_t *decl, BareInput &in)
{
    std::vector<std::string> out;
    while (qz_record_t *r = decl->func(&in.input, decl->data)) {
        out.push_back(std::string(r->raw_event->buf, r->raw_event->len));
        qz_record_free(r);
    }
    return out;
}

TEST(InputReaders, BinaryReaderCutsRecordsFromPiecesOfAStream)
{
    qz_input_func_decl_t *decl = qz_module_input_func_lookup("binary");
    ASSERT_NE(decl, nullptr);
    std::string stream;
    for (const char *text : {"one", "", "three"}) {
        RecordPtr r(qz_record_new());
        qz_record_set_string(r.get(), "raw_event", text);
        qz_record_set_integer(r.get(), "n", 1);
        stream += framed(r.get());
    }
    // Room for the whole stream, so feed would have space even if no record could be cut before
    // the end.
    BareInput in(stream.size());
    std::vector<std::string> got;
    // Fed in uneven pieces: a reader never consumes part of a record.
    for (size_t pos = 0; pos < stream.size(); pos += 7) {
        in.feed(stream.substr(pos, 7));
        uint32_t before = in.input.buflen;
        auto some = read_all(decl, in);
        got.insert(got.end(), some.begin(), some.end());
        if (some.empty()) {
            EXPECT_EQ(in.input.buflen, before);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "", "three"}));
    EXPECT_EQ(in.input.buflen, 0u);
    // Garbage stays where it is, for the caller to report.
    in.feed("garbage!");
    EXPECT_TRUE(read_all(decl, in).empty());
    EXPECT_EQ(in.input.buflen, 8u);
}

TEST(InputReaders, LineReaderOnSplitInput)
{
    qz_input_func_decl_t *decl = qz_module_input_func_lookup("line");
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(qz_module_input_func_lookup("LINE"), decl);
    EXPECT_EQ(qz_module_input_func_lookup("json"), nullptr);
    BareInput in(64);
    std::vector<std::string> got;
    // Traced: the first two pieces complete no line, the third ends alpha and adds beta and an
    // empty line, and the fourth ends gamma. The carriage return that arrives apart from its
    // newline still has to be dropped from alpha.
    for (const char *piece : {"al", "pha\r", "\nbeta\n\ngam", "ma\r\nincomplete"}) {
        in.feed(piece);
        auto some = read_all(decl, in);
        got.insert(got.end(), some.begin(), some.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));
    EXPECT_EQ(std::string(in.input.buf + in.input.bufstart, in.input.buflen), "incomplete");
}

}  // namespace
