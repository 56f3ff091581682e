#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/audio_objects.h"
#include "platform/files.h"
#include "sim/audio_rules.h"
#include "sim/audio_state.h"
#include "sim/simulated_hardware.h"
#include "sim/state_file.h"

namespace platform {

// The simulated audio system: every call looks at the state document as it is now, so that
// each process sees what the others changed, and every write goes through the document's lock.
namespace {

// Which file stands at the document's path. Every writer replaces it (a new inode) and the
// change time moves with every change, so a file with the same identity holds the same
// document; none when there is no file.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedSeconds = 0;
  long modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  long changedNanoseconds = 0;
  bool operator==(const Identity&) const = default;
};

class LinuxAudioObjects final : public AudioObjects {
 public:
  explicit LinuxAudioObjects(Files& files) : files_(files) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                               const void*, std::uint32_t* dataSize) override {
    try {
      return sim::propertyDataSize(state(), object, address, dataSize);
    } catch (const std::exception&) {
      return sim::kAudioUnspecifiedError;  // no memory to read the document: the call fails
    }
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t* ioDataSize, void* data) override {
    try {
      return sim::propertyData(state(), object, address, ioDataSize, data);
    } catch (const std::exception&) {
      return sim::kAudioUnspecifiedError;
    }
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    try {
      return sim::hasProperty(state(), object, address);
    } catch (const std::exception&) {
      return false;
    }
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t dataSize, const void* data) override {
    OSStatus status = sim::kAudioUnspecifiedError;
    try {
      bool stored = sim::updateState(files_, sim::kAudioStateName, [&](nlohmann::json& document) {
        sim::AudioState state = sim::audioStateFromJson(document);
        status = sim::writeProperty(state, object, address, dataSize, data);
        document = sim::audioStateToJson(state);
        return true;
      });
      if (!stored) status = sim::kAudioUnspecifiedError;
    } catch (const std::exception&) {
      status = sim::kAudioUnspecifiedError;
    }
    return status;
  }

  std::string stringValue(AudioStringRef string) override { return string->text; }
  void release(AudioStringRef string) override { delete string; }

 private:
  // The document is read and parsed once per change of the file, not once per call: a run
  // over many devices makes a few calls per device, and reading the whole document for each
  // made the run quadratic in their number.
  sim::AudioState& state() {
    std::optional<Identity> now = identity();
    if (!cached_ || !now || now != cachedIdentity_) {
      cached_.reset();  // a failed load must not leave the old state standing for the new file
      cached_ = sim::loadAudioState(files_);
      cachedIdentity_ = now;
    }
    return *cached_;
  }

  std::optional<Identity> identity() {
    std::optional<std::string> path = sim::statePath(sim::kAudioStateName);
    struct ::stat status {};
    if (!path || files_.stat(path->c_str(), &status) != 0) return std::nullopt;
    return Identity{status.st_dev,          status.st_ino,          status.st_size,         status.st_mtim.tv_sec,
                    status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
  }

  Files& files_;
  std::optional<sim::AudioState> cached_;
  std::optional<Identity> cachedIdentity_;
};

}  // namespace
}  // namespace platform

std::unique_ptr<platform::AudioObjects> sim::makeSimulatedAudioObjects(platform::Files& files) {
  return std::make_unique<platform::LinuxAudioObjects>(files);
}
