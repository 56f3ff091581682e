// Times restoreOutputs against the in-memory audio system: many records over many devices,
// and one record whose every write is refused (the case a search inside a loop would show).
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/testing/fake_audio_objects.h"
#include "platform/testing/fake_log.h"
#include "shared/output_restoration.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavelin::MuteRecords;
using kavelin::OutputMuteRule::Record;

// Only the restoreOutputs call and the count of what it returns fall between the two clock
// readings; the log is built before the first. `left` receives that count, the records still to be
// undone.
double secondsOf(const MuteRecords& records, fakes::FakeAudioObjects& audio, std::size_t& left) {
  fakes::FakeLog log;
  Clock::time_point start = Clock::now();
  left = kavelin::restoreOutputs(records, audio, log).size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void manyRecords(std::uint32_t recordCount, std::uint32_t deviceCount) {
  fakes::FakeAudioObjects audio;
  audio.recording = false;
  for (std::uint32_t id = 0; id < deviceCount; ++id) {
    // The uid ties the two halves together: the records below name devices by the same "device-N"
    // text, while the object ids start at 100.
    fakes::FakeAudioObjects::Device& device = audio.addDevice(100 + id, "device-" + std::to_string(id));
    for (std::uint32_t element = 0; element < 4; ++element) {
      device.element(element).mute = 1;
      device.element(element).volume = 0.0f;
    }
    if (id % 10 == 0) device.element(3).muteWrite.then = -1;  // some refusals stay
  }
  MuteRecords records;
  for (std::uint32_t i = 0; i < recordCount; ++i) {
    // With 1000 devices the ids run from 0 to 1099 and start over, so 100000 records give each uid
    // 90 or 91 records, and 1000 to 1099 match no device. deviceCount must not be 0, as the
    // divisor would then be 0; below 10 no absent uid arises.
    std::uint32_t id = i % (deviceCount + deviceCount / 10);  // a tenth of the records name absent devices
    records.push_back({"device-" + std::to_string(id), {0, 1, 2, 3}, {{0, 0.5f}, {1, 0.5f}, {2, 0.5f}, {3, 0.5f}},
                       std::nullopt});
  }
  std::size_t left = 0;
  double seconds = secondsOf(records, audio, left);
  std::printf("%u records, %u devices: %.3f s (%zu records left)\n", recordCount, deviceCount, seconds, left);
}

void oneRefusedRecord(std::uint32_t entryCount) {
  fakes::FakeAudioObjects audio;
  audio.recording = false;
  fakes::FakeAudioObjects::Device& device = audio.addDevice(100, "device");
  Record record{"device", {}, {}, std::nullopt};
  for (std::uint32_t element = 0; element < entryCount; ++element) {
    device.element(element).mute = 1;
    device.element(element).volume = 0.0f;
    // Both writes are refused on each element, so none of the record's entries can be dropped as
    // restored.
    device.element(element).muteWrite.then = -1;
    device.element(element).volumeWrite.then = -1;
    record.mutedElements.push_back(element);
    record.volumes.push_back({element, 0.5f});
  }
  std::size_t left = 0;
  double seconds = secondsOf({record}, audio, left);
  std::printf("1 record, %u elements and volumes all refused: %.3f s\n", entryCount, seconds);
}

}  // namespace

int main() {
  manyRecords(100000, 1000);
  // At this size, scanning the whole list once per entry would take about 10^10 steps, which shows
  // plainly in the time.
  oneRefusedRecord(100000);
  return 0;
}
