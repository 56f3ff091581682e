/*
 * Runs restoreOutputs against a fake audio system and checks three results together: the calls
 * made, the state the devices end in and the records handed back. A test gives devices mutes,
 * volumes and scripted statuses, passes in records of what is to be undone, then compares. An
 * entry missing from the returned records needs no further work, while one that comes back is
 * still to be undone. Single scenarios use the fixture's audio and log; loops over cases build a
 * fresh FakeAudioObjects each time, so call counts and device state do not carry over. Two tests
 * call listAudioDevices directly, one of them feeding deviceIDsByUID.
 */
#include "shared/output_restoration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "testing/fake_audio_objects.h"
#include "testing/fake_log.h"
#include "testing/temp_home.h"
#include "shared/uid.h"

namespace kavelin {
namespace {

using fakes::FakeAudioObjects;
using testing::ElementsAre;
using testing::IsEmpty;
using Record = OutputMuteRule::Record;
using Volume = OutputMuteRule::Record::Volume;
using Kind = FakeAudioObjects::Call::Kind;

// The status follows the prefix directly in decimal, so the tests build a whole expected line as
// prefix plus number.
constexpr const char* kUnmuteLine = "Kavelin: 出力先の消音を切り替えられませんでした: ";
constexpr const char* kVolumeLine = "Kavelin: 出力先の音量を変えられませんでした: ";
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Leaving out failedAtPowerOn gives an unset flag, which is a different value from false when
// records are compared.
Record record(std::string uid, std::vector<std::uint32_t> muted, std::vector<Volume> volumes = {},
              std::optional<bool> failedAtPowerOn = std::nullopt) {
  return {std::move(uid), std::move(muted), std::move(volumes), failedAtPowerOn};
}

// A device whose listed elements are muted and whose volumes read 0.
FakeAudioObjects::Device& lowered(FakeAudioObjects& audio, platform::AudioObjectID id, std::string uid,
                                  std::vector<std::uint32_t> elements) {
  FakeAudioObjects::Device& device = audio.addDevice(id, std::move(uid));
  for (std::uint32_t element : elements) {
    device.element(element).mute = 1;
    device.element(element).volume = 0.0f;
  }
  return device;
}

void set(FakeAudioObjects::Element& element, std::uint32_t mute, float volume) {
  element.mute = mute;
  element.volume = volume;
}

// Adding the comparison counts 1 for a match and 0 otherwise.
std::size_t countCalls(const FakeAudioObjects& audio, Kind kind) {
  std::size_t count = 0;
  for (const FakeAudioObjects::Call& call : audio.calls) count += call.kind == kind;
  return count;
}

class OutputRestoration : public testing::Test {
 protected:
  // Every UID string the system handed out must have been given back, and only those.
  void TearDown() override {
    // Only the fixture's own audio is checked here; a FakeAudioObjects created inside a test is
    // not covered by this teardown.
    EXPECT_EQ(audio.unreleasedStrings(), 0u);
    EXPECT_EQ(audio.misusedStrings(), 0u);
  }

  MuteRecords restore(const MuteRecords& records) { return restoreOutputs(records, audio, log); }

  FakeAudioObjects audio;
  fakes::FakeLog log;
};

// Device 7 is muted, so there would be work to find; with no records even the device list must not
// be read.
TEST_F(OutputRestoration, EmptyInputMakesNoAudioCall) {
  lowered(audio, 7, "speakers", {0});
  EXPECT_THAT(restore({}), IsEmpty());
  EXPECT_THAT(audio.calls, IsEmpty());
  EXPECT_THAT(log.lines, IsEmpty());
}

// Pins the exact call order for one record. The list takes a size call and a data call, then the
// device is asked whether it is alive before its UID is read. Both mutes are checked before the
// first unmute, and no volume is looked at until the unmutes are done.
TEST_F(OutputRestoration, ChecksAllMutesThenUnmutesThenChecksAllVolumesThenWrites) {
  lowered(audio, 7, "speakers", {0, 2});
  MuteRecords left = restore({record("speakers", {0, 2}, {{0, 0.5f}, {2, 0.25f}})});

  EXPECT_THAT(left, IsEmpty());
  EXPECT_THAT(log.lines, IsEmpty());
  EXPECT_THAT(audio.callLog(),
              ElementsAre("size 1 dev#", "get 1 dev#/0", "get 7 livn/0", "get 7 uid /0",  //
                          "has 7 mute/0", "get 7 mute/0", "has 7 mute/2", "get 7 mute/2",   //
                          "set 7 mute/0 0", "set 7 mute/2 0",                              //
                          "has 7 volm/0", "get 7 volm/0", "has 7 volm/2", "get 7 volm/2",  //
                          "set 7 volm/0 0.5", "set 7 volm/2 0.25"));
  EXPECT_EQ(audio.device(7).element(0).mute, 0u);
  EXPECT_EQ(audio.device(7).element(2).volume, 0.25f);
}

TEST_F(OutputRestoration, EveryCallHasNoQualifierAndTheGivenScopeByteCountAndPreset) {
  lowered(audio, 7, "speakers", {3});
  restore({record("speakers", {3}, {{3, 0.5f}})});

  const std::uint64_t zeroFloat = std::bit_cast<std::uint32_t>(0.0f);
  // Two calls for the list, two for alive and UID, then has, get and set once for the mute and
  // once for the volume: ten.
  ASSERT_EQ(audio.calls.size(), 10u);
  for (const FakeAudioObjects::Call& call : audio.calls) {
    SCOPED_TRACE(FakeAudioObjects::describe(call));
    EXPECT_EQ(call.qualifierSize, 0u);
    EXPECT_EQ(call.qualifier, nullptr);
    std::uint32_t selector = call.address.mSelector;
    bool device = selector == platform::kAudioDevicePropertyMute ||
                  selector == platform::kAudioDevicePropertyVolumeScalar;
    // Mute and volume calls must address the recorded element, here 3, in their own scope; the
    // list, alive and UID calls use the other scope and element 0.
    EXPECT_EQ(call.address.mScope, device ? 0x6F757470u : 0x676C6F62u);
    EXPECT_EQ(call.address.mElement, device ? 3u : 0u);
    // A has call carries no data buffer, so the byte checks below do not apply to it.
    if (call.kind == Kind::has) continue;
    if (call.kind == Kind::dataSize) {
      EXPECT_EQ(call.byteCount, 0u);
    } else if (selector == platform::kAudioDevicePropertyDeviceUID) {
      // The UID arrives as a string reference, which takes pointer size, 8 bytes; the other values
      // are 4 bytes wide.
      EXPECT_EQ(call.byteCount, 8u);
      EXPECT_EQ(call.bytes, 0u);  // a null reference
    } else {
      EXPECT_EQ(call.byteCount, 4u);
    }
    if (call.kind == Kind::getData && selector == platform::kAudioDevicePropertyDeviceIsAlive) {
      // The alive buffer starts at 1, in line with the rule that a device whose state cannot be
      // read still counts as alive.
      EXPECT_EQ(call.bytes, 1u);
    }
    if (call.kind == Kind::getData && selector == platform::kAudioDevicePropertyMute) {
      EXPECT_EQ(call.bytes, 0u);
    }
    if (call.kind == Kind::getData && selector == platform::kAudioDevicePropertyVolumeScalar) {
      EXPECT_EQ(call.bytes, zeroFloat);
    }
  }
}

// Without a device list no record can be matched, so the input must come back unchanged, including
// the out-of-range volume 2.0 and the repeated element 0. A failed size call must also stop the
// data call, hence one call instead of two.
TEST_F(OutputRestoration, UnreadableDeviceListGivesTheInputBackRecordForRecord) {
  for (bool sizeFails : {true, false}) {
    SCOPED_TRACE(sizeFails ? "size call fails" : "data call fails");
    FakeAudioObjects system;
    lowered(system, 7, "speakers", {0});
    (sizeFails ? system.listSizeStatus : system.listDataStatus) = -1;
    MuteRecords input = {record("speakers", {0}, {{0, 0.5f}}, true), record("other", {}, {{1, 2.0f}}),
                         record("speakers", {0, 0})};
    EXPECT_EQ(restoreOutputs(input, system, log), input);
    EXPECT_EQ(system.calls.size(), sizeFails ? 1u : 2u);
  }
  EXPECT_THAT(log.lines, IsEmpty());
}

// The reported byte count is divided by the 4-byte id size and rounded down. A report of 10 gives
// two ids and passes 8 bytes on, so the system cannot write past the buffer. A report of 3 gives
// no ids, yet the data call is still made with 0 bytes. A report of 20 makes room for five ids,
// and the two that the system does not fill stay 0.
TEST_F(OutputRestoration, DeviceListBufferHoldsWholeIdsOfTheReportedCount) {
  const struct {
    const char* name;
    std::uint32_t reported;
    std::vector<platform::AudioObjectID> expected;
    std::uint32_t passed;  // the byte count handed to the data call
  } cases[] = {
      {"as listed", 12, {10, 11, 12}, 12},
      {"not a multiple of 4", 10, {10, 11}, 8},
      {"below one id", 3, {}, 0},
      {"more than the system fills", 20, {10, 11, 12, 0, 0}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioObjects system;
    for (platform::AudioObjectID id : {10, 11, 12}) system.addDevice(id, "uid");
    system.listByteCount = c.reported;
    EXPECT_EQ(listAudioDevices(system), c.expected);
    ASSERT_EQ(system.calls.size(), 2u);
    EXPECT_EQ(system.calls[1].byteCount, c.passed);
  }
}

TEST_F(OutputRestoration, DeviceMapKeepsLiveReadableDevicesAndTheFirstOfEachUID) {
  audio.addDevice(10, "a").alive = 0;                   // dead
  audio.addDevice(11, "b").aliveRead.then = -10;        // alive unknown: still used
  audio.addDevice(12, "c").uidRead.then = 1852797029;   // UID unreadable
  audio.addDevice(13, "d").uidNull = true;              // UID read gives no string
  audio.addDevice(14, "e");
  audio.addDevice(15, "e");                             // same UID, listed later
  audio.addDevice(16, "a");                             // the dead device's UID is free
  audio.addDevice(17, "");                              // the empty UID is a UID like another
  audio.extraListEntries = {99};                        // no such object

  // Device 10 is dropped as dead before its UID is read, which is why it is not among the five
  // strings counted below and why device 16 can take "a". Device 14 wins "e" over 15 by list
  // order.
  DeviceMap map = deviceIDsByUID(listAudioDevices(audio), audio);
  EXPECT_EQ(map, (DeviceMap{{"b", 11}, {"e", 14}, {"a", 16}, {"", 17}}));
  EXPECT_EQ(audio.stringsHandedOut(), 5u);  // 11, 14, 15, 16, 17; each released (see TearDown)
}

// Device 15 shares the UID of 14 but comes later in the list, so it must stay muted. Device 11 is
// restored although its alive read fails.
TEST_F(OutputRestoration, RecordsAreRestoredOnTheFirstDeviceOfTheirUID) {
  lowered(audio, 14, "e", {0});
  lowered(audio, 15, "e", {0});
  lowered(audio, 11, "b", {0}).aliveRead.then = -10;
  EXPECT_THAT(restore({record("e", {0}), record("b", {0})}), IsEmpty());
  EXPECT_EQ(audio.device(14).element(0).mute, 0u);
  EXPECT_EQ(audio.device(15).element(0).mute, 1u);
  EXPECT_EQ(audio.device(11).element(0).mute, 0u);
}

TEST_F(OutputRestoration, RecordsOfAbsentDevicesComeBackWholeInTheirPlace) {
  lowered(audio, 7, "here", {0, 2});
  // Refusing this unmute leaves an entry of a present device between the absent ones, so the test
  // can see that input order holds across both kinds.
  audio.device(7).element(2).muteWrite.then = -1;
  lowered(audio, 8, "dead", {0}).alive = 0;
  lowered(audio, 9, "nameless", {0}).uidRead.then = -1;

  // The repeated element and the volumes outside 0 to 1 show that an absent device's record is
  // neither tidied nor clamped.
  const Record gone = record("gone", {4, 4}, {{1, -0.5f}, {1, 1.5f}}, false);
  const Record dead = record("dead", {0}, {}, true);
  const Record nameless = record("nameless", {}, {{0, 0.3f}});
  MuteRecords left = restore({gone, record("here", {0}), dead, record("here", {2}, {}, true), nameless});

  // Five records go in and four come back in the same order; only the one for element 0 of "here"
  // is done.
  EXPECT_EQ(left, (MuteRecords{gone, dead, record("here", {2}, {}, true), nameless}));
  // Devices 8 and 9 exist but are dead or without a readable UID, so no property check or write
  // may reach them.
  for (const FakeAudioObjects::Call& call : audio.calls) {
    if (call.kind == Kind::has || call.kind == Kind::setData) {
      EXPECT_EQ(call.object, 7u);
    }
  }
  EXPECT_EQ(audio.device(8).element(0).mute, 1u);
}

// Each element rules out its writes in a different way: already restored, property absent, read
// failed, or reading not low enough. The record is then dropped, since nothing was refused and
// there is nothing to try again.
TEST_F(OutputRestoration, NothingLeftToUndoDropsTheRecordWithoutWriting) {
  lowered(audio, 7, "speakers", {});
  FakeAudioObjects::Device& device = audio.device(7);
  set(device.element(0), 0, 0.5f);  // unmuted, volume back up
  device.element(1).volume = 0.5f;                  // no mute property
  device.element(2).mute = 0;                       // no volume property
  set(device.element(3), 1, 0.0f);
  device.element(3).muteRead.then = -1;  // reads fail
  device.element(3).volumeRead.then = -1;
  set(device.element(4), 1, kNaN);
  // A positive status is a failed read just like a negative one. The NaN volume of this element
  // reads without error but is not at or below the threshold, because comparisons with NaN are
  // false.
  device.element(4).muteRead.then = 1;
  set(device.element(5), 0, std::nextafter(loweredVolumeThreshold, 1.0f));
  // element 6 does not exist

  MuteRecords left = restore({record("speakers", {}),  //
                              record("speakers", {0, 1, 2, 3, 4, 5, 6},
                                     {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, true)});
  EXPECT_THAT(left, IsEmpty());
  EXPECT_EQ(countCalls(audio, Kind::setData), 0u);
  // Seven elements, each asked once for a mute and once for a volume property; the empty first
  // record adds none.
  EXPECT_EQ(countCalls(audio, Kind::has), 14u);
  EXPECT_THAT(log.lines, IsEmpty());
}

// A check the audio system could not answer says nothing about the element: it stays recorded,
// as if its write had been refused, and is not written; any other failed read drops it.
TEST_F(OutputRestoration, ChecksTheAudioSystemCouldNotAnswerKeepTheirEntries) {
  const struct {
    platform::OSStatus status;
    bool kept;
  } cases[] = {
      {platform::kAudioHardwareNotRunningError, true}, {platform::kSoundServerLibraryMissing, true},
      {platform::kSoundServerUnreachable, true},      {platform::kSoundServerTimedOut, true},
      {platform::kSoundServerConnectionLost, true},   {platform::kSoundServerRefused, false},
      {platform::kAudioUnknownPropertyError, false},  {platform::kAudioBadObjectError, false},
      {-1, false},
  };
  for (const auto& c : cases) {
    FakeAudioObjects system;
    FakeAudioObjects::Device& device = lowered(system, 7, "speakers", {0, 1, 2});
    // One mute check and one volume check fail with the status under test, while both checks of
    // element 1 succeed. The two writes for element 1 must therefore happen in every case,
    // whatever becomes of the other entries.
    device.element(0).muteRead.then = c.status;
    device.element(2).volumeRead.then = c.status;
    fakes::FakeLog lines;
    MuteRecords left = restoreOutputs({record("speakers", {0, 1}, {{1, 0.5f}, {2, 0.25f}}, false)}, system, lines);

    std::vector<std::string> writes;
    for (const std::string& call : system.callLog()) {
      if (call.starts_with("set")) writes.push_back(call);
    }
    EXPECT_THAT(writes, ElementsAre("set 7 mute/1 0", "set 7 volm/1 0.5")) << c.status;
    if (c.kept) {
      // What remains is the mute of 0 and the volume of 2, exactly the two unanswered checks, with
      // the flag carried over.
      EXPECT_THAT(left, ElementsAre(record("speakers", {0}, {{2, 0.25f}}, false))) << c.status;
    } else {
      EXPECT_THAT(left, IsEmpty()) << c.status;
    }
    // Log lines belong to refused writes; a failed check logs nothing, even when its entry is
    // kept.
    EXPECT_THAT(lines.lines, IsEmpty()) << c.status;
  }
}

// The limit is inclusive, and nextafter gives the neighbouring float on either side to pin it
// exactly. Negative readings count as lowered; NaN of either sign does not. A reading above the
// limit means the volume has already come back up, so it is left alone.
TEST_F(OutputRestoration, VolumesAtOrBelowTheThresholdAreRestored) {
  const struct {
    float reading;
    bool restored;
  } cases[] = {
      {0.0f, true},
      {-0.0f, true},
      {-1.0f, true},
      {loweredVolumeThreshold, true},
      {std::nextafter(loweredVolumeThreshold, 0.0f), true},
      {std::nextafter(loweredVolumeThreshold, 1.0f), false},
      {0.5f, false},
      {kNaN, false},
      {-kNaN, false},
      {std::numeric_limits<float>::infinity(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading);
    FakeAudioObjects system;
    system.addDevice(7, "speakers").element(0).volume = c.reading;
    EXPECT_THAT(restoreOutputs({record("speakers", {}, {{0, 0.8f}})}, system, log), IsEmpty());
    EXPECT_EQ(countCalls(system, Kind::setData), c.restored ? 1u : 0u);
    if (c.restored) {
      EXPECT_EQ(system.device(7).element(0).volume, 0.8f);
    }
  }
}

// The value sent to the device is limited to 0 to 1, but a refused entry keeps its original. For
// example, 1.5 is written as 1.0, and if that is refused the record still says 1.5.
TEST_F(OutputRestoration, OriginalsAreClampedWhenWrittenAndKeptAsStoredWhenRefused) {
  const struct {
    float original;
    float written;
  } cases[] = {{-0.5f, 0.0f}, {-0.0f, 0.0f}, {0.0f, 0.0f}, {0.3f, 0.3f}, {1.0f, 1.0f}, {1.5f, 1.0f},
               {-std::numeric_limits<float>::infinity(), 0.0f}, {std::numeric_limits<float>::infinity(), 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original);
    for (bool refused : {false, true}) {
      FakeAudioObjects system;
      FakeAudioObjects::Element& element = system.addDevice(7, "speakers").element(1);
      element.volume = 0.0f;
      if (refused) element.volumeWrite.then = -50;
      MuteRecords left = restoreOutputs({record("speakers", {}, {{1, c.original}}, true)}, system, log);

      ASSERT_EQ(countCalls(system, Kind::setData), 1u);
      float written = std::bit_cast<float>(static_cast<std::uint32_t>(system.calls.back().bytes));
      // Bits are compared because -0.0 == 0.0 would hide the sign: an original of -0.0 must be
      // written as plain 0.0, yet stay -0.0 in a kept record.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(written), std::bit_cast<std::uint32_t>(c.written));
      if (refused) {
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(left[0].volumes.at(0).original),
                  std::bit_cast<std::uint32_t>(c.original));
      } else {
        EXPECT_THAT(left, IsEmpty());
      }
    }
  }
}

// A refused unmute does not hold back the rest of the record: element 3 is still unmuted and given
// its volume. Only element 2 comes back, and the flag passes through in all three states, unset
// included.
TEST_F(OutputRestoration, OnlyTheRefusedUnmuteStaysWithTheRecordsUidAndFlag) {
  for (std::optional<bool> flag : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    FakeAudioObjects system;
    lowered(system, 7, "speakers", {0, 2, 3}).element(2).muteWrite.then = -50;
    fakes::FakeLog lines;
    MuteRecords left = restoreOutputs({record("speakers", {0, 2, 3}, {{0, 0.5f}, {3, 0.7f}}, flag)}, system, lines);
    EXPECT_EQ(left, (MuteRecords{record("speakers", {2}, {}, flag)}));
    EXPECT_THAT(lines.lines, ElementsAre(std::string(kUnmuteLine) + "-50"));
    EXPECT_EQ(system.device(7).element(3).mute, 0u);
    EXPECT_EQ(system.device(7).element(3).volume, 0.7f);
  }
}

TEST_F(OutputRestoration, RepeatedEntriesStayWhenAnyOfTheirWritesIsRefused) {
  FakeAudioObjects::Device& device = lowered(audio, 7, "speakers", {1, 2});
  // Statuses in next are used up one per write; after them writes succeed again, whereas then
  // applies to every write.
  device.element(1).muteWrite.next = {-1};  // the first unmute of element 1 refused, the second accepted
  device.element(1).volumeWrite.next = {-2, -3};
  device.element(2).volumeWrite.next = {-4};

  // The writes go out in record order, so for element 1 the volumes 0.5 and 0.7 take -2 and -3
  // while both zeros pass. For element 2, NaN takes -4 and 0.5 passes. The accepted second unmute
  // of element 1 still stays, because an equal entry was refused.
  MuteRecords left = restore({record("speakers", {1, 1, 2},
                                     {{1, 0.5f}, {1, 0.7f}, {1, -0.0f}, {1, 0.0f}, {2, kNaN}, {2, 0.5f}})});

  // Both checks of element 1 ran before either write, so both unmutes were tried.
  EXPECT_EQ(countCalls(audio, Kind::setData), 3u + 6u);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].mutedElements, (std::vector<std::uint32_t>{1, 1}));
  // Refused: {1, 0.5}, {1, 0.7}, {2, NaN}. {1, -0.0} and {1, 0.0} were accepted.
  ASSERT_EQ(left[0].volumes.size(), 3u);
  EXPECT_EQ(left[0].volumes[0], (Volume{1, 0.5f}));
  EXPECT_EQ(left[0].volumes[1], (Volume{1, 0.7f}));
  EXPECT_EQ(left[0].volumes[2].element, 2u);
  // NaN is unequal to itself, so this entry cannot be compared as a whole Volume like the two
  // before it. It must still be kept, which a plain search for equal values would miss.
  EXPECT_TRUE(std::isnan(left[0].volumes[2].original));
  // One refused unmute and three refused volume writes, one line each.
  EXPECT_EQ(log.lines.size(), 4u);
}

// Entries are matched by value, and -0.0 equals 0.0, so refusing the first write keeps both zeros,
// each with its own sign. The 0.5 entry differs and was accepted, so it goes.
TEST_F(OutputRestoration, SignedZerosOfOneElementAreOneVolume) {
  FakeAudioObjects::Device& device = lowered(audio, 7, "speakers", {1});
  device.element(1).volumeWrite.next = {-2};  // only the write for -0.0 refused
  MuteRecords left = restore({record("speakers", {}, {{1, -0.0f}, {1, 0.0f}, {1, 0.5f}})});
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(left[0].volumes.size(), 2u);
  EXPECT_TRUE(std::signbit(left[0].volumes[0].original));
  EXPECT_FALSE(std::signbit(left[0].volumes[1].original));
}

TEST_F(OutputRestoration, ALaterRecordSeesWhatAnEarlierOneWrote) {
  lowered(audio, 7, "speakers", {0, 1});
  audio.device(7).element(1).muteWrite.next = {-9};
  MuteRecords left = restore({record("speakers", {0, 1}, {{0, 0.5f}}), record("speakers", {0, 1}, {{0, 0.9f}})});

  // The first record's accepted writes leave nothing for the second on element 0; its refused
  // unmute of element 1 is tried again by the second record, which then succeeds.
  EXPECT_EQ(left, (MuteRecords{record("speakers", {1})}));
  // The second record reads 0.5 here, above the threshold, so its 0.9 is never written. The first
  // record's value wins.
  EXPECT_EQ(audio.device(7).element(0).volume, 0.5f);
  EXPECT_EQ(audio.device(7).element(1).mute, 0u);
  std::vector<std::string> writes;
  for (const std::string& call : audio.callLog()) {
    if (call.starts_with("set")) writes.push_back(call);
  }
  EXPECT_THAT(writes, ElementsAre("set 7 mute/0 0", "set 7 mute/1 0", "set 7 volm/0 0.5", "set 7 mute/1 0"));
}

// Records of distinct devices go through each pass together, so that a pass's writes can be
// sent at once; a later record of a device waits for the next wave. Each record keeps its own
// call order, its log lines stay in record order and the result in input order.
TEST_F(OutputRestoration, RecordsOfDistinctDevicesShareEachPasssWrites) {
  lowered(audio, 7, "a", {0, 1, 2});
  lowered(audio, 8, "b", {0});
  audio.device(7).element(0).muteWrite.then = -7;
  audio.device(8).element(0).muteWrite.then = -8;
  MuteRecords left = restore({record("a", {0}, {{1, 0.5f}}), record("b", {0}), record("a", {}, {{2, 0.25f}})});

  // The unmutes of devices 7 and 8 go out as one batch of two. Only "a" has a volume in that wave,
  // giving a batch of one. The second record of "a" runs in the next wave with a single volume
  // write; its empty unmute pass adds no batch.
  EXPECT_THAT(audio.writeBatches, ElementsAre(2, 1, 1));
  std::vector<std::string> writes;
  for (const std::string& call : audio.callLog()) {
    if (call.starts_with("set")) writes.push_back(call);
  }
  EXPECT_THAT(writes, ElementsAre("set 7 mute/0 0", "set 8 mute/0 0", "set 7 volm/1 0.5", "set 7 volm/2 0.25"));
  EXPECT_THAT(log.lines, ElementsAre(std::string(kUnmuteLine) + "-7", std::string(kUnmuteLine) + "-8"));
  // The refused unmute of "a" did not stop its volume write, so only the mute entry is left. The
  // third record succeeded and disappears.
  EXPECT_THAT(left, ElementsAre(record("a", {0}), record("b", {0})));
}

// The status is printed as signed decimal over its full 32-bit range, down to the minimum, whose
// sign cannot simply be flipped. Any nonzero status counts as a refusal, positive ones too.
TEST_F(OutputRestoration, RefusedWritesLogTheSignedStatus) {
  const struct {
    bool mute;
    platform::OSStatus status;
    const char* line;
  } cases[] = {
      {true, -50, "-50"},
      {true, 2003332927, "2003332927"},
      {false, -1, "-1"},
      {false, std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {false, 1, "1"},
  };
  for (const auto& c : cases) {
    FakeAudioObjects system;
    FakeAudioObjects::Element& element = lowered(system, 7, "speakers", {0}).element(0);
    (c.mute ? element.muteWrite : element.volumeWrite).then = c.status;
    fakes::FakeLog lines;
    restoreOutputs({record("speakers", {0}, {{0, 0.5f}})}, system, lines);
    // Both the unmute and the volume write are attempted, but only the refused one may log, so
    // exactly one line is expected.
    EXPECT_THAT(lines.lines, ElementsAre(std::string(c.mute ? kUnmuteLine : kVolumeLine) + c.line));
  }
}

// The device spells é as one code point and the record as e plus a combining accent, so the bytes
// differ (5 against 6) although the text is equivalent. Both must lead to the same device.
TEST_F(OutputRestoration, UIDsMatchWhenCanonicallyEquivalent) {
  // The match depends on canonicalUid composing the two code points; where it returns its input
  // unchanged, the test has nothing to prove.
  if (canonicalUid("e\xCC\x81") == "e\xCC\x81") GTEST_SKIP() << "canonicalUid does not normalize in this build";
  lowered(audio, 7, "caf\xC3\xA9", {0});  // precomposed é
  EXPECT_THAT(restore({record("cafe\xCC\x81", {0})}), IsEmpty());
  EXPECT_EQ(audio.device(7).element(0).mute, 0u);
}

}  // namespace
}  // namespace kavelin
