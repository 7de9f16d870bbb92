/*
 * im_sorvat's file reading: only regular files are opened, never blocking,
 * and digested in blocks that count against the slice budget; a digest cut
 * between slices continues in the same file only.
 */
#define QZ_LOGMODULE 3

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "im_sorvat_internal.h"

namespace {

using sorvat::conf_of;
using sorvat::kReadBlock;
using sorvat::slice_spent;

// Reads of a file that keeps changing before it is taken as last read.
constexpr uint32_t kReadAttempts = 3;

/* Digests the open file from the start, or from where a cut digest stopped.
 * Reads no more than one byte past limit: a file that keeps growing while it
 * is read ends its digest there (the byte count then shows the mismatch). */
uint64_t im_sorvat_file_md(qz_module_t *module, int fd, int64_t limit, apr_status_t *last_status, unsigned char *md,
                           unsigned int *md_len)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    *md_len = 0;
    *last_status = APR_SUCCESS;
    uint64_t total_bytes = 0;
    bool resumed = state->digest_cut == 1;
    if (!resumed) {
        state->curr_mdctx = conf->spare_mdctx != nullptr ? conf->spare_mdctx : EVP_MD_CTX_new();
        conf->spare_mdctx = nullptr;
        QZ_ASSERT_RET(state->curr_mdctx, 0);
        const EVP_MD *digest = conf->md_fetched != nullptr ? conf->md_fetched : conf->md;
        if (EVP_DigestInit_ex(state->curr_mdctx, digest, NULL) != 1) {
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__,
                                "EVP_DigestInit_ex(state->curr_mdctx, conf->md, NULL)");
            EVP_MD_CTX_free(state->curr_mdctx);
            state->curr_mdctx = nullptr;
            return 0;
        }
    } else {
        off_t off = lseek(fd, static_cast<off_t>(state->curr_filepos), SEEK_SET);
        total_bytes = off > 0 ? static_cast<uint64_t>(off) : 0;
    }
    state->digest_cut = 0;
    for (bool first = true;; first = false) {
        // A resumed digest reads at least one block, so every slice gets ahead.
        if (!(first && resumed) && slice_spent(conf)) {
            state->digest_cut = 1;
            state->curr_filepos = static_cast<apr_off_t>(lseek(fd, 0, SEEK_CUR));
            QZ_ASSERT(state->curr_filepos == static_cast<apr_off_t>(total_bytes));
            return total_bytes;
        }
        ssize_t n = read(fd, conf->read_buf, kReadBlock);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *last_status = APR_FROM_OS_ERROR(errno);
            total_bytes = 0;
            break;
        }
        if (n > 0) {
            if (EVP_DigestUpdate(state->curr_mdctx, conf->read_buf, static_cast<size_t>(n)) != 1) {
                qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "evp_result");
                break;
            }
            total_bytes += static_cast<uint64_t>(n);
            // A short read of a regular file is its end: no second read is needed to find it.
            if (static_cast<size_t>(n) == kReadBlock && (limit < 0 || total_bytes <= static_cast<uint64_t>(limit)))
                continue;
        }
        *last_status = APR_EOF;
        if (EVP_DigestFinal_ex(state->curr_mdctx, md, md_len) != 1) {
            qz_assertion_failed(QZ_LOGMODULE, __FILE__, __LINE__, __func__, "EVP_DigestFinal_ex");
            *md_len = 0;
        }
        break;
    }
    EVP_MD_CTX_free(conf->spare_mdctx);
    conf->spare_mdctx = state->curr_mdctx;
    state->curr_mdctx = nullptr;
    return total_bytes;
}

void fill_from_stat(im_sorvat_file_info *info, const struct stat &st)
{
    info->inode = static_cast<uint64_t>(st.st_ino);
    info->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    info->size = static_cast<int64_t>(st.st_size);
    info->stat_valid = 1;
}

bool gone(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP;
}

enum class open_result { opened, no_read, no_stat, skipped };

// A stat result (rc from the call) of a regular file; anything else is logged.
open_result stat_regular(qz_module_t *module, const char *name, int rc, const struct stat *st)
{
    if (rc != 0) {
        int err = errno;
        qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                        "Module '%s' could not get file info at '%s'", module->name, name);
        return gone(err) ? open_result::skipped : open_result::no_stat;
    }
    if (!S_ISREG(st->st_mode)) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        return open_result::skipped;
    }
    return open_result::opened;
}

/* Only regular files are opened and read, by their name in the directory
 * at.dirfd: the type is checked before the open (a FIFO or device is never
 * opened) and again on the open descriptor. The open never blocks and follows
 * a link only with FollowSymlinks. A name that a listing gave as a regular
 * file, links not followed, counts as checked before the open. no_read: the
 * file is known (st) but cannot be read; no_stat: not even that. */
open_result open_regular(qz_module_t *module, const char *name, const sorvat::object_at &at, int *fd, struct stat *st)
{
    im_sorvat_conf *conf = conf_of(module);
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (conf->follow_symlinks ? 0 : O_NOFOLLOW);
    *fd = -1;
    if (!at.listed_regular) {
        sorvat::step(conf);
        int rc = fstatat(at.dirfd, at.leaf, st, conf->follow_symlinks ? 0 : AT_SYMLINK_NOFOLLOW);
        open_result r = stat_regular(module, name, rc, st);
        if (r != open_result::opened)
            return r;
    }
    sorvat::step(conf);
    *fd = openat(at.dirfd, at.leaf, flags);
    if (*fd < 0) {
        int err = errno;
        if (at.listed_regular) {
            open_result r = stat_regular(module, name, fstatat(at.dirfd, at.leaf, st, AT_SYMLINK_NOFOLLOW), st);
            if (r != open_result::opened)
                return r;
        } else if (!S_ISREG(st->st_mode)) {
            return open_result::skipped;
        }
        if (gone(err))
            return open_result::skipped;
        qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module '%s' could not open file '%s'",
                        module->name, name);
        return open_result::no_read;
    }
    // What is read is what the name holds now, so long as it is a regular file.
    if (fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        close(*fd);
        *fd = -1;
        return open_result::skipped;
    }
    return open_result::opened;
}

}  // namespace

namespace sorvat {

void end_suspension(im_sorvat_conf *conf)
{
    if (conf->state.digest_cut != 1)
        return;
    EVP_MD_CTX_free(conf->state.curr_mdctx);
    conf->state.curr_mdctx = nullptr;
    conf->state.digest_cut = 0;
}

file_result process_file(qz_module_t *module, im_sorvat_file_info *info, const object_at &at)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    bool resuming = state->digest_cut == 1;
    info->md_type = conf->md_type;
    struct stat st;
    int fd = -1;
    open_result opened = open_regular(module, info->name, at, &fd, &st);
    if (opened == open_result::skipped || opened == open_result::no_stat) {
        end_suspension(conf);
        return opened == open_result::skipped ? file_result::skipped : file_result::kept;
    }
    fill_from_stat(info, st);
    if (conf->exclude_size > 0 && info->size > conf->exclude_size) {
        static const unsigned char empty_md[IM_SORVAT_MD_MAX] = {0};
        info->md_valid = 1;
        info->md_len = 0;
        info->md_value = empty_md;
        info->scan_time = conf->now();
        if (fd >= 0)
            close(fd);
        end_suspension(conf);
        return file_result::taken;
    }
    if (fd < 0) {
        end_suspension(conf);
        return file_result::kept;
    }
    // A cut digest of a file that was replaced since starts over.
    if (resuming &&
        (state->curr_dev != static_cast<uint64_t>(st.st_dev) || state->curr_ino != static_cast<uint64_t>(st.st_ino)))
        end_suspension(conf);
    if (state->digest_cut == 0)
        state->read_attempts = 0;
    state->curr_dev = static_cast<uint64_t>(st.st_dev);
    state->curr_ino = static_cast<uint64_t>(st.st_ino);

    auto *md = static_cast<unsigned char *>(apr_palloc(conf->tmp_pool, IM_SORVAT_MD_MAX));
    for (;;) {
        unsigned int md_len = 0;
        apr_status_t status = APR_SUCCESS;
        uint64_t bytes = im_sorvat_file_md(module, fd, info->size, &status, md, &md_len);
        if (state->digest_cut == 1) {
            close(fd);
            return file_result::cut;
        }
        if (status != APR_EOF) {
            conf->scanned_files++;
            close(fd);
            qz_log_aprerror(status, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "could not read file '%s'", info->name);
            return file_result::kept;
        }
        bool settled = bytes == static_cast<uint64_t>(info->size);
        if (!settled && ++state->read_attempts < kReadAttempts && fstat(fd, &st) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
            // It changed while read: read it again as it is now.
            fill_from_stat(info, st);
            continue;
        }
        if (!settled) {
            QZ_LOG_WARNING("Module '%s': File size of '%s' differs from read bytes (read=%lu attrib size=%lu)",
                           module->name, info->name, static_cast<unsigned long>(bytes),
                           static_cast<unsigned long>(info->size));
            // Taken as last read: the bytes the digest covers, changed when the read ended.
            if (fstat(fd, &st) == 0)
                fill_from_stat(info, st);
            info->size = static_cast<int64_t>(bytes);
        }
        conf->scanned_files++;
        close(fd);
        info->md_len = static_cast<uint16_t>(md_len);
        info->md_value = md;
        info->md_valid = 1;
        info->scan_time = conf->now();
        conf->read_bytes += bytes;
        return file_result::taken;
    }
}

}  // namespace sorvat
