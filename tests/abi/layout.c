/*
 * The records that the daemon and the plug-ins exchange, as a C compiler lays
 * them out: size and offset of every field, against the numbers that the
 * daemon's layout gives on x86-64. Where only the order of the fields is
 * given (the daemon's own records), the offsets must rise in that order.
 * Prints every difference and fails when there is one.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "qz/client_stat.h"
#include "qz/http_url.h"
#include "qz/qz.h"
#include "qz/tcp.h"

static int failures;

static void expect(const char *what, size_t got, size_t want)
{
    if (got != want) {
        printf("%s: %zu, should be %zu\n", what, got, want);
        ++failures;
    }
}

/* The daemon's own records give only the order of the fields: within each
 * record, every field lies behind the one listed before it. */
// clang-format off
#define F(type, field) {#type, #field, offsetof(type, field)}
// clang-format on
static const struct {
    const char *type, *field;
    size_t offset;
} in_order[] = {
    F(qz_module_t, pool),
    F(qz_module_t, name),
    F(qz_module_t, directives),
    F(qz_module_t, config),
    F(qz_module_t, tcp),
    F(qz_module_t, type),
    F(qz_module_t, priority),
    F(qz_module_t, input),
    F(qz_event_t, module),
    F(qz_event_t, type),
    F(qz_event_t, delayed),
    F(qz_event_t, time),
    F(qz_event_t, data),
    F(qz_event_t, subtype),
    F(qz_event_t, priority),
    F(qz_string_t, buf),
    F(qz_string_t, bufsize),
    F(qz_string_t, len),
    F(qz_module_input_t, buf),
    F(qz_module_input_t, bufsize),
    F(qz_module_input_t, bufstart),
    F(qz_module_input_t, buflen),
    F(qz_module_output_t, buf),
    F(qz_module_output_t, bufsize),
    F(qz_module_output_t, bufstart),
    F(qz_module_output_t, buflen),
    F(qz_directive_t, directive),
    F(qz_directive_t, args),
    F(qz_directive_t, next),
    F(qz_directive_t, cfgfile),
    F(qz_directive_t, line),
};

static void check_order(void)
{
    for (size_t i = 1; i < sizeof(in_order) / sizeof(in_order[0]); ++i)
        if (strcmp(in_order[i].type, in_order[i - 1].type) == 0 && in_order[i].offset <= in_order[i - 1].offset) {
            printf("%s.%s (offset %zu) should follow %s (offset %zu)\n", in_order[i].type, in_order[i].field,
                   in_order[i].offset, in_order[i - 1].field, in_order[i - 1].offset);
            ++failures;
        }
}

#if !defined(__x86_64__)
int main(void)
{
    puts("the layout's numbers are those of x86-64");
    return 77;
}
#else
/* Place of a field, size of a field, size of a record. */
// clang-format off
#define AT(type, field, want) {#type "." #field " offset", offsetof(type, field), (want)}
#define WIDTH(type, field, want) {"sizeof(" #type "." #field ")", sizeof(((type *)0)->field), (want)}
#define SIZE(type, want) {"sizeof(" #type ")", sizeof(type), (want)}
// clang-format on
static const struct {
    const char *what;
    size_t got, want;
} exact[] = {
    /* What the daemon takes from each plug-in. */
    AT(qz_module_descriptor_t, api_version, 0),
    AT(qz_module_descriptor_t, type, 4),
    AT(qz_module_descriptor_t, capability, 8),
    AT(qz_module_descriptor_t, config, 16),
    AT(qz_module_descriptor_t, start, 24),
    AT(qz_module_descriptor_t, stop, 32),
    AT(qz_module_descriptor_t, pause, 40),
    AT(qz_module_descriptor_t, resume, 48),
    AT(qz_module_descriptor_t, init, 56),
    AT(qz_module_descriptor_t, shutdown, 64),
    AT(qz_module_descriptor_t, event, 72),
    AT(qz_module_descriptor_t, reserved, 80),
    AT(qz_module_descriptor_t, exports, 88),
    SIZE(qz_module_descriptor_t, 96),
    WIDTH(qz_module_descriptor_t, api_version, 4),
    WIDTH(qz_module_descriptor_t, type, 4),
    AT(qz_module_exports_t, num_funcs, 0),
    AT(qz_module_exports_t, funcs, 8),
    AT(qz_module_exports_t, num_procs, 16),
    AT(qz_module_exports_t, procs, 24),
    SIZE(qz_module_exports_t, 32),
    AT(qz_api_declaration_t, reserved, 0),
    WIDTH(qz_api_declaration_t, reserved, 24),
    AT(qz_api_declaration_t, name, 24),
    AT(qz_api_declaration_t, kind, 32),
    AT(qz_api_declaration_t, entry, 40),
    AT(qz_api_declaration_t, argc_or_rettype, 48),
    AT(qz_api_declaration_t, arg_names, 56),
    AT(qz_api_declaration_t, arg_types, 64),
    SIZE(qz_api_declaration_t, 72),
    /* Filled by the daemon's URL directive parser and read by the HTTP layer. */
    AT(qz_http_url_t, https, 8),
    AT(qz_http_url_t, user, 16),
    AT(qz_http_url_t, user_len, 24),
    AT(qz_http_url_t, password, 32),
    AT(qz_http_url_t, password_len, 40),
    AT(qz_http_url_t, host, 48),
    AT(qz_http_url_t, host_len, 56),
    AT(qz_http_url_t, port, 60),
    AT(qz_http_url_t, path, 64),
    AT(qz_http_url_t, path_len, 72),
    SIZE(qz_http_url_t, 80),
    /* Handed to the daemon by the transport's status report and the client statistics. */
    AT(qz_tcp_status_t, is_udp, 0),
    AT(qz_tcp_status_t, listener_count, 4),
    AT(qz_tcp_status_t, listeners, 8),
    AT(qz_tcp_status_t, connection_count, 16),
    AT(qz_tcp_status_t, connections, 24),
    AT(qz_tcp_status_t, total_connections, 32),
    AT(qz_tcp_status_t, max_connections, 36),
    SIZE(qz_tcp_status_t, 40),
    AT(qz_tcp_status_entry_t, ip, 0),
    AT(qz_tcp_status_entry_t, hostname, 8),
    AT(qz_tcp_status_entry_t, port, 16),
    SIZE(qz_tcp_status_entry_t, 24),
    AT(qz_client_stat_entry_t, id, 0),
    AT(qz_client_stat_entry_t, max, 8),
    AT(qz_client_stat_entry_t, total, 16),
    SIZE(qz_client_stat_entry_t, 24),
    /* The daemon's value record, which a function fills. */
    AT(qz_value_t, type, 0),
    AT(qz_value_t, defined, 4),
    AT(qz_value_t, v, 8),
    WIDTH(qz_value_t, type, 4),
    WIDTH(qz_value_t, defined, 4),
};

int main(void)
{
    for (size_t i = 0; i < sizeof(exact) / sizeof(exact[0]); ++i)
        expect(exact[i].what, exact[i].got, exact[i].want);
    check_order();
    if (failures == 0)
        puts("every record as the daemon lays it out");
    return failures == 0 ? 0 : 1;
}
#endif
