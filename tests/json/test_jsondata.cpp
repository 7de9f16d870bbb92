/* JSON objects into typed field lists. */
#include "core_helpers.h"
#include "fail_alloc.h"
#include "json_test_util.h"

#include <gtest/gtest.h>

using namespace qztest;

namespace {

// Declared ahead because Describe and List call each other, once per level of nested objects.
std::string List(const qz_jsondata_t *list);

// Writes a value as "type:text" with the type as its number, so a test notices a value stored
// under the wrong type even if the text is the same: 2:1 is an integer, 4:1 would be a string.
// Doubles have no case of their own and come out as "?".
std::string Describe(const qz_json_value_t *v)
{
    std::string out = std::to_string(v->type) + ":";
    switch (v->type) {
    case QZ_JSON_VALUE_BOOLEAN:
        return out + (v->v.boolean ? "true" : "false");
    case QZ_JSON_VALUE_INTEGER:
        return out + std::to_string(v->v.integer);
    case QZ_JSON_VALUE_STRING:
        return out + (v->v.string != nullptr ? Shown(v->v.string->buf, v->v.string->len) : "<none>");
    case QZ_JSON_VALUE_OBJECT:
        return out + "{" + List(v->v.object->jsondata) + "}";
    default:
        return out + "?";
    }
}

std::string List(const qz_jsondata_t *list)
{
    std::string out;
    for (const qz_jsondata_field_t *f = list->first; f != nullptr; f = f->next) {
        out += (out.empty() ? "" : " ") + std::string(f->key) + "=" + Describe(f->value);
        // Checks the double links along the way: a field is last exactly when it has no next, and
        // its next must point back to it. A fault puts a marker in the text, so each test that
        // compares a list also checks its links.
        if ((f->next == nullptr) != (list->last == f) || (f->next != nullptr && f->next->prev != f))
            out += "<broken links>";
    }
    return out;
}

// The result of one parse. The fields are recorded even when something was raised, which lets a
// case state what had been stored before the error.
struct Parsed {
    std::string fields;
    std::optional<std::string> raised;
};

// Parses text with a context of its own and returns the list as text, so nothing in the result
// refers to the context once that is freed.
Parsed Parse(const std::string &text)
{
    // Both blocks come from calloc because the parser expects a zeroed context and an empty list.
    // The list hangs on the context and goes with it in qz_jsondata_parser_ctx_free.
    auto *ctx = static_cast<qz_jsondata_parser_ctx_t *>(calloc(1, sizeof(qz_jsondata_parser_ctx_t)));
    ctx->jsondata = static_cast<qz_jsondata_t *>(calloc(1, sizeof(qz_jsondata_t)));
    Parsed p;
    p.raised = raised([&] { qz_jsondata_parse(ctx, text.data(), static_cast<int64_t>(text.size())); });
    p.fields = List(ctx->jsondata);
    // The parser must not leave a half-built string or a pending key behind, whether it finished
    // or raised.
    EXPECT_EQ(ctx->tmpstr, nullptr);
    EXPECT_EQ(ctx->key, nullptr);
    qz_jsondata_parser_ctx_free(ctx);
    return p;
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct ListCase {
    const char *name;
    std::string text;
    std::string want;
    std::string raised;  // empty: nothing raised
};

// Captures the log around each test. Capture is global state, so it is switched off again
// afterwards.
class JsonDataParser : public ::testing::TestWithParam<ListCase> {
protected:
    void SetUp() override
    {
        qzhost_log_capture(1);
        qzhost_log_clear();
    }
    void TearDown() override { qzhost_log_capture(0); }
};

TEST_P(JsonDataParser, FillsTheExpectedList)
{
    const ListCase &c = GetParam();
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.fields, c.want);
    EXPECT_EQ(p.raised.value_or(""), c.raised);
}

// Non-integers and integers beyond 64 bits are kept as text of type 4, and arrays become compact
// text. A string starting with '{' is parsed again: "{\"k\":2}" turns into an object, while "{not
// json" leaves an empty object and parsing goes on with "n". The outer object counts as a level,
// so it allows 127 nested arrays (128 levels), and 128 arrays raise. A syntax error raises nothing
// and keeps the fields read before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDataParser,
    ::testing::Values(
        ListCase{"scalars", R"({"n":1,"s":"x","t":true,"z":null,"f":1.5})", "n=2:1 s=4:x t=1:true z=4:<none> f=4:1.5",
                 ""},
        ListCase{"nested_object", R"({"o":{"p":1}})", "o=5:{p=2:1}", ""},
        ListCase{"three_deep", R"({"a":{"b":{"c":{"d":"x"}},"e":[1]}})", "a=5:{b=5:{c=5:{d=4:x}} e=4:[1]}", ""},
        ListCase{"array_as_text", R"({"a":[1, "x", true, null, 2.5]})", R"(a=4:[1,"x",true,null,2.5])", ""},
        ListCase{"array_of_arrays", R"({"a":[[1],[],[[2]]]})", "a=4:[[1],[],[[2]]]", ""},
        ListCase{"integers_past_64_bits", R"({"max":9223372036854775807,"big":9223372036854775808})",
                 "max=2:9223372036854775807 big=4:9223372036854775808", ""},
        ListCase{"nul_in_string", R"({"s":"a\u0000b"})", "s=4:a\\0b", ""},
        ListCase{"nul_in_nested_key", R"({"o":{"a\u0000b":1}})", "o=5:{}", "JSON key holds a NUL byte"},
        ListCase{"string_with_brace_parsed_again", R"({"s":"{\"k\":2}"})", "s=5:{k=2:2}", ""},
        ListCase{"string_with_brace_not_json", R"({"s":"{not json","n":1})", "s=5:{} n=2:1", ""},
        ListCase{"empty_object", "{}", "", ""},
        ListCase{"object_inside_array", R"({"a":1,"b":[{"c":1}]})", "a=2:1", "unexpected in_array"},
        ListCase{"top_level_array", "[1]", "", "map key name not found"},
        ListCase{"top_level_scalar", "5", "", "map key name not found"},
        ListCase{"key_with_nul", R"({"a\u0000b":1})", "", "JSON key holds a NUL byte"},
        ListCase{"deepest_allowed", "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}",
                 "a=4:" + std::string(127, '[') + std::string(127, ']'), ""},
        ListCase{"too_deep", "{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", "",
                 "JSON nesting deeper than 128 levels"},
        ListCase{"invalid_json_after_fields", R"({"a":1,})", "a=2:1", ""},
        ListCase{"invalid_utf8", "{\"a\":\"\xff\"}", "", ""},
        ListCase{"form_feed_between_members", "{\"a\":1,\f\"b\":2}", "a=2:1", ""},
        ListCase{"lone_surrogate", R"({"s":"\uD800\u0041","o":{"k":"\uDFFF"}})",
                 "s=4:" + replacement + "A o=5:{k=4:" + replacement + "}", ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Uses the parameterised fixture just for its log capture. TEST_F supplies no parameter, so
// GetParam must not be called here.
TEST_F(JsonDataParser, FailureIsLoggedOnlyWhenNothingWasRead)
{
    // "a" was stored before the stray comma, so no message is expected. The log is not cleared in
    // between, which is why this half has to come before the one that does log.
    Parse(R"({"a":1,})");
    EXPECT_EQ(std::string(qzhost_log_captured()).find("failed to parse json string"), std::string::npos);
    // The inner text "{bad" is parsed on its own and yields no field, so this failure is logged
    // although the outer object is valid.
    Parse(R"({"s":"{bad"})");
    EXPECT_NE(std::string(qzhost_log_captured()).find("failed to parse json string"), std::string::npos);
}

// A value that cannot be allocated stops the parse with a daemon exception;
// nothing is leaked. (yajl itself does not survive a failed allocation of
// its own, so only the values fail.)
TEST(JsonDataParserOutOfMemory, ValueAllocationFails)
{
    // Returns a text for the outcome: the raised message, or a marker if nothing was raised or a
    // field was stored in spite of the failure.
    auto parse = [](const char *text) {
        auto *ctx = static_cast<qz_jsondata_parser_ctx_t *>(calloc(1, sizeof(qz_jsondata_parser_ctx_t)));
        ctx->jsondata = static_cast<qz_jsondata_t *>(calloc(1, sizeof(qz_jsondata_t)));
        std::optional<std::string> failed;
        {
            // The scope ends before the context is freed, so allocations fail during the parse
            // alone. Context and list were allocated ahead of it for the same reason.
            AllocFailureScope scope;
            // Failure is chosen by size, which lets other allocations through as long as they do
            // not have the size of a value.
            FailAllocationsOf(sizeof(qz_json_value_t));
            failed = raised([&] { qz_jsondata_parse(ctx, text, -1); });
        }
        bool empty = ctx->jsondata->first == nullptr;
        qz_jsondata_parser_ctx_free(ctx);
        return empty ? failed.value_or("nothing raised") : "fields were set";
    };
    const char *const texts[] = {
        R"({"s":"x"})",      R"({"n":1})", R"({"b":true})", R"({"z":null})", R"({"big":9223372036854775808})",
        R"({"o":{"p":[1]}})"};
    // Each shape once first: the thread's exception and log state and the
    // reader's scratch space are made then.
    for (const char *text : texts)
        parse(text);
    for (const char *text : texts) {
        size_t before = LiveHeapBytes();
        // Just a bool is kept. The returned string is gone by the end of this statement, so its
        // heap memory cannot be mistaken for a leak when the live bytes are read next.
        bool stopped = parse(text) == "cannot allocate a value";
        size_t after = LiveHeapBytes();
        // The second parse belongs to the failure message, which gtest evaluates only when the
        // check fails, after both byte counts were taken.
        EXPECT_TRUE(stopped) << parse(text) << " for " << text;
        EXPECT_EQ(after, before) << text;
    }
}

TEST(JsonDataValues, NewSetKillAndFree)
{
    qz_jsondata_t *list = static_cast<qz_jsondata_t *>(calloc(1, sizeof(qz_jsondata_t)));
    qz_json_value_t *v = qz_json_value_new(QZ_JSON_VALUE_STRING);
    v->v.string = qz_string_create_throw("x", 1);
    qz_jsondata_set_field_value(list, "k", v);
    qz_json_value_t *d = qz_json_value_new(QZ_JSON_VALUE_DOUBLE);
    d->v.dbl = 0.5;
    qz_jsondata_set_field_value(list, "d", d);
    // The list shows the values set through v and d, and the "?" is merely how Describe writes a
    // double.
    EXPECT_EQ(List(list), "k=4:x d=3:?");
    // Frees what the value holds but not the value itself: v is read on the next line and is still
    // in the list, so freeing the list must cope with a string that is already null.
    qz_json_value_kill(v);
    EXPECT_EQ(v->v.string, nullptr);
    qz_jsondata_free(list);

    // The counter runs on across tests, so the check is made against its level just before the
    // call. A null list must count as exactly one failed assertion and return without touching the
    // list.
    int failures = qzhost_assertion_failures();
    qz_jsondata_set_field_value(nullptr, "k", nullptr);
    EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
}

// An unknown type ends the process. EXPECT_DEATH runs the statement in a child process and matches
// the message against its error output, so the test run itself goes on.
TEST(JsonDataValuesDeathTest, UnknownTypePanics)
{
    qz_json_value_t v{};
    v.type = 9;
    EXPECT_DEATH(qz_json_value_kill(&v), "invalid value type: 9");
}

}  // namespace
