#include <exception>

#include "platform/audio_objects.h"
#include "platform/files.h"
#include "sim/audio_rules.h"
#include "sim/audio_state.h"
#include "sim/simulated_hardware.h"
#include "sim/state_file.h"

namespace platform {

// The simulated audio system: every call looks at the state document afresh, so that each
// process sees what the others changed, and every write goes through the document's lock.
namespace {

class LinuxAudioObjects final : public AudioObjects {
 public:
  explicit LinuxAudioObjects(Files& files) : files_(files) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                               const void*, std::uint32_t* dataSize) override {
    return sim::propertyDataSize(sim::loadAudioState(files_), object, address, dataSize);
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t* ioDataSize, void* data) override {
    sim::AudioState state = sim::loadAudioState(files_);
    return sim::propertyData(state, object, address, ioDataSize, data);
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    sim::AudioState state = sim::loadAudioState(files_);
    return sim::hasProperty(state, object, address);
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
  Files& files_;
};

}  // namespace
}  // namespace platform

std::unique_ptr<platform::AudioObjects> sim::makeSimulatedAudioObjects(platform::Files& files) {
  return std::make_unique<platform::LinuxAudioObjects>(files);
}
