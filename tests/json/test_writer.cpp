/* Records and values to JSON text, and the JSON object check. */
#include "json_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace qztest;

namespace {

// The defaults describe a plain compact write, so a row names only the options it changes, as in
// {.unflatten = 1}.
struct Options {
    int unflatten = 0;
    int include_hidden = 0;
    int detect_nested_json = 0;
    const char *dateformat = nullptr;
    int pretty = 0;
};

// The fill function builds the record afresh for each test, and want is compared byte for byte,
// blanks and member order included.
struct WriterCase {
    const char *name;
    std::function<void(qz_record_t *)> fill;
    Options opt;
    std::string want;
};

std::string Write(const WriterCase &c)
{
    Record r = NewRecord();
    c.fill(r.get());
    qz_json_ctx_t ctx;
    // Everything in the context that is not set below must be zero, since the writer reads its
    // options from there. The context only points at the record, which r keeps alive until the
    // function ends.
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r.get();
    ctx.unflatten = c.opt.unflatten;
    ctx.include_hidden = c.opt.include_hidden;
    ctx.detect_nested_json = c.opt.detect_nested_json;
    ctx.dateformat = c.opt.dateformat;
    return Take(qz_record_to_json(&ctx, c.opt.pretty));
}

// Passes the length along, so a NUL inside the text is stored too: std::string("a\0b", 3) arrives
// as three bytes, where a plain C string would end after the "a".
void Str(qz_record_t *r, const char *name, const std::string &text)
{
    qz_record_set_string_n(r, name, text.data(), static_cast<int64_t>(text.size()));
}

const std::vector<WriterCase> &WriterCases()
{
    // The table is built on the first call and lives until the program ends, so the returned
    // reference stays valid.
    static const std::vector<WriterCase> cases = {
        {"no fields", [](qz_record_t *) {}, {}, "{}"},
        {"only raw_event", [](qz_record_t *r) { Str(r, "raw_event", "text"); }, {}, "{}"},
        // Field names are case-sensitive: only the raw text's own field is left out.
        {"raw_event in other case is data",
         [](qz_record_t *r) {
             // Neither spelling equals raw_event byte for byte, so both must come out, and as two
             // separate fields.
             qz_record_set_integer(r, "Raw_Event", 1);
             Str(r, "RAW_EVENT", "x");
         },
         {},
         R"({"Raw_Event":1,"RAW_EVENT":"x"})"},
        {"raw_event in other case under unflatten",
         [](qz_record_t *r) { qz_record_set_integer(r, "Raw_Event.a", 1); },
         {.unflatten = 1},
         R"({"Raw_Event":{"a":1}})"},
        {"hidden names left out",
         [](qz_record_t *r) {
             // A leading underscore or a leading dot hides a name, so of these three only "a" is
             // written by default.
             qz_record_set_integer(r, "_x", 1);
             qz_record_set_integer(r, ".x", 2);
             qz_record_set_integer(r, "a", 3);
         },
         {},
         R"({"a":3})"},
        {"hidden names with include_hidden",
         [](qz_record_t *r) {
             qz_record_set_integer(r, "_x", 1);
             qz_record_set_integer(r, ".x", 2);
         },
         {.include_hidden = 1},
         R"({"_x":1,".x":2})"},
        {"scalars in record order",
         [](qz_record_t *r) {
             Str(r, "s", "a\"b\\c\n");
             // The smallest 64-bit integer is written as a subtraction because 9223372036854775808
             // alone does not fit a long long literal.
             qz_record_set_integer(r, "i", -9223372036854775807LL - 1);
             qz_record_set_boolean(r, "b", 1);
             // The undefined value still has the type string; it must come out as null and not as
             // an empty string.
             SetValue(r, "u", qz_value_new_undef(QZ_VALUE_TYPE_STRING));
         },
         {},
         R"({"s":"a\"b\\c\n","i":-9223372036854775808,"b":true,"u":null})"},
        {"NUL inside a string is escaped",
         [](qz_record_t *r) { Str(r, "s", std::string("a\0b", 3)); },
         {},
         R"({"s":"a\u0000b"})"},
        {"datetime in the iso format",
         [](qz_record_t *r) { qz_record_set_datetime(r, "t", 1577934245000001LL); },
         {.dateformat = "iso"},
         R"({"t":"2020-01-02T03:04:05.000001Z"})"},
        {"datetime in a format the host refuses",
         [](qz_record_t *r) { qz_record_set_datetime(r, "t", 0); },
         {.dateformat = "no such format"},
         R"({"t":null})"},
        {"array and map values",
         [](qz_record_t *r) {
             qz_value_t *a = qz_value_new_array();
             // These holders keep their own values after the push and set calls, and undef goes
             // into both containers. The arrays and maps themselves are raw pointers, because
             // SetValue takes them over at the end.
             Value one(qz_value_new_integer(1)), undef(qz_value_new_undef(QZ_VALUE_TYPE_INTEGER)), x(StringValue("x"));
             qz_value_array_push(a, one.get());
             qz_value_array_push(a, undef.get());
             qz_value_array_push(a, x.get());
             qz_value_t *m = qz_value_new_map();
             Value t(qz_value_new_boolean(1));
             qz_value_map_set(m, t.get(), "k");
             qz_value_map_set(m, undef.get(), "n");
             SetValue(r, "a", a);
             SetValue(r, "m", m);
         },
         {},
         R"({"a":[1,null,"x"],"m":{"k":true,"n":null}})"},
        {"other types as their text",
         [](qz_record_t *r) { qz_record_set_from_string(r, "ip", "10.0.0.1", QZ_VALUE_TYPE_IPADDR); },
         {},
         R"({"ip":"10.0.0.1"})"},
        {"invalid UTF-8 in names and strings becomes U+FFFD",
         [](qz_record_t *r) {
             // The literal is split because a hex escape swallows every hex digit after it, and
             // "b" and "c" are hex digits. The number of U+FFFD expected follows the bad bytes:
             // one for ff, two for c0 af, and three for ed a0 80, an encoded surrogate.
             Str(r, "s",
                 "a\xff"
                 "b\xc0\xaf"
                 "c\xed\xa0\x80");
             // Names are repaired like values: the stray byte fe in the key becomes one U+FFFD.
             qz_record_set_integer(r, "k\xfe", 1);
         },
         {},
         "{\"s\":\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\xef\xbf\xbd"
         "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\",\"k\xef\xbf\xbd\":1}"},
        {"well-formed UTF-8 kept",
         [](qz_record_t *r) { Str(r, "s", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"); },
         {},
         "{\"s\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}"},
        {"nested object written as it stands",
         [](qz_record_t *r) { Str(r, "j", R"({"x":[1,2]})"); },
         {.detect_nested_json = 1},
         R"({"j":{"x":[1,2]}})"},
        {"nested object with a leading blank stays a string",
         [](qz_record_t *r) { Str(r, "j", R"( {"x":1})"); },
         {.detect_nested_json = 1},
         R"({"j":" {\"x\":1}"})"},
        {"nested object with a comment stays a string",
         [](qz_record_t *r) { Str(r, "j", R"({"x":1/*c*/})"); },
         {.detect_nested_json = 1},
         R"({"j":"{\"x\":1/*c*/}"})"},
        {"nested array kept with its blanks",
         [](qz_record_t *r) { Str(r, "j", " [1, 2] "); },
         {.detect_nested_json = 1},
         R"({"j": [1, 2] })"},
        {"unclosed array stays a string",
         [](qz_record_t *r) { Str(r, "j", "[1,2"); },
         {.detect_nested_json = 1},
         R"({"j":"[1,2"})"},
        {"array text that would add members stays a string",
         [](qz_record_t *r) { Str(r, "j", R"([1],"x":[2])"); },
         {.detect_nested_json = 1},
         R"({"j":"[1],\"x\":[2]"})"},
        {"nested text not detected when the option is off",
         [](qz_record_t *r) { Str(r, "j", "{}"); },
         {},
         R"({"j":"{}"})"},
        {"unflatten groups dotted names",
         [](qz_record_t *r) {
             // The field d is set between the two names under "a" on purpose. The writer has to
             // gather a.b and a.c into one object at the place of the first, not open a second "a"
             // after d.
             qz_record_set_integer(r, "a.b", 1);
             qz_record_set_integer(r, "d", 3);
             qz_record_set_integer(r, "a.c", 2);
         },
         {.unflatten = 1},
         R"({"a":{"b":1,"c":2},"d":3})"},
        {"unflatten keeps a field and an object of one name apart",
         [](qz_record_t *r) {
             // A number and an object cannot share one member, so the key "a" is written twice and
             // no field is lost.
             qz_record_set_integer(r, "a", 1);
             qz_record_set_integer(r, "a.b", 2);
         },
         {.unflatten = 1},
         R"({"a":1,"a":{"b":2}})"},
        {"unflatten with a leading dot",
         [](qz_record_t *r) { qz_record_set_integer(r, ".x", 1); },
         {.unflatten = 1, .include_hidden = 1},
         R"({"":{"x":1}})"},
        {"unflatten keeps a name in braces whole",
         [](qz_record_t *r) { qz_record_set_integer(r, "{a.b.c}", 1); },
         {.unflatten = 1},
         R"({"{a.b.c}":1})"},
        {"unflatten with empty components",
         [](qz_record_t *r) { qz_record_set_integer(r, "a..b", 1); },
         {.unflatten = 1},
         R"({"a":{"":{"b":1}}})"},
        {"pretty", [](qz_record_t *r) { qz_record_set_integer(r, "a", 1); }, {.pretty = 1}, "{\n    \"a\": 1\n}"},
    };
    return cases;
}

class RecordWriter : public ::testing::TestWithParam<WriterCase> {};

// Besides the text, no row may trip a host assertion, not even those with undefined values or a
// refused date format.
TEST_P(RecordWriter, WritesTheExpectedText)
{
    int failures = qzhost_assertion_failures();
    EXPECT_EQ(Write(GetParam()), GetParam().want);
    EXPECT_EQ(qzhost_assertion_failures(), failures);
}

// The row names are sentences, but a gtest name may hold only letters, digits and underscores, so
// every other character becomes an underscore. Two names that differ only in such characters would
// clash: "a b" and "a-b" both give a_b. The cast matters because isalnum is undefined for negative
// values.
INSTANTIATE_TEST_SUITE_P(Cases, RecordWriter, ::testing::ValuesIn(WriterCases()), [](const auto &param_info) {
    std::string n;
    for (const char *p = param_info.param.name; *p != '\0'; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// Deeper than yajl's generator nests: the output must still be one JSON object.
TEST(RecordWriterDepth, DeepValuesAndLongDottedNamesStayJson)
{
    Record r = NewRecord();
    Value inner(qz_value_new_integer(7));
    // Each round puts the value so far under "k" in a new map, so the 7 ends up inside 300 maps.
    for (int i = 0; i < 300; i++) {
        Value m(qz_value_new_map());
        qz_value_map_set(m.get(), inner.get(), "k");
        inner = std::move(m);
    }
    SetValue(r.get(), "deep", inner.release());
    // Builds c0.c1 and so on up to c299: 300 components, which unflatten would turn into far more
    // levels than the writer nests.
    std::string name = "c0";
    for (int i = 1; i < 300; i++)
        name += ".c" + std::to_string(i);
    qz_record_set_integer(r.get(), name.c_str(), 1);

    int failures = qzhost_assertion_failures();
    for (int unflatten : {0, 1}) {
        qz_json_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.record = r.get();
        ctx.unflatten = unflatten;
        std::string out = Take(qz_record_to_json(&ctx, 0));
        // The check takes only a strict JSON object, so a level left open or closed twice fails
        // here.
        EXPECT_TRUE(qz_json_is_valid(out.data(), static_cast<int64_t>(out.size()))) << out.substr(0, 200);
        // The searched text holds backslashes before its quotes. Such escaped quotes occur only
        // inside a JSON string, so a match proves that the innermost map was written as text and
        // not as an object.
        EXPECT_NE(out.find(R"(\"k\":7)"), std::string::npos) << "the deepest levels as text";
        if (unflatten == 1) {
            // The quote right before c99 shows that a key starts there: c0 to c98 became nested
            // objects and the remaining components stay together with their dots. Without
            // unflatten the only key starts at c0, so this search applies to unflatten alone.
            EXPECT_NE(out.find("\"c99.c100."), std::string::npos) << "the rest of the name stays one key";
        }
    }
    EXPECT_EQ(qzhost_assertion_failures(), failures);
}

// Nested(2, "1") gives [[1]]; without inner text the innermost array is empty.
std::string Nested(int levels, const std::string &inner = "")
{
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

// Removes the layout of pretty output so that both modes compare with one text. Blanks inside
// strings go too, so it suits only texts whose strings hold none, as here.
std::string WithoutBlanks(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\n')
            out += c;
    return out;
}

/* Containers nest as deep as the readers take them, 128 levels with the
 * record's own object; a container one level deeper is written as its text. */
TEST(WriterDepth, AsDeepAsTheReadersTake)
{
    int failures = qzhost_assertion_failures();
    for (int pretty : {0, 1}) {
        // Without a record around it a value may use all 128 levels itself, so both depths must
        // come back unchanged.
        for (int levels : {127, 128}) {
            std::string text = Nested(levels);
            Value v(qz_json_value_parse(0, 0, text.data(), static_cast<int64_t>(text.size())));
            ASSERT_EQ(v->type, QZ_VALUE_TYPE_ARRAY) << levels;
            EXPECT_EQ(WithoutBlanks(Take(qz_value_to_json(v.get(), nullptr, pretty, nullptr))), text)
                << levels << " levels, pretty " << pretty;
        }
        // This value is built by hand because the reader refuses 129 levels. It starts as one
        // empty array and is wrapped 128 times; the writer then gives 128 real arrays around the
        // string "[]", which is the text of the innermost one.
        Value deeper(qz_value_new_array());
        for (int i = 1; i < 129; i++) {
            Value outer(qz_value_new_array());
            qz_value_array_push(outer.get(), deeper.get());
            deeper = std::move(outer);
        }
        EXPECT_EQ(WithoutBlanks(Take(qz_value_to_json(deeper.get(), nullptr, pretty, nullptr))),
                  Nested(128, R"("[]")"));

        Record r = NewRecord();
        std::string doc = R"({"a":)" + Nested(127) + "}";
        // The length 254 is 127 opening and 127 closing brackets. The temporary string lives until
        // the whole statement ends, so its data is still valid while the reader runs.
        Value field(qz_json_value_parse(0, 0, Nested(127).data(), 254));
        SetValue(r.get(), "a", field.release());
        qz_json_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.record = r.get();
        // The record's object takes the first level and the field's 127 arrays the rest, which
        // makes exactly 128, so nothing turns into text.
        EXPECT_EQ(WithoutBlanks(Take(qz_record_to_json(&ctx, pretty))), doc);
        // One array more, 256 bytes, makes 129 levels with the record's object. The new value
        // replaces the field "a", and its innermost array is now written as a string.
        Value field2(qz_json_value_parse(0, 0, Nested(128).data(), 256));
        SetValue(r.get(), "a", field2.release());
        EXPECT_EQ(WithoutBlanks(Take(qz_record_to_json(&ctx, pretty))), R"({"a":)" + Nested(127, R"("[]")") + "}");
    }
    EXPECT_EQ(qzhost_assertion_failures(), failures);
}

// The len column goes to the check as it stands, apart from the marker -2, and want is the exact
// return value, 1 or 0.
struct ValidCase {
    const char *name;
    std::string text;
    int64_t len;  // -2: the text's size
    int want;
};

class JsonIsValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(JsonIsValid, AcceptsOnlyOneStrictObject)
{
    const ValidCase &c = GetParam();
    // The marker -2 belongs to this test alone and is replaced here. A length of -1 is passed on,
    // and then c_str() matters in the next line, since the text must end in a NUL to be measured.
    int64_t len = c.len == -2 ? static_cast<int64_t>(c.text.size()) : c.len;
    EXPECT_EQ(qz_json_is_valid(c.text.c_str(), len), c.want);
}

// The object must fill the given length exactly: a blank before it or a line end after it is
// refused. In length_cuts_the_text the first 7 bytes are {"a":1}, so the extra brace after them is
// not seen. The UTF-8 rows cover a byte that never occurs, an overlong form (c0 af) and an encoded
// surrogate (ed a0 80).
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonIsValid,
    ::testing::Values(ValidCase{"empty_object", "{}", -2, 1}, ValidCase{"members", R"({"a":[1,{"b":null}]})", -2, 1},
                      ValidCase{"measured", R"({"a":1})", -1, 1},
                      ValidCase{"length_cuts_the_text", R"({"a":1}{)", 7, 1},
                      // Comments are refused: the service would refuse the whole request.
                      ValidCase{"comment", "{/*c*/}", -2, 0}, ValidCase{"line_comment", "{//c\n}", -2, 0},
                      ValidCase{"leading_blank", " {}", -2, 0}, ValidCase{"trailing_line_end", "{}\n", -2, 0},
                      ValidCase{"array", "[]", -2, 0}, ValidCase{"two_objects", "{}{}", -2, 0},
                      ValidCase{"lone_brace", "{", -2, 0}, ValidCase{"empty", "", -2, 0},
                      ValidCase{"unbalanced", R"({"a":{})", -2, 0}, ValidCase{"trailing_comma", R"({"a":1,})", -2, 0},
                      ValidCase{"invalid_utf8", "{\"a\":\"\xff\"}", -2, 0},
                      ValidCase{"overlong_utf8", "{\"a\":\"\xc0\xaf\"}", -2, 0},
                      ValidCase{"surrogate_utf8", "{\"a\":\"\xed\xa0\x80\"}", -2, 0},
                      ValidCase{"control_char_in_string", "{\"a\":\"\x01\"}", -2, 0},
                      ValidCase{"form_feed_between_tokens", "{\"a\":1,\f\"b\":2}", -2, 0},
                      ValidCase{"vertical_tab_between_tokens", "{\v}", -2, 0},
                      ValidCase{"nul_byte", std::string("{\"a\":\"\0\"}", 8), -2, 0},
                      ValidCase{"valid_utf8", "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}", -2, 1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(JsonIsValid, NullText)
{
    EXPECT_EQ(qz_json_is_valid(nullptr, 0), 0);
}

TEST(ValueWriter, ScalarsContainersAndTheOutputString)
{
    Value five(qz_value_new_integer(5));
    EXPECT_EQ(Take(qz_value_to_json(five.get(), nullptr, 0, nullptr)), "5");
    // An undefined integer and a null pointer both give null, so a caller gets valid JSON text in
    // either case.
    Value undef(qz_value_new_undef(QZ_VALUE_TYPE_INTEGER));
    EXPECT_EQ(Take(qz_value_to_json(undef.get(), nullptr, 0, nullptr)), "null");
    EXPECT_EQ(Take(qz_value_to_json(nullptr, nullptr, 0, nullptr)), "null");

    Value m(qz_value_new_map());
    qz_value_map_set(m.get(), five.get(), "n");
    // When the caller passes a string, the writer must return that same pointer and replace the
    // old text, not append to it. As both pointers are one string, it is taken only once.
    qz_string_t *out = qz_string_create_throw("old text", -1);
    EXPECT_EQ(qz_value_to_json(m.get(), nullptr, 0, out), out);
    EXPECT_EQ(Take(out), R"({"n":5})");
    EXPECT_EQ(Take(qz_value_to_json(m.get(), nullptr, 1, nullptr)), "{\n    \"n\": 5\n}");
}

// What the record reader stores, the writer writes back: only the member named
// exactly raw_event is the record's raw text.
TEST(RecordRoundTrip, EveryFieldTheReaderStoresIsWritten)
{
    // The reader stores arrays and maps in a record as their JSON text. They therefore come back
    // as quoted strings: {"y":true} returns as "{\"y\":true}".
    struct Case {
        std::string text, want;
    };
    const Case cases[] = {
        {R"({"Raw_Event":"keep me","a":2})", R"({"Raw_Event":"keep me","a":2})"},
        {R"({"RAW_EVENT":[1,{"x":null}],"raw_Event":{"y":true}})",
         R"({"RAW_EVENT":"[1,{\"x\":null}]","raw_Event":"{\"y\":true}"})"},
        {R"({"raw_event":"the raw text","b":"x"})", R"({"b":"x"})"},
    };
    for (const Case &c : cases) {
        Record r = NewRecord();
        qz_json_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.record = r.get();
        // The parse fills the record that the context points to; the writer below is then given
        // only the record.
        qz_json_parse(&ctx, c.text.data(), static_cast<int64_t>(c.text.size()));
        EXPECT_EQ(Take(qz_record_to_json_string_ex(r.get())), c.want) << c.text;
    }
}

TEST(RecordToJsonEx, WrappersAndTheRawEvent)
{
    Record r = NewRecord();
    // The old raw text must not show in any output below, and the field "a" has to be the only
    // member.
    Str(r.get(), "raw_event", "old");
    qz_record_set_integer(r.get(), "a", 1);
    EXPECT_EQ(Take(qz_record_to_json_string_ex(r.get())), R"({"a":1})");

    // The pooled variants return strings that belong to the pool, so they are read with Text and
    // not with Take, and read before the pool is destroyed.
    apr_pool_t *pool = qz_pool_create_core();
    EXPECT_EQ(Text(qz_record_to_json_pooled_string_ex(pool, r.get())), R"({"a":1})");
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r.get();
    EXPECT_EQ(Text(qz_record_to_json_pooled(pool, &ctx, 1)), "{\n    \"a\": 1\n}");
    apr_pool_destroy(pool);

    // This variant returns nothing and puts the JSON into the record's own raw_event, replacing
    // "old".
    qz_record_to_json_ex(r.get());
    EXPECT_EQ(Text(r->raw_event), R"({"a":1})");

    int failures = qzhost_assertion_failures();
    EXPECT_EQ(qz_record_to_json_string_ex(nullptr), nullptr);
    qz_record_to_json_ex(nullptr);
    // A null record is reported by the host's assertion, once in each of the two calls above, and
    // the first of them returns null.
    EXPECT_EQ(qzhost_assertion_failures(), failures + 2);
}

// The order of these fields is part of the test, since Body and Data are expected in record order.
// The record mixes names the two shapes treat apart, an undefined value, a hidden name, and fields
// that are already called Data and Body.
void LogsRecord(qz_record_t *r)
{
    Str(r, "raw_event", "raw");
    Str(r, "Raw_Event", "kept");
    Str(r, "eventtime", "2020-01-01");
    qz_record_set_integer(r, "Foo", 1);
    Str(r, "Data", "dropped");
    Str(r, "Body", "dropped in logs");
    SetValue(r, "Gone", qz_value_new_undef(QZ_VALUE_TYPE_STRING));
    Str(r, "Message", "m");
    Str(r, "_hidden", "h");
    Str(r, "ErrorCode", "E1");
}

TEST(LogsShapes, TopLevelNamesBodyAndData)
{
    Record r = NewRecord();
    LogsRecord(r.get());
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r.get();

    // The caller supplies an empty map and an empty string, which the writer uses for the Data and
    // Body members.
    Value data(qz_value_new_map());
    Value body(StringValue(""));
    // Body joins the values that go into Data with single blanks, in record order: kept, 1, null,
    // h, E1. The fields eventtime and Message stand at the top and are in neither. The record's
    // own Data and Body fields are dropped, and the hidden name is written although include_hidden
    // is 0.
    EXPECT_EQ(Take(qz_record_to_logs_json(nullptr, &ctx, data.get(), body.get())),
              R"({"eventtime":"2020-01-01","Message":"m","Body":"kept 1 null h E1",)"
              R"("Data":{"Raw_Event":"kept","Foo":1,"Gone":null,"_hidden":"h","ErrorCode":"E1"}})");

    apr_pool_t *pool = qz_pool_create_core();
    // A fresh map is used so that no member from the first shape can carry over. In this shape
    // ErrorCode moves to the top, and the record's Body is an ordinary field inside Data.
    Value data2(qz_value_new_map());
    EXPECT_EQ(Text(qz_record_to_application_logs_json(pool, &ctx, data2.get())),
              R"({"eventtime":"2020-01-01","Message":"m","ErrorCode":"E1",)"
              R"("Data":{"Raw_Event":"kept","Foo":1,"Body":"dropped in logs","Gone":null,"_hidden":"h"}})");
    apr_pool_destroy(pool);

    int failures = qzhost_assertion_failures();
    // The body has to be a string value; an integer makes the call return null and count one
    // assertion.
    Value notstring(qz_value_new_integer(1));
    EXPECT_EQ(qz_record_to_logs_json(nullptr, &ctx, data.get(), notstring.get()), nullptr);
    EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
}

}  // namespace
