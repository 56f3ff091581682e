#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_objects.h"
#include "platform/files.h"

// The simulated audio hardware of the Linux build, kept in the state document "audio"
// ($XDG_STATE_HOME/kavelin-sim/audio.json). Its form:
//
//   {
//     "listSizeStatus": -1,      optional, non-zero: the device-list size call fails with it
//     "listDataStatus": -1,      optional, non-zero: the device-list data call fails with it
//     "listByteCount": 10,       optional: the byte count the size call reports (else 4 per device)
//     "devices": [               in the order the system lists them
//       { "id": 40, "uid": "BuiltInSpeakers", "alive": 1,
//         "aliveReadStatus": 0,  optional, non-zero: the alive read fails with it
//         "uidReadStatus": 0,    optional, non-zero: the UID read fails with it
//         "uidNull": false,      optional, true: the UID read succeeds without a string
//         "elements": [          output elements
//           { "element": 0,
//             "mute": 1,         optional (absent: no mute property); non-zero is muted
//             "volume": 0.5,     optional (absent: no volume property); "nan", "inf", "-inf" too
//             "muteReadStatus": 0, "muteWriteStatus": 0,       optional, non-zero: that call
//             "volumeReadStatus": 0, "volumeWriteStatus": 0 }  fails (a write: is refused) with it
//         ] } ],
//     "writes": [                every write the system was asked for, accepted or not
//       { "device": 40, "selector": "mute", "element": 0, "value": 0, "status": 0 } ]
//   }
//
// Members that cannot be read as above are skipped; a document that is missing or is not
// JSON is a system without devices.
namespace sim {

using platform::AudioObjectID;
using platform::OSStatus;
using platform::fourCharCode;

inline constexpr std::string_view kAudioStateName = "audio";

using platform::kAudioBadObjectError;
using platform::kAudioBadPropertySizeError;
using platform::kAudioUnknownPropertyError;
using platform::kAudioUnspecifiedError;

struct AudioElement {
  std::uint32_t element = 0;
  std::optional<std::uint32_t> mute;
  std::optional<float> volume;
  OSStatus muteReadStatus = 0;
  OSStatus muteWriteStatus = 0;
  OSStatus volumeReadStatus = 0;
  OSStatus volumeWriteStatus = 0;
};

struct AudioDevice {
  AudioObjectID id = 0;
  std::string uid;
  std::uint32_t alive = 1;
  OSStatus aliveReadStatus = 0;
  OSStatus uidReadStatus = 0;
  bool uidNull = false;
  std::vector<AudioElement> elements;

  AudioElement* findElement(std::uint32_t element);
};

struct AudioWrite {
  AudioObjectID device = 0;
  std::uint32_t selector = 0;
  std::uint32_t element = 0;
  std::uint32_t valueBits = 0;  // the 4 bytes written: an integer, or a float for a volume
  OSStatus status = 0;
};

struct AudioState {
  OSStatus listSizeStatus = 0;
  OSStatus listDataStatus = 0;
  std::optional<std::uint32_t> listByteCount;
  std::vector<AudioDevice> devices;
  std::vector<AudioWrite> writes;

  // The first device listed with that id.
  AudioDevice* findDevice(AudioObjectID id);

 private:
  // Where each id is first listed: a run over many devices asks for each a few times. Made
  // anew when the list has changed in length or an entry no longer holds its id.
  std::unordered_map<AudioObjectID, std::size_t> firstById_;
  std::size_t indexedCount_ = 0;
  bool indexed_ = false;
};

AudioState audioStateFromJson(const nlohmann::json& document);
nlohmann::json audioStateToJson(const AudioState& state);

// The current document; an empty system when it is missing or unreadable.
AudioState loadAudioState(platform::Files& files);

// A volume as the document holds it: the shortest number that reads back as the same float,
// or "nan", "inf", "-inf".
nlohmann::json volumeJson(float volume);
std::optional<float> volumeFromJson(const nlohmann::json& value);

// "mute" for 'mute' and so on; other codes as their four characters too.
std::string selectorName(std::uint32_t selector);

}  // namespace sim
