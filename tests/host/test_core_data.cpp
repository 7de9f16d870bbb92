// Pins down the daemon's basic data types: strings, typed values, dates and log records, plus the
// check for IP literals. They build on one another: values hold strings, records hold named
// values, and the JSON line renders a record through the formatting of the values. Much of the
// checking concerns ownership, that is, whether a container copies a value or takes it over and
// which object may free the bytes. Failed conversions are observed through raised, which yields
// the message of a daemon exception or nothing.
#define QZ_LOGMODULE 3
#include "core_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <sys/socket.h>

using qztest::raised;

namespace {

// Uses the stored length, so NUL bytes inside the string take part in comparisons.
std::string text_of(const qz_string_t *s)
{
    return std::string(s->buf, s->len);
}

// The text is a heap copy the caller must free. An undefined value yields null, shown here as
// "<null>"; free accepts that null.
std::string value_text(const qz_value_t *v)
{
    char *t = qz_value_to_string(v);
    std::string out = t != nullptr ? t : "<null>";
    free(t);
    return out;
}

TEST(CoreStrings, BinarySafeAndTerminated)
{
    const char bytes[] = {'a', '\0', 'b', '\0'};
    // Takes 3 of the 4 bytes, so the terminator at index 3 must come from the string itself.
    // Appending 4 bytes and prepending 2 then makes 9.
    qz_string_t *s = qz_string_create(bytes, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->len, 3u);
    EXPECT_EQ(s->buf[3], '\0');
    qz_string_append(s, bytes, 4);
    qz_string_prepend(s, "\0x", 2);
    EXPECT_EQ(text_of(s), std::string("\0xa\0ba\0b\0", 9));
    EXPECT_EQ(s->buf[s->len], '\0');
    qz_string_t *c = qz_string_clone(s);
    EXPECT_EQ(text_of(c), text_of(s));
    EXPECT_NE(c->buf, s->buf);

    // Growing well past the first allocation, and from the string's own bytes.
    std::string big(100000, 'z');
    // A length of -1 means the text is NUL-terminated and is to be measured.
    qz_string_set(s, big.data(), -1);
    // Source and destination are the same buffer. Growing may move it, so the append must not read
    // from the old address after that: 100000 bytes become 200000.
    qz_string_append(s, s->buf, s->len);
    EXPECT_EQ(s->len, 200000u);
    EXPECT_EQ(s->buf[s->len], '\0');
    // The first call replaces the content, the second adds to it: "5-x" and then "+y".
    qz_string_sprintf(s, "%d-%s", 5, "x");
    qz_string_sprintf_append(s, "+%s", "y");
    EXPECT_EQ(text_of(s), "5-x+y");
    qz_string_free(s);
    qz_string_free(c);
    qz_string_free(nullptr);

    qz_string_t *e = qz_string_new();
    EXPECT_EQ(e->len, 0u);
    // A new string is readable at once: its buffer is a terminated empty string, not null.
    EXPECT_STREQ(e->buf, "");
    qz_string_free(e);
    qz_string_t *r = qz_string_new_size_throw(256);
    EXPECT_GE(r->bufsize, 256u);
    qz_string_free(r);
}

TEST(CoreStrings, PooledStringsGrowInTheirPool)
{
    apr_pool_t *pool = qz_pool_create_child(nullptr);
    qz_string_t *s = qz_string_pooled_create_throw(pool, "peer", -1);
    // 4 bytes plus 200 times 10 give 2004, enough to force the string to grow beyond its first few
    // bytes.
    for (int i = 0; i < 200; i++)
        qz_string_append(s, "0123456789", 10);
    EXPECT_EQ(s->len, 2004u);
    EXPECT_EQ(std::string(s->buf, 4), "peer");
    qz_string_free(s);  // the pool owns it: harmless
    apr_pool_destroy(pool);
}

TEST(CoreStrings, EscapingStrippingAndSplitting)
{
    struct Case {
        const char *in;
        const char *out;
    };
    static const Case json[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"line\nnext\r\t", "line\\nnext\\r\\t"},
        {"\x01", "\\u0001"},
        {"é € \xf0\x9f\x98\x80", "é € \xf0\x9f\x98\x80"},
        // Bytes that are not UTF-8 would make the whole document invalid.
        {"a\xff", "a\\ufffd"},
        {"cut \xc3", "cut \\ufffd"},
        {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // surrogate
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    for (const Case &c : json) {
        qz_string_t *s = qz_string_create(c.in, -1);
        qz_string_escape_json(s);
        EXPECT_EQ(text_of(s), c.out) << c.in;
        qz_string_free(s);
    }
    qz_string_t *s = qz_string_create("host.example.org", -1);
    qz_string_escape_char(s, '.');
    EXPECT_EQ(text_of(s), "host\\.example\\.org");
    qz_string_set(s, "body\r\n\n", -1);
    // Removes the whole run of trailing line ends, not just one pair.
    qz_string_strip_crlf(s);
    EXPECT_EQ(text_of(s), "body");
    qz_string_free(s);

    qz_string_t *name = nullptr, *value = nullptr;
    // The split happens at the first separator, so the later colon stays in the value, and the
    // blanks around the value are trimmed.
    EXPECT_EQ(qz_string_split("X-Key:  some: value ", ":", &name, &value, 4), 1);
    EXPECT_EQ(text_of(name), "X-Key");
    EXPECT_EQ(text_of(value), "some: value");
    qz_string_free(name);
    qz_string_free(value);
    // Without a separator the result is 0, but both strings are still created, the value as an
    // empty one. The caller frees both in either case.
    EXPECT_EQ(qz_string_split("no separator", ":", &name, &value, 4), 0);
    EXPECT_EQ(text_of(name), "no separator");
    EXPECT_EQ(text_of(value), "");
    qz_string_free(name);
    qz_string_free(value);
}

TEST(CoreValues, FromStringConvertsOrRaises)
{
    struct Case {
        const char *text;
        int type;
        const char *shown;  // nullptr: must raise
    };
    // Integers must fill the whole text and fit 64 signed bits: the lowest value passes, while one
    // above the highest raises. Binary needs an even number of hex digits, so "0f0" fails. Output
    // is normalized: "+7" loses its sign, hex becomes upper case and IPv6 lower case.
    static const Case cases[] = {
        {"42", QZ_VALUE_TYPE_INTEGER, "42"},
        {"-9223372036854775808", QZ_VALUE_TYPE_INTEGER, "-9223372036854775808"},
        {"+7", QZ_VALUE_TYPE_INTEGER, "7"},
        {"1.5", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"1e3", QZ_VALUE_TYPE_INTEGER, nullptr},
        {" 12", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"12 ", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"-", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"9223372036854775808", QZ_VALUE_TYPE_INTEGER, nullptr},
        {"any text", QZ_VALUE_TYPE_STRING, "any text"},
        {"00ff1A", QZ_VALUE_TYPE_BINARY, "00FF1A"},
        {"", QZ_VALUE_TYPE_BINARY, ""},
        {"0f0", QZ_VALUE_TYPE_BINARY, nullptr},
        {"zz", QZ_VALUE_TYPE_BINARY, nullptr},
        {"192.168.1.20", QZ_VALUE_TYPE_IPADDR, "192.168.1.20"},
        {"2001:DB8::1", QZ_VALUE_TYPE_IPADDR, "2001:db8::1"},
        {"1.2.3", QZ_VALUE_TYPE_IPADDR, nullptr},
        {"host.example", QZ_VALUE_TYPE_IPADDR, nullptr},
        {"true", QZ_VALUE_TYPE_BOOLEAN, "TRUE"},
        {"maybe", QZ_VALUE_TYPE_BOOLEAN, nullptr},
        {"x", QZ_VALUE_TYPE_MAP, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " as " + qz_value_type_to_string(c.type));
        qz_value_t *v = nullptr;
        auto err = raised([&] { v = qz_value_from_string(c.text, c.type); });
        if (c.shown == nullptr) {
            EXPECT_TRUE(err.has_value());
            // The exception leaves before the assignment, so v stays null and there is nothing to
            // free.
            EXPECT_EQ(v, nullptr);
            continue;
        }
        ASSERT_EQ(err, std::nullopt);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.type);
        EXPECT_EQ(v->defined, 1);
        EXPECT_EQ(value_text(v), c.shown);
        if (c.type == QZ_VALUE_TYPE_IPADDR) {
            // A colon occurs in IPv6 text only, so it tells which address family to expect.
            EXPECT_EQ(v->v.ipaddr.family, strchr(c.text, ':') ? AF_INET6 : AF_INET);
        }
        qz_value_free(v);
    }
    qz_value_t *undef = qz_value_new_undef(QZ_VALUE_TYPE_STRING);
    // An undefined value has a type but no text, so null keeps it apart from an empty string.
    EXPECT_EQ(qz_value_to_string(undef), nullptr);
    qz_value_free(undef);

    // The code 0 reads "unknown" too, so a type field left zeroed can still be printed.
    static const std::pair<int, const char *> names[] = {
        {QZ_VALUE_TYPE_INTEGER, "integer"},   {QZ_VALUE_TYPE_STRING, "string"},
        {QZ_VALUE_TYPE_DATETIME, "datetime"}, {QZ_VALUE_TYPE_BOOLEAN, "boolean"},
        {QZ_VALUE_TYPE_BINARY, "binary"},     {QZ_VALUE_TYPE_IPADDR, "ipaddr"},
        {QZ_VALUE_TYPE_ARRAY, "array"},       {QZ_VALUE_TYPE_MAP, "map"},
        {QZ_VALUE_TYPE_UNKNOWN, "unknown"},   {0, "unknown"},
    };
    for (const auto &[type, name] : names)
        EXPECT_STREQ(qz_value_type_to_string(type), name);
}

TEST(CoreValues, ContainersCopyKeepOrderAndStableElements)
{
    qz_value_t *map = qz_value_new_map();
    qz_value_t *one = qz_value_new_integer(1);
    // The map copies the value and returns its own element. That pointer is kept, to be compared
    // after the replacement below.
    qz_value_t *stored = qz_value_map_set(map, one, "a");
    qz_value_free(one);  // the map holds its own copy
    // A null value stores the key with an undefined element, which the JSON further down shows as
    // null.
    qz_value_t *inner = qz_value_map_set(map, nullptr, "b");
    EXPECT_EQ(inner->defined, 0);
    qz_value_t *arr = qz_value_new_array();
    qz_value_t *elt = qz_value_map_set(map, arr, "list");
    qz_value_free(arr);
    qz_value_t *s = qz_value_new_string_n("x\"y", -1);
    // One value is pushed 50 times and freed once, which works because the array copies it on each
    // push.
    for (int i = 0; i < 50; i++)
        qz_value_array_push(elt, s);
    qz_value_free(s);
    // Replacing keeps the member's place and address.
    qz_value_t *two = qz_value_new_integer(2);
    EXPECT_EQ(qz_value_map_set(map, two, "a"), stored);
    qz_value_free(two);
    EXPECT_EQ(stored->v.integer, 2);
    EXPECT_EQ(qz_value_containersize(map), 3u);
    EXPECT_EQ(qz_value_containersize(elt), 50u);
    EXPECT_EQ(qz_value_map_get(map, "list"), elt);
    EXPECT_EQ(qz_value_map_get(map, "missing"), nullptr);
    // With 50 elements, index 50 is the first one outside and yields null; 49 is the last valid
    // one.
    EXPECT_EQ(qz_value_array_get(elt, 50), nullptr);
    ASSERT_NE(qz_value_array_get(elt, 49), nullptr);

    qz_value_t *copy = qz_value_clone(nullptr, map);
    // kill empties the value but leaves the struct, so the map still has to be freed. The copy is
    // read after that, which would fail if it shared any element.
    qz_value_kill(map);  // the copy is deep
    EXPECT_EQ(map->defined, 0);
    qz_value_free(map);
    std::string json = value_text(copy);
    // The replaced "a" still comes first, with 2 in place of 1: members appear in the order of
    // their first insertion.
    EXPECT_EQ(json.rfind("{\"a\":2,\"b\":null,\"list\":[\"x\\\"y\",", 0), 0u) << json;
    qz_value_free(copy);
}

TEST(CoreDates, ParseAndFormat)
{
    struct Case {
        const char *text;
        int64_t utc_seconds;  // -1: local time, checked by round trip
        int64_t usec;
        size_t consumed;
    };
    // The first, third and fourth rows name the same instant: 11:20:30+01:00 and 05:20:30-0500 are
    // both 10:20:30 UTC. The consumed count stops before " rest", because the parser reports where
    // the date ends and leaves what follows to the caller.
    static const Case valid[] = {
        {"2024-03-05T10:20:30Z", 1709634030, 0, 20},           {"2024-03-05T10:20:30.25Z", 1709634030, 250000, 23},
        {"2024-03-05T11:20:30+01:00 rest", 1709634030, 0, 25}, {"2024-03-05T05:20:30-0500", 1709634030, 0, 24},
        {"2024-02-29 00:00:00Z", 1709164800, 0, 20},           {"2024-03-05 10:20:30", -1, 0, 19},
    };
    for (const Case &c : valid) {
        SCOPED_TRACE(c.text);
        apr_time_t t = 0;
        const char *end = nullptr;
        ASSERT_EQ(qz_date_parse_iso(&t, c.text, &end, nullptr), 0);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        if (c.utc_seconds >= 0) {
            EXPECT_EQ(t, c.utc_seconds * APR_USEC_PER_SEC + c.usec);
        } else {
            // The expected number would depend on the machine's time zone, so the local time is
            // formatted back and compared with the text.
            char buf[QZ_DATE_BUFSIZE];
            size_t len = 0;
            ASSERT_EQ(qz_date_to_string(buf, nullptr, &len, t), 0);
            EXPECT_EQ(std::string(buf, len), std::string(c.text, c.consumed));
        }
    }
    // Ranges are checked against the calendar, so 30 February fails in a leap year too. Fields
    // need their full width, and a fraction needs at least one digit after the point.
    for (const char *bad : {"2024-02-30T00:00:00Z", "2023-13-01", "2024-3-05", "24-03-05", "2024-03-05T25:00:00Z",
                            "2024-03-05T10:2", "", "2024-03-05T10:20:30.Z"}) {
        apr_time_t t;
        const char *end;
        EXPECT_NE(qz_date_parse_iso(&t, bad, &end, nullptr), 0) << bad;
    }

    char buf[QZ_DATE_BUFSIZE];
    size_t len = 0;
    // Five extra microseconds must show as .000005, zero-padded to six digits.
    ASSERT_EQ(qz_date_to_string(buf, "iso", &len, apr_time_t(1709634030) * APR_USEC_PER_SEC + 5), 0);
    EXPECT_EQ(std::string(buf, len), "2024-03-05T10:20:30.000005Z");
    EXPECT_NE(qz_date_to_string(buf, "no such format", &len, 0), 0);

    qz_value_t *v = qz_value_from_string("2024-03-05T10:20:30Z", QZ_VALUE_TYPE_DATETIME);
    EXPECT_EQ(v->v.datetime, apr_time_t(1709634030) * APR_USEC_PER_SEC);
    qz_value_free(v);
    // A value has to use up its whole text, unlike the bare date parser, which accepts a
    // remainder.
    EXPECT_TRUE(raised([] { qz_value_from_string("2024-03-05T10:20:30Z trailing", QZ_VALUE_TYPE_DATETIME); }));
}

TEST(CoreDates, ParseWithALengthReadsOnlyThoseBytes)
{
    // 200 fraction digits exceed microsecond precision. The first six count and the rest is
    // skipped without rounding: 555555, not 555556.
    const std::string long_fraction = "2024-03-05T10:20:30." + std::string(200, '5') + "Z";
    const struct {
        std::string text;
        size_t len;
        int rv;
        size_t consumed;
        int64_t usec; /* -1: not checked */
    } cases[] = {
        // A slice of a larger buffer: the bytes after len are not the date's.
        {"2024-03-05T10:20:30Z\"", 20, 0, 20, 0},
        {"2024-03-05T10:20:30.25Z999", 23, 0, 23, 250000},
        {"2024-03-05T10:20:30Z", 19, 0, 19, -1},  // the zone cut off: local time
        {"2024-03-05T10:20:30.12345", 22, 0, 22, 120000},
        {"2024-03-05", 7, -1, 0, -1},
        {"", 0, -1, 0, -1},
        {long_fraction, long_fraction.size(), 0, long_fraction.size(), 555555},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.len));
        // A copy without a terminator right after the slice.
        std::vector<char> bytes(c.text.begin(), c.text.end());
        apr_time_t t = 0;
        const char *end = nullptr;
        EXPECT_EQ(qz_date_parse_iso_n(&t, bytes.data(), c.len, &end), c.rv);
        if (c.rv == 0) {
            // end is looked at only on success; a failed parse promises nothing about it here.
            EXPECT_EQ(static_cast<size_t>(end - bytes.data()), c.consumed);
        }
        if (c.usec >= 0) {
            EXPECT_EQ(t % APR_USEC_PER_SEC, c.usec);
        }
    }
}

// Under the leak check: values a plug-in makes and hands to a record are the
// record's, whether it frees them again or not.
TEST(CoreRecords, StoredHeapValuesAreTheRecords)
{
    qz_record_t *r = qz_record_new();
    qz_record_set_field_value(r, "i", qz_value_new_integer(1));
    qz_record_set_field_value(r, "s", qz_value_new_string_n("text", -1));
    // The second set for "s" must release the first value, or the leak check would report it.
    qz_record_set_field_value(r, "s", qz_value_new_string_n("replaced", -1));
    qz_record_set_field_value(r, "raw_event", qz_value_new_string_n("raw", -1));
    qz_value_t *m = qz_value_new_map();
    qz_value_t *elt = qz_value_new_integer(2);
    qz_value_map_set(m, elt, "k");
    // The map copied the element, so freeing it is the test's job. The map itself goes to the
    // record on the next line and is not freed here.
    qz_value_free(elt);
    qz_record_set_field_value(r, "m", m);
    // The getter returns the record's own value, so it is cloned before being stored under a
    // second name.
    qz_value_t *freed_after = qz_value_clone(nullptr, qz_record_get_field(r, "i"));
    qz_record_set_field_value(r, "copy", freed_after);
    // Freeing after the hand-over must not disturb the record: "copy" is still read as "1" below.
    qz_value_free(freed_after);
    qz_value_t *parsed = qz_value_from_string("7", QZ_VALUE_TYPE_INTEGER);
    qz_record_set_field_value(r, "p", parsed);
    // A value on the stack keeps its struct: only the payload moves.
    qz_value_t local{};
    local.type = QZ_VALUE_TYPE_STRING;
    local.defined = 1;
    local.v.string = qz_string_create("local", -1);
    qz_record_set_field_value(r, "l", &local);
    // After the move, local is undefined and holds no string, so the record is the sole owner of
    // "local".
    EXPECT_EQ(local.defined, 0);
    EXPECT_EQ(local.v.string, nullptr);

    const struct {
        const char *field;
        const char *text;
    } want[] = {{"i", "1"}, {"s", "replaced"}, {"raw_event", "raw"}, {"copy", "1"}, {"p", "7"}, {"l", "local"}};
    for (const auto &w : want) {
        char *text = qz_value_to_string(qz_record_get_field(r, w.field));
        EXPECT_STREQ(text, w.text) << w.field;
        free(text);
    }
    EXPECT_EQ(qz_value_containersize(qz_record_get_field(r, "m")), 1u);
    qz_record_free(r);
}

TEST(CoreRecords, FieldsRawTextAndReplacement)
{
    qz_record_t *r = qz_record_new();
    ASSERT_NE(r->raw_event, nullptr);
    const qz_value_t *raw = qz_record_get_field(r, "raw_event");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->type, QZ_VALUE_TYPE_STRING);
    // Two ways lead to one string: the raw_event member and the value of the field with that name.
    // The rest of the test guards this, because a setter that swapped in a new string would leave
    // one of them dangling.
    EXPECT_EQ(raw->v.string, r->raw_event);
    EXPECT_EQ(r->raw_event->len, 0u);
    qz_string_t *raw_string = r->raw_event;

    qz_record_set_string(r, "Message", "first");
    qz_record_set_integer(r, "Size", 10);
    qz_record_set_string(r, "Message", "hello world");  // replaced in place
    qz_record_set_boolean(r, "Ok", 1);
    qz_record_set_from_string(r, "MessageSourceAddress", "10.1.2.3", QZ_VALUE_TYPE_IPADDR);
    // The conversion has to fail before the field is added, so no half-made "Bad" remains in the
    // list.
    auto err = raised([&] { qz_record_set_from_string(r, "Bad", "not-an-ip", QZ_VALUE_TYPE_IPADDR); });
    EXPECT_TRUE(err.has_value());
    EXPECT_EQ(qz_record_get_field(r, "Bad"), nullptr);

    std::string order;
    for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next)
        order += std::string(f->name) + ",";
    // Replacing Message did not move it behind Size, and raw_event is there from the start.
    EXPECT_EQ(order, "raw_event,Message,Size,Ok,MessageSourceAddress,");

    // Builds the raw text from the other fields as name=value pairs and leaves raw_event itself
    // out, so the text does not contain its own old content.
    qz_record_set_raw_event(r);
    EXPECT_EQ(text_of(r->raw_event), "Message=\"hello world\" Size=10 Ok=TRUE MessageSourceAddress=10.1.2.3");
    EXPECT_EQ(r->raw_event, raw_string);

    // Setting raw_event in any way replaces the text of the same string.
    qz_record_set_string(r, "raw_event", "replaced");
    EXPECT_EQ(text_of(r->raw_event), "replaced");
    qz_value_t *v = qz_value_new_string_n("from a value", -1);
    qz_record_set_field_value(r, "raw_event", v);
    qz_value_free(v);  // the record took it whole: harmless
    EXPECT_EQ(text_of(r->raw_event), "from a value");
    EXPECT_EQ(r->raw_event, raw_string);
    EXPECT_EQ(qz_record_get_field(r, "raw_event")->v.string, raw_string);
    // Handing the record its own raw string back must not free it.
    qz_value_t own{};
    own.type = QZ_VALUE_TYPE_STRING;
    own.defined = 1;
    own.v.string = r->raw_event;
    qz_record_set_field_value(r, "raw_event", &own);
    EXPECT_EQ(text_of(r->raw_event), "from a value");

    // Cloned before the deletions, so the checks at the end show that changes to the original do
    // not reach the copy.
    qz_record_t *c = qz_record_clone(r);
    EXPECT_EQ(qz_record_delete_field(r, "Size"), 1);
    EXPECT_EQ(qz_record_delete_field(r, "Size"), 0);
    // Removing the last field must move fields_last back; otherwise the next append would hang on
    // to a freed field. Adding "After" proves that the list is whole.
    EXPECT_EQ(qz_record_delete_field(r, "MessageSourceAddress"), 1);  // the last one
    qz_record_set_integer(r, "After", 1);
    EXPECT_EQ(r->fields_last->name, std::string("After"));
    EXPECT_GT(qz_record_size(r), r->raw_event->len);
    qz_record_free(r);

    ASSERT_NE(qz_record_get_field(c, "Size"), nullptr);
    EXPECT_EQ(qz_record_get_field(c, "Size")->v.integer, 10);
    EXPECT_EQ(text_of(c->raw_event), "from a value");
    // The clone has to rebuild the shared string for itself: its field and its member agree, and
    // both outlive the original record.
    EXPECT_EQ(qz_record_get_field(c, "raw_event")->v.string, c->raw_event);
    qz_record_free(c);
}

TEST(CoreRecords, JsonLineEscapesAndTypesEveryField)
{
    qz_record_t *r = qz_record_new();
    // Changing the string directly is enough, since the raw_event field shows the same one. The
    // line end comes out as \n, which keeps the record on one line.
    qz_string_set(r->raw_event, "line \"one\"\n", -1);
    qz_record_set_string(r, "Path", "C:\\dir\t\x01");
    qz_record_set_integer(r, "Size", -3);
    qz_record_set_boolean(r, "Changed", 0);
    qz_record_set_from_string(r, "Addr", "::1", QZ_VALUE_TYPE_IPADDR);
    qz_record_set_from_string(r, "Digest", "0aff", QZ_VALUE_TYPE_BINARY);
    qz_value_t *undef = qz_value_new_undef(QZ_VALUE_TYPE_STRING);
    qz_record_set_field_value(r, "Missing", undef);
    // The record took the value over, so this free is harmless, as it is for the other stored
    // values.
    qz_value_free(undef);
    apr_time_t t = apr_time_t(1709634030) * APR_USEC_PER_SEC;
    qz_record_set_datetime(r, "EventTime", t);

    char date[QZ_DATE_BUFSIZE];
    size_t len = 0;
    // The null format gives local time, so the expected text is made at run time instead of being
    // written into the test.
    ASSERT_EQ(qz_date_to_string(date, nullptr, &len, t), 0);
    qz_string_t *json = qz_record_to_json_line(r);
    // Numbers and booleans appear bare and an undefined value as null. Addresses, dates and binary
    // data are quoted strings, the last in upper-case hex.
    EXPECT_EQ(text_of(json), "{\"raw_event\":\"line \\\"one\\\"\\n\",\"Path\":\"C:\\\\dir\\t\\u0001\",\"Size\":-3,"
                             "\"Changed\":false,\"Addr\":\"::1\",\"Digest\":\"0AFF\",\"Missing\":null,"
                             "\"EventTime\":\"" +
                                 std::string(date, len) + "\"}");
    qz_string_free(json);
    qz_record_free(r);
}

TEST(CoreSockets, IpLiteralCheck)
{
    // A first argument of 1 asks for IPv6 and 0 for IPv4. A literal of the other family is
    // refused, so callers must know which kind they expect.
    EXPECT_EQ(qz_inet_pton_validate(1, "::1"), 1);
    EXPECT_EQ(qz_inet_pton_validate(1, "fe80::1:2"), 1);
    EXPECT_EQ(qz_inet_pton_validate(1, "10.0.0.1"), 0);
    EXPECT_EQ(qz_inet_pton_validate(1, ":: 1"), 0);
    EXPECT_EQ(qz_inet_pton_validate(0, "10.0.0.1"), 1);
    EXPECT_EQ(qz_inet_pton_validate(0, "::1"), 0);
}

}  // namespace
