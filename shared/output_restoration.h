#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/audio_objects.h"
#include "platform/log.h"
#include "shared/mute_records.h"

namespace kavelin {

// The float nearest to 0.0001 (bit pattern 0x38D1B717): a volume at or below it was lowered.
extern const float loweredVolumeThreshold;

// Canonical UID (see canonicalUid) -> device.
using DeviceMap = std::unordered_map<std::string, platform::AudioObjectID>;

// The audio system's devices in its order; empty when the list cannot be read.
std::vector<platform::AudioObjectID> listAudioDevices(platform::AudioObjects& audio);

// Every listed device not reported dead and whose UID can be read; the first device listed
// keeps a UID that several report.
DeviceMap deviceIDsByUID(const std::vector<platform::AudioObjectID>& devices, platform::AudioObjects& audio);

// Undoes the records on the devices present now; gives back what is still to be undone.
MuteRecords restoreOutputs(const MuteRecords& records, platform::AudioObjects& audio, platform::Log& log);

}  // namespace kavelin
