/* Regular expressions: thin wrappers over PCRE2 (8-bit code units). */
#include "internal.h"

#include "qz/pcre.h"

#include <cstdio>

extern "C" {

// Wraps PCRE2 for byte strings, with null checks and signed lengths. A caller compiles a pattern,
// creates match data from it, matches, reads the offsets, and then frees both objects.
pcre2_code *qz_pcre_compile(const char *pattern, int64_t len, uint32_t options, char *errbuf, size_t errbufsize,
                            size_t *erroff)
{
    if (errbuf != nullptr && errbufsize > 0)
        errbuf[0] = '\0';
    if (erroff != nullptr)
        *erroff = 0;
    if (pattern == nullptr) {
        if (errbuf != nullptr && errbufsize > 0)
            snprintf(errbuf, errbufsize, "no pattern");
        return nullptr;
    }
    int errcode = 0;
    PCRE2_SIZE offset = 0;
    // A negative length means the pattern ends at its terminator; zero is a valid, empty pattern.
    PCRE2_SIZE length = len < 0 ? PCRE2_ZERO_TERMINATED : static_cast<PCRE2_SIZE>(len);
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), length, options, &errcode, &offset, nullptr);
    if (re == nullptr) {
        if (errbuf != nullptr && errbufsize > 0)
            pcre2_get_error_message(errcode, reinterpret_cast<PCRE2_UCHAR *>(errbuf), errbufsize);
        if (erroff != nullptr)
            *erroff = offset;
    }
    return re;
}

pcre2_match_data *qz_pcre_match_data_create_from_pattern(const pcre2_code *re)
{
    // Sized for the capture groups of this pattern, so the offsets of all its groups fit.
    return re != nullptr ? pcre2_match_data_create_from_pattern(re, nullptr) : nullptr;
}

int qz_pcre_match(const pcre2_code *re, const char *subject, int64_t len, size_t start, uint32_t options,
                  pcre2_match_data *md)
{
    if (re == nullptr || subject == nullptr || md == nullptr)
        return PCRE2_ERROR_NULL;
    PCRE2_SIZE length = len < 0 ? PCRE2_ZERO_TERMINATED : static_cast<PCRE2_SIZE>(len);
    // The result is PCRE2's own: negative for no match or an error. Offsets count from the
    // subject's beginning, not from start.
    return pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), length, start, options, md, nullptr);
}

size_t *qz_pcre_get_ovector_pointer(pcre2_match_data *md)
{
    // The array belongs to the match data: group n lies at 2n and 2n + 1, until the next match or
    // the free.
    return md != nullptr ? pcre2_get_ovector_pointer(md) : nullptr;
}

void qz_pcre_match_free(pcre2_match_data *md)
{
    pcre2_match_data_free(md);
}

void qz_pcre_free(pcre2_code *re)
{
    pcre2_code_free(re);
}

}  // extern "C"
