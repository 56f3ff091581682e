/*
 * Answers property reads and writes from state in memory that a test sets up beforehand and
 * inspects afterwards. A property call is recorded first and then resolved: the device list is
 * matched by its full address, other objects are looked up by id, and the selector picks the
 * device field or element. A scripted failure comes before the value, so a failed read leaves the
 * caller's buffer alone and a failed write keeps the stored value. UID reads hand out heap strings
 * that the caller gives back through release; a set of outstanding pointers tells proper use from
 * misuse.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/audio_objects.h"

namespace fakes {

// An audio system held in memory. Devices are listed in the order they were added; each
// failure the code must survive can be set up per device, per element and per call. Every
// call is recorded in order (unless `recording` is off, for timing runs).
class FakeAudioObjects final : public platform::AudioObjects {
 public:
  using AudioObjectID = platform::AudioObjectID;
  using Address = platform::AudioObjectPropertyAddress;
  using OSStatus = platform::OSStatus;

  static constexpr OSStatus kBadObject = static_cast<OSStatus>(platform::fourCharCode("!obj"));
  static constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(platform::fourCharCode("who?"));
  // Reads give this for a buffer that is too small, writes for any size other than 4.
  static constexpr OSStatus kBadSize = static_cast<OSStatus>(platform::fourCharCode("!siz"));

  // The statuses of the next calls of one kind, then `then` for every later one. A vector,
  // not a deque: an empty one allocates nothing, so large timing setups stay small.
  struct Answers {
    std::vector<OSStatus> next;
    OSStatus then = 0;
    // Uses up the queued statuses front first, then repeats `then`: with next {5, 6} and then 0,
    // four calls give 5, 6, 0, 0.
    OSStatus take() {
      if (next.empty()) return then;
      OSStatus status = next.front();
      next.erase(next.begin());
      return status;
    }
  };

  // An element given neither value answers like a missing one: kUnknownProperty for reads and
  // writes, false for hasProperty.
  struct Element {
    std::optional<std::uint32_t> mute;  // none: the element has no mute property
    std::optional<float> volume;        // none: no volume property
    Answers muteRead, muteWrite, volumeRead, volumeWrite;
  };

  struct Device {
    AudioObjectID id = 0;
    std::string uid;
    std::uint32_t alive = 1;
    Answers aliveRead, uidRead;
    bool uidNull = false;  // the UID read succeeds but hands back no string
    std::unordered_map<std::uint32_t, Element> elements;
    // Makes the element on first use, still without properties, so a test sets `mute` or `volume`
    // on the result. Adding more elements does not move it.
    Element& element(std::uint32_t number) { return elements[number]; }
  };

  struct Call {
    // describe uses these values as indexes into kKinds, so both must keep the same order.
    enum class Kind { dataSize, getData, has, setData };
    Kind kind;
    AudioObjectID object;
    Address address;
    std::uint32_t qualifierSize;
    // The pointer as passed, not a copy of what it points to, so it may no longer be valid once
    // the call has returned.
    const void* qualifier;
    std::uint32_t byteCount;  // passed in (none for `has`)
    std::uint64_t bytes;      // the buffer as preset before a read, the value of a write (first 8 bytes)
  };

  // The device list: the ids in order, its reported byte count and the statuses of its calls.
  OSStatus listSizeStatus = 0;
  // Unlike a device's Answers, the two list statuses repeat until the test changes them.
  OSStatus listDataStatus = 0;
  // Lets the size call and the data call disagree: with 3 devices and 8 set here, the size is
  // reported as 8, yet a 12-byte buffer still receives 3 ids.
  std::optional<std::uint32_t> listByteCount;  // none: 4 bytes per device
  std::vector<AudioObjectID> extraListEntries;  // listed after the devices, for ids no device has

  bool recording = true;
  std::vector<Call> calls;
  // The number of writes of each setPropertyDataEach call, in order.
  std::vector<std::size_t> writeBatches;

  ~FakeAudioObjects() override {
    // Strings still out are freed here, so a test must check unreleasedStrings while the fake
    // lives.
    for (platform::AudioStringRef string : outstanding_) delete string;
  }

  Device& addDevice(AudioObjectID id, std::string uid) {
    Device& device = devices_.emplace_back();
    device.id = id;
    device.uid = std::move(uid);
    // A repeated id is listed twice but index_ keeps its first device, so calls and device() reach
    // that one.
    index_.try_emplace(id, &device);
    order_.push_back(id);
    return device;
  }
  // The id must have been added; at() throws std::out_of_range otherwise.
  Device& device(AudioObjectID id) { return *index_.at(id); }

  // Strings handed out by UID reads and not yet released; strings used or released that
  // this fake never handed out (or had taken back already).
  std::size_t unreleasedStrings() const { return outstanding_.size(); }
  std::size_t misusedStrings() const { return misused_; }
  std::size_t stringsHandedOut() const { return handedOut_; }

  // The calls in a short readable form: "size 1 dev#", "get 7 livn/0", "has 7 mute/2",
  // "set 7 mute/2 0", "set 7 volm/0 0.5".
  std::vector<std::string> callLog() const {
    std::vector<std::string> lines;
    for (const Call& call : calls) lines.push_back(describe(call));
    return lines;
  }

  static std::string describe(const Call& call) {
    static const char* const kKinds[] = {"size", "get", "has", "set"};
    std::ostringstream line;
    line << kKinds[static_cast<int>(call.kind)] << ' ' << call.object << ' ' << code(call.address.mSelector);
    if (call.kind == Call::Kind::dataSize) return line.str();
    line << '/' << call.address.mElement;
    if (call.kind == Call::Kind::setData) {
      // The bytes were copied in memory order, so on a little-endian machine the low 32 bits are
      // the 4 bytes written: 0.5 arrives as 0x3F000000, which memcpy turns back into the float.
      std::uint32_t bits = static_cast<std::uint32_t>(call.bytes);
      if (call.address.mSelector == platform::kAudioDevicePropertyVolumeScalar) {
        float value;
        std::memcpy(&value, &bits, sizeof value);
        line << ' ' << value;
      } else {
        line << ' ' << bits;
      }
    }
    return line.str();
  }

  static std::string code(std::uint32_t fourCharCode) {
    std::string text;
    // Takes the highest byte first, so 0x6D757465 gives "mute".
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>(fourCharCode >> shift & 0xFF);
    return text;
  }

  OSStatus getPropertyDataSize(AudioObjectID object, const Address& address, std::uint32_t qualifierSize,
                               const void* qualifier, std::uint32_t* dataSize) override {
    // *dataSize is read here before it is set, so the caller must have initialised it.
    record({Call::Kind::dataSize, object, address, qualifierSize, qualifier, *dataSize, 0});
    if (!isDeviceList(object, address)) return kUnknownProperty;
    if (listSizeStatus != 0) return listSizeStatus;
    *dataSize = listByteCount.value_or(static_cast<std::uint32_t>(listedIDs().size() * 4));
    return 0;
  }

  OSStatus getPropertyData(AudioObjectID object, const Address& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t* ioDataSize, void* data) override {
    std::uint64_t preset = 0;
    // Keeps up to 8 bytes of what the caller left in the buffer, so that a test can check how it
    // was preset; a shorter buffer leaves the rest zero.
    if (data != nullptr) std::memcpy(&preset, data, std::min<std::size_t>(*ioDataSize, sizeof preset));
    record({Call::Kind::getData, object, address, qualifierSize, qualifier, *ioDataSize, preset});

    if (isDeviceList(object, address)) {
      if (listDataStatus != 0) return listDataStatus;
      std::vector<AudioObjectID> ids = listedIDs();
      // Whole ids, cut to the buffer: 10 bytes with 3 ids listed give 2 ids and a size of 8. An
      // empty list succeeds with size 0.
      std::size_t count = std::min<std::size_t>(*ioDataSize / 4, ids.size());
      if (count > 0) std::memcpy(data, ids.data(), count * 4);
      *ioDataSize = static_cast<std::uint32_t>(count * 4);
      return 0;
    }
    Device* device = find(object);
    if (device == nullptr) return kBadObject;
    switch (address.mSelector) {
      case platform::kAudioDevicePropertyDeviceIsAlive: {
        // Taken before put checks the size, so a read with too small a buffer uses up a status
        // too.
        OSStatus status = device->aliveRead.take();
        if (status != 0) return status;
        return put(device->alive, ioDataSize, data);
      }
      case platform::kAudioDevicePropertyDeviceUID: {
        OSStatus status = device->uidRead.take();
        if (status != 0) return status;
        // Checked before the string is made, so a refused read leaves nothing outstanding.
        if (*ioDataSize < sizeof(platform::AudioStringRef)) return kBadSize;
        platform::AudioStringRef string = nullptr;
        // A null string counts as neither handed out nor outstanding, so passing it to release or
        // stringValue counts as misuse.
        if (!device->uidNull) {
          string = new platform::AudioString{device->uid};
          outstanding_.insert(string);
          ++handedOut_;
        }
        return put(string, ioDataSize, data);
      }
      case platform::kAudioDevicePropertyMute: {
        Element* element = outputElement(*device, address);
        if (element == nullptr || !element->mute) return kUnknownProperty;
        OSStatus status = element->muteRead.take();
        if (status != 0) return status;
        return put(*element->mute, ioDataSize, data);
      }
      case platform::kAudioDevicePropertyVolumeScalar: {
        Element* element = outputElement(*device, address);
        if (element == nullptr || !element->volume) return kUnknownProperty;
        OSStatus status = element->volumeRead.take();
        if (status != 0) return status;
        return put(*element->volume, ioDataSize, data);
      }
      default:
        return kUnknownProperty;
    }
  }

  bool hasProperty(AudioObjectID object, const Address& address) override {
    record({Call::Kind::has, object, address, 0, nullptr, 0, 0});
    if (isDeviceList(object, address)) return true;
    Device* device = find(object);
    if (device == nullptr) return false;
    switch (address.mSelector) {
      case platform::kAudioDevicePropertyDeviceIsAlive:
      case platform::kAudioDevicePropertyDeviceUID:
        // The element number does not matter here, while mute and volume need the output scope and
        // an element that has them.
        return address.mScope == platform::kAudioObjectPropertyScopeGlobal;
      case platform::kAudioDevicePropertyMute: {
        Element* element = outputElement(*device, address);
        return element != nullptr && element->mute.has_value();
      }
      case platform::kAudioDevicePropertyVolumeScalar: {
        Element* element = outputElement(*device, address);
        return element != nullptr && element->volume.has_value();
      }
      default:
        return false;
    }
  }

  OSStatus setPropertyData(AudioObjectID object, const Address& address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t dataSize, const void* data) override {
    std::uint64_t value = 0;
    // Copied before any check, so data must point to readable bytes even when the write will be
    // refused.
    std::memcpy(&value, data, std::min<std::size_t>(dataSize, sizeof value));
    record({Call::Kind::setData, object, address, qualifierSize, qualifier, dataSize, value});
    Device* device = find(object);
    if (device == nullptr) return kBadObject;
    Element* element = outputElement(*device, address);
    if (element == nullptr) return kUnknownProperty;
    if (address.mSelector == platform::kAudioDevicePropertyMute && element->mute) {
      // Stricter than a read, which accepts a larger buffer. A refused size uses up no status.
      if (dataSize != 4) return kBadSize;
      OSStatus status = element->muteWrite.take();
      if (status == 0) std::memcpy(&*element->mute, data, 4);
      return status;
    }
    if (address.mSelector == platform::kAudioDevicePropertyVolumeScalar && element->volume) {
      if (dataSize != 4) return kBadSize;
      OSStatus status = element->volumeWrite.take();
      if (status == 0) std::memcpy(&*element->volume, data, 4);
      return status;
    }
    return kUnknownProperty;
  }

  void setPropertyDataEach(const platform::PropertyWrite* writes, std::size_t count, OSStatus* statuses) override {
    // Noted before the base class carries out the batch, so a test can see how writes were
    // grouped.
    if (recording) writeBatches.push_back(count);
    AudioObjects::setPropertyDataEach(writes, count, statuses);
  }

  std::string stringValue(platform::AudioStringRef string) override {
    // Looked up before it is followed, so a string already released is counted and answered with
    // empty text without touching freed memory.
    if (!outstanding_.contains(string)) {
      ++misused_;
      return {};
    }
    return string->text;
  }

  void release(platform::AudioStringRef string) override {
    // Erasing first settles ownership: a second release finds nothing, is counted and does not
    // delete again.
    if (outstanding_.erase(string) == 0) {
      ++misused_;
      return;
    }
    delete string;
  }

 private:
  static bool isDeviceList(AudioObjectID object, const Address& address) {
    return object == platform::kAudioObjectSystemObject &&
           address.mSelector == platform::kAudioHardwarePropertyDevices &&
           address.mScope == platform::kAudioObjectPropertyScopeGlobal &&
           address.mElement == platform::kAudioObjectPropertyElementMain;
  }

  // Uses order_ because the hash map keeps no order. An extra id that no device has is listed all
  // the same, and reading a property of it gives kBadObject.
  std::vector<AudioObjectID> listedIDs() const {
    std::vector<AudioObjectID> ids = order_;
    ids.insert(ids.end(), extraListEntries.begin(), extraListEntries.end());
    return ids;
  }

  Device* find(AudioObjectID id) {
    std::unordered_map<AudioObjectID, Device*>::iterator found = index_.find(id);
    return found == index_.end() ? nullptr : found->second;
  }

  // A mute or volume address in another scope finds nothing, even with the right element number.
  // The lookup goes through find, as Device::element would add the missing element.
  static Element* outputElement(Device& device, const Address& address) {
    if (address.mScope != platform::kAudioDevicePropertyScopeOutput) return nullptr;
    std::unordered_map<std::uint32_t, Element>::iterator found = device.elements.find(address.mElement);
    return found == device.elements.end() ? nullptr : &found->second;
  }

  template <typename T>
  static OSStatus put(const T& value, std::uint32_t* ioDataSize, void* data) {
    // A larger buffer is accepted and its size cut to what was written: 8 bytes offered for a
    // 4-byte float come back as 4. On kBadSize neither the size nor the buffer changes.
    if (*ioDataSize < sizeof value) return kBadSize;
    std::memcpy(data, &value, sizeof value);
    *ioDataSize = sizeof value;
    return 0;
  }

  void record(const Call& call) {
    if (recording) calls.push_back(call);
  }

  std::deque<Device> devices_;  // a deque keeps the references addDevice gave out
  std::unordered_map<AudioObjectID, Device*> index_;
  std::vector<AudioObjectID> order_;
  // The strings this fake still owns: a UID read inserts them, release takes them out.
  std::unordered_set<platform::AudioStringRef> outstanding_;
  std::size_t misused_ = 0;
  std::size_t handedOut_ = 0;
};

}  // namespace fakes
