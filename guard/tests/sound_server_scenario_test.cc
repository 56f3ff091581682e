// Whole runs of the built guard under a real parent process, on a real sound server: a private
// PulseAudio daemon, or PipeWire's server for PulseAudio clients, with null sinks, which the
// guard reaches without KAVELIN_SIMULATOR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/guard_process.h"
#include "testing/sound_server.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::GuardRun;
using testing_support::NullSink;
using testing_support::ParentScript;
using testing_support::SoundDaemon;
using testing_support::SoundServer;
using testing_support::recordMutes;

constexpr const char* kMuteMessage = "KavelinGuard: Kavelin が終わったので、消音を戻します";
// The shared beginning of the lines for a refused mute and a refused volume, so one check rules
// out both.
constexpr const char* kRefusedLine = "Kavelin: 出力先の";
// The two literals join into one string with nothing between them, and the stored details are
// compared with it as text.
constexpr const char* kRecords =
    R"([{"uid":"speaker","mutedElements":[0],"volumes":[]},)"
    R"({"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]}])";

// The end is set to a kill whatever the caller chose, so in the orderly case it is the 'q' sent
// before that makes the quit orderly.
GuardRun runOnTheServer(ParentScript script = {}) {
  script.simulator = false;
  script.end = ParentScript::End::kill;
  return testing_support::runGuardUnderParent(script);
}

// A channel's volume in the server's steps: PipeWire keeps volumes as floats, so a value may come
// back a step away from the one set.
auto about(unsigned volume) { return testing::AllOf(testing::Ge(volume - 2), testing::Le(volume + 2)); }

// What the main application leaves behind: the speaker muted, the headset's first channel
// lowered to zero from 0.8, both recorded. Bluetooth stays out of these runs.
class SoundServerScenario : public ::testing::TestWithParam<SoundDaemon> {
 protected:
  void SetUp() override {
    // The skip leaves `SetUp` at once, and the test body does not run, so `server` may stay null.
    if (!testing_support::installed(GetParam())) GTEST_SKIP() << daemonName(GetParam()) << " is not installed";
    server = std::make_unique<SoundServer>(std::vector<NullSink>{{"speaker", 2}, {"headset", 2}}, GetParam());
    ASSERT_TRUE(server->ready());
    server->pactl({"set-sink-mute", "speaker", "1"});
    // The steps count from a norm of 65536, so 45875 is 0.7 of it. The second channel has a level
    // of its own to show that restoring the first leaves it alone.
    server->pactl({"set-sink-volume", "headset", "0", "45875"});
    recordMutes(kRecords, {"speaker", "headset"});
  }
  void expectUntouched() {
    EXPECT_TRUE(server->sink("speaker").mute);
    // The first channel is compared with a plain 0: `about(0)` would subtract 2 from an unsigned
    // zero and wrap round to a huge lower bound.
    EXPECT_THAT(server->sink("headset").volume, ElementsAre(0, about(45875)));
    EXPECT_EQ(testing_support::muteRecords().details, kRecords);
  }

  std::unique_ptr<SoundServer> server;
};

TEST_P(SoundServerScenario, TheTypicalCrashIsUndoneOnTheServer) {
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;

  EXPECT_FALSE(server->sink("speaker").mute);
  // 0.8 of the norm; the other channel as it was.
  EXPECT_THAT(server->sink("headset").volume, ElementsAre(about(52429), about(45875)));
  testing_support::MuteRecords after = testing_support::muteRecords();
  EXPECT_EQ(after.details, std::nullopt);
  EXPECT_EQ(after.speakers, std::nullopt);
  EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
  EXPECT_THAT(run.log, Not(HasSubstr(kRefusedLine)));
}

TEST_P(SoundServerScenario, AnOrderlyQuitOrAHandoverTouchesNothing) {
  const struct {
    const char* what;
    std::string message;
    bool handover;
  } cases[] = {{"orderly quit", "q", false}, {"handover", "", true}};
  // The sinks and records are not set up again between the two cases; the second relies on the
  // first having changed nothing.
  for (const auto& each : cases) {
    ParentScript script;
    script.message = each.message;
    if (each.handover) {
      script.whileParentLives = [](int parent) {
        testing_support::writeFile(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover",
                                   std::to_string(parent) + "\n");
      };
    }
    GuardRun run = runOnTheServer(script);
    ASSERT_EQ(run.status, 0) << each.what << ": " << run.log;
    EXPECT_THAT(run.log, Not(HasSubstr(kMuteMessage))) << each.what;
    expectUntouched();
  }
}

TEST_P(SoundServerScenario, ASinkThatHasGoneStaysRecorded) {
  const std::string unplugged = R"({"uid":"unplugged","mutedElements":[0],"volumes":[]})";
  // This replaces the records from `SetUp`. No sink is called "unplugged", and it stands first, so
  // the guard has to go on past it to reach the speaker.
  recordMutes(std::string("[") + unplugged + R"(,{"uid":"speaker","mutedElements":[0],"volumes":[]}])",
         {"unplugged", "speaker"});
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(server->sink("speaker").mute);
  EXPECT_EQ(testing_support::muteRecords().details, "[" + unplugged + "]");
  // A missing list becomes an empty one, which fails the match instead of throwing.
  EXPECT_THAT(testing_support::muteRecords().speakers.value_or(std::vector<std::string>{}), ElementsAre("unplugged"));
}

TEST_P(SoundServerScenario, AServerStoppedOrGoneRestoresNothingAndKeepsEveryRecord) {
  {
    server->stop();
    GuardRun run = runOnTheServer();
    // The server has to answer again before the checks, because `expectUntouched` asks it for the
    // state of the sinks.
    server->resume();
    ASSERT_EQ(run.status, 0) << run.log;
    // One bounded wait for the connection, then nothing more asked of the server.
    EXPECT_GE(run.secondsAfterParentEnd, 1.5);
    // The lower bound shows that the guard did wait for the stopped server, the upper one that it
    // gave up.
    EXPECT_LT(run.secondsAfterParentEnd, 20.0);
    EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
    expectUntouched();
  }
  server->end();
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 20.0);
  // With the server gone there are no sinks to ask about, so the records alone are checked. They
  // are still those from `SetUp`, kept through the first run as well.
  EXPECT_EQ(testing_support::muteRecords().details, kRecords);
}

std::vector<std::string> descriptorTargets(int pid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code error;
    // A descriptor may close between the listing and this read, so a link that cannot be read is
    // left out instead of ending the test.
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) targets.push_back(target.string());
  }
  return targets;
}

TEST_P(SoundServerScenario, AWaitingGuardHoldsNoConnectionAndNoSoundLibrary) {
  std::string maps;
  std::vector<std::string> descriptors;
  ParentScript script;
  // The guard is looked at while the parent lives, and what was found is kept in the outer
  // variables for checking after the run.
  script.whileParentLives = [&](int parent) {
    // The guard is the parent's only child.
    std::string children = testing_support::readText("/proc/" + std::to_string(parent) + "/task/" +
                                                     std::to_string(parent) + "/children");
    // The file lists pids with blanks between them, and `atoi` stops at the first blank.
    int guard = std::atoi(children.c_str());
    maps = testing_support::readText("/proc/" + std::to_string(guard) + "/maps");
    descriptors = descriptorTargets(guard);
  };
  GuardRun run = runOnTheServer(script);
  ASSERT_EQ(run.status, 0) << run.log;
  // An empty or wrong map would pass the two checks below, so this first proves that the guard's
  // own was read.
  ASSERT_THAT(maps, HasSubstr("KavelinGuard"));
  EXPECT_THAT(maps, Not(HasSubstr("libpulse")));
  EXPECT_THAT(maps, Not(HasSubstr("libkavelin-pulse")));
  // Linux shows an open socket as a link to "socket:" and a number, so a connection to the server
  // would appear here.
  for (const std::string& target : descriptors) EXPECT_THAT(target, Not(HasSubstr("socket:"))) << target;
  EXPECT_FALSE(server->sink("speaker").mute) << "and it restores once the parent has gone";
}

INSTANTIATE_TEST_SUITE_P(Daemons, SoundServerScenario,
                         testing::Values(SoundDaemon::pulseaudio, SoundDaemon::pipewire),
                         [](const testing::TestParamInfo<SoundDaemon>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(testing_support::daemonName(info.param));
                         });

}  // namespace
