/* JSON text into one host value. */
#define QZ_LOGMODULE 2
#include "../../common/json/json_internal.h"
#include "core_helpers.h"
#include "json_test_util.h"

#include <gtest/gtest.h>

using namespace qztest;

namespace {

/* "type:text" of a value; containers list their members the same way. */
std::string Tree(const qz_value_t *v)
{
    // A missing value gets its own text, so a null from the reader or from a lookup shows up as a
    // plain mismatch instead of a crash.
    if (v == nullptr)
        return "<none>";
    // The type number comes first so that equal text of different types still differs: the integer
    // 5 gives "1:5", the string "5" gives "2:5".
    std::string out = std::to_string(v->type) + ":";
    // An undefined value of a container type skips both branches and goes to Describe, so its
    // container is not read.
    if (v->defined && v->type == QZ_VALUE_TYPE_ARRAY) {
        out += "[";
        for (uint32_t i = 0; i < qz_value_containersize(v); i++)
            out += (i > 0 ? "," : "") + Tree(qz_value_array_get(v, i));
        return out + "]";
    }
    if (v->defined && v->type == QZ_VALUE_TYPE_MAP) {
        out += "{";
        // The list is walked through its own links, not looked up by key, so the text shows the
        // order in which the map holds its members. The order tests depend on this.
        for (const qz_value_pair_t *p = v->v.map->first; p != nullptr; p = p->next)
            out += std::string(p == v->v.map->first ? "" : ",") + p->key + "=" + Tree(p->value);
        return out + "}";
    }
    return out + Describe(v);
}

// One row: the two switches and the text go to the reader as they stand, and want is in Tree's
// notation. The name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct ValueCase {
    const char *name;
    std::string text;
    int parse_date;
    int parse_short_strings;
    std::string want;
};

class ValueReader : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueReader, BuildsTheExpectedTree)
{
    const ValueCase &c = GetParam();
    // The counter is compared with its value before the call, not with zero, so assertions counted
    // by earlier tests in the same process do not matter.
    int failures = qzhost_assertion_failures();
    Value v(
        qz_json_value_parse(c.parse_date, c.parse_short_strings, c.text.data(), static_cast<int64_t>(c.text.size())));
    EXPECT_EQ(Tree(v.get()), c.want);
    EXPECT_EQ(qzhost_assertion_failures(), failures);
}

// Seven groups of four digits with their colons make 35 characters and the last group adds five:
// 40, or 41 with the ending NUL. A group of five digits is also no valid IPv6 group, so the text
// has to stay a string.
const std::string ip41 = "1111:2222:3333:4444:5555:6666:7777:88889";

// Numbers become integers only when they are whole and fit: 1.5, 1e3 and 18446744073709551616 (2
// to the 64th) keep their text as strings. A null inside an array is "0:undef", while a lone null
// gives the same "12:undef" as text that fails to parse. Dates count microseconds since 1970, so
// 2020-01-02T03:04:05Z is 1577934245 seconds with six zeros added.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueReader,
    ::testing::Values(
        ValueCase{"empty", "", 0, 0, "12:undef"}, ValueCase{"blanks", "   ", 0, 0, "12:undef"},
        ValueCase{"integer", "5", 0, 0, "1:5"}, ValueCase{"fraction", "1.5", 0, 0, "2:1.5"},
        ValueCase{"exponent", "1e3", 0, 0, "2:1e3"}, ValueCase{"true", "true", 0, 0, "5:TRUE"},
        ValueCase{"null", "null", 0, 0, "12:undef"}, ValueCase{"string", R"("a\"b")", 0, 0, "2:a\"b"},
        ValueCase{"past_64_bits", "18446744073709551616", 0, 0, "2:18446744073709551616"},
        ValueCase{"map_with_array", R"({"a":[1,null],"b":{}})", 0, 0, "11:{a=10:[1:1,0:undef],b=11:{}}"},
        ValueCase{"nested_arrays", "[[],[[true]],false]", 0, 0, "10:[10:[],10:[10:[5:TRUE]],5:FALSE]"},
        ValueCase{"duplicate_keys", R"({"a":1,"a":2})", 0, 0, "11:{a=1:2}"},
        ValueCase{"ip_address", R"(["10.1.2.3","::1","x"])", 0, 1, "10:[9:10.1.2.3,9:::1,2:x]"},
        ValueCase{"ip_off", R"("10.1.2.3")", 0, 0, "2:10.1.2.3"},
        ValueCase{"ip_41_bytes_never_tried", "\"" + ip41 + "\"", 0, 1, "2:" + ip41},
        ValueCase{"ip_with_nul_never_tried", R"("10.1.2.3\u0000x")", 0, 1, "2:10.1.2.3\\0x"},
        ValueCase{"date", R"("2020-01-02T03:04:05Z")", 1, 0, "3:1577934245000000"},
        ValueCase{"date_starting_with_3", R"("3020-01-02T03:04:05Z")", 1, 0, "2:3020-01-02T03:04:05Z"},
        ValueCase{"date_off", R"("2020-01-02T03:04:05Z")", 0, 0, "2:2020-01-02T03:04:05Z"},
        ValueCase{"comment", "[1 /* c */]", 0, 0, "10:[1:1]"}, ValueCase{"trailing_text", "{} x", 0, 0, "12:undef"},
        ValueCase{"two_values", "1 2", 0, 0, "12:undef"}, ValueCase{"unclosed", R"({"a":[1)", 0, 0, "12:undef"},
        ValueCase{"invalid_utf8", "\"\xff\"", 0, 0, "12:undef"},
        // JSON's blanks are space, tab, CR and LF only.
        ValueCase{"form_feed_between_tokens", "[1,\f2]", 0, 0, "12:undef"},
        ValueCase{"vertical_tab_between_tokens", "[1,\v2]", 0, 0, "12:undef"},
        ValueCase{"form_feed_escaped_in_a_string", R"("a\fb")", 0, 0, "2:a\fb"},
        ValueCase{"form_feed_in_a_comment", "[1 /* \f */]", 0, 0, "10:[1:1]"},
        // An escape of a surrogate without its partner is U+FFFD.
        ValueCase{"lone_high_surrogate", R"("a\uD800b")", 0, 0, "2:a" + replacement + "b"},
        ValueCase{"lone_low_surrogate", R"("\udc00")", 0, 0, "2:" + replacement},
        ValueCase{"high_surrogate_then_a_letter", R"("\uD800\u0041")", 0, 0, "2:" + replacement + "A"},
        ValueCase{"two_high_surrogates_then_a_low", R"("\uD800\uD83D\uDE00")", 0, 0, "2:" + replacement + grin},
        ValueCase{"high_surrogate_at_the_end", R"(["\uDBFF"])", 0, 0, "10:[2:" + replacement + "]"},
        ValueCase{"surrogate_pair_kept", R"("\ud83d\ude00")", 0, 0, "2:" + grin},
        ValueCase{"escaped_backslash_is_no_escape", R"("\\uD800")", 0, 0, "2:\\uD800"},
        ValueCase{"lone_surrogate_in_a_key", R"({"\uDC01":1})", 0, 0, "11:{" + replacement + "=1:1}"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

/* Maps with few and with many members (the host finds members by name
 * differently): members in input order, a key named again keeps the place of
 * the first with the last value, and every member is found by its key. */
TEST(ValueReaderWide, OrderAndDuplicatesWhateverTheWidth)
{
    // The widths 15, 16 and 17 step over 16 one by one; 3 and 200 lie well to either side.
    for (int n : {3, 15, 16, 17, 200}) {
        std::string text = "{", want = "11:{";
        for (int i = 0; i < n; i++) {
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            // For n = 3 the text is {"k0":0,"k1":1,"k2":2,"k1":"again","z":[1]} and the expected
            // tree is 11:{k0=1:0,k1=2:again,k2=1:2,z=10:[1:1]}. The second k1 changes the value in
            // place and adds no member at the end.
            want += (i > 0 ? ",k" : "k") + std::to_string(i) + (i == 1 ? "=2:again" : "=1:" + std::to_string(i));
        }
        text += R"("k1":"again","z":[1]})";
        want += ",z=10:[1:1]}";
        Value v(qz_json_value_parse(0, 0, text.data(), static_cast<int64_t>(text.size())));
        EXPECT_EQ(Tree(v.get()), want) << n << " members";
        // The repeated k1 counts once and z adds one, so n = 3 gives 4 members.
        EXPECT_EQ(qz_value_containersize(v.get()), static_cast<uint32_t>(n + 1));
        for (int i = 0; i < n; i++) {
            const qz_value_t *m = qz_value_map_get(v.get(), ("k" + std::to_string(i)).c_str());
            // This has to stop the test, because the next line describes the member that was
            // found.
            ASSERT_NE(m, nullptr) << i;
            EXPECT_EQ(Describe(m), i == 1 ? "again" : std::to_string(i));
        }
        EXPECT_EQ(qz_value_map_get(v.get(), "missing"), nullptr);
        // A clone must keep the order and also answer lookups by key, which the tree text alone
        // would not show.
        Value copy(qz_value_clone(nullptr, v.get()));
        EXPECT_EQ(Tree(copy.get()), want);
        EXPECT_NE(qz_value_map_get(copy.get(), "z"), nullptr);
    }
}

// Bad text of any kind fails alike: an undefined value and one error line.
TEST(ValueReaderInput, BadTextIsLogged)
{
    qzhost_log_capture(1);
    for (std::string text : {"", "   ", "[1,\f2]", "{} x"}) {
        // Clearing before each text keeps an error line from the text before from passing for this
        // one.
        qzhost_log_clear();
        Value v(qz_json_value_parse(0, 0, text.data(), static_cast<int64_t>(text.size())));
        EXPECT_EQ(Tree(v.get()), "12:undef") << text;
        EXPECT_NE(std::string(qzhost_log_captured()).find("failed to parse json string"), std::string::npos) << text;
    }
    qzhost_log_clear();
    // Here the length is -1 instead of a size, and the empty text must fail in the same way.
    Value measured(qz_json_value_parse(0, 0, "", -1));
    EXPECT_EQ(Tree(measured.get()), "12:undef");
    EXPECT_NE(std::string(qzhost_log_captured()).find("failed to parse json string"), std::string::npos);
    // Capture is switched on for the whole process, so it is switched off again before other tests
    // run.
    qzhost_log_capture(0);
}

// The readers' callers catch the host's exceptions only: memory that a
// reader's own containers could not get is reported as the host's.
TEST(ReaderGuard, OutOfMemoryBecomesTheHostsException)
{
    qz::json::callback_guard guard;
    // The exception must not leave guarded(): it returns 0 and the guard keeps the error until
    // rethrow() raises it. A second rethrow() finds nothing left to raise.
    EXPECT_EQ(guard.guarded([]() -> bool { throw std::bad_alloc(); }), 0);
    EXPECT_EQ(raised([&] { guard.rethrow(); }).value_or("<nothing thrown>"), "out of memory while reading JSON");
    EXPECT_EQ(raised([&] { guard.rethrow(); }), std::nullopt) << "thrown once";
}

TEST(ValueReaderInput, NullText)
{
    // The length is 5 although the pointer is null, so the undefined result cannot come from a
    // length of zero.
    Value v(qz_json_value_parse(0, 0, nullptr, 5));
    EXPECT_EQ(Tree(v.get()), "12:undef");
}

// Returns the message of the exception the reader raises. If none comes, the Value frees the
// result and the fixed text makes the comparison fail with a readable message.
std::string Thrown(const std::string &text)
{
    return raised([&] { Value v(qz_json_value_parse(0, 0, text.data(), static_cast<int64_t>(text.size()))); })
        .value_or("<nothing thrown>");
}

TEST(ValueReaderInput, DepthSizeAndKeyErrors)
{
    // The limit is tested from both sides: 128 open arrays are read, 129 raise the error.
    std::string ok(128, '['), deep(129, '[');
    ok += std::string(128, ']');
    deep += std::string(129, ']');
    Value v(qz_json_value_parse(0, 0, ok.data(), static_cast<int64_t>(ok.size())));
    EXPECT_EQ(v->type, QZ_VALUE_TYPE_ARRAY);
    // The partial trees are freed (leak-checked).
    EXPECT_EQ(Thrown(deep), "JSON nesting deeper than 128 levels");
    // The bad key sits in a map within an array within a map, so the reader stops with several
    // unfinished containers in hand.
    EXPECT_EQ(Thrown(R"({"x":[{"a\u0000b":1}]})"), "JSON key holds a NUL byte");
    // The two quotes put the text two bytes over the limit.
    std::string huge = "\"" + std::string(QZ_JSON_MAX_INPUT, 'x') + "\"";
    EXPECT_NE(Thrown(huge).find("is longer than the limit"), std::string::npos);
}

}  // namespace
