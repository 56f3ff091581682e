/*
 * Answers property calls on simulated audio objects from an AudioState that the caller passes in.
 * Each call first sorts out the object and the address: the device list on the system object,
 * alive and UID on a device as a whole, mute and volume on an output element. Statuses stored in
 * the state can make a matching read or write fail, which takes precedence over the stored value.
 * Reads leave the state unchanged, while a write may change one element and is also appended to
 * the state's list of writes.
 */
#include "sim/audio_rules.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using platform::AudioString;
using platform::AudioStringRef;
using platform::kAudioDevicePropertyDeviceIsAlive;
using platform::kAudioDevicePropertyDeviceUID;
using platform::kAudioDevicePropertyMute;
using platform::kAudioDevicePropertyScopeOutput;
using platform::kAudioDevicePropertyVolumeScalar;
using platform::kAudioHardwarePropertyDevices;
using platform::kAudioObjectPropertyElementMain;
using platform::kAudioObjectPropertyScopeGlobal;
using platform::kAudioObjectSystemObject;

// All four parts must match; the same selector in another scope or on another element is not the
// device list.
bool isDeviceList(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDevices &&
         address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

bool isDeviceWide(const AudioObjectPropertyAddress& address) {
  return (address.mSelector == kAudioDevicePropertyDeviceIsAlive ||
          address.mSelector == kAudioDevicePropertyDeviceUID) &&
         address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

// Null stands for a wrong scope as well as for an element the device lacks. The callers treat both
// as a property that does not exist.
AudioElement* outputElement(AudioDevice& device, const AudioObjectPropertyAddress& address) {
  if (address.mScope != kAudioDevicePropertyScopeOutput) return nullptr;
  return device.findElement(address.mElement);
}

template <typename T>
OSStatus put(const T& value, std::uint32_t* ioDataSize, void* data) {
  // A larger buffer is accepted, and the size is then set to what was written. On failure neither
  // the size nor the buffer is touched.
  if (*ioDataSize < sizeof value || data == nullptr) return kAudioBadPropertySizeError;
  std::memcpy(data, &value, sizeof value);
  *ioDataSize = sizeof value;
  return 0;
}

OSStatus readDeviceList(const AudioState& state, std::uint32_t* ioDataSize, void* data) {
  if (state.listDataStatus != 0) return state.listDataStatus;
  // A short buffer is not an error: the list is cut to the whole ids that fit. With three devices
  // and 10 bytes, two ids are copied and the size becomes 8.
  std::size_t count = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), state.devices.size());
  // A null buffer is allowed when no id would be copied, as with a size of 0.
  if (count > 0 && data == nullptr) return kAudioBadPropertySizeError;
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(static_cast<unsigned char*>(data) + i * sizeof(AudioObjectID), &state.devices[i].id,
                sizeof(AudioObjectID));
  }
  *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
  return 0;
}

OSStatus readDeviceProperty(AudioDevice& device, const AudioObjectPropertyAddress& address,
                            std::uint32_t* ioDataSize, void* data) {
  if (isDeviceWide(address) && address.mSelector == kAudioDevicePropertyDeviceIsAlive) {
    if (device.aliveReadStatus != 0) return device.aliveReadStatus;
    return put(device.alive, ioDataSize, data);
  }
  if (isDeviceWide(address) && address.mSelector == kAudioDevicePropertyDeviceUID) {
    if (device.uidReadStatus != 0) return device.uidReadStatus;
    // The size is checked before the string is allocated; if put were the one to refuse, nobody
    // would hold the pointer to release it.
    if (*ioDataSize < sizeof(AudioStringRef) || data == nullptr) return kAudioBadPropertySizeError;
    // The caller owns the new string and has to release it. With uidNull the read succeeds but
    // hands out a null reference.
    AudioStringRef string = device.uidNull ? nullptr : new AudioString{device.uid};
    return put(string, ioDataSize, data);
  }
  AudioElement* element = outputElement(device, address);
  // An element without a mute value has no mute property, so the call falls through to the
  // unknown-property status at the end.
  if (element != nullptr && address.mSelector == kAudioDevicePropertyMute && element->mute) {
    if (element->muteReadStatus != 0) return element->muteReadStatus;
    return put(*element->mute, ioDataSize, data);
  }
  if (element != nullptr && address.mSelector == kAudioDevicePropertyVolumeScalar && element->volume) {
    if (element->volumeReadStatus != 0) return element->volumeReadStatus;
    return put(*element->volume, ioDataSize, data);
  }
  return kAudioUnknownPropertyError;
}

// Applies one write to the state and gives its status; the caller records it.
OSStatus applyWrite(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::uint32_t dataSize, const void* data) {
  AudioDevice* device = state.findDevice(object);
  if (device == nullptr) return kAudioBadObjectError;
  AudioElement* element = outputElement(*device, address);
  if (element == nullptr) return kAudioUnknownPropertyError;
  if (address.mSelector == kAudioDevicePropertyMute && element->mute) {
    // A write needs the exact size, whereas a read accepts a larger buffer. This check comes
    // before the stored status, so a wrong size is reported as such even where writes are set to
    // be refused.
    if (dataSize != sizeof(std::uint32_t) || data == nullptr) return kAudioBadPropertySizeError;
    // The stored refusal returns before the copy, so the element keeps its old value.
    if (element->muteWriteStatus != 0) return element->muteWriteStatus;
    std::memcpy(&*element->mute, data, sizeof(std::uint32_t));
    return 0;
  }
  if (address.mSelector == kAudioDevicePropertyVolumeScalar && element->volume) {
    if (dataSize != sizeof(float) || data == nullptr) return kAudioBadPropertySizeError;
    if (element->volumeWriteStatus != 0) return element->volumeWriteStatus;
    std::memcpy(&*element->volume, data, sizeof(float));
    return 0;
  }
  return kAudioUnknownPropertyError;
}

// Lets the size call tell an object that lacks the property from one that does not exist.
bool known(const AudioState& state, AudioObjectID object) {
  if (object == kAudioObjectSystemObject) return true;
  for (const AudioDevice& device : state.devices) {
    if (device.id == object) return true;
  }
  return false;
}

}  // namespace

OSStatus propertyDataSize(const AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                          std::uint32_t* dataSize) {
  if (!isDeviceList(object, address)) return known(state, object) ? kAudioUnknownPropertyError : kAudioBadObjectError;
  // The size is not set when this status is returned. Otherwise listByteCount, if present,
  // replaces the true size, so the reported size can differ from the list: three devices give 12
  // unless it says something else.
  if (state.listSizeStatus != 0) return state.listSizeStatus;
  *dataSize = state.listByteCount.value_or(static_cast<std::uint32_t>(state.devices.size() * sizeof(AudioObjectID)));
  return 0;
}

OSStatus propertyData(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                      std::uint32_t* ioDataSize, void* data) {
  if (isDeviceList(object, address)) return readDeviceList(state, ioDataSize, data);
  AudioDevice* device = state.findDevice(object);
  // The system object exists but has no property here other than the device list, so its status
  // differs from that of an id nobody has.
  if (device == nullptr) return object == kAudioObjectSystemObject ? kAudioUnknownPropertyError : kAudioBadObjectError;
  return readDeviceProperty(*device, address, ioDataSize, data);
}

// Stored read statuses play no part here: a property whose reads fail is still reported as
// present.
bool hasProperty(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address) {
  if (isDeviceList(object, address)) return true;
  AudioDevice* device = state.findDevice(object);
  if (device == nullptr) return false;
  if (isDeviceWide(address)) return true;
  AudioElement* element = outputElement(*device, address);
  if (element == nullptr) return false;
  if (address.mSelector == kAudioDevicePropertyMute) return element->mute.has_value();
  if (address.mSelector == kAudioDevicePropertyVolumeScalar) return element->volume.has_value();
  return false;
}

OSStatus writeProperty(AudioState& state, AudioObjectID object, const AudioObjectPropertyAddress& address,
                       std::uint32_t dataSize, const void* data) {
  OSStatus status = applyWrite(state, object, address, dataSize, data);
  std::uint32_t valueBits = 0;
  // At most four bytes are taken, and missing ones stay 0, so a write of the wrong size can be
  // recorded too. A float is kept as its bit pattern, not converted to an integer.
  if (data != nullptr) std::memcpy(&valueBits, data, std::min<std::size_t>(dataSize, sizeof valueBits));
  // Refused writes are recorded with their status as well, including those to unknown objects.
  state.writes.push_back({object, address.mSelector, address.mElement, valueBits, status});
  return status;
}

}  // namespace sim
