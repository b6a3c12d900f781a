/*
 * Turns raw key state and recorded runs into JSON: key_samples decodes bytes into the samples that
 * keys_json takes, while stats_json needs only a run record.
 */
#include "view.h"

#include <cstring>

#include "TK_LIB.h"
#include "analysis.h"
#include "run.h"

namespace tune {

// The header repeats the library's layout as plain numbers, so a changed struct must stop the
// build here.
static_assert(sizeof(TK_KeyDef) == kRecordBytes && offsetof(TK_KeyFieldsDef, LINMIDU) == kThresholdOffset);

std::vector<tk::KeySample> key_samples(const std::vector<uint8_t>& records, const std::vector<uint8_t>& data) {
  // Without tk:: this would call itself.
  return tk::key_samples(records, data);
}

nlohmann::json keys_json(const std::vector<tk::KeySample>& keys) {
  // Starting from array() gives [] rather than null when there are no keys.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& k : keys) {
    out.push_back({{"key", k.key()},
                   {"reading", k.reading},
                   {"working_value", k.working},
                   {"baseline", k.baseline},
                   {"difference", k.difference},
                   {"threshold", k.threshold},
                   {"flags", k.flags},
                   {"single", k.single()},
                   {"strongest", k.strongest()}});
  }
  return out;
}

nlohmann::json stats_json(const tk::RunRecord& record) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : tk::analyse(record)) {
    nlohmann::json j = {{"key", s.key}, {"untouched_passes", s.untouched_passes}, {"noise_pp", s.noise_pp},
                        {"noise_std", s.noise_std}, {"touched_passes", s.touched_passes}};
    if (s.touched_passes > 0) j["signal"] = s.signal;
    if (s.snr) j["snr"] = *s.snr;
    // JSON has no infinity, so a string goes out and replaces any number set above; readers must
    // accept a number, "infinite" or no "snr".
    if (s.snr_infinite) j["snr"] = "infinite";
    if (s.suggested) j["suggested"] = *s.suggested;
    out.push_back(j);
  }
  return out;
}

}  // namespace tune
