// The built guard under a real parent in surroundings that a careless main application or a
// hostile machine makes: each row must end with the job done or, where it cannot be done,
// with nothing lost and the guard gone within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/preferences.h"
#include "shared/shared_preferences.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::sim;
using testing_support::simState;

using testing_support::GuardRun;
using testing_support::ParentScript;
using Words = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers' runtime opens descriptors of its own (a pipe to check memory before it
// prints it), so it cannot run under a limit of a few descriptors.
constexpr bool kRoomForFewDescriptors = false;
#else
constexpr bool kRoomForFewDescriptors = true;
#endif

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
    bool fewDescriptors = false;                 // a limit too low for the sanitizers' runtime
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
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.condition);
    if (row.fewDescriptors && !kRoomForFewDescriptors) {
      std::printf("[ skipped  ] %s: needs a build without sanitizers\n", row.condition);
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

}  // namespace
