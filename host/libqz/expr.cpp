/* The configuration language: expressions, statements, and calls of the
 * procedures and functions that modules export. */
#define QZ_LOGMODULE 3
#include "lang.h"
#include "qz/own.h"
#include "runtime.h"

#include <apr_strings.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace qzrt {

// Turns configuration text into expression trees and statement lists, then evaluates them against
// a record. The Lexer feeds one token at a time to the recursive-descent Parser, which resolves
// calls to module entry points, checks argument counts and known types, and folds constant
// additions. Nodes and names live in the caller's pool, and parse failures travel as ParseError up
// to expr_parse() or statements_parse(), which turn them into text. At run time evaluate() walks
// the tree, and statements_run() executes the statements in order, logging a failed one and going
// on with the next.
struct ExprPriv {
    const char *name;     /* field or function name */
    qz_expr_t *lhs, *rhs; /* '+' */
    qz_expr_list_t *args; /* NULL: none */
    int nargs;
    int host_func;
    qz_module_t *target; /* the exporting instance */
    qz_expr_func_t func;
    int height;
};

// kind decides which fields count: Proc uses target, proc and args; HostProc uses host_proc, which
// holds a log level, and args; Assign uses field and value. The rest stay zero from apr_pcalloc.
// file, line and shown serve the failure messages.
struct Statement {
    enum Kind { Proc, HostProc, Assign } kind;
    Statement *next;
    const char *file;
    int line;
    const char *shown; /* "instance->name()" or "$Field = ..." for messages */
    qz_module_t *target;
    qz_expr_proc_t proc;
    int host_proc;
    const char *field;
    qz_expr_t *value;
    qz_expr_list_t *args;
};

namespace {

// Limits two things: how deep parentheses and call arguments may nest while parsing, and how tall
// a tree an addition may build. Both parser and evaluator recurse, so without it a long text could
// exhaust the stack.
constexpr int kMaxHeight = 200;

enum class Tok { End, Str, Int, Ident, Field, LParen, RParen, Comma, Plus, Arrow, Semi, Assign, Bad };

struct Token {
    Tok kind = Tok::End;
    std::string text; /* string contents, identifier, field name */
    int64_t number = 0;
    // Counted from 1, in bytes from the start of the text, not of a line.
    size_t column = 0;
};

bool ident_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The dot counts as a name character, so "$a.b" is one field named "a.b", not a field followed by
// something else.
bool ident_char(char c)
{
    return ident_start(c) || (c >= '0' && c <= '9') || c == '.';
}

// Holds a view, so the text must stay valid while the lexer is in use. At the end of the text
// next() keeps returning End.
class Lexer {
public:
    explicit Lexer(std::string_view text) : s_(text) {}

    // Reads the next token; a Bad token carries its reason in text.
    Token next()
    {
        // Line breaks are plain space, so an expression may span lines; messages still give the
        // one line number the parser was started with.
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
        Token t;
        t.column = pos_ + 1;
        if (pos_ >= s_.size())
            return t;
        char c = s_[pos_];
        switch (c) {
        case '(':
            ++pos_;
            t.kind = Tok::LParen;
            return t;
        case ')':
            ++pos_;
            t.kind = Tok::RParen;
            return t;
        case ',':
            ++pos_;
            t.kind = Tok::Comma;
            return t;
        case '+':
            ++pos_;
            t.kind = Tok::Plus;
            return t;
        case ';':
            ++pos_;
            t.kind = Tok::Semi;
            return t;
        case '=':
            ++pos_;
            t.kind = Tok::Assign;
            return t;
        case '"':
        case '\'':
            return string(c, t);
        case '$':
            ++pos_;
            while (pos_ < s_.size() && ident_char(s_[pos_]))
                t.text += s_[pos_++];
            if (t.text.empty())
                return bad(t, "a field name must follow '$'");
            t.kind = Tok::Field;
            return t;
        default:
            break;
        }
        if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
            pos_ += 2;
            t.kind = Tok::Arrow;
            return t;
        }
        // A minus sign directly before a digit belongs to the number. There is no subtraction: "1
        // -2" lexes as two numbers, and the parser then rejects the second one at column 3.
        if ((c >= '0' && c <= '9') || (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9'))
            return integer(t);
        if (ident_start(c)) {
            // Instance names may hold '-' and '.', but "->" ends a name.
            while (pos_ < s_.size() &&
                   (ident_char(s_[pos_]) || (s_[pos_] == '-' && !(pos_ + 1 < s_.size() && s_[pos_ + 1] == '>'))))
                t.text += s_[pos_++];
            t.kind = Tok::Ident;
            return t;
        }
        // Control bytes and bytes outside ASCII are shown in hexadecimal, so the message itself
        // stays printable. Inside quoted strings such bytes are accepted as they are.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            return bad(t, qz_format("unexpected byte 0x%02x", static_cast<unsigned char>(c)));
        return bad(t, qz_format("unexpected character '%c'", c));
    }

private:
    Token bad(Token &t, std::string why)
    {
        t.kind = Tok::Bad;
        t.text = std::move(why);
        // Skips the rest of the text, so a further call returns End and not tokens from the middle
        // of a broken one.
        pos_ = s_.size();
        return t;
    }

    // Both kinds of quote work alike and take the same escapes; a string ends at the quote
    // character that opened it, so the other kind needs no escape inside.
    Token string(char quote, Token &t)
    {
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != quote) {
            char c = s_[pos_++];
            if (c != '\\') {
                t.text += c;
                continue;
            }
            // A backslash as the last byte has nothing to escape; leaving the loop here ends in
            // the "unterminated string" error below.
            if (pos_ >= s_.size())
                break;
            char e = s_[pos_++];
            switch (e) {
            case 'n':
                t.text += '\n';
                break;
            case 'r':
                t.text += '\r';
                break;
            case 't':
                t.text += '\t';
                break;
            case '\\':
                t.text += '\\';
                break;
            case '"':
                t.text += '"';
                break;
            case '\'':
                t.text += '\'';
                break;
            case 'x': {
                unsigned byte = 0;
                const char *from = s_.data() + pos_;
                // The length is checked first so that from_chars() does not read past the text. It
                // may stop after one digit, as in "\x4g", so the end pointer is checked too.
                // "\x41" gives 65, the letter A.
                auto r = pos_ + 2 <= s_.size() ? std::from_chars(from, from + 2, byte, 16)
                                               : std::from_chars_result{from, std::errc::invalid_argument};
                if (r.ec != std::errc() || r.ptr != from + 2)
                    return bad(t, "'\\x' needs two hexadecimal digits");
                t.text += static_cast<char>(byte);
                pos_ += 2;
                break;
            }
            default:
                return bad(t, qz_format("unknown escape '\\%c' in a string", e));
            }
        }
        if (pos_ >= s_.size())
            return bad(t, "unterminated string");
        ++pos_;
        t.kind = Tok::Str;
        return t;
    }

    Token integer(Token &t)
    {
        size_t start = pos_;
        bool neg = s_[pos_] == '-';
        if (neg)
            ++pos_;
        uint64_t n = 0;
        // The negative range reaches one further than the positive one, so the limit for the
        // digits depends on the sign.
        const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            unsigned d = static_cast<unsigned>(s_[pos_++] - '0');
            // Tests before multiplying, so n cannot wrap. For 9223372036854775808 the last step
            // has n = 922337203685477580 and d = 8: with the positive limit (limit - 8) / 10 is
            // 922337203685477579, so it is refused; with a minus sign it is 922337203685477580 and
            // passes.
            if (n > (limit - d) / 10)
                return bad(
                    t, qz_format("integer out of range: '%.*s'", static_cast<int>(pos_ - start), s_.data() + start));
            n = n * 10 + d;
        }
        // Refuses "12abc", and also "1.5", since the dot is a name character: there are no
        // fractions in this language.
        if (pos_ < s_.size() && ident_char(s_[pos_]))
            return bad(t, "a number runs into a name");
        t.kind = Tok::Int;
        // Negating in unsigned arithmetic lets the smallest int64_t through, whose magnitude has
        // no positive int64_t form.
        t.number = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
        return t;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

/* ---- host functions and procedures ---- */

enum HostFunc { kHostname, kHostnameFqdn, kEnv };

struct HostFuncDecl {
    const char *name;
    int func;
    int nargs;
    int rettype;
};

// nargs is enforced by the parser, and eval_host_call() depends on it: env() reads its first
// argument without looking whether there is one. A new entry also needs a case there.
const HostFuncDecl kHostFuncs[] = {
    {"hostname", kHostname, 0, QZ_VALUE_TYPE_STRING},
    {"hostname_fqdn", kHostnameFqdn, 0, QZ_VALUE_TYPE_STRING},
    {"env", kEnv, 1, QZ_VALUE_TYPE_STRING},
};

struct HostProcDecl {
    const char *name;
    int level;
};

// These take exactly one argument, which run_one() reads without a check. The level is what ends
// up in Statement::host_proc.
const HostProcDecl kHostProcs[] = {
    {"log_debug", QZ_LOGLEVEL_DEBUG},
    {"log_info", QZ_LOGLEVEL_INFO},
    {"log_warning", QZ_LOGLEVEL_WARNING},
    {"log_error", QZ_LOGLEVEL_ERROR},
};

const char *type_name(int type)
{
    return qz_value_type_to_string(type);
}

const char *args_word(int n)
{
    return n == 1 ? "argument" : "arguments";
}

/* ---- the parser ---- */

struct ParseError {
    std::string why;
};

// Pool cleanup for a constant node: the payload was not allocated from the pool, so clearing the
// pool would not release it by itself.
apr_status_t kill_constant(void *data)
{
    qz_value_kill(&static_cast<qz_expr_t *>(data)->value);
    return APR_SUCCESS;
}

// Keeps one token of lookahead in tok_: a method starts with its first token already there and
// leaves the first token after its own part. Each parser is meant for one text, read once from
// start to end.
class Parser {
public:
    Parser(qz_module_t *module, std::string_view text, apr_pool_t *pool, const char *file, int line)
        : module_(module), lex_(text), pool_(pool), file_(apr_pstrdup(pool, file != nullptr ? file : "")), line_(line)
    {
        // Reads the first token, so the constructor itself can throw ParseError; construct a
        // Parser inside the try block that handles it.
        advance();
    }

    // Requires that the text is used up: "1 2" parses 1 and then fails on the leftover number
    // instead of dropping it.
    qz_expr_t *whole_expression()
    {
        if (tok_.kind == Tok::End)
            fail("empty expression");
        qz_expr_t *e = expression(0);
        if (tok_.kind != Tok::End)
            unexpected("after the expression");
        return e;
    }

    // Semicolons separate statements, and extra ones after a statement are skipped, so "a(); ;
    // b();" gives two. A leading semicolon is an error, as is a text with no statement at all.
    StatementList *statements(bool with_record)
    {
        auto *list = static_cast<StatementList *>(apr_pcalloc(pool_, sizeof(StatementList)));
        if (tok_.kind == Tok::End)
            fail("no statement");
        while (tok_.kind != Tok::End) {
            Statement *st = statement(with_record);
            if (list->last != nullptr)
                list->last->next = st;
            else
                list->first = st;
            list->last = st;
            if (tok_.kind == Tok::Semi) {
                while (tok_.kind == Tok::Semi)
                    advance();
            } else if (tok_.kind != Tok::End) {
                unexpected("where ';' should end the statement");
            }
        }
        return list;
    }

private:
    // Nodes built before the failure are not freed here; they stay in the pool and go with it.
    [[noreturn]] void fail(std::string why) { throw ParseError{std::move(why)}; }

    [[noreturn]] void unexpected(const char *where)
    {
        if (tok_.kind == Tok::Bad)
            fail(qz_format("%s at column %zu", tok_.text.c_str(), tok_.column));
        if (tok_.kind == Tok::End)
            fail(qz_format("unexpected end %s", where));
        fail(qz_format("unexpected %s at column %zu %s", describe(tok_).c_str(), tok_.column, where));
    }

    static std::string describe(const Token &t)
    {
        switch (t.kind) {
        case Tok::Str:
            return "string";
        case Tok::Int:
            return "number";
        case Tok::Ident:
            return "'" + t.text + "'";
        case Tok::Field:
            return "'$" + t.text + "'";
        case Tok::LParen:
            return "'('";
        case Tok::RParen:
            return "')'";
        case Tok::Comma:
            return "','";
        case Tok::Plus:
            return "'+'";
        case Tok::Arrow:
            return "'->'";
        case Tok::Semi:
            return "';'";
        case Tok::Assign:
            return "'='";
        default:
            return "text";
        }
    }

    // Bad tokens stop the parse right here, so the grammar methods do not need to handle them.
    void advance()
    {
        tok_ = lex_.next();
        if (tok_.kind == Tok::Bad)
            fail(qz_format("%s at column %zu", tok_.text.c_str(), tok_.column));
    }

    void expect(Tok kind, const char *where)
    {
        if (tok_.kind != kind)
            unexpected(where);
        advance();
    }

    // Constants get no ExprPriv, so priv is NULL for them and height() counts them as 1. Other
    // kinds start at height 1, and whoever gives them children must raise it.
    qz_expr_t *node(int kind, int rettype)
    {
        auto *e = static_cast<qz_expr_t *>(apr_pcalloc(pool_, sizeof(qz_expr_t)));
        e->type = kind;
        e->rettype = rettype;
        e->file = file_;
        e->line = line_;
        if (kind != QZ_EXPR_TYPE_VALUE) {
            auto *p = static_cast<ExprPriv *>(apr_pcalloc(pool_, sizeof(ExprPriv)));
            p->height = 1;
            e->priv = p;
        }
        return e;
    }

    static ExprPriv *priv(const qz_expr_t *e) { return static_cast<ExprPriv *>(e->priv); }

    // Levels in the tree from this node down, a leaf being 1. It is stored in the node, so
    // building a tree does not walk it again and again.
    static int height(const qz_expr_t *e) { return e->priv != nullptr ? priv(e)->height : 1; }

    // A constant; its payload goes with the pool.
    qz_expr_t *constant(qz_value_t &v, int rettype)
    {
        qz_expr_t *e = node(QZ_EXPR_TYPE_VALUE, rettype);
        e->value = v;
        // The payload has moved into the node. Clearing the caller's value leaves one owner, so
        // the pool cleanup is the one place that releases it.
        memset(&v, 0, sizeof(v));
        apr_pool_cleanup_register(pool_, e, kill_constant, apr_pool_cleanup_null);
        return e;
    }

    // Parses terms joined by '+', grouping from the left. depth counts enclosing parentheses and
    // argument lists; since those recurse, the check comes before anything else.
    qz_expr_t *expression(int depth)
    {
        if (depth > kMaxHeight)
            fail("expression nested too deeply");
        qz_expr_t *lhs = term(depth);
        while (tok_.kind == Tok::Plus) {
            // The position of the '+' itself, taken before advance() replaces the token, so that
            // type errors point at the operator.
            size_t column = tok_.column;
            advance();
            if (tok_.kind == Tok::End)
                fail(qz_format("an operand must follow '+' at column %zu", column));
            qz_expr_t *rhs = term(depth);
            lhs = add(lhs, rhs, column);
        }
        return lhs;
    }

    // Joins two operands, checking what is known at parse time. Fields and undef have unknown type
    // and pass, so "$a + 1" is accepted as an integer and checked again at evaluation, while "'x'
    // + 1" fails here.
    qz_expr_t *add(qz_expr_t *lhs, qz_expr_t *rhs, size_t column)
    {
        int a = lhs->rettype, b = rhs->rettype;
        for (int t : {a, b})
            if (t != QZ_VALUE_TYPE_UNKNOWN && t != QZ_VALUE_TYPE_STRING && t != QZ_VALUE_TYPE_INTEGER)
                fail(qz_format("'+' at column %zu needs strings or integers, found %s", column, type_name(t)));
        if (a != QZ_VALUE_TYPE_UNKNOWN && b != QZ_VALUE_TYPE_UNKNOWN && a != b)
            fail(qz_format("'+' at column %zu cannot add %s and %s", column, type_name(a), type_name(b)));
        int rettype = a != QZ_VALUE_TYPE_UNKNOWN ? a : b;
        // Two constants become one. As grouping is from the left, "1 + 2 + $a" shrinks to 3 + $a,
        // but "$a + 1 + 2" stays two additions. An integer overflow between constants is therefore
        // reported at parse time.
        if (lhs->type == QZ_EXPR_TYPE_VALUE && rhs->type == QZ_EXPR_TYPE_VALUE) {
            qz_value_t v;
            std::string why;
            if (!add_values(v, &lhs->value, &rhs->value, why))
                fail(qz_format("'+' at column %zu: %s", column, why.c_str()));
            return constant(v, rettype);
        }
        // A flat chain grows the tree as nesting does: 199 '+' between 200 fields reach height 200
        // and pass, and one more makes 201 and fails. The depth argument would not notice, since
        // it stays the same along the chain.
        int h = std::max(height(lhs), height(rhs)) + 1;
        if (h > kMaxHeight)
            fail("expression nested too deeply");
        qz_expr_t *e = node(kExprAdd, rettype);
        priv(e)->lhs = lhs;
        priv(e)->rhs = rhs;
        priv(e)->height = h;
        return e;
    }

    qz_expr_t *term(int depth)
    {
        qz_value_t v;
        memset(&v, 0, sizeof(v));
        switch (tok_.kind) {
        case Tok::Str: {
            v.type = QZ_VALUE_TYPE_STRING;
            v.defined = 1;
            // Passes the length, so a NUL byte written as "\x00" is kept inside the string.
            v.v.string = qz_string_create(tok_.text.data(), static_cast<int64_t>(tok_.text.size()));
            if (v.v.string == nullptr)
                fail("string too long");
            // The pool owns the string before the next token can fail.
            qz_expr_t *e = constant(v, QZ_VALUE_TYPE_STRING);
            advance();
            return e;
        }
        case Tok::Int:
            v.type = QZ_VALUE_TYPE_INTEGER;
            v.defined = 1;
            v.v.integer = tok_.number;
            advance();
            return constant(v, QZ_VALUE_TYPE_INTEGER);
        case Tok::Field: {
            // What a field holds depends on the record at run time, so its type is unknown here
            // and checks on it are left to evaluation.
            qz_expr_t *e = node(kExprField, QZ_VALUE_TYPE_UNKNOWN);
            priv(e)->name = apr_pstrdup(pool_, tok_.text.c_str());
            advance();
            return e;
        }
        case Tok::LParen: {
            advance();
            // Parentheses make no node; the inner tree is returned as it is. They do count towards
            // the nesting limit.
            qz_expr_t *e = expression(depth + 1);
            expect(Tok::RParen, "where ')' should close '('");
            return e;
        }
        case Tok::Ident:
            return word(depth);
        default:
            unexpected("where an expression should be");
        }
    }

    // Handles what may start with a name: a call, TRUE, FALSE or undef. The next token decides, so
    // "true" followed by '(' is looked up as a function and not read as the constant.
    qz_expr_t *word(int depth)
    {
        // A copy, because advance() overwrites the token that holds the name.
        std::string name = tok_.text;
        advance();
        if (tok_.kind != Tok::LParen && tok_.kind != Tok::Arrow) {
            qz_value_t v;
            memset(&v, 0, sizeof(v));
            if (strcasecmp(name.c_str(), "TRUE") == 0 || strcasecmp(name.c_str(), "FALSE") == 0) {
                v.type = QZ_VALUE_TYPE_BOOLEAN;
                v.defined = 1;
                v.v.boolean = strcasecmp(name.c_str(), "TRUE") == 0;
                return constant(v, QZ_VALUE_TYPE_BOOLEAN);
            }
            if (strcasecmp(name.c_str(), "undef") == 0) {
                // defined stays 0, which is what makes the value undef; assigning it to a field
                // deletes that field.
                v.type = QZ_VALUE_TYPE_UNKNOWN;
                return constant(v, QZ_VALUE_TYPE_UNKNOWN);
            }
            fail(qz_format("unknown word '%s' (a string needs quotes, a field '$')", name.c_str()));
        }
        std::string instance = qualified(name, "where a function name should follow '->'");
        qz_expr_list_t *args = arguments(depth);
        int nargs = args != nullptr ? args->count : 0;
        // Host functions are matched before the module's own exports. If a module exports a
        // function with one of these names, it is reached by writing the instance name and "->".
        if (instance.empty()) {
            for (const HostFuncDecl &h : kHostFuncs) {
                if (name != h.name)
                    continue;
                check_count(name.c_str(), h.nargs, nargs);
                qz_expr_t *e = node(kExprHostCall, h.rettype);
                priv(e)->host_func = h.func;
                priv(e)->name = h.name;
                priv(e)->args = args;
                priv(e)->nargs = nargs;
                priv(e)->height = args_height(args) + 1;
                return e;
            }
        }
        qz_module_t *target = nullptr;
        const qz_api_declaration_t *decl = find_export(instance, name, QZ_API_KIND_FUNCTION, target);
        check_count(name.c_str(), function_arg_count(decl), nargs);
        check_types(name.c_str(), decl, args);
        qz_expr_t *e = node(kExprFuncCall, decl->argc_or_rettype);
        priv(e)->name = apr_pstrdup(pool_, name.c_str());
        // The tree keeps bare pointers to the instance and its entry point, so the exporting
        // module must stay loaded for as long as the expression is used.
        priv(e)->target = target;
        priv(e)->func = reinterpret_cast<qz_expr_func_t>(decl->entry);
        priv(e)->args = args;
        priv(e)->nargs = nargs;
        priv(e)->height = args_height(args) + 1;
        return e;
    }

    // After a name: "->" makes it the instance and reads the call's name. Returns the instance or "".
    std::string qualified(std::string &name, const char *where)
    {
        if (tok_.kind != Tok::Arrow)
            return std::string();
        std::string instance = name;
        advance();
        if (tok_.kind != Tok::Ident)
            unexpected(where);
        name = tok_.text;
        advance();
        return instance;
    }

    static int args_height(const qz_expr_list_t *args)
    {
        int h = 0;
        for (const qz_expr_arg_t *a = args != nullptr ? args->first : nullptr; a != nullptr; a = a->next)
            h = std::max(h, height(a->expr));
        return h;
    }

    // The declaration holds a function's return type where a procedure's count is.
    static int function_arg_count(const qz_api_declaration_t *decl)
    {
        int n = 0;
        // Counts the names up to the NULL that ends the array; a declaration without names takes
        // no arguments.
        while (decl->arg_names != nullptr && decl->arg_names[n] != nullptr)
            ++n;
        return n;
    }

    void check_count(const char *name, int want, int given)
    {
        if (want != given)
            fail(qz_format("%s() takes %d %s, %d given", name, want, args_word(want), given));
    }

    // Must follow check_count(): arg_types is indexed by position with no bound of its own. An
    // unknown type on either side passes, as for fields, so an exported entry point may still
    // receive a value of another type at run time.
    void check_types(const char *name, const qz_api_declaration_t *decl, const qz_expr_list_t *args)
    {
        if (decl->arg_types == nullptr || args == nullptr)
            return;
        int i = 0;
        for (const qz_expr_arg_t *a = args->first; a != nullptr; a = a->next, ++i) {
            int want = decl->arg_types[i], got = a->expr->rettype;
            if (want != QZ_VALUE_TYPE_UNKNOWN && got != QZ_VALUE_TYPE_UNKNOWN && want != got)
                fail(qz_format("argument %d of %s() must be %s, found %s", i + 1, name, type_name(want),
                               type_name(got)));
        }
    }

    // The call's arguments, after the name; NULL when there are none.
    qz_expr_list_t *arguments(int depth)
    {
        expect(Tok::LParen, "where '(' should open the arguments");
        if (tok_.kind == Tok::RParen) {
            advance();
            return nullptr;
        }
        auto *list = static_cast<qz_expr_list_t *>(apr_pcalloc(pool_, sizeof(qz_expr_list_t)));
        for (;;) {
            auto *arg = static_cast<qz_expr_arg_t *>(apr_pcalloc(pool_, sizeof(qz_expr_arg_t)));
            arg->expr = expression(depth + 1);
            if (list->last != nullptr)
                list->last->next = arg;
            else
                list->first = arg;
            list->last = arg;
            ++list->count;
            if (tok_.kind == Tok::Comma) {
                advance();
                continue;
            }
            expect(Tok::RParen, "where ',' or ')' should follow an argument");
            return list;
        }
    }

    // Entries without a name or an entry point are passed over, so a declaration that is found can
    // be called. The first match wins.
    static const qz_api_declaration_t *lookup(const qz_module_t *m, const std::string &name, int kind)
    {
        if (m == nullptr || m->descriptor == nullptr || m->descriptor->exports == nullptr)
            return nullptr;
        const qz_module_exports_t *x = m->descriptor->exports;
        int n = kind == QZ_API_KIND_FUNCTION ? x->num_funcs : x->num_procs;
        const qz_api_declaration_t *d = kind == QZ_API_KIND_FUNCTION ? x->funcs : x->procs;
        for (int i = 0; d != nullptr && i < n; ++i)
            if (d[i].name != nullptr && d[i].entry != nullptr && name == d[i].name)
                return &d[i];
        return nullptr;
    }

    // Finds the declaration or fails, and sets target to the instance it belongs to. Without an
    // instance name the search covers the parser's own module alone; another module's exports need
    // the "->" form.
    const qz_api_declaration_t *find_export(const std::string &instance, const std::string &name, int kind,
                                            qz_module_t *&target)
    {
        const char *what = kind == QZ_API_KIND_FUNCTION ? "function" : "procedure";
        if (instance.empty()) {
            target = module_;
            const qz_api_declaration_t *d = lookup(module_, name, kind);
            if (d == nullptr)
                fail(qz_format("unknown %s '%s()'", what, name.c_str()));
            return d;
        }
        target = qzhost_module(current_host(), instance.c_str());
        if (target == nullptr)
            fail(qz_format("unknown instance '%s' in '%s->%s()'", instance.c_str(), instance.c_str(), name.c_str()));
        const qz_api_declaration_t *d = lookup(target, name, kind);
        if (d == nullptr)
            fail(qz_format("instance '%s' exports no %s '%s()'", instance.c_str(), what, name.c_str()));
        return d;
    }

    // Reads one statement, either "$field = expression" or a procedure call, and leaves the token
    // after it in tok_ for statements() to check.
    Statement *statement(bool with_record)
    {
        auto *st = static_cast<Statement *>(apr_pcalloc(pool_, sizeof(Statement)));
        st->file = file_;
        st->line = line_;
        if (tok_.kind == Tok::Field) {
            std::string field = tok_.text;
            // Refused while parsing, so a configuration mistake shows up at load and not first
            // when the statement runs.
            if (!with_record)
                fail(qz_format("'$%s = ...': statements here have no record", field.c_str()));
            advance();
            expect(Tok::Assign, "where '=' should follow the field");
            if (tok_.kind == Tok::End || tok_.kind == Tok::Semi)
                fail(qz_format("'$%s =' needs a value", field.c_str()));
            st->kind = Statement::Assign;
            st->field = apr_pstrdup(pool_, field.c_str());
            st->value = expression(0);
            st->shown = apr_psprintf(pool_, "$%s = ...", field.c_str());
            return st;
        }
        if (tok_.kind != Tok::Ident)
            unexpected("where a statement should begin");
        std::string name = tok_.text;
        advance();
        std::string instance = qualified(name, "where a procedure name should follow '->'");
        st->args = arguments(0);
        int nargs = st->args != nullptr ? st->args->count : 0;
        if (instance.empty()) {
            // As with functions, the host's names come before the module's own exports.
            for (const HostProcDecl &h : kHostProcs) {
                if (name != h.name)
                    continue;
                check_count(h.name, 1, nargs);
                st->kind = Statement::HostProc;
                st->host_proc = h.level;
                st->shown = h.name;
                return st;
            }
        }
        qz_module_t *target = nullptr;
        const qz_api_declaration_t *decl = find_export(instance, name, QZ_API_KIND_PROCEDURE, target);
        // For a procedure this field is the argument count; for a function the same field is the
        // return type, hence the different check in word().
        check_count(name.c_str(), decl->argc_or_rettype, nargs);
        check_types(name.c_str(), decl, st->args);
        const char *tname = target != nullptr ? target->name : "";
        st->kind = Statement::Proc;
        st->target = target;
        st->proc = reinterpret_cast<qz_expr_proc_t>(decl->entry);
        // Uses the name of the resolved instance, so messages name it even where the text left it
        // out.
        st->shown = apr_psprintf(pool_, "%s->%s()", tname, name.c_str());
        return st;
    }

public:
    // Adds two defined-or-undef values of the same kind; false with the reason.
    static bool add_values(qz_value_t &out, const qz_value_t *a, const qz_value_t *b, std::string &why)
    {
        memset(&out, 0, sizeof(out));
        // Undef absorbs the other operand: undef + 5 is an undefined integer, not 5. The type is
        // taken from the defined side when there is one.
        if (!a->defined || !b->defined) {
            out.type = a->defined ? a->type : b->type;
            return true;
        }
        if (a->type == QZ_VALUE_TYPE_STRING && b->type == QZ_VALUE_TYPE_STRING) {
            const qz_string_t *sa = a->v.string, *sb = b->v.string;
            // Starts from a new copy of the left string and appends to that, so neither operand
            // changes and out owns its own string. A NULL string counts as empty.
            qz_string_t *s = qz_string_create(sa != nullptr ? sa->buf : "", sa != nullptr ? sa->len : 0);
            if (s != nullptr && sb != nullptr && qz_string_append(s, sb->buf, sb->len) == nullptr) {
                qz_string_free(s);
                s = nullptr;
            }
            if (s == nullptr) {
                why = "the string is too long";
                return false;
            }
            out.type = QZ_VALUE_TYPE_STRING;
            out.defined = 1;
            out.v.string = s;
            return true;
        }
        if (a->type == QZ_VALUE_TYPE_INTEGER && b->type == QZ_VALUE_TYPE_INTEGER) {
            int64_t sum;
            // Signed overflow is undefined behaviour in C++, so the builtin does the sum and
            // reports whether it fits: INT64_MAX + 1 gives the error, not a wrapped value.
            if (__builtin_add_overflow(a->v.integer, b->v.integer, &sum)) {
                why = "integer overflow";
                return false;
            }
            out.type = QZ_VALUE_TYPE_INTEGER;
            out.defined = 1;
            out.v.integer = sum;
            return true;
        }
        // Reached when the types were not known at parse time, for instance when a field turns out
        // to hold a boolean.
        why = qz_format("cannot add %s and %s", type_name(a->type), type_name(b->type));
        return false;
    }

private:
    qz_module_t *module_;
    Lexer lex_;
    Token tok_;
    apr_pool_t *pool_;
    const char *file_;
    int line_;
};

/* ---- evaluation ---- */

// A value on the stack whose payload goes at scope exit.
struct ScratchValue {
    qz_value_t v{};
    qz::value_guard guard{&v};
};

// Declared ahead because eval_host_call() evaluates its argument through evaluate(), which in turn
// calls it.
void evaluate(qz_expr_eval_ctx_t *ctx, qz_value_t *out, const qz_expr_t *expr);

// Expects out already zeroed by evaluate(), so a branch that sets only the type leaves an
// undefined value.
void eval_host_call(qz_expr_eval_ctx_t *ctx, qz_value_t *out, const ExprPriv *p)
{
    switch (p->host_func) {
    case kHostname:
    case kHostnameFqdn: {
        // The first brolk_get() call resolves both names, so even hostname() may wait for the name
        // lookup once.
        const char *name = p->host_func == kHostname ? brolk_get()->hostname : brolk_get()->hostname_fqdn;
        out->type = QZ_VALUE_TYPE_STRING;
        out->v.string = qz_string_create_throw(name, -1);
        out->defined = 1;
        return;
    }
    case kEnv: {
        ScratchValue arg;
        evaluate(ctx, &arg.v, p->args->first->expr);
        if (!arg.v.defined || arg.v.type != QZ_VALUE_TYPE_STRING)
            QZ_THROW(0, "env() needs a string, found %s", arg.v.defined ? type_name(arg.v.type) : "undef");
        const char *text = getenv(arg.v.v.string->buf);
        out->type = QZ_VALUE_TYPE_STRING;
        // A variable that is not set gives an undefined string, which differs from one that is set
        // but empty.
        if (text != nullptr) {
            out->v.string = qz_string_create_throw(text, -1);
            out->defined = 1;
        }
        return;
    }
    default:
        QZ_THROW(0, "unknown host function %s()", p->name);
    }
}

// Overwrites out without releasing what it held, so pass a fresh or already emptied value. The
// caller owns the result. Operands are evaluated by recursion, left before right.
void evaluate(qz_expr_eval_ctx_t *ctx, qz_value_t *out, const qz_expr_t *expr)
{
    memset(out, 0, sizeof(*out));
    const auto *p = static_cast<const ExprPriv *>(expr->priv);
    switch (expr->type) {
    case QZ_EXPR_TYPE_VALUE:
        // A clone, because the constant belongs to the tree and must survive for the next
        // evaluation.
        qz_value_clone(out, &expr->value);
        return;
    case kExprField: {
        // A missing field and a missing record are not errors when read; both give undef. Writing
        // without a record does fail, in run_one().
        const qz_value_t *v = ctx->record != nullptr ? qz_record_get_field(ctx->record, p->name) : nullptr;
        if (v != nullptr)
            qz_value_clone(out, v);
        else
            out->type = QZ_VALUE_TYPE_UNKNOWN;
        return;
    }
    case kExprAdd: {
        // Scratch values, so the operands are released whether the addition succeeds or throws.
        ScratchValue a, b;
        evaluate(ctx, &a.v, p->lhs);
        evaluate(ctx, &b.v, p->rhs);
        std::string why;
        if (!Parser::add_values(*out, &a.v, &b.v, why))
            QZ_THROW(0, "%s at %s:%d", why.c_str(), expr->file, expr->line);
        return;
    }
    case kExprHostCall:
        eval_host_call(ctx, out, p);
        return;
    case kExprFuncCall: {
        // The exporting instance is the module, the caller stays in the context.
        out->type = expr->rettype;
        // Arguments are handed over as expressions, not values: the function evaluates those it
        // needs in the given context. out is zeroed apart from its type, so a function that sets
        // nothing returns undef.
        p->func(ctx, p->target, out, p->nargs, p->args);
        return;
    }
    default:
        QZ_THROW(0, "not an expression of this host (kind %d)", expr->type);
    }
}

void log_parse_error(const char *file, int line, const std::string &why)
{
    QZ_LOG_ERROR("%s:%d: %s", file != nullptr ? file : "", line, why.c_str());
}

void run_one(const Statement *st, qz_expr_eval_ctx_t *ctx)
{
    switch (st->kind) {
    case Statement::Proc:
        // As with functions, the procedure gets its arguments unevaluated and works them out
        // itself in the caller's context.
        st->proc(ctx, st->target, st->args);
        return;
    case Statement::HostProc: {
        ScratchValue v;
        evaluate(ctx, &v.v, st->args->first->expr);
        char *text = qz_value_to_string(&v.v);
        // The text goes through "%s", so percent signs in record data are printed and not taken as
        // a format.
        qz_log(0, st->host_proc, QZ_LOGMODULE, "%s", text != nullptr ? text : "undef");
        free(text);
        return;
    }
    case Statement::Assign: {
        ScratchValue v;
        evaluate(ctx, &v.v, st->value);
        if (ctx->record == nullptr)
            QZ_THROW(0, "no record for $%s", st->field);
        // Assigning undef removes the field, so "$a = $b" deletes $a when the record has no $b.
        if (!v.v.defined)
            qz_record_delete_field(ctx->record, st->field);
        else
            qz_record_set_field_value(ctx->record, st->field, &v.v);
        return;
    }
    }
}

}  // namespace

// Returns NULL with the reason in err when the text is wrong. NULL text is read as empty, which is
// an error. Names and strings are copied into the tree, so text is not needed afterwards.
qz_expr_t *expr_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line,
                      std::string &err)
{
    try {
        Parser parser(module, text != nullptr ? text : "", pool, file, line);
        return parser.whole_expression();
    } catch (const ParseError &e) {
        err = e.why;
    }
    return nullptr;
}

// One bad statement rejects the whole text: the result is NULL and the statements before it are
// not returned.
StatementList *statements_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line,
                                bool with_record, std::string &err)
{
    try {
        Parser parser(module, text != nullptr ? text : "", pool, file, line);
        return parser.statements(with_record);
    } catch (const ParseError &e) {
        err = e.why;
    }
    return nullptr;
}

// Moves the statements without copying them and empties more, so the nodes hang on one list. They
// stay in the pool they were parsed into, which must therefore live as long as list.
void statements_append(StatementList *list, StatementList *more)
{
    if (more == nullptr || more->first == nullptr)
        return;
    if (list->last != nullptr)
        list->last->next = more->first;
    else
        list->first = more->first;
    list->last = more->last;
    more->first = more->last = nullptr;
}

// Returns how many statements failed, 0 for a NULL list. Changes made to the record before a
// failure stay; nothing is rolled back.
int statements_run(const StatementList *list, qz_module_t *caller, qz_record_t *record)
{
    if (list == nullptr)
        return 0;
    int failed = 0;
    // Remembered so that log lines name the caller while its statements run, and the former module
    // again afterwards.
    const char *prev = qz_log_current_module();
    if (caller != nullptr)
        qz_log_set_current_module(caller->name);
    for (const Statement *st = list->first; st != nullptr; st = st->next) {
        qz_expr_eval_ctx_t ctx;
        qz_expr_eval_ctx_make(&ctx, record, caller, nullptr);
        // Set as the last step inside the try, so whichever way a statement is left early, it
        // counts as failed below.
        bool ok = false;
        try {
            QZ_TRY
            {
                run_one(st, &ctx);
                ok = true;
            }
            QZ_CATCH(e)
            {
                qz_log_exception(QZ_LOGMODULE, e, "%s at %s:%d failed", st->shown, st->file, st->line);
            }
            QZ_END_TRY;
        } catch (const qz::conf_error &ce) {
            QZ_LOG_ERROR("%s at %s:%d failed: %s", st->shown, st->file, st->line, ce.message);
        } catch (const std::exception &ex) {
            QZ_LOG_ERROR("%s at %s:%d failed: %s", st->shown, st->file, st->line, ex.what());
        } catch (...) {
            QZ_LOG_ERROR("%s at %s:%d failed", st->shown, st->file, st->line);
        }
        qz_expr_eval_ctx_destroy(&ctx);
        if (!ok)
            ++failed;
    }
    qz_log_set_current_module(prev);
    return failed;
}

}  // namespace qzrt

extern "C" {

// Wraps expr_parse() for C callers: the reason for a failure goes to the log with file and line,
// and the caller sees just NULL.
qz_expr_t *qz_expr_parse(qz_module_t *module, const char *text, apr_pool_t *pool, const char *file, int line, int flags)
{
    (void)flags;
    QZ_ASSERT_RET(pool != NULL, nullptr);
    std::string err;
    qz_expr_t *e = qzrt::expr_parse(module, text, pool, file, line, err);
    if (e == nullptr)
        qzrt::log_parse_error(file, line, err);
    return e;
}

// Stores the pointers without copying, so record and module must outlive the context. record may
// be NULL; fields then read as undef.
void qz_expr_eval_ctx_make(qz_expr_eval_ctx_t *ctx, qz_record_t *record, qz_module_t *module, void *reserved)
{
    (void)reserved;
    QZ_ASSERT_RET(ctx != NULL, );
    ctx->module = module;
    ctx->record = record;
    ctx->reserved = nullptr;
}

void qz_expr_eval_ctx_destroy(qz_expr_eval_ctx_t *ctx)
{
    // An evaluation keeps nothing in the context: its values are the caller's.
    if (ctx != nullptr)
        ctx->reserved = nullptr;
}

void qz_expr_evaluate(qz_expr_eval_ctx_t *ctx, qz_value_t *value, const qz_expr_t *expr)
{
    QZ_ASSERT_RET(value != NULL, );
    if (ctx == nullptr || expr == nullptr) {
        // Cleared before the throw, so a caller that catches it finds an empty value and not
        // uninitialised memory to release.
        memset(value, 0, sizeof(*value));
        QZ_THROW(APR_EINVAL, "qz_expr_evaluate: %s is NULL", ctx == nullptr ? "the context" : "the expression");
    }
    qzrt::evaluate(ctx, value, expr);
}

}  // extern "C"
