// A whole run of the built guard under a real parent process over both of the desktop's services
// at once, as without KAVELIN_SIMULATOR: a private PulseAudio daemon and BlueZ's stand-in on a
// private system bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/bluez_bus.h"
#include "testing/guard_process.h"
#include "testing/sound_server.h"
#include "testing/suite_file.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::BluezBus;
using testing_support::GuardRun;
using testing_support::NullSink;
using testing_support::ParentScript;
using testing_support::SoundDaemon;
using testing_support::SoundServer;

constexpr const char* kMuteMessage = "KavelinGuard: Kavelin が終わったので、消音を戻します";
constexpr const char* kBluetoothMessage = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
constexpr const char* kDidNotComeOn = "KavelinGuard: Bluetooth がオンになりませんでした";
constexpr const char* kRefusedLine = "Kavelin: 出力先の";

// One sink carries both changes, so the mute's restore and the channel's must not undo each other.
TEST(DesktopScenario, TheTypicalCrashIsUndoneOnTheSoundServerAndTheAdapter) {
  if (!testing_support::installed(SoundDaemon::pulseaudio)) GTEST_SKIP() << "PulseAudio is not installed";
  BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  SoundServer server({NullSink{"speaker", 2}});
  ASSERT_TRUE(server.ready()) << server.output();
  server.pactl({"set-sink-mute", "speaker", "1"});
  server.pactl({"set-sink-volume", "speaker", "0", "45875"});
  testing_support::recordMutes(R"([{"uid":"speaker","mutedElements":[0],"volumes":[{"element":1,"original":0.8}]}])",
                               {"speaker"});
  testing_support::recordBluetoothCut();

  ParentScript script;
  script.simulator = false;
  script.end = ParentScript::End::kill;
  GuardRun run = testing_support::runGuardUnderParent(script);
  ASSERT_EQ(run.status, 0) << run.log;

  SoundServer::SinkState speaker = server.sink("speaker");
  EXPECT_FALSE(speaker.mute);
  ASSERT_EQ(speaker.volume.size(), 2u);
  EXPECT_NEAR(speaker.volume[0], 52429, 1) << "0.8 of the norm";
  EXPECT_EQ(speaker.volume[1], 45875u) << "the other channel as it was";
  EXPECT_EQ(bus.powered("hci0"), true);
  testing_support::MuteRecords after = testing_support::muteRecords();
  EXPECT_EQ(after.details, std::nullopt);
  EXPECT_EQ(after.speakers, std::nullopt);
  EXPECT_EQ(testing_support::cutFlag(), "0");
  EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
  EXPECT_THAT(run.log, HasSubstr(kBluetoothMessage));
  EXPECT_THAT(run.log, Not(HasSubstr(kDidNotComeOn)));
  EXPECT_THAT(run.log, Not(HasSubstr(kRefusedLine)));
  EXPECT_LT(run.secondsAfterParentEnd, 30.0);
}

}  // namespace
