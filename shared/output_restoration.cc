#include "shared/output_restoration.h"

namespace kavelin {

// Placeholders until output restoration lands.
const float loweredVolumeThreshold = 0.0001f;
std::vector<platform::AudioObjectID> listAudioDevices(platform::AudioObjects&) { return {}; }
DeviceMap deviceIDsByUID(const std::vector<platform::AudioObjectID>&, platform::AudioObjects&) { return {}; }
MuteRecords restoreOutputs(const MuteRecords& records, platform::AudioObjects&, platform::Log&) { return records; }

}  // namespace kavelin
