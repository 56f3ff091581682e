/*
 * Keeps a preferences store in memory for tests. FakePreferences owns one FakeSuite, and the
 * stores it makes hold a reference to it, so a value written through one is read back through the
 * next and their calls land in one list, in order. The suite's name is recorded but selects
 * nothing. A test plants entries in `suite.values`, runs the code, then reads `values` and
 * `calls`; the FakePreferences must outlive the stores it has handed out.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"

namespace fakes {

// An in-memory suite. Values of any of the types a suite may hold can be planted, so
// that reads of a key holding another type can be tested; the flag reads them as the real
// store does. Every call is recorded.
struct FakeSuite {
  using Value = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>,
                             std::vector<std::uint8_t>>;
  // The transparent std::less<> lets find() take a string_view key without building a string.
  std::map<std::string, Value, std::less<>> values;
  std::vector<std::string> calls;  // e.g. "boolForKey:KavelinBluetoothCut", "synchronize"
};

class FakeUserDefaults final : public platform::UserDefaults {
 public:
  explicit FakeUserDefaults(FakeSuite& suite) : suite_(suite) {}

  // A number is true unless it is zero, so a planted 2 reads true and 0.0 false; a string array or
  // data reads false, as a missing key does.
  bool boolForKey(std::string_view key) override {
    record("boolForKey:", key);
    auto found = suite_.values.find(key);
    if (found == suite_.values.end()) return false;
    if (const bool* value = std::get_if<bool>(&found->second)) return *value;
    if (const std::int64_t* value = std::get_if<std::int64_t>(&found->second)) return *value != 0;
    if (const double* value = std::get_if<double>(&found->second)) return *value != 0;
    if (const std::string* value = std::get_if<std::string>(&found->second)) return platform::stringBoolValue(*value);
    return false;
  }
  void setBool(bool value, std::string_view key) override {
    record("setBool:", key);
    suite_.values[std::string(key)] = value;
  }
  // Only a byte vector answers: another type under the key gives nullopt just as a missing key
  // does, while a stored empty vector comes back as a present, empty value.
  std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) override {
    record("dataForKey:", key);
    auto found = suite_.values.find(key);
    if (found == suite_.values.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::vector<std::uint8_t>>(&found->second)) return *value;
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override {
    record("stringArrayForKey:", key);
    auto found = suite_.values.find(key);
    if (found == suite_.values.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::vector<std::string>>(&found->second)) return *value;
    return std::nullopt;
  }
  void setObject(const std::vector<std::string>& strings, std::string_view key) override {
    record("setObject:", key);
    suite_.values[std::string(key)] = strings;
  }
  void setObject(const std::vector<std::uint8_t>& data, std::string_view key) override {
    record("setObject:", key);
    suite_.values[std::string(key)] = data;
  }
  void removeObjectForKey(std::string_view key) override {
    record("removeObjectForKey:", key);
    suite_.values.erase(std::string(key));
  }

 private:
  void record(std::string_view call, std::string_view key) {
    suite_.calls.push_back(std::string(call) + std::string(key));
  }
  FakeSuite& suite_;
};

class FakePreferences final : public platform::Preferences {
 public:
  std::unique_ptr<platform::UserDefaults> initWithSuiteName(std::string_view suiteName) override {
    suite.calls.push_back("initWithSuiteName:" + std::string(suiteName));
    // The attempt is already in `calls` here, so a test can see that a refused suite was asked
    // for.
    if (refuseSuite) return nullptr;
    return std::make_unique<FakeUserDefaults>(suite);
  }
  bool appSynchronize(std::string_view applicationId) override {
    suite.calls.push_back("synchronize:" + std::string(applicationId));
    // Refusal changes the answer alone: the setters have already written to `values`.
    return !refuseSynchronize;
  }

  FakeSuite suite;
  bool refuseSuite = false;
  bool refuseSynchronize = false;
};

}  // namespace fakes
