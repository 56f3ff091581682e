#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/log.h"

namespace platform {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector = 0;
  std::uint32_t mScope = 0;
  std::uint32_t mElement = 0;
};

// Four ASCII characters, the first in the most significant byte.
constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourCharCode("dev#");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr std::uint32_t kAudioDevicePropertyMute = fourCharCode("mute");
inline constexpr std::uint32_t kAudioDevicePropertyVolumeScalar = fourCharCode("volm");
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr std::uint32_t kAudioDevicePropertyScopeOutput = fourCharCode("outp");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;
// The codes as the audio system numbers them.
static_assert(kAudioHardwarePropertyDevices == 0x64657623);
static_assert(kAudioDevicePropertyDeviceIsAlive == 0x6C69766E);
static_assert(kAudioDevicePropertyDeviceUID == 0x75696420);  // the fourth character is a space
static_assert(kAudioDevicePropertyMute == 0x6D757465);
static_assert(kAudioDevicePropertyVolumeScalar == 0x766F6C6D);
static_assert(kAudioObjectPropertyScopeGlobal == 0x676C6F62);
static_assert(kAudioDevicePropertyScopeOutput == 0x6F757470);

// Statuses of the audio system's own (CoreAudio's codes, as the simulator gives them too).
inline constexpr OSStatus kAudioBadObjectError = static_cast<OSStatus>(fourCharCode("!obj"));
inline constexpr OSStatus kAudioUnknownPropertyError = static_cast<OSStatus>(fourCharCode("who?"));
inline constexpr OSStatus kAudioBadPropertySizeError = static_cast<OSStatus>(fourCharCode("!siz"));
inline constexpr OSStatus kAudioIllegalOperationError = static_cast<OSStatus>(fourCharCode("nope"));
inline constexpr OSStatus kAudioUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));
inline constexpr OSStatus kAudioHardwareNotRunningError = static_cast<OSStatus>(fourCharCode("stop"));
// Statuses of the desktop's sound server, one per cause.
inline constexpr OSStatus kSoundServerLibraryMissing = static_cast<OSStatus>(fourCharCode("nlib"));
inline constexpr OSStatus kSoundServerUnreachable = static_cast<OSStatus>(fourCharCode("conn"));
inline constexpr OSStatus kSoundServerTimedOut = static_cast<OSStatus>(fourCharCode("time"));
inline constexpr OSStatus kSoundServerConnectionLost = static_cast<OSStatus>(fourCharCode("lost"));
inline constexpr OSStatus kSoundServerRefused = static_cast<OSStatus>(fourCharCode("rfsd"));

// Whether a failed call means that the audio system could not be asked at all (not running,
// unreachable, stopped answering, the connection gone, its client library missing), so that
// its answer says nothing about the property asked for.
constexpr bool audioSystemUnreachable(OSStatus status) {
  return status == kAudioHardwareNotRunningError || status == kSoundServerLibraryMissing ||
         status == kSoundServerUnreachable || status == kSoundServerTimedOut || status == kSoundServerConnectionLost;
}

// A volume at or below this was lowered: the float nearest to 0.0001. The output restoration
// restores such volumes; the sound server, setting a whole sink, sets its channels that read so.
inline constexpr float loweredVolumeThreshold = 0.0001f;
static_assert(std::bit_cast<std::uint32_t>(loweredVolumeThreshold) == 0x38D1B717);

// A string the audio system hands to the caller (a CFStringRef): 8 bytes of property data
// that the caller converts with `stringValue` and then gives back with `release`.
struct AudioString {
  std::string text;
};
using AudioStringRef = const AudioString*;

// One write of a property, with no qualifier; `data` stays the caller's.
struct PropertyWrite {
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address;
  std::uint32_t dataSize = 0;
  const void* data = nullptr;
};

// The four property calls of the audio hardware objects. A status of 0 is success.
class AudioObjects {
 public:
  virtual ~AudioObjects() = default;

  virtual OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier,
                                       std::uint32_t* dataSize) = 0;
  // Writes at most *ioDataSize bytes to data.
  virtual OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t* ioDataSize, void* data) = 0;
  virtual bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) = 0;
  virtual OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                   std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t dataSize, const void* data) = 0;
  // The writes in their order, as as many setPropertyData calls would make them one after the
  // other, each one's own status into `statuses` (room for `count`). An audio system that can
  // sends them together and waits for their answers together. Storage stays the caller's: an
  // implementation in a module with a runtime of its own allocates nothing the caller frees.
  virtual void setPropertyDataEach(const PropertyWrite* writes, std::size_t count, OSStatus* statuses) {
    for (std::size_t i = 0; i < count; ++i) {
      statuses[i] = setPropertyData(writes[i].object, writes[i].address, 0, nullptr, writes[i].dataSize, writes[i].data);
    }
  }

  virtual std::string stringValue(AudioStringRef string) = 0;
  virtual void release(AudioStringRef string) = 0;
};

// The desktop's sound server (PulseAudio, or PipeWire's server for PulseAudio clients): a device
// is a sink, its id the sink's index, its UID the sink's name; element 0 is the whole sink (mute
// and loudest channel), element n its channel n (volume only). The client library lives in the
// module at `modulePath` (empty: libkavelin-pulse.so beside the running executable), loaded,
// like the connection made, on the first call only: a guard that waits holds neither. Connecting
// and each request wait at most about 2 s; after a failed connection or a request left
// unanswered, every call fails at once with that status. The first call that finds the server
// out of reach (or the module missing) writes one line to `log`, if given.
std::unique_ptr<AudioObjects> makeSystemAudioObjects(std::string modulePath = {}, Log* log = nullptr);
inline constexpr const char* kSoundServerUnreachableLine = "Kavelin: サウンドサーバーに問い合わせられませんでした: ";
inline constexpr const char* kSoundServerModuleName = "libkavelin-pulse.so";

// The line that tells the audio system out of reach, written once: for the first status noted
// that says so (kSoundServerUnreachableLine and the status), into `log` if given.
class UnreachableNote {
 public:
  explicit UnreachableNote(Log* log) : log_(log) {}
  // Gives `status` back as it is.
  OSStatus note(OSStatus status) {
    if (log_ != nullptr && audioSystemUnreachable(status)) {
      log_->write(kSoundServerUnreachableLine + std::to_string(status));
      log_ = nullptr;
    }
    return status;
  }

 private:
  Log* log_;
};

}  // namespace platform
