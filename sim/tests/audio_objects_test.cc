/*
 * Drives the simulated audio system through its raw property calls and checks the statuses, the
 * bytes and the state document they leave behind. The fixture's audio object and the test's direct
 * writes meet only in that document on disk, so a test usually stores some JSON, makes calls, and
 * then looks through the same object, a second one or the loaded model. The cases cover reading,
 * the JSON form, recorded writes, caching, concurrent writers, short buffers and failures asked
 * for by the document. Variables are often preset to odd values, to show whether a call wrote to
 * them.
 */
#include "platform/audio_objects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <cmath>
#include <thread>
#include <vector>

#include "sim/audio_state.h"
#include "sim/state_file.h"
#include "testing/fake_files.h"
#include "testing/temp_home.h"
#include "sim/simulated_hardware.h"

namespace platform {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kUID{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};

// Mute and volume are addressed in the output scope, unlike the three addresses above; the same
// selector in the global scope is not found.
AudioObjectPropertyAddress mute(std::uint32_t element) {
  return {kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, element};
}
AudioObjectPropertyAddress volume(std::uint32_t element) {
  return {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, element};
}

// The documented form, written by hand.
constexpr const char* kState = R"({
  "listByteCount": 8,
  "devices": [
    {"id": 40, "uid": "BuiltInSpeakers", "alive": 1,
     "elements": [{"element": 0, "mute": 1, "volume": 0.0},
                  {"element": 2, "mute": 0, "muteWriteStatus": -50},
                  {"element": 3, "volume": "nan", "volumeReadStatus": 7}]},
    {"id": 41, "uid": "Headphones", "alive": 0, "aliveReadStatus": -1, "uidReadStatus": 560947818},
    {"id": 42, "uid": "Null", "uidNull": true}
  ],
  "writes": []
})";

// Holds one audio object over the real file system, with helpers for the four-byte properties.
// Tests that need a second process's view make another object over the same path.
class SimulatedAudio : public testing::Test {
 protected:
  // The dereference needs a state folder to be found; statePath gives none without a home.
  void SetUp() override { path = *sim::statePath(sim::kAudioStateName); }
  void writeState(const char* text) { testing_support::writeFile(path, std::string(text)); }

  // Returns the status and leaves the value to the call, so a test can check that a failed read
  // did not touch it.
  OSStatus read(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& value) {
    std::uint32_t size = 4;
    return audio->getPropertyData(object, address, 0, nullptr, &size, &value);
  }
  OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t value) {
    return audio->setPropertyData(object, address, 0, nullptr, 4, &value);
  }
  // Volume travels as the four bytes of a float. Callers spell out the argument type, since a
  // plain int literal would be ambiguous between the two overloads.
  OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address, float value) {
    return audio->setPropertyData(object, address, 0, nullptr, 4, &value);
  }

  std::string path;
  // Declared before the audio object, which refers to it: members are destroyed in reverse order,
  // so the files outlive their user.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<AudioObjects> audio = sim::makeSimulatedAudioObjects(*files);
};

// No document means an empty system that answers successfully, not a failing one. Looking at it
// must not create the file either.
TEST_F(SimulatedAudio, WithoutAStateFileThereIsNoDevice) {
  std::uint32_t size = 99;
  EXPECT_EQ(audio->getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  std::uint32_t value = 5;
  EXPECT_EQ(read(40, kAlive, value), sim::kAudioBadObjectError);
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(audio->hasProperty(40, mute(0)));
  EXPECT_FALSE(testing_support::fileExists(path));
}

TEST_F(SimulatedAudio, AnswersFromTheDocumentedForm) {
  writeState(kState);
  std::uint32_t size = 0;
  ASSERT_EQ(audio->getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);  // the reported count, though three devices are listed
  std::vector<AudioObjectID> ids(3, 0);
  size = 12;
  // The data call goes by the buffer, not by the reported 8 bytes: 12 bytes have room for three
  // ids of 4, and all three arrive.
  ASSERT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, ids.data()), 0);
  EXPECT_THAT(ids, ElementsAre(40, 41, 42));
  EXPECT_EQ(size, 12u);

  std::uint32_t value = 7;
  EXPECT_EQ(read(40, kAlive, value), 0);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(read(41, kAlive, value), -1);
  EXPECT_EQ(read(42, kAlive, value), 0);
  EXPECT_EQ(value, 1u);  // alive when the document does not say

  AudioStringRef uid = nullptr;
  // A UID is handed over as a reference, so the buffer size is that of a pointer, 8 bytes, and not
  // the length of the text.
  size = 8;
  ASSERT_EQ(audio->getPropertyData(40, kUID, 0, nullptr, &size, &uid), 0);
  ASSERT_NE(uid, nullptr);
  EXPECT_EQ(audio->stringValue(uid), "BuiltInSpeakers");
  // A string reference obtained from a UID read is released by the one who asked for it.
  audio->release(uid);
  uid = nullptr;
  EXPECT_EQ(audio->getPropertyData(41, kUID, 0, nullptr, &size, &uid), 560947818);
  EXPECT_EQ(uid, nullptr);
  // A null UID with a successful status is a separate case from the failing read above, so callers
  // must check both the status and the reference.
  EXPECT_EQ(audio->getPropertyData(42, kUID, 0, nullptr, &size, &uid), 0);
  EXPECT_EQ(uid, nullptr);

  EXPECT_TRUE(audio->hasProperty(40, mute(0)));
  EXPECT_TRUE(audio->hasProperty(40, volume(0)));
  EXPECT_TRUE(audio->hasProperty(40, mute(2)));
  // A property exists when the document gives its key for that element: element 2 has no volume,
  // element 3 no mute, and element 1 is not listed at all.
  EXPECT_FALSE(audio->hasProperty(40, volume(2)));
  EXPECT_FALSE(audio->hasProperty(40, mute(3)));
  EXPECT_FALSE(audio->hasProperty(40, mute(1)));
  EXPECT_FALSE(audio->hasProperty(40, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeGlobal, 0}));
  EXPECT_EQ(read(40, mute(0), value), 0);
  EXPECT_EQ(value, 1u);
  // The volume is present but its read is set to fail, so the document's own status comes back; an
  // absent volume gives the unknown-property error instead.
  EXPECT_EQ(read(40, volume(3), value), 7);
  EXPECT_EQ(read(40, volume(2), value), sim::kAudioUnknownPropertyError);

  // Without the failing read, element 3's volume reads NaN.
  ASSERT_TRUE(sim::updateState(*files, sim::kAudioStateName, [](nlohmann::json& document) {
    // Index 2 is the position in the list; the entry there is the one numbered 3.
    document["devices"][0]["elements"][2].erase("volumeReadStatus");
    return true;
  }));
  float level = 0.0f;
  size = 4;
  EXPECT_EQ(audio->getPropertyData(40, volume(3), 0, nullptr, &size, &level), 0);
  EXPECT_TRUE(std::isnan(level));
}

// Uses the limits of the 32-bit fields, a UID with an embedded zero character, an element with
// neither property, and volumes stored as text because JSON has no number for NaN or infinity. A
// field dropped, clipped or filled in by the model would make the two documents differ.
TEST_F(SimulatedAudio, FormRoundTripsThroughTheModel) {
  nlohmann::json document = nlohmann::json::parse(R"({
    "listSizeStatus": -1, "listDataStatus": 2, "listByteCount": 10,
    "devices": [{"id": 4294967295, "uid": "é\u0000x", "alive": 0, "aliveReadStatus": -2147483648,
                 "uidReadStatus": 2147483647, "uidNull": true,
                 "elements": [{"element": 4294967295, "mute": 4294967295, "volume": 0.1,
                               "muteReadStatus": 1, "muteWriteStatus": 2,
                               "volumeReadStatus": 3, "volumeWriteStatus": 4},
                              {"element": 1, "volume": "nan"}, {"element": 2, "volume": "-inf"},
                              {"element": 3}]}],
    "writes": [{"device": 4, "selector": "mute", "element": 1, "value": 0, "status": -50},
               {"device": 4, "selector": "volm", "element": 0, "value": 0.7, "status": 0}]
  })");
  EXPECT_EQ(sim::audioStateToJson(sim::audioStateFromJson(document)), document);

  // Widening 0.1f to double would print a long tail of digits. The short form is expected, and it
  // must still convert back to the very same float.
  EXPECT_EQ(sim::volumeJson(0.1f).dump(), "0.1");
  EXPECT_EQ(sim::volumeFromJson(sim::volumeJson(0.1f)), 0.1f);
  // Built from its bits, so the comparison is about one exact float and not about how a literal is
  // rounded.
  float tiny = std::bit_cast<float>(std::uint32_t{0x38D1B718});
  EXPECT_EQ(sim::volumeFromJson(sim::volumeJson(tiny)), tiny);
}

// Failed writes count too: the six calls below, two accepted and four not, must leave six entries
// in call order.
TEST_F(SimulatedAudio, WritesChangeTheStateAndAreRecorded) {
  writeState(kState);
  EXPECT_EQ(write(40, mute(0), std::uint32_t{0}), 0);
  EXPECT_EQ(write(40, volume(0), 0.7f), 0);
  EXPECT_EQ(write(40, mute(2), std::uint32_t{0}), -50);        // refused
  EXPECT_EQ(write(40, volume(2), 0.5f), sim::kAudioUnknownPropertyError);  // no such property
  EXPECT_EQ(write(99, mute(0), std::uint32_t{0}), sim::kAudioBadObjectError);
  // Two bytes are too few for a mute value. The attempt is still recorded with the bytes that were
  // given: 1 and 1 make 1 + 256 = 257.
  EXPECT_EQ(audio->setPropertyData(40, mute(0), 0, nullptr, 2, "\1\1"), sim::kAudioBadPropertySizeError);

  // Another instance (as another process would) sees the changes.
  std::unique_ptr<AudioObjects> other = sim::makeSimulatedAudioObjects(*files);
  std::uint32_t muted = 9;
  std::uint32_t size = 4;
  ASSERT_EQ(other->getPropertyData(40, mute(0), 0, nullptr, &size, &muted), 0);
  EXPECT_EQ(muted, 0u);
  float level = 0.0f;
  ASSERT_EQ(other->getPropertyData(40, volume(0), 0, nullptr, &size, &level), 0);
  // Exact equality holds because the volume's JSON text converts back to the same float.
  EXPECT_EQ(level, 0.7f);

  sim::AudioState state = sim::loadAudioState(*files);
  EXPECT_EQ(state.findDevice(40)->findElement(2)->mute, 0u);
  const nlohmann::json document = sim::audioStateToJson(state);
  std::vector<std::string> writes;
  for (const nlohmann::json& entry : document["writes"]) writes.push_back(entry.dump());
  // Keys come out in alphabetical order, so whole lines can be compared. The statuses are the
  // decimal values of the constants expected above: 2003332927 for the unknown property, 560947818
  // for the bad object and 561211770 for the bad size.
  EXPECT_THAT(writes, ElementsAre(R"({"device":40,"element":0,"selector":"mute","status":0,"value":0})",
                                  R"({"device":40,"element":0,"selector":"volm","status":0,"value":0.7})",
                                  R"({"device":40,"element":2,"selector":"mute","status":-50,"value":0})",
                                  R"({"device":40,"element":2,"selector":"volm","status":2003332927,"value":0.5})",
                                  R"({"device":99,"element":0,"selector":"mute","status":560947818,"value":0})",
                                  R"({"device":40,"element":0,"selector":"mute","status":561211770,"value":257})"));
}

// A run makes a few calls per device: reading the document for each made it quadratic in the
// number of devices. Any change of the file (another process's, or our own write) is seen.
TEST_F(SimulatedAudio, ReadsTheDocumentOncePerChangeOfTheFile) {
  writeState(kState);
  fakes::FakeFiles counted;
  std::unique_ptr<AudioObjects> reader = sim::makeSimulatedAudioObjects(counted);
  // Counts only whole-file reads, so whatever cheaper look the reader takes to notice a change
  // does not matter here.
  auto reads = [&counted] {
    std::vector<fakes::FakeFiles::Call> kinds = counted.callKinds();
    return std::count(kinds.begin(), kinds.end(), fakes::FakeFiles::Call::readFile);
  };
  std::uint32_t value = 9;
  std::uint32_t size = 4;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(reader->getPropertyData(40, mute(0), 0, nullptr, &size, &value), 0);
    EXPECT_TRUE(reader->hasProperty(40, volume(0)));
  }
  EXPECT_EQ(value, 1u);
  // A hundred calls, fifty reads and fifty property checks, share one reading of the document.
  EXPECT_EQ(reads(), 1);

  // Another process replaces the document.
  std::unique_ptr<AudioObjects> writer = sim::makeSimulatedAudioObjects(*files);
  std::uint32_t unmuted = 0;
  ASSERT_EQ(writer->setPropertyData(40, mute(0), 0, nullptr, 4, &unmuted), 0);
  ASSERT_EQ(reader->getPropertyData(40, mute(0), 0, nullptr, &size, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(reads(), 2);

  // Our own write, then the document gone.
  std::uint32_t muted = 1;
  ASSERT_EQ(reader->setPropertyData(40, mute(0), 0, nullptr, 4, &muted), 0);
  ASSERT_EQ(reader->getPropertyData(40, mute(0), 0, nullptr, &size, &value), 0);
  EXPECT_EQ(value, 1u);
  // A removed file must also drop the remembered document, or the device would seem to live on.
  std::filesystem::remove(path);
  EXPECT_FALSE(reader->hasProperty(40, mute(0)));
}

// Each write is a read, change and replace of the whole document. If two overlapped, the later one
// would discard the other's entry and the final count would fall below 4 × 10 = 40.
TEST_F(SimulatedAudio, ConcurrentWritersLoseNoWrite) {
  writeState(R"({"devices": [{"id": 40, "uid": "a", "elements": [{"element": 0, "mute": 1}]}]})");
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([i] {
      // Each thread has its own files and audio object, as separate processes would, so nothing in
      // memory is shared to keep the writers apart.
      std::unique_ptr<platform::Files> own = platform::makeSystemFiles();
      std::unique_ptr<AudioObjects> audio = sim::makeSimulatedAudioObjects(*own);
      for (std::uint32_t n = 0; n < 10; ++n) {
        // Values differ between threads and rounds, from 0 to 309, so no write repeats another.
        std::uint32_t value = static_cast<std::uint32_t>(i) * 100 + n;
        audio->setPropertyData(40, mute(0), 0, nullptr, 4, &value);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(sim::loadAudioState(*files).writes.size(), 40u);
}

TEST_F(SimulatedAudio, ReadsNeverWritePastTheByteCount) {
  writeState(R"({"listByteCount": 10, "devices": [{"id": 40, "uid": "a"}, {"id": 41, "uid": "b"},
                 {"id": 42, "uid": "c", "elements": [{"element": 0, "mute": 1, "volume": 0.5}]}]})");
  constexpr std::uint32_t kSentinel = 0xA5A5A5A5;
  std::vector<std::uint32_t> buffer(4, kSentinel);
  // Room for two ids of the three; the sentinels after them must survive.
  std::uint32_t size = 8;
  ASSERT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, buffer.data()), 0);
  EXPECT_THAT(buffer, ElementsAre(40, 41, kSentinel, kSentinel));
  EXPECT_EQ(size, 8u);

  buffer.assign(4, kSentinel);
  // 7 / 4 leaves one whole id, so one is written and the size comes back as 4, the bytes actually
  // used.
  size = 7;  // not a whole id past the first
  ASSERT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, buffer.data()), 0);
  EXPECT_THAT(buffer, ElementsAre(40, kSentinel, kSentinel, kSentinel));
  EXPECT_EQ(size, 4u);

  size = 0;
  // With no room nothing is written, so a null buffer is accepted and the call succeeds.
  EXPECT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, nullptr), 0);
  EXPECT_EQ(size, 0u);

  // Single values are not cut short as the list is: a buffer that is too small is an error and
  // stays untouched. Device 42 has both mute and volume, so the size is what fails.
  const AudioObjectPropertyAddress small[] = {kAlive, mute(0), volume(0), kUID};
  for (const AudioObjectPropertyAddress& address : small) {
    buffer.assign(4, kSentinel);
    // One byte less than needed: 7 for the 8-byte reference, 3 for the four-byte values.
    size = address.mSelector == kAudioDevicePropertyDeviceUID ? 7 : 3;
    EXPECT_EQ(audio->getPropertyData(42, address, 0, nullptr, &size, buffer.data()), sim::kAudioBadPropertySizeError);
    EXPECT_THAT(buffer, ElementsAre(kSentinel, kSentinel, kSentinel, kSentinel));
  }
}

// The size call and the data call fail independently, each by its own status in the document, so
// code that asks for the size and then the data can be tested at either step.
TEST_F(SimulatedAudio, DeviceListCallsFailOnDemand) {
  writeState(R"({"listSizeStatus": -1, "devices": [{"id": 40, "uid": "a"}]})");
  std::uint32_t size = 0;
  EXPECT_EQ(audio->getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size), -1);
  std::uint32_t id = 0;
  size = 4;
  EXPECT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, &id), 0);
  EXPECT_EQ(id, 40u);

  writeState(R"({"listDataStatus": 1852797029, "devices": [{"id": 40, "uid": "a"}]})");
  EXPECT_EQ(audio->getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size), 0);
  id = 0;
  EXPECT_EQ(audio->getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, &id), 1852797029);
  // The failing call leaves the caller's buffer as it was.
  EXPECT_EQ(id, 0u);
}

TEST_F(SimulatedAudio, UnreadableDocumentIsASystemWithoutDevices) {
  // In turn: no JSON, a top level that is not an object, a device list that is not an array, and a
  // list whose entries are each unusable, with a negative id, no UID, no id, or a bare number.
  // Such entries are skipped and the call still succeeds.
  for (const char* text : {"not json", "[1, 2]", R"({"devices": {"id": 40}})",
                           R"({"devices": [{"id": -1, "uid": "a"}, {"id": 40}, {"uid": "b"}, 7]})"}) {
    SCOPED_TRACE(text);
    writeState(text);
    std::uint32_t size = 99;
    EXPECT_EQ(audio->getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);
  }
}

}  // namespace
}  // namespace platform
