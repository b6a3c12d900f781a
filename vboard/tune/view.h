// What the page shows of the library's state, from its globals as bytes
// (read from the virtual board or from a real one through a GDB server).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "record.h"

namespace tune {

inline constexpr uint32_t kKeys = 24;
inline constexpr uint32_t kRecordBytes = 12;  // sizeof(TK_KeyDef)
inline constexpr uint32_t kThresholdOffset = 11;  // LINMIDU in TK_KeyDef

// The enabled keys (LINMIDU not 0) of TK_STRUCT (24 records) and TK_DATA
// (24 halfwords), little-endian as on the target.
std::vector<tk::KeySample> key_samples(const std::vector<uint8_t>& records, const std::vector<uint8_t>& data);
// GET /api/state's "keys".
nlohmann::json keys_json(const std::vector<tk::KeySample>& keys);
// Noise, signal and SNR of every key over the record, as the report works them out.
nlohmann::json stats_json(const tk::RunRecord& record);

}  // namespace tune
