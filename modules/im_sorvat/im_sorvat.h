/*
 * im_sorvat: file integrity monitoring. The module's records, shared by its
 * source files and by the tests that look into a running instance.
 */
#ifndef IM_SORVAT_H
#define IM_SORVAT_H

#include <stdint.h>

#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <openssl/evp.h>

#include "qz/expr.h"
#include "qz/filepath.h"
#include "qz/kvs.h"
#include "qz/qz.h"
#include "stack.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IM_SORVAT_PATH_MAX 4096
#define IM_SORVAT_MD_MAX 64
/* Fixed part of a stored baseline value. */
#define IM_SORVAT_VALUE_FIXED 50
#define IM_SORVAT_CFG_KEY "im_sorvat_cfg"
/* Beside it: "partial" until the first scan into a new baseline has ended. */
#define IM_SORVAT_BASELINE_KEY "im_sorvat_baseline"

typedef struct im_sorvat_path_descr {
    const char *text; /* the directive's argument */
    qz_expr_t *expr;
    int is_static; /* a constant, already in path */
    char path[IM_SORVAT_PATH_MAX];
} im_sorvat_path_descr;

typedef struct im_sorvat_exclude {
    const char *dir; /* ends in '/', or "./" */
    const char *pattern;
} im_sorvat_exclude;

typedef struct im_sorvat_scan_state {
    apr_pool_t *pool;
    int directive_idx; /* -1: no scan under way */
    qz_string_t *file_pattern;
    /* The directories still to walk and their open descriptors. */
    struct im_sorvat_walk *walk;
    qz_string_t *curr_path;
    qz_stack *file_stack;
    qz_string_t *curr_file;
    apr_off_t curr_filepos;
    EVP_MD_CTX *curr_mdctx;
    apr_array_header_t *excludes;
    /* curr_mdctx holds a digest of curr_file cut at curr_filepos. */
    int digest_cut;
    /* Reads of curr_file that found it changing. */
    uint32_t read_attempts;
    /* Identity of the file whose digest was cut: a resumed digest of another
     * file starts over. */
    uint64_t curr_dev;
    uint64_t curr_ino;
    /* file_stack came from a directory listing that typed each name. */
    int files_listed;
} im_sorvat_scan_state;

/* What a baseline entry describes. The entry stores it as a 32-bit value;
 * any value but IM_SORVAT_FILE is taken as a directory. */
typedef enum im_sorvat_object_type { IM_SORVAT_FILE = 0, IM_SORVAT_DIRECTORY = 1 } im_sorvat_object_type;

typedef struct im_sorvat_file_info {
    const char *name;
    uint32_t type; /* an im_sorvat_object_type, as stored */
    int64_t mtime;
    int64_t size;
    uint64_t inode;
    const char *md_type;
    uint16_t md_len;
    const unsigned char *md_value;
    int64_t scan_time;
    uint32_t stat_valid;
    uint32_t md_valid;
} im_sorvat_file_info;

/* Names processed in the current scan (owned by the module). */
typedef struct im_sorvat_visited im_sorvat_visited;
typedef struct im_sorvat_rename_index im_sorvat_rename_index;

typedef struct im_sorvat_conf {
    float scan_interval;
    apr_array_header_t *file_directives;
    apr_array_header_t *exclude_directives;
    im_sorvat_scan_state state;
    int suspended; /* the scan under way goes on in the next slice */
    int recursive;
    int follow_symlinks;
    const char *md_type;
    int noescape;
    apr_pool_t *container_pool;
    qz_kvs_ctx *files_kvs;
    /* The decoded baseline entry of the object being processed. */
    qz_string_t *prev_entry_buf;
    /* Any other entry while it is used: a rename candidate or the old name
     * found, an entry reported deleted, the encoded entry being written. */
    qz_string_t *entry_buf;
    qz_event_t *scan_event;
    const EVP_MD *md;
    apr_pool_t *tmp_pool;
    uint32_t report_new;
    uint64_t event_records;
    apr_time_t scan_main_start;
    apr_time_t scan_start;
    apr_time_t scan_end;
    uint64_t scanned_files;
    uint64_t scanned_folders;
    uint64_t read_bytes;
    uint64_t scan_count;
    int64_t exclude_size;
    volatile uint32_t scanning;

    /* Slice budget: 9 s, 99 accepted records, 0.2 s between slices. Tests shorten them. */
    apr_interval_time_t slice_time_limit;
    uint64_t slice_record_limit;
    apr_interval_time_t slice_pause;
    /* Wall clock for records and stored times; tests move it. */
    apr_time_t (*now)(void);
    /* Monotonic start of the current slice, for its time budget. */
    apr_time_t slice_mono_start;
    /* Objects and directory entries taken in this slice: the first one is
     * always taken, so every slice gets ahead. */
    uint64_t slice_units;
    /* Tests only: called before each name is looked up or opened in a walk. */
    void (*step_hook)(void *arg);
    void *step_hook_arg;
    /* The daemon refused a record in this slice: end it at the next block. */
    int record_refused;
    /* A File entry could not be evaluated: this scan does not report deletions. */
    int scan_incomplete;
    /* The walk is done; the deletions are being reported. */
    int deleting;
    /* The baseline's first scan ran to its end: later scans report. */
    int baseline_complete;
    im_sorvat_visited *visited;
    /* Baseline names by inode, for the rename search of this scan. */
    im_sorvat_rename_index *rename_index;
    unsigned char *read_buf;
    /* md fetched once from the default provider, and a digest context kept
     * between files: OpenSSL would otherwise look the digest up for each file. */
    EVP_MD *md_fetched;
    EVP_MD_CTX *spare_mdctx;
} im_sorvat_conf;

#ifdef __cplusplus
}

/* Internal entry points shared by the module's files. */
void im_sorvat_request_scan(qz_module_t *module);
/* A baseline entry as the store keeps it: the key, then the value. */
qz_kvs_item file2kvs(const im_sorvat_file_info *info, qz_string_t *buf);
/* A stored entry decoded into buf; NULL (reported) when its lengths do not hold together. */
const im_sorvat_file_info *kvs2file(const qz_kvs_item *item, qz_string_t *buf);
#endif

#endif /* IM_SORVAT_H */
