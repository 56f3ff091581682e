#pragma once

#include <cstdint>

#include "platform/audio_objects.h"
#include "sim/audio_state.h"

// How the simulated audio system answers the four property calls, over a state held in
// memory. The service over the state file and the dry run both answer through these, so
// that a write the one refuses the other refuses too, with the same status.
namespace sim {

using platform::AudioObjectPropertyAddress;

OSStatus propertyDataSize(const AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          std::uint32_t* dataSize);
// A UID read hands out a new platform::AudioString, which the caller gives back with delete.
OSStatus propertyData(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                      std::uint32_t* ioDataSize, void* data);
bool hasProperty(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address);
// Applies the write where the system accepts it and appends it, accepted or not, to `writes`.
OSStatus writeProperty(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       std::uint32_t dataSize, const void* data);

}  // namespace sim
