#pragma once

#include <memory>

#include "platform/audio_objects.h"
#include "platform/bluetooth.h"
#include "platform/files.h"

namespace sim {

// The simulated audio system and Bluetooth controller, kept in state files that `files` reads
// and writes; `files` must outlive them.
std::unique_ptr<platform::AudioObjects> makeSimulatedAudioObjects(platform::Files& files);
std::unique_ptr<platform::Bluetooth> makeSimulatedBluetooth(platform::Files& files);

}  // namespace sim
