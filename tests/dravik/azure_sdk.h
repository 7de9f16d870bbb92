// Reads what the storage emulator holds through the official Azure SDK for
// Python (Debian's python3-azure), as an outsider would: an independent
// read-back of what the module stored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravik {

// Empty when the SDK is there, else why the read-back cannot be made.
std::string SdkMissing();

// The content of a blob; false when the SDK could not read it (err says why).
bool SdkBlob(uint16_t blob_port, const std::string &container, const std::string &blob, std::string *content,
             std::string *err);

// Every entity of a table, one JSON object a line; false when the SDK could not read it.
bool SdkEntities(uint16_t table_port, const std::string &table, std::vector<std::string> *entities, std::string *err);

}  // namespace dravik
