/*
 * Small owners for what the host, the transport, the store and the plug-ins
 * hold: APR pools, malloc'd blocks, objects placed in a pool, zlib streams,
 * the daemon's strings, values and records, and the handles of OpenSSL and
 * yajl. Each frees what it holds when it goes out of scope, unless released;
 * none throws from its destructor.
 *
 * C++ only: C files that include this see nothing.
 */
#ifndef QZ_OWN_H
#define QZ_OWN_H

#ifdef __cplusplus

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <cstdio>

#include <apr_pools.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>
#include <yajl/yajl_tree.h>
#include <zlib.h>

#include "qz/qz.h"

namespace qz {

/* Destroys the pool (and with it every child) unless released. */
class pool_guard {
public:
    pool_guard() noexcept = default;
    explicit pool_guard(apr_pool_t *pool) noexcept : p_(pool) {}
    ~pool_guard() { reset(); }
    pool_guard(pool_guard &&other) noexcept : p_(other.release()) {}
    pool_guard &operator=(pool_guard &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    pool_guard(const pool_guard &) = delete;
    pool_guard &operator=(const pool_guard &) = delete;

    apr_pool_t *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    /* Hands the pool over; the guard then holds nothing. */
    apr_pool_t *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(apr_pool_t *pool = nullptr) noexcept
    {
        apr_pool_t *old = std::exchange(p_, pool);
        if (old != nullptr)
            apr_pool_destroy(old);
    }

private:
    apr_pool_t *p_ = nullptr;
};

/* A new child of parent (the core pool when NULL), destroyed at scope exit. */
inline pool_guard child_pool(apr_pool_t *parent)
{
    return pool_guard(qz_pool_create_child(parent));
}

/* Frees with the C function Free, which takes the pointer and accepts NULL
 * or is not called with it. */
template <auto Free>
struct c_deleter {
    template <typename T>
    void operator()(T *p) const noexcept
    {
        if (p != nullptr)
            Free(p);
    }
};

/* An object of a C library freed with Free: c_ptr<multipart_parser, multipart_parser_free>. */
template <typename T, auto Free>
using c_ptr = std::unique_ptr<T, c_deleter<Free>>;

struct free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

/* A block from malloc, calloc, realloc or strdup; T[] for arrays. */
template <typename T>
using malloc_ptr = std::unique_ptr<T, free_deleter>;

/* n objects of T from malloc, uninitialised; empty when the allocation fails. */
template <typename T>
malloc_ptr<T[]> malloc_array(size_t n)
{
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>,
                  "malloc'd memory gets no constructor or destructor");
    if (n > SIZE_MAX / sizeof(T))
        return nullptr;
    return malloc_ptr<T[]>(static_cast<T *>(std::malloc(n > 0 ? n * sizeof(T) : 1)));
}

namespace detail {
template <typename T>
apr_status_t run_destructor(void *obj)
{
    static_cast<T *>(obj)->~T();
    return APR_SUCCESS;
}
}  // namespace detail

/* Constructs a T in the pool's memory; its destructor runs when the pool is
 * cleared or destroyed. NULL when the pool has no memory left. */
template <typename T, typename... Args>
T *pool_new(apr_pool_t *pool, Args &&...args)
{
    static_assert(alignof(T) <= 8, "pool memory is aligned to 8 bytes");
    void *mem = apr_palloc(pool, sizeof(T));
    if (mem == nullptr)
        return nullptr;
    T *obj = new (mem) T(std::forward<Args>(args)...);
    if constexpr (!std::is_trivially_destructible_v<T>)
        apr_pool_cleanup_register(pool, obj, detail::run_destructor<T>, apr_pool_cleanup_null);
    return obj;
}

/* A zlib stream, ended (inflateEnd or deflateEnd) unless it never started. */
class zstream {
public:
    zstream() noexcept = default;
    ~zstream() { end(); }
    zstream(const zstream &) = delete;
    zstream &operator=(const zstream &) = delete;

    z_stream *get() noexcept { return &zs_; }
    z_stream *operator->() noexcept { return &zs_; }
    bool started() const noexcept { return mode_ != mode::none; }

    /* inflateInit2; the stream is ended with inflateEnd. */
    int inflate_init(int window_bits)
    {
        end();
        int rc = inflateInit2(&zs_, window_bits);
        if (rc == Z_OK)
            mode_ = mode::inflating;
        return rc;
    }
    /* deflateInit2; the stream is ended with deflateEnd. */
    int deflate_init(int level, int window_bits, int mem_level = 8, int strategy = Z_DEFAULT_STRATEGY)
    {
        end();
        int rc = deflateInit2(&zs_, level, Z_DEFLATED, window_bits, mem_level, strategy);
        if (rc == Z_OK)
            mode_ = mode::deflating;
        return rc;
    }
    /* Ends the stream now; zlib's result, Z_OK when it had not started. */
    int end() noexcept
    {
        int rc = Z_OK;
        if (mode_ == mode::inflating)
            rc = inflateEnd(&zs_);
        else if (mode_ == mode::deflating)
            rc = deflateEnd(&zs_);
        mode_ = mode::none;
        zs_ = z_stream{};
        return rc;
    }

private:
    enum class mode { none, inflating, deflating };
    z_stream zs_{};
    mode mode_ = mode::none;
};

/* A value from qz_value_new* or qz_value_clone(NULL, ...). */
using value_ptr = c_ptr<qz_value_t, qz_value_free>;
/* A string from qz_string_new or qz_string_create*. */
using string_ptr = c_ptr<qz_string_t, qz_string_free>;
/* A record from qz_record_new or qz_record_clone, not in any queue. */
using record_ptr = c_ptr<qz_record_t, qz_record_free>;

/* OpenSSL objects, each released with its own free (a reference drop where
 * the object is counted). */
using ssl_ctx_ptr = c_ptr<SSL_CTX, SSL_CTX_free>;
using ssl_ptr = c_ptr<SSL, SSL_free>;
using x509_ptr = c_ptr<X509, X509_free>;
using x509_store_ptr = c_ptr<X509_STORE, X509_STORE_free>;
using pkey_ptr = c_ptr<EVP_PKEY, EVP_PKEY_free>;
using bio_ptr = c_ptr<BIO, BIO_free>;
using md_ptr = c_ptr<EVP_MD, EVP_MD_free>;
using md_ctx_ptr = c_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

/* yajl's parser, generator and parsed tree. */
using yajl_ptr = c_ptr<yajl_handle_t, yajl_free>;
using yajl_gen_ptr = c_ptr<struct yajl_gen_t, yajl_gen_free>;
using yajl_tree_ptr = c_ptr<std::remove_pointer_t<yajl_val>, yajl_tree_free>;

/* A stdio stream, closed with fclose (its result is lost: write through
 * something else where it matters). */
using file_ptr = c_ptr<FILE, ::fclose>;

/* The payload of a value that lives elsewhere (stack, record), killed
 * (qz_value_kill) unless released. */
class value_guard {
public:
    explicit value_guard(qz_value_t *value) noexcept : v_(value) {}
    ~value_guard()
    {
        if (v_ != nullptr)
            qz_value_kill(v_);
    }
    value_guard(const value_guard &) = delete;
    value_guard &operator=(const value_guard &) = delete;

    qz_value_t *release() noexcept { return std::exchange(v_, nullptr); }

private:
    qz_value_t *v_;
};

}  // namespace qz

#endif /* __cplusplus */

#endif /* QZ_OWN_H */
