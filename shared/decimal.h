#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavelin {

// A signed 32-bit decimal: one optional "+" or "-", then one or more ASCII digits and
// nothing else. Leading zeros are fine; a value outside the 32-bit range gives none.
std::optional<std::int32_t> parseDecimalInt32(std::string_view text);

// A process id as the command line and the mark file accept it: such a decimal greater
// than 1, so that 1 always means the init process.
std::optional<std::int32_t> parseProcessId(std::string_view text);

}  // namespace kavelin
