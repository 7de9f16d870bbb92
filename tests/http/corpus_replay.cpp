// A fuzz target's seed corpus, replayed in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Runs each entry of the corpus directory through the fuzz target as one input and expects 0 back
// from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(HttpFuzzCorpus, EverySeedRunsThroughTheTarget)
{
    size_t seeds = 0;
    for (const auto &entry : std::filesystem::directory_iterator(QZ_CORPUS_DIR)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
        ++seeds;
    }
    // Without this an empty corpus directory would pass with nothing run.
    EXPECT_GT(seeds, 0u);
}
