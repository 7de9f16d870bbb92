/* File-system walking: path components, glob expansion of directory parts,
 * file type codes and the visited-inode table. */
#define QZ_LOGMODULE 3
#include "internal.h"

#include "qz/filepath.h"

#include <apr_file_info.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>

#include <algorithm>
#include <new>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

struct qz_inode_table_t {
    std::set<std::pair<dev_t, ino_t>> seen;
};

namespace {

// dir joined with name; dir may be empty (the working directory) or lack its '/'.
std::string join(const char *dir, const char *name)
{
    std::string path = dir != nullptr ? dir : "";
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name != nullptr ? name : "";
    return path;
}

bool has_glob(std::string_view comp, bool escape)
{
    for (size_t i = 0; i < comp.size(); i++) {
        char c = comp[i];
        if (escape && c == '\\') {
            i++;
            continue;
        }
        if (c == '*' || c == '?' || c == '[')
            return true;
    }
    return false;
}

// A literal component with its backslash quoting removed.
std::string unquote(std::string_view comp, bool escape)
{
    if (!escape)
        return std::string(comp);
    std::string out;
    for (size_t i = 0; i < comp.size(); i++) {
        if (comp[i] == '\\' && i + 1 < comp.size())
            i++;
        out += comp[i];
    }
    return out;
}

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The directories below each of dirs whose names match pattern.
void expand_glob(const std::vector<std::string> &dirs, const char *pattern, bool escape, bool follow, apr_pool_t *pool,
                 std::vector<std::string> &out)
{
    int flags = escape ? 0 : APR_FNM_NOESCAPE;
    for (const std::string &dir : dirs) {
        apr_pool_t *scratch = nullptr;
        if (apr_pool_create(&scratch, pool) != APR_SUCCESS)
            continue;
        apr_dir_t *handle = nullptr;
        if (apr_dir_open(&handle, dir.empty() ? "." : dir.c_str(), scratch) != APR_SUCCESS) {
            apr_pool_destroy(scratch);
            continue;
        }
        apr_finfo_t finfo;
        for (;;) {
            apr_status_t rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, handle);
            if (rv != APR_SUCCESS && rv != APR_INCOMPLETE)
                break;
            if (finfo.name == nullptr || strcmp(finfo.name, ".") == 0 || strcmp(finfo.name, "..") == 0)
                continue;
            if (apr_fnmatch(pattern, finfo.name, flags) != APR_SUCCESS)
                continue;
            int type = qz_filepath_resolve_file_type(scratch, &finfo, dir.c_str());
            if (type == QZ_FILE_TYPE_DIRECTORY || (follow && type == QZ_FILE_TYPE_LINK_TO_DIR))
                out.push_back(dir + finfo.name + "/");
        }
        apr_dir_close(handle);
        apr_pool_destroy(scratch);
    }
}

int type_of_mode(mode_t mode, bool through_link)
{
    if (S_ISREG(mode))
        return through_link ? QZ_FILE_TYPE_LINK_TO_FILE : QZ_FILE_TYPE_REGULAR;
    if (S_ISDIR(mode))
        return through_link ? QZ_FILE_TYPE_LINK_TO_DIR : QZ_FILE_TYPE_DIRECTORY;
    return QZ_FILE_TYPE_OTHER;
}

}  // namespace

extern "C" {

/* A path that begins with the separator gets the separator itself as its
 * first component, so the walk knows it starts at the root. */
apr_array_header_t *qz_filepath_decompose(const char *path, int skip_empty, char separator, apr_pool_t *pool)
{
    apr_array_header_t *comps = apr_array_make(pool, 8, sizeof(char *));
    if (path == nullptr)
        return comps;
    std::string_view rest(path);
    if (!rest.empty() && rest.front() == separator) {
        APR_ARRAY_PUSH(comps, char *) = apr_pstrndup(pool, path, 1);
        rest.remove_prefix(1);
    }
    while (!rest.empty()) {
        size_t end = rest.find(separator);
        std::string_view comp = rest.substr(0, end);
        if (!comp.empty() || !skip_empty)
            APR_ARRAY_PUSH(comps, char *) = apr_pstrndup(pool, comp.data(), comp.size());
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return comps;
}

/* Each step lists only one level, so a symbolic-link loop can add at most
 * one directory per component and the walk always ends. A literal component
 * is taken as the caller named it, through links, as the kernel resolves it;
 * follow decides only about the directories that a pattern matches. */
int qz_filepath_find_all_paths_ex(const apr_array_header_t *components, int escape, apr_pool_t *pool, void *reserved,
                                  const char *prefix, apr_array_header_t **result, int follow)
{
    (void)reserved;
    if (pool == nullptr || result == nullptr)
        return 0;
    if (*result == nullptr)
        *result = apr_array_make(pool, 8, sizeof(char *));
    std::vector<std::string> current{join(prefix, "")};
    for (int i = 0; components != nullptr && i < components->nelts && !current.empty(); i++) {
        const char *comp = APR_ARRAY_IDX(components, i, const char *);
        if (comp == nullptr || comp[0] == '\0')
            continue;
        std::vector<std::string> next;
        if (i == 0 && strcmp(comp, "/") == 0) {
            next.emplace_back("/");
        } else if (has_glob(comp, escape != 0)) {
            expand_glob(current, comp, escape != 0, follow != 0, pool, next);
        } else {
            std::string name = unquote(comp, escape != 0);
            for (const std::string &dir : current) {
                std::string path = dir + name;
                if (is_directory(path))
                    next.push_back(path + "/");
            }
        }
        current = std::move(next);
    }
    std::sort(current.begin(), current.end());
    current.erase(std::unique(current.begin(), current.end()), current.end());
    int found = 0;
    for (const std::string &path : current) {
        if (path.empty())
            continue;
        APR_ARRAY_PUSH(*result, char *) = apr_pstrmemdup(pool, path.data(), path.size());
        found++;
    }
    return found;
}

int qz_filepath_resolve_file_type(apr_pool_t *pool, const apr_finfo_t *finfo, const char *dir)
{
    (void)pool;
    if (finfo == nullptr)
        return QZ_FILE_TYPE_NONE;
    const char *name = finfo->name != nullptr ? finfo->name : finfo->fname;
    std::string path = finfo->name != nullptr ? join(dir, name) : (name != nullptr ? name : "");
    apr_filetype_e type = (finfo->valid & APR_FINFO_TYPE) ? finfo->filetype : APR_NOFILE;
    if (type == APR_NOFILE || type == APR_UNKFILE) {
        // The listing did not say: ask the file system.
        struct stat st;
        if (path.empty() || lstat(path.c_str(), &st) != 0)
            return QZ_FILE_TYPE_NONE;
        if (!S_ISLNK(st.st_mode))
            return type_of_mode(st.st_mode, false);
        type = APR_LNK;
    }
    switch (type) {
    case APR_REG:
        return QZ_FILE_TYPE_REGULAR;
    case APR_DIR:
        return QZ_FILE_TYPE_DIRECTORY;
    case APR_LNK: {
        struct stat st;
        if (path.empty() || stat(path.c_str(), &st) != 0)
            return QZ_FILE_TYPE_NONE;
        return type_of_mode(st.st_mode, true);
    }
    default:
        return QZ_FILE_TYPE_OTHER;
    }
}

int qz_filepath_file_type(const char *name, apr_pool_t *pool)
{
    (void)pool;
    struct stat st;
    if (name == nullptr || name[0] == '\0' || lstat(name, &st) != 0)
        return QZ_FILE_TYPE_NONE;
    if (S_ISLNK(st.st_mode))
        return QZ_FILE_TYPE_SYMLINK;
    return type_of_mode(st.st_mode, false);
}

void inode_table_initialize(qz_inode_table_t **table)
{
    if (table == nullptr)
        return;
    delete *table;
    *table = new (std::nothrow) qz_inode_table_t;
}

/* The inode comes from stat() of the joined path: a listing reports a
 * link's own inode, and the inode of what it points at is what reveals a
 * loop. An entry that cannot be stat'ed is never reported as seen. */
int inode_table_check_add(qz_inode_table_t **table, const char *dir, const apr_finfo_t *finfo)
{
    if (table == nullptr || finfo == nullptr)
        return 0;
    if (*table == nullptr)
        *table = new (std::nothrow) qz_inode_table_t;
    if (*table == nullptr)
        return 0;
    std::string path =
        finfo->name != nullptr ? join(dir, finfo->name) : (finfo->fname != nullptr ? finfo->fname : join(dir, ""));
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return 0;
    return (*table)->seen.emplace(st.st_dev, st.st_ino).second ? 0 : 1;
}

void inode_table_delete(qz_inode_table_t **table)
{
    if (table == nullptr)
        return;
    delete *table;
    *table = nullptr;
}

}  // extern "C"
