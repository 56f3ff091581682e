// The command-line reader against a plain reference, on any bytes cut into arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "guard/run_guard.h"
#include "shared/decimal.h"

namespace {

// The grammar spelt out the slow way: a sign, then digits, the value kept in 64 bits and
// checked against the 32-bit range after every digit.
std::optional<std::int32_t> referenceDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (negative ? -(c - '0') : c - '0');
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// NUL bytes separate the arguments; the first one stands in for the program's path.
std::vector<std::string> argumentsOf(std::string_view bytes) {
  std::vector<std::string> arguments{"KavelinGuard"};
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string_view::npos; start = end + 1) {
    arguments.emplace_back(bytes.substr(start, end - start));
  }
  arguments.emplace_back(bytes.substr(start));
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::require;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  std::optional<std::int32_t> value = kavelin::parseDecimalInt32(bytes);
  require(value == referenceDecimal(bytes), "the decimal reader agrees with the reference");
  if (value) {
    std::string digits = std::to_string(*value);
    require(kavelin::parseDecimalInt32(digits) == value, "an accepted value reads back from its digits");
  }

  std::vector<std::string> arguments = argumentsOf(bytes);
  std::optional<std::int32_t> expected;
  if (arguments.size() >= 3 && arguments[1] == "--parent") {
    std::optional<std::int32_t> pid = referenceDecimal(arguments[2]);
    if (pid && *pid > 1) expected = pid;
  }
  require(kavelin::parseParentPid(arguments) == expected, "the parent pid is the third word's value above 1");
  return 0;
}
