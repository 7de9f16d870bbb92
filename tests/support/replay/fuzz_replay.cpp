// Replays a fuzz target's corpus through its entry point, as an ordinary
// test: fuzz_replay_<name> DIR_OR_FILE... runs every file once (directories
// recursively, in name order). A crash or abort fails the test, and in the
// sanitizer build so does whatever the sanitizers find. An empty corpus
// fails too: a replay of nothing would check nothing.
//
// As libFuzzer does, an empty input runs first; what the target sets up for
// its whole run on that first call is not counted as leaked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" void __lsan_disable(void) __attribute__((weak));
extern "C" void __lsan_enable(void) __attribute__((weak));

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (fs::is_directory(argv[i], ec)) {
            for (const auto &entry : fs::recursive_directory_iterator(argv[i], ec))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else if (fs::is_regular_file(argv[i], ec)) {
            inputs.emplace_back(argv[i]);
        } else {
            fprintf(stderr, "fuzz replay: no corpus at %s\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "fuzz replay: the corpus is empty\n");
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    if (__lsan_disable != nullptr)
        __lsan_disable();
    static const uint8_t empty = 0;
    LLVMFuzzerTestOneInput(&empty, 0);
    if (__lsan_enable != nullptr)
        __lsan_enable();
    for (const fs::path &path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
            return 1;
        }
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Printed first, so that a crash names its input.
        fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", path.c_str(), data.size());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    }
    fprintf(stderr, "fuzz replay: %zu inputs\n", inputs.size());
    return 0;
}
