// The built guard under a real parent in surroundings that a careless main application or a
// hostile machine makes: each row must end with the job done or, where it cannot be done,
// with nothing lost and the guard gone within seconds.
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/preferences.h"
#include "shared/shared_preferences.h"
#include "testing/bluez_bus.h"
#include "testing/guard_process.h"
#include "testing/sound_server.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using testing_support::sim;
using testing_support::simState;

using testing_support::GuardRun;
using testing_support::ParentScript;
using Words = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime opens descriptors of its own (a pipe to check memory before it
// prints it), so it cannot run under a limit of a few descriptors; it reserves terabytes of
// address space, and reads /proc/self/maps as it starts.
constexpr bool kWithoutSanitizers = false;
#else
constexpr bool kWithoutSanitizers = true;
#endif

// Whether this process may make a mount namespace of its own (root, and not forbidden).
bool mayHideProc() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the guard's process: a mount namespace of its own with an empty tmpfs over /proc.
void hideProc() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    ::_exit(127);
  }
}

// A link to the built guard in a folder of its own, holding nothing else.
std::string linkToTheGuard() {
  std::string folder = testing_support::testRoot() + "/launcher";
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(KAVELIN_GUARD_EXECUTABLE, folder + "/KavelinGuard");
  return folder + "/KavelinGuard";
}

// In the guard's process: the time of day jumps by `seconds` 0.3 s after its first reading,
// which comes as the restore begins.
void jumpTheClock(const char* seconds) {
  ::setenv("KAVELIN_CLOCK_JUMP", seconds, 1);
  ::setenv("KAVELIN_CLOCK_JUMP_AFTER", "0.3", 1);
  ::setenv("LD_PRELOAD", KAVELIN_CLOCK_JUMP_LIBRARY, 1);
}

// A main application that recorded many devices: `count` devices, each with element 0 recorded
// as muted, and muted still or not.
void recordManyDevices(int count, int mute) {
  nlohmann::json devices = nlohmann::json::array();
  nlohmann::json details = nlohmann::json::array();
  Words uids;
  for (int i = 0; i < count; ++i) {
    std::string uid = "Device-" + std::to_string(i);
    devices.push_back({{"id", 1000 + i}, {"uid", uid}, {"elements", {{{"element", 0}, {"mute", mute}}}}});
    details.push_back({{"uid", uid}, {"mutedElements", {0}}, {"volumes", nlohmann::json::array()}});
    uids.push_back(uid);
  }
  testing_support::writeFile(testing_support::stateFolder() + "/kavelin-sim/audio.json",
                             nlohmann::json{{"devices", devices}}.dump());
  // Written by the store itself: so many UIDs do not fit on a command line.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kavelin::kSharedSuiteName);
  ASSERT_TRUE(defaults);
  std::string text = details.dump();
  defaults->setObject(std::vector<std::uint8_t>(text.begin(), text.end()), kavelin::kMutedOutputDetailsKey);
  defaults->setObject(uids, kavelin::kMutedSpeakersKey);
  ASSERT_TRUE(preferences->appSynchronize(kavelin::kSharedSuiteName));
}

constexpr const char* kSpeakerRecord = R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])";



// What the run left, read as a fresh process reads it.
struct World {
  std::optional<int> speakerMute;  // element 0 of the built-in speaker
  std::size_t audioWrites = 0;
  std::optional<int> bluetoothPower;
  bool details = false;
  bool speakers = false;
  bool cut = false;
};

World world() {
  World seen;
  nlohmann::json audio = simState("audio");
  if (audio.is_object() && audio.contains("devices")) {
    for (const nlohmann::json& device : audio["devices"]) {
      if (device["id"] != 41) continue;
      for (const nlohmann::json& element : device["elements"]) {
        if (element["element"] == 0 && element.contains("mute")) seen.speakerMute = element["mute"].get<int>();
      }
    }
    if (audio.contains("writes")) seen.audioWrites = audio["writes"].size();
  }
  nlohmann::json bluetooth = simState("bluetooth");
  if (bluetooth.is_object() && bluetooth.contains("powerState")) seen.bluetoothPower = bluetooth["powerState"].get<int>();

  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kavelin::kSharedSuiteName);
  if (defaults) {
    seen.details = defaults->dataForKey(kavelin::kMutedOutputDetailsKey).has_value();
    seen.speakers = defaults->stringArrayForKey(kavelin::kMutedSpeakersKey).has_value();
    seen.cut = defaults->boolForKey(kavelin::kBluetoothCutKey);
  }
  return seen;
}

// The typical event: the speaker unmuted, Bluetooth back on, and neither recorded any more.
void expectJobDone(const GuardRun& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.secondsAfterParentEnd, 20.0);
  World after = world();
  EXPECT_EQ(after.speakerMute, 0);
  EXPECT_EQ(after.bluetoothPower, 1);
  EXPECT_FALSE(after.details);
  EXPECT_FALSE(after.speakers);
  EXPECT_FALSE(after.cut);
}

// Where the job cannot be done: every change is either undone and no longer recorded, or
// still in place and still recorded, so that a later run can undo it; and the guard is gone.
void expectNothingLost(const GuardRun& run) {
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.secondsAfterParentEnd, 20.0);
  World after = world();
  ASSERT_TRUE(after.speakerMute.has_value());  // the simulated audio system is whole
  EXPECT_EQ(after.speakerMute == 1, after.details);
  EXPECT_EQ(after.details, after.speakers);
  EXPECT_EQ(after.bluetoothPower != 1, after.cut);
}

// Where a step could not get its memory: no change is left in place unrecorded. A change that
// was undone may still be recorded (the step that would have cleared its record failed, as a
// failed write leaves it), which a later run drops as undone.
void expectNoChangeLeftUnrecorded(const GuardRun& run) {
  EXPECT_EQ(run.status, 0) << "ended by a signal, or still running";
  EXPECT_LT(run.secondsAfterParentEnd, 20.0);
  World after = world();
  ASSERT_TRUE(after.speakerMute.has_value());
  if (after.speakerMute == 1) {
    EXPECT_TRUE(after.details && after.speakers);
  }
  if (after.bluetoothPower != 1) {
    EXPECT_TRUE(after.cut);
  }
}

// The guard was still waiting, and had touched nothing, well into its parent's life.
void expectUntouchedWhileParentLived(const GuardRun& run, const std::optional<World>& midLife) {
  EXPECT_TRUE(run.aliveWhileParentLived);
  EXPECT_EQ(run.logWhileParentLived, "");
  ASSERT_TRUE(midLife.has_value());
  EXPECT_EQ(midLife->speakerMute, 1);
  EXPECT_EQ(midLife->audioWrites, 0u);
  EXPECT_TRUE(midLife->details);
  EXPECT_TRUE(midLife->cut);
}

// The typical event, in a home of its own: the built-in speaker's element 0 muted and
// Bluetooth switched off, both recorded in the suite.
void leaveTheTypicalEvent() {
  testing_support::tearDownTestHome();
  testing_support::setUpTestHome();
  sim({"audio", "add-device", "41", "BuiltInSpeakerDevice"});
  sim({"audio", "set", "41", "0", "mute", "1"});
  sim({"bluetooth", "present", "off"});
  sim({"bluetooth", "switch-on-delay", "0.2"});
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", kSpeakerRecord});
  sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "BuiltInSpeakerDevice"});
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
}

TEST(Surroundings, TheGuardDoesItsJobOrLosesNothing) {
  // Filled in while the parent lives, for rows that look at that moment. The look comes once
  // the guard is known to block in its wait, where a guard that restores too soon has
  // already written to the audio system; one that polls its parent id is looked at after
  // its next look at the parent, a second on.
  std::optional<World> midLife;
  auto lookAtMidLife = [&midLife](ParentScript& script, bool polls) {
    script.lifetime = std::chrono::milliseconds(200);
    script.whileParentLives = [&midLife, polls](int) {
      if (polls) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      midLife = world();
    };
  };

  const struct {
    const char* condition;
    std::function<void(ParentScript&)> setUp;    // on top of a parent killed after the typical event
    std::function<void(const GuardRun&)> check;  // what the run must have ended with
    bool withoutSanitizers = false;              // a limit, or a /proc, the sanitizers' runtime cannot do without
    bool needsRoot = false;                      // a mount namespace of its own
  } cases[] = {
      // The main application captured the guard's output and was its only reader: the first
      // log line after the parent's end meets a pipe without a reader (was: killed by SIGPIPE).
      {"standard error: a pipe whose only reader was the parent",
       [](ParentScript& script) { script.standardError = ParentScript::StandardError::readByParentOnly; },
       expectJobDone},
      // Its reader still holds the pipe but reads no more, and it is full (was: blocked for
      // ever in the first log line).
      {"standard error: a full pipe that is never read",
       [](ParentScript& script) { script.standardError = ParentScript::StandardError::fullNeverRead; },
       expectJobDone},
      // The parent leaked descriptors up to the limit, leaving the guard one (was: the exit
      // watch failed for want of a descriptor and the guard restored while the parent lived).
      {"all descriptors but one left open by the parent",
       [&](ParentScript& script) {
         script.descriptorLimit = 64;
         script.leakedDescriptors = true;
         lookAtMidLife(script, false);
       },
       [&](const GuardRun& run) {
         expectUntouchedWhileParentLived(run, midLife);
         expectJobDone(run);
       }},
      // A limit that leaves one descriptor beside the standard ones (was: restored while the
      // parent lived). The watch falls back to polling the parent id; after the parent's end
      // each locked rewrite needs two descriptors at once, so the restore is refused and the
      // records stay for a later run.
      {"one free descriptor under the hard limit",
       [&](ParentScript& script) {
         script.descriptorLimit = 4;
         lookAtMidLife(script, true);
       },
       [&](const GuardRun& run) {
         expectUntouchedWhileParentLived(run, midLife);
         expectNothingLost(run);
       },
       true},
      // Two free descriptors are all the guard needs: the exit watch, then every rewrite.
      {"two free descriptors under the hard limit",
       [&](ParentScript& script) {
         script.descriptorLimit = 5;
         lookAtMidLife(script, false);
       },
       [&](const GuardRun& run) {
         expectUntouchedWhileParentLived(run, midLife);
         expectJobDone(run);
       },
       true},
      // The time of day set back an hour during the confirmation wait (was: the wait followed
      // the wall clock and lasted that hour). The simulated controller, which keeps its own
      // schedule by the time of day, then reports off for the rest of the wait: the wait ends
      // after its 5 s all the same, and the cut stays recorded.
      {"the clock set back an hour during the Bluetooth confirmation wait",
       [](ParentScript& script) {
         sim({"bluetooth", "switch-on-delay", "2"});
         script.inGuardBeforeExec = [] { jumpTheClock("-3600"); };
       },
       [](const GuardRun& run) {
         expectNoChangeLeftUnrecorded(run);
         EXPECT_GE(run.secondsAfterParentEnd, 4.5) << "the wait was cut short";
         EXPECT_LT(run.secondsAfterParentEnd, 10.0) << "the wait followed the time of day";
         EXPECT_EQ(world().speakerMute, 0);
       },
       true},
      // /proc hidden under a tmpfs in a mount namespace of the guard's own (was: the switch
      // library beside the guard was looked for through /proc/self/exe and not found, and
      // Bluetooth stayed off). The guard finds its folder from the path it was run by.
      {"no /proc",
       [](ParentScript& script) { script.inGuardBeforeExec = hideProc; },
       [](const GuardRun& run) {
         expectJobDone(run);
         EXPECT_EQ(run.log.find("Bluetooth を切り替える関数が見つかりません"), std::string::npos) << run.log;
       },
       true, true},
      // /proc hidden, and the guard started through a link in another folder, as a launcher's
      // folder of links would start it: its folder is the real file's, where its libraries are.
      {"no /proc, started through a link in another folder",
       [](ParentScript& script) {
         script.executable = linkToTheGuard();
         script.inGuardBeforeExec = hideProc;
       },
       [](const GuardRun& run) {
         expectJobDone(run);
         EXPECT_EQ(run.log.find("Bluetooth を切り替える関数が見つかりません"), std::string::npos) << run.log;
       },
       true, true},
      // A 64 MiB suite under address-space limits (was: std::bad_alloc ended the guard with
      // SIGABRT after it had restored part of the state). A step without memory fails as a
      // failed read or write does, and the run goes on to its end.
      {"a 64 MiB suite under an address-space limit of 160 MiB",
       [](ParentScript& script) {
         testing_support::padSuiteTo(platform::kMaxFileSize);
         script.inGuardBeforeExec = [] {
           rlimit limit{rlim_t{160} << 20, rlim_t{160} << 20};
           ::setrlimit(RLIMIT_AS, &limit);
         };
       },
       expectNoChangeLeftUnrecorded, true},
      {"a 64 MiB suite under an address-space limit of 250 MiB",
       [](ParentScript& script) {
         testing_support::padSuiteTo(platform::kMaxFileSize);
         script.inGuardBeforeExec = [] {
           rlimit limit{rlim_t{250} << 20, rlim_t{250} << 20};
           ::setrlimit(RLIMIT_AS, &limit);
         };
       },
       expectNoChangeLeftUnrecorded, true},
      {"a 64 MiB suite under an address-space limit of 300 MiB",
       [](ParentScript& script) {
         testing_support::padSuiteTo(platform::kMaxFileSize);
         script.inGuardBeforeExec = [] {
           rlimit limit{rlim_t{300} << 20, rlim_t{300} << 20};
           ::setrlimit(RLIMIT_AS, &limit);
         };
       },
       expectNoChangeLeftUnrecorded, true},
      // Many recorded devices in the simulated audio system, all unmuted already (was: the
      // document read again for every property call: over 7 minutes).
      {"20 000 recorded devices, already unmuted, in the simulated audio system",
       [](ParentScript&) { recordManyDevices(20000, 0); },
       [](const GuardRun& run) {
         EXPECT_EQ(run.status, 0);
         EXPECT_LT(run.secondsAfterParentEnd, 20.0);
         nlohmann::json audio = simState("audio");
         EXPECT_FALSE(audio.contains("writes") && !audio["writes"].empty());
         EXPECT_FALSE(world().details);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.condition);
    if (row.withoutSanitizers && !kWithoutSanitizers) {
      std::printf("[ skipped  ] %s: needs a build without sanitizers\n", row.condition);
      continue;
    }
    if (row.needsRoot && !mayHideProc()) {
      std::printf("[ skipped  ] %s: needs a mount namespace of its own (root)\n", row.condition);
      continue;
    }
    leaveTheTypicalEvent();
    midLife.reset();
    ParentScript script;
    script.end = ParentScript::End::kill;
    row.setUp(script);
    GuardRun run = testing_support::runGuardUnderParent(script);
    row.check(run);
    if (::testing::Test::HasFailure()) std::printf("%s", run.log.c_str());
    std::printf("[ figure   ] %s: guard gone %.2f s after the parent's end\n", row.condition,
                run.secondsAfterParentEnd);
  }
}

// The same on the desktop's services: both libraries the guard loads from its folder, the sound
// server's module and the BlueZ library, are found beside the real file.
TEST(Surroundings, WithoutProcThroughALinkTheDesktopsLibrariesAreFound) {
  if (!kWithoutSanitizers) GTEST_SKIP() << "the sanitizers' runtime reads /proc/self/maps as it starts";
  if (!mayHideProc()) GTEST_SKIP() << "needs a mount namespace of its own (root)";
  if (!testing_support::installed(testing_support::SoundDaemon::pulseaudio)) GTEST_SKIP() << "PulseAudio is not installed";
  testing_support::BluezBus bus;
  ASSERT_TRUE(bus.ready());
  bus.addAdapter("hci0", false);
  testing_support::SoundServer server({testing_support::NullSink{"speaker", 2}});
  ASSERT_TRUE(server.ready()) << server.output();
  server.pactl({"set-sink-mute", "speaker", "1"});
  testing_support::recordMutes(R"([{"uid":"speaker","mutedElements":[0],"volumes":[]}])", {"speaker"});
  testing_support::recordBluetoothCut();

  ParentScript script;
  script.end = ParentScript::End::kill;
  script.simulator = false;
  script.executable = linkToTheGuard();
  script.inGuardBeforeExec = hideProc;
  GuardRun run = testing_support::runGuardUnderParent(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(server.sink("speaker").mute) << run.log;
  EXPECT_EQ(bus.powered("hci0"), true) << run.log;
  EXPECT_EQ(testing_support::muteRecords().details, std::nullopt);
  EXPECT_EQ(testing_support::cutFlag(), "0");
}

}  // namespace
