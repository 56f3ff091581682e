#include "shared/output_restoration.h"

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "shared/uid.h"

namespace kavelin {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;
using platform::AudioObjects;
using platform::AudioStringRef;
using platform::OSStatus;
using OutputMuteRule::Record;

namespace {

constexpr AudioObjectPropertyAddress kDeviceListAddress{platform::kAudioHardwarePropertyDevices,
                                                        platform::kAudioObjectPropertyScopeGlobal,
                                                        platform::kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDeviceAliveAddress{platform::kAudioDevicePropertyDeviceIsAlive,
                                                         platform::kAudioObjectPropertyScopeGlobal,
                                                         platform::kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kDeviceUIDAddress{platform::kAudioDevicePropertyDeviceUID,
                                                       platform::kAudioObjectPropertyScopeGlobal,
                                                       platform::kAudioObjectPropertyElementMain};

AudioObjectPropertyAddress muteAddress(std::uint32_t element) {
  return {platform::kAudioDevicePropertyMute, platform::kAudioDevicePropertyScopeOutput, element};
}

AudioObjectPropertyAddress volumeAddress(std::uint32_t element) {
  return {platform::kAudioDevicePropertyVolumeScalar, platform::kAudioDevicePropertyScopeOutput, element};
}

constexpr std::uint32_t kIDSize = sizeof(AudioObjectID);
constexpr std::uint32_t kValueSize = 4;
constexpr std::uint32_t kStringRefSize = sizeof(AudioStringRef);
// One size constant serves both the integer mute flag and the float volume, and the id size
// divides the reported byte count, so the build must stop if any of them is not four bytes.
static_assert(kIDSize == 4 && sizeof(std::uint32_t) == kValueSize && sizeof(float) == kValueSize);
static_assert(kStringRefSize == 8);

constexpr const char* kUnmuteRefused = "Kavelin: 出力先の消音を切り替えられませんでした: ";
constexpr const char* kVolumeRefused = "Kavelin: 出力先の音量を変えられませんでした: ";

// Keeps the written scalar within 0.0 to 1.0: -0.5 gives 0.0 and 1.7 gives 1.0. Both comparisons
// are false for a NaN, which is therefore returned as it is.
float clampedVolume(float original) {
  if (original <= 0.0f) return 0.0f;
  if (original > 1.0f) return 1.0f;
  return original;
}

// A refused volume and the stored entries it keeps: same element and an original equal as a
// float (so 0.0 and -0.0 meet). A NaN original equals nothing, yet its refused write must not
// vanish from the record, so a NaN is matched by its exact bits instead.
struct VolumeKey {
  std::uint32_t element;
  std::uint32_t originalBits;
  bool operator==(const VolumeKey&) const = default;
};

VolumeKey volumeKey(const Record::Volume& volume) {
  // -0.0 compares equal to 0.0f and is replaced by it; otherwise the two zeros would give the bits
  // 0x80000000 and 0 and never match as keys.
  float original = volume.original == 0.0f ? 0.0f : volume.original;
  return {volume.element, std::bit_cast<std::uint32_t>(original)};
}

struct VolumeKeyHash {
  std::size_t operator()(const VolumeKey& key) const {
    // The element fills the upper 32 bits and the original the lower: element 1 with 1.0f gives
    // 0x000000013F800000. The element is widened first because shifting a 32-bit value by 32 is
    // undefined.
    return std::hash<std::uint64_t>{}(std::uint64_t{key.element} << 32 | key.originalBits);
  }
};

// What a check found: the element or volume is to be restored, needs nothing (done already, or
// its property missing or unreadable), or stays recorded untouched because the audio system
// could not be asked, as if its write had been refused.
enum class Check { restore, drop, keep };

// A failed read: kept when the audio system could not be asked, dropped otherwise.
Check unread(OSStatus status) { return platform::audioSystemUnreachable(status) ? Check::keep : Check::drop; }

Check muteCheck(AudioObjects& audio, AudioObjectID device, std::uint32_t element) {
  AudioObjectPropertyAddress address = muteAddress(element);
  if (!audio.hasProperty(device, address)) return Check::drop;
  std::uint32_t muted = 0;
  std::uint32_t size = kValueSize;
  if (OSStatus status = audio.getPropertyData(device, address, 0, nullptr, &size, &muted); status != 0) {
    return unread(status);
  }
  return muted != 0 ? Check::restore : Check::drop;
}

Check volumeCheck(AudioObjects& audio, AudioObjectID device, std::uint32_t element) {
  AudioObjectPropertyAddress address = volumeAddress(element);
  if (!audio.hasProperty(device, address)) return Check::drop;
  float volume = 0.0f;
  std::uint32_t size = kValueSize;
  if (OSStatus status = audio.getPropertyData(device, address, 0, nullptr, &size, &volume); status != 0) {
    return unread(status);
  }
  return volume <= loweredVolumeThreshold ? Check::restore : Check::drop;  // drop for NaN too
}

// Filters the recorded list instead of returning the refused one, which keeps its order and
// duplicates: recorded {2, 1, 2} with refused {2} gives {2, 2}.
std::vector<std::uint32_t> keptElements(const std::vector<std::uint32_t>& recorded,
                                        const std::vector<std::uint32_t>& refused) {
  if (refused.empty()) return {};
  const std::unordered_set<std::uint32_t> refusedSet(refused.begin(), refused.end());
  std::vector<std::uint32_t> kept;
  for (std::uint32_t element : recorded) {
    if (refusedSet.contains(element)) kept.push_back(element);
  }
  return kept;
}

// An entry stays only if both element and original match a refused one: of element 1 at 0.5 and
// element 1 at 0.8, a refusal of the second keeps just the second.
std::vector<Record::Volume> keptVolumes(const std::vector<Record::Volume>& recorded,
                                        const std::vector<Record::Volume>& refused) {
  if (refused.empty()) return {};
  std::unordered_set<VolumeKey, VolumeKeyHash> refusedSet;
  for (const Record::Volume& volume : refused) refusedSet.insert(volumeKey(volume));
  std::vector<Record::Volume> kept;
  for (const Record::Volume& volume : recorded) {
    if (refusedSet.contains(volumeKey(volume))) kept.push_back(volume);
  }
  return kept;
}

// One record on its device, through the four passes.
struct Restoring {
  const Record* record;
  AudioObjectID device;
  std::size_t place;  // in the result
  std::vector<std::uint32_t> toUnmute, refusedElements;
  std::vector<Record::Volume> toRestore, refusedVolumes;
  std::vector<std::string> lines;  // the record's log lines, in its order
};

// One write of a pass, and whose it is.
struct Write {
  Restoring* owner;
  std::size_t entry;    // in the owner's toUnmute or toRestore
  float volume = 0.0f;  // a volume write's value, which the write points at
};

// The writes of one pass over every record of a wave, in record order, handed to the audio system
// together; each refused one is logged for its record and kept.
void writePass(std::vector<Restoring>& wave, bool unmute, AudioObjects& audio) {
  std::size_t count = 0;
  for (const Restoring& each : wave) count += unmute ? each.toUnmute.size() : each.toRestore.size();
  if (count == 0) return;
  static constexpr std::uint32_t kUnmuted = 0;
  std::vector<Write> owners;
  owners.reserve(count);  // never moved once the writes point at their values
  std::vector<platform::PropertyWrite> writes;
  writes.reserve(count);
  for (Restoring& each : wave) {
    for (std::size_t entry = 0; entry < (unmute ? each.toUnmute.size() : each.toRestore.size()); ++entry) {
      if (unmute) {
        owners.push_back({&each, entry});
        writes.push_back({each.device, muteAddress(each.toUnmute[entry]), kValueSize, &kUnmuted});
      } else {
        const Record::Volume& volume = each.toRestore[entry];
        Write& write = owners.emplace_back(Write{&each, entry, clampedVolume(volume.original)});
        writes.push_back({each.device, volumeAddress(volume.element), kValueSize, &write.volume});
      }
    }
  }
  std::vector<OSStatus> statuses(writes.size(), 0);
  audio.setPropertyDataEach(writes.data(), writes.size(), statuses.data());
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (statuses[i] == 0) continue;
    Restoring& each = *owners[i].owner;
    each.lines.push_back((unmute ? kUnmuteRefused : kVolumeRefused) + std::to_string(statuses[i]));
    if (unmute) {
      each.refusedElements.push_back(each.toUnmute[owners[i].entry]);
    } else {
      each.refusedVolumes.push_back(each.toRestore[owners[i].entry]);
    }
  }
}

// Records on distinct devices, restored together pass by pass: for each record the calls keep the
// order of its four passes, and each pass's writes of the whole wave can go out at once. An
// element or volume whose check could not be made stays, without a write and without a line.
void restoreWave(std::vector<Restoring>& wave, AudioObjects& audio, platform::Log& log,
                 std::vector<std::optional<Record>>& result) {
  for (Restoring& each : wave) {
    for (std::uint32_t element : each.record->mutedElements) {
      Check check = muteCheck(audio, each.device, element);
      if (check == Check::restore) each.toUnmute.push_back(element);
      if (check == Check::keep) each.refusedElements.push_back(element);
    }
  }
  writePass(wave, true, audio);
  for (Restoring& each : wave) {
    for (const Record::Volume& volume : each.record->volumes) {
      Check check = volumeCheck(audio, each.device, volume.element);
      if (check == Check::restore) each.toRestore.push_back(volume);
      if (check == Check::keep) each.refusedVolumes.push_back(volume);
    }
  }
  writePass(wave, false, audio);
  for (Restoring& each : wave) {
    for (const std::string& line : each.lines) log.write(line);
    const Record& record = *each.record;
    Record left{record.uid, keptElements(record.mutedElements, each.refusedElements),
                keptVolumes(record.volumes, each.refusedVolumes), record.failedAtPowerOn};
    if (!left.mutedElements.empty() || !left.volumes.empty()) result[each.place] = std::move(left);
  }
  wave.clear();
}

}  // namespace

std::vector<AudioObjectID> listAudioDevices(AudioObjects& audio) {
  std::uint32_t reported = 0;
  if (audio.getPropertyDataSize(platform::kAudioObjectSystemObject, kDeviceListAddress, 0, nullptr, &reported) !=
      0) {
    return {};
  }
  // The byte count is turned into whole ids: 14 reported bytes make room for 3 ids, and 12 bytes
  // are then offered to the read.
  std::vector<AudioObjectID> devices(reported / kIDSize, 0);
  // A count that is not a whole number of ids is passed rounded down to the room there is.
  std::uint32_t size = static_cast<std::uint32_t>(devices.size()) * kIDSize;
  if (audio.getPropertyData(platform::kAudioObjectSystemObject, kDeviceListAddress, 0, nullptr, &size,
                            devices.data()) != 0) {
    return {};
  }
  return devices;
}

DeviceMap deviceIDsByUID(const std::vector<AudioObjectID>& devices, AudioObjects& audio) {
  DeviceMap map;
  for (AudioObjectID device : devices) {
    // Starts as alive, and only a successful read of 0 excludes the device; one that cannot answer
    // the question is still listed.
    std::uint32_t alive = 1;
    std::uint32_t size = kValueSize;
    if (audio.getPropertyData(device, kDeviceAliveAddress, 0, nullptr, &size, &alive) == 0 && alive == 0) continue;

    AudioStringRef uid = nullptr;
    // The size is passed by pointer and was set for the four-byte flag, so it must be set again
    // for the reference.
    size = kStringRefSize;
    if (audio.getPropertyData(device, kDeviceUIDAddress, 0, nullptr, &size, &uid) != 0 || uid == nullptr) continue;
    std::string text = audio.stringValue(uid);
    // The text is already held in a std::string here, so the reference can be given back before
    // the map is filled.
    audio.release(uid);
    // try_emplace leaves an existing entry untouched, which is what lets the first listed device
    // keep a shared UID.
    map.try_emplace(canonicalUid(text), device);
  }
  return map;
}

MuteRecords restoreOutputs(const MuteRecords& records, AudioObjects& audio, platform::Log& log) {
  if (records.empty()) return {};
  const DeviceMap devices = deviceIDsByUID(listAudioDevices(audio), audio);

  std::vector<std::optional<Record>> result(records.size());
  std::vector<Restoring> wave;
  std::unordered_set<AudioObjectID> waveDevices;
  for (std::size_t place = 0; place < records.size(); ++place) {
    const Record& record = records[place];
    DeviceMap::const_iterator found = devices.find(canonicalUid(record.uid));
    if (found == devices.end()) {
      result[place] = record;
      continue;
    }
    // A later record of a device sees what the earlier one wrote: it waits for the next wave.
    if (!waveDevices.insert(found->second).second) {
      restoreWave(wave, audio, log, result);
      waveDevices = {found->second};
    }
    wave.push_back({&record, found->second, place, {}, {}, {}, {}, {}});
  }
  restoreWave(wave, audio, log, result);

  MuteRecords left;
  for (std::optional<Record>& each : result) {
    if (each) left.push_back(std::move(*each));
  }
  return left;
}

}  // namespace kavelin
