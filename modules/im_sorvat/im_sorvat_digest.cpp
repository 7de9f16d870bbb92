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
    bool resumed = conf->suspended == 1;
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
    conf->suspended = 0;
    for (bool first = true;; first = false) {
        // A resumed digest reads at least one block, so every slice gets ahead.
        if (!(first && resumed) && slice_spent(conf)) {
            conf->suspended = 1;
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

// A stat result (rc from the call) of a regular file; anything else is logged.
bool stat_regular(qz_module_t *module, const char *name, int rc, const struct stat *st)
{
    if (rc != 0) {
        qz_log_aprerror(APR_FROM_OS_ERROR(errno), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE,
                        "Module '%s' could not get file info at '%s'", module->name, name);
        return false;
    }
    if (!S_ISREG(st->st_mode)) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        return false;
    }
    return true;
}

/* Only regular files are opened and read: the type is checked before the open
 * (a FIFO or device is never opened) and again on the open descriptor, which
 * must be the object that was checked. The open never blocks and follows a
 * link only with FollowSymlinks. A name that a listing gave as a regular file,
 * links not followed, counts as checked before the open. */
bool open_regular(qz_module_t *module, const char *name, bool listed_regular, int *fd, struct stat *st)
{
    im_sorvat_conf *conf = conf_of(module);
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (conf->follow_symlinks ? 0 : O_NOFOLLOW);
    *fd = -1;
    if (!listed_regular) {
        int rc = conf->follow_symlinks ? stat(name, st) : lstat(name, st);
        if (!stat_regular(module, name, rc, st))
            return false;
    }
    *fd = open(name, flags);
    if (*fd < 0) {
        int err = errno;
        if (!stat_regular(module, name, listed_regular ? lstat(name, st) : 0, st))
            return false;
        qz_log_aprerror(APR_FROM_OS_ERROR(err), QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "Module '%s' could not open file '%s'",
                        module->name, name);
        return true;  // the information is known, the digest is not
    }
    struct stat fst;
    if (fstat(*fd, &fst) != 0 || !S_ISREG(fst.st_mode) ||
        (!listed_regular && (fst.st_dev != st->st_dev || fst.st_ino != st->st_ino))) {
        QZ_LOG_DEBUG("skipping unsupported/unknown file type %s", name);
        close(*fd);
        *fd = -1;
        return false;
    }
    *st = fst;
    return true;
}

}  // namespace

namespace sorvat {

void end_suspension(im_sorvat_conf *conf)
{
    if (conf->suspended != 1)
        return;
    EVP_MD_CTX_free(conf->state.curr_mdctx);
    conf->state.curr_mdctx = nullptr;
    conf->suspended = 0;
}

void process_file(qz_module_t *module, im_sorvat_file_info *info)
{
    im_sorvat_conf *conf = conf_of(module);
    im_sorvat_scan_state *state = &conf->state;
    bool resuming = conf->suspended == 1;
    info->md_type = conf->md_type;
    struct stat st;
    int fd = -1;
    if (!open_regular(module, info->name, state->files_listed && !conf->follow_symlinks, &fd, &st)) {
        end_suspension(conf);
        return;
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
        return;
    }
    if (fd < 0) {
        end_suspension(conf);
        return;
    }
    // A cut digest of a file that was replaced since starts over.
    if (resuming &&
        (state->curr_dev != static_cast<uint64_t>(st.st_dev) || state->curr_ino != static_cast<uint64_t>(st.st_ino)))
        end_suspension(conf);
    state->curr_dev = static_cast<uint64_t>(st.st_dev);
    state->curr_ino = static_cast<uint64_t>(st.st_ino);

    auto *md = static_cast<unsigned char *>(apr_palloc(conf->tmp_pool, IM_SORVAT_MD_MAX));
    unsigned int md_len = 0;
    apr_status_t status = APR_SUCCESS;
    uint64_t bytes = im_sorvat_file_md(module, fd, info->size, &status, md, &md_len);
    close(fd);
    if (conf->suspended == 1)
        return;
    conf->scanned_files++;
    if (status != APR_EOF) {
        qz_log_aprerror(status, QZ_LOGLEVEL_ERROR, QZ_LOGMODULE, "could not read file '%s'", info->name);
        return;
    }
    if (bytes == static_cast<uint64_t>(info->size)) {
        info->md_len = static_cast<uint16_t>(md_len);
        info->md_value = md;
        info->md_valid = 1;
        info->scan_time = conf->now();
        conf->read_bytes += bytes;
    } else {
        QZ_LOG_WARNING("Module '%s': File size of '%s' differs from read bytes (read=%lu attrib size=%lu)",
                       module->name, info->name, static_cast<unsigned long>(bytes),
                       static_cast<unsigned long>(info->size));
    }
}

}  // namespace sorvat
