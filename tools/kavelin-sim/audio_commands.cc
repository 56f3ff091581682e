// `kavelin-sim audio`: sets up and shows the simulated audio system in its state file.

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/utf8.h"
#include "sim/audio_state.h"
#include "sim/state_file.h"
#include "tools/kavelin-sim/commands.h"
#include "tools/kavelin-sim/numbers.h"

namespace kavelin_sim {
namespace {

using sim::AudioDevice;
using sim::AudioElement;
using sim::AudioState;

// Kept in step by hand with kCommands below and with the word lists that the handlers give to
// expectWords: a new command needs all three.
constexpr const char* kHelp =
    "usage: kavelin-sim audio COMMAND [ARGUMENT...]\n"
    "Sets up the simulated audio system that KavelinGuard restores, and shows it.\n"
    "\n"
    "  show [--json]                     the devices, their elements and every write made to them\n"
    "  reset                             no devices and no writes (removes the state file)\n"
    "  clear-writes                      forget the writes made so far\n"
    "  add-device ID UID                 a live device without elements, listed last\n"
    "  remove-device ID                  the device is no longer listed\n"
    "  alive ID VALUE                    the alive property (0: the device is dead)\n"
    "  set ID ELEMENT mute VALUE         the element's mute (non-zero is muted); adds the property\n"
    "  set ID ELEMENT volume X           the element's volume scalar (a real, or nan, inf, -inf)\n"
    "  remove-property ID ELEMENT mute|volume\n"
    "                                    the element no longer has that property\n"
    "  refuse ID ELEMENT mute|volume STATUS\n"
    "                                    writes of the property fail with STATUS (0: accepted)\n"
    "  fail-read ID ELEMENT mute|volume STATUS\n"
    "                                    reads of the property fail with STATUS (0: succeed)\n"
    "  fail-alive ID STATUS              the alive read fails with STATUS (0: succeeds)\n"
    "  fail-uid ID STATUS                the UID read fails with STATUS (0: succeeds)\n"
    "  null-uid ID 0|1                   the UID read gives no string (1) or the UID (0)\n"
    "  fail-list size|data STATUS        that device-list call fails with STATUS (0: succeeds)\n"
    "  list-size BYTES|auto              the byte count the device-list size call reports\n"
    "                                    (auto: 4 bytes per device)\n"
    "\n"
    "ID, ELEMENT, VALUE and BYTES are unsigned 32-bit decimals; STATUS is a signed 32-bit decimal.\n"
    "A command that fails or is malformed leaves the state file as it was.\n";

constexpr std::string_view kUnsigned = "an unsigned 32-bit decimal";
constexpr std::string_view kStatus = "a signed 32-bit decimal status";

// Empty for 0, the status of success, so the table mentions only failures that were set up. The
// leading space lets it follow another field directly: -50 with "read fails" gives " (read fails
// -50)".
std::string statusText(const char* what, platform::OSStatus status) {
  return status == 0 ? "" : std::string(" (") + what + " " + std::to_string(status) + ")";
}

// volumeJson may give a string instead of a number. dump() would put quotes around it, so a string
// is taken out as it is and only a number is dumped.
std::string volumeText(float volume) {
  nlohmann::json value = sim::volumeJson(volume);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void showTable(const AudioState& state) {
  // The byte count is printed as a total when one was set with `list-size`, and as "4 bytes each"
  // when it follows from the number of devices.
  std::cout << "device list: " << state.devices.size() << " device(s), reported as "
            << (state.listByteCount ? std::to_string(*state.listByteCount) + " bytes" : std::string("4 bytes each"))
            << statusText("size call fails", state.listSizeStatus)
            << statusText("data call fails", state.listDataStatus) << "\n";
  for (const AudioDevice& device : state.devices) {
    // The UID goes through JSON for its quotes and escapes: an empty UID shows as "" and a line
    // break in one cannot split the row.
    std::cout << "device " << device.id << "  uid " << nlohmann::json(device.uid).dump() << "  alive "
              << device.alive << statusText("alive read fails", device.aliveReadStatus)
              << statusText("UID read fails", device.uidReadStatus) << (device.uidNull ? " (UID null)" : "")
              << "\n";
    for (const AudioElement& element : device.elements) {
      // A dash means that the element lacks the property, which differs from a mute or volume of
      // 0. The statuses are printed either way, as they are kept apart from the values.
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
    // A write is recorded as its raw 32 bits, and the selector decides how to read them. For a
    // volume they are a float's bits, so 1056964608 (0x3F000000) shows as 0.5; anything else is
    // printed as the integer it is.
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

// Runs `apply` twice, on a state loaded for the trial and then on the one read inside updateState,
// so an edit must give the same result when repeated and keep nothing between calls. The result of
// the first run is thrown away.
int change(std::string_view command, const Change& apply) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  AudioState current = sim::loadAudioState(*files);
  // An edit that fails here returns before updateState is called, so the file is not touched at
  // all.
  if (std::optional<std::string> error = apply(current)) return failure(command, *error);
  std::optional<std::string> error;
  bool stored = false;
  try {
    stored = sim::updateState(*files, sim::kAudioStateName, [&](nlohmann::json& document) {
      AudioState state = sim::audioStateFromJson(document);
      // The state may have changed since the trial, for instance when another process removed the
      // device, so the edit can still fail here. The error is kept outside the lambda, and false
      // leaves the document unreplaced.
      error = apply(state);
      if (error) return false;
      document = sim::audioStateToJson(state);
      return true;
    });
  } catch (const std::exception& exception) {
    // Turns an exception from the update into the command's ordinary failure message and status.
    return failure(command, exception.what());
  }
  // Comes before the test of `stored`, so that a refused edit is reported with its own reason and
  // not as a file that cannot be written.
  if (error) return failure(command, *error);
  if (!stored) return failure(command, "cannot write the state file: " + stateFileProblem(sim::kAudioStateName));
  return kSuccess;
}

std::string noDevice(platform::AudioObjectID id) { return "no device " + std::to_string(id); }

// Wraps an edit of one device as a Change that looks the device up anew on each run. The pointer
// cannot be kept from the trial, because change() runs the edit on two different state objects.
Change onDevice(platform::AudioObjectID id, std::function<void(AudioDevice&)> edit) {
  // Captures copies: the parameters are gone by the time change() calls the returned function.
  return [id, edit](AudioState& state) -> std::optional<std::string> {
    AudioDevice* device = state.findDevice(id);
    if (device == nullptr) return noDevice(id);
    edit(*device);
    return std::nullopt;
  };
}

// The element, made if `create`; an error when it is missing otherwise.
Change onElement(platform::AudioObjectID id, std::uint32_t number, bool create,
                 std::function<void(AudioElement&)> edit) {
  return [=](AudioState& state) -> std::optional<std::string> {
    AudioDevice* device = state.findDevice(id);
    if (device == nullptr) return noDevice(id);
    AudioElement* element = device->findElement(number);
    // Only commands that pass `create` may add elements; for the others a wrong number is an error
    // instead of a new, empty element.
    if (element == nullptr && !create) return "device " + std::to_string(id) + " has no element " + std::to_string(number);
    if (element == nullptr) {
      device->elements.push_back({});
      // The pointer is taken after push_back, which may move the elements to new memory. The new
      // element comes last and gets its number here, before `edit` fills in the property.
      element = &device->elements.back();
      element->element = number;
    }
    edit(*element);
    return std::nullopt;
  };
}

int show(Words words) {
  bool asJson = false;
  if (std::optional<int> bad = jsonOption("audio show", words, asJson)) return *bad;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  AudioState state = sim::loadAudioState(*files);
  if (!asJson) {
    // There is no path when no state folder can be determined; the table is still shown then.
    std::optional<std::string> path = sim::statePath(sim::kAudioStateName);
    std::cout << "state file: " << (path ? shownPath(*path) : std::string("(no state folder)")) << "\n";
    showTable(state);
  } else {
    // The JSON form prints the document alone, without the line naming the state file, so that a
    // program can parse the whole output.
    std::cout << sim::audioStateToJson(state).dump(2) << "\n";
  }
  return kSuccess;
}

// Deletes the file instead of storing an empty state through change(), so it never has to read the
// old content.
int reset(Words words) {
  if (std::optional<int> bad = expectWords("audio reset", words, {})) return *bad;
  std::optional<std::string> path = sim::statePath(sim::kAudioStateName);
  if (!path) return failure("audio reset", stateFileProblem(sim::kAudioStateName));
  // A file that is already gone counts as success, so a reset can be repeated or run before
  // anything was set up.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return failure("audio reset", "cannot remove " + *path + ": " + std::strerror(errno));
  }
  return kSuccess;
}

// Devices, their values and the failures set up for them stay; only the record of writes is
// emptied.
int clearWrites(Words words) {
  if (std::optional<int> bad = expectWords("audio clear-writes", words, {})) return *bad;
  return change("audio clear-writes", [](AudioState& state) -> std::optional<std::string> {
    state.writes.clear();
    return std::nullopt;
  });
}

int addDevice(Words words) {
  constexpr std::string_view command = "audio add-device";
  if (std::optional<int> bad = expectWords(command, words, {"ID", "UID"})) return *bad;
  std::optional<std::uint32_t> id = readUInt32(words[0]);
  if (!id) return notA(command, kUnsigned, words[0]);
  // The UID ends up in a JSON document, and the JSON library throws when it has to write malformed
  // UTF-8, so such text is refused before any state is loaded.
  if (!platform::isWellFormedUtf8(words[1])) return notA(command, "UTF-8 text", words[1]);
  std::string uid = words[1];
  return change(command, [id = *id, uid](AudioState& state) -> std::optional<std::string> {
    // The other commands address a device by ID alone, so an ID may be added only once. UIDs are
    // not compared, and two devices may share one.
    if (state.findDevice(id) != nullptr) return "device " + std::to_string(id) + " exists already";
    AudioDevice device;
    device.id = id;
    device.uid = uid;
    state.devices.push_back(device);
    return std::nullopt;
  });
}

int removeDevice(Words words) {
  constexpr std::string_view command = "audio remove-device";
  if (std::optional<int> bad = expectWords(command, words, {"ID"})) return *bad;
  std::optional<std::uint32_t> id = readUInt32(words[0]);
  if (!id) return notA(command, kUnsigned, words[0]);
  return change(command, [id = *id](AudioState& state) -> std::optional<std::string> {
    // erase_if would silently remove nothing for an unknown ID; this check makes that an error.
    if (state.findDevice(id) == nullptr) return noDevice(id);
    std::erase_if(state.devices, [id](const AudioDevice& device) { return device.id == id; });
    return std::nullopt;
  });
}

// VALUE is stored as given and not reduced to 0 or 1, so `alive 5 2` leaves the property at 2.
int alive(Words words) {
  constexpr std::string_view command = "audio alive";
  if (std::optional<int> bad = expectWords(command, words, {"ID", "VALUE"})) return *bad;
  std::optional<std::uint32_t> id = readUInt32(words[0]);
  if (!id) return notA(command, kUnsigned, words[0]);
  std::optional<std::uint32_t> value = readUInt32(words[1]);
  if (!value) return notA(command, kUnsigned, words[1]);
  return change(command, onDevice(*id, [value](AudioDevice& device) { device.alive = *value; }));
}

int nullUid(Words words) {
  constexpr std::string_view command = "audio null-uid";
  if (std::optional<int> bad = expectWords(command, words, {"ID", "0|1"})) return *bad;
  std::optional<std::uint32_t> id = readUInt32(words[0]);
  if (!id) return notA(command, kUnsigned, words[0]);
  // Compared as text, so "01" or "2" is refused here and not taken for a flag.
  if (words[1] != "0" && words[1] != "1") return notA(command, "0 or 1", words[1]);
  bool value = words[1] == "1";
  return change(command, onDevice(*id, [value](AudioDevice& device) { device.uidNull = value; }));
}

// fail-alive and fail-uid: ID STATUS.
int deviceStatus(std::string_view command, Words words, platform::OSStatus AudioDevice::*field) {
  if (std::optional<int> bad = expectWords(command, words, {"ID", "STATUS"})) return *bad;
  std::optional<std::uint32_t> id = readUInt32(words[0]);
  if (!id) return notA(command, kUnsigned, words[0]);
  std::optional<std::int32_t> status = readInt32(words[1]);
  if (!status) return notA(command, kStatus, words[1]);
  // `field` points to the member of AudioDevice to set, so both commands share the parsing and
  // differ only in that member and their name. A status of 0 clears the failure again.
  return change(command, onDevice(*id, [status, field](AudioDevice& device) { device.*field = *status; }));
}

int failAlive(Words words) { return deviceStatus("audio fail-alive", words, &AudioDevice::aliveReadStatus); }
int failUid(Words words) { return deviceStatus("audio fail-uid", words, &AudioDevice::uidReadStatus); }

// The parsed form of the first three words: `5 1 mute` becomes {5, 1, true} and `5 0 volume`
// becomes {5, 0, false}.
struct ElementAddress {
  std::uint32_t id = 0;
  std::uint32_t element = 0;
  bool mute = false;  // else the volume
};

// The ID ELEMENT mute|volume that element commands begin with, and one more word when
// `valueName` is given; a usage error's status otherwise.
std::optional<ElementAddress> readAddress(std::string_view command, Words words, std::string_view valueName,
                                          int& status) {
  // Callers return `status` whenever they get no address, so it is set on every path. The word
  // count is checked with or without the fourth word, whose value is left to the caller to read.
  status = kSuccess;
  std::optional<int> bad = valueName.empty() ? expectWords(command, words, {"ID", "ELEMENT", "mute|volume"})
                                             : expectWords(command, words, {"ID", "ELEMENT", "mute|volume", valueName});
  // Each word is read only when the check before it passed, so `words` is not indexed when its
  // count was wrong.
  std::optional<std::uint32_t> id = bad ? std::nullopt : readUInt32(words[0]);
  std::optional<std::uint32_t> element = id ? readUInt32(words[1]) : std::nullopt;
  // The tests follow the order of the words, so the first bad one is reported: `x y mute`
  // complains about x.
  if (bad) {
    status = *bad;
  } else if (!id) {
    status = notA(command, kUnsigned, words[0]);
  } else if (!element) {
    status = notA(command, kUnsigned, words[1]);
  } else if (words[2] != "mute" && words[2] != "volume") {
    status = notA(command, "mute or volume", words[2]);
  }
  if (status != kSuccess) return std::nullopt;
  return ElementAddress{*id, *element, words[2] == "mute"};
}

int set(Words words) {
  constexpr std::string_view command = "audio set";
  int status = kSuccess;
  // The fourth word can be read only after the address is known, since it is an unsigned integer
  // for a mute and a real for a volume.
  std::optional<ElementAddress> at = readAddress(command, words, "VALUE", status);
  if (!at) return status;
  if (at->mute) {
    std::optional<std::uint32_t> value = readUInt32(words[3]);
    if (!value) return notA(command, kUnsigned, words[3]);
    // `create` is true here, so setting a property also adds a missing element; the device itself
    // must exist already.
    return change(command, onElement(at->id, at->element, true, [value](AudioElement& e) { e.mute = *value; }));
  }
  std::optional<float> value = readFloat(words[3]);
  if (!value) return notA(command, "a volume (a real, nan, inf or -inf)", words[3]);
  return change(command, onElement(at->id, at->element, true, [value](AudioElement& e) { e.volume = *value; }));
}

// The element stays listed even when it has lost both properties. Removing a property that it
// lacks succeeds, while an unknown device or element is an error.
int removeProperty(Words words) {
  constexpr std::string_view command = "audio remove-property";
  int status = kSuccess;
  std::optional<ElementAddress> at = readAddress(command, words, "", status);
  if (!at) return status;
  bool mute = at->mute;
  return change(command, onElement(at->id, at->element, false, [mute](AudioElement& element) {
    if (mute) {
      element.mute.reset();
    } else {
      element.volume.reset();
    }
  }));
}

// refuse and fail-read: ID ELEMENT mute|volume STATUS.
int elementStatus(std::string_view command, Words words, bool writes) {
  int status = kSuccess;
  std::optional<ElementAddress> at = readAddress(command, words, "STATUS", status);
  if (!at) return status;
  std::optional<std::int32_t> value = readInt32(words[3]);
  if (!value) return notA(command, kStatus, words[3]);
  bool mute = at->mute;
  return change(command, onElement(at->id, at->element, false, [=](AudioElement& element) {
    // A reference, so that the assignment below changes the element itself and not a copy of the
    // status.
    platform::OSStatus& target = writes ? (mute ? element.muteWriteStatus : element.volumeWriteStatus)
                                        : (mute ? element.muteReadStatus : element.volumeReadStatus);
    target = *value;
  }));
}

int refuse(Words words) { return elementStatus("audio refuse", words, true); }
int failRead(Words words) { return elementStatus("audio fail-read", words, false); }

int listSize(Words words) {
  constexpr std::string_view command = "audio list-size";
  if (std::optional<int> bad = expectWords(command, words, {"BYTES|auto"})) return *bad;
  std::optional<std::uint32_t> bytes = readUInt32(words[0]);
  // "auto" is not a number, so it leaves `bytes` empty, and empty is just what the state stores
  // for it. Other text is refused. A count of 0 is a real value and differs from auto.
  if (!bytes && words[0] != "auto") return notA(command, "a byte count or auto", words[0]);
  return change(command, [bytes](AudioState& state) -> std::optional<std::string> {
    // The count is not checked against the devices: with two of them, 6 can be reported in place
    // of 8.
    state.listByteCount = bytes;
    return std::nullopt;
  });
}

int failList(Words words) {
  constexpr std::string_view command = "audio fail-list";
  if (std::optional<int> bad = expectWords(command, words, {"size|data", "STATUS"})) return *bad;
  if (words[0] != "size" && words[0] != "data") return notA(command, "size or data", words[0]);
  std::optional<std::int32_t> status = readInt32(words[1]);
  if (!status) return notA(command, kStatus, words[1]);
  bool size = words[0] == "size";
  // Picks the member to assign to; the two calls fail independently, so setting one leaves the
  // other's status as it was.
  return change(command, [size, status](AudioState& state) -> std::optional<std::string> {
    (size ? state.listSizeStatus : state.listDataStatus) = *status;
    return std::nullopt;
  });
}

// The names that dispatch is given to choose from; a handler without an entry here cannot be
// reached from the command line.
constexpr Command kCommands[] = {
    {"show", show},
    {"reset", reset},
    {"clear-writes", clearWrites},
    {"add-device", addDevice},
    {"remove-device", removeDevice},
    {"alive", alive},
    {"set", set},
    {"remove-property", removeProperty},
    {"refuse", refuse},
    {"fail-read", failRead},
    {"fail-alive", failAlive},
    {"fail-uid", failUid},
    {"null-uid", nullUid},
    {"fail-list", failList},
    {"list-size", listSize},
};

}  // namespace

// The one function of these that is visible outside, since the rest sit in the unnamed namespace.
int audioCommand(Words words) { return dispatch("audio", kHelp, kCommands, words); }

}  // namespace kavelin_sim
