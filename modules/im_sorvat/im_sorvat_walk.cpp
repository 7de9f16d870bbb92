/*
 * im_sorvat's walk: each File entry's directory part, globs expanded, gives
 * the roots; below them every directory and file is looked up and opened
 * relative to its parent's descriptor, never through a link unless
 * FollowSymlinks says so, and each directory opened is checked to be the one
 * that its parent's listing showed. Paths are only names for the records:
 * any depth is walked. Directories are taken depth first from a stack, each
 * directory object before its files; links to directories wait until
 * everything reached without a link is done, so that a real directory keeps
 * its own name.
 */
#define QZ_LOGMODULE 3

#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "im_sorvat_internal.h"

namespace {

using sorvat::conf_of;
using sorvat::destroy_scan_state;

// Directory descriptors kept open at once; others are opened again from their parents.
constexpr size_t kOpenDirs = 32;

struct dir_node {
    dir_node *parent = nullptr; /* NULL for a root; holds a reference to it */
    size_t refs = 1;
    std::string name;      /* a root's path (ending in '/'), else its name in the parent */
    std::string pattern;   /* a root's: the directory part of the File entry that found it */
    bool via_link = false; /* reached through a link: opened following it */
    bool known = false;    /* dev and ino hold what it must be when opened */
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;
    std::vector<dir_node *> *open_list = nullptr; /* where an open fd is counted */
};

void close_fd(dir_node *n)
{
    if (n->fd < 0)
        return;
    close(n->fd);
    n->fd = -1;
    auto &l = *n->open_list;
    l.erase(std::find(l.begin(), l.end(), n));
}

// Drops a reference; a deep chain goes one node at a time, not by recursion.
void release(dir_node *n)
{
    while (n != nullptr && --n->refs == 0) {
        dir_node *parent = n->parent;
        close_fd(n);
        delete n;
        n = parent;
    }
}

// One reference to a directory node.
class node_ptr {
public:
    node_ptr() = default;
    explicit node_ptr(dir_node *n) : n_(n) {}
    node_ptr(const node_ptr &o) : n_(o.n_)
    {
        if (n_ != nullptr)
            n_->refs++;
    }
    node_ptr(node_ptr &&o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    node_ptr &operator=(node_ptr o) noexcept
    {
        std::swap(n_, o.n_);
        return *this;
    }
    ~node_ptr() { release(n_); }
    dir_node *get() const { return n_; }
    dir_node *operator->() const { return n_; }
    bool operator==(std::nullptr_t) const { return n_ == nullptr; }
    void reset() { release(std::exchange(n_, nullptr)); }

private:
    dir_node *n_ = nullptr;
};

node_ptr new_node(const node_ptr &parent, std::string name)
{
    auto *n = new dir_node;
    n->name = std::move(name);
    if (parent.get() != nullptr) {
        n->parent = parent.get();
        n->parent->refs++;
    }
    return node_ptr(n);
}

struct dir_id {
    dev_t dev;
    ino_t ino;
    bool operator<(const dir_id &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

}  // namespace

struct im_sorvat_walk {
    std::vector<dir_node *> open_nodes; /* first: the nodes below deregister in it */
    std::vector<node_ptr> stack;        /* directories to walk, the next on top */
    std::vector<node_ptr> links;        /* links to directories, walked after the stack */
    std::set<dir_id> seen;
    node_ptr current; /* the directory whose listing or files are under way */
    DIR *listing = nullptr;
    enum class stage { next, listing, object, files } at = stage::next;

    ~im_sorvat_walk()
    {
        if (listing != nullptr)
            closedir(listing);
        current.reset();
        stack.clear();
        links.clear();
    }
};

namespace {

void push_root(im_sorvat_walk *w, const char *path, const std::string &pattern)
{
    node_ptr n = new_node(node_ptr(), path);
    n->pattern = pattern;
    w->stack.push_back(std::move(n));
}

std::vector<std::string> components(const std::string &path)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

/* A root, by the name the File entry's directory part gave it: a component
 * it names literally is taken through links, as the administrator wrote it;
 * one that a glob pattern matched is, without FollowSymlinks, no link, as
 * when it was matched. */
int open_root(const im_sorvat_conf *conf, const dir_node *d, int flags)
{
    std::vector<std::string> names = components(d->name);
    std::vector<std::string> patterns = components(d->pattern);
    if (conf->follow_symlinks || names.size() != patterns.size())
        return open(d->name.c_str(), flags);
    int fd = open(d->name[0] == '/' ? "/" : ".", flags);
    for (size_t i = 0; i < names.size() && fd >= 0; i++) {
        bool matched = apr_fnmatch_test(patterns[i].c_str()) != 0;
        int next = openat(fd, names[i].c_str(), flags | (matched ? O_NOFOLLOW : 0));
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    return fd;
}

// The object name of a directory: its root's path and the names below it, each with its '/'.
std::string node_path(const dir_node *n)
{
    std::vector<const dir_node *> chain;
    for (; n != nullptr; n = n->parent)
        chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += (*it)->name;
        if (path.back() != '/')
            path += '/';
    }
    return path;
}

// Keeps fd as n's; the oldest open descriptor that nothing needs now goes when too many are open.
void keep_open(im_sorvat_walk &w, dir_node *n, int fd)
{
    n->fd = fd;
    n->open_list = &w.open_nodes;
    w.open_nodes.push_back(n);
    if (w.open_nodes.size() <= kOpenDirs)
        return;
    for (dir_node *old : w.open_nodes) {
        if (old != n && old != n->parent && old != w.current.get()) {
            close_fd(old);
            return;
        }
    }
}

/* The descriptor of directory n, opened from the nearest open ancestor down,
 * each step relative to its parent and checked against what the parent's
 * listing showed; -1 with errno set when it cannot be, ESTALE when a
 * directory is not the one listed. */
int open_node(im_sorvat_walk &w, im_sorvat_conf *conf, dir_node *n)
{
    std::vector<dir_node *> chain;
    for (dir_node *p = n; p != nullptr && p->fd < 0; p = p->parent)
        chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        dir_node *d = *it;
        sorvat::step(conf);
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        int fd = d->parent == nullptr ? open_root(conf, d, flags)
                                      : openat(d->parent->fd, d->name.c_str(), flags | (d->via_link ? 0 : O_NOFOLLOW));
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || (d->known && (st.st_dev != d->dev || st.st_ino != d->ino))) {
            int err = d->known ? ESTALE : errno;
            close(fd);
            errno = err;
            return -1;
        }
        d->dev = st.st_dev;
        d->ino = st.st_ino;
        d->known = true;
        keep_open(w, d, fd);
    }
    return n->fd;
}

void reset_scan_directive_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    int idx = state->directive_idx;
    destroy_scan_state(module);
    state->directive_idx = idx;
    state->pool = qz_pool_create_child(module->pool);
    state->walk = new im_sorvat_walk;
    state->file_stack = qz_stack_create(state->pool, NULL, NULL);
    state->curr_path = qz_string_new();
    state->file_pattern = qz_string_new();
    state->curr_file = qz_string_new();
    state->curr_filepos = 0;
    state->curr_mdctx = nullptr;
    state->excludes = nullptr;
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
            // The first result ends on top.
            for (int i = result->nelts - 1; i >= 0; i--) {
                const char *p = APR_ARRAY_IDX(result, i, const char *);
                if (p != nullptr)
                    push_root(state->walk, p, dir);
            }
        } else {
            qz_string_set(state->file_pattern, path.c_str(), static_cast<int64_t>(path.size()));
            push_root(state->walk, "./", "./");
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
void proc_file_helper(qz_module_t *module, const char *name)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    if (apr_fnmatch(state->file_pattern->buf, name, fnmatch_flags(conf_of(module))) != APR_SUCCESS) {
        QZ_LOG_DEBUG("'%s' does not match '%s'", name, state->file_pattern->buf);
        return;
    }
    if (exclude_match(module, state->curr_path->buf, name)) {
        QZ_LOG_DEBUG("'%s' match exclude(s) in directory '%s'", name, state->curr_path->buf);
        return;
    }
    qz_stack_push_str(state->file_stack, name);
}

bool gone(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ESTALE;
}

/* A name that exists but could not be looked at: whatever it is, its baseline
 * entries stay. */
void keep_unknown(im_sorvat_conf *conf, const std::string &path)
{
    sorvat::mark_visited(conf, path.c_str());
    sorvat::mark_visited(conf, (path + "/").c_str());
    sorvat::mark_unlisted(conf, path + "/");
}

void proc_singlefile(qz_module_t *module, int dirfd)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    state->files_listed = 0;
    std::string path = std::string(state->curr_path->buf) + state->file_pattern->buf;
    struct stat st;
    sorvat::step(conf);
    if (fstatat(dirfd, state->file_pattern->buf, &st, 0) == 0) {
        proc_file_helper(module, state->file_pattern->buf);
    } else if (!gone(errno)) {
        qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                        "Module '%s' could not get file info at '%s'", module->name, path.c_str());
        keep_unknown(conf, path);
    } else {
        QZ_LOG_DEBUG("no single file found (%s)", path.c_str());
    }
}

// One entry of the current directory's listing.
void list_entry(qz_module_t *module, im_sorvat_walk &w, const struct dirent *de)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    const char *name = de->d_name;
    const char *dirpath = state->curr_path->buf;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return;
    QZ_LOG_DEBUG("checking '%s' against '%s':", name, state->file_pattern->buf);
    int dfd = dirfd(w.listing);
    struct stat st;
    bool have_st = false;
    auto look = [&](int flags) {
        sorvat::step(conf);
        have_st = fstatat(dfd, name, &st, flags) == 0;
        if (!have_st && !gone(errno)) {
            qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                            "Module '%s' could not get file info at '%s%s'", module->name, dirpath, name);
            keep_unknown(conf, std::string(dirpath) + name);
        }
        return have_st;
    };
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
        if (!look(AT_SYMLINK_NOFOLLOW))
            return;
        type = IFTODT(st.st_mode);
    }
    bool recursive = conf->recursive == 1;
    bool to_dir = false;
    if (type == DT_LNK && conf->follow_symlinks) {
        if (!look(0))
            return;
        if (S_ISREG(st.st_mode)) {
            proc_file_helper(module, name);
            return;
        }
        to_dir = S_ISDIR(st.st_mode);
    }
    if (type == DT_REG) {
        proc_file_helper(module, name);
        return;
    }
    if (type == DT_DIR && !recursive)
        return;
    if (!recursive || (type != DT_DIR && !to_dir)) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        return;
    }
    if (exclude_match(module, dirpath, name)) {
        QZ_LOG_DEBUG("directory '%s%s' is ignored by matching excludes", dirpath, name);
        return;
    }
    node_ptr n = new_node(w.current, name);
    if (to_dir) {
        // Walked once everything reached without a link is done.
        n->via_link = true;
        w.links.push_back(std::move(n));
        return;
    }
    if ((!have_st && !look(AT_SYMLINK_NOFOLLOW)) || !S_ISDIR(st.st_mode))
        return;
    if (!w.seen.insert(dir_id{st.st_dev, st.st_ino}).second)
        return;
    n->known = true;
    n->dev = st.st_dev;
    n->ino = st.st_ino;
    QZ_LOG_DEBUG("directory '%s%s/' is added to process", dirpath, name);
    w.stack.push_back(std::move(n));
}

/* Takes the next directory off the stack (or, the stack done, the next link)
 * and opens it; false when there is none or it is not to be walked. */
bool enter_directory(qz_module_t *module, im_sorvat_walk &w)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    std::vector<node_ptr> &from = !w.stack.empty() ? w.stack : w.links;
    w.current = std::move(from.back());
    from.pop_back();
    dir_node *n = w.current.get();
    bool had_identity = n->known;
    std::string path = node_path(n);
    qz_string_set(state->curr_path, path.c_str(), static_cast<int64_t>(path.size()));
    qz_stack_clear(state->file_stack);
    int fd = open_node(w, conf, n);
    if (fd < 0) {
        int err = errno;
        if (gone(err)) {
            // Replaced or removed since its parent was listed (a root: since it was found).
            if (n->parent == nullptr)
                qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "failed to open directory: %s",
                                path.c_str());
            w.current.reset();
            return false;
        }
        qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "failed to open directory: %s",
                        path.c_str());
        // It exists but cannot be read: what was under it stays in the baseline.
        sorvat::mark_unlisted(conf, path);
        w.at = im_sorvat_walk::stage::object;
        return true;
    }
    // A root or a link's target is known once open; one seen before is not walked again.
    if (!had_identity && !w.seen.insert(dir_id{n->dev, n->ino}).second) {
        w.current.reset();
        return false;
    }
    if (state->file_pattern->len == 0) {
        w.at = im_sorvat_walk::stage::object;
    } else if (apr_fnmatch_test(state->file_pattern->buf) == 0 &&
               (conf->recursive == 0 || (conf->recursive == 1 && conf->follow_symlinks == 1))) {
        proc_singlefile(module, fd);
        w.at = im_sorvat_walk::stage::object;
    } else {
        state->files_listed = 1;
        int lfd = dup(fd);
        w.listing = lfd >= 0 ? fdopendir(lfd) : nullptr;
        if (w.listing == nullptr) {
            if (lfd >= 0)
                close(lfd);
            qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "failed to open directory: %s",
                            path.c_str());
            sorvat::mark_unlisted(conf, path);
            w.at = im_sorvat_walk::stage::object;
        } else {
            w.at = im_sorvat_walk::stage::listing;
        }
    }
    return true;
}

// Lists the current directory; false when the slice ran out first.
bool list_directory(qz_module_t *module, im_sorvat_walk &w)
{
    im_sorvat_conf *conf = conf_of(module);
    for (;;) {
        if (sorvat::slice_over(conf))
            return false;
        errno = 0;
        struct dirent *de = readdir(w.listing);
        if (de == nullptr) {
            if (errno != 0) {
                qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "readdir failed for %s",
                                conf->state.curr_path->buf);
                sorvat::mark_unlisted(conf, conf->state.curr_path->buf);
            }
            break;
        }
        list_entry(module, w, de);
    }
    closedir(w.listing);
    w.listing = nullptr;
    return true;
}

// The current directory's files; false when the slice ran out first or inside a digest.
bool proc_files(qz_module_t *module, im_sorvat_walk &w)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    sorvat::object_at at;
    at.listed_regular = state->files_listed && !conf->follow_symlinks;
    for (;;) {
        if (state->digest_cut == 0) {
            qz_stack_elem *e = qz_stack_peek(state->file_stack);
            if (e == nullptr)
                break;
            if (sorvat::slice_over(conf))
                return false;
            qz_string_set(state->curr_file, state->curr_path->buf, state->curr_path->len);
            qz_string_append(state->curr_file, static_cast<const char *>(e->data), -1);
            qz_stack_pop(state->file_stack);
            qz_stack_destroy_element(state->file_stack, e);
        }
        at.dirfd = open_node(w, conf, w.current.get());
        if (at.dirfd < 0) {
            // The directory went away under the walk: its files are for the next scan to see.
            sorvat::end_suspension(conf);
            sorvat::mark_unlisted(conf, state->curr_path->buf);
            qz_stack_clear(state->file_stack);
            break;
        }
        at.leaf = state->curr_file->buf + state->curr_path->len;
        sorvat::object_processing(module, state->curr_file->buf, IM_SORVAT_FILE, at);
        if (state->digest_cut == 1) {
            conf->suspended = 1;
            return false;
        }
    }
    qz_string_set(state->curr_file, "", 0);
    conf->scanned_folders++;
    return true;
}

// Walks the current File entry on; false when the slice ran out first.
bool walk_entry(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    im_sorvat_walk &w = *state->walk;
    for (;;) {
        switch (w.at) {
        case im_sorvat_walk::stage::next:
            if (w.stack.empty() && w.links.empty())
                return true;
            if (sorvat::slice_over(conf))
                return false;
            if (!enter_directory(module, w))
                continue;
            break;
        case im_sorvat_walk::stage::listing:
            if (!list_directory(module, w))
                return false;
            w.at = im_sorvat_walk::stage::object;
            break;
        case im_sorvat_walk::stage::object: {
            if (sorvat::slice_over(conf))
                return false;
            sorvat::object_at at;
            at.inode = w.current->known ? static_cast<uint64_t>(w.current->ino) : 0;
            sorvat::object_processing(module, state->curr_path->buf, IM_SORVAT_DIRECTORY, at);
            w.at = im_sorvat_walk::stage::files;
            break;
        }
        case im_sorvat_walk::stage::files:
            if (!proc_files(module, w))
                return false;
            w.current.reset();
            qz_string_set(state->curr_path, "", 0);
            w.at = im_sorvat_walk::stage::next;
            break;
        }
    }
}

}  // namespace

namespace sorvat {

void destroy_scan_state(qz_module_t *module)
{
    im_sorvat_scan_state *state = &conf_of(module)->state;
    delete state->walk;
    if (state->curr_path != nullptr)
        qz_string_free(state->curr_path);
    if (state->file_pattern != nullptr)
        qz_string_free(state->file_pattern);
    qz_stack_destroy(&state->file_stack);
    if (state->curr_file != nullptr)
        qz_string_free(state->curr_file);
    EVP_MD_CTX_free(state->curr_mdctx);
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
        if (conf->state.walk != nullptr) {
            conf->state.walk->stack.clear();
            conf->state.walk->links.clear();
        }
        conf->scan_incomplete = 1;
    }
    QZ_END_TRY;
}

void walk(qz_module_t *module)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    while (state->directive_idx < conf->file_directives->nelts) {
        if (!walk_entry(module)) {
            conf->suspended = 1;
            return;
        }
        state->directive_idx++;
        make_current(module, state->directive_idx);
    }
}

}  // namespace sorvat
