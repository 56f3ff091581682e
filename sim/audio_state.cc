/*
 * Turns the JSON audio document into an AudioState and back, and finds devices and elements in
 * that state. Reading forgives: an unreadable optional member takes its default, and a list entry
 * without its required members is dropped while its neighbours stay. Writing leaves out zero
 * statuses and absent optionals, which reading fills in again. Selectors travel as four characters
 * and volumes as short decimals, with one function for each direction. Device lookups go through
 * an index of positions, rebuilt when the device list no longer fits it.
 */
#include "sim/audio_state.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sim/state_file.h"

namespace sim {

using nlohmann::json;

namespace {

// Takes an integer or boolean from low to high, both included; true counts as 1, while 1.0 is
// refused because JSON holds it as a floating-point number. A missing member, a wrong type and a
// value out of range all give none. `high` must not be negative, since it is also compared as
// unsigned.
std::optional<std::int64_t> integerMember(const json& object, const char* name, std::int64_t low,
                                          std::int64_t high) {
  json::const_iterator found = object.find(name);
  if (found == object.end()) return std::nullopt;
  std::int64_t value = 0;
  // An unsigned number answers true to is_number_integer as well, so this test has to come first.
  // The bound is checked before the cast: 18446744073709551615 would otherwise turn into -1 and
  // pass as a status.
  if (found->is_number_unsigned()) {
    std::uint64_t unsignedValue = found->get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(high)) return std::nullopt;
    value = static_cast<std::int64_t>(unsignedValue);
  } else if (found->is_number_integer()) {
    value = found->get<std::int64_t>();
  } else if (found->is_boolean()) {
    value = found->get<bool>() ? 1 : 0;
  } else {
    return std::nullopt;
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> unsignedMember(const json& object, const char* name) {
  std::optional<std::int64_t> value = integerMember(object, name, 0, std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// None becomes 0, which is success, so a status of the wrong type or beyond 32 bits makes no call
// fail.
OSStatus statusMember(const json& object, const char* name) {
  std::optional<std::int64_t> value = integerMember(object, name, std::numeric_limits<std::int32_t>::min(),
                                                    std::numeric_limits<std::int32_t>::max());
  return value ? static_cast<OSStatus>(*value) : 0;
}

void putStatus(json& object, const char* name, OSStatus status) {
  if (status != 0) object[name] = status;
}

// Packs four bytes with the first one highest: "mute" goes 0x6D, 0x6D75, 0x6D7574, 0x6D757465. The
// length is counted in bytes, not characters.
std::optional<std::uint32_t> selectorFromName(const json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() != 4) return std::nullopt;
  const std::string& name = value.get_ref<const std::string&>();
  std::uint32_t code = 0;
  // Without the cast a byte above 0x7F could be negative and would set all the higher bits of the
  // code.
  for (char c : name) code = code << 8 | static_cast<unsigned char>(c);
  return code;
}

// With no readable mute or volume the element lacks that property altogether, which is different
// from holding 0.
AudioElement elementFromJson(const json& object) {
  AudioElement element;
  element.element = unsignedMember(object, "element").value_or(0);
  element.mute = unsignedMember(object, "mute");
  // The const operator[] requires the key to exist, so contains has to be asked first.
  if (object.contains("volume")) element.volume = volumeFromJson(object["volume"]);
  element.muteReadStatus = statusMember(object, "muteReadStatus");
  element.muteWriteStatus = statusMember(object, "muteWriteStatus");
  element.volumeReadStatus = statusMember(object, "volumeReadStatus");
  element.volumeWriteStatus = statusMember(object, "volumeWriteStatus");
  return element;
}

// The id and a string uid are required, and without either the whole device is dropped. A missing
// `alive` counts as 1.
std::optional<AudioDevice> deviceFromJson(const json& object) {
  std::optional<std::uint32_t> id = unsignedMember(object, "id");
  json::const_iterator uid = object.find("uid");
  if (!id || uid == object.end() || !uid->is_string()) return std::nullopt;
  AudioDevice device;
  device.id = *id;
  device.uid = uid->get<std::string>();
  device.alive = unsignedMember(object, "alive").value_or(1);
  device.aliveReadStatus = statusMember(object, "aliveReadStatus");
  device.uidReadStatus = statusMember(object, "uidReadStatus");
  json::const_iterator uidNull = object.find("uidNull");
  device.uidNull = uidNull != object.end() && uidNull->is_boolean() && uidNull->get<bool>();
  json::const_iterator elements = object.find("elements");
  if (elements != object.end() && elements->is_array()) {
    for (const json& element : *elements) {
      if (element.is_object() && element.contains("element")) device.elements.push_back(elementFromJson(element));
    }
  }
  return device;
}

// Device, element, selector and value must all be there. The selector is decoded before the value
// because it decides how the value is read.
std::optional<AudioWrite> writeFromJson(const json& object) {
  std::optional<std::uint32_t> device = unsignedMember(object, "device");
  std::optional<std::uint32_t> element = unsignedMember(object, "element");
  json::const_iterator selectorName = object.find("selector");
  json::const_iterator value = object.find("value");
  if (!device || !element || selectorName == object.end() || value == object.end()) return std::nullopt;
  std::optional<std::uint32_t> selector = selectorFromName(*selectorName);
  if (!selector) return std::nullopt;
  AudioWrite write{*device, *selector, *element, 0, statusMember(object, "status")};
  // A volume is held as the bits of its float, so 0.5 becomes 0x3F000000; other selectors hold the
  // integer itself. A value that is present but unreadable becomes 0.
  if (write.selector == platform::kAudioDevicePropertyVolumeScalar) {
    write.valueBits = std::bit_cast<std::uint32_t>(volumeFromJson(*value).value_or(0.0f));
  } else {
    write.valueBits = unsignedMember(object, "value").value_or(0);
  }
  return write;
}

}  // namespace

AudioElement* AudioDevice::findElement(std::uint32_t number) {
  for (AudioElement& element : elements) {
    if (element.element == number) return &element;
  }
  return nullptr;
}

// The pointer leads into `devices` and is good only until that list is resized or replaced. The
// index holds positions, not addresses, so a copied state can go on using its copied index.
AudioDevice* AudioState::findDevice(AudioObjectID id) {
  if (!indexed_ || indexedCount_ != devices.size()) {
    firstById_.clear();
    // try_emplace leaves an id that is already there alone, so of two devices with the same id the
    // first listed wins, as in the plain search below.
    for (std::size_t i = 0; i < devices.size(); ++i) firstById_.try_emplace(devices[i].id, i);
    indexedCount_ = devices.size();
    indexed_ = true;
  }
  auto found = firstById_.find(id);
  // The position is in range, as the index was built for a list of this same length. The id is
  // compared again because an entry may have been changed in place.
  if (found != firstById_.end() && devices[found->second].id == id) return &devices[found->second];
  // Not there, or the list was changed in place since: the plain search, and a new index for
  // the next call.
  indexed_ = false;
  for (AudioDevice& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

// Goes through text to keep the document short: 0.1f widened directly would be stored as
// 0.10000000149011612, whereas its shortest digits "0.1" parse to the double 0.1, which narrows to
// the same float. NaN and the infinities become strings because JSON has no numbers for them.
json volumeJson(float volume) {
  if (std::isnan(volume)) return "nan";
  if (std::isinf(volume)) return volume > 0 ? "inf" : "-inf";
  char digits[32];
  // to_chars writes no terminating zero, so end.ptr is what marks the end of the digits.
  std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, volume);
  double value = 0;
  std::from_chars(digits, end.ptr, value);
  return value;
}

// Integers are accepted too and the range is not limited, so 1.5 stays 1.5.
std::optional<float> volumeFromJson(const json& value) {
  if (value.is_number()) return static_cast<float>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<float>::infinity();
  if (text == "-inf") return -std::numeric_limits<float>::infinity();
  return std::nullopt;
}

// Undoes selectorFromName by taking the highest byte first: 0x6D757465 gives 0x6D, 0x75, 0x74,
// 0x65, which is "mute".
std::string selectorName(std::uint32_t selector) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) name += static_cast<char>(selector >> shift & 0xFF);
  return name;
}

AudioState audioStateFromJson(const json& document) {
  AudioState state;
  if (!document.is_object()) return state;
  state.listSizeStatus = statusMember(document, "listSizeStatus");
  state.listDataStatus = statusMember(document, "listDataStatus");
  state.listByteCount = unsignedMember(document, "listByteCount");
  json::const_iterator devices = document.find("devices");
  if (devices != document.end() && devices->is_array()) {
    for (const json& object : *devices) {
      if (!object.is_object()) continue;
      std::optional<AudioDevice> device = deviceFromJson(object);
      if (device) state.devices.push_back(std::move(*device));
    }
  }
  json::const_iterator writes = document.find("writes");
  if (writes != document.end() && writes->is_array()) {
    for (const json& object : *writes) {
      if (!object.is_object()) continue;
      std::optional<AudioWrite> write = writeFromJson(object);
      if (write) state.writes.push_back(*write);
    }
  }
  return state;
}

json audioStateToJson(const AudioState& state) {
  json document = json::object();
  putStatus(document, "listSizeStatus", state.listSizeStatus);
  putStatus(document, "listDataStatus", state.listDataStatus);
  if (state.listByteCount) document["listByteCount"] = *state.listByteCount;
  json devices = json::array();
  for (const AudioDevice& device : state.devices) {
    json object = {{"id", device.id}, {"uid", device.uid}, {"alive", device.alive}};
    putStatus(object, "aliveReadStatus", device.aliveReadStatus);
    putStatus(object, "uidReadStatus", device.uidReadStatus);
    if (device.uidNull) object["uidNull"] = true;
    json elements = json::array();
    for (const AudioElement& element : device.elements) {
      json entry = {{"element", element.element}};
      if (element.mute) entry["mute"] = *element.mute;
      if (element.volume) entry["volume"] = volumeJson(*element.volume);
      putStatus(entry, "muteReadStatus", element.muteReadStatus);
      putStatus(entry, "muteWriteStatus", element.muteWriteStatus);
      putStatus(entry, "volumeReadStatus", element.volumeReadStatus);
      putStatus(entry, "volumeWriteStatus", element.volumeWriteStatus);
      elements.push_back(std::move(entry));
    }
    object["elements"] = std::move(elements);
    devices.push_back(std::move(object));
  }
  document["devices"] = std::move(devices);
  json writes = json::array();
  for (const AudioWrite& write : state.writes) {
    // The same choice by selector as in writeFromJson, so a volume of one half is written as 0.5
    // and not as its bits, 1056964608.
    json value = write.selector == platform::kAudioDevicePropertyVolumeScalar
                     ? volumeJson(std::bit_cast<float>(write.valueBits))
                     : json(write.valueBits);
    writes.push_back({{"device", write.device},
                      {"selector", selectorName(write.selector)},
                      {"element", write.element},
                      {"value", std::move(value)},
                      {"status", write.status}});
  }
  document["writes"] = std::move(writes);
  return document;
}

AudioState loadAudioState(platform::Files& files) {
  std::optional<json> document = readState(files, kAudioStateName);
  if (!document) return {};
  return audioStateFromJson(*document);
}

}  // namespace sim
