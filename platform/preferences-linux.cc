// The preferences store of the Linux build: each suite is a property-list file in the user's
// configuration folder (property_list_file reads and writes it), cached per process and merged
// with this process's changes when synchronised.
//
// Two of our processes synchronising at once would each merge their changes into the file
// as they read it, and the later rename would drop the earlier one's keys. Merging and
// writing therefore run under the suite's FileLock.

#include "platform/preferences-linux.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/property_list_file.h"
#include "platform/xdg.h"

namespace platform {

bool stringBoolValue(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return false;
  if (text[at] == '+' || text[at] == '-') ++at;
  while (at < text.size() && text[at] == '0') ++at;
  if (at == text.size()) return false;
  char first = text[at];
  return first == 'Y' || first == 'y' || first == 'T' || first == 't' || (first >= '1' && first <= '9');
}

std::optional<std::string> suiteFilePath(std::string_view suiteName) {
  std::optional<std::string> folder = xdgFolder("XDG_CONFIG_HOME", ".config");
  if (!folder || suiteName.empty() || suiteName.find('/') != std::string_view::npos) return std::nullopt;
  if (folder->back() != '/') *folder += '/';
  return *folder + std::string(suiteName) + ".plist";
}

namespace {

constexpr std::string_view kUnreadableMessage = "KavelinGuard: 設定を読めませんでした";
constexpr std::string_view kWriteMessage = "KavelinGuard: 設定を書けませんでした: ";

// Changes not yet written, by key, each value a list of its own; none stands for a removal.
using Changes = std::map<std::string, std::optional<PropertyList>, std::less<>>;

// A value and the list that holds it.
struct Found {
  const PropertyList* list;
  std::uint32_t object;
};

// One suite as this process sees it: the file as last read, and the changes not yet written.
struct Suite {
  std::string path;
  Log* log = nullptr;
  bool loaded = false;
  bool toldUnreadable = false;
  PropertyList dictionary = emptyPropertyList();
  Changes pending;

  void load(Files& files) {
    SuiteFile file = readSuiteFile(files, path);
    if (file.state == SuiteFileState::unreadable) tellUnreadable();
    dictionary = file.dictionary ? std::move(*file.dictionary) : emptyPropertyList();
    loaded = true;
  }

  // Once: the suite reads as empty for as long as it stays so, and nothing in it is restored.
  void tellUnreadable() {
    if (log != nullptr && !toldUnreadable) log->write(kUnreadableMessage);
    toldUnreadable = true;
  }
  void tellWriteFailed(int error) {
    if (log != nullptr) log->write(std::string(kWriteMessage) + std::to_string(error));
  }

  std::optional<Found> find(std::string_view key) const {
    auto change = pending.find(key);
    if (change != pending.end()) {
      if (!change->second) return std::nullopt;
      return Found{&*change->second, change->second->top};
    }
    std::optional<std::uint32_t> object = findValue(dictionary, key);
    if (!object) return std::nullopt;
    return Found{&dictionary, *object};
  }
};

// Applies the changes to `dictionary`; true when that changed it.
bool applyChanges(const Changes& changes, PropertyList& dictionary) {
  bool changed = false;
  for (const auto& [key, value] : changes) {
    if (value) {
      setValue(dictionary, key, copyValue(dictionary, *value, value->top));
      changed = true;
    } else {
      changed = removeValue(dictionary, key) || changed;
    }
  }
  return changed;
}

// An edit of a suite's dictionary in place: 0 and whether it changed the dictionary, or the errno
// that stops the update.
struct Edited {
  int error = 0;
  bool changed = false;
};
using Edit = std::function<Edited(PropertyList&)>;

// How an update waits for the suite's lock.
enum class LockWait {
  once,    // FileLock's own wait
  queued,  // lockQueued's: also behind a queue of writers that keeps moving
};

// What an update does with the file it reads again under the lock.
enum class Reread {
  // Decodes and edits it anew; a file gone by the time its mode is asked is written 0600.
  editAgain,
  // The same, unless it is still the very bytes first read: the first edit then stands, since it
  // depends on nothing else. The mode is asked again; a file gone by then keeps the one first read.
  // For edits that cost more than the reading (decoding the records).
  reuseWhenUnchanged,
};

// Where an update stopped, with the errno it stopped with (0 when none was had).
enum class Stop { none, unreadable, edit, write };
struct Update {
  Stop stop = Stop::none;
  int error = 0;
};

// The dictionary as `edit` leaves the file, or where that stops.
struct Attempt {
  Update update;
  bool changed = false;
  PropertyList dictionary = emptyPropertyList();
  mode_t mode = 0600;
};

Attempt attemptEdit(SuiteFile file, const Edit& edit) {
  if (file.state == SuiteFileState::unreadable) return {{Stop::unreadable, file.error}};
  Attempt attempt{{}, false, file.dictionary ? std::move(*file.dictionary) : emptyPropertyList(), file.mode};
  Edited edited = edit(attempt.dictionary);
  if (edited.error != 0) return {{Stop::edit, edited.error}};
  attempt.changed = edited.changed;
  return attempt;
}

// One read-modify-write of the suite file at `path`. Most edits change nothing (removing keys
// that are absent): the file is read and edited without the lock first, and only an edit that
// changes it makes the folder, takes the lock, and is made again on the file as it is then.
Update updateSuiteFile(Files& files, const std::string& path, LockWait wait, Reread reread, const Edit& edit) {
  FileContents first = files.readFile(path);
  Attempt attempt = attemptEdit(suiteFileOf(files, path, first), edit);
  if (attempt.update.stop != Stop::none || !attempt.changed) return attempt.update;
  // Without a runtime folder the lock file lives beside the suite, whose folder may be new;
  // a failure here shows again, and counts, when the file is written.
  std::string ignored;
  files.createDirectory(folderOf(path), ignored);
  // Not having the lock within its wait (another process holds it: stuck, or hostile) does
  // not stop the write: the rename still keeps the file whole, and at worst a change that
  // another writer makes meanwhile is lost, which is better than losing this one.
  FileLock lock = wait == LockWait::queued ? lockQueued(files, path) : FileLock(path);
  FileContents now = files.readFile(path);
  if (reread == Reread::editAgain || now.status != first.status || now.bytes != first.bytes) {
    attempt = attemptEdit(suiteFileOf(files, path, now), edit);
    if (attempt.update.stop != Stop::none || !attempt.changed) return attempt.update;
  } else if (struct ::stat status {}; now.status == FileStatus::contents && files.stat(path.c_str(), &status) == 0) {
    attempt.mode = status.st_mode & 07777;
  }
  ReplaceResult written = writeSuiteFile(files, path, attempt.dictionary, attempt.mode);
  if (!written.replaced) return {Stop::write, written.error};
  return {};
}

// Writes the changes into the file as it is now; false when they could not be written.
bool writeChanges(Files& files, Suite& suite) {
  Update update = updateSuiteFile(files, suite.path, LockWait::once, Reread::editAgain, [&](PropertyList& dictionary) {
    return Edited{0, applyChanges(suite.pending, dictionary)};
  });
  if (update.stop == Stop::unreadable) suite.tellUnreadable();
  if (update.stop == Stop::write) suite.tellWriteFailed(update.error);
  if (update.stop != Stop::none) return false;
  suite.pending.clear();
  return true;
}

class LinuxUserDefaults final : public UserDefaults {
 public:
  explicit LinuxUserDefaults(Suite& suite) : suite_(suite) {}

  bool boolForKey(std::string_view key) override {
    std::optional<Found> value = suite_.find(key);
    if (!value) return false;
    if (std::optional<bool> truth = numericTruth(*value->list, value->object)) return *truth;
    std::optional<std::string> text = stringValue(*value->list, value->object);
    return text && stringBoolValue(*text);
  }

  void setBool(bool value, std::string_view key) override { change(key, booleanValue(value)); }

  std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) override {
    std::optional<Found> value = suite_.find(key);
    if (!value) return std::nullopt;
    return dataBytes(*value->list, value->object);
  }

  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override {
    std::optional<Found> value = suite_.find(key);
    if (!value) return std::nullopt;
    return stringArray(*value->list, value->object);
  }

  void setObject(const std::vector<std::string>& strings, std::string_view key) override {
    change(key, stringArrayValue(strings));
  }

  void setObject(const std::vector<std::uint8_t>& data, std::string_view key) override {
    change(key, dataValueList(data));
  }

  void removeObjectForKey(std::string_view key) override { change(key, std::nullopt); }

  bool has(std::string_view key) const { return suite_.find(key).has_value(); }

  void change(std::string_view key, std::optional<PropertyList> value) {
    suite_.pending.insert_or_assign(std::string(key), std::move(value));
  }

 private:
  Suite& suite_;
};

class LinuxPreferences final : public Preferences {
 public:
  LinuxPreferences(Files& files, Log* log) : files_(files), log_(log) {}

  std::unique_ptr<UserDefaults> initWithSuiteName(std::string_view suiteName) override {
    Suite* suite = suiteNamed(suiteName);
    if (suite == nullptr) return nullptr;
    if (!suite->loaded) suite->load(files_);
    return std::make_unique<LinuxUserDefaults>(*suite);
  }

  bool appSynchronize(std::string_view applicationId) override {
    Suite* suite = suiteNamed(applicationId);
    if (suite == nullptr) return false;
    bool written = suite->pending.empty() || writeChanges(files_, *suite);
    suite->load(files_);
    return written;
  }

 private:
  Suite* suiteNamed(std::string_view name) {
    auto found = suites_.find(name);
    if (found != suites_.end()) return &found->second;
    std::optional<std::string> path = suiteFilePath(name);
    if (!path) return nullptr;
    Suite suite;
    suite.path = std::move(*path);
    suite.log = log_;
    return &suites_.emplace(std::string(name), std::move(suite)).first->second;
  }

  Files& files_;
  Log* log_;
  std::map<std::string, Suite, std::less<>> suites_;
};

}  // namespace

bool setPropertyListValue(UserDefaults& defaults, std::string_view key, PropertyList value) {
  auto* ours = dynamic_cast<LinuxUserDefaults*>(&defaults);
  if (ours == nullptr || value.objects.empty()) return false;
  ours->change(key, std::move(value));
  return true;
}

int updateSuite(Files& files, std::string_view suiteName, const std::function<int(UserDefaults&)>& change) {
  std::optional<std::string> path = suiteFilePath(suiteName);
  if (!path) return ENOENT;
  Update update = updateSuiteFile(files, *path, LockWait::queued, Reread::reuseWhenUnchanged, [&](PropertyList& dictionary) {
    Suite suite;
    suite.loaded = true;
    suite.dictionary = std::move(dictionary);
    LinuxUserDefaults handle(suite);
    if (int error = change(handle); error != 0) return Edited{error};
    dictionary = std::move(suite.dictionary);
    return Edited{0, applyChanges(suite.pending, dictionary)};
  });
  switch (update.stop) {
    case Stop::none:
      return 0;
    case Stop::unreadable:
      return update.error != 0 ? update.error : EBADMSG;
    case Stop::edit:
      return update.error;
    case Stop::write:
      return update.error != 0 ? update.error : EIO;
  }
  return EIO;
}

bool hasValue(UserDefaults& defaults, std::string_view key) {
  auto* ours = dynamic_cast<LinuxUserDefaults*>(&defaults);
  return ours != nullptr && ours->has(key);
}

std::unique_ptr<Preferences> makeSystemPreferences(Files& files, Log* log) {
  return std::make_unique<LinuxPreferences>(files, log);
}

}  // namespace platform
