/*
 * Holds the built sound-server module to what a real server says, by acting on one side and
 * looking at the other. The usual path is to start a server with named sinks, check that it is
 * ready, set a state with pactl, make a client, then read or write through the client and compare
 * with the server's own record of the sink. Small helpers wrap the untyped property calls, which
 * take a size and a pointer. Two tests run with no server at all, to see how the failure is
 * reported. A client that has lost its server keeps failing, so a test that needs a working one
 * again makes a new client.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "platform/audio_objects.h"
#include "testing/fake_log.h"
#include "testing/sound_server.h"
#include "testing/temp_home.h"

#ifndef KAVELIN_PULSE_MODULE
#error "KAVELIN_PULSE_MODULE must name the built sound-server module"
#endif

namespace platform {
namespace {

using testing::ElementsAre;
using testing_support::NullSink;
using testing_support::SoundServer;
using Clock = std::chrono::steady_clock;

constexpr AudioObjectPropertyAddress kDevices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kAlive{kAudioDevicePropertyDeviceIsAlive, kAudioObjectPropertyScopeGlobal, 0};
constexpr AudioObjectPropertyAddress kUID{kAudioDevicePropertyDeviceUID, kAudioObjectPropertyScopeGlobal, 0};
// The server's resolution: PA_VOLUME_NORM is 65536.
constexpr double kStep = 1.0 / 65536;

// The tests expect a mute only at element 0, the whole sink; a channel's own mute is an unknown
// property.
AudioObjectPropertyAddress mute(std::uint32_t element) {
  return {kAudioDevicePropertyMute, kAudioDevicePropertyScopeOutput, element};
}
// Element 0 stands for the whole sink and element n for its nth channel, so a sink with two
// channels has elements 0 to 2.
AudioObjectPropertyAddress volume(std::uint32_t element) {
  return {kAudioDevicePropertyVolumeScalar, kAudioDevicePropertyScopeOutput, element};
}

// Gives no log. The tests that check the logged lines call makeSystemAudioObjects themselves with
// a FakeLog.
std::unique_ptr<AudioObjects> soundServer() { return makeSystemAudioObjects(KAVELIN_PULSE_MODULE); }

struct DeviceList {
  OSStatus status = 0;
  std::vector<AudioObjectID> ids;
};

// Asks for the size first and makes room for that many ids, so 8 bytes give two ids of 4 bytes. A
// failed size request returns before the data is asked for; the status is then that of the first
// call that failed.
DeviceList devices(AudioObjects& audio) {
  DeviceList list;
  std::uint32_t size = 0;
  list.status = audio.getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size);
  if (list.status != 0) return list;
  list.ids.resize(size / sizeof(AudioObjectID));
  list.status = audio.getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, list.ids.data());
  return list;
}

// The string reference belongs to the caller, so it is released here, after its text has been
// copied out. A failed read and a null string both give nullopt.
std::optional<std::string> uid(AudioObjects& audio, AudioObjectID device) {
  AudioStringRef string = nullptr;
  std::uint32_t size = sizeof string;
  if (audio.getPropertyData(device, kUID, 0, nullptr, &size, &string) != 0 || string == nullptr) return std::nullopt;
  std::string text = audio.stringValue(string);
  audio.release(string);
  return text;
}

// The size sent is that of T, so the variable must have the property's own width: std::uint32_t
// for mute and alive, float for volume.
template <typename T>
OSStatus read(AudioObjects& audio, AudioObjectID device, const AudioObjectPropertyAddress& address, T& value) {
  std::uint32_t size = sizeof value;
  return audio.getPropertyData(device, address, 0, nullptr, &size, &value);
}

// T is deduced from the argument, which is why callers write 0.5f and std::uint32_t{0}. A plain
// 0.5 would be a double and send 8 bytes instead of 4.
template <typename T>
OSStatus write(AudioObjects& audio, AudioObjectID device, const AudioObjectPropertyAddress& address, T value) {
  return audio.setPropertyData(device, address, 0, nullptr, sizeof value, &value);
}

// The -1 lies outside the range of volumes, so a read that fails cannot pass a later comparison by
// chance.
float volumeOf(AudioObjects& audio, AudioObjectID device, std::uint32_t element) {
  float value = -1;
  EXPECT_EQ(read(audio, device, volume(element), value), 0) << "element " << element;
  return value;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

TEST(SoundServerAudio, MapsSinksToDevicesAndChannelsToElements) {
  // A name as long as a desktop's: longer than a string keeps without allocating.
  const std::string name = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  SoundServer server({{name, 2}, {"second", 3}});
  ASSERT_TRUE(server.ready());
  // A sink's index on the server is the device id expected from the client, so it is looked up and
  // not assumed.
  const int first = server.sinkIndex(name);
  const int second = server.sinkIndex("second");
  // The channels differ on purpose: 19661 / 65536 is about 0.3 and 39322 / 65536 about 0.6. With
  // equal channels, element 0 could not be told from element 1.
  server.pactl({"set-sink-volume", name, "19661", "39322"});
  server.pactl({"set-sink-mute", "second", "1"});
  std::unique_ptr<AudioObjects> audio = soundServer();

  DeviceList list = devices(*audio);
  ASSERT_EQ(list.status, 0);
  EXPECT_THAT(list.ids, ElementsAre(AudioObjectID(first), AudioObjectID(second)));
  EXPECT_EQ(uid(*audio, first), name);
  EXPECT_EQ(uid(*audio, second), "second");
  // 7 is neither answer the property can give, so a call that returned 0 without filling the value
  // would be seen.
  std::uint32_t alive = 7;
  EXPECT_EQ(read(*audio, first, kAlive, alive), 0);
  EXPECT_EQ(alive, 1u);

  // Element 0 is the loudest channel; elements 1 and 2 the channels in the map's order.
  EXPECT_NEAR(volumeOf(*audio, first, 0), 39322 * kStep, 1e-6);
  // The tolerance of 1e-6 is finer than one step of the server, about 1.5e-5, so the value must
  // come from exactly this step.
  EXPECT_NEAR(volumeOf(*audio, first, 1), 19661 * kStep, 1e-6);
  EXPECT_NEAR(volumeOf(*audio, first, 2), 39322 * kStep, 1e-6);
  std::uint32_t muted = 7;
  EXPECT_EQ(read(*audio, second, mute(0), muted), 0);
  EXPECT_EQ(muted, 1u);
  EXPECT_EQ(read(*audio, first, mute(0), muted), 0);
  EXPECT_EQ(muted, 0u);

  // Presence depends on the device, the scope and the element together. Element 3 exists on the
  // sink with three channels and not on the one with two, and a mute asked for in the global scope
  // is absent though the output scope has one.
  const struct {
    AudioObjectID device;
    AudioObjectPropertyAddress address;
    bool present;
  } properties[] = {
      {AudioObjectID(first), mute(0), true},   {AudioObjectID(first), mute(1), false},
      {AudioObjectID(first), volume(2), true}, {AudioObjectID(first), volume(3), false},
      {AudioObjectID(second), volume(3), true}, {AudioObjectID(second), volume(4), false},
      {AudioObjectID(first), {kAudioDevicePropertyMute, kAudioObjectPropertyScopeGlobal, 0}, false},
      {AudioObjectID(first), kUID, true},      {AudioObjectID(second + 10), kAlive, false},
  };
  for (const auto& property : properties) {
    EXPECT_EQ(audio->hasProperty(property.device, property.address), property.present)
        << "device " << property.device << " element " << property.address.mElement;
  }
  // What hasProperty calls absent must also be refused by a read, with the status for an unknown
  // property.
  float ignored = 0;
  EXPECT_EQ(read(*audio, first, volume(3), ignored), kAudioUnknownPropertyError);
  EXPECT_EQ(read(*audio, first, mute(1), muted), kAudioUnknownPropertyError);
}

TEST(SoundServerAudio, WritesReachTheServerAndReadBackToItsResolution) {
  SoundServer server({{"speaker", 2}, {"quiet", 2}});
  ASSERT_TRUE(server.ready());
  const AudioObjectID speaker = server.sinkIndex("speaker");
  const AudioObjectID quiet = server.sinkIndex("quiet");
  server.pactl({"set-sink-mute", "speaker", "1"});
  // Channel 1 starts at half of channel 2, the balance that a write to the whole sink has to keep.
  server.pactl({"set-sink-volume", "speaker", "16384", "32768"});
  server.pactl({"set-sink-volume", "quiet", "0", "0"});
  std::unique_ptr<AudioObjects> audio = soundServer();

  EXPECT_EQ(write(*audio, speaker, mute(0), std::uint32_t{0}), 0);
  EXPECT_FALSE(server.sink("speaker").mute);
  // The whole sink keeps its balance: the loudest channel gets the value, the other half of it.
  EXPECT_EQ(write(*audio, speaker, volume(0), 0.8f), 0);
  // 0.8 * 65536 is 52428.8, rounded to 52429 for the louder channel; half of 52428.8 is 26214.4,
  // rounded to 26214.
  EXPECT_THAT(server.sink("speaker").volume, ElementsAre(26214, 52429));
  EXPECT_NEAR(volumeOf(*audio, speaker, 0), 0.8, kStep);
  // All at zero: no balance to keep, every channel gets the value.
  EXPECT_EQ(write(*audio, quiet, volume(0), 0.5f), 0);
  EXPECT_THAT(server.sink("quiet").volume, ElementsAre(32768, 32768));
  // One channel alone.
  EXPECT_EQ(write(*audio, quiet, volume(2), 0.3f), 0);
  // 0.3 * 65536 is 19660.8, rounded to 19661. Channel 1 stays at 32768 from the write before.
  EXPECT_THAT(server.sink("quiet").volume, ElementsAre(32768, 19661));
  EXPECT_NEAR(volumeOf(*audio, quiet, 2), 0.3, kStep);
  // 19661 / 65536 is about 0.300003, which differs from 0.3f. Equality would mean that the client
  // had handed back the written value.
  EXPECT_NE(volumeOf(*audio, quiet, 2), 0.3f) << "read back as the server holds it, not as written";
  EXPECT_EQ(write(*audio, quiet, mute(0), std::uint32_t{1}), 0);
  EXPECT_TRUE(server.sink("quiet").mute);
}

// Writes handed over together are sent together, and each gives its own status; two volume
// writes to one sink both count, the second made on what the first left.
TEST(SoundServerAudio, WritesTogetherEachGiveTheirOwnStatus) {
  SoundServer server({{"speaker", 2}, {"headset", 2}});
  ASSERT_TRUE(server.ready());
  const AudioObjectID speaker = server.sinkIndex("speaker");
  const AudioObjectID headset = server.sinkIndex("headset");
  server.pactl({"set-sink-mute", "speaker", "1"});
  server.pactl({"set-sink-mute", "headset", "1"});
  // Both channels start at zero, so a volume write that failed to build on the one before it would
  // put the other channel back to 0.
  server.pactl({"set-sink-volume", "headset", "0", "0"});
  std::unique_ptr<AudioObjects> audio = soundServer();
  ASSERT_EQ(devices(*audio).status, 0);

  const std::uint32_t unmuted = 0;
  const float low = 0.25f, high = 0.5f, nan = std::numeric_limits<float>::quiet_NaN();
  // Each entry is device, address, size in bytes and a pointer to the value. Good entries stand
  // between refused ones, so that a refusal which stopped the batch, or spilled over to its
  // neighbours, would show.
  const PropertyWrite writes[] = {
      {speaker, mute(0), 4, &unmuted},    {speaker + 100, mute(0), 4, &unmuted}, {headset, volume(1), 4, &low},
      {headset, volume(3), 4, &high},     {headset, volume(2), 4, &high},        {headset, volume(1), 4, &nan},
      {headset, mute(0), 2, &unmuted},    {headset, mute(0), 4, &unmuted},
  };
  OSStatus statuses[std::size(writes)];
  audio->setPropertyDataEach(writes, std::size(writes), statuses);
  // The statuses follow the order of the entries: the unknown device, the channel 3 that the sink
  // lacks, the NaN and the size of 2 each fail in their own place, and the last entry still
  // succeeds.
  EXPECT_THAT(statuses, ElementsAre(0, kAudioBadObjectError, 0, kAudioUnknownPropertyError, 0,
                                    kAudioIllegalOperationError, kAudioBadPropertySizeError, 0));
  EXPECT_FALSE(server.sink("speaker").mute);
  EXPECT_FALSE(server.sink("headset").mute);
  // 0.25 and 0.5 of 65536. The NaN came after the 0.25 for the same channel and must not have
  // disturbed it.
  EXPECT_THAT(server.sink("headset").volume, ElementsAre(16384, 32768));
  EXPECT_NEAR(volumeOf(*audio, headset, 1), 0.25, kStep) << "read after the writes";
}

TEST(SoundServerAudio, RefusedWritesGiveTheirStatusAndChangeNothing) {
  SoundServer server({{"speaker", 2}, {"removed", 2}});
  ASSERT_TRUE(server.ready());
  const AudioObjectID removed = server.sinkIndex("removed");
  server.pactl({"set-sink-mute", "removed", "1"});
  std::unique_ptr<AudioObjects> audio = soundServer();
  // The list and the read below make the client know the sink before it is taken away, so the
  // writes are for a device it has seen.
  ASSERT_EQ(devices(*audio).ids.size(), 2u);
  std::uint32_t muted = 0;
  ASSERT_EQ(read(*audio, removed, mute(0), muted), 0);

  // Gone between the list and the write: the server itself answers that it has no such sink.
  server.pactl({"unload-module", "module-null-sink"});
  // Unloading by module name takes both sinks away, so the speaker is loaded anew. Its index need
  // not be the old one and is asked for again.
  server.pactl({"load-module", "module-null-sink", "sink_name=speaker", "channels=2"});
  const AudioObjectID again = server.sinkIndex("speaker");
  EXPECT_EQ(write(*audio, removed, mute(0), std::uint32_t{0}), kAudioBadObjectError);
  EXPECT_EQ(write(*audio, removed, volume(0), 0.5f), kAudioBadObjectError);
  std::uint32_t alive = 7;
  // Whether a device is alive can still be read once it is gone: the call succeeds and the value
  // is 0. Its writes give an error, and its name is no longer to be had.
  EXPECT_EQ(read(*audio, removed, kAlive, alive), 0);
  EXPECT_EQ(alive, 0u);
  EXPECT_EQ(uid(*audio, removed), std::nullopt);

  // Two unequal volumes that no write below asks for, so any refused write that got through would
  // change them.
  server.pactl({"set-sink-volume", "speaker", "1000", "2000"});
  // Refused before they reach the server.
  EXPECT_EQ(write(*audio, again, mute(1), std::uint32_t{0}), kAudioUnknownPropertyError) << "a channel's mute";
  EXPECT_EQ(write(*audio, again, volume(3), 0.5f), kAudioUnknownPropertyError) << "a channel the sink lacks";
  EXPECT_EQ(write(*audio, again, volume(0), std::numeric_limits<float>::quiet_NaN()), kAudioIllegalOperationError);
  // Two bytes are too few for a float. The size alone decides here, so the pointer may be to any
  // readable variable.
  EXPECT_EQ(audio->setPropertyData(again, volume(0), 0, nullptr, 2, &alive), kAudioBadPropertySizeError);
  EXPECT_THAT(server.sink("speaker").volume, ElementsAre(1000, 2000));
  EXPECT_FALSE(server.sink("speaker").mute);
}

// Refused connections are tried again within the one wait, then every call fails at once. A
// property is not said to be missing when the server could not be asked: the read says why.
TEST(SoundServerAudio, NoServerFailsTheDeviceListWithinTheWait) {
  ::setenv("PULSE_SERVER", ("unix:" + testing_support::testRoot() + "/runtime/pulse/native").c_str(), 1);
  fakes::FakeLog log;
  std::unique_ptr<AudioObjects> audio = makeSystemAudioObjects(KAVELIN_PULSE_MODULE, &log);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(devices(*audio).status, kSoundServerUnreachable);
  EXPECT_LT(seconds(start), 10.0);
  // The clock starts again after the first failure, so the half second covers only the calls made
  // once the server is known to be absent.
  Clock::time_point later = Clock::now();
  std::uint32_t muted = 0;
  EXPECT_TRUE(audio->hasProperty(0, mute(0)));
  EXPECT_EQ(read(*audio, 0, mute(0), muted), kSoundServerUnreachable);
  EXPECT_EQ(write(*audio, 0, mute(0), std::uint32_t{0}), kSoundServerUnreachable);
  EXPECT_LT(seconds(later), 0.5) << "a second wait for a server known to be absent";
  // Several calls have failed by now, yet the log holds a single line: the failure is logged once
  // for each client.
  EXPECT_THAT(log.lines, ElementsAre("Kavelin: サウンドサーバーに問い合わせられませんでした: 1668247150"));
  ::unsetenv("PULSE_SERVER");
}

TEST(SoundServerAudio, AServerThatStopsAnsweringCostsOneWaitThenFailsAtOnce) {
  SoundServer server({{"speaker", 2}});
  ASSERT_TRUE(server.ready());
  const AudioObjectID speaker = server.sinkIndex("speaker");
  {
    // Stopped before the first call: the connection is never answered.
    std::unique_ptr<AudioObjects> audio = soundServer();
    server.stop();
    Clock::time_point start = Clock::now();
    EXPECT_EQ(devices(*audio).status, kSoundServerTimedOut);
    // The lower bound shows that the client did wait for an answer, and the upper one that the
    // wait ends.
    EXPECT_GE(seconds(start), 1.5);
    EXPECT_LT(seconds(start), 15.0);
    // The server must run again before the second half, which needs a client that connects.
    server.resume();
  }
  // Stopped once connected, between a read and the write.
  std::unique_ptr<AudioObjects> audio = soundServer();
  // A successful list proves the connection, so the write below meets a server that stops in the
  // middle of a session.
  ASSERT_EQ(devices(*audio).status, 0);
  server.stop();
  Clock::time_point start = Clock::now();
  EXPECT_EQ(write(*audio, speaker, mute(0), std::uint32_t{0}), kSoundServerTimedOut);
  EXPECT_GE(seconds(start), 1.5);
  Clock::time_point later = Clock::now();
  EXPECT_EQ(devices(*audio).status, kSoundServerTimedOut);
  // One full wait takes at least 1.5 s, as checked above, so a shorter time means that this call
  // did not wait again.
  EXPECT_LT(seconds(later), 1.5) << "a second wait for a server known to be stopped";
  EXPECT_LT(seconds(start), 15.0);
}

// The connection dropped by the server, or the server gone, once the sinks are listed: each
// call that needs the server, made alone as the first after the loss, reports the loss, and so
// does every call after it.
TEST(SoundServerAudio, EachCallAfterTheConnectionIsLostReportsTheLoss) {
  // Each entry makes one call and returns its status. They are kept apart because only the first
  // call after the loss can show that it notices the loss by itself.
  const struct {
    const char* what;
    std::function<OSStatus(AudioObjects&, AudioObjectID)> call;
  } calls[] = {
      {"the size request", [](AudioObjects& audio, AudioObjectID) {
         std::uint32_t size = 0;
         return audio.getPropertyDataSize(kAudioObjectSystemObject, kDevices, 0, nullptr, &size);
       }},
      {"the device list", [](AudioObjects& audio, AudioObjectID) {
         // Room for the one sink's id. The data is asked for directly, since devices() would stop
         // at the failed size request and never get here.
         std::uint32_t size = 4;
         AudioObjectID id = 0;
         return audio.getPropertyData(kAudioObjectSystemObject, kDevices, 0, nullptr, &size, &id);
       }},
      {"a mute write", [](AudioObjects& audio, AudioObjectID sink) { return write(audio, sink, mute(0), std::uint32_t{0}); }},
      {"a volume write", [](AudioObjects& audio, AudioObjectID sink) { return write(audio, sink, volume(1), 0.5f); }},
      {"a read of a sink not listed", [](AudioObjects& audio, AudioObjectID sink) {
         // For a sink that is gone, a working server leads to status 0 and alive 0. With the
         // connection lost, that answer would pass off an unasked question as a missing device.
         std::uint32_t alive = 0;
         return read(audio, sink + 100, kAlive, alive);
       }},
  };
  const struct {
    const char* what;
    bool serverEnds;
  } losses[] = {{"kill-client", false}, {"the server ends", true}};
  for (const auto& loss : losses) {
    for (const auto& call : calls) {
      // Every pair of loss and call gets its own server and client, as a client that has seen the
      // loss reports it from then on and could not test the next call.
      SoundServer server({{"speaker", 2}});
      ASSERT_TRUE(server.ready());
      const AudioObjectID speaker = server.sinkIndex("speaker");
      // Muted beforehand, so that a mute write which still reached the server would leave a trace.
      server.pactl({"set-sink-mute", "speaker", "1"});
      std::unique_ptr<AudioObjects> audio = soundServer();
      ASSERT_EQ(devices(*audio).status, 0);
      if (loss.serverEnds) {
        server.end();
      } else {
        // A count of 1 proves that the client was connected under this name and that its
        // connection was the one cut.
        ASSERT_EQ(server.killClients("KavelinGuard"), 1);
      }
      EXPECT_EQ(call.call(*audio, speaker), kSoundServerConnectionLost) << call.what << " after " << loss.what;
      std::uint32_t muted = 0;
      EXPECT_EQ(read(*audio, speaker, mute(0), muted), kSoundServerConnectionLost) << "later, " << loss.what;
      // Only a server that is still running can be asked about its sink.
      if (!loss.serverEnds) {
        EXPECT_TRUE(server.sink("speaker").mute) << call.what;
      }
    }
  }
}

// Element 0 is the loudest channel. Set, channels that read as lowered get the value, and the
// others keep their balance, scaled down together only where they are above it; with none
// lowered every channel is scaled. So entries for one sink give the same result in any order
// where they do not contradict one another.
TEST(SoundServerAudio, TheWholeSinksVolumeLeavesNoLoweredChannelSilent) {
  // Worked through: 0.2 is 13107 and 0.8 is 52429, whichever is written first. In the case with
  // three channels the silent one gets 32768, while the others shrink by 32768 / 58982, so 58982
  // becomes 32768 and 26214 becomes 14563. In the last case 6554 is already below 32768 and stays.
  const struct {
    const char* what;
    // One raw server volume for each channel; the length also sets how many channels the sink is
    // made with.
    std::vector<unsigned> before;
    // Pairs of element and value, written one after the other in this order.
    std::vector<std::pair<std::uint32_t, float>> writes;
    std::vector<unsigned> after;
  } cases[] = {
      {"channel 1, then the sink", {0, 0}, {{1, 0.2f}, {0, 0.8f}}, {13107, 52429}},
      {"the sink, then channel 1", {0, 0}, {{0, 0.8f}, {1, 0.2f}}, {13107, 52429}},
      {"one step counts as lowered", {1, 0}, {{0, 0.8f}}, {52429, 52429}},
      {"no channel lowered: scaled", {16384, 32768}, {{0, 0.8f}}, {26214, 52429}},
      {"the audible ones above the value are scaled down together", {0, 26214, 58982}, {{0, 0.5f}}, {32768, 14563, 32768}},
      {"the audible ones below the value stay", {0, 6554}, {{0, 0.5f}}, {32768, 6554}},
  };
  for (const auto& c : cases) {
    SoundServer server({{"sink", static_cast<unsigned>(c.before.size())}});
    ASSERT_TRUE(server.ready());
    std::vector<std::string> words{"set-sink-volume", "sink"};
    for (unsigned each : c.before) words.push_back(std::to_string(each));
    server.pactl(words);
    const AudioObjectID sink = server.sinkIndex("sink");
    std::unique_ptr<AudioObjects> audio = soundServer();
    ASSERT_EQ(devices(*audio).status, 0);
    for (const auto& [element, value] : c.writes) EXPECT_EQ(write(*audio, sink, volume(element), value), 0) << c.what;
    // Compared as raw steps with no tolerance, so the rounding is checked as well.
    EXPECT_EQ(server.sink("sink").volume, c.after) << c.what;
  }
}

TEST(SoundServerAudio, AModuleThatCannotBeLoadedFailsEveryCallAndIsLoggedOnce) {
  const std::string empty = testing_support::testRoot() + "/empty.so";
  testing_support::writeFile(empty, "");
  // Two ways to fail: a path with no file, and a file that exists but holds no library.
  for (const std::string& module : {testing_support::testRoot() + "/none.so", empty}) {
    // A new log for each module, so that the single line expected below is counted for this client
    // alone.
    fakes::FakeLog log;
    std::unique_ptr<AudioObjects> audio = makeSystemAudioObjects(module, &log);
    EXPECT_EQ(devices(*audio).status, kSoundServerLibraryMissing) << module;
    EXPECT_EQ(write(*audio, 0, mute(0), std::uint32_t{0}), kSoundServerLibraryMissing);
    // As with an absent server, a property is not called missing when nobody could be asked.
    EXPECT_TRUE(audio->hasProperty(kAudioObjectSystemObject, kDevices));
    EXPECT_TRUE(audio->hasProperty(3, mute(0)));
    EXPECT_THAT(log.lines, ElementsAre("Kavelin: サウンドサーバーに問い合わせられませんでした: 1852598626")) << module;
  }
}

}  // namespace
}  // namespace platform
