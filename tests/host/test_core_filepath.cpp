#define QZ_LOGMODULE 3
#include "qz/filepath.h"
#include "qz/qz.h"

#include <gtest/gtest.h>

#include <apr_file_info.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A tree with the awkward cases a scan meets:
//   a/x1/ a/x2/ a/y/           plain directories
//   a/x3 -> y                  a link to a directory that a pattern matches
//   a/y/loop -> ..             a directory loop through a link
//   a/y/file, a/y/hard         one file under two names
//   a/y/fifo                   a FIFO
//   a/y/tofile -> file, a/y/broken -> missing
//   a/\*  and  a/*              directories named backslash-star and star
class FilepathTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qz-filepath-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        for (const char *d : {"a/x1", "a/x2", "a/y", "a/*", "a/\\*", "a/x2/deep"})
            fs::create_directories(root / d);
        fs::create_directory_symlink("y", root / "a/x3");
        fs::create_directory_symlink("..", root / "a/y/loop");
        std::ofstream(root / "a/y/file") << "data";
        fs::create_hard_link(root / "a/y/file", root / "a/y/hard");
        ASSERT_EQ(mkfifo((root / "a/y/fifo").c_str(), 0600), 0);
        fs::create_symlink("file", root / "a/y/tofile");
        fs::create_symlink("missing", root / "a/y/broken");
        pool = qz_pool_create_core();
        ASSERT_NE(pool, nullptr);
    }
    void TearDown() override
    {
        apr_pool_destroy(pool);
        fs::remove_all(root);
    }

    // Expands root/pattern and gives the results relative to root.
    std::vector<std::string> expand(const std::string &pattern, int escape, int follow)
    {
        std::string dir = root.string() + "/" + pattern;
        apr_array_header_t *comps = qz_filepath_decompose(dir.c_str(), 1, '/', pool);
        apr_array_header_t *result = apr_array_make(pool, 4, sizeof(char *));
        int n = qz_filepath_find_all_paths_ex(comps, escape, pool, nullptr, "", &result, follow);
        EXPECT_EQ(n, result->nelts);
        std::vector<std::string> out;
        for (int i = 0; i < result->nelts; i++) {
            std::string p = APR_ARRAY_IDX(result, i, const char *);
            EXPECT_EQ(p.rfind(root.string() + "/", 0), 0u) << p;
            out.push_back(p.substr(root.string().size() + 1));
        }
        return out;
    }

    apr_finfo_t listed(const char *dir, const char *name)
    {
        // Read the entry back from a real listing, as the scan does.
        apr_dir_t *handle = nullptr;
        apr_finfo_t finfo{};
        std::string path = (root / dir).string();
        EXPECT_EQ(apr_dir_open(&handle, path.c_str(), pool), APR_SUCCESS);
        for (;;) {
            finfo = apr_finfo_t{};
            apr_status_t rv = apr_dir_read(&finfo, APR_FINFO_NAME | APR_FINFO_TYPE, handle);
            if (rv != APR_SUCCESS && rv != APR_INCOMPLETE) {
                finfo = apr_finfo_t{};
                break;
            }
            if (finfo.name != nullptr && std::string(finfo.name) == name)
                break;
        }
        apr_dir_close(handle);
        EXPECT_NE(finfo.name, nullptr) << name;
        return finfo;
    }

    fs::path root;
    apr_pool_t *pool = nullptr;
};

TEST(FilepathDecompose, SplitsAndMarksTheRoot)
{
    apr_pool_t *pool = nullptr;
    pool = qz_pool_create_core();
    ASSERT_NE(pool, nullptr);
    struct Case {
        const char *path;
        int skip_empty;
        std::vector<std::string> want;
    };
    static const Case cases[] = {
        {"/var/log/", 1, {"/", "var", "log"}},
        {"a//b/", 1, {"a", "b"}},
        {"a//b/", 0, {"a", "", "b"}},
        {"./", 1, {"."}},
        {"", 1, {}},
        {"/", 1, {"/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        apr_array_header_t *comps = qz_filepath_decompose(c.path, c.skip_empty, '/', pool);
        std::vector<std::string> got;
        for (int i = 0; i < comps->nelts; i++)
            got.emplace_back(APR_ARRAY_IDX(comps, i, const char *));
        EXPECT_EQ(got, c.want);
    }
    apr_pool_destroy(pool);
}

TEST_F(FilepathTree, ExpandsGlobsComponentByComponent)
{
    using V = std::vector<std::string>;
    struct Case {
        const char *pattern;
        int escape, follow;
        V want;
    };
    const Case cases[] = {
        {"a/x*/", 1, 0, V{"a/x1/", "a/x2/"}},
        {"a/x*/", 1, 1, V{"a/x1/", "a/x2/", "a/x3/"}},
        {"a/x?/*/", 1, 0, V{"a/x2/deep/"}},
        {"a/[xy]1/", 1, 0, V{"a/x1/"}},
        {"a/y/", 1, 0, V{"a/y/"}},
        {"a/x3/", 1, 0, V{"a/x3/"}},  // a named link is taken as named
        {"a/none*/", 1, 1, V{}},
        {"a/missing/x*/", 1, 1, V{}},
        {"a/y/file/", 1, 1, V{}},         // not a directory
        {"a/\\*/", 1, 0, V{"a/*/"}},      // escaped: only the literal star
        {"a/\\*/", 0, 0, V{"a/\\*/"}},    // unescaped: backslash is a name byte
        {"a/\\\\*/", 1, 0, V{"a/\\*/"}},  // escaped backslash, then a glob
        {"a/y/*/", 1, 0, V{}},            // the loop is a link, not followed
        {"a/y/*/", 1, 1, V{"a/y/loop/"}},
        {"a/y/loop/y/loop/", 1, 0, V{"a/y/loop/y/loop/"}},
        {"a/y/*/y/*/y/*/", 1, 1, V{"a/y/loop/y/loop/y/loop/"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " escape=" + std::to_string(c.escape) +
                     " follow=" + std::to_string(c.follow));
        EXPECT_EQ(expand(c.pattern, c.escape, c.follow), c.want);
    }
}

TEST_F(FilepathTree, RelativePathsAndPrefixes)
{
    char *old = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(root.c_str()), 0);
    apr_array_header_t *result = nullptr;
    int n =
        qz_filepath_find_all_paths_ex(qz_filepath_decompose("a/x*/", 1, '/', pool), 1, pool, nullptr, "", &result, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(APR_ARRAY_IDX(result, 0, const char *), "a/x1/");
    EXPECT_STREQ(APR_ARRAY_IDX(result, 1, const char *), "a/x2/");

    apr_array_header_t *dot = apr_array_make(pool, 1, sizeof(char *));
    EXPECT_EQ(qz_filepath_find_all_paths_ex(qz_filepath_decompose("./", 1, '/', pool), 1, pool, nullptr, "", &dot, 0),
              1);
    EXPECT_STREQ(APR_ARRAY_IDX(dot, 0, const char *), "./");

    // Results are appended to what the array holds; a prefix is a starting directory.
    EXPECT_EQ(qz_filepath_find_all_paths_ex(qz_filepath_decompose("x1", 1, '/', pool), 1, pool, nullptr, "a", &dot, 0),
              1);
    ASSERT_EQ(dot->nelts, 2);
    EXPECT_STREQ(APR_ARRAY_IDX(dot, 1, const char *), "a/x1/");
    ASSERT_EQ(chdir(old), 0);
    free(old);
}

TEST_F(FilepathTree, TypeCodes)
{
    struct Case {
        const char *dir, *name;
        int listed, by_name;
    };
    static const Case cases[] = {
        {"a/y", "file", QZ_FILE_TYPE_REGULAR, QZ_FILE_TYPE_REGULAR},
        {"a", "y", QZ_FILE_TYPE_DIRECTORY, QZ_FILE_TYPE_DIRECTORY},
        {"a/y", "tofile", QZ_FILE_TYPE_LINK_TO_FILE, QZ_FILE_TYPE_SYMLINK},
        {"a/y", "loop", QZ_FILE_TYPE_LINK_TO_DIR, QZ_FILE_TYPE_SYMLINK},
        {"a/y", "broken", QZ_FILE_TYPE_NONE, QZ_FILE_TYPE_SYMLINK},
        {"a/y", "fifo", QZ_FILE_TYPE_OTHER, QZ_FILE_TYPE_OTHER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        apr_finfo_t finfo = listed(c.dir, c.name);
        std::string dir = (root / c.dir).string();
        EXPECT_EQ(qz_filepath_resolve_file_type(pool, &finfo, dir.c_str()), c.listed);
        // The directory may come with or without its final '/'.
        EXPECT_EQ(qz_filepath_resolve_file_type(pool, &finfo, (dir + "/").c_str()), c.listed);
        EXPECT_EQ(qz_filepath_file_type((dir + "/" + c.name).c_str(), pool), c.by_name);
    }
    EXPECT_EQ(qz_filepath_file_type((root / "gone").c_str(), pool), QZ_FILE_TYPE_NONE);
    EXPECT_EQ(qz_filepath_file_type("", pool), QZ_FILE_TYPE_NONE);

    // A listing that could not tell the type: the file system is asked.
    apr_finfo_t unknown{};
    unknown.name = "tofile";
    EXPECT_EQ(qz_filepath_resolve_file_type(pool, &unknown, (root / "a/y").c_str()), QZ_FILE_TYPE_LINK_TO_FILE);
    unknown.name = "fifo";
    EXPECT_EQ(qz_filepath_resolve_file_type(pool, &unknown, (root / "a/y").c_str()), QZ_FILE_TYPE_OTHER);
}

TEST_F(FilepathTree, InodeTableSeesLoopsAndHardLinksOnSecondVisit)
{
    qz_inode_table_t *table = nullptr;
    inode_table_initialize(&table);
    ASSERT_NE(table, nullptr);
    struct Visit {
        const char *dir, *name;
        int seen;
    };
    // The order a walk of a/ with links followed would meet them.
    static const Visit visits[] = {
        {"a", "y", 0},
        {"a/y", "loop", 0},    // a/y/loop is a/
        {"a/y/loop", "y", 1},  // a/ again through the loop: a/y seen
        {"a/y/loop/y", "loop", 1},
        {"a/y", "file", 0},
        {"a/y", "hard", 1},    // the same file under another name
        {"a/y", "tofile", 1},  // and through a link to it
        {"a", "x3", 1},        // a link to a/y
        {"a/y", "broken", 0},  // cannot be stat'ed: never seen
        {"a/y", "broken", 0},
    };
    for (const Visit &v : visits) {
        SCOPED_TRACE(std::string(v.dir) + "/" + v.name);
        apr_finfo_t finfo{};
        finfo.name = v.name;  // name only, as a listing or a name-and-type stat gives
        EXPECT_EQ(inode_table_check_add(&table, (root / v.dir).c_str(), &finfo) != 0, v.seen != 0);
    }
    inode_table_delete(&table);
    EXPECT_EQ(table, nullptr);
    inode_table_delete(&table);

    // A new table has seen nothing; a NULL handle is made on first use.
    apr_finfo_t finfo{};
    finfo.name = "file";
    EXPECT_EQ(inode_table_check_add(&table, (root / "a/y").c_str(), &finfo), 0);
    EXPECT_NE(inode_table_check_add(&table, (root / "a/y").c_str(), &finfo), 0);
    inode_table_delete(&table);
}

}  // namespace
