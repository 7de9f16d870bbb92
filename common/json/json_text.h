/* Helpers the JSON writers and readers share. */
#ifndef QZ_COMMON_JSON_TEXT_H
#define QZ_COMMON_JSON_TEXT_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qz::json {

/* Length of the well-formed UTF-8 sequence at p (no overlong forms, no
 * surrogates, nothing past U+10FFFF), or 0. */
size_t utf8_sequence(const unsigned char *p, size_t n);

/* True when every byte of the text belongs to a well-formed sequence. */
bool utf8_valid(std::string_view text);

/* The text with every byte that is not well-formed UTF-8 replaced by U+FFFD. */
std::string utf8_repaired(std::string_view text);

/* One JSON value, strictly: no comments, well-formed UTF-8, nothing after it;
 * blanks around the value are allowed. */
bool strict_json_value(const char *text, size_t len);

/*
 * yajl is C: an exception must not unwind through it. Callbacks run their body
 * through guarded(), which keeps what it throws and returns 0 so that yajl
 * stops; the caller throws it again once yajl has returned.
 */
class callback_guard {
public:
    template <typename F> int guarded(F &&body) noexcept
    {
        try {
            return body() ? 1 : 0;
        } catch (...) {
            if (!pending_)
                pending_ = std::current_exception();
            return 0;
        }
    }
    bool pending() const { return static_cast<bool>(pending_); }
    /* Throws the kept exception, if any, and forgets it. */
    void rethrow()
    {
        if (pending_) {
            std::exception_ptr e = pending_;
            pending_ = nullptr;
            std::rethrow_exception(e);
        }
    }
    void clear() { pending_ = nullptr; }

private:
    std::exception_ptr pending_;
};

} // namespace qz::json

#endif
