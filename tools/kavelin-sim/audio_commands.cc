#include <bit>
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/utf8.h"
#include "sim/audio_state.h"
#include "sim/state_file.h"
#include "shared/decimal.h"
#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {
namespace {

using sim::AudioDevice;
using sim::AudioElement;
using sim::AudioState;

constexpr const char* kUsage =
    "usage: kavelin-sim audio show [--json]             the simulated devices and the writes made\n"
    "       kavelin-sim audio reset                     no devices, no writes\n"
    "       kavelin-sim audio add-device ID UID         a live device without elements, listed last\n"
    "       kavelin-sim audio remove-device ID\n"
    "       kavelin-sim audio alive ID VALUE            the alive property (0: dead)\n"
    "       kavelin-sim audio set ID ELEMENT mute VALUE     non-zero is muted; adds the property\n"
    "       kavelin-sim audio set ID ELEMENT volume X       a float, or nan, inf, -inf\n"
    "       kavelin-sim audio remove-property ID ELEMENT mute|volume\n"
    "       kavelin-sim audio refuse ID ELEMENT mute|volume STATUS     writes fail with STATUS (0: accepted)\n"
    "       kavelin-sim audio fail-read ID ELEMENT mute|volume STATUS  reads fail with STATUS (0: succeed)\n"
    "       kavelin-sim audio fail-alive ID STATUS      the alive read fails with STATUS (0: succeeds)\n"
    "       kavelin-sim audio fail-uid ID STATUS        the UID read fails with STATUS (0: succeeds)\n"
    "       kavelin-sim audio null-uid ID 0|1           the UID read gives no string\n"
    "       kavelin-sim audio fail-list size|data STATUS    a device-list call fails with STATUS\n"
    "       kavelin-sim audio list-size BYTES|auto      the byte count the device-list size call reports\n"
    "       kavelin-sim audio clear-writes\n"
    "ID, ELEMENT, VALUE and BYTES are unsigned 32-bit decimals; STATUS is a signed 32-bit decimal.\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

int failure(const std::string& message) {
  std::cerr << "kavelin-sim audio: " << message << "\n";
  return 1;
}

std::optional<std::uint32_t> parseUnsigned(const std::string& text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  std::from_chars_result result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

std::optional<float> parseVolume(const std::string& text) {
  float value = 0;
  const char* end = text.data() + text.size();
  std::from_chars_result result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

std::optional<bool> parseSwitch(const std::string& text) {
  if (text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

std::string statusText(const char* what, platform::OSStatus status) {
  return status == 0 ? "" : std::string(" (") + what + " " + std::to_string(status) + ")";
}

std::string volumeText(float volume) {
  nlohmann::json value = sim::volumeJson(volume);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void showTable(const AudioState& state) {
  std::cout << "device list: " << state.devices.size() << " device(s), reported as "
            << (state.listByteCount ? std::to_string(*state.listByteCount) + " bytes" : std::string("4 bytes each"))
            << statusText("size call fails", state.listSizeStatus)
            << statusText("data call fails", state.listDataStatus) << "\n";
  for (const AudioDevice& device : state.devices) {
    std::cout << "device " << device.id << "  uid " << nlohmann::json(device.uid).dump() << "  alive "
              << device.alive << statusText("alive read fails", device.aliveReadStatus)
              << statusText("UID read fails", device.uidReadStatus) << (device.uidNull ? " (UID null)" : "")
              << "\n";
    for (const AudioElement& element : device.elements) {
      std::cout << "  element " << element.element << "  mute "
                << (element.mute ? std::to_string(*element.mute) : std::string("-"))
                << statusText("read fails", element.muteReadStatus)
                << statusText("write refused", element.muteWriteStatus) << "  volume "
                << (element.volume ? volumeText(*element.volume) : std::string("-"))
                << statusText("read fails", element.volumeReadStatus)
                << statusText("write refused", element.volumeWriteStatus) << "\n";
    }
  }
  std::cout << "writes: " << state.writes.size() << "\n";
  for (const sim::AudioWrite& write : state.writes) {
    std::string value = write.selector == platform::kAudioDevicePropertyVolumeScalar
                            ? volumeText(std::bit_cast<float>(write.valueBits))
                            : std::to_string(write.valueBits);
    std::cout << "  device " << write.device << "  " << sim::selectorName(write.selector) << " element "
              << write.element << "  value " << value << "  status " << write.status << "\n";
  }
}

// A change of the state, checked first against the current state (so that a failing
// command leaves the file as it was) and applied under the state's lock.
using Change = std::function<std::optional<std::string>(AudioState&)>;  // an error, or none

int change(platform::Files& files, const Change& apply) {
  AudioState current = sim::loadAudioState(files);
  if (std::optional<std::string> error = apply(current)) return failure(*error);
  std::optional<std::string> error;
  bool stored = false;
  try {
    stored = sim::updateState(files, sim::kAudioStateName, [&](nlohmann::json& document) {
      AudioState state = sim::audioStateFromJson(document);
      error = apply(state);
      if (error) return false;
      document = sim::audioStateToJson(state);
      return true;
    });
  } catch (const std::exception& exception) {
    return failure(exception.what());
  }
  if (error) return failure(*error);
  if (!stored) return failure("cannot write the state file");
  return 0;
}

std::string noDevice(platform::AudioObjectID id) { return "no device " + std::to_string(id); }

Change onDevice(platform::AudioObjectID id, std::function<void(AudioDevice&)> edit) {
  return [id, edit](AudioState& state) -> std::optional<std::string> {
    AudioDevice* device = state.findDevice(id);
    if (device == nullptr) return noDevice(id);
    edit(*device);
    return std::nullopt;
  };
}

enum class Property { mute, volume };

std::optional<Property> parseProperty(const std::string& text) {
  if (text == "mute") return Property::mute;
  if (text == "volume") return Property::volume;
  return std::nullopt;
}

// The element, made if `create`; an error when it is missing otherwise.
Change onElement(platform::AudioObjectID id, std::uint32_t number, bool create,
                 std::function<void(AudioElement&)> edit) {
  return [=](AudioState& state) -> std::optional<std::string> {
    AudioDevice* device = state.findDevice(id);
    if (device == nullptr) return noDevice(id);
    AudioElement* element = device->findElement(number);
    if (element == nullptr && !create) return "device " + std::to_string(id) + " has no element " + std::to_string(number);
    if (element == nullptr) {
      device->elements.push_back({});
      element = &device->elements.back();
      element->element = number;
    }
    edit(*element);
    return std::nullopt;
  };
}

int show(platform::Files& files, Words words) {
  if (words.size() > 1 || (words.size() == 1 && words[0] != "--json")) return usage();
  AudioState state = sim::loadAudioState(files);
  if (words.empty()) {
    showTable(state);
  } else {
    std::cout << sim::audioStateToJson(state).dump(2) << "\n";
  }
  return 0;
}

int deviceCommand(platform::Files& files, const std::string& name, Words words) {
  std::optional<std::uint32_t> id = words.empty() ? std::nullopt : parseUnsigned(words[0]);
  if (!id) return usage();
  if (name == "add-device") {
    if (words.size() != 2 || !platform::isWellFormedUtf8(words[1])) return usage();
    std::string uid = words[1];
    return change(files, [id = *id, uid](AudioState& state) -> std::optional<std::string> {
      if (state.findDevice(id) != nullptr) return "device " + std::to_string(id) + " exists already";
      AudioDevice device;
      device.id = id;
      device.uid = uid;
      state.devices.push_back(device);
      return std::nullopt;
    });
  }
  if (name == "remove-device") {
    if (words.size() != 1) return usage();
    return change(files, [id = *id](AudioState& state) -> std::optional<std::string> {
      if (state.findDevice(id) == nullptr) return noDevice(id);
      std::erase_if(state.devices, [id](const AudioDevice& device) { return device.id == id; });
      return std::nullopt;
    });
  }
  if (words.size() != 2) return usage();
  if (name == "alive") {
    std::optional<std::uint32_t> value = parseUnsigned(words[1]);
    if (!value) return usage();
    return change(files, onDevice(*id, [value](AudioDevice& device) { device.alive = *value; }));
  }
  if (name == "null-uid") {
    std::optional<bool> value = parseSwitch(words[1]);
    if (!value) return usage();
    return change(files, onDevice(*id, [value](AudioDevice& device) { device.uidNull = *value; }));
  }
  std::optional<std::int32_t> status = kavelin::parseDecimalInt32(words[1]);
  if (!status) return usage();
  if (name == "fail-alive") return change(files, onDevice(*id, [status](AudioDevice& d) { d.aliveReadStatus = *status; }));
  return change(files, onDevice(*id, [status](AudioDevice& d) { d.uidReadStatus = *status; }));  // fail-uid
}

int elementCommand(platform::Files& files, const std::string& name, Words words) {
  if (words.size() < 3) return usage();
  std::optional<std::uint32_t> id = parseUnsigned(words[0]);
  std::optional<std::uint32_t> number = parseUnsigned(words[1]);
  std::optional<Property> property = parseProperty(words[2]);
  if (!id || !number || !property) return usage();
  bool mute = *property == Property::mute;

  if (name == "remove-property") {
    if (words.size() != 3) return usage();
    return change(files, onElement(*id, *number, false, [mute](AudioElement& element) {
      if (mute) {
        element.mute.reset();
      } else {
        element.volume.reset();
      }
    }));
  }
  if (words.size() != 4) return usage();
  if (name == "set") {
    if (mute) {
      std::optional<std::uint32_t> value = parseUnsigned(words[3]);
      if (!value) return usage();
      return change(files, onElement(*id, *number, true, [value](AudioElement& element) { element.mute = *value; }));
    }
    std::optional<float> value = parseVolume(words[3]);
    if (!value) return usage();
    return change(files, onElement(*id, *number, true, [value](AudioElement& element) { element.volume = *value; }));
  }
  std::optional<std::int32_t> status = kavelin::parseDecimalInt32(words[3]);
  if (!status) return usage();
  bool refuse = name == "refuse";
  return change(files, onElement(*id, *number, false, [=](AudioElement& element) {
    platform::OSStatus& target = refuse ? (mute ? element.muteWriteStatus : element.volumeWriteStatus)
                                        : (mute ? element.muteReadStatus : element.volumeReadStatus);
    target = *status;
  }));
}

int systemCommand(platform::Files& files, const std::string& name, Words words) {
  if (name == "reset" || name == "clear-writes") {
    if (!words.empty()) return usage();
    if (name == "reset") {
      return change(files, [](AudioState& state) -> std::optional<std::string> {
        state = AudioState{};
        return std::nullopt;
      });
    }
    return change(files, [](AudioState& state) -> std::optional<std::string> {
      state.writes.clear();
      return std::nullopt;
    });
  }
  if (name == "list-size") {
    if (words.size() != 1) return usage();
    std::optional<std::uint32_t> bytes = parseUnsigned(words[0]);
    if (!bytes && words[0] != "auto") return usage();
    return change(files, [bytes](AudioState& state) -> std::optional<std::string> {
      state.listByteCount = bytes;
      return std::nullopt;
    });
  }
  // fail-list size|data STATUS
  if (words.size() != 2 || (words[0] != "size" && words[0] != "data")) return usage();
  std::optional<std::int32_t> status = kavelin::parseDecimalInt32(words[1]);
  if (!status) return usage();
  bool size = words[0] == "size";
  return change(files, [size, status](AudioState& state) -> std::optional<std::string> {
    (size ? state.listSizeStatus : state.listDataStatus) = *status;
    return std::nullopt;
  });
}

}  // namespace

int audioCommand(Words words) {
  if (words.empty()) return usage();
  const std::string& name = words[0];
  Words rest = words.subspan(1);
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  if (name == "show") return show(*files, rest);
  if (name == "add-device" || name == "remove-device" || name == "alive" || name == "null-uid" ||
      name == "fail-alive" || name == "fail-uid") {
    return deviceCommand(*files, name, rest);
  }
  if (name == "set" || name == "remove-property" || name == "refuse" || name == "fail-read") {
    return elementCommand(*files, name, rest);
  }
  if (name == "reset" || name == "clear-writes" || name == "list-size" || name == "fail-list") {
    return systemCommand(*files, name, rest);
  }
  return usage();
}

}  // namespace kavelin_sim
