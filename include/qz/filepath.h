/*
 * libqz: file-system walking, file types and the visited-inode table.
 */
#ifndef QZ_FILEPATH_H
#define QZ_FILEPATH_H

#include <apr_file_info.h>

#include "qz/qz.h"

#ifdef __cplusplus
extern "C" {
#endif

/* File type codes. */
#define QZ_FILE_TYPE_NONE 0 /* missing, or a broken link */
#define QZ_FILE_TYPE_REGULAR 1
#define QZ_FILE_TYPE_DIRECTORY 2
#define QZ_FILE_TYPE_SYMLINK 3 /* qz_filepath_file_type only (lstat) */
#define QZ_FILE_TYPE_LINK_TO_FILE 4
#define QZ_FILE_TYPE_LINK_TO_DIR 5
#define QZ_FILE_TYPE_OTHER 6

/* Splits a path into an array of components (char *) made in pool. */
QZ_API apr_array_header_t *qz_filepath_decompose(const char *path, int skip_empty, char separator, apr_pool_t *pool);

/* Fills *result (an array of char *, made in pool when NULL) with the existing
 * directories that the components match, glob patterns included, each ending in
 * '/', sorted. escape: a backslash quotes the next character of a pattern.
 * follow: symbolic links to directories are followed. Returns the number found. */
QZ_API int qz_filepath_find_all_paths_ex(const apr_array_header_t *components, int escape, apr_pool_t *pool,
                                         void *reserved, const char *prefix, apr_array_header_t **result, int follow);

/* Type of an entry listed from directory dir (finfo from apr_dir_read). */
QZ_API int qz_filepath_resolve_file_type(apr_pool_t *pool, const apr_finfo_t *finfo, const char *dir);

/* Type of a path by lstat: NONE, REGULAR, DIRECTORY, SYMLINK or OTHER. */
QZ_API int qz_filepath_file_type(const char *name, apr_pool_t *pool);

/* A set of (device, inode) pairs, taken from stat() of dir joined with the entry's name. */
typedef struct qz_inode_table_t qz_inode_table_t;
QZ_API void inode_table_initialize(qz_inode_table_t **table);
/* Non-zero when the entry's inode was already in the table; else adds it and returns 0. */
QZ_API int inode_table_check_add(qz_inode_table_t **table, const char *dir, const apr_finfo_t *finfo);
QZ_API void inode_table_delete(qz_inode_table_t **table);

#ifdef __cplusplus
}
#endif

#endif
