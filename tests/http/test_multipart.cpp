// The multipart parser's callback sequence, fed whole and split at every byte,
// and where it stops on bodies that break the syntax.
#include "qz/multipart.h"

#include "http_test_util.h"
#include "multipart_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the multipart parser through callbacks that write each event as text into a Recorder,
// which the parser carries as its user data. Feed runs a body in one or two calls, and
// ReadInPieces runs it in many and rebuilds parts and headers from the events. How data is cut
// into callbacks depends on how the input was cut, so Joined merges neighbouring pieces before a
// comparison. Two tests look at the raw pieces and at resuming after a callback stop.
struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> pieces;  // raw part data pieces, as delivered
    std::string fail_on;              // an event name that returns non-zero once
};

Recorder *rec(multipart_parser *p)
{
    // The recorder must be set on the parser before the first execute, since every callback goes
    // through this pointer.
    return static_cast<Recorder *>(multipart_parser_get_data(p));
}

int add(multipart_parser *p, std::string ev)
{
    Recorder *r = rec(p);
    // The name is matched as a prefix, so "value:" catches "value:1". An empty fail_on never
    // matches.
    bool fail = !r->fail_on.empty() && ev.rfind(r->fail_on, 0) == 0;
    // Clearing the name makes the stop happen once, which lets a later call on the same parser run
    // to the end.
    if (fail)
        r->fail_on.clear();
    // The event is recorded even when the callback reports failure, so the last entry shows where
    // the run stopped.
    r->events.push_back(std::move(ev));
    return fail ? 1 : 0;
}

// Events that carry bytes are written as a kind, a colon and the bytes, the others as a bare word.
// Joined relies on that difference. The bytes come with a length and no terminator, hence the
// two-argument string.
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
            // Only empty data is dropped. An empty header name or value stays visible, because it
            // would tell something about the syntax.
            if (kind == "data:" && e.size() == colon + 1)
                continue;
            // Only the last entry is looked at, so "data:a", "data:b" become "data:ab", while the
            // data of two parts stays apart because "end" stands between.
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
    // One entry for each execute call: the number of bytes it accepted.
    std::vector<size_t> returned;
    Recorder r;
};

// The boundary is passed with its two leading hyphens, so "--b" stands for the parameter value b.
Outcome Feed(const std::string &boundary, const std::string &body, size_t split)
{
    Outcome run;
    multipart_parser *p = multipart_parser_init(boundary.c_str(), &kCallbacks);
    multipart_parser_set_data(p, &run.r);
    // A split of 0 makes this an empty call before the whole body. A split at the full size makes
    // it the only call.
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
    // The events are those left after joining. In the case with partial boundaries, "\r\n--x"
    // matches the delimiter up to the hyphens and then fails, so the bytes held back must come out
    // as data. Without a final delimiter everything is still consumed, but neither "end" nor
    // "body_end" is reported.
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
            // The counts of both calls must add up to the whole body, which includes the epilogue
            // that raises no event.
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
    // The stop is the offset of the first byte that cannot be accepted. In "--b\rx" the boundary
    // takes 0 to 2 and the CR 3, so the x at 4 stops it. In the last case the blanks at 13 and 14
    // are allowed padding after the delimiter, and the z at 15 is what breaks it.
    static const Broken cases[] = {
        {"LF missing after CR", "--b\rx", 4},
        {"blank in a header name", "--b\r\nA B: v\r\n", 6},
        {"control character in a header name", "--b\r\nA\x01: v\r\n", 6},
        {"header line ends in CR without LF", "--b\r\nA: v\rx", 10},
        {"delimiter followed by another byte", "--b\r\n\r\nx\r\n--bz", 13},
        {"single hyphen closing", "--b\r\n\r\nx\r\n--b-x", 14},
        {"padding then another byte", "--b\r\n\r\nx\r\n--b  z", 15},
    };
    for (const Broken &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome run = Feed("--b", c.body, c.body.size());
        EXPECT_EQ(run.returned[0], c.stop);
    }
}

// Parts and their header fields as the callbacks report them, runs joined.
struct Read {
    // The two lists run in step: headers at an index belong to the part at the same index.
    std::vector<std::string> parts;
    std::vector<std::vector<std::string>> headers;
    size_t consumed = 0;
};

Read ReadInPieces(const std::string &body, const std::vector<size_t> &pieces)
{
    Recorder r;
    multipart_parser *p = multipart_parser_init("--b", &kCallbacks);
    multipart_parser_set_data(p, &r);
    Read out;
    for (size_t at = 0, i = 0; at < body.size(); i++) {
        // The last size in the list repeats until the body is used up: {3} on 17 bytes gives five
        // pieces of 3 and one of 2. The list needs at least one entry, and the last must be above
        // zero or the loop would not end.
        size_t n = std::min(pieces[std::min(i, pieces.size() - 1)], body.size() - at);
        out.consumed += multipart_parser_execute(p, body.data() + at, n);
        // Moves on by the size fed and not by the count returned, so a parser that stops early
        // shows up as a consumed total below the body size.
        at += n;
    }
    multipart_parser_free(p);
    // Joining first guarantees one "name:" and one "value:" event for a field however it was cut.
    // The name opens an entry ending in ": " and the value is appended to that same entry.
    for (const std::string &e : Joined(r.events)) {
        if (e == "begin") {
            out.parts.emplace_back();
            out.headers.emplace_back();
        } else if (e.rfind("name:", 0) == 0) {
            out.headers.back().push_back(e.substr(5) + ": ");
        } else if (e.rfind("value:", 0) == 0) {
            out.headers.back().back() += e.substr(6);
        } else if (e.rfind("data:", 0) == 0) {
            out.parts.back() += e.substr(5);
        }
    }
    return out;
}

TEST(Multipart, BodiesOfRealEncodersReadAsPythonReadsThem)
{
    for (const httptest::MultipartCase &c : httptest::EncoderBodies()) {
        SCOPED_TRACE(c.name);
        for (const httptest::Split &s : httptest::Splits(c.body.size())) {
            SCOPED_TRACE(s.name);
            Read got = ReadInPieces(c.body, s.pieces);
            EXPECT_EQ(got.consumed, c.body.size());
            EXPECT_EQ(got.parts, c.parts);
            EXPECT_EQ(got.headers, c.headers);
        }
    }
    // A body that never reaches its first delimiter is all preamble.
    const std::string preamble = "--c\r\nx--b\r\n--bx\r\n";
    // The boundary occurs twice here without opening a part: once in the middle of a line, and
    // once at its start but followed by another byte.
    Read none = ReadInPieces(preamble, {3});
    EXPECT_EQ(none.consumed, preamble.size());
    EXPECT_TRUE(none.parts.empty());
}

TEST(Multipart, DataBeforeACrArrivesAsItsOwnPiece)
{
    // The 17 is the full length, so this is a single call. A CR may begin a delimiter, so the data
    // before it is handed over first. The CR follows by itself once the b shows that it was data,
    // and the CRLF before the real delimiter is never reported.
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
    // On a callback stop the returned offset is that of the byte being handled, here 9, and not of
    // the next one.
    EXPECT_EQ(at, body.find("1\r\n") + 1);  // the CR that ends the value
    EXPECT_EQ(r.events.back(), "value:1");
    // That byte is already dealt with, so the run resumes one past it, at the LF. Feeding the CR
    // again would put a second one into the header line.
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
    // The length decides, not the pointer: three readable bytes with length 0 raise no event.
    EXPECT_EQ(multipart_parser_execute(p, "--b", 0), 0u);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(p->state, 2);
    multipart_parser_free(p);
    // An empty or null boundary gives no parser, so there is nothing to free afterwards.
    EXPECT_EQ(multipart_parser_init("", &kCallbacks), nullptr);
    EXPECT_EQ(multipart_parser_init(nullptr, &kCallbacks), nullptr);
}

TEST(Multipart, NoCallbacksStillWalksTheBody)
{
    // A null callback table is allowed, and the body is still checked and counted to its end. User
    // data that was never set reads as null.
    multipart_parser *p = multipart_parser_init("--b", nullptr);
    std::string body = "--b\r\nA: 1\r\n\r\nxy\r\n--b--";
    EXPECT_EQ(multipart_parser_execute(p, body.data(), body.size()), body.size());
    EXPECT_EQ(multipart_parser_get_data(p), nullptr);
    multipart_parser_free(p);
}

}  // namespace
