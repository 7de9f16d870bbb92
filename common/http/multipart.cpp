/* Streaming multipart body parser: a byte-at-a-time state machine. */
#include "qz/multipart.h"

#include <cstdlib>
#include <cstring>

namespace {

// Where the parser stands between two bytes. The value is kept in the record, so a body may be cut
// at any byte between two multipart_parser_execute calls. A part runs from s_header_field_start to
// s_part_data; a CR there leads into the delimiter states, which fall back to s_part_data on a
// mismatch, go round for the next part, or reach s_end after the closing hyphens. s_last must
// remain the highest value, as execute refuses a state beyond it.
enum state : unsigned char {
    s_start = 2,
    s_start_boundary,
    s_header_field_start,
    s_header_field,
    s_headers_almost_done,
    s_header_value_start,
    s_header_value,
    s_header_value_almost_done,
    s_part_data_start,
    s_part_data,
    s_part_data_almost_boundary,
    s_part_data_boundary,
    s_part_data_almost_end,
    s_part_data_end,
    s_part_data_final_hyphen,
    s_end,
    s_preamble,           // before the first delimiter: skipped to the next line
    s_header_line_start,  // after a header line: a blank first byte folds it
    s_part_data_padding,  // blanks after a delimiter, before its CR
    s_last = s_part_data_padding,
};

// A header name is any visible character but ':'.
bool name_char(char c)
{
    // Bytes from 0x80 up fail too: where char is signed they are negative, where it is unsigned
    // they are above 126.
    return c > ' ' && c < 127 && c != ':';
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

constexpr char CR = '\r';
constexpr char LF = '\n';

int notify(multipart_parser *p, multipart_notify_cb cb)
{
    return cb != nullptr ? cb(p) : 0;
}

// A missing callback counts as success; a result other than 0 stops the run. len can be 0, for
// instance when a part's data begins with a CR.
int emit(multipart_parser *p, multipart_data_cb cb, const char *at, size_t len)
{
    return cb != nullptr ? cb(p, at, len) : 0;
}

}  // namespace

extern "C" {

// boundary is the whole delimiter including its leading '--', since it is compared from the first
// byte of a line. callbacks is kept by pointer and must outlive the parser. Null comes back for an
// empty boundary as well as for failed memory.
multipart_parser *multipart_parser_init(const char *boundary, const multipart_callbacks *callbacks)
{
    if (boundary == nullptr || boundary[0] == '\0')
        return nullptr;
    size_t n = strlen(boundary);
    // Record, boundary with its NUL, then CR, LF and the boundary for the look-behind.
    auto *p = static_cast<multipart_parser *>(malloc(sizeof(multipart_parser) + n + 1 + n + 2));
    if (p == nullptr)
        return nullptr;
    memcpy(p->multipart_boundary, boundary, n + 1);
    p->data = nullptr;
    p->index = 0;
    p->boundary_length = n;
    p->state = s_start;
    p->settings = callbacks;
    // For the boundary '--ab' the text takes 5 bytes with its NUL, and lookbehind gets the 6 after
    // it: CR, LF and 4 matched bytes.
    p->lookbehind = p->multipart_boundary + n + 1;
    return p;
}

void multipart_parser_free(multipart_parser *parser)
{
    free(parser);
}

void multipart_parser_set_data(multipart_parser *parser, void *data)
{
    parser->data = data;
}

void *multipart_parser_get_data(multipart_parser *parser)
{
    return parser->data;
}

// Returns len when all bytes were taken, otherwise the index of the byte at which the syntax or a
// callback stopped it. A full count does not mean that the body has ended; on_body_end tells that.
size_t multipart_parser_execute(multipart_parser *p, const char *buf, size_t len)
{
    if (len == 0 || p->state < s_start || p->state > s_last)
        return 0;
    static const multipart_callbacks none{};
    const multipart_callbacks &cb = p->settings != nullptr ? *p->settings : none;
    // Start of the run not yet handed out. On a resumed call the run goes on at the buffer's first
    // byte, because the end of a buffer flushes what is pending.
    size_t mark = 0;
    for (size_t i = 0; i < len; i++) {
        char c = buf[i];
        bool last = i + 1 == len;
    again:
        switch (p->state) {
        case s_start:
            p->index = 0;
            p->state = s_start_boundary;
            goto again;
        case s_start_boundary:
            // A line that is not the first delimiter belongs to the preamble.
            if (p->index < p->boundary_length) {
                if (c != p->multipart_boundary[p->index]) {
                    p->state = s_preamble;
                    goto again;
                }
                p->index++;
            } else if (p->index == p->boundary_length) {
                if (blank(c))
                    break;  // transport padding
                if (c != CR) {
                    p->state = s_preamble;
                    goto again;
                }
                // One past the boundary length records that CR was seen, so the next byte has to
                // be LF.
                p->index++;
            } else {
                if (c != LF)
                    return i;
                p->index = 0;
                p->state = s_header_field_start;
                if (notify(p, cb.on_part_data_begin) != 0)
                    return i;
            }
            break;
        case s_preamble:
            if (c == LF) {
                p->index = 0;
                p->state = s_start_boundary;
            }
            break;
        case s_header_line_start:
            // A line that starts with a blank continues the value before it.
            if (blank(c)) {
                // The blank stays part of the value, which reaches on_header_value in a further
                // call.
                mark = i;
                p->state = s_header_value;
                if (last && emit(p, cb.on_header_value, buf + mark, len - mark) != 0)
                    return i;
                break;
            }
            p->state = s_header_field_start;
            goto again;
        case s_header_field_start:
            mark = i;
            p->state = s_header_field;
            goto again;
        case s_header_field:
            if (c == CR) {
                p->state = s_headers_almost_done;
                break;
            }
            if (c == ':') {
                p->state = s_header_value_start;
                if (emit(p, cb.on_header_field, buf + mark, i - mark) != 0)
                    return i;
                break;
            }
            if (!name_char(c))
                return i;
            if (last && emit(p, cb.on_header_field, buf + mark, len - mark) != 0)
                return i;
            break;
        case s_headers_almost_done:
            if (c != LF)
                return i;
            p->state = s_part_data_start;
            break;
        case s_header_value_start:
            if (blank(c))
                break;
            mark = i;
            p->state = s_header_value;
            goto again;
        case s_header_value:
            if (c == CR) {
                p->state = s_header_value_almost_done;
                if (emit(p, cb.on_header_value, buf + mark, i - mark) != 0)
                    return i;
                break;
            }
            if (last && emit(p, cb.on_header_value, buf + mark, len - mark) != 0)
                return i;
            break;
        case s_header_value_almost_done:
            if (c != LF)
                return i;
            p->state = s_header_line_start;
            break;
        case s_part_data_start:
            p->state = s_part_data;
            mark = i;
            // Called at the first byte behind the blank line, which is then looked at again as
            // data.
            if (notify(p, cb.on_headers_complete) != 0)
                return i;
            goto again;
        case s_part_data:
            if (c == CR) {
                p->state = s_part_data_almost_boundary;
                p->lookbehind[0] = CR;
                if (emit(p, cb.on_part_data, buf + mark, i - mark) != 0)
                    return i;
                mark = i;
                break;
            }
            if (last && emit(p, cb.on_part_data, buf + mark, len - mark) != 0)
                return i;
            break;
        case s_part_data_almost_boundary:
            if (c == LF) {
                p->state = s_part_data_boundary;
                p->lookbehind[1] = LF;
                p->index = 0;
                break;
            }
            // The CR was data after all, so it goes out from lookbehind and c is judged afresh: in
            // CR CR LF the second CR can still open a delimiter.
            p->state = s_part_data;
            mark = i;
            if (emit(p, cb.on_part_data, p->lookbehind, 1) != 0)
                return i;
            goto again;
        case s_part_data_boundary:
            // With boundary '--ab' and data CR LF '--ax', the mismatch comes at index 3: the 5
            // held bytes CR LF '--a' go out as data and 'x' is looked at again. They may have come
            // in an earlier buffer, hence the copy.
            if (c != p->multipart_boundary[p->index]) {
                p->state = s_part_data;
                mark = i;
                if (emit(p, cb.on_part_data, p->lookbehind, p->index + 2) != 0)
                    return i;
                goto again;
            }
            p->lookbehind[p->index + 2] = c;
            if (++p->index == p->boundary_length) {
                p->state = s_part_data_almost_end;
                if (notify(p, cb.on_part_data_end) != 0)
                    return i;
            }
            break;
        case s_part_data_almost_end:
            // The boundary has matched and on_part_data_end has run, so there is no way back to
            // data: '--abc' under the boundary '--ab' stops the parser.
            if (c == '-')
                p->state = s_part_data_final_hyphen;
            else if (c == CR)
                p->state = s_part_data_end;
            else if (blank(c))
                p->state = s_part_data_padding;
            else
                return i;
            break;
        case s_part_data_padding:
            if (c == CR)
                p->state = s_part_data_end;
            else if (!blank(c))
                return i;
            break;
        case s_part_data_end:
            if (c != LF)
                return i;
            p->state = s_header_field_start;
            if (notify(p, cb.on_part_data_begin) != 0)
                return i;
            break;
        case s_part_data_final_hyphen:
            if (c != '-')
                return i;
            p->state = s_end;
            if (notify(p, cb.on_body_end) != 0)
                return i;
            break;
        // Whatever follows the closing delimiter is taken and ignored.
        case s_end:
            break;
        default:
            return i;
        }
    }
    return len;
}

}  // extern "C"
