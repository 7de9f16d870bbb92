// Stored baseline values: the fuzz target's seeds replayed, and which of them
// the decoder takes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "im_sorvat.h"

// Replays each seed of the fuzz corpus through the fuzz target and then decodes the same bytes
// with kvs2file, which must give a result for the four listed names and null for the others. Seeds
// are told apart by file name alone, so a new one that decodes has to be added to the set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(SorvatEntryCorpus, SeedsDecodeOnlyWhenTheirLengthsHoldTogether)
{
    const std::set<std::string> valid = {"file_sha1", "directory", "no_digest_name", "sha256"};
    size_t seeds = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QZ_TEST_SOURCE_DIR "/fuzz/corpus/sorvat_entry")) {
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Round trip (the harness aborts when it fails).
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        qz_string_t *buf = qz_string_new();
        qz_kvs_item item{"/k", data.data(), static_cast<uint32_t>(data.size())};
        EXPECT_EQ(kvs2file(&item, buf) != nullptr, valid.count(name) != 0);
        qz_string_free(buf);
        ++seeds;
    }
    // With an empty corpus directory the loop would check nothing and still pass.
    EXPECT_GE(seeds, 8u);
}
