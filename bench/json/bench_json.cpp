/* bench_json [records]: one run reads a stream of JSON objects of a
 * realistic size (about 300 bytes, a dozen members, one nested object and one
 * array) into records, as whole documents one by one and as a stream fed in
 * 64 KiB chunks, and a service description of a few MB (objects of thousands
 * of members) into a value and into a record; each is compared with yajl
 * parsing the same bytes with callbacks that do nothing. Goal: at least 0.3
 * of yajl's own rate.
 * Then wide objects: one object of 100,000 members against ten objects of
 * 10,000 members, read into a value and into a record. Goal: reading is linear
 * (the one object within 2x of the ten) and takes under 1 s. */
#define QZ_LOGMODULE 2
#include "qz/json.h"
#include "qz/qz.h"

#include <yajl/yajl_parse.h>

#include <algorithm>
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
        // Every value is computed from i, so the stream is the same on each run and yet
        // neighbouring objects differ. Object 125 gets the time 10:05:02.000125 (125 % 60 = 5, 125
        // / 60 = 2), host web-125, severity value 0 and Cached true.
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

// yajl stops parsing when a callback returns 0, so these empty callbacks have to return 1.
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

// The initializer is positional and follows yajl's order of members. The integer and double slots
// stay null because the number callback after them takes numbers as raw text, which spares yajl
// the conversion.
const yajl_callbacks empty_callbacks = {nothing0, nothing_bool,  nullptr,  nullptr,  nothing_text, nothing_utext,
                                        nothing0, nothing_utext, nothing0, nothing0, nothing0};

double yajl_alone(const std::string &stream, size_t chunk)
{
    auto t0 = clock_type::now();
    yajl_handle h = yajl_alloc(&empty_callbacks, nullptr, nullptr);
    // The stream holds many top-level objects; without this option yajl would refuse the second
    // one.
    yajl_config(h, yajl_allow_multiple_values, 1);
    for (size_t off = 0; off < stream.size(); off += chunk) {
        // The last chunk is whatever remains: 150,000 bytes in chunks of 65,536 give 65,536,
        // 65,536 and 18,928.
        size_t n = std::min(chunk, stream.size() - off);
        if (yajl_parse(h, reinterpret_cast<const unsigned char *>(stream.data() + off), n) != yajl_status_ok) {
            fprintf(stderr, "bench_json: yajl refused the stream\n");
            exit(1);
        }
    }
    yajl_free(h);
    return seconds_since(t0);
}

// Allocates a handle for each document, as records_documents sets up a context and a record for
// each, so both sides of the ratio pay for setup.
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

// Fields go into the record named by ctx.record, and the rest of the context starts as zeros. The
// walk that counts the fields and the freeing of the record are inside the measured time.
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
    // Has to follow the memset, which would clear it, and is set before the context is
    // initialized. With it, parsed records are collected in ctx.records instead of one record
    // supplied by the caller.
    ctx.split_records = 1;
    qz_json_init_context(&ctx);
    for (size_t off = 0; off < stream.size(); off += chunk) {
        size_t n = std::min(chunk, stream.size() - off);
        qz_json_parse(&ctx, stream.data() + off, static_cast<int64_t>(n));
        // Takes out the finished records after every chunk, so they don't pile up over the whole
        // stream. An object cut by a chunk's end is completed by a later call, which is why one
        // context serves all chunks.
        while (ctx.records.first != nullptr) {
            qz_record_t *r = ctx.records.first;
            // The head moves on before the record is freed, as next can't be read afterwards.
            // Clearing both links leaves the record detached from its list.
            ctx.records.first = r->next;
            r->next = nullptr;
            r->prev = nullptr;
            qz_record_free(r);
            (*records)++;
        }
        // The list is empty now, and last would still point to a freed record that the next parse
        // might append to.
        ctx.records.last = nullptr;
    }
    qz_json_free_context(&ctx);
    return seconds_since(t0);
}

// Takes seconds, not rates. Both sides read the same bytes, so yajl's time over ours equals our
// rate over yajl's: 0.2 s against 0.5 s is a ratio of 0.40, which meets the goal.
bool report(const char *what, double bytes, double ours, double yajl)
{
    double mb = bytes / (1024.0 * 1024.0);
    double ratio = yajl / ours;
    printf("  %-26s %8.1f MB/s   yajl alone %8.1f MB/s   ratio %5.2f (goal >= 0.30) %s\n", what, mb / ours, mb / yajl,
           ratio, ratio >= 0.3 ? "met" : "NOT MET");
    return ratio >= 0.3;
}

/* A service description as cloud SDKs ship them: operations and shapes, each
 * an object of thousands of members, most of them small objects. */
std::string make_service_description(size_t operations, size_t shapes)
{
    std::string out = R"({"version":"2.0","metadata":{"apiVersion":"2026-12-01","endpointPrefix":"records",)"
                      R"("protocol":"json","serviceFullName":"Record Service","signatureVersion":"v4"},)";
    char buf[1024];
    out += R"("operations":{)";
    for (size_t i = 0; i < operations; i++) {
        // Shape numbers wrap around at shapes, which must not be 0. With 9,000 shapes, operation
        // 5000 names 10,000 % 9,000 = 1000 as its input and 1001 as its output, so the names used
        // also exist in the second part.
        snprintf(
            buf, sizeof(buf),
            R"(%s"Operation%zu":{"name":"Operation%zu","http":{"method":"%s","requestUri":"/v1/items/%zu"},)"
            R"("input":{"shape":"Shape%zu"},"output":{"shape":"Shape%zu"},"errors":[{"shape":"Error%zu"},)"
            R"({"shape":"ThrottlingError"}],"documentation":"<p>Runs operation %zu on the \"items\" it names.</p>",)"
            R"("idempotent":%s,"deprecated":false})",
            i > 0 ? "," : "", i, i, i % 3 ? "POST" : "GET", i, 2 * i % shapes, (2 * i + 1) % shapes, i % 40, i,
            i % 2 ? "true" : "false");
        out += buf;
    }
    // Closes the object of operations and opens that of shapes; the final "}}" closes shapes and
    // the document.
    out += R"(},"shapes":{)";
    for (size_t i = 0; i < shapes; i++) {
        snprintf(buf, sizeof(buf), R"(%s"Shape%zu":{"type":"structure","required":["Id%zu"],"members":{)",
                 i > 0 ? "," : "", i, i);
        out += buf;
        // Three to eight members a shape: shape 10 has 3 + 10 % 6 = 7.
        for (size_t m = 0; m < 3 + i % 6; m++) {
            snprintf(buf, sizeof(buf), R"(%s"Member%zu":{"shape":"%s","max":%zu,"documentation":"Member %zu of %zu"})",
                     m > 0 ? "," : "", m, m % 3 ? "String" : "Long", 64 + m * 7, m, i);
            out += buf;
        }
        out += "}}";
    }
    out += "}}";
    return out;
}

double value_document(const std::string &doc)
{
    auto t0 = clock_type::now();
    qz_value_t *v = qz_json_value_parse(0, 0, doc.data(), static_cast<int64_t>(doc.size()));
    // The clock stops before the check and the freeing, so this is the time of reading alone. A
    // value that isn't a map counts as refused, so the document has to be an object.
    double t = seconds_since(t0);
    if (v == nullptr || v->type != QZ_VALUE_TYPE_MAP) {
        fprintf(stderr, "bench_json: the value reader refused a document\n");
        exit(1);
    }
    qz_value_free(v);
    return t;
}

double record_document(const std::string &doc)
{
    auto t0 = clock_type::now();
    qz_record_t *r = qz_record_new();
    qz_json_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.record = r;
    qz_json_parse(&ctx, doc.data(), static_cast<int64_t>(doc.size()));
    double t = seconds_since(t0);
    // The result needs at least two fields to count as read, so a document with too few members
    // would be reported as refused. Creating the record is part of the time, and freeing it is
    // not.
    if (r->fields == nullptr || r->fields->next == nullptr) {
        fprintf(stderr, "bench_json: the record reader refused a document\n");
        exit(1);
    }
    qz_record_free(r);
    return t;
}

// yajl alone over each document, as one whole text.
double yajl_texts(const std::vector<std::string> &docs)
{
    auto t0 = clock_type::now();
    for (const std::string &d : docs) {
        yajl_handle h = yajl_alloc(&empty_callbacks, nullptr, nullptr);
        if (yajl_parse(h, reinterpret_cast<const unsigned char *>(d.data()), d.size()) != yajl_status_ok ||
            yajl_complete_parse(h) != yajl_status_ok) {
            fprintf(stderr, "bench_json: yajl refused a document\n");
            exit(1);
        }
        yajl_free(h);
    }
    return seconds_since(t0);
}

// Keeps the smallest time, since disturbances from the machine can only add to it. f returns its
// own measurement, so work it does outside its clock isn't counted.
template <typename F>
double best_of(int runs, F &&f)
{
    double best = 1e30;
    for (int i = 0; i < runs; i++)
        best = std::min(best, f());
    return best;
}

/* An object of n members: scalars, short strings and small objects. */
std::string wide_object(size_t n, size_t tag)
{
    std::string out = "{";
    char buf[128];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%s\"m%zu_%zu\":%s", i > 0 ? "," : "", tag, i,
                 i % 3 == 0   ? "1"
                 : i % 3 == 1 ? "\"v\""
                              : "{\"a\":1}");
        out += buf;
    }
    return out + "}";
}

// Both sides hold 100,000 members in all, so a linear reader needs about the same time for them. A
// quadratic one would need about ten times as long for the single object: 100,000 squared against
// ten times 10,000 squared.
bool wide_objects()
{
    std::vector<std::string> one{wide_object(100000, 0)}, ten;
    for (size_t i = 0; i < 10; i++)
        ten.push_back(wide_object(10000, i));
    printf("wide objects: one of 100000 members (%zu bytes), ten of 10000\n", one[0].size());
    bool met = true;
    auto line = [&](const char *what, double t_one, double t_ten) {
        // Both limits have to hold: 0.9 s against 0.4 s stays under a second but fails with a
        // ratio of 2.25.
        bool ok = t_one < 1.0 && t_one <= 2.0 * t_ten;
        printf("  %-26s one %7.3f s   ten %7.3f s   ratio %5.2f (goal <= 2.00, one < 1 s) %s\n", what, t_one, t_ten,
               t_one / t_ten, ok ? "met" : "NOT MET");
        met = met && ok;
    };
    // Sums the times value_document returns, so checking and freeing between documents stay out of
    // the total.
    auto values = [](const std::vector<std::string> &docs) {
        double t = 0;
        for (const std::string &d : docs)
            t += value_document(d);
        return t;
    };
    auto records = [](const std::vector<std::string> &docs) {
        double t = 0;
        for (const std::string &d : docs)
            t += record_document(d);
        return t;
    };
    line("into a value", best_of(3, [&] { return values(one); }), best_of(3, [&] { return values(ten); }));
    line("into a record", best_of(3, [&] { return records(one); }), best_of(3, [&] { return records(ten); }));
    return met;
}

}  // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? strtoul(argv[1], nullptr, 10) : 200000;
    const size_t chunk = 64 * 1024;
    std::vector<std::string> objects = make_objects(n);
    std::string stream;
    // The newline adds one byte per object, which is why the document measurement below subtracts
    // n from the stream's size.
    for (const std::string &o : objects)
        stream += o + "\n";
    printf("bench_json: %zu objects, %zu bytes (%.0f bytes each)\n", n, stream.size(),
           static_cast<double>(stream.size()) / static_cast<double>(n));

    size_t fields = 0, records = 0;
    // One warm-up pass each, then the measured ones.
    records_documents(objects, &fields);
    yajl_documents(objects);
    // Drops the warm-up's count, so the number printed is that of one pass.
    fields = 0;
    double docs = records_documents(objects, &fields);
    double docs_yajl = yajl_documents(objects);
    double str = records_stream(stream, chunk, &records);
    double str_yajl = yajl_alone(stream, chunk);
    printf("records: %zu from the stream, %zu fields from the documents\n", records, fields);
    bool met = report("documents into records", static_cast<double>(stream.size() - n), docs, docs_yajl);
    // The call stands left of && so that it runs and prints its line even when an earlier goal was
    // missed; the lines below keep the same order.
    met = report("stream into records", static_cast<double>(stream.size()), str, str_yajl) && met;

    std::vector<std::string> service{make_service_description(6000, 9000)};
    printf("service description: %zu bytes\n", service[0].size());
    // One yajl time serves both comparisons below, as value and record are read from the same
    // text.
    double svc_yajl = best_of(3, [&] { return yajl_texts(service); });
    double svc_value = best_of(3, [&] { return value_document(service[0]); });
    double svc_record = best_of(3, [&] { return record_document(service[0]); });
    met = report("description into a value", static_cast<double>(service[0].size()), svc_value, svc_yajl) && met;
    met = report("description into a record", static_cast<double>(service[0].size()), svc_record, svc_yajl) && met;

    met = wide_objects() && met;
    // The exit status is 0 when every goal was met and the stream gave back exactly n records, so
    // a reader that loses records fails however fast it is.
    return records == n && met ? 0 : 1;
}
