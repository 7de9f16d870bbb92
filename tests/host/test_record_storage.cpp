/* How records, fields and queue entries are kept: texts that outgrow their
 * first buffer, fields that come and go, queue entries removed out of order. */
#include "qz/binary.h"

#include "host_fixture.h"
#include "core_helpers.h"
#include "test_runtime_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how records keep their raw text and fields, and how a queue keeps records, through the
// functions that modules call. Small helpers turn a record's raw text, field list or a single
// field into strings, and others build the input: plain lines for the line reader, framed fields
// for the binary reader. The queue tests need a running host with a probe input routed to one
// probe output. A record pushed at the input is then itself queued at the output, where the test
// can remove it by pointer.
std::string text_of(const qz_string_t *s)
{
    return std::string(s->buf, s->len);
}

// Follows the list from its first field and ends each name with a comma, so a comparison covers
// order as well as presence: fields raw_event and n give "raw_event,n,".
std::string field_names(const qz_record_t *r)
{
    std::string names;
    for (const qz_record_field_t *f = r->fields; f != nullptr; f = f->next)
        names += std::string(f->name) + ",";
    return names;
}

// The text from qz_value_to_string belongs to the caller, so it is copied into out before it is
// freed.
std::string shown(const qz_record_t *r, const char *name)
{
    char *t = qz_value_to_string(qz_record_get_field(r, name));
    std::string out = t != nullptr ? t : "<none>";
    free(t);
    return out;
}

// Records as the line reader makes them, so their raw text starts out exactly as long as the line.
std::vector<qz_record_t *> read_lines(const std::string &bytes)
{
    qz_input_func_decl_t *decl = qz_module_input_func_lookup("line");
    // A local copy that ends with this function, while the records go on to the caller, who has to
    // free them.
    std::vector<char> buf(bytes.begin(), bytes.end());
    qz_module_input_t input{};
    input.buf = buf.data();
    input.bufsize = static_cast<uint32_t>(buf.size());
    input.buflen = input.bufsize;
    std::vector<qz_record_t *> out;
    while (qz_record_t *r = decl->func(&input, decl->data))
        out.push_back(r);
    return out;
}

TEST(RecordStorage, RawTextOutgrowsItsFirstBufferAndSurvivesCloning)
{
    const std::string long_text(300, 'x');
    // Three lines of 5, 300 and 0 bytes, so that growth starts from a short, a long and an empty
    // text.
    auto records = read_lines("short\n" + long_text + "\n\n");
    ASSERT_EQ(records.size(), 3u);
    for (qz_record_t *r : records) {
        qz_string_t *raw = r->raw_event;
        std::string expect = text_of(raw);
        // Grown in steps, from its own bytes, then through the record.
        for (int i = 0; i < 5; ++i) {
            // The source is the string's own buffer, which may move as it grows, so the append
            // must not read from the old place afterwards. Each round doubles the length and adds
            // one: 5 becomes 11, 23, 47, 95 and then 191.
            qz_string_append(raw, raw->buf, raw->len);
            expect += expect;
            qz_string_append(raw, "+", 1);
            expect += "+";
        }
        EXPECT_EQ(text_of(raw), expect);
        EXPECT_EQ(raw->buf[raw->len], '\0');
        qz_record_set_string(r, "raw_event", long_text.c_str());
        EXPECT_EQ(text_of(r->raw_event), long_text);
        // Setting the text by field name must fill the existing string object, so that pointers to
        // it stay good.
        EXPECT_EQ(r->raw_event, raw);

        qz_record_t *copy = qz_record_clone(r);
        qz_string_set(r->raw_event, "changed", -1);
        EXPECT_EQ(text_of(copy->raw_event), long_text);
        // The clone's field and its raw_event member must be one object, and its own: the line
        // above shows that changing the original does not reach it.
        EXPECT_EQ(qz_record_get_field(copy, "raw_event")->v.string, copy->raw_event);
        qz_record_free(copy);
        qz_record_free(r);
    }
}

TEST(RecordStorage, FieldsComeAndGoInAnyOrder)
{
    const char *long_name = "AFieldNameFarLongerThanTheUsualOnesAre";
    auto records = read_lines("line\n");
    ASSERT_EQ(records.size(), 1u);
    qz_record_t *r = records[0];
    qz_record_set_from_string(r, "MessageSourceAddress", "10.0.0.1", QZ_VALUE_TYPE_IPADDR);
    qz_record_set_string(r, long_name, "long");
    qz_record_set_integer(r, "n", 1);
    EXPECT_EQ(field_names(r), std::string("raw_event,MessageSourceAddress,") + long_name + ",n,");

    EXPECT_EQ(qz_record_delete_field(r, "MessageSourceAddress"), 1);
    qz_record_set_string(r, "Host", "web-01");   // takes the room the address had
    qz_record_set_string(r, "Program", "sshd");  // and this one comes on its own
    qz_record_set_string(r, "Host", "web-02");   // replaced in place
    // List order is the order of adding, whatever room is reused: Host stands after n although the
    // address was second. Setting Host again keeps its place before Program.
    EXPECT_EQ(field_names(r), std::string("raw_event,") + long_name + ",n,Host,Program,");
    EXPECT_EQ(shown(r, "Host"), "web-02");

    // Cloned before the deletions and checked after r is freed, so anything the two still shared
    // would show up below.
    qz_record_t *copy = qz_record_clone(r);
    EXPECT_EQ(qz_record_delete_field(r, "Host"), 1);
    EXPECT_EQ(qz_record_delete_field(r, long_name), 1);
    EXPECT_EQ(qz_record_delete_field(r, "n"), 1);
    EXPECT_EQ(qz_record_delete_field(r, "Program"), 1);
    EXPECT_EQ(field_names(r), "raw_event,");
    // With one field left, the last pointer must have moved back to it. Otherwise the next field
    // would be linked behind one that is gone.
    EXPECT_EQ(r->fields_last, r->fields);
    qz_record_set_integer(r, "again", 2);
    EXPECT_EQ(field_names(r), "raw_event,again,");
    qz_record_free(r);

    EXPECT_EQ(field_names(copy), std::string("raw_event,") + long_name + ",n,Host,Program,");
    EXPECT_EQ(shown(copy, "Host"), "web-02");
    EXPECT_EQ(shown(copy, long_name), "long");
    EXPECT_EQ(text_of(copy->raw_event), "line");
    qz_record_free(copy);
}

TEST(RecordStorage, AddressesParsedOneAfterAnother)
{
    // Repeats, prefixes and failures in a row: each text is judged on its own.
    struct Case {
        const char *text;
        const char *shown;  // nullptr: must raise
    };
    static const Case cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.12", "10.0.0.12"},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1 ", nullptr},
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.", nullptr},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
        {"0000:0000:0000:0000:0000:0000:0000:0001:0000:0000:0000", nullptr},
        {"10.0.0.1", "10.0.0.1"},
    };
    qz_record_t *r = qz_record_new();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Without this, the value from the previous case would still be there after a raise, and
        // the null check below could not hold. On the first pass there is nothing to delete.
        qz_record_delete_field(r, "Addr");
        auto err = qztest::raised([&] { qz_record_set_from_string(r, "Addr", c.text, QZ_VALUE_TYPE_IPADDR); });
        if (c.shown == nullptr) {
            EXPECT_TRUE(err.has_value());
            EXPECT_EQ(qz_record_get_field(r, "Addr"), nullptr);
        } else {
            ASSERT_EQ(err, std::nullopt);
            EXPECT_EQ(shown(r, "Addr"), c.shown);
        }
    }
    qz_record_free(r);
}

// One field of the binary framing, as docs/binary-framing.md lays it out.
std::string framed_field(const std::string &name, int type, const std::string &body)
{
    // Lengths go low byte first: the name length in two bytes, the body length in four. The name
    // raw_event gives 9 and 0, and a body of 500 bytes gives F4 01 00 00.
    std::string out;
    out += static_cast<char>(name.size() & 0xff);
    out += static_cast<char>(name.size() >> 8);
    out += name;
    out += static_cast<char>(type);
    out += '\1';
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

// Puts the magic and a four-byte length in front. The length counts the fields alone, not these
// leading bytes.
std::string framed(const std::string &fields)
{
    std::string out = QZ_BINARY_MAGIC;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((fields.size() >> (8 * i)) & 0xff);
    return out + fields;
}

TEST(RecordStorage, FramedRawTextWhereverItStandsAndTheLastOneHolds)
{
    const std::string long_text(500, 'L');
    struct Case {
        std::string fields;
        std::string raw;
    };
    // A later raw_event replaces an earlier one, tried with the second text longer and then
    // shorter, so no tail of the longer one may remain.
    const Case cases[] = {
        {framed_field("Host", QZ_VALUE_TYPE_STRING, "web") + framed_field("raw_event", QZ_VALUE_TYPE_STRING, "late"),
         "late"},
        {framed_field("raw_event", QZ_VALUE_TYPE_STRING, "short") + framed_field("Host", QZ_VALUE_TYPE_STRING, "web") +
             framed_field("raw_event", QZ_VALUE_TYPE_STRING, long_text),
         long_text},
        {framed_field("raw_event", QZ_VALUE_TYPE_STRING, long_text) +
             framed_field("raw_event", QZ_VALUE_TYPE_STRING, "short") +
             framed_field("Host", QZ_VALUE_TYPE_STRING, "web"),
         "short"},
        {framed_field("Host", QZ_VALUE_TYPE_STRING, "web"), ""},
    };
    for (const Case &c : cases) {
        std::string bytes = framed(c.fields);
        size_t used = 0;
        qz_record_t *r = qz_binary_record_read(bytes.data(), bytes.size(), &used, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(used, bytes.size());
        EXPECT_EQ(text_of(r->raw_event), c.raw);
        EXPECT_EQ(shown(r, "Host"), "web");
        // raw_event is listed first and once, wherever and however often it stood in the input,
        // even when it was absent.
        EXPECT_EQ(field_names(r), "raw_event,Host,");
        qz_record_free(r);
    }
}

// Starts a host with one input and one output for each test. The test never pumps events, so
// records stay queued until it removes them.
class QueueStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        probe::reset();
        probe::register_all();
        ASSERT_TRUE(run.Load("<Input a>\nModule probe_in\n</Input>\n"
                             "<Output o>\nModule probe_out\n</Output>\n"
                             "<Route r>\nPath a => o\n</Route>\n"))
            << run.Error();
        ASSERT_TRUE(run.Start()) << run.Error();
        a = run.Module("a");
        o = run.Module("o");
    }

    // With one output the record itself is queued.
    qz_record_t *push(int n)
    {
        qz_record_t *r = qz_record_new();
        qz_record_set_integer(r, "n", n);
        qz_module_add_record_input(a, nullptr, r);
        return r;
    }

    // Removing only unlinks the record and leaves it to the caller, so this helper frees it as
    // well.
    void remove(qz_record_t *r)
    {
        qz_module_logqueue_remove(o, r);
        qz_record_free(r);
    }

    // Passing null gives the first record and passing a record gives the one after it, so the
    // queue is read without being changed.
    std::vector<int64_t> batch()
    {
        std::vector<int64_t> ns;
        for (qz_record_t *r = qz_module_logqueue_peek_batch_record(o, nullptr); r != nullptr;
             r = qz_module_logqueue_peek_batch_record(o, r))
            ns.push_back(qz_record_get_field(r, "n")->v.integer);
        return ns;
    }

    qztest::HostRun run;
    qz_module_t *a = nullptr, *o = nullptr;
};

TEST_F(QueueStorage, RecordsRemovedBehindTheFirstKeepOrderAndCount)
{
    std::vector<qz_record_t *> rs;
    for (int i = 0; i < 300; ++i)
        rs.push_back(push(i));
    // Measured now for the two records that will stay, to compare with the queue's byte count
    // after the other 298 are gone.
    uint64_t kept = qz_record_size(rs[0]) + qz_record_size(rs[299]);
    // Every other one first, then the rest, while the first stays queued.
    for (int i = 2; i < 299; i += 2)
        remove(rs[i]);
    for (int i = 1; i < 299; i += 2)
        remove(rs[i]);
    EXPECT_EQ(batch(), (std::vector<int64_t>{0, 299}));
    EXPECT_EQ(qz_logqueue_size_bytes(o->queue), kept);

    qz_record_t *late = push(300);
    EXPECT_EQ(batch(), (std::vector<int64_t>{0, 299, 300}));
    qz_record_t *first = qz_module_logqueue_peek_batch_record(o, nullptr);
    // The step from the first record must pass over all the removed places and land on 299.
    EXPECT_EQ(qz_module_logqueue_peek_batch_record(o, first), rs[299]);
    remove(rs[299]);
    EXPECT_EQ(qz_module_logqueue_peek_batch_record(o, first), late);

    // A record taken out (and not freed) is no longer there, even once a new one follows it.
    qz_module_logqueue_remove(o, late);
    qz_record_t *newer = push(301);
    int failures = qzhost_assertion_failures();
    // The second removal must raise one assertion failure and leave newer queued. late is freed
    // only afterwards, so its pointer is still valid here and newer cannot have been given the
    // same address.
    qz_module_logqueue_remove(o, late);
    EXPECT_EQ(qzhost_assertion_failures(), failures + 1);
    qztest::ExpectAssertionFailures(1);
    qz_record_free(late);
    EXPECT_EQ(batch(), (std::vector<int64_t>{0, 301}));

    remove(rs[0]);
    remove(newer);
    EXPECT_TRUE(batch().empty());
    // Back at zero, so what was added to the byte count for each record was also taken off again.
    EXPECT_EQ(qz_logqueue_size_bytes(o->queue), 0u);
}

}  // namespace
