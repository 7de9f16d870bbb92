/* Helpers of the tests that load the test plug-ins (QZ_TEST_PLUGIN_DIR). */
#ifndef QZ_TEST_PLUGIN_HELPERS_H
#define QZ_TEST_PLUGIN_HELPERS_H

#include <string>

namespace qztest {

/* The configuration line that names the test plug-ins' directory. */
inline std::string plugin_dir()
{
    return std::string("ModuleDir ") + QZ_TEST_PLUGIN_DIR + "\n";
}

/* How often part occurs in text, without overlaps. */
inline size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
        ++n;
    return n;
}

}  // namespace qztest

#endif
