/* The host's configuration file: global directives, module blocks, routes. */
#define QZ_LOGMODULE 3
#include "runtime.h"

#include <string_view>
#include <strings.h>

namespace qzrt {
namespace {

// Turns the text of a configuration file into a RawConfig in one pass over its lines. config_parse
// keeps two cursors, the open block and the schedule open inside it, and they decide where a
// directive goes: into the schedule, into the block, or through global_directive into the globals.
// Block directives are stored as raw keyword and argument text without a check of their meaning;
// global ones are checked and converted on the spot. The first error throws a ConfigError with
// file and line, so a caller gets a full result or none.
bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's text and is good only as long as that text. Counting \r
// as blank is what makes lines ending in CRLF work.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Views have no closing zero, hence the length test first and the bounded compare: "Input" matches
// "INPUT" but not "Inputs".
bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Joins texts; GCC 12 at -O3 warns falsely (restrict) on "literal" + std::string.
template <typename... T>
std::string cat(const T &...parts)
{
    std::string s;
    (s.append(std::string_view(parts)), ...);
    return s;
}

[[noreturn]] void fail(const std::string &file, int line, std::string message)
{
    throw ConfigError{file, line, std::move(message)};
}

// Takes off one pair of equal quotes. The size test keeps a lone quote character as it is, and
// text whose ends differ stays whole too.
std::string unquote(std::string_view s)
{
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return std::string(s);
}

// Blanks, commas and '=' are refused, so a name can stand in a route's Path, where commas and =>
// separate the names.
bool valid_name(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok)
            return false;
    }
    return true;
}

const char *kind_word(RawBlock::Kind k)
{
    switch (k) {
    case RawBlock::Input:
        return "Input";
    case RawBlock::Output:
        return "Output";
    default:
        return "Route";
    }
}

bool kind_of(std::string_view word, RawBlock::Kind &k)
{
    if (iequals(word, "Input"))
        k = RawBlock::Input;
    else if (iequals(word, "Output"))
        k = RawBlock::Output;
    else if (iequals(word, "Route"))
        k = RawBlock::Route;
    else
        return false;
    return true;
}

// 0 means no such word; global_directive relies on that to refuse the value.
int parse_level(std::string_view v)
{
    static const struct {
        const char *word;
        int level;
    } levels[] = {{"DEBUG", QZ_LOGLEVEL_DEBUG},
                  {"INFO", QZ_LOGLEVEL_INFO},
                  {"WARNING", QZ_LOGLEVEL_WARNING},
                  {"ERROR", QZ_LOGLEVEL_ERROR}};
    for (const auto &l : levels)
        if (iequals(v, l.word))
            return l.level;
    return 0;
}

bool parse_seconds(std::string_view v, int64_t &out)
{
    // Nine digits at the most, 999999999, still fit 64 bits once the seconds are turned into
    // microseconds. Signs, blanks and an empty text are refused, and out is set only on success.
    if (v.empty() || v.size() > 9)
        return false;
    int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

bool parse_bool(std::string_view v, int &out)
{
    if (iequals(v, "TRUE"))
        out = 1;
    else if (iequals(v, "FALSE"))
        out = 0;
    else
        return false;
    return true;
}

void global_directive(const std::string &file, const RawDirective &d, Globals &g)
{
    // A new keyword must stand both here and in the chain below: with this entry alone it would be
    // accepted and do nothing.
    static const char *const known[] = {"ModuleDir", "CacheDir",    "LogFile",
                                        "LogLevel",  "IdleTimeout", "EscapeGlobPatterns"};
    bool found = false;
    for (const char *k : known)
        found = found || iequals(d.keyword, k);
    if (!found)
        fail(file, d.line, "unknown global directive '" + d.keyword + "'");
    if (d.args.empty())
        fail(file, d.line, "'" + d.keyword + "' needs a value");
    // Errors below quote d.args, the text as written with its quotes, while v is the bare value. A
    // repeated directive overwrites the earlier value.
    std::string v = unquote(d.args);
    if (iequals(d.keyword, "ModuleDir")) {
        g.moduledir = v;
    } else if (iequals(d.keyword, "CacheDir")) {
        g.cachedir = v;
    } else if (iequals(d.keyword, "LogFile")) {
        g.logfile = v;
    } else if (iequals(d.keyword, "LogLevel")) {
        int level = parse_level(v);
        if (level == 0)
            fail(file, d.line, "invalid LogLevel '" + d.args + "' (DEBUG, INFO, WARNING or ERROR expected)");
        g.loglevel = level;
    } else if (iequals(d.keyword, "IdleTimeout")) {
        int64_t secs;
        if (!parse_seconds(v, secs))
            fail(file, d.line, "invalid IdleTimeout '" + d.args + "' (seconds expected)");
        g.idle_timeout = secs;
    } else if (iequals(d.keyword, "EscapeGlobPatterns")) {
        int on;
        if (!parse_bool(v, on))
            fail(file, d.line, "invalid EscapeGlobPatterns '" + d.args + "' (TRUE or FALSE expected)");
        g.escape_glob_patterns = on;
    }
}

}  // namespace

std::string ConfigError::text() const
{
    if (line > 0)
        return file + ":" + std::to_string(line) + ": " + message;
    return file + ": " + message;
}

RawConfig config_parse(const std::string &text, const std::string &filename)
{
    RawConfig config;
    config.file = filename;
    // Points into config.blocks. A push_back could move the blocks, but a new block is refused
    // while one is open, so the pointer is not used after such a move. sched relies on the same
    // rule for open->schedules.
    RawBlock *open = nullptr;
    RawSchedule *sched = nullptr; /* open inside `open` */
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        // The last line may lack its newline, and a newline at the end of the text yields no extra
        // line. Blank and comment lines are counted as well, so lineno matches what an editor
        // shows.
        size_t nl = text.find('\n', pos);
        std::string_view raw(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        ++lineno;
        std::string_view line = trim(raw);
        // '#' starts a comment only as the first non-blank character; further on it is part of the
        // arguments.
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '<') {
            if (line.back() != '>')
                fail(filename, lineno, cat("'>' missing at the end of '", line, "'"));
            std::string_view inner = trim(line.substr(1, line.size() - 2));
            if (iequals(inner, "Schedule")) {
                if (open == nullptr || open->kind == RawBlock::Route)
                    fail(filename, lineno, "<Schedule> belongs inside an Input or Output block");
                if (sched != nullptr)
                    fail(filename, lineno, "<Schedule> inside <Schedule>");
                open->schedules.push_back(RawSchedule{lineno, {}});
                sched = &open->schedules.back();
                continue;
            }
            if (!inner.empty() && inner.front() == '/') {
                std::string_view word = trim(inner.substr(1));
                if (iequals(word, "Schedule")) {
                    if (sched == nullptr)
                        fail(filename, lineno, "</Schedule> without an open <Schedule>");
                    sched = nullptr;
                    continue;
                }
                // An inner schedule must be closed first; otherwise sched would stay set after its
                // block had been closed.
                if (sched != nullptr)
                    fail(filename, lineno, cat("</", word, "> does not close <Schedule>"));
                RawBlock::Kind k;
                if (!kind_of(word, k))
                    fail(filename, lineno, cat("unknown block type '", word, "'"));
                if (open == nullptr)
                    fail(filename, lineno, cat("</", word, "> without an open block"));
                if (open->kind != k)
                    fail(filename, lineno,
                         cat("</", word, "> does not close <", kind_word(open->kind), " ", open->name, ">"));
                open = nullptr;
                continue;
            }
            // Splits at the first blank: "Input  in1" gives the word Input and the name in1, while
            // "Input" alone gives an empty name that valid_name refuses.
            size_t sp = 0;
            while (sp < inner.size() && !is_blank(inner[sp]))
                ++sp;
            std::string_view word = inner.substr(0, sp);
            std::string_view name = trim(inner.substr(sp));
            RawBlock::Kind k;
            if (!kind_of(word, k))
                fail(filename, lineno, cat("unknown block type '", word, "'"));
            if (open != nullptr)
                fail(filename, lineno, cat("<", word, "> inside <", kind_word(open->kind), " ", open->name, ">"));
            if (!valid_name(name))
                fail(filename, lineno, cat("invalid or missing name in <", line.substr(1, line.size() - 2), ">"));
            config.blocks.push_back(RawBlock{k, std::string(name), filename, lineno, {}, {}});
            open = &config.blocks.back();
            continue;
        }
        size_t sp = 0;
        while (sp < line.size() && !is_blank(line[sp]))
            ++sp;
        RawDirective d{std::string(line.substr(0, sp)), std::string(trim(line.substr(sp))), lineno};
        // The innermost open level takes the line. With neither open the directive is global, even
        // after blocks that have been closed.
        if (sched != nullptr)
            sched->directives.push_back(std::move(d));
        else if (open != nullptr)
            open->directives.push_back(std::move(d));
        else
            global_directive(filename, d, config.globals);
    }
    // The schedule is tested first since its block is open too. The line reported is the one that
    // opened it, not the end of the file.
    if (sched != nullptr)
        fail(filename, sched->line, "unterminated block <Schedule>");
    if (open != nullptr)
        fail(filename, open->line,
             std::string("unterminated block <") + kind_word(open->kind) + " " + open->name + ">");
    return config;
}

}  // namespace qzrt
