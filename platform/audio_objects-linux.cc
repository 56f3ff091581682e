#include <dlfcn.h>

#include <optional>
#include <string>

#include "platform/audio_objects.h"
#include "platform/processes.h"

namespace platform {
namespace {

constexpr const char* kEntryPoint = "kavelinSoundServerAudioObjects";

// Loads the sound server's module on the first call and answers through it from then on.
// The first status that says the server could not be asked is logged; one line per run.
class SoundServerAudioObjects final : public AudioObjects {
 public:
  SoundServerAudioObjects(std::string modulePath, Log* log) : modulePath_(std::move(modulePath)), unreachable_(log) {}

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* dataSize) override {
    AudioObjects* audio = loaded();
    if (audio == nullptr) return unreachable_.note(kSoundServerLibraryMissing);
    return unreachable_.note(audio->getPropertyDataSize(object, address, qualifierSize, qualifier, dataSize));
  }
  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                           void* data) override {
    AudioObjects* audio = loaded();
    if (audio == nullptr) return unreachable_.note(kSoundServerLibraryMissing);
    return unreachable_.note(audio->getPropertyData(object, address, qualifierSize, qualifier, ioDataSize, data));
  }
  // Without the module nothing is known of any property: yes, and the read that follows says why.
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    AudioObjects* audio = loaded();
    return audio == nullptr || audio->hasProperty(object, address);
  }
  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t dataSize,
                           const void* data) override {
    AudioObjects* audio = loaded();
    if (audio == nullptr) return unreachable_.note(kSoundServerLibraryMissing);
    return unreachable_.note(audio->setPropertyData(object, address, qualifierSize, qualifier, dataSize, data));
  }
  void setPropertyDataEach(const PropertyWrite* writes, std::size_t count, OSStatus* statuses) override {
    AudioObjects* audio = loaded();
    for (std::size_t i = 0; audio == nullptr && i < count; ++i) {
      statuses[i] = unreachable_.note(kSoundServerLibraryMissing);
    }
    if (audio == nullptr) return;
    audio->setPropertyDataEach(writes, count, statuses);
    for (std::size_t i = 0; i < count; ++i) unreachable_.note(statuses[i]);
  }
  // Strings come only from a loaded module, which has a C++ runtime of its own: nothing one side
  // allocates is freed by the other, so the text is copied here and the string handed back.
  std::string stringValue(AudioStringRef string) override { return std::string(string->text.data(), string->text.size()); }
  void release(AudioStringRef string) override { loaded()->release(string); }

 private:
  AudioObjects* loaded() {
    if (tried_) return audio_.get();
    tried_ = true;
    std::string path = modulePath_;
    if (path.empty()) {
      std::optional<std::string> folder = executableFolder();
      if (!folder) return nullptr;
      path = *folder + "/" + kSoundServerModuleName;
    }
    // Never closed: the objects it made, and libpulse's own state, must outlive every call.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return nullptr;
    using Make = AudioObjects* (*)();
    Make make = reinterpret_cast<Make>(::dlsym(module, kEntryPoint));
    if (make != nullptr) audio_.reset(make());
    return audio_.get();
  }

  std::string modulePath_;
  UnreachableNote unreachable_;
  bool tried_ = false;
  std::unique_ptr<AudioObjects> audio_;
};

}  // namespace

std::unique_ptr<AudioObjects> makeSystemAudioObjects(std::string modulePath, Log* log) {
  return std::make_unique<SoundServerAudioObjects>(std::move(modulePath), log);
}

}  // namespace platform
