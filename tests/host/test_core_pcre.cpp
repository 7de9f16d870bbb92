/*
 * Checks the qz_pcre functions, a layer over PCRE2, by compiling patterns, matching them and
 * reading group offsets or compile errors. Compiled ties a pattern to its match data: the
 * constructor makes both, group runs one match and cuts a group out of the subject, and the
 * destructor frees them. Where options, lengths or start offsets matter, the tests call the
 * functions directly.
 */
#include "qz/pcre.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Compiled {
    explicit Compiled(const char *pattern)
    {
        re = qz_pcre_compile(pattern, -1, 0, err, sizeof err, &erroff);
        // After a failed compile md stays null, and the destructor hands null to both free
        // functions, which must accept it.
        if (re != nullptr)
            md = qz_pcre_match_data_create_from_pattern(re);
    }
    ~Compiled()
    {
        qz_pcre_match_free(md);
        qz_pcre_free(re);
    }
    // Group g of the first match in subject, or nothing.
    std::string group(const std::string &subject, int g, bool *matched = nullptr)
    {
        int rc = qz_pcre_match(re, subject.c_str(), -1, 0, 0, md);
        if (matched != nullptr)
            *matched = rc > 0;
        // rc is one more than the highest group that took part, and negative when nothing matched,
        // so this covers both cases. For "x[12][3]" and kIndex rc is 2, and group 1 has offsets 2
        // and 4, giving "12".
        if (rc <= g)
            return "<none>";
        size_t *ov = qz_pcre_get_ovector_pointer(md);
        return subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    // A copy would free the same pattern and match data twice.
    Compiled(const Compiled &) = delete;
    Compiled &operator=(const Compiled &) = delete;

    pcre2_code *re = nullptr;
    pcre2_match_data *md = nullptr;
    char err[512] = "";
    size_t erroff = 0;
};

// The path-step patterns of the JSON path extraction.
const char *const kDescendant = "^\\.\\.(.+?)(\\.|\\['|$)";
const char *const kBracket = "^\\.*\\['([^'\\[\\]]+?)'\\](\\[[0-9]+\\])*";
// The lazy group ends at the first dot, [' or end of text. A [ without a quote does not end it, so
// ".list[0]" gives "list[0]".
const char *const kDotted = "^\\.(.+?)(\\.|\\['|$)";
const char *const kIndex = "\\[([0-9]+)\\]";

TEST(Pcre, MatchesGroups)
{
    struct Case {
        const char *pattern, *subject;
        int group;
        const char *want;  // "<none>" when it must not match
    };
    static const Case cases[] = {
        {kDescendant, "..flag", 1, "flag"},  {kDescendant, "..a.b", 1, "a"},
        {kDescendant, ".flag", 1, "<none>"}, {kBracket, "['obj']['flag']", 1, "obj"},
        {kBracket, ".['o b'][2]", 1, "o b"}, {kBracket, "['o'b']", 1, "<none>"},
        {kDotted, ".list[0]", 1, "list[0]"}, {kDotted, ".a['b']", 1, "a"},
        {kIndex, "list[0]", 1, "0"},         {kIndex, "x[12][3]", 1, "12"},
        {kIndex, "x[-1]", 1, "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
        Compiled re(c.pattern);
        ASSERT_NE(re.re, nullptr) << re.err;
        ASSERT_NE(re.md, nullptr);
        EXPECT_EQ(re.group(c.subject, c.group), c.want);
    }
}

TEST(Pcre, LengthsAndStartOffsets)
{
    Compiled re("b+");
    ASSERT_NE(re.re, nullptr);
    const char subject[] = "abba\0bbb";
    // An explicit length reaches past a NUL; -1 stops at it.
    EXPECT_GT(qz_pcre_match(re.re, subject, sizeof subject - 1, 5, 0, re.md), 0);
    // Offset 3 is the last a of "abba", with no b between it and the NUL; offset 1 finds "bb",
    // which ends at 3.
    EXPECT_LT(qz_pcre_match(re.re, subject, -1, 3, 0, re.md), 0);
    EXPECT_GT(qz_pcre_match(re.re, subject, -1, 1, 0, re.md), 0);
    EXPECT_EQ(qz_pcre_get_ovector_pointer(re.md)[1], 3u);

    char err[64];
    size_t off = 9;
    // Read in full, the unmatched ) would make this pattern fail to compile.
    pcre2_code *counted = qz_pcre_compile("a)b", 1, 0, err, sizeof err, &off);
    ASSERT_NE(counted, nullptr);  // only "a" is read
    qz_pcre_free(counted);
    pcre2_code *caseless = qz_pcre_compile("ABC", -1, PCRE2_CASELESS, err, sizeof err, &off);
    ASSERT_NE(caseless, nullptr);
    pcre2_match_data *md = qz_pcre_match_data_create_from_pattern(caseless);
    EXPECT_GT(qz_pcre_match(caseless, "xabc", -1, 0, 0, md), 0);
    qz_pcre_match_free(md);
    qz_pcre_free(caseless);
}

TEST(Pcre, CompileErrorsGiveTextAndOffset)
{
    struct Case {
        const char *pattern;
        size_t offset;
        const char *text;
    };
    static const Case cases[] = {
        {"(", 1, "missing closing parenthesis"},
        {"a[b", 3, "missing terminating ] for character class"},
        {"*a", 0, "quantifier does not follow a repeatable item"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pattern);
        Compiled re(c.pattern);
        EXPECT_EQ(re.re, nullptr);
        EXPECT_EQ(re.erroff, c.offset);
        EXPECT_STREQ(re.err, c.text);
    }
    // A short buffer still ends in a NUL; NULL arguments are refused, not followed.
    char small[8];
    size_t off = 0;
    // Eight bytes hold seven characters of the error text and the NUL.
    EXPECT_EQ(qz_pcre_compile("(", -1, 0, small, sizeof small, &off), nullptr);
    EXPECT_EQ(std::string(small).size(), sizeof small - 1);
    EXPECT_EQ(qz_pcre_compile(nullptr, -1, 0, small, sizeof small, &off), nullptr);
    EXPECT_LT(qz_pcre_match(nullptr, "a", -1, 0, 0, nullptr), 0);
    qz_pcre_match_free(nullptr);
    qz_pcre_free(nullptr);
}

}  // namespace
