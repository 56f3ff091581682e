#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/audio_objects.h"
#include "platform/log.h"
#include "shared/mute_records.h"

namespace kavelin {

// A volume at or below this was lowered (the audio objects' threshold).
using platform::loweredVolumeThreshold;

// Canonical UID (see canonicalUid) -> device.
using DeviceMap = std::unordered_map<std::string, platform::AudioObjectID>;

// The audio system's devices in its order; empty when the list cannot be read.
std::vector<platform::AudioObjectID> listAudioDevices(platform::AudioObjects& audio);

// Every listed device not reported dead and whose UID can be read; the first device listed
// keeps a UID that several report.
DeviceMap deviceIDsByUID(const std::vector<platform::AudioObjectID>& devices, platform::AudioObjects& audio);

// Undoes the records on the devices present now; gives back what is still to be undone. Records
// of distinct devices are restored together pass by pass (every unmute of them handed to the
// audio system at once, then every volume write); a later record of a device waits for the
// earlier one's writes. An entry whose check the audio system could not answer stays.
MuteRecords restoreOutputs(const MuteRecords& records, platform::AudioObjects& audio, platform::Log& log);

}  // namespace kavelin
