#include "tools/kavelin-sim/defaults_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace kavelin_sim {
namespace {

constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

std::string quotedIfNeeded(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    plain = plain && word;
  }
  if (plain) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string hex(const std::string& bytes) {
  std::string out;
  for (char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    out += digits;
  }
  return out;
}

std::string realText(double number) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, number);
  return std::string(text, error == std::errc() ? end : text);
}

std::string dateText(double secondsSince2001, const char* format) {
  std::time_t unixTime = static_cast<std::time_t>(std::floor(secondsSince2001)) + kSecondsFrom1970To2001;
  std::tm utc{};
  gmtime_r(&unixTime, &utc);
  char text[40];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

void show(std::ostream& out, const Value& value, int indent, bool topLevel) {
  std::string pad(static_cast<std::size_t>(indent + 1) * 4, ' ');
  std::string closingPad(static_cast<std::size_t>(indent) * 4, ' ');
  switch (value.type) {
    case Value::Type::boolean:
      out << (value.flag ? 1 : 0);
      break;
    case Value::Type::integer:
      out << value.integer;
      break;
    case Value::Type::real:
      out << realText(value.real);
      break;
    case Value::Type::string:
      out << (topLevel ? value.text : quotedIfNeeded(value.text));
      break;
    case Value::Type::data:
      out << "{length = " << value.text.size() << ", bytes = 0x" << hex(value.text) << '}';
      break;
    case Value::Type::date:
      out << dateText(value.real, "%Y-%m-%d %H:%M:%S +0000");
      break;
    case Value::Type::uid:
      out << "<CFKeyedArchiverUID>{value = " << static_cast<std::uint64_t>(value.integer) << '}';
      break;
    case Value::Type::array:
      out << "(\n";
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        out << pad;
        show(out, value.items[i], indent + 1, false);
        out << (i + 1 < value.items.size() ? ",\n" : "\n");
      }
      out << closingPad << ')';
      break;
    case Value::Type::dictionary:
      out << "{\n";
      for (const auto& [key, item] : value.entries) {
        out << pad << quotedIfNeeded(key) << " = ";
        show(out, item, indent + 1, false);
        out << ";\n";
      }
      out << closingPad << '}';
      break;
  }
}

}  // namespace

void showValue(std::ostream& out, const Value& value) { show(out, value, 0, true); }

nlohmann::json jsonOf(const Value& value) {
  switch (value.type) {
    case Value::Type::boolean:
      return value.flag;
    case Value::Type::integer:
      return value.integer;
    case Value::Type::real:
      return std::isfinite(value.real) ? nlohmann::json(value.real) : nlohmann::json();
    case Value::Type::string:
      return value.text;
    case Value::Type::data:
      return {{"data", hex(value.text)}};
    case Value::Type::date:
      return {{"date", dateText(value.real, "%Y-%m-%dT%H:%M:%SZ")}};
    case Value::Type::uid:
      return {{"uid", static_cast<std::uint64_t>(value.integer)}};
    case Value::Type::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Value& item : value.items) array.push_back(jsonOf(item));
      return array;
    }
    case Value::Type::dictionary: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, item] : value.entries) object[key] = jsonOf(item);
      return object;
    }
  }
  return nullptr;
}

}  // namespace kavelin_sim
