#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// A value of the preferences suite as `kavelin-sim defaults` handles it, apart from the
// store's own representation: what the command's words build and what it prints.
namespace kavelin_sim {

struct Value {
  enum class Type { boolean, integer, real, string, data, date, uid, array, dictionary };

  Type type = Type::string;
  bool flag = false;
  std::int64_t integer = 0;  // also a uid's value
  double real = 0;           // also a date, in seconds since 2001-01-01 00:00 UTC
  std::string text;          // a string, or data's bytes
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> entries;  // in the store's order
};

// The layout of macOS `defaults read`: a top-level string bare, nested ones quoted where needed,
// data as {length = N, bytes = 0x...}, arrays in ( ) and dictionaries in { } indented by four.
void showValue(std::ostream& out, const Value& value);

// The JSON form of `defaults read --json`: booleans, numbers, strings, arrays and objects as
// themselves (a real that is not finite as null); data as {"data": "<hex>"}, a date as
// {"date": "YYYY-MM-DDTHH:MM:SSZ"}, a uid as {"uid": N}.
nlohmann::json jsonOf(const Value& value);

}  // namespace kavelin_sim
