// The multipart parser's callback sequence, fed whole and split at every byte,
// and where it stops on bodies that break the syntax.
#include "qz/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> pieces;  // raw part data pieces, as delivered
    std::string fail_on;              // an event name that returns non-zero once
};

Recorder *rec(multipart_parser *p)
{
    return static_cast<Recorder *>(multipart_parser_get_data(p));
}

int add(multipart_parser *p, std::string ev)
{
    Recorder *r = rec(p);
    bool fail = !r->fail_on.empty() && ev.rfind(r->fail_on, 0) == 0;
    if (fail)
        r->fail_on.clear();
    r->events.push_back(std::move(ev));
    return fail ? 1 : 0;
}

const multipart_callbacks kCallbacks = {
    .on_header_field = [](multipart_parser *p, const char *at,
                          size_t n) { return add(p, "name:" + std::string(at, n)); },
    .on_header_value = [](multipart_parser *p, const char *at,
                          size_t n) { return add(p, "value:" + std::string(at, n)); },
    .on_part_data =
        [](multipart_parser *p, const char *at, size_t n) {
            rec(p)->pieces.emplace_back(at, n);
            return add(p, "data:" + std::string(at, n));
        },
    .on_part_data_begin = [](multipart_parser *p) { return add(p, "begin"); },
    .on_headers_complete = [](multipart_parser *p) { return add(p, "headers"); },
    .on_part_data_end = [](multipart_parser *p) { return add(p, "end"); },
    .on_body_end = [](multipart_parser *p) { return add(p, "body_end"); },
};

// Joins runs of one kind reported in several pieces and drops empty data pieces,
// so that split and whole runs compare equal.
std::vector<std::string> Joined(const std::vector<std::string> &events)
{
    std::vector<std::string> out;
    for (const std::string &e : events) {
        size_t colon = e.find(':');
        if (colon != std::string::npos) {
            std::string kind = e.substr(0, colon + 1);
            if (kind == "data:" && e.size() == colon + 1)
                continue;
            if (!out.empty() && out.back().rfind(kind, 0) == 0) {
                out.back() += e.substr(colon + 1);
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

struct Outcome {
    std::vector<size_t> returned;
    Recorder r;
};

Outcome Feed(const std::string &boundary, const std::string &body, size_t split)
{
    Outcome run;
    multipart_parser *p = multipart_parser_init(boundary.c_str(), &kCallbacks);
    multipart_parser_set_data(p, &run.r);
    run.returned.push_back(multipart_parser_execute(p, body.data(), split));
    if (split < body.size())
        run.returned.push_back(multipart_parser_execute(p, body.data() + split, body.size() - split));
    multipart_parser_free(p);
    return run;
}

struct Body {
    const char *name;
    std::string body;
    std::vector<std::string> events;
};

const std::vector<Body> &WellFormed()
{
    static const std::vector<Body> cases = {
        {"one part",
         "--b\r\nA: 1\r\n\r\nxy\r\n--b--",
         {"begin", "name:A", "value:1", "headers", "data:xy", "end", "body_end"}},
        {"two parts, blanks before values, epilogue ignored",
         "--b\r\nContent-Type:   text/plain\r\nX-Y: z z\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\nafter",
         {"begin", "name:Content-Type", "value:text/plain", "name:X-Y", "value:z z", "headers", "data:one", "end",
          "begin", "headers", "data:two", "end", "body_end"}},
        {"empty part", "--b\r\n\r\n\r\n--b--", {"begin", "headers", "end", "body_end"}},
        {"CR, LF and partial boundaries inside the data",
         "--b\r\n\r\na\rb\r\nc\r\n-d\r\n--x\n\r\n--b--",
         {"begin", "headers", "data:a\rb\r\nc\r\n-d\r\n--x\n", "end", "body_end"}},
        {"boundary text mid-line is data",
         "--b\r\n\r\nx--b\r\n--b--",
         {"begin", "headers", "data:x--b", "end", "body_end"}},
        {"no final delimiter", "--b\r\nA: 1\r\n\r\nxy", {"begin", "name:A", "value:1", "headers", "data:xy"}},
    };
    return cases;
}

TEST(Multipart, WellFormedBodiesSplitAtEveryByte)
{
    for (const Body &c : WellFormed()) {
        SCOPED_TRACE(c.name);
        for (size_t split = 0; split <= c.body.size(); split++) {
            Outcome run = Feed("--b", c.body, split);
            size_t total = 0;
            for (size_t n : run.returned)
                total += n;
            EXPECT_EQ(total, c.body.size()) << "split " << split;
            EXPECT_EQ(Joined(run.r.events), c.events) << "split " << split;
        }
    }
}

struct Broken {
    const char *name;
    std::string body;
    size_t stop;
};

TEST(Multipart, StopsAtTheByteThatBreaksTheSyntax)
{
    static const Broken cases[] = {
        {"does not start with the boundary", "--c\r\n", 2},
        {"preamble before the first delimiter", "x--b\r\n", 0},
        {"no CR after the first delimiter", "--bx\r\n", 3},
        {"LF missing after CR", "--b\rx", 4},
        {"digit in a header name", "--b\r\nA1: v\r\n", 6},
        {"underscore in a header name", "--b\r\nA_B: v\r\n", 6},
        {"header line ends in CR without LF", "--b\r\nA: v\rx", 10},
        {"delimiter followed by another byte", "--b\r\n\r\nx\r\n--bz", 13},
        {"single hyphen closing", "--b\r\n\r\nx\r\n--b-x", 14},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Feed("--b", c.body, c.body.size());
        EXPECT_EQ(run.returned[0], c.stop);
    }
}

TEST(Multipart, DataBeforeACrArrivesAsItsOwnPiece)
{
    Outcome run = Feed("--b", "--b\r\n\r\na\rb\r\n--b--", 17);
    std::vector<std::string> want = {"a", "\r", "b"};
    EXPECT_EQ(run.r.pieces, want);
}

TEST(Multipart, CallbackStopHaltsTheRunAndALaterCallGoesOn)
{
    std::string body = "--b\r\nA: 1\r\n\r\nxy\r\n--b--";
    Recorder r;
    r.fail_on = "value:";
    multipart_parser *p = multipart_parser_init("--b", &kCallbacks);
    multipart_parser_set_data(p, &r);
    size_t at = multipart_parser_execute(p, body.data(), body.size());
    EXPECT_EQ(at, body.find("1\r\n") + 1);  // the CR that ends the value
    EXPECT_EQ(r.events.back(), "value:1");
    size_t rest = multipart_parser_execute(p, body.data() + at + 1, body.size() - at - 1);
    EXPECT_EQ(rest, body.size() - at - 1);
    std::vector<std::string> want = {"begin", "name:A", "value:1", "headers", "data:xy", "end", "body_end"};
    EXPECT_EQ(Joined(r.events), want);
    multipart_parser_free(p);
}

TEST(Multipart, EmptyInputAndBadBoundaries)
{
    multipart_parser *p = multipart_parser_init("--b", &kCallbacks);
    Recorder r;
    multipart_parser_set_data(p, &r);
    EXPECT_EQ(multipart_parser_execute(p, "--b", 0), 0u);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(p->state, 2);
    multipart_parser_free(p);
    EXPECT_EQ(multipart_parser_init("", &kCallbacks), nullptr);
    EXPECT_EQ(multipart_parser_init(nullptr, &kCallbacks), nullptr);
}

TEST(Multipart, NoCallbacksStillWalksTheBody)
{
    multipart_parser *p = multipart_parser_init("--b", nullptr);
    std::string body = "--b\r\nA: 1\r\n\r\nxy\r\n--b--";
    EXPECT_EQ(multipart_parser_execute(p, body.data(), body.size()), body.size());
    EXPECT_EQ(multipart_parser_get_data(p), nullptr);
    multipart_parser_free(p);
}

}  // namespace
