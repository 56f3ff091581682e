#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/property_list.h"

// `kavelin-sim defaults`: the values that the command's words build, and the printing of the
// suite's values straight from the store's own representation (no tree is built, so shared
// values cost nothing and any depth is fine).
namespace kavelin_sim {

struct Value {
  enum class Type { boolean, integer, real, string, data, date, uid, array, dictionary };

  Type type = Type::string;
  bool flag = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // a string, or data's bytes
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> entries;  // in the order given
};

// The type a stored value is named by (a set is an array).
Value::Type typeOfStored(const platform::PropertyList& list, std::uint32_t object);

enum class Layout {
  // The layout of macOS `defaults read`: a top-level string bare, nested ones quoted where
  // needed, data as {length = N, bytes = 0x...}, arrays in ( ) and dictionaries in { }
  // indented by four.
  text,
  // `defaults read --json`: booleans, numbers, strings, arrays and objects as themselves (a
  // real that is not finite as null); data as {"data": "<hex>"}, a date as
  // {"date": "YYYY-MM-DDTHH:MM:SSZ"}, a uid as {"uid": N}. Integers and uids keep every digit,
  // 128-bit ones too. A date that no calendar date stands for is {"date": null,
  // "secondsSince2001": S} (S "nan", "inf" or "-inf" when not finite).
  json,
};

// Prints `object` of `list` (with no final newline) and gives true, or prints nothing and
// gives false when it would take more than `limit` bytes: shared values print once per
// reference and nesting indents, so a small file can stand for an endless text. A dictionary
// shows each key once, with its first entry's value, as the store reads it. Time and memory
// stay linear in the list and in what is printed.
bool showStored(std::ostream& out, const platform::PropertyList& list, std::uint32_t object, Layout layout,
                std::uint64_t limit);

}  // namespace kavelin_sim
