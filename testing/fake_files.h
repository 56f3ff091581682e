#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"

namespace fakes {

// The real files (the test's own folders), with every call recorded and any call made to
// fail on demand. A failed call does nothing on disk, except close, which still releases
// the descriptor as the system does.
class FakeFiles final : public platform::Files {
 public:
  enum class Call { applicationSupportDirectories, readFile, createDirectory, open, write, fsync, fchmod, fchown,
                    stat, close, rename, unlink, lstat, readlink };

  struct Record {
    Call call = Call::open;
    std::string path{};    // for calls on a descriptor, the path it was opened with
    std::string target{};  // rename's destination
    int flags = 0;       // open
    mode_t mode = 0;     // open, fchmod
    uid_t owner = 0;     // fchown
    gid_t group = 0;     // fchown
    std::size_t count = 0;  // write: the bytes asked for
    std::string data{};     // write: the bytes asked for
    long result = 0;        // createDirectory: 1 or 0; applicationSupportDirectories: the entry count;
                            // readFile: the FileStatus
    int error = 0;          // errno after a failed call, 0 after a successful one
    bool injected = false;  // the call failed (or fell short) because a fault was set for it
  };

  // Makes the `nth` call (from 1) fail; `kind` none counts every call, else only calls of
  // that kind. POSIX-style calls give -1 with `error`; createDirectory gives false with
  // `description` (strerror of `error` when empty); readFile gives "missing" for ENOENT and
  // ENOTDIR, else "unreadable", with `error`;
  // applicationSupportDirectories gives an empty list. With `shortBy` set, a write instead
  // writes that many bytes fewer (at least none) and leaves errno as it was.
  struct Fault {
    std::optional<Call> kind;
    int nth = 1;
    int error = EIO;
    std::string description;
    std::optional<std::size_t> shortBy;
  };

  FakeFiles() : real_(platform::makeSystemFiles()) {}

  void fail(Fault fault) { faults_.push_back(std::move(fault)); }
  void failCall(int nth, int error = EIO) { fail({std::nullopt, nth, error, {}, std::nullopt}); }
  void failCall(Call kind, int nth, int error = EIO) { fail({kind, nth, error, {}, std::nullopt}); }
  void shortenWrite(int nth, std::size_t by = 1) { fail({Call::write, nth, 0, {}, by}); }
  void failCreateDirectory(std::string description, int nth = 1) {
    fail({Call::createDirectory, nth, EIO, std::move(description), std::nullopt});
  }

  void clearFaults() { faults_.clear(); }

  int injectedCount() const {
    int count = 0;
    for (const Record& record : calls) count += record.injected ? 1 : 0;
    return count;
  }
  std::vector<Call> callKinds() const {
    std::vector<Call> kinds;
    for (const Record& record : calls) kinds.push_back(record.call);
    return kinds;
  }

  // Runs before each call is recorded and carried out.
  std::function<void(const Record&)> beforeCall;
  // When set, names these folders instead of the real ones (an empty list: none).
  std::optional<std::vector<std::string>> applicationSupport;

  std::vector<Record> calls;

  std::vector<std::string> applicationSupportDirectories() override {
    std::optional<Fault> fault = begin({Call::applicationSupportDirectories});
    if (fault) return finish(std::vector<std::string>(), *fault);
    std::vector<std::string> folders = applicationSupport ? *applicationSupport : real_->applicationSupportDirectories();
    calls.back().result = static_cast<long>(folders.size());
    return folders;
  }

  platform::FileContents readFile(const std::string& path) override {
    Record record{Call::readFile};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) {
      bool missing = fault->error == ENOENT || fault->error == ENOTDIR;
      platform::FileStatus status = missing ? platform::FileStatus::missing : platform::FileStatus::unreadable;
      return finish(platform::FileContents{status, {}, fault->error}, *fault);
    }
    platform::FileContents contents = real_->readFile(path);
    calls.back().result = static_cast<long>(contents.status);
    calls.back().error = contents.error;
    return contents;
  }

  bool createDirectory(const std::string& path, std::string& errorDescription) override {
    Record record{Call::createDirectory};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) {
      errorDescription = fault->description.empty() ? std::strerror(fault->error) : fault->description;
      return finish(false, *fault);
    }
    bool made = real_->createDirectory(path, errorDescription);
    calls.back().result = made ? 1 : 0;
    return made;
  }

  int open(const char* path, int flags, mode_t mode) override {
    Record record{Call::open};
    record.path = path;
    record.flags = flags;
    record.mode = mode;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    int descriptor = conclude(real_->open(path, flags, mode));
    if (descriptor >= 0) openPaths_[descriptor] = path;
    return descriptor;
  }

  ssize_t write(int descriptor, const void* data, std::size_t count) override {
    Record record = onDescriptor(Call::write, descriptor);
    record.count = count;
    record.data.assign(static_cast<const char*>(data), count);
    std::optional<Fault> fault = begin(record);
    if (fault && fault->shortBy) {
      calls.back().injected = true;
      std::size_t shortened = count > *fault->shortBy ? count - *fault->shortBy : 0;
      int saved = errno;
      ssize_t written = real_->write(descriptor, data, shortened);
      errno = saved;
      calls.back().result = written;
      return written;
    }
    if (fault) return finish(-1, *fault);
    return conclude(real_->write(descriptor, data, count));
  }

  int fsync(int descriptor) override {
    std::optional<Fault> fault = begin(onDescriptor(Call::fsync, descriptor));
    if (fault) return finish(-1, *fault);
    return conclude(real_->fsync(descriptor));
  }

  int fchmod(int descriptor, mode_t mode) override {
    Record record = onDescriptor(Call::fchmod, descriptor);
    record.mode = mode;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->fchmod(descriptor, mode));
  }

  int fchown(int descriptor, uid_t owner, gid_t group) override {
    Record record = onDescriptor(Call::fchown, descriptor);
    record.owner = owner;
    record.group = group;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->fchown(descriptor, owner, group));
  }

  int stat(const char* path, struct ::stat* status) override {
    Record record{Call::stat};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->stat(path, status));
  }

  int lstat(const char* path, struct ::stat* status) override {
    Record record{Call::lstat};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->lstat(path, status));
  }

  std::optional<std::string> readlink(const char* path) override {
    Record record{Call::readlink};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) {
      finish(-1, *fault);
      return std::nullopt;
    }
    std::optional<std::string> target = real_->readlink(path);
    conclude(target ? 0 : -1);
    return target;
  }

  int close(int descriptor) override {
    std::optional<Fault> fault = begin(onDescriptor(Call::close, descriptor));
    openPaths_.erase(descriptor);
    int result = real_->close(descriptor);
    if (fault) return finish(-1, *fault);
    return conclude(result);
  }

  int rename(const char* from, const char* to) override {
    Record record{Call::rename};
    record.path = from;
    record.target = to;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->rename(from, to));
  }

  int unlink(const char* path) override {
    Record record{Call::unlink};
    record.path = path;
    std::optional<Fault> fault = begin(record);
    if (fault) return finish(-1, *fault);
    return conclude(real_->unlink(path));
  }

  // Descriptors this fake opened and that have not been closed yet.
  std::size_t openDescriptorCount() const { return openPaths_.size(); }

 private:
  Record onDescriptor(Call call, int descriptor) const {
    Record record{call};
    auto found = openPaths_.find(descriptor);
    record.path = found != openPaths_.end() ? found->second : "fd " + std::to_string(descriptor);
    return record;
  }

  // Records the call and gives the fault that it should meet, if any.
  std::optional<Fault> begin(Record record) {
    // The hook may itself make calls; they are recorded (and counted) before this one.
    if (beforeCall) beforeCall(record);
    int all = static_cast<int>(calls.size()) + 1;
    int ofKind = 1;
    for (const Record& earlier : calls) ofKind += earlier.call == record.call ? 1 : 0;
    calls.push_back(std::move(record));
    for (const Fault& fault : faults_) {
      bool kindMatches = !fault.kind || *fault.kind == calls.back().call;
      int position = fault.kind ? ofKind : all;
      if (kindMatches && position == fault.nth && (!fault.shortBy || calls.back().call == Call::write)) {
        return fault;
      }
    }
    return std::nullopt;
  }

  template <typename T>
  T finish(T value, const Fault& fault) {
    calls.back().injected = true;
    calls.back().error = fault.error;
    calls.back().result = -1;
    errno = fault.error;
    return value;
  }

  template <typename T>
  T conclude(T result) {
    calls.back().result = static_cast<long>(result);
    calls.back().error = result < 0 ? errno : 0;
    return result;
  }

  std::unique_ptr<platform::Files> real_;
  std::vector<Fault> faults_;
  std::map<int, std::string> openPaths_;
};

}  // namespace fakes
