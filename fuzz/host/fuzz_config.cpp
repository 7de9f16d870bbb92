/* Outside bytes through the configuration file reader. Only the reader: the
 * bytes never reach the global context, the file system or the loader. */
#include "runtime.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    try {
        qzrt::RawConfig config = qzrt::config_parse(text, "fuzz.conf");
        for (const qzrt::RawBlock &b : config.blocks) {
            if (b.name.empty() || b.line < 1)
                abort();
            for (const qzrt::RawDirective &d : b.directives)
                if (d.keyword.empty() || d.line < b.line)
                    abort();
            for (const qzrt::RawSchedule &s : b.schedules) {
                if (s.line <= b.line || b.kind == qzrt::RawBlock::Route)
                    abort();
                for (const qzrt::RawDirective &d : s.directives)
                    if (d.keyword.empty() || d.line <= s.line)
                        abort();
            }
        }
    } catch (const qzrt::ConfigError &e) {
        if (e.line < 1 || e.message.empty())
            abort();
    }
    return 0;
}
