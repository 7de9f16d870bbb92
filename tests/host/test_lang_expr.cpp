/* Expressions of the configuration language: what parses to what, what is
 * refused with its place, and what evaluation gives or raises. */
#include "host_fixture.h"
#include "core_helpers.h"

#include "qz/expr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks expressions in two stages: qz_expr_parse turns text into a tree or returns null with a
// logged reason, and qz_expr_evaluate computes a value from that tree or raises. A tree is
// allocated from the pool given to the parser, so Pool must outlive its use and frees the trees at
// the end of its scope. Evaluation needs a context made beforehand with the record and the calling
// module, either of which may be null. The first tests do without a module; the ExportedFunctions
// tests load two instances and call between them.
struct Pool {
    apr_pool_t *p = qz_pool_create_core();
    ~Pool() { apr_pool_destroy(p); }
};

// An undefined value has no text: the conversion gives null, shown here as "<undef>". Otherwise
// the text belongs to the caller, so it is copied before it is freed.
std::string text_of(const qz_value_t &v)
{
    char *s = qz_value_to_string(&v);
    std::string out = s != nullptr ? s : "<undef>";
    free(s);
    return out;
}

struct ParseCase {
    const char *text;
    // True when parsing alone must reduce the text to a single value node.
    bool constant;
    // The type known without evaluating: unknown for a bare field, but string for $x + "s", since
    // the other operand settles it.
    int rettype;
    const char *value; /* constants: qz_value_to_string, "<undef>" when undefined */
};

TEST(Expr, ParsesAndFoldsConstants)
{
    // The lowest integer is accepted with its minus sign although its digits alone are out of
    // range. An undefined operand still folds: undef + "a" is a constant of type string with no
    // value.
    const ParseCase cases[] = {
        {R"("a")", true, QZ_VALUE_TYPE_STRING, "a"},
        {R"("t\tq\"b\\s\x41\n")", true, QZ_VALUE_TYPE_STRING, "t\tq\"b\\sA\n"},
        {R"('single "quoted"')", true, QZ_VALUE_TYPE_STRING, "single \"quoted\""},
        {R"("")", true, QZ_VALUE_TYPE_STRING, ""},
        {"42", true, QZ_VALUE_TYPE_INTEGER, "42"},
        {"-7", true, QZ_VALUE_TYPE_INTEGER, "-7"},
        {"9223372036854775807", true, QZ_VALUE_TYPE_INTEGER, "9223372036854775807"},
        {"-9223372036854775808", true, QZ_VALUE_TYPE_INTEGER, "-9223372036854775808"},
        {"TRUE", true, QZ_VALUE_TYPE_BOOLEAN, nullptr},
        {"false", true, QZ_VALUE_TYPE_BOOLEAN, nullptr},
        {"undef", true, QZ_VALUE_TYPE_UNKNOWN, "<undef>"},
        {R"("a" + "b" + 'c')", true, QZ_VALUE_TYPE_STRING, "abc"},
        {"1 + 2 + (3 + -4)", true, QZ_VALUE_TYPE_INTEGER, "2"},
        {R"(( ( "x" ) ))", true, QZ_VALUE_TYPE_STRING, "x"},
        {R"(undef + "a")", true, QZ_VALUE_TYPE_STRING, "<undef>"},
        {"$x", false, QZ_VALUE_TYPE_UNKNOWN, nullptr},
        {"$Event.Time", false, QZ_VALUE_TYPE_UNKNOWN, nullptr},
        {R"($x + "s")", false, QZ_VALUE_TYPE_STRING, nullptr},
        {R"(1 + $x)", false, QZ_VALUE_TYPE_INTEGER, nullptr},
        {"hostname()", false, QZ_VALUE_TYPE_STRING, nullptr},
        {R"(env("HOME") + "/x")", false, QZ_VALUE_TYPE_STRING, nullptr},
        {"\n\t$x\r\n", false, QZ_VALUE_TYPE_UNKNOWN, nullptr},
    };
    Pool pool;
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        // The line is the caller's and is stored as given: the case that begins with a line break
        // must still report 3.
        qz_expr_t *e = qz_expr_parse(nullptr, c.text, pool.p, "f.conf", 3, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type == QZ_EXPR_TYPE_VALUE, c.constant);
        EXPECT_EQ(e->rettype, c.rettype);
        EXPECT_STREQ(e->file, "f.conf");
        EXPECT_EQ(e->line, 3);
        if (c.constant && c.value != nullptr) {
            EXPECT_EQ(text_of(e->value), c.value);
            // The defined flag is checked besides the text, because undef is a constant too.
            EXPECT_EQ(e->value.defined, std::string(c.value) != "<undef>");
        }
    }
    // The table leaves the text of booleans open, so their stored values are compared here, which
    // also shows that case does not matter.
    qz_expr_t *t = qz_expr_parse(nullptr, "TRUE", pool.p, "f.conf", 3, 0);
    qz_expr_t *f = qz_expr_parse(nullptr, "false", pool.p, "f.conf", 3, 0);
    EXPECT_EQ(t->value.v.boolean, 1);
    EXPECT_EQ(f->value.v.boolean, 0);
}

// The text is a std::string because the deeply nested cases are built at run time.
struct FailCase {
    std::string text;
    const char *reason;
};

TEST(Expr, BadTextIsRefusedWithFileLineAndReason)
{
    // Columns count from 1: in "a" + the quotes and the letter take 1 to 3 and the space 4, so the
    // plus sign is at column 5.
    const FailCase cases[] = {
        {"", "empty expression"},
        {"   ", "empty expression"},
        {R"("a" +)", "an operand must follow '+' at column 5"},
        {R"("abc)", "unterminated string"},
        {R"("a\)", "unterminated string"},
        {R"("\q")", "unknown escape '\\q' in a string"},
        {R"("\x4")", "'\\x' needs two hexadecimal digits"},
        {R"(1 + "a")", "cannot add integer and string"},
        {"TRUE + TRUE", "needs strings or integers, found boolean"},
        {"9223372036854775808", "integer out of range"},
        {"9223372036854775807 + 1", "integer overflow"},
        {"12abc", "a number runs into a name"},
        {"foo()", "unknown function 'foo()'"},
        {"hostname(1)", "hostname() takes 0 arguments, 1 given"},
        {"env()", "env() takes 1 argument, 0 given"},
        {"nosuch->f()", "unknown instance 'nosuch'"},
        {"$", "a field name must follow '$'"},
        {"(1", "unexpected end where ')' should close '('"},
        {"1 2", "unexpected number at column 3 after the expression"},
        {"bare", "unknown word 'bare'"},
        {R"("a";)", "unexpected ';' at column 4"},
        {"hostname(", "unexpected end where an expression should be"},
        {"env(\"A\" \"B\")", "where ',' or ')' should follow an argument"},
        {"@", "unexpected character '@' at column 1"},
        {"\"a\" + \x01", "unexpected byte 0x01"},
        {std::string(300, '(') + "1" + std::string(300, ')'), "nested too deeply"},
        {[] {
             // Nesting is limited for chains as well as for parentheses: each further + $a deepens
             // the tree, and a field, unlike a constant, cannot be folded away.
             std::string s = "$a";
             for (int i = 0; i < 300; ++i)
                 s += " + $a";
             return s;
         }(),
         "nested too deeply"},
    };
    Pool pool;
    for (const FailCase &c : cases) {
        // The nested cases run to hundreds of characters, so the trace shows just their beginning.
        SCOPED_TRACE(c.text.substr(0, 40));
        qztest::log_capture log;
        EXPECT_EQ(qz_expr_parse(nullptr, c.text.c_str(), pool.p, "f.conf", 7, 0), nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find("f.conf:7: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
    // Null text gives null as well, like an empty expression.
    EXPECT_EQ(qz_expr_parse(nullptr, nullptr, pool.p, "f.conf", 7, 0), nullptr);
}

struct EvalCase {
    const char *text;
    bool with_record;
    // This also picks the branch below: null means that evaluation must raise, and then raised
    // must be set.
    const char *value;  /* "<undef>" when undefined; NULL when it must raise */
    const char *raised; /* part of the message when it raises */
};

TEST(Expr, EvaluatesAgainstARecordOrRaises)
{
    // Both variables are put into a known state first, so the env() cases do not depend on the
    // environment of the test run.
    setenv("QZ_LANG_TEST_VAR", "from env", 1);
    unsetenv("QZ_LANG_TEST_UNSET");
    // An undefined operand makes a sum undefined without raising, while env() raises on an
    // undefined argument. Types that a field hides from the parser are checked here: $s + 1
    // parses, then raises once $s turns out to be a string.
    const EvalCase cases[] = {
        {"$s", true, "str", nullptr},
        {"$s", false, "<undef>", nullptr},
        {"$missing", true, "<undef>", nullptr},
        {R"($s + "!" + $s)", true, "str!str", nullptr},
        {"$n + 1", true, "6", nullptr},
        {R"($missing + "x")", true, "<undef>", nullptr},
        {R"("x" + $missing)", true, "<undef>", nullptr},
        {"$big + 1", true, nullptr, "integer overflow"},
        {"$s + 1", true, nullptr, "cannot add string and integer"},
        {R"($n + "x")", true, nullptr, "cannot add integer and string"},
        {"$flag + $flag", true, nullptr, "cannot add boolean and boolean"},
        {R"(env("QZ_LANG_TEST_VAR"))", false, "from env", nullptr},
        {R"(env("QZ_LANG_TEST_UNSET"))", false, "<undef>", nullptr},
        {"env($n)", true, nullptr, "env() needs a string, found integer"},
        {"env($missing)", true, nullptr, "env() needs a string, found undef"},
        {R"("ab" + 'cd')", false, "abcd", nullptr},
    };
    Pool pool;
    qz_record_t *record = qz_record_new();
    qz_record_set_string(record, "s", "str");
    qz_record_set_integer(record, "n", 5);
    // The highest 64-bit integer, so that adding 1 must overflow.
    qz_record_set_integer(record, "big", INT64_MAX);
    qz_record_set_boolean(record, "flag", 1);
    for (const EvalCase &c : cases) {
        SCOPED_TRACE(c.text);
        qz_expr_t *e = qz_expr_parse(nullptr, c.text, pool.p, "f.conf", 9, 0);
        ASSERT_NE(e, nullptr);
        qz_expr_eval_ctx_t ctx;
        qz_expr_eval_ctx_make(&ctx, c.with_record ? record : nullptr, nullptr, nullptr);
        // Zeroed first, because a raise can come before anything is stored and the value is killed
        // in either case.
        qz_value_t v{};
        // raised() catches the exception here, so the context is destroyed whether or not
        // evaluation succeeded.
        auto msg = qztest::raised([&] { qz_expr_evaluate(&ctx, &v, e); });
        qz_expr_eval_ctx_destroy(&ctx);
        if (c.value == nullptr) {
            ASSERT_TRUE(msg.has_value());
            EXPECT_NE(msg->find(c.raised), std::string::npos) << *msg;
        } else {
            ASSERT_FALSE(msg.has_value()) << *msg;
            EXPECT_EQ(text_of(v), c.value);
        }
        qz_value_kill(&v);
    }
    qz_record_free(record);
}

TEST(Expr, HostNameIsTheHostsName)
{
    Pool pool;
    for (const char *fn : {"hostname()", "hostname_fqdn()"}) {
        qz_expr_t *e = qz_expr_parse(nullptr, fn, pool.p, "f.conf", 1, 0);
        ASSERT_NE(e, nullptr);
        qz_expr_eval_ctx_t ctx;
        qz_expr_eval_ctx_make(&ctx, nullptr, nullptr, nullptr);
        qz_value_t v{};
        qz_expr_evaluate(&ctx, &v, e);
        const brolk_t *b = brolk_get();
        // The names differ from machine to machine, so they are compared with what the running
        // core holds.
        EXPECT_EQ(text_of(v), std::string(fn) == "hostname()" ? b->hostname : b->hostname_fqdn);
        qz_value_kill(&v);
    }
}

// Two instances of the test plug-in: functions are found in the caller's own
// exports or in another instance's, and get the exporting instance as module.
class ExportedFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.Load(std::string("ModuleDir ") + QZ_TEST_PLUGIN_DIR +
                             "\n<Input a>\n Module rt_exports\n</Input>\n<Input b>\n Module rt_exports\n</Input>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        // Looked up once the host has started; the tests pass it as the calling module, both to
        // the parser and to the context.
        a = run.Module("a");
    }

    qztest::HostRun run;
    qz_module_t *a = nullptr;
    // Declared last and so destroyed first: the trees go while the host and its modules are still
    // there.
    Pool pool;
};

TEST_F(ExportedFunctions, CallsReachTheExporterWithTheCallerInTheContext)
{
    // who() answers with exporter and caller, so b->who() called from a gives "b/a". Nothing has
    // called bump() on this host, so b->bumps() is 0 and the sum 1.
    const struct {
        const char *text;
        int rettype;
        const char *value;
    } cases[] = {
        {"who()", QZ_VALUE_TYPE_STRING, "a/a"},
        {"b->who()", QZ_VALUE_TYPE_STRING, "b/a"},
        {"b->who() + \"|\" + who()", QZ_VALUE_TYPE_STRING, "b/a|a/a"},
        {"b->bumps() + 1", QZ_VALUE_TYPE_INTEGER, "1"},
        {"echo($s + \"!\")", QZ_VALUE_TYPE_STRING, "rec!"},
    };
    qz_record_t *record = qz_record_new();
    qz_record_set_string(record, "s", "rec");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qz_expr_t *e = qz_expr_parse(a, c.text, pool.p, "f.conf", 2, 0);
        ASSERT_NE(e, nullptr);
        // A call must stay a call after parsing: who() has no arguments at all and still may not
        // be folded into a constant.
        EXPECT_NE(e->type, QZ_EXPR_TYPE_VALUE);
        EXPECT_EQ(e->rettype, c.rettype);
        qz_expr_eval_ctx_t ctx;
        qz_expr_eval_ctx_make(&ctx, record, a, nullptr);
        qz_value_t v{};
        qz_expr_evaluate(&ctx, &v, e);
        EXPECT_EQ(text_of(v), c.value);
        qz_value_kill(&v);
    }
    qz_record_free(record);
}

TEST_F(ExportedFunctions, BadCallsAreRefused)
{
    // bump() does exist in the plug-in, but as a procedure, and an expression can call functions
    // alone. The type of a constant argument is known at once, so echo(1) fails while parsing.
    const FailCase cases[] = {
        {"b->nosuch()", "instance 'b' exports no function 'nosuch()'"},
        {"b->bump()", "instance 'b' exports no function 'bump()'"},
        {"who(1)", "who() takes 0 arguments, 1 given"},
        {"echo(1)", "argument 1 of echo() must be string, found integer"},
        {"b->", "unexpected end where a function name should follow '->'"},
    };
    for (const FailCase &c : cases) {
        SCOPED_TRACE(c.text);
        qztest::log_capture log;
        EXPECT_EQ(qz_expr_parse(a, c.text.c_str(), pool.p, "f.conf", 4, 0), nullptr);
        // Stricter than the table of bad texts above: the reason must follow directly after the
        // place.
        EXPECT_NE(log.text().find("f.conf:4: " + std::string(c.reason)), std::string::npos) << log.text();
    }
}

TEST_F(ExportedFunctions, AFunctionThatRaisesMakesTheEvaluationRaise)
{
    // Parsing succeeds, since that boom() raises shows up when it is called and not before.
    qz_expr_t *e = qz_expr_parse(a, "\"x\" + b->boom()", pool.p, "f.conf", 5, 0);
    ASSERT_NE(e, nullptr);
    qz_expr_eval_ctx_t ctx;
    qz_expr_eval_ctx_make(&ctx, nullptr, a, nullptr);
    qz_value_t v{};
    auto msg = qztest::raised([&] { qz_expr_evaluate(&ctx, &v, e); });
    qz_value_kill(&v);
    ASSERT_TRUE(msg.has_value());
    // The whole message is compared: the function's own text arrives with nothing added by the
    // evaluation around it.
    EXPECT_EQ(*msg, "boom in b");
}

}  // namespace
