/*
 * Converts words to numbers and gives nullopt for a word that is not a number from end to end or
 * does not fit the type. std::from_chars does the work for unsigned, 64-bit and real values, with
 * checks around it for signs and leftover text. 32-bit integers and process ids go to the shared
 * decimal parser.
 */
#include "tools/kavelin-sim/numbers.h"

#include <charconv>
#include <cmath>

#include "shared/decimal.h"

namespace kavelin_sim {
namespace {

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// from_chars takes a "-" but not a "+", and for unsigned types neither.
template <typename Number>
std::optional<Number> fromChars(std::string_view text) {
  Number value{};
  const char* end = text.data() + text.size();
  std::from_chars_result result = std::from_chars(text.data(), end, value);
  // A number followed by other text stops short of end, as "12x" does after 2; a value out of
  // range sets ec, as 4294967296 does for uint32.
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

template <typename Real>
std::optional<Real> readReal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // Without this "+-5" would lose its plus and be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  return fromChars<Real>(text);
}

}  // namespace

std::optional<std::int32_t> readInt32(std::string_view text) { return kavelin::parseDecimalInt32(text); }

std::optional<std::uint32_t> readUInt32(std::string_view text) {
  if (!allDigits(text)) return std::nullopt;
  return fromChars<std::uint32_t>(text);
}

std::optional<std::int64_t> readInt64(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (!allDigits(digits)) return std::nullopt;
  // The minus stays with its digits: 9223372036854775808 is too large for int64, yet with a minus
  // it is the smallest value.
  return fromChars<std::int64_t>(text.starts_with('+') ? digits : text);
}

std::optional<std::int32_t> readProcessId(std::string_view text) { return kavelin::parseProcessId(text); }

std::optional<float> readFloat(std::string_view text) { return readReal<float>(text); }

std::optional<double> readDouble(std::string_view text) { return readReal<double>(text); }

std::optional<double> readSeconds(std::string_view text) {
  std::optional<double> value = readDouble(text);
  // nan < 0 is false, so the finiteness test has to turn nan away; it also refuses inf.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return value;
}

}  // namespace kavelin_sim
