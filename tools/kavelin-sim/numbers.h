#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The tool's one reader of the numbers in its words. Integers are written as shared/decimal
// reads them: an optional "+" or "-" (no sign for the unsigned ones), then one or more ASCII
// digits and nothing else, within the type's range. Reals are decimal or exponent forms with
// an optional sign ("0.5", "-2", "1e-3"), or nan, inf and -inf; a value beyond the type's
// range gives none.
namespace kavelin_sim {

std::optional<std::int32_t> readInt32(std::string_view text);
std::optional<std::uint32_t> readUInt32(std::string_view text);
std::optional<std::int64_t> readInt64(std::string_view text);
// An int32 greater than 1, as the guard and the mark file take a process id.
std::optional<std::int32_t> readProcessId(std::string_view text);
std::optional<float> readFloat(std::string_view text);
std::optional<double> readDouble(std::string_view text);
// A finite real, 0 or more.
std::optional<double> readSeconds(std::string_view text);

}  // namespace kavelin_sim
