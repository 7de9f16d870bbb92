/*
 * Each plug-in read the way the daemon reads it: load the library, take the
 * descriptor, the exports record and the declarations by their names and walk
 * them by the byte offsets of the daemon's x86-64 layout, without any of our
 * headers. Prints every difference and fails when there is one.
 */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Holds each built plug-in against its row in the plugins table. main passes every row to
   check_plugin, which loads the library, checks the descriptor and the exports record, and gives
   the declaration tables it finds to check_declarations. The expect functions report through fail,
   which raises this shared counter. main turns the counter into the exit status, and
   check_declarations compares it before and after a group of checks to decide whether to read on. */
static int failures;

static void fail(const char *where, const char *what)
{
    printf("%s: %s\n", where, what);
    ++failures;
}

/* Offsets are in bytes, and memcpy reads the value without assuming alignment or a type for the
   record. */
static int32_t i32_at(const void *record, size_t offset)
{
    int32_t v;
    memcpy(&v, (const char *)record + offset, sizeof(v));
    return v;
}

static const void *ptr_at(const void *record, size_t offset)
{
    const void *v;
    memcpy(&v, (const char *)record + offset, sizeof(v));
    return v;
}

static void expect_int(const char *where, const char *field, long got, long want)
{
    if (got != want) {
        char text[128];
        snprintf(text, sizeof(text), "%s is %ld, should be %ld", field, got, want);
        fail(where, text);
    }
}

static void expect_text(const char *where, const char *field, const char *got, const char *want)
{
    /* Two nulls count as equal and a null never equals a string; strcmp runs only when both are
       present. */
    if ((got == NULL) != (want == NULL) || (got != NULL && strcmp(got, want) != 0)) {
        char text[160];
        snprintf(text, sizeof(text), "%s is \"%s\", should be \"%s\"", field, got != NULL ? got : "(null)",
                 want != NULL ? want : "(null)");
        fail(where, text);
    }
}

static void expect_ptr(const char *where, const char *field, const void *got, const void *want)
{
    if (got != want) {
        char text[128];
        snprintf(text, sizeof(text), "%s is %p, should be %p", field, got, want);
        fail(where, text);
    }
}

/* The expected values of one declaration. This is not the library's own layout, which is read by
   offset alone. */
struct declaration {
    const char *name;
    int kind;
    const char *entry; /* exported name of the entry */
    /* The argument count when kind is 2, otherwise the return type. */
    int argc_or_rettype;
    /* Three places bound the argument count a kind 2 row may give. */
    const char *arg_names[3];
    int arg_types[3];
};

/* One table of declarations, 72 bytes a declaration. */
static void check_declarations(void *so, const char *where, const void *table, int count,
                               const struct declaration *want)
{
    /* count comes from the expected row, not from the library, so want[i] stays within the row's
       array. */
    for (int i = 0; i < count; ++i) {
        const char *d = (const char *)table + 72 * (size_t)i;
        char at[128];
        snprintf(at, sizeof(at), "%s[%d]", where, i);
        /* The checks up to the entry compare plain values and follow no pointer of the record; if
           one of them fails, the name and argument pointers are not followed. */
        int before = failures;
        for (size_t w = 0; w < 3; ++w)
            expect_ptr(at, "a reserved word", ptr_at(d, 8 * w), NULL);
        expect_int(at, "kind", i32_at(d, 32), want[i].kind);
        /* The address is known only once the library is loaded, so the expected one is looked up
           by its exported name. */
        expect_ptr(at, "entry", ptr_at(d, 40), dlsym(so, want[i].entry));
        expect_int(at, "argument count or return type", i32_at(d, 48), want[i].argc_or_rettype);
        if (failures != before)
            continue; /* not a declaration where the daemon reads one: its pointers mean nothing */
        expect_text(at, "name", (const char *)ptr_at(d, 24), want[i].name);
        const char *const *names = (const char *const *)ptr_at(d, 56);
        const int *types = (const int *)ptr_at(d, 64);
        /* Keeps a return type from being taken for a count: is_scanning has kind 3 and the value
           5, which gives 0 arguments, while add_http_header has kind 2 and the value 2, which
           gives 2. */
        int nargs = want[i].kind == 2 ? want[i].argc_or_rettype : 0;
        if (nargs == 0) {
            expect_ptr(at, "argument names", names, NULL);
            expect_ptr(at, "argument types", types, NULL);
            continue;
        }
        if (names == NULL || types == NULL) {
            fail(at, "argument names or types missing");
            continue;
        }
        for (int a = 0; a < nargs; ++a) {
            expect_text(at, "argument name", names[a], want[i].arg_names[a]);
            expect_int(at, "argument type", types[a], want[i].arg_types[a]);
        }
    }
}

struct plugin {
    const char *name;
    int type;
    const char *capability;
    /* Must be exactly 0 or 1, as each is compared with the result of a null test; the order is
       that of the descriptor's pointers. */
    int has[8]; /* config, start, stop, pause, resume, init, shutdown, event */
    int num_funcs;
    /* Exported name of the table, or NULL when the plug-in declares no functions. */
    const char *funcs_table;
    struct declaration funcs[2];
    int num_procs;
    const char *procs_table;
    struct declaration procs[2];
};

static const struct plugin plugins[] = {
    {"im_lumbrix", 1, "CAP_NET_BIND_SERVICE", {1, 1, 1, 1, 1, 1, 0, 1}, 0, NULL, {{0}}, 0, NULL, {{0}}},
    {"im_sorvat",
     1,
     NULL,
     {1, 1, 1, 1, 1, 0, 0, 1},
     1,
     "qz_api_declarations_im_sorvat_funcs",
     {{"is_scanning", 3, "qz_expr_func__im_sorvat_is_scanning", 5, {NULL}, {0}}},
     1,
     "qz_api_declarations_im_sorvat_procs",
     {{"start_scan", 2, "qz_expr_proc__im_sorvat_start_scan", 0, {NULL}, {0}}}},
    {"om_dravik",
     4,
     NULL,
     {1, 1, 1, 1, 1, 1, 1, 1},
     0,
     NULL,
     {{0}},
     2,
     "qz_api_declarations_om_dravik_procs",
     {{"add_http_header", 2, "qz_expr_proc__om_dravik_add_http_header", 2, {"name", "value"}, {2, 2}},
      {"reconnect", 2, "qz_expr_proc__om_dravik_reconnect", 0, {NULL}, {0}}}},
};

static void check_plugin(const struct plugin *p)
{
    char path[512], symbol[128];
    snprintf(path, sizeof(path), "%s/%s.so", QZ_TEST_MODULE_DIR, p->name);
    /* RTLD_NOW makes an unresolved function fail here instead of at a later call; RTLD_LOCAL keeps
       one plug-in's symbols from resolving those of the next. */
    void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (so == NULL) {
        fail(p->name, dlerror());
        return;
    }
    snprintf(symbol, sizeof(symbol), "qz_%s_module", p->name);
    const void *desc = dlsym(so, symbol);
    if (desc == NULL) {
        fail(p->name, "no module descriptor");
        dlclose(so);
        return;
    }
    /* Same order as has, since one index serves both and the offset: index 7, event, is read at 16
       + 8 * 7 = 72. */
    static const char *const entries[] = {"config", "start", "stop", "pause", "resume", "init", "shutdown", "event"};
    expect_int(symbol, "API version", i32_at(desc, 0), 5);
    expect_int(symbol, "module type", i32_at(desc, 4), p->type);
    expect_text(symbol, "capability", (const char *)ptr_at(desc, 8), p->capability);
    for (size_t e = 0; e < 8; ++e)
        if ((ptr_at(desc, 16 + 8 * e) != NULL) != p->has[e])
            fail(symbol, p->has[e] ? entries[e] : "an entry point the module does not have is set");
    expect_ptr(symbol, "the pointer after event", ptr_at(desc, 80), NULL);

    const void *exports = ptr_at(desc, 88);
    /* symbol is reused, so from here on it names the exports record in the messages too. */
    snprintf(symbol, sizeof(symbol), "qz_module_exports_%s", p->name);
    /* A plug-in without either table, such as im_lumbrix, must leave the exports pointer null
       rather than point to an empty record. */
    if (p->funcs_table == NULL && p->procs_table == NULL) {
        expect_ptr(p->name, "exports record", exports, NULL);
    } else if (exports == NULL || exports != dlsym(so, symbol)) {
        fail(p->name, "the descriptor's exports record is not the exported one");
    } else {
        expect_int(symbol, "number of functions", i32_at(exports, 0), p->num_funcs);
        expect_ptr(symbol, "functions", ptr_at(exports, 8), p->funcs_table ? dlsym(so, p->funcs_table) : NULL);
        expect_int(symbol, "number of procedures", i32_at(exports, 16), p->num_procs);
        expect_ptr(symbol, "procedures", ptr_at(exports, 24), p->procs_table ? dlsym(so, p->procs_table) : NULL);
        /* A missing table has already been reported by the pointer check above; this test only
           keeps it from being walked. */
        if (p->funcs_table != NULL && ptr_at(exports, 8) != NULL)
            check_declarations(so, p->funcs_table, ptr_at(exports, 8), p->num_funcs, p->funcs);
        if (p->procs_table != NULL && ptr_at(exports, 24) != NULL)
            check_declarations(so, p->procs_table, ptr_at(exports, 24), p->num_procs, p->procs);
    }
    snprintf(symbol, sizeof(symbol), "qz_event_tcp_idle_detect");
    if (dlsym(so, symbol) == NULL)
        fail(p->name, "no idle-detection handler");
    /* Comes last because desc, exports and the tables all lie inside the loaded library. */
    dlclose(so);
}

int main(void)
{
#if !defined(__x86_64__)
    /* The offsets hold for x86-64 only, so elsewhere nothing is loaded and the status differs from
       both success and failure. */
    puts("the layout's numbers are those of x86-64");
    return 77;
#else
    /* A plug-in that fails does not stop the loop, so one run reports on all of them. */
    for (size_t i = 0; i < sizeof(plugins) / sizeof(plugins[0]); ++i)
        check_plugin(&plugins[i]);
    if (failures == 0)
        puts("every plug-in as the daemon reads it");
    /* The count itself is not returned, since an exit status keeps only its low eight bits and 256
       failures would read as 0. */
    return failures == 0 ? 0 : 1;
#endif
}
