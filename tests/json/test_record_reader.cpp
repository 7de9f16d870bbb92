/* JSON text into records: one document into a record, and streams of objects
 * fed in chunks. */
#include "core_helpers.h"
#include "json_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace qztest;

namespace {

// Reader options for one case. The defaults switch both off, so {} in a table means plain parsing
// and a row names just the option it needs.
struct Reader {
    int flatten = 0;
    int parse_date = 0;
};

/* Parses one document into a new record and describes its fields. */
std::string ParsePlain(const std::string &text, Reader opt = {})
{
    // The record is owned here, so it is freed even when the parser throws, which the error cases
    // below rely on.
    Record r = NewRecord();
    qz_json_ctx_t ctx;
    // The zeroed context leaves split_records off, which selects reading one document into the
    // record given here. This mode is used without qz_json_init_context and its matching free.
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r.get();
    ctx.flatten = opt.flatten;
    ctx.parse_date = opt.parse_date;
    // A syntax error does not come back as a result or an exception. Parsing stops, and the fields
    // stored so far are what the next line describes.
    qz_json_parse(&ctx, text.data(), static_cast<int64_t>(text.size()));
    return Fields(r.get());
}

// Turns "nothing was thrown" into a text of its own, so a case that fails to throw shows up as a
// readable mismatch.
std::string Thrown(const std::function<void()> &f)
{
    return raised(f).value_or("<nothing thrown>");
}

struct PlainCase {
    const char *name;
    std::string text;
    Reader opt;
    std::string want;
};

// Sets log level and capture before each test. Both are global, so a test must not depend on what
// the one before it left.
class RecordReader : public ::testing::TestWithParam<PlainCase> {
protected:
    void SetUp() override
    {
        qz_ctx_get()->loglevel = QZ_LOGLEVEL_DEBUG;
        qzhost_log_capture(1);
        qzhost_log_clear();
    }
    void TearDown() override { qzhost_log_capture(0); }
};

TEST_P(RecordReader, StoresTheExpectedFields)
{
    // Fields can come out right although an internal assertion failed on the way, so the counter
    // has to stay where it was.
    int failures = qzhost_assertion_failures();
    EXPECT_EQ(ParsePlain(GetParam().text, GetParam().opt), GetParam().want);
    EXPECT_EQ(qzhost_assertion_failures(), failures);
}

// The longest key that is accepted. One byte more raises, as the error table shows.
const std::string key499(499, 'k');

// In the expected text, type 1 is an integer, 2 a string, 3 a datetime and 5 a boolean.
// Non-integers keep their source text (1e3 stays "1e3"), as do integers beyond 64 bits, and null
// is an undefined string. A datetime is in microseconds: 2020-01-02T03:04:05Z is 1577934245
// seconds, then six zeros. A string with text after the date stays a string. Flattening joins
// object keys with dots but leaves arrays as text, and an empty object gives no field. A
// "raw_event" string is dropped, while a number becomes the raw text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReader,
    ::testing::Values(
        PlainCase{"scalars",
                  R"({"name":"x","count":1,"ratio":1.5,"flag":true,"gone":null,"e":1e3})",
                  {},
                  "name(2)=x count(1)=1 ratio(2)=1.5 flag(5)=TRUE gone(2)=undef e(2)=1e3"},
        PlainCase{
            "array_as_compact_text", R"({"arr": [1, "x", [], {"k": null}] })", {}, R"(arr(2)=[1,"x",[],{"k":null}])"},
        PlainCase{"object_as_compact_text",
                  R"({"obj":{"a":1,"b":[true,false],"c":{},"d":"q\"u\n"}})",
                  {},
                  R"(obj(2)={"a":1,"b":[true,false],"c":{},"d":"q\"u\n"})"},
        PlainCase{"flatten",
                  R"({"outer":{"inner":1,"deep":{"leaf":2}},"arr":[{"x":1}],"z":{}, "last":3})",
                  {.flatten = 1},
                  R"(outer.inner(1)=1 outer.deep.leaf(1)=2 arr(2)=[{"x":1}] last(1)=3)"},
        PlainCase{"flatten_array_inside",
                  R"({"a":{"b":[1,{"c":2}],"d":"s"}})",
                  {.flatten = 1},
                  R"(a.b(2)=[1,{"c":2}] a.d(2)=s)"},
        PlainCase{"dates",
                  R"({"t":"2020-01-02T03:04:05Z","u":"2020-01-02T03:04:05Z later","v":"3020-01-02"})",
                  {.parse_date = 1},
                  "t(3)=1577934245000000 u(2)=2020-01-02T03:04:05Z later v(2)=3020-01-02"},
        PlainCase{"dates_off", R"({"t":"2020-01-02T03:04:05Z"})", {}, "t(2)=2020-01-02T03:04:05Z"},
        PlainCase{"date_with_nul_stays_text", R"({"t":"2020-01-02\u0000x"})", {.parse_date = 1}, "t(2)=2020-01-02\\0x"},
        PlainCase{"raw_event_string_dropped", R"({"raw_event":"x","a":1})", {}, "a(1)=1"},
        PlainCase{"raw_event_number_kept", R"({"raw_event":5})", {}, "raw=5"},
        PlainCase{"integers_at_and_past_64_bits",
                  R"({"max":9223372036854775807,"min":-9223372036854775808,"big":123456789012345678901234567890,)"
                  R"("neg":-9223372036854775809})",
                  {},
                  "max(1)=9223372036854775807 min(1)=-9223372036854775808 big(2)=123456789012345678901234567890 "
                  "neg(2)=-9223372036854775809"},
        PlainCase{"nul_in_string_value", R"({"s":"a\u0000b"})", {}, "s(2)=a\\0b"},
        PlainCase{"nul_in_captured_key", R"({"o":{"a\u0000b":1}})", {}, R"(o(2)={"a\u0000b":1})"},
        PlainCase{"utf8_kept", "{\"s\":\"\xc3\xa9\"}", {}, "s(2)=\xc3\xa9"},
        PlainCase{"invalid_utf8_refused", "{\"a\":1,\"s\":\"\xff\"}", {}, "a(1)=1"},
        PlainCase{"invalid_utf8_in_key_refused", "{\"\xfe\":1}", {}, ""},
        PlainCase{"comments_allowed", R"({"a":1 /* c */, "b":2})", {}, "a(1)=1 b(1)=2"},
        PlainCase{"trailing_comma_keeps_earlier_fields", R"({"a":1,})", {}, "a(1)=1"},
        PlainCase{"unclosed", R"({"a":1)", {}, "a(1)=1"}, PlainCase{"trailing_text", R"({"a":1} x)", {}, "a(1)=1"},
        // Only an object has members to store.
        PlainCase{"top_level_scalar", "5", {}, ""}, PlainCase{"top_level_string", R"("s")", {}, ""},
        PlainCase{"top_level_array", "[1,2]", {}, ""}, PlainCase{"array_of_an_object", R"([{"a":1}])", {}, ""},
        PlainCase{"array_of_an_object_flattened", R"([{"a":{"b":1}}])", {.flatten = 1}, ""},
        PlainCase{"empty_text", "", {}, ""},
        PlainCase{"form_feed_between_members", "{\"a\":1,\f\"b\":2}", {}, "a(1)=1"},
        PlainCase{"vertical_tab_before_the_end", "{\"a\":1\v}", {}, "a(1)=1"},
        PlainCase{"lone_surrogates",
                  R"({"s":"\uD800x","t":"\uD83D\uDE00","k":{"\uDC00":"\uD800\u0041"}})",
                  {},
                  "s(2)=" + replacement + "x t(2)=" + grin + " k(2)={\"" + replacement + "\":\"" + replacement +
                      "A\"}"},
        PlainCase{"key_of_499_bytes", "{\"" + key499 + "\":1}", {}, key499 + "(1)=1"},
        PlainCase{"duplicate_keys_last_wins", R"({"a":1,"a":"x"})", {}, "a(2)=x"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

/* Objects with few and with many members (the host finds fields by name
 * differently): fields in input order, and a member named again keeps the
 * place of the first with the last value. */
TEST(RecordReaderWide, OrderAndDuplicatesWhateverTheWidth)
{
    // Each width runs the same steps on a fresh record, so a way of finding fields that suits just
    // narrow or just wide records is caught.
    for (int n : {3, 15, 16, 17, 200}) {
        std::string text = "{", want;
        for (int i = 0; i < n; i++) {
            // Every member can end with a comma because "k1" and "z" are appended after the loop.
            text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            // "k1" is named again at the end as a string, so it is expected in second place with
            // type 2 and the later value. For n = 3 the result is "k0(1)=0 k1(2)=again k2(1)=2
            // z(5)=TRUE".
            want += (i > 0 ? " k" : "k") + std::to_string(i) + (i == 1 ? "(2)=again" : "(1)=" + std::to_string(i));
        }
        text += R"("k1":"again","z":true})";
        want += " z(5)=TRUE";
        EXPECT_EQ(ParsePlain(text), want) << n << " members";

        // ParsePlain frees its record, so the text is parsed once more into one that stays around
        // for lookups and changes.
        Record r = NewRecord();
        qz_json_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.record = r.get();
        qz_json_parse(&ctx, text.data(), static_cast<int64_t>(text.size()));
        // The smallest n is 3, so this is never "k1", whose value is now a string and could not be
        // read as an integer.
        const std::string last = "k" + std::to_string(n - 1);
        ASSERT_NE(qz_record_get_field(r.get(), last.c_str()), nullptr) << n;
        EXPECT_EQ(qz_record_get_field(r.get(), last.c_str())->v.integer, n - 1);
        EXPECT_EQ(qz_record_get_field(r.get(), "missing"), nullptr);
        // A field deleted and set again goes to the end.
        EXPECT_EQ(qz_record_delete_field(r.get(), "k0"), 1);
        EXPECT_EQ(qz_record_get_field(r.get(), "k0"), nullptr);
        qz_record_set_integer(r.get(), "k0", -1);
        // The field is new after its deletion, so it does not get back its old place at the front.
        EXPECT_EQ(r->fields_last->name, std::string("k0"));
        EXPECT_EQ(qz_record_get_field(r.get(), "k0")->v.integer, -1);
        // Fields deleted here and there: every other one is still found.
        for (int i = 2; i < n; i += 3)
            EXPECT_EQ(qz_record_delete_field(r.get(), ("k" + std::to_string(i)).c_str()), 1);
        // The loop above removed k2, k5, k8 and so on, the numbers that leave 2 when divided by 3.
        // Lookup must fail for exactly those and still find their neighbours. "k0" was checked on
        // its own.
        for (int i = 1; i < n; i++) {
            const qz_value_t *f = qz_record_get_field(r.get(), ("k" + std::to_string(i)).c_str());
            EXPECT_EQ(f == nullptr, i % 3 == 2) << i << " of " << n;
        }
        // The clone is a record with its own owner. It must have the same fields in the same
        // order, and finding a field by name has to work in it too.
        Record copy(qz_record_clone(r.get()));
        EXPECT_EQ(Fields(copy.get()), Fields(r.get()));
        EXPECT_EQ(qz_record_get_field(copy.get(), "z")->v.boolean, 1);
    }
}

TEST_F(RecordReader, DocumentsThatAreNoObjectAreLogged)
{
    // A valid scalar, valid arrays, an empty text and a form feed inside an object: none of them
    // yields a field, and each must leave a message.
    for (std::string text : {"5", "[1,2]", R"([{"a":1}])", "", "{\f}"}) {
        // Cleared per text, so the message found below belongs to this one and not to the text
        // before.
        qzhost_log_clear();
        EXPECT_EQ(ParsePlain(text), "") << text;
        EXPECT_NE(std::string(qzhost_log_captured()).find("failed to parse json string"), std::string::npos) << text;
    }
}

TEST_F(RecordReader, SyntaxErrorsAreLoggedWithTheStartOfTheInput)
{
    // The comma before the brace is the error, and the 1000 spaces make the input long enough to
    // be cut in the log.
    std::string text = R"({"a":1,})" + std::string(1000, ' ');
    ParsePlain(text);
    std::string log = qzhost_log_captured();
    EXPECT_NE(log.find("failed to parse json string"), std::string::npos) << log;
    // The message quotes the input from its first byte, after a bracket.
    EXPECT_NE(log.find(R"([{"a":1,})"), std::string::npos) << log;
    // Some spaces may be logged, but a run of 300 would mean that far more than the start was
    // copied.
    EXPECT_EQ(log.find(std::string(300, ' ')), std::string::npos) << "a long input is cut";
}

// A row whose text must raise; want is the exact message of the exception.
struct ThrowCase {
    const char *name;
    std::string text;
    Reader opt;
    std::string want;
};

class RecordReaderErrors : public ::testing::TestWithParam<ThrowCase> {};

// Repeats open, puts inner in the middle and closes as often, so Nested(2, "[", "]", "1") is
// "[[1]]". With open as "{\"a\":" it nests objects in the same way.
std::string Nested(int levels, const char *open, const char *close, const char *inner)
{
    std::string s;
    for (int i = 0; i < levels; i++)
        s += open;
    s += inner;
    for (int i = 0; i < levels; i++)
        s += close;
    return s;
}

TEST_P(RecordReaderErrors, RaiseTheirOwnError)
{
    // These errors leave the parser as exceptions, unlike syntax errors, which are logged and keep
    // the earlier fields.
    EXPECT_EQ(Thrown([&] { ParsePlain(GetParam().text, GetParam().opt); }), GetParam().want);
}

// The outermost object counts towards the depth, so 128 arrays inside it make 129 levels and
// raise, as do 129 nested objects, flattened or not. A NUL is refused in a key that becomes a
// field name, be it a member of the top object or part of a flattened name. In an object kept as
// text the same key is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordReaderErrors,
    ::testing::Values(
        ThrowCase{"key_of_500_bytes",
                  "{\"" + std::string(500, 'k') + "\":1}",
                  {},
                  "Encountered key longer than maximum 499 characters"},
        ThrowCase{"nul_in_member_key", R"({"a\u0000b":1})", {}, "JSON key holds a NUL byte"},
        ThrowCase{"nul_in_flattened_key", R"({"o":{"a\u0000b":1}})", {.flatten = 1}, "JSON key holds a NUL byte"},
        ThrowCase{
            "arrays_too_deep", "{\"a\":" + Nested(128, "[", "]", "1") + "}", {}, "JSON nesting deeper than 128 levels"},
        ThrowCase{"objects_too_deep", Nested(129, "{\"a\":", "}", "1"), {}, "JSON nesting deeper than 128 levels"},
        ThrowCase{"flattened_objects_too_deep",
                  Nested(129, "{\"a\":", "}", "1"),
                  {.flatten = 1},
                  "JSON nesting deeper than 128 levels"}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(RecordReaderLimits, DeepestNestingAllowed)
{
    // One object and 127 arrays are 128 levels, exactly the limit. The text is already compact, so
    // it comes back as it went in.
    EXPECT_EQ(ParsePlain("{\"a\":" + Nested(127, "[", "]", "") + "}"), "a(2)=" + Nested(127, "[", "]", ""));
    // One outer and 126 inner objects are 127 levels, one below the limit.
    EXPECT_EQ(ParsePlain("{\"o\":" + Nested(126, "{\"a\":", "}", "1") + "}"),
              "o(2)=" + Nested(126, "{\"a\":", "}", "1"));
}

TEST(RecordReaderLimits, InputLongerThanTheLimit)
{
    // The limit is for the whole text, not for one string in it: the braces, key and quotes add 8
    // bytes to the QZ_JSON_MAX_INPUT characters, and the message must give that total.
    std::string text = "{\"a\":\"" + std::string(QZ_JSON_MAX_INPUT, 'x') + "\"}";
    std::string msg = Thrown([&] { ParsePlain(text); });
    EXPECT_EQ(msg, "JSON text of " + std::to_string(text.size()) + " bytes is longer than the limit of " +
                       std::to_string(QZ_JSON_MAX_INPUT) + " bytes");
}

/* ---- Split mode ---- */

class SplitReader : public ::testing::Test {
protected:
    // The order matters: the context is zeroed, then split mode is chosen, then it is initialised,
    // so that initialising already sees the mode.
    void SetUp() override
    {
        qz_ctx_get()->loglevel = QZ_LOGLEVEL_DEBUG;
        qzhost_log_capture(1);
        qzhost_log_clear();
        memset(&ctx_, 0, sizeof(ctx_));
        ctx_.split_records = 1;
        qz_json_init_context(&ctx_);
    }
    void TearDown() override
    {
        // Also releases records that a test did not take and an object that is still open.
        qz_json_free_context(&ctx_);
        qzhost_log_capture(0);
    }
    // The chunk is often a temporary that is gone after the call, so whatever an unfinished object
    // needs from it has to be kept by the context.
    void Feed(const std::string &chunk) { qz_json_parse(&ctx_, chunk.data(), static_cast<int64_t>(chunk.size())); }
    /* Takes the finished records: "raw text | fields" each. */
    std::vector<std::string> Take()
    {
        std::vector<std::string> out;
        // Takes records off the head of the list. When the last one goes, last is cleared as well;
        // otherwise the next Feed would append behind a freed record.
        while (ctx_.records.first != nullptr) {
            qz_record_t *r = ctx_.records.first;
            ctx_.records.first = r->next;
            if (ctx_.records.first == nullptr)
                ctx_.records.last = nullptr;
            // The record is freed on its own, so it must not keep links to neighbours that are
            // still in the list.
            r->next = r->prev = nullptr;
            // Frees the record at the end of each round, also if building the text throws.
            Record hold(r);
            // The raw text is the object's own part of the stream. It is left out of Fields
            // because it already stands in front.
            out.push_back(Text(r->raw_event) + " | " + Fields(r, false));
        }
        return out;
    }
    std::string Log() const { return qzhost_log_captured(); }

    qz_json_ctx_t ctx_;
};

using Records = std::vector<std::string>;

TEST_F(SplitReader, TwoObjectsInOneChunk)
{
    Feed(R"({"a":1} {"b":[2]})");
    // The blank between the objects belongs to neither raw text, and the log check below shows
    // that it is no error.
    EXPECT_EQ(Take(), (Records{R"({"a":1} | a(1)=1)", R"({"b":[2]} | b(2)=[2])"}));
    EXPECT_EQ(Log().find("JSON errors"), std::string::npos);
}

TEST_F(SplitReader, ObjectsSplitAtEveryByte)
{
    const std::string text = R"({"a":{"b":"x y"},"c":[1,2]}{"d":true})";
    // Both ends are included, so the first or the second chunk is empty at the extremes, and an
    // empty chunk must change nothing.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        // Each cut starts from a new context. The old one has to be freed before it is zeroed, or
        // what it owns would be lost. The last one is left to TearDown.
        qz_json_free_context(&ctx_);
        memset(&ctx_, 0, sizeof(ctx_));
        ctx_.split_records = 1;
        qz_json_init_context(&ctx_);
        Feed(text.substr(0, cut));
        Feed(text.substr(cut));
        EXPECT_EQ(Take(), (Records{R"({"a":{"b":"x y"},"c":[1,2]} | a(2)={"b":"x y"} c(2)=[1,2])",
                                   R"({"d":true} | d(5)=TRUE)"}))
            << "cut at " << cut;
    }
}

TEST_F(SplitReader, GarbageBetweenObjectsCostsOneError)
{
    // The first object has 7 bytes and the blank is the eighth, so "x" is symbol 9 counted from 1,
    // the position expected in the log. The three letters together are one error, because the
    // reader skips ahead to the next object.
    Feed(R"({"a":1} xyz {"b":2})");
    EXPECT_EQ(Take(), (Records{R"({"a":1} | a(1)=1)", R"({"b":2} | b(1)=2)"}));
    EXPECT_NE(Log().find("Encountered 1 JSON errors"), std::string::npos) << Log();
    EXPECT_NE(Log().find("Error near symbol 9:"), std::string::npos) << Log();
}

TEST_F(SplitReader, ErrorInsideAnObjectDropsOnlyThatObject)
{
    // The value of "b" is absent, so the middle object is broken halfway, with "x" still to come.
    Feed(R"({"a":1}{"b":,"x":1}{"c":3})");
    Records got = Take();
    // How many records come out is left open. What is fixed is that the first and last objects
    // survive and that no record has a field "b". The vector must not be empty, since front and
    // back are used next.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), R"({"a":1} | a(1)=1)");
    EXPECT_EQ(got.back(), R"({"c":3} | c(1)=3)");
    for (const std::string &r : got)
        EXPECT_EQ(r.find("b("), std::string::npos) << r;
}

TEST_F(SplitReader, ErrorAtTheFirstByte)
{
    // The stray brace comes before there is a good object to go back to, and must not stop the one
    // after it.
    Feed(R"(}{"a":1})");
    EXPECT_EQ(Take(), (Records{R"({"a":1} | a(1)=1)"}));
    EXPECT_NE(Log().find("Encountered 1 JSON errors"), std::string::npos) << Log();
}

TEST_F(SplitReader, ObjectsInsideATopLevelArray)
{
    // The brackets and commas around the objects do not get into their raw text, and the scalars
    // between them are passed over. When one document is read into a record, a top-level array
    // stores nothing at all.
    Feed(R"([{"a":1}, 5, "s", {"b":2}])");
    EXPECT_EQ(Take(), (Records{R"({"a":1} | a(1)=1)", R"({"b":2} | b(1)=2)"}));
}

TEST_F(SplitReader, HandlerExceptionIsLoggedAndTheStreamGoesOn)
{
    // The key is one byte too long. In the other mode this exception reaches the caller; here it
    // must end in the log, and the object after the newline is still read.
    Feed("{\"" + std::string(500, 'k') + "\":1}\n{\"b\":2}");
    Records got = Take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), R"({"b":2} | b(1)=2)");
    EXPECT_NE(Log().find("Encountered key longer than maximum 499 characters"), std::string::npos);
}

TEST_F(SplitReader, ObjectLongerThanTheLimitIsDropped)
{
    // The object never closes and passes the limit inside its string value, so the reader has to
    // give up on it without seeing its end.
    std::string chunk = "{\"s\":\"" + std::string(QZ_JSON_MAX_INPUT, 'x');
    Feed(chunk);
    EXPECT_TRUE(Take().empty());
    EXPECT_NE(Log().find("is longer than the limit"), std::string::npos);
    EXPECT_NE(Log().find("Encountered 1 JSON errors"), std::string::npos);
    // This must be read as a new object. If the reader still took itself to be inside the dropped
    // string, these bytes would be swallowed as more of its content.
    Feed(R"({"b":2})");
    EXPECT_EQ(Take(), (Records{R"({"b":2} | b(1)=2)"}));
}

TEST_F(SplitReader, RawEventMembersNeverTouchTheObjectsText)
{
    // Members named "raw_event" are ignored whatever their type, so they cannot replace the raw
    // text taken from the stream. An object with no other member still gives a record, with an
    // empty field list.
    Feed(R"({"raw_event":5,"a":1}{"raw_event":{"x":1}}{"raw_event":[1],"raw_event":null,"raw_event":true})");
    EXPECT_EQ(Take(), (Records{R"({"raw_event":5,"a":1} | a(1)=1)", R"({"raw_event":{"x":1}} | )",
                               R"({"raw_event":[1],"raw_event":null,"raw_event":true} | )"}));
}

/* Streams fed whole, a byte at a time and in random pieces: each gives the
 * same records. */
TEST_F(SplitReader, StreamsUnderEverySplit)
{
    // One stream with the records it must give. A nonzero errors asks for some error message in
    // the log; the number itself is not compared.
    struct Case {
        const char *name;
        std::string text;
        Records want;
        unsigned errors;
    };
    // The two escapes form a surrogate pair and stand for the single character U+1F600. A half on
    // its own becomes the replacement character in the field, while the raw text keeps the escape
    // as written.
    const std::string pair = R"("\uD83D\uDE00")";
    // Form feed and vertical tab are not JSON white space. Between two objects one costs an error
    // but no record; inside an object it costs that object, and the next one is still read.
    const Case cases[] = {
        {"lone surrogates",
         R"({"s":"\uD800x","t":)" + pair + R"(,"o":{"\uDC00":1}} {"b":"\\uD800"})",
         {R"({"s":"\uD800x","t":)" + pair + R"(,"o":{"\uDC00":1}} | s(2)=)" + replacement + "x t(2)=" + grin +
              R"( o(2)={")" + replacement + R"(":1})",
          R"({"b":"\\uD800"} | b(2)=\uD800)"},
         0},
        {"form feed between objects", "{\"a\":1}\f{\"b\":2}", {R"({"a":1} | a(1)=1)", R"({"b":2} | b(1)=2)"}, 1},
        {"form feed inside an object", "{\"a\":\f1}{\"b\":2}", {R"({"b":2} | b(1)=2)"}, 1},
        {"vertical tab inside an object", "{\"a\":1,\v\"c\":3}\n{\"b\":2}", {R"({"b":2} | b(1)=2)"}, 1},
        {"objects inside a top-level array",
         R"([{"a":1},2,{"b":"\uDFFF"}])",
         {R"({"a":1} | a(1)=1)", R"({"b":"\uDFFF"} | b(2)=)" + replacement},
         0},
    };
    // A fixed seed gives the same pieces in each run, so a failure can be repeated. The cases
    // share the generator, so adding one changes the pieces of those after it.
    std::mt19937 rng(20261227);
    for (const Case &c : cases) {
        for (const char *how : {"whole", "bytes", "pieces"}) {
            qz_json_free_context(&ctx_);
            memset(&ctx_, 0, sizeof(ctx_));
            ctx_.split_records = 1;
            qz_json_init_context(&ctx_);
            qzhost_log_clear();
            for (size_t at = 0; at < c.text.size();) {
                // The first letter of how picks the chunk size: the whole text, one byte, or 1 to
                // 7 bytes at random.
                size_t n = how[0] == 'w' ? c.text.size() : how[0] == 'b' ? 1 : 1 + rng() % 7;
                // Cuts the chunk to what is left: with 3 bytes to go, a 7 becomes 3. This lets at
                // end exactly on the size of the text, and since n is at least 1 the loop always
                // moves on.
                n = std::min(n, c.text.size() - at);
                Feed(c.text.substr(at, n));
                at += n;
            }
            // The same records are expected for the three ways of feeding, so a result must not
            // depend on where a chunk ends, even in the middle of an escape.
            EXPECT_EQ(Take(), c.want) << c.name << ", fed " << how;
            if (c.errors > 0) {
                EXPECT_NE(Log().find("JSON errors"), std::string::npos) << c.name << ", fed " << how;
            } else {
                EXPECT_EQ(Log().find("JSON errors"), std::string::npos) << c.name << ", fed " << how << ": " << Log();
            }
        }
    }
}

TEST_F(SplitReader, OpenObjectIsFreedWithTheContext)
{
    Feed(R"({"a":1} {"b":)");
    // The second object has no closing brace yet, so it is not handed out and stays with the
    // context.
    EXPECT_EQ(Take(), (Records{R"({"a":1} | a(1)=1)"}));
    // The half-read object and the records not taken go with the context (leak-checked).
    Feed(R"(2} {"c":3})");
}

}  // namespace
