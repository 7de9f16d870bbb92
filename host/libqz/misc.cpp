/* Dates, socket connect, IP literal check. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace {

// Converts between apr_time_t and date text, and adds small checked wrappers for connecting a
// socket and testing an IP literal. Parsing walks a cursor through date, time, fraction and zone,
// then computes seconds arithmetically for a zoned date or through mktime for a local one. The
// length-bounded parser copies its input to get a terminator and runs the same parser on the copy.
bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be within 1 to 12, as it indexes the table; the parser tests the month
// before it calls this.
int days_in_month(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Reads exactly n digits.
bool digits(const char *&p, int n, int *out)
{
    int v = 0;
    for (int i = 0; i < n; i++) {
        // A terminator is not a digit, so the scan cannot run past the end of the string. The
        // cursor moves only when all n digits were there.
        if (!isdigit(static_cast<unsigned char>(p[i])))
            return false;
        v = v * 10 + (p[i] - '0');
    }
    p += n;
    *out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Years are counted from March, which puts the leap day last. For 1970-01-01 this gives y =
    // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

extern "C" {

/* Formats: NULL or "YYYY-MM-DD hh:mm:ss" (local time), "iso" or
 * "YYYY-MM-DDThh:mm:ss.sZ" (UTC with microseconds). */
int qz_date_to_string(char *buf, const char *format, size_t *len, apr_time_t t)
{
    if (buf == nullptr)
        return -1;
    buf[0] = '\0';
    time_t secs = static_cast<time_t>(t / APR_USEC_PER_SEC);
    long usec = static_cast<long>(t % APR_USEC_PER_SEC);
    // Division truncates toward zero, so times before 1970 need a borrow: t = -1 becomes second -1
    // with 999999 microseconds, not second 0 with -1.
    if (usec < 0) {
        usec += APR_USEC_PER_SEC;
        secs--;
    }
    struct tm tm;
    size_t n;
    if (format == nullptr || strcmp(format, "YYYY-MM-DD hh:mm:ss") == 0) {
        if (localtime_r(&secs, &tm) == nullptr)
            return -1;
        n = strftime(buf, QZ_DATE_BUFSIZE, "%Y-%m-%d %H:%M:%S", &tm);
    } else if (strcmp(format, "iso") == 0 || strcmp(format, "YYYY-MM-DDThh:mm:ss.sZ") == 0) {
        if (gmtime_r(&secs, &tm) == nullptr)
            return -1;
        char base[40];
        if (strftime(base, sizeof(base), "%Y-%m-%dT%H:%M:%S", &tm) == 0)
            return -1;
        int w = snprintf(buf, QZ_DATE_BUFSIZE, "%s.%06ldZ", base, usec);
        n = w > 0 && w < QZ_DATE_BUFSIZE ? static_cast<size_t>(w) : 0;
    } else {
        return -1;
    }
    if (n == 0)
        return -1;
    if (len != nullptr)
        *len = n;
    return 0;
}

/* YYYY-MM-DD, then optionally T or a blank and hh:mm[:ss[.fraction]], then
 * optionally Z or +hh:mm / +hhmm / +hh. Without a zone the time is local. */
int qz_date_parse_iso(apr_time_t *t, const char *text, const char **end, void *reserved)
{
    (void)reserved;
    if (text == nullptr || t == nullptr)
        return -1;
    const char *p = text;
    int y, mo, d, h = 0, mi = 0, s = 0;
    int64_t usec = 0;
    // The order of the tests matters: each one stops at the terminator, so a short text fails
    // before anything behind it is read.
    if (!digits(p, 4, &y) || *p++ != '-' || !digits(p, 2, &mo) || *p++ != '-' || !digits(p, 2, &d))
        return -1;
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo))
        return -1;
    // A T or blank without a digit after it is not part of the date; it stays unread and end
    // points to it.
    if ((*p == 'T' || *p == ' ') && isdigit(static_cast<unsigned char>(p[1]))) {
        p++;
        if (!digits(p, 2, &h) || *p++ != ':' || !digits(p, 2, &mi))
            return -1;
        if (*p == ':') {
            p++;
            if (!digits(p, 2, &s))
                return -1;
            if (*p == '.' || *p == ',') {
                p++;
                if (!isdigit(static_cast<unsigned char>(*p)))
                    return -1;
                // The first digit counts 100000 microseconds: ".25" gives 200000 + 50000. From the
                // seventh digit on the scale is 0, so further digits are read but add nothing.
                int64_t scale = 100000;
                while (isdigit(static_cast<unsigned char>(*p))) {
                    usec += (*p - '0') * scale;
                    scale /= 10;
                    p++;
                }
            }
        }
        // Second 60 is accepted for leap seconds; in the arithmetic below it rolls over into the
        // next minute.
        if (h > 23 || mi > 59 || s > 60)
            return -1;
    }
    bool zoned = false;
    int offset = 0;  // seconds east of UTC
    if (*p == 'Z') {
        zoned = true;
        p++;
    } else if ((*p == '+' || *p == '-') && isdigit(static_cast<unsigned char>(p[1]))) {
        int sign = *p == '-' ? -1 : 1;
        p++;
        int oh, om = 0;
        if (!digits(p, 2, &oh))
            return -1;
        if (*p == ':') {
            p++;
            if (!digits(p, 2, &om))
                return -1;
        } else if (isdigit(static_cast<unsigned char>(*p)) && !digits(p, 2, &om)) {
            return -1;
        }
        if (oh > 23 || om > 59)
            return -1;
        zoned = true;
        // The offset is subtracted later to reach UTC: +05:30 is 19800 seconds, so 12:00+05:30
        // becomes 06:30 UTC.
        offset = sign * (oh * 3600 + om * 60);
    }
    int64_t secs;
    if (zoned) {
        secs = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    } else {
        struct tm tm;
        memset(&tm, 0, sizeof(tm));
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        tm.tm_isdst = -1;
        time_t local = mktime(&tm);
        if (local == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31))
            return -1;
        secs = local;
    }
    *t = static_cast<apr_time_t>(secs) * APR_USEC_PER_SEC + usec;
    if (end != nullptr)
        *end = p;
    return 0;
}

int qz_date_parse_iso_n(apr_time_t *t, const char *text, size_t len, const char **end)
{
    if (text == nullptr || t == nullptr)
        return -1;
    // A date is short: a bounded copy ends it, unless a long fraction runs to
    // the copy's end, which then takes the whole text.
    char buf[128];
    // At most 127 bytes are copied, leaving room for the terminator that the caller's text need
    // not have.
    size_t n = len < sizeof(buf) - 1 ? len : sizeof(buf) - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
    const char *stop = nullptr;
    int rv = qz_date_parse_iso(t, buf, &stop, nullptr);
    if (rv == 0 && n < len && stop == buf + n) {
        std::string whole(text, len);
        rv = qz_date_parse_iso(t, whole.c_str(), &stop, nullptr);
        if (end != nullptr && rv == 0)
            *end = text + (stop - whole.c_str());
        return rv;
    }
    // The parser stopped inside the copy, so its position is carried over to the caller's text as
    // an offset.
    if (end != nullptr && rv == 0)
        *end = text + (stop - buf);
    return rv;
}

apr_status_t qz_socket_connect(apr_socket_t *sock, apr_sockaddr_t *sa)
{
    if (sock == nullptr || sa == nullptr)
        return APR_EINVAL;
    return apr_socket_connect(sock, sa);
}

int qz_inet_pton_validate(int ipv6, const char *host)
{
    if (host == nullptr)
        return 0;
    unsigned char buf[16];
    // inet_pton returns 0 for a malformed address and -1 for an unsupported family; both count as
    // not valid.
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, host, buf) == 1 ? 1 : 0;
}

}  // extern "C"
