#include "vboard/models.h"

namespace vb {

Models::Models(Clock& clock, const ModelOptions& options) : clock_(clock), options_(options) {}
Models::~Models() = default;

void Models::attach(Bus&) {}
const ClockEnables* Models::clock_enables() const { return nullptr; }
std::optional<uint64_t> Models::next_event() const { return std::nullopt; }
void Models::reset() {}

}  // namespace vb
