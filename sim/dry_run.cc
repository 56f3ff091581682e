/*
 * Runs the guard's platform services against a record held in memory, so that a run reads the real
 * state while its writes, sleeps and Bluetooth switch calls change only that record. DryRun builds
 * a Services object, which first copies the audio and Bluetooth state into the record and then
 * makes one service over it for each part of platform::Platform. The services share the record and
 * a virtual clock that only sleeping moves, and record() hands the outcome back. The switch is a
 * plain function and finds its run through a global pointer set by the DryRun constructor. Further
 * down, audioStateOf reads a live audio system into an AudioState and makeAudioObjectsOver does
 * the reverse.
 */
#include "sim/dry_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "sim/audio_rules.h"

namespace sim {
namespace {

using platform::AudioObjectPropertyAddress;
using platform::AudioStringRef;
using platform::WallClock;

// The virtual clock: the clocks' readings when the run began, plus every sleep since.
struct VirtualClock {
  WallClock::time_point start = WallClock::now();
  platform::SteadyClock::time_point steadyStart = platform::SteadyClock::now();
  // Moved only by DryProcesses::sleep and usleep. After sleep(2) and usleep(500000) it holds
  // 2,500,000 microseconds, seconds() gives 2.5, and both clocks read their start plus 2.5 s
  // however long the run really took.
  std::chrono::microseconds elapsed{0};

  WallClock::time_point now() const {
    return start + std::chrono::duration_cast<WallClock::duration>(elapsed);
  }
  platform::SteadyClock::time_point steadyNow() const {
    return steadyStart + std::chrono::duration_cast<platform::SteadyClock::duration>(elapsed);
  }
  double seconds() const { return std::chrono::duration<double>(elapsed).count(); }
};

// Answers through the shared rules over a state it only refers to, so the state must outlive it.
// Accepted writes change that state, and later reads in the same run see them.
class DryAudio final : public platform::AudioObjects {
 public:
  // With `serverLog`, the state is the desktop's sound server as it was read: a call that finds
  // it out of reach tells so there once, as the guard's own loader does.
  DryAudio(AudioState& state, std::vector<AudioRead>* reads, platform::Log* serverLog = nullptr)
      : state_(state), reads_(reads), unreachable_(serverLog) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                               const void*, std::uint32_t* dataSize) override {
    return unreachable_.note(propertyDataSize(state_, object, address, dataSize));
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t* ioDataSize, void* data) override {
    // The status that goes into the record below is the one the caller gets, taken after the note
    // has seen it.
    OSStatus status = unreachable_.note(propertyData(state_, object, address, ioDataSize, data));
    // AudioOver passes null here: it answers calls without keeping a list of them.
    if (reads_ != nullptr) {
      AudioRead read{object, address.mSelector, address.mElement, status, 0};
      // The value is kept only when the read succeeded and filled exactly the size of valueBits. A
      // failed read, or one of another size such as a string reference on a 64-bit system, is
      // recorded with 0, so a reader of the record has to look at status and selector before the
      // value.
      if (status == 0 && *ioDataSize == sizeof read.valueBits) std::memcpy(&read.valueBits, data, sizeof read.valueBits);
      reads_->push_back(read);
    }
    return status;
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    return sim::hasProperty(state_, object, address);
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t dataSize, const void* data) override {
    // No note of an unreachable server here. writeProperty itself appends the write to the state's
    // list, refused or not, so nothing more needs recording.
    return writeProperty(state_, object, address, dataSize, data);
  }

  std::string stringValue(AudioStringRef string) override { return string->text; }
  // propertyData hands out each UID as a new object, and this delete is its counterpart. A caller
  // that skips release leaks one string per read.
  void release(AudioStringRef string) override { delete string; }

 private:
  AudioState& state_;
  std::vector<AudioRead>* reads_;
  platform::UnreachableNote unreachable_;
};

// Owns the state it answers over.
class AudioOver final : public platform::AudioObjects {
 public:
  // audio_ refers to state_ within the same object, so the object has to stay at the address where
  // it was built. makeAudioObjectsOver sees to that by handing it out behind a unique_ptr.
  explicit AudioOver(AudioState state) : state_(std::move(state)), audio_(state_, nullptr) {}
  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                               const void* qualifier, std::uint32_t* dataSize) override {
    return audio_.getPropertyDataSize(object, address, size, qualifier, dataSize);
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                           const void* qualifier, std::uint32_t* ioDataSize, void* data) override {
    return audio_.getPropertyData(object, address, size, qualifier, ioDataSize, data);
  }
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    return audio_.hasProperty(object, address);
  }
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t size,
                           const void* qualifier, std::uint32_t dataSize, const void* data) override {
    return audio_.setPropertyData(object, address, size, qualifier, dataSize, data);
  }
  std::string stringValue(AudioStringRef string) override { return audio_.stringValue(string); }
  void release(AudioStringRef string) override { audio_.release(string); }

 private:
  AudioState state_;
  DryAudio audio_;
};

// Standard input holds the parent's message; the parent has ended before the first look.
class DryProcesses final : public platform::Processes {
 public:
  // The message is held by reference. In Services it is the record's parentMessage, which is built
  // before this object and destroyed after it.
  DryProcesses(VirtualClock& clock, const std::vector<std::uint8_t>& message) : clock_(clock), message_(message) {}

  // Returns what a successful setsid would, without making a session. Together with getpgrp the
  // process looks like the leader of its own group, and the terminal it was started from keeps it.
  pid_t setsid() override { return ::getpid(); }
  pid_t getpgrp() override { return ::getpid(); }
  pid_t getpid() override { return ::getpid(); }
  int setpgid(pid_t, pid_t) override { return 0; }
  // Process 1 is the usual adopter of a process whose parent has ended, which agrees with the
  // ESRCH that kevent gives.
  pid_t getppid() override { return 1; }

  int kqueue() override { return kQueue; }
  int kevent(int, const platform::KernelEvent*, int, platform::KernelEvent*, int, const timespec*) override {
    errno = ESRCH;  // the parent has ended already
    return -1;
  }
  int close(int descriptor) override {
    if (descriptor == kQueue) return 0;
    errno = EBADF;
    return -1;
  }

  int fcntl(int descriptor, int command, int) override {
    if (descriptor != 0) return failBadDescriptor();
    // Commands other than F_GETFL report success and have no effect. Setting O_NONBLOCK therefore
    // changes nothing, which does no harm since read below never blocks.
    return command == F_GETFL ? O_RDONLY : 0;
  }
  ssize_t read(int descriptor, void* buffer, std::size_t count) override {
    if (descriptor != 0) return failBadDescriptor();
    // Hands the message out in pieces, as a pipe would: with 10 bytes and a count of 4 the calls
    // return 4, 4, 2 and then 0, the end of input. offset_ never passes the size, so the
    // subtraction cannot wrap.
    std::size_t taken = std::min(count, message_.size() - offset_);
    // An empty vector may have a null data(), which memcpy must not be given even for 0 bytes.
    if (taken > 0) std::memcpy(buffer, message_.data() + offset_, taken);
    offset_ += taken;
    return static_cast<ssize_t>(taken);
  }

  unsigned sleep(unsigned seconds) override {
    // Returns at once; only the virtual clock moves. The 0 says that no part of the sleep was left
    // over.
    clock_.elapsed += std::chrono::seconds(seconds);
    return 0;
  }
  int usleep(useconds_t microseconds) override {
    clock_.elapsed += std::chrono::microseconds(microseconds);
    return 0;
  }
  platform::SteadyClock::time_point now() override { return clock_.steadyNow(); }

 private:
  // Not a real descriptor, just a number that close recognises. It lies apart from those DryFiles
  // gives out, which start at 2000.
  static constexpr int kQueue = 1000;
  static int failBadDescriptor() {
    errno = EBADF;
    return -1;
  }
  VirtualClock& clock_;
  const std::vector<std::uint8_t>& message_;
  std::size_t offset_ = 0;
};

// The suite as the store reads it, under the run's own changes.
class DryUserDefaults final : public platform::UserDefaults {
 public:
  // The changes belong to the run's record and are shared by every handle opened on the same
  // suite, so a value set through one handle is read back through another.
  DryUserDefaults(std::unique_ptr<platform::UserDefaults> real, std::map<std::string, PreferenceValue>& changes)
      : real_(std::move(real)), changes_(changes) {}

  bool boolForKey(std::string_view key) override {
    const PreferenceValue* changed = find(key);
    if (changed == nullptr) return real_->boolForKey(key);
    // Once the run has touched a key, the stored value no longer counts: a key last set to strings
    // or data reads as false here, and the real suite is not asked.
    return changed->kind == PreferenceValue::Kind::boolean && changed->flag;
  }
  void setBool(bool value, std::string_view key) override {
    // Only the kind and the flag are replaced. Strings or data from an earlier write may stay in
    // the entry, but the readers check the kind first and so do not return them.
    change(key).kind = PreferenceValue::Kind::boolean;
    change(key).flag = value;
  }
  std::optional<std::vector<std::uint8_t>> dataForKey(std::string_view key) override {
    const PreferenceValue* changed = find(key);
    if (changed == nullptr) return real_->dataForKey(key);
    if (changed->kind != PreferenceValue::Kind::data) return std::nullopt;
    return changed->data;
  }
  std::optional<std::vector<std::string>> stringArrayForKey(std::string_view key) override {
    const PreferenceValue* changed = find(key);
    if (changed == nullptr) return real_->stringArrayForKey(key);
    if (changed->kind != PreferenceValue::Kind::strings) return std::nullopt;
    return changed->strings;
  }
  void setObject(const std::vector<std::string>& strings, std::string_view key) override {
    change(key) = {PreferenceValue::Kind::strings, false, {}, strings};
  }
  void setObject(const std::vector<std::uint8_t>& data, std::string_view key) override {
    change(key) = {PreferenceValue::Kind::data, false, data, {}};
  }
  // The entry is reset, not erased. Without an entry the lookup would fall through to the real
  // suite, and the removed value would come back.
  void removeObjectForKey(std::string_view key) override { change(key) = {}; }

 private:
  // Null means that this run has not touched the key, which differs from a key it has removed.
  const PreferenceValue* find(std::string_view key) const {
    auto found = changes_.find(std::string(key));
    return found == changes_.end() ? nullptr : &found->second;
  }
  PreferenceValue& change(std::string_view key) { return changes_[std::string(key)]; }

  std::unique_ptr<platform::UserDefaults> real_;
  std::map<std::string, PreferenceValue>& changes_;
};

// Synchronising reads the suite anew and writes nothing: the store's own handles never hold
// a change, every change stays in the record.
class DryPreferences final : public platform::Preferences {
 public:
  DryPreferences(DryRunRecord& record, platform::Files& files)
      : record_(record), real_(platform::makeSystemPreferences(files)) {}

  std::unique_ptr<platform::UserDefaults> initWithSuiteName(std::string_view suiteName) override {
    std::unique_ptr<platform::UserDefaults> real = real_->initWithSuiteName(suiteName);
    if (!real) return nullptr;
    // The handle keeps a reference to the suite's entry in the record, which the lookup creates if
    // need be. That entry must therefore stay in place for as long as the handle lives. A suite
    // that was opened but never changed shows up with no changes.
    return std::make_unique<DryUserDefaults>(std::move(real), record_.preferences[std::string(suiteName)]);
  }
  bool appSynchronize(std::string_view applicationId) override {
    ++record_.synchronisations;
    return real_->appSynchronize(applicationId);
  }

 private:
  DryRunRecord& record_;
  std::unique_ptr<platform::Preferences> real_;
};

// Files are read where they are; what the run writes stays in the record, keyed by path.
class DryFiles final : public platform::Files {
 public:
  explicit DryFiles(DryRunRecord& record) : record_(record) {}

  std::vector<std::string> applicationSupportDirectories() override { return real_->applicationSupportDirectories(); }

  platform::FileContents readFile(const std::string& path) override {
    // An entry in the record has one of two meanings: contents are what the run wrote, an empty
    // optional is a file it removed. No entry means the run has not touched the path, and the disk
    // answers.
    auto changed = record_.files.find(path);
    if (changed == record_.files.end()) return real_->readFile(path);
    if (!changed->second) return {platform::FileStatus::missing, {}, ENOENT};
    return {platform::FileStatus::contents, *changed->second, 0};
  }

  bool createDirectory(const std::string& path, std::string& errorDescription) override {
    std::error_code error;
    // A folder that exists, on disk or from an earlier call, is a success that adds nothing, so
    // foldersMade lists each path at most once.
    if (std::filesystem::is_directory(path, error) || made(path)) return true;
    // The first part of the path that exists must be a folder for the real call to succeed.
    for (std::filesystem::path part = std::filesystem::path(path).parent_path(); !part.empty();
         part = part.parent_path()) {
      // Walks up from the parent to the nearest part that exists on disk. For /a/b/c/d with only
      // /a present it passes /a/b/c and /a/b and stops at /a: a folder lets the call succeed, a
      // plain file there makes it fail.
      if (std::filesystem::exists(part, error)) {
        if (std::filesystem::is_directory(part, error)) break;
        errorDescription = std::make_error_code(std::errc::not_a_directory).message();
        return false;
      }
      // The parent of the root path is the root path itself, so without this stop the loop would
      // not end when the root cannot be examined.
      if (part == part.root_path()) break;
    }
    record_.foldersMade.push_back(path);
    return true;
  }

  int open(const char* path, int flags, mode_t) override {
    // O_RDONLY is 0 and cannot be tested as a bit, hence the mask. A descriptor opened for reading
    // gets an empty path: it can be flushed and closed, but write refuses it and close stores
    // nothing.
    if ((flags & O_ACCMODE) == O_RDONLY) {
      struct ::stat status {};
      if (stat(path, &status) != 0) return -1;
      return openDescriptor({});
    }
    if ((flags & O_EXCL) != 0 && contentsAtPath(path)) {
      errno = EEXIST;
      return -1;
    }
    if ((flags & O_CREAT) == 0 && !contentsAtPath(path)) {
      errno = ENOENT;
      return -1;
    }
    // The buffer starts empty and gathers what is written. The record learns of it only in close,
    // so until then readFile and stat answer as before the open.
    return openDescriptor(std::string(path));
  }
  ssize_t write(int descriptor, const void* data, std::size_t count) override {
    Open* file = find(descriptor);
    if (file == nullptr || file->path.empty()) {
      errno = EBADF;
      return -1;
    }
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    file->bytes.insert(file->bytes.end(), bytes, bytes + count);
    return static_cast<ssize_t>(count);
  }
  int fsync(int descriptor) override { return find(descriptor) != nullptr ? 0 : failBadDescriptor(); }
  int fchmod(int descriptor, mode_t) override { return find(descriptor) != nullptr ? 0 : failBadDescriptor(); }
  int fchown(int descriptor, uid_t, gid_t) override { return find(descriptor) != nullptr ? 0 : failBadDescriptor(); }
  int stat(const char* path, struct ::stat* status) override {
    // A path the run removed is gone even though the file is still on disk, so this has to come
    // before the real call.
    auto changed = record_.files.find(path);
    if (changed != record_.files.end() && !changed->second) {
      errno = ENOENT;
      return -1;
    }
    // The disk goes first even for a file the run has rewritten: mode, owner and size are then
    // those of the file on disk, not of the recorded contents.
    if (real_->stat(path, status) == 0) return 0;
    // Neither on disk nor made by the run; errno is still the one the real call set.
    if (changed == record_.files.end() && !made(path)) return -1;
    // Made by this run only: a file or folder of the user's.
    *status = {};
    status->st_mode = changed != record_.files.end() ? S_IFREG | 0600 : S_IFDIR | 0700;
    status->st_uid = ::getuid();
    status->st_gid = ::getgid();
    return 0;
  }
  // A file this run replaced or made is a regular file of its own, no longer a link.
  int lstat(const char* path, struct ::stat* status) override {
    // Without this a link on disk that the run has replaced by a file would still be reported as a
    // link.
    if (record_.files.count(path) != 0 || made(path)) return stat(path, status);
    return real_->lstat(path, status);
  }
  std::optional<std::string> readlink(const char* path) override {
    if (record_.files.count(path) != 0 || made(path)) {
      // EINVAL is what readlink gives for a path that exists but is not a link.
      errno = EINVAL;
      return std::nullopt;
    }
    return real_->readlink(path);
  }
  int close(int descriptor) override {
    auto found = std::find_if(open_.begin(), open_.end(), [&](const Open& file) { return file.descriptor == descriptor; });
    if (found == open_.end()) return failBadDescriptor();
    // This is where a write takes effect: the gathered bytes become the file's whole contents. A
    // file opened and closed without a write is recorded as empty.
    if (!found->path.empty()) record_.files[found->path] = found->bytes;
    open_.erase(found);
    return 0;
  }
  int rename(const char* from, const char* to) override {
    // The usual safe replacement works entirely in the record: write x.tmp, close it, rename it to
    // x. Afterwards x holds the bytes and x.tmp is marked as removed, so that a file of that name
    // on disk does not show through either.
    FileContents contents = contentsAtPath(from);
    if (!contents) {
      errno = ENOENT;
      return -1;
    }
    record_.files[to] = std::move(contents);
    record_.files[from] = std::nullopt;
    return 0;
  }
  int unlink(const char* path) override {
    auto changed = record_.files.find(path);
    if (changed == record_.files.end()) {
      struct ::stat status {};
      // lstat looks at the link itself, so a link whose target is missing can be removed too. When
      // it fails, its errno is passed on.
      if (::lstat(path, &status) != 0) return -1;
      if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return -1;
      }
    } else if (!changed->second) {
      // Removed earlier in this run: a second unlink fails as it would on disk.
      errno = ENOENT;
      return -1;
    }
    record_.files[path] = std::nullopt;
    return 0;
  }

 private:
  struct Open {
    int descriptor;
    std::string path;  // empty for a folder opened to be flushed
    std::vector<std::uint8_t> bytes;
  };
  bool made(const std::string& path) const {
    return std::find(record_.foldersMade.begin(), record_.foldersMade.end(), path) != record_.foldersMade.end();
  }
  int openDescriptor(std::string path) {
    open_.push_back({nextDescriptor_, std::move(path), {}});
    return nextDescriptor_++;
  }
  // The pointer goes into open_, so it is good only until the next open or close changes that
  // vector.
  Open* find(int descriptor) {
    for (Open& file : open_) {
      if (file.descriptor == descriptor) return &file;
    }
    return nullptr;
  }
  static int failBadDescriptor() {
    errno = EBADF;
    return -1;
  }

  DryRunRecord& record_;
  std::unique_ptr<platform::Files> real_ = platform::makeSystemFiles();
  std::vector<Open> open_;
  // Counts up and is never set back, so a descriptor that has been closed is not found again under
  // a later file.
  int nextDescriptor_ = 2000;
};

class DryBluetooth;
// The run the stand-in switch acts on; the switch is a plain function and has no other way in.
DryBluetooth* activeBluetooth = nullptr;

// Declared before the class because dlsym takes its address, and defined after it because it calls
// switchCalled.
void standInSwitch(int argument);

// The one symbol dlsym hands out. Other names get null even when the library has them.
constexpr const char* kSwitchName = "IOBluetoothPreferenceSetControllerPowerState";

class DryBluetooth final : public platform::Bluetooth {
 public:
  DryBluetooth(DryRunRecord& record, VirtualClock& clock, std::string frameworkPath,
               std::unique_ptr<platform::Bluetooth> system)
      : record_(record), clock_(clock), frameworkPath_(std::move(frameworkPath)), system_(std::move(system)) {}

  // Each look is recorded with its virtual time, also when it finds no controller, along with
  // whether the switch had been called by then.
  std::unique_ptr<platform::HostController> defaultController() override {
    std::optional<std::int32_t> powerState;
    if (system_) {
      std::unique_ptr<platform::HostController> controller = system_->defaultController();
      // The real controller is asked each time, so one that has gone away is reported as gone even
      // after a switch. If it reads 0 and the switch was called with 1, the run sees 1 from then
      // on while the hardware stays at 0.
      if (controller) powerState = switchedTo_.value_or(controller->powerState());
    } else if (record_.bluetooth) {
      // Pending events come due by virtual time. With powerState 1 and a powerOffAt 2.5 s after
      // the start, the run sees 1 after sleeping 2 s and 0 after sleeping 3 s, without having
      // waited.
      powerState = controllerPowerStateAt(*record_.bluetooth, virtualNow());
    }
    record_.powerReads.push_back({clock_.seconds(), powerState, !record_.switchCalls.empty()});
    if (!powerState) return nullptr;
    return std::make_unique<platform::ReportedController>(*powerState);
  }

  std::string frameworkPath() override { return frameworkPath_; }

  // The library is opened for real, to learn whether the guard would find the switch in it;
  // the switch handed out is the stand-in, which changes only the run's copy. Like the guard,
  // the process keeps the library open: unloading it would drop what its own C++ runtime holds.
  void* dlopen(const char* path, int mode) override {
    // One library per run: once it is open, later calls get the same handle whatever path they
    // name. The handle is this object, not the real one, so that dlsym can tell its own handle
    // from others.
    if (library_ != nullptr) return this;
    // An empty path would open the program itself.
    if (path == nullptr || path[0] == '\0') return nullptr;
    // The desktop's service decides, as for the guard, what counts as its framework.
    library_ = system_ ? system_->dlopen(path, mode) : ::dlopen(path, mode);
    return library_ != nullptr ? this : nullptr;
  }
  void* dlsym(void* handle, const char* symbol) override {
    if (handle != this || library_ == nullptr) return nullptr;
    // The real library has to export the symbol, otherwise the lookup fails as it would for the
    // guard. The address found is only compared with null and never called.
    if ((system_ ? system_->dlsym(library_, symbol) : ::dlsym(library_, symbol)) == nullptr) return nullptr;
    if (std::strcmp(symbol, kSwitchName) != 0) return nullptr;
    record_.switchFound = true;
    return reinterpret_cast<void*>(&standInSwitch);
  }

  void switchCalled(int argument) {
    if (system_) {
      // The desktop's controller is taken to do at once what the switch asks.
      if (argument == 0 || argument == 1) switchedTo_ = argument;
      record_.switchCalls.push_back({clock_.seconds(), argument});
      return;
    }
    // Events already due are applied first, so a power-off due before the call cannot undo it
    // later. With no stored state the call acts on an absent controller, where it is only noted.
    BluetoothSimState state = settledAt(record_.bluetooth.value_or(BluetoothSimState{}), virtualNow());
    applySwitchCall(state, argument, virtualNow());
    record_.bluetooth = state;
    // The call is kept twice: applySwitchCall notes it in the state in seconds since the epoch,
    // this entry holds seconds since the run began.
    record_.switchCalls.push_back({clock_.seconds(), argument});
  }

 private:
  double virtualNow() const { return secondsSinceEpoch(clock_.now()); }

  DryRunRecord& record_;
  VirtualClock& clock_;
  std::string frameworkPath_;
  void* library_ = nullptr;
  std::unique_ptr<platform::Bluetooth> system_;  // null: the simulated controller
  std::optional<std::int32_t> switchedTo_;       // the desktop's controller after the switch
};

void standInSwitch(int argument) {
  // With no run alive the call does nothing.
  if (activeBluetooth != nullptr) activeBluetooth->switchCalled(argument);
}

// The mark file's lock is taken beside the platform's services, in the runtime folder; for the
// run that folder is a private one, removed afterwards, so that no lock file of the user's
// is made or touched.
class PrivateRuntimeFolder {
 public:
  // The variable belongs to the whole process, so the private folder holds for everything in it
  // while this object lives. If the folder cannot be made, folder_ stays empty, the variable is
  // left as it was, and the destructor has nothing to undo.
  PrivateRuntimeFolder() {
    if (const char* old = std::getenv(kVariable)) old_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "kavelin-explain.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern, which is why it needs the string's
    // own buffer.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ::setenv(kVariable, folder_.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    if (folder_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    // A variable that was unset is unset again, not set to an empty string, which programs may
    // treat differently.
    if (old_) {
      ::setenv(kVariable, old_->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
  }
  // A copy would remove the folder and restore the variable a second time, possibly while the
  // first is still in use.
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;

 private:
  static constexpr const char* kVariable = "XDG_RUNTIME_DIR";
  std::optional<std::string> old_;
  std::string folder_;
};

class RecordedLog final : public platform::Log {
 public:
  explicit RecordedLog(std::vector<std::string>& lines) : lines_(lines) {}
  void write(std::string_view message) override { lines_.emplace_back(message); }

 private:
  std::vector<std::string>& lines_;
};

}  // namespace

// Members are built in the order they are declared and destroyed in reverse, and the order
// matters. The runtime folder comes first, so that it is in force for all the services and removed
// last. The record comes before the services that refer to it, and the log before the audio that
// may write to it.
struct DryRun::Services {
  PrivateRuntimeFolder runtimeFolder;
  std::unique_ptr<platform::Files> realFiles = platform::makeSystemFiles();
  VirtualClock clock;  // before the record, which notes when the run began
  bool serverAudio;    // the audio state is the desktop's sound server's, read before the run
  DryRunRecord record;
  RecordedLog log;
  DryProcesses processes;
  DryPreferences preferences;
  DryAudio audio;
  DryFiles files;
  DryBluetooth bluetooth;

  Services(std::vector<std::uint8_t> message, std::string frameworkPath, std::optional<AudioState> audioNow,
           std::unique_ptr<platform::Bluetooth> systemBluetooth)
      : serverAudio(audioNow.has_value()),
        record(recordBefore(std::move(message), clock, *realFiles, std::move(audioNow))),
        log(record.log),
        processes(clock, record.parentMessage),
        preferences(record, *realFiles),
        audio(record.audio, &record.audioReads, serverAudio ? &log : nullptr),
        files(record),
        bluetooth(record, clock, std::move(frameworkPath), std::move(systemBluetooth)) {}

  // Takes the starting picture in one go. The Before copies stay as they were read, while audio
  // and bluetooth are the working copies the services change, so the two can be compared after the
  // run.
  static DryRunRecord recordBefore(std::vector<std::uint8_t> message, const VirtualClock& clock,
                                   platform::Files& files, std::optional<AudioState> audioNow) {
    DryRunRecord record;
    record.startedAt = secondsSinceEpoch(clock.start);
    record.parentMessage = std::move(message);
    record.audioBefore = audioNow ? std::move(*audioNow) : loadAudioState(files);
    record.audio = record.audioBefore;
    record.bluetoothBefore = readBluetoothSimState(files);
    record.bluetooth = record.bluetoothBefore;
    return record;
  }
};

// platform_ is made of references into *services_, so services_ has to be initialised first and
// must not be replaced while platform_ is in use.
DryRun::DryRun(std::vector<std::uint8_t> parentMessage, std::string switchLibraryPath,
               std::optional<AudioState> audio, std::unique_ptr<platform::Bluetooth> systemBluetooth)
    : services_(std::make_unique<Services>(std::move(parentMessage), std::move(switchLibraryPath), std::move(audio),
                                           std::move(systemBluetooth))),
      platform_(std::make_unique<platform::Platform>(platform::Platform{services_->processes, services_->preferences,
                                                                        services_->audio, services_->files,
                                                                        services_->bluetooth, services_->log})) {
  // The run built last gets the switch calls, so runs whose lives overlap cannot both receive
  // them.
  activeBluetooth = &services_->bluetooth;
}

DryRun::~DryRun() {
  // Cleared only if it still points at this run: a later run may have taken the pointer over and
  // must keep it.
  if (activeBluetooth == &services_->bluetooth) activeBluetooth = nullptr;
}

const DryRunRecord& DryRun::record() {
  // The elapsed time is filled in only here. The reference is to the live record, so it goes on
  // changing with the run and ends with this DryRun.
  services_->record.elapsed = services_->clock.seconds();
  return services_->record;
}

namespace {

constexpr platform::AudioObjectPropertyAddress kListAddress{platform::kAudioHardwarePropertyDevices,
                                                            platform::kAudioObjectPropertyScopeGlobal, 0};

// An element's property read as the guard reads it; none when the element has no such property.
template <typename T>
std::optional<T> readElement(platform::AudioObjects& audio, AudioObjectID device,
                             const AudioObjectPropertyAddress& address, OSStatus& status) {
  // Keeps apart a property that is absent and one whose read fails: the first gives none and
  // leaves status alone, the second gives a value with a status that is not zero.
  if (!audio.hasProperty(device, address)) return std::nullopt;
  T value{};
  std::uint32_t size = sizeof value;
  status = audio.getPropertyData(device, address, 0, nullptr, &size, &value);
  return value;
}

AudioDevice deviceOf(platform::AudioObjects& audio, AudioObjectID id) {
  AudioDevice device;
  device.id = id;
  std::uint32_t size = sizeof device.alive;
  device.aliveReadStatus = audio.getPropertyData(id, {platform::kAudioDevicePropertyDeviceIsAlive,
                                                      platform::kAudioObjectPropertyScopeGlobal, 0},
                                                 0, nullptr, &size, &device.alive);
  AudioStringRef uid = nullptr;
  size = sizeof uid;
  device.uidReadStatus = audio.getPropertyData(
      id, {platform::kAudioDevicePropertyDeviceUID, platform::kAudioObjectPropertyScopeGlobal, 0}, 0, nullptr, &size, &uid);
  device.uidNull = device.uidReadStatus == 0 && uid == nullptr;
  if (device.uidReadStatus == 0 && uid != nullptr) {
    // The text is copied out before the release, since the reference may not be used after it.
    device.uid = audio.stringValue(uid);
    audio.release(uid);
  }
  // More elements than any device has channels: the end of a list that never ends.
  constexpr std::uint32_t kElementsAtMost = 256;
  // Element 0 may well be missing on a device that has only per-channel controls, so it does not
  // end the walk; from 1 on the first number without mute and volume does. With volumes on 1 and 2
  // only, 0 is skipped, 1 and 2 are kept and 3 ends the loop.
  for (std::uint32_t number = 0; number < kElementsAtMost; ++number) {
    AudioElement element;
    element.element = number;
    element.mute = readElement<std::uint32_t>(
        audio, id, {platform::kAudioDevicePropertyMute, platform::kAudioDevicePropertyScopeOutput, number},
        element.muteReadStatus);
    element.volume = readElement<float>(
        audio, id, {platform::kAudioDevicePropertyVolumeScalar, platform::kAudioDevicePropertyScopeOutput, number},
        element.volumeReadStatus);
    if (number > 0 && !element.mute && !element.volume) break;
    if (element.mute || element.volume) device.elements.push_back(element);
  }
  return device;
}

}  // namespace

// Asks in the order size, list, devices. A list call that fails ends the reading with its status
// kept in the state, so that the state fails the same way when it is answered from.
AudioState audioStateOf(platform::AudioObjects& audio) {
  AudioState state;
  std::uint32_t reported = 0;
  state.listSizeStatus = audio.getPropertyDataSize(platform::kAudioObjectSystemObject, kListAddress, 0, nullptr, &reported);
  if (state.listSizeStatus != 0) return state;
  // Division drops an incomplete id: a reported 10 bytes makes room for 2 ids of 4 bytes, and the
  // data call is offered 8.
  std::vector<AudioObjectID> ids(reported / sizeof(AudioObjectID), 0);
  std::uint32_t size = static_cast<std::uint32_t>(ids.size() * sizeof(AudioObjectID));
  state.listDataStatus = audio.getPropertyData(platform::kAudioObjectSystemObject, kListAddress, 0, nullptr, &size, ids.data());
  if (state.listDataStatus != 0) return state;
  ids.resize(size / sizeof(AudioObjectID));
  // The data call may return fewer bytes than the size call promised. The reported count is kept
  // only when the two differ, as with 10 reported and 8 read; otherwise it follows from the number
  // of devices.
  if (reported != size) state.listByteCount = reported;
  for (AudioObjectID id : ids) state.devices.push_back(deviceOf(audio, id));
  return state;
}

std::unique_ptr<platform::AudioObjects> makeAudioObjectsOver(AudioState state) {
  return std::make_unique<AudioOver>(std::move(state));
}

}  // namespace sim
