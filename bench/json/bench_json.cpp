/* bench_json [records]: one run reads a stream of JSON objects of a
 * realistic size (about 300 bytes, a dozen members, one nested object and one
 * array) into records, as whole documents one by one and as a stream fed in
 * 64 KiB chunks, and compares each with yajl parsing the same bytes with
 * callbacks that do nothing. Goal: at least 0.3 of yajl's own rate. */
#define QZ_LOGMODULE 2
#include "qz/json.h"
#include "qz/qz.h"

#include <yajl/yajl_parse.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

std::vector<std::string> make_objects(size_t n)
{
    std::vector<std::string> out;
    char buf[1024];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf),
                 R"({"EventTime":"2026-12-27T10:%02zu:%02zu.%06zuZ","Hostname":"web-%03zu.example.net",)"
                 R"("SeverityValue":%zu,"Severity":"INFO","ProcessID":%zu,"SourceName":"nginx",)"
                 R"("Message":"GET /api/v1/items/%zu HTTP/1.1 200 \"curl/8.5\"","Bytes":%zu,"Ratio":0.%zu,)"
                 R"("Cached":%s,"Tags":["edge","eu-west",%zu],"Client":{"Address":"10.%zu.%zu.%zu","Port":%zu}})",
                 i % 60, (i / 60) % 60, i % 1000000, i % 500, i % 5, 1000 + i % 30000, i, 200 + i * 7 % 90000, i % 97,
                 i % 2 ? "true" : "false", i % 13, i % 256, (i / 256) % 256, i % 251, 1024 + i % 60000);
        out.emplace_back(buf);
    }
    return out;
}

int nothing0(void *)
{
    return 1;
}
int nothing_bool(void *, int)
{
    return 1;
}
int nothing_text(void *, const char *, size_t)
{
    return 1;
}
int nothing_utext(void *, const unsigned char *, size_t)
{
    return 1;
}

const yajl_callbacks empty_callbacks = {nothing0, nothing_bool,  nullptr,  nullptr,  nothing_text, nothing_utext,
                                        nothing0, nothing_utext, nothing0, nothing0, nothing0};

double yajl_alone(const std::string &stream, size_t chunk)
{
    auto t0 = clock_type::now();
    yajl_handle h = yajl_alloc(&empty_callbacks, nullptr, nullptr);
    yajl_config(h, yajl_allow_multiple_values, 1);
    for (size_t off = 0; off < stream.size(); off += chunk) {
        size_t n = std::min(chunk, stream.size() - off);
        if (yajl_parse(h, reinterpret_cast<const unsigned char *>(stream.data() + off), n) != yajl_status_ok) {
            fprintf(stderr, "bench_json: yajl refused the stream\n");
            exit(1);
        }
    }
    yajl_free(h);
    return seconds_since(t0);
}

double yajl_documents(const std::vector<std::string> &objects)
{
    auto t0 = clock_type::now();
    for (const std::string &o : objects) {
        yajl_handle h = yajl_alloc(&empty_callbacks, nullptr, nullptr);
        yajl_config(h, yajl_allow_comments, 1);
        yajl_parse(h, reinterpret_cast<const unsigned char *>(o.data()), o.size());
        yajl_complete_parse(h);
        yajl_free(h);
    }
    return seconds_since(t0);
}

double records_documents(const std::vector<std::string> &objects, size_t *fields)
{
    auto t0 = clock_type::now();
    for (const std::string &o : objects) {
        qz_record_t *r = qz_record_new();
        qz_json_ctx_t ctx;
        memset(&ctx, 0, sizeof(ctx));
        ctx.record = r;
        qz_json_parse(&ctx, o.data(), static_cast<int64_t>(o.size()));
        for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next)
            (*fields)++;
        qz_record_free(r);
    }
    return seconds_since(t0);
}

double records_stream(const std::string &stream, size_t chunk, size_t *records)
{
    auto t0 = clock_type::now();
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.split_records = 1;
    qz_json_init_context(&ctx);
    for (size_t off = 0; off < stream.size(); off += chunk) {
        size_t n = std::min(chunk, stream.size() - off);
        qz_json_parse(&ctx, stream.data() + off, static_cast<int64_t>(n));
        while (ctx.records.first != nullptr) {
            qz_record_t *r = ctx.records.first;
            ctx.records.first = r->next;
            r->next = nullptr;
            r->prev = nullptr;
            qz_record_free(r);
            (*records)++;
        }
        ctx.records.last = nullptr;
    }
    qz_json_free_context(&ctx);
    return seconds_since(t0);
}

void report(const char *what, double bytes, double ours, double yajl)
{
    double mb = bytes / (1024.0 * 1024.0);
    printf("  %-26s %8.1f MB/s   yajl alone %8.1f MB/s   ratio %5.2f (goal >= 0.30)\n", what, mb / ours, mb / yajl,
           yajl / ours);
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
    const size_t chunk = 64 * 1024;
    std::vector<std::string> objects = make_objects(n);
    std::string stream;
    for (const std::string &o : objects)
        stream += o + "\n";
    printf("bench_json: %zu objects, %zu bytes (%.0f bytes each)\n", n, stream.size(),
           static_cast<double>(stream.size()) / static_cast<double>(n));

    size_t fields = 0, records = 0;
    // One warm-up pass each, then the measured ones.
    records_documents(objects, &fields);
    yajl_documents(objects);
    fields = 0;
    double docs = records_documents(objects, &fields);
    double docs_yajl = yajl_documents(objects);
    double str = records_stream(stream, chunk, &records);
    double str_yajl = yajl_alone(stream, chunk);
    printf("records: %zu from the stream, %zu fields from the documents\n", records, fields);
    report("documents into records", static_cast<double>(stream.size() - n), docs, docs_yajl);
    report("stream into records", static_cast<double>(stream.size()), str, str_yajl);
    return records == n ? 0 : 1;
}
