/* JSON path extraction: the node a path picks, written back as JSON. */
#include "core_helpers.h"
#include "json_test_util.h"

#include <gtest/gtest.h>

using namespace qztest;

namespace {

// One document for most rows. "abc" is there to show that "ab" is no match, "nest" for chained
// indexes, "e" and "a" for empty containers, and "q" for a string with an escaped quote.
const std::string doc = R"({"list":[1,2.5,"x y"],"obj":{"flag":true,"none":null,"deep":{"leaf":1}},"abc":7,)"
                        R"("e":{},"a":[],"nest":[[1,[2,3]],{"k":"v"}],"q":"a\"b"})";

struct Result {
    std::string text;
    std::string raised;  // empty: nothing raised
    int16_t failed;
};

// Runs one extraction with its own pool and strings and frees them all before returning, so the
// result holds plain copies.
Result Extract(const std::string &json, const std::string &path)
{
    apr_pool_t *pool = qz_pool_create_core();
    qz_string_t *js = qz_string_create_throw(json.data(), static_cast<int64_t>(json.size()));
    qz_string_t *jp = qz_string_create_throw(path.data(), static_cast<int64_t>(path.size()));
    qz_string_t *out = qz_string_new();
    Result r{};
    // A value the extraction is not expected to write. If the flag were left alone, the comparison
    // with 0 or 1 would fail instead of passing by chance.
    r.failed = -1;
    // Catching the exception here lets the frees below run for failing rows too.
    r.raised = raised([&] { qz_jsonpath_extract(pool, js, jp, out, &r.failed); }).value_or("");
    // Copies the text and frees out, so out must not be freed again with the other strings.
    r.text = Take(out);
    qz_string_free(js);
    qz_string_free(jp);
    apr_pool_destroy(pool);
    return r;
}

// One row of the table. For a row that names an error, want plays no part, but failed is compared
// in either case.
struct PathCase {
    const char *name;
    std::string json;
    std::string path;
    std::string want;
    std::string raised;
    int16_t failed;
};

class JsonPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(JsonPath, PicksTheExpectedNode)
{
    const PathCase &c = GetParam();
    Result r = Extract(c.json, c.path);
    EXPECT_EQ(r.raised, c.raised);
    // What out holds after an error is left open, so the text is compared just for rows that raise
    // nothing.
    if (c.raised.empty()) {
        EXPECT_EQ(r.text, c.want);
    }
    EXPECT_EQ(r.failed, c.failed);
}

// Doubles are written with six decimals, so 2.5 gives "2.500000". A string picked by itself loses
// its quotes but keeps its escapes, as "a\"b" shows. Two dots look at the top level and one level
// below: "flag" inside "obj" is found, "leaf" inside "obj.deep" is not. The flag tells the
// failures apart: a path that cannot be followed sets 1, a document that cannot be read leaves 0.
// The limit counts every bracket: 128 nested arrays pass and 129 raise.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonPath,
    ::testing::Values(
        PathCase{"root", doc, "$",
                 R"({"list":[1,2.500000,"x y"],"obj":{"flag":true,"none":null,"deep":{"leaf":1}},"abc":7,)"
                 R"("e":{},"a":[],"nest":[[1,[2,3]],{"k":"v"}],"q":"a\"b"})",
                 "", 0},
        PathCase{"object", doc, "$.obj", R"({"flag":true,"none":null,"deep":{"leaf":1}})", "", 0},
        PathCase{"array", doc, "$.list", R"([1,2.500000,"x y"])", "", 0},
        PathCase{"index_integer", doc, "$.list[0]", "1", "", 0},
        PathCase{"index_double", doc, "$.list[1]", "2.500000", "", 0},
        PathCase{"index_string_unquoted", doc, "$.list[2]", "x y", "", 0},
        PathCase{"escaped_string", doc, "$.q", R"(a\"b)", "", 0},
        PathCase{"brackets", doc, "$['obj']['flag']", "true", "", 0},
        PathCase{"brackets_with_index", doc, "$['list'][2]", "x y", "", 0},
        PathCase{"dotted_null", doc, "$.obj.none", "null", "", 0},
        PathCase{"two_indexes", doc, "$.nest[0][1]", "[2,3]", "", 0},
        PathCase{"three_indexes", doc, "$.nest[0][1][1]", "3", "", 0},
        PathCase{"index_then_member", doc, "$.nest[1].k", "v", "", 0},
        PathCase{"descendant", doc, "$..flag", "true", "", 0},
        PathCase{"descendant_on_the_list", doc, "$..abc", "7", "", 0},
        PathCase{"descendant_one_level_only", doc, "$..leaf", "", "Node leaf not found", 1},
        PathCase{"prefix_is_not_a_match", doc, "$.ab", "", "Node ab not found", 1},
        PathCase{"whole_key", doc, "$.abc", "7", "", 0},
        PathCase{"missing_index", doc, "$.list[3]", "", "Array list does not have index with value 3", 1},
        PathCase{"index_past_64_bits", doc, "$.list[99999999999999999999]", "",
                 "Unknown index value 99999999999999999999: cannot convert '99999999999999999999' to integer", 1},
        PathCase{"index_on_object", doc, "$.obj[0]", "", "trying to get index from non-array object in obj", 1},
        PathCase{"member_of_array", doc, "$.list.x", "", "Node not parent in path .x", 1},
        PathCase{"unparsable_step", doc, "$x", "", "Could not parse JSONPath starting with: x", 1},
        PathCase{"trailing_dot", doc, "$.", "", "Could not parse JSONPath starting with: .", 1},
        PathCase{"no_dollar", doc, "obj", "", "Request should start with the \"$\"", 1},
        PathCase{"empty_path", doc, "", "", "Request should start with the \"$\"", 1},
        PathCase{"empty_object", doc, "$.e", "{}", "", 0}, PathCase{"empty_array", doc, "$.a", "[]", "", 0},
        PathCase{"array_document", "[1,2]", "$", "[1,2]", "", 0},
        PathCase{"array_document_index", "[1,2]", "$[0]", "", "Node not parent in path [0]", 1},
        PathCase{"scalar_document", "5", "$", "", "Inconsistency: A value is pushed into non-array node", 0},
        PathCase{"not_json", "{\"a\":", "$", "", "JSON parse error", 0},
        PathCase{"trailing_text", "{} x", "$", "", "JSON parse error", 0},
        PathCase{"integer_past_64_bits", R"({"a":99999999999999999999})", "$.a", "", "JSON parse error", 0},
        PathCase{"invalid_utf8", "{\"a\":\"\xff\"}", "$.a", "", "JSON parse error", 0},
        PathCase{"comment_allowed", R"({"a":1 /* c */})", "$.a", "1", "", 0},
        PathCase{"form_feed_between_tokens", "{\"a\":\f1}", "$.a", "", "JSON parse error", 0},
        PathCase{"lone_surrogate", R"({"a":"x\uDC00"})", "$.a", "x" + replacement, "", 0},
        PathCase{"too_deep", std::string(129, '[') + std::string(129, ']'), "$", "",
                 "JSON nesting deeper than 128 levels", 0},
        PathCase{"deepest_allowed", std::string(128, '[') + std::string(128, ']'), "$",
                 std::string(128, '[') + std::string(128, ']'), "", 0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Shows what happens when out already holds text, which differs by the kind of node. A caller that
// reuses one string for several paths has to empty it before picking an object, or the old text
// stays in front.
TEST(JsonPathResult, ObjectsAppendAndScalarsReplace)
{
    apr_pool_t *pool = qz_pool_create_core();
    qz_string_t *js = qz_string_create_throw(doc.data(), static_cast<int64_t>(doc.size()));
    qz_string_t *out = qz_string_create_throw(">", 1);
    qz_string_t *jp = qz_string_create_throw("$.e", -1);
    // The flag is optional; null is accepted for a caller that does not want it.
    qz_jsonpath_extract(pool, js, jp, out, nullptr);
    // The "{}" was added behind the ">" that out started with.
    EXPECT_EQ(Text(out), ">{}");
    qz_string_set_throw(jp, "$.abc", -1);
    qz_jsonpath_extract(pool, js, jp, out, nullptr);
    // Picking the number replaced the whole text: ">{}" is gone, not followed by "7".
    EXPECT_EQ(Text(out), "7");
    qz_string_free(js);
    qz_string_free(jp);
    qz_string_free(out);
    apr_pool_destroy(pool);
}

}  // namespace
