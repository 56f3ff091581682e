#include "shared/handover_marks.h"

namespace kavelin {

// Placeholders until the handover marks land.
std::optional<std::string> handoverFileURL(platform::Files&) { return std::nullopt; }
Pids loadHandoverPids(platform::Files&) { return {}; }
Pids parseHandoverPids(std::string_view) { return {}; }
std::string formatHandoverPids(const Pids&) { return {}; }
Pids removingPid(const Pids& pids, std::int32_t) { return pids; }
bool saveHandoverPids(const Pids&, platform::Files&, platform::Processes&, platform::Log&) { return false; }

}  // namespace kavelin
