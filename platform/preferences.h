#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Files;

// One suite of the user's defaults, opened by name (NSUserDefaults initWithSuiteName:).
// Reads see the suite as last synchronised plus this process's own writes.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  // A Boolean as itself, a number as non-zero, a string by its leading characters; absent: false.
  virtual bool boolForKey(std::string_view key) = 0;
  virtual void setBool(bool value, std::string_view key) = 0;
  // None when missing or of another type.
  virtual std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) = 0;
  virtual std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) = 0;
  virtual void setObject(const std::vector<std::string>& strings, std::string_view key) = 0;
  virtual void setObject(const std::vector<std::uint8_t>& data, std::string_view key) = 0;
  virtual void removeObjectForKey(std::string_view key) = 0;
};

class Preferences {
 public:
  virtual ~Preferences() = default;

  // None when the platform refuses the suite. The handle must not outlive this object.
  virtual std::unique_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName) = 0;
  // CFPreferencesAppSynchronize: writes this process's changes out and reads the suite anew.
  virtual bool appSynchronize(std::string_view applicationId) = 0;
};

class Log;

// The host's store; every file call it makes goes through `files`, which must outlive it.
// With a `log` (which must outlive it too), a suite that cannot be read and a write that
// fails are each told there in one line, as the platform's own store reports its failures.
std::unique_ptr<Preferences> makeSystemPreferences(Files& files, Log* log = nullptr);

}  // namespace platform
