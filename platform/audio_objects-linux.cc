#include "platform/audio_objects.h"

namespace platform {

// Placeholder until the simulated audio system lands: no device, every call refused.
namespace {
class LinuxAudioObjects final : public AudioObjects {
 public:
  OSStatus getPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*,
                               std::uint32_t*) override {
    return -1;
  }
  OSStatus getPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*,
                           std::uint32_t*, void*) override {
    return -1;
  }
  bool hasProperty(AudioObjectID, const AudioObjectPropertyAddress&) override { return false; }
  OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, std::uint32_t, const void*,
                           std::uint32_t, const void*) override {
    return -1;
  }
  std::string stringValue(AudioStringRef string) override { return string->text; }
  void release(AudioStringRef string) override { delete string; }
};
}  // namespace

std::unique_ptr<AudioObjects> makeSystemAudioObjects() { return std::make_unique<LinuxAudioObjects>(); }

}  // namespace platform
