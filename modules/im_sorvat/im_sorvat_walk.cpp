/*
 * im_sorvat's walk: each File entry's directory part, globs expanded, gives
 * the roots; directories are listed one at a time from a stack, their files
 * processed before the directory itself.
 */
#define QZ_LOGMODULE 3

#include <apr_fnmatch.h>
#include <apr_strings.h>

#include <cstring>

#include "im_sorvat_internal.h"

namespace {

using sorvat::conf_of;
using sorvat::destroy_scan_state;

void reset_scan_directive_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    int idx = state->directive_idx;
    destroy_scan_state(module);
    state->directive_idx = idx;
    state->pool = qz_pool_create_child(module->pool);
    state->directory_stack = qz_stack_create(state->pool, NULL, NULL);
    state->file_stack = qz_stack_create(state->pool, NULL, NULL);
    state->curr_path = qz_string_new();
    state->file_pattern = qz_string_new();
    state->curr_file = qz_string_new();
    state->curr_filepos = 0;
    state->curr_mdctx = nullptr;
    state->excludes = nullptr;
    inode_table_initialize(&state->dir_table);
}

void eval_expr(qz_module_t *module, im_sorvat_path_descr *descr)
{
    QZ_ASSERT_RET(descr->expr->type != QZ_EXPR_TYPE_VALUE, );
    qz_expr_eval_ctx_t ctx;
    qz_expr_eval_ctx_make(&ctx, NULL, module, NULL);
    qz_value_t value{};
    qz_expr_evaluate(&ctx, &value, descr->expr);
    qz_expr_eval_ctx_destroy(&ctx);
    if (!value.defined) {
        qz_value_kill(&value);
        QZ_THROW(0, "%s expresion at line %d in file '%s' evaluated to undef", module->name, descr->expr->line,
                 descr->expr->file);
    }
    if (value.type != QZ_VALUE_TYPE_STRING) {
        int type = value.type;
        qz_value_kill(&value);
        QZ_THROW(0, "%s expression at line %d in file '%s' evaluated to '%s', string type required", module->name,
                 descr->expr->line, descr->expr->file, qz_value_type_to_string(type));
    }
    apr_cpystrn(descr->path, value.v.string != nullptr ? value.v.string->buf : "", sizeof(descr->path));
    qz_value_kill(&value);
    if (descr->path[0] == '\0')
        QZ_THROW(0, "%s expression at line %d in file '%s' evaluated to an empty string", module->name,
                 descr->expr->line, descr->expr->file);
}

// The existing directories that a directory part (ending in '/') names, globs expanded.
apr_array_header_t *expand_directory(im_sorvat_conf *conf, const std::string &dir, apr_pool_t *globs)
{
    apr_array_header_t *result = apr_array_make(globs, 4, sizeof(char *));
    apr_array_header_t *comps = qz_filepath_decompose(dir.c_str(), 1, '/', globs);
    if (comps != nullptr && comps->nelts > 0)
        qz_filepath_find_all_paths_ex(comps, conf->noescape == 0 ? 1 : 0, globs, NULL, "", &result,
                                      conf->follow_symlinks);
    return result;
}

void directive_evaluate(qz_module_t *module, int n)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    if (n >= conf->file_directives->nelts)
        return;
    reset_scan_directive_state(module);
    apr_pool_t *tmp = qz_pool_create_child(state->pool);
    apr_pool_t *directive_pool = qz_pool_create_child(state->pool);
    QZ_TRY
    {
        auto *descr = &APR_ARRAY_IDX(conf->file_directives, n, im_sorvat_path_descr);
        if (descr->expr != nullptr && !descr->is_static)
            eval_expr(module, descr);
        std::string path = descr->path;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            std::string dir = path.substr(0, slash + 1);
            std::string pattern = path.substr(slash + 1);
            qz_string_set(state->file_pattern, pattern.c_str(), static_cast<int64_t>(pattern.size()));
            apr_pool_t *globs = qz_pool_create_child(tmp);
            apr_array_header_t *result = expand_directory(conf, dir, globs);
            for (int i = result->nelts - 1; i >= 0; i--) {
                const char *p = APR_ARRAY_IDX(result, i, const char *);
                if (p != nullptr)
                    qz_stack_push_str(state->directory_stack, p);
            }
            // The roots count as seen, so a link back to one ends the walk.
            for (int i = 0; i < result->nelts; i++) {
                const char *p = APR_ARRAY_IDX(result, i, const char *);
                if (p == nullptr)
                    continue;
                apr_finfo_t self{};
                self.name = ".";
                self.valid = APR_FINFO_NAME;
                inode_table_check_add(&state->dir_table, p, &self);
            }
        } else {
            qz_string_set(state->file_pattern, path.c_str(), static_cast<int64_t>(path.size()));
            qz_stack_push_str(state->directory_stack, "./");
        }
        state->excludes = apr_array_make(directive_pool, 4, sizeof(im_sorvat_exclude));
        for (int i = 0; i < conf->exclude_directives->nelts; i++) {
            auto *ex = &APR_ARRAY_IDX(conf->exclude_directives, i, im_sorvat_path_descr);
            if (ex->expr != nullptr && !ex->is_static)
                eval_expr(module, ex);
            std::string epath = ex->path;
            size_t eslash = epath.rfind('/');
            if (eslash == std::string::npos) {
                auto *rule = static_cast<im_sorvat_exclude *>(apr_array_push(state->excludes));
                rule->dir = "./";
                rule->pattern = apr_pstrdup(directive_pool, epath.c_str());
                continue;
            }
            apr_pool_t *globs = qz_pool_create_child(tmp);
            apr_array_header_t *result = expand_directory(conf, epath.substr(0, eslash + 1), globs);
            for (int j = 0; j < result->nelts; j++) {
                const char *p = APR_ARRAY_IDX(result, j, const char *);
                if (p == nullptr)
                    continue;
                auto *rule = static_cast<im_sorvat_exclude *>(apr_array_push(state->excludes));
                rule->dir = apr_pstrdup(directive_pool, p);
                rule->pattern = apr_pstrdup(directive_pool, epath.c_str() + eslash + 1);
            }
        }
    }
    QZ_CATCH(e)
    {
        apr_pool_destroy(tmp);
        if (state->excludes == nullptr)
            apr_pool_destroy(directive_pool);
        QZ_RETHROW(e);
    }
    QZ_END_TRY;
    apr_pool_destroy(tmp);
    if (state->excludes == nullptr)
        state->excludes = apr_array_make(directive_pool, 1, sizeof(im_sorvat_exclude));
}

int fnmatch_flags(const im_sorvat_conf *conf)
{
    return conf->noescape ? APR_FNM_NOESCAPE : 0;
}

bool exclude_match(qz_module_t *module, const char *directory, const char *name)
{
    im_sorvat_conf *conf = conf_of(module);
    apr_array_header_t *ex = conf->state.excludes;
    if (ex == nullptr)
        return false;
    size_t dlen = strlen(directory);
    for (int i = 0; i < ex->nelts; i++) {
        const auto *rule = &APR_ARRAY_IDX(ex, i, im_sorvat_exclude);
        size_t rlen = strlen(rule->dir);
        bool anywhere = strcmp(rule->dir, "./") == 0;
        bool dir_ok = anywhere || strncmp(rule->dir, directory, rlen) == 0;
        if (!dir_ok || (conf->recursive == 0 && (dlen != rlen || (anywhere && strcmp(directory, "./") != 0))))
            continue;
        if (apr_fnmatch(rule->pattern, name, fnmatch_flags(conf)) == APR_SUCCESS)
            return true;
    }
    return false;
}

// Files are told apart by name only: a second hard link is a name of its own.
void proc_file_helper(qz_module_t *module, const apr_finfo_t *finfo)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    if (apr_fnmatch(state->file_pattern->buf, finfo->name, fnmatch_flags(conf_of(module))) != APR_SUCCESS) {
        QZ_LOG_DEBUG("'%s' does not match '%s'", finfo->name, state->file_pattern->buf);
        return;
    }
    if (exclude_match(module, state->curr_path->buf, finfo->name)) {
        QZ_LOG_DEBUG("'%s' match exclude(s) in directory '%s'", finfo->name, state->curr_path->buf);
        return;
    }
    qz_stack_push_str(state->file_stack, finfo->name);
}

void proc_singlefile(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    qz_stack_clear(state->file_stack);
    state->files_listed = 0;
    if (state->curr_path->len == 0 || state->file_pattern->len == 0)
        return;
    std::string path = std::string(state->curr_path->buf) + state->file_pattern->buf;
    apr_finfo_t finfo;
    apr_status_t rv = apr_stat(&finfo, path.c_str(), APR_FINFO_NAME | APR_FINFO_TYPE, state->pool);
    if (rv == APR_SUCCESS || rv == APR_INCOMPLETE) {
        finfo.name = state->file_pattern->buf;
        proc_file_helper(module, &finfo);
    } else {
        QZ_LOG_DEBUG("no single file found (%s)", path.c_str());
    }
}

// The scratch pool is emptied after each entry; a pool of its own per entry
// would map and unmap an allocator each time.
int resolve_type(apr_pool_t *scratch, const apr_finfo_t *finfo, const char *dir)
{
    int type = qz_filepath_resolve_file_type(scratch, finfo, dir);
    apr_pool_clear(scratch);
    return type;
}

void proc_folder(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    qz_stack_clear(state->file_stack);
    state->files_listed = 1;
    if (state->curr_path->len == 0 || state->file_pattern->len == 0)
        return;
    const char *dirpath = state->curr_path->buf;
    apr_pool_t *pool = qz_pool_create_child(state->pool);
    apr_pool_t *scratch = qz_pool_create_child(pool);
    apr_dir_t *dir = nullptr;
    apr_status_t rv = apr_dir_open(&dir, dirpath, pool);
    if (rv != APR_SUCCESS) {
        qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "failed to open directory: %s", dirpath);
        apr_pool_destroy(pool);
        return;
    }
    for (;;) {
        apr_finfo_t finfo;
        // Name and type come with the listing; asking for the size too would stat every entry.
        rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, dir);
        if (APR_STATUS_IS_ENOENT(rv))
            break;
        if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) {
            qz_log_aprerror(rv, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "readdir failed for %s", dirpath);
            break;
        }
        QZ_LOG_DEBUG("checking '%s' against '%s':", finfo.name, state->file_pattern->buf);
        int type = resolve_type(scratch, &finfo, dirpath);
        if (type == QZ_FILE_TYPE_REGULAR || (type == QZ_FILE_TYPE_LINK_TO_FILE && conf->follow_symlinks)) {
            proc_file_helper(module, &finfo);
            continue;
        }
        if (type == QZ_FILE_TYPE_DIRECTORY && conf->recursive != 1)
            continue;
        bool descend = (type == QZ_FILE_TYPE_DIRECTORY && conf->recursive == 1) ||
                       (type == QZ_FILE_TYPE_LINK_TO_DIR && conf->recursive == 1 && conf->follow_symlinks == 1);
        if (!descend) {
            QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", finfo.name);
            continue;
        }
        if (strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0) {
            QZ_LOG_DEBUG("ignoring directory entry '%s'", finfo.name);
            continue;
        }
        if (exclude_match(module, dirpath, finfo.name)) {
            QZ_LOG_DEBUG("directory '%s%s' is ignored by matching excludes", dirpath, finfo.name);
            continue;
        }
        if (inode_table_check_add(&state->dir_table, dirpath, &finfo) != 0)
            continue;
        std::string sub = std::string(dirpath) + finfo.name + "/";
        QZ_LOG_DEBUG("directory '%s' is added to process", sub.c_str());
        qz_stack_push_str(state->directory_stack, sub.c_str());
    }
    apr_dir_close(dir);
    apr_pool_destroy(pool);
}

void proc_files(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    if (conf->suspended == 1) {
        QZ_ASSERT(state->curr_file->len > 0);
        sorvat::object_processing(module, state->pool, state->curr_file->buf, IM_SORVAT_FILE);
    }
    while (conf->suspended == 0) {
        qz_string_set(state->curr_file, "", 0);
        qz_stack_elem *e = qz_stack_peek(state->file_stack);
        if (e == nullptr) {
            conf->scanned_folders++;
            break;
        }
        qz_string_set(state->curr_file, state->curr_path->buf, state->curr_path->len);
        qz_string_append(state->curr_file, static_cast<const char *>(e->data), -1);
        qz_stack_pop(state->file_stack);
        qz_stack_destroy_element(state->file_stack, e);
        sorvat::object_processing(module, state->pool, state->curr_file->buf, IM_SORVAT_FILE);
    }
}

}  // namespace

namespace sorvat {

void destroy_scan_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    qz_stack_destroy(&state->directory_stack);
    if (state->curr_path != nullptr)
        qz_string_free(state->curr_path);
    if (state->file_pattern != nullptr)
        qz_string_free(state->file_pattern);
    qz_stack_destroy(&state->file_stack);
    if (state->curr_file != nullptr)
        qz_string_free(state->curr_file);
    EVP_MD_CTX_free(state->curr_mdctx);
    if (state->dir_table != nullptr)
        inode_table_delete(&state->dir_table);
    if (state->excludes != nullptr)
        apr_pool_destroy(state->excludes->pool);
    if (state->pool != nullptr)
        apr_pool_destroy(state->pool);
    memset(state, 0, sizeof(*state));
    state->directive_idx = -1;
}

/* Makes File entry n current. An entry that cannot be evaluated is logged and
 * skipped; the scan then does not report deletions, since it did not see everything. */
void make_current(qz_module_t *module, int n)
{
    im_sorvat_conf *conf = conf_of(module);
    QZ_TRY
    {
        directive_evaluate(module, n);
    }
    QZ_CATCH(e)
    {
        qz_log_exception(QZ_LOGMODULE, e, "Module '%s': File entry skipped in this scan:", module->name);
        if (conf->state.directory_stack != nullptr)
            qz_stack_clear(conf->state.directory_stack);
        conf->scan_incomplete = 1;
    }
    QZ_END_TRY;
}

void walk(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    while (state->directive_idx < conf->file_directives->nelts) {
        if (state->curr_path->len != 0) {
            proc_files(module);
            if (conf->suspended == 1)
                break;
            qz_string_set(state->curr_path, "", 0);
            continue;
        }
        qz_stack_elem *e = qz_stack_peek(state->directory_stack);
        if (e == nullptr) {
            state->directive_idx++;
            make_current(module, state->directive_idx);
            continue;
        }
        qz_string_set(state->curr_path, static_cast<const char *>(e->data), -1);
        qz_stack_pop(state->directory_stack);
        qz_stack_destroy_element(state->directory_stack, e);
        if (apr_fnmatch_test(state->file_pattern->buf) == 0 &&
            (conf->recursive == 0 || (conf->recursive == 1 && conf->follow_symlinks == 1)))
            proc_singlefile(module);
        else
            proc_folder(module);
        object_processing(module, state->pool, state->curr_path->buf, IM_SORVAT_DIRECTORY);
    }
}

}  // namespace sorvat
