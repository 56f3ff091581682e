// Whole runs of the built guard under a real parent process, on the simulated audio system
// and Bluetooth controller, with the preferences suite and the mark file on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/preferences.h"
#include "testing/guard_process.h"
#include "testing/program_copy.h"
#include "testing/temp_home.h"
#include "shared/shared_preferences.h"

namespace {

using testing_support::sim;
using testing_support::simState;

using testing_support::GuardRun;
using testing_support::ParentScript;
using Words = std::vector<std::string>;

constexpr const char* kMuteMessage = "KavelinGuard: Kavelin が終わったので、消音を戻します";
constexpr const char* kBluetoothMessage = "KavelinGuard: Kavelin が終わったので、Bluetooth をオンに戻します";
// Tests compare the stored details with these texts character for character, so key order and
// spacing matter here.
constexpr const char* kSpeakerRecord = R"({"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]})";
constexpr const char* kHeadsetRecord =
    R"({"uid":"USB-Headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]})";



bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the main application leaves behind when it dies: element 0 of the built-in speaker
// muted, the headset's element 1 lowered to zero from 0.8, Bluetooth switched off.
class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::setUpScenarioHardware();
  }

  // Writes the two keys that describe mutes: the JSON details and the plain list of uids. The list
  // is taken by value because the command words are put in front of it, giving defaults write
  // KavelinMutedSpeakers -array followed by the uids.
  void recordMutes(const std::string& details, Words speakers) {
    sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details});
    speakers.insert(speakers.begin(), {"defaults", "write", "KavelinMutedSpeakers", "-array"});
    sim(speakers);
  }
  void recordEverything() {
    recordMutes(std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "]", {"BuiltInSpeakerDevice", "USB-Headset"});
    sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  }

  // Runs the guard under a parent that is killed rather than quitting; with the default empty
  // message the guard gets no word of an orderly end.
  GuardRun dieWithout(std::string message = "") {
    ParentScript script;
    script.end = ParentScript::End::kill;
    script.message = std::move(message);
    return testing_support::runGuardUnderParent(script);
  }

  // The suite as a fresh process reads it.
  struct Suite {
    // An empty optional means that the key is gone, which is how a full restore differs from a
    // stored empty value.
    std::optional<std::vector<std::uint8_t>> details;
    std::optional<std::vector<std::string>> speakers;
    bool cut = false;
  };
  // Builds new file and preferences objects on each call and synchronises before opening the
  // suite, so the values come from what the guard process stored and not from an earlier read.
  Suite suite() {
    std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
    std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
    preferences->appSynchronize(kavelin::kSharedSuiteName);
    std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kavelin::kSharedSuiteName);
    // A suite that cannot be opened reads like one with nothing recorded: no details, no speakers,
    // cut false.
    if (!defaults) return {};
    return {defaults->dataForKey(kavelin::kMutedOutputDetailsKey),
            defaults->stringArrayForKey(kavelin::kMutedSpeakersKey), defaults->boolForKey(kavelin::kBluetoothCutKey)};
  }
  std::string detailsText() {
    std::optional<std::vector<std::uint8_t>> details = suite().details;
    // The placeholder is not JSON, so a missing record fails a comparison with readable output.
    return details ? std::string(details->begin(), details->end()) : "(none)";
  }

  static std::string marksPath() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }
  // Looks up one element of one device in the simulator's state. With no match the result is a
  // JSON null, whose "mute" equals neither 0 nor 1, so a wrong id fails the expectation.
  static nlohmann::json element(const nlohmann::json& audio, int device, int number) {
    for (const nlohmann::json& entry : audio["devices"]) {
      if (entry["id"] != device) continue;
      for (const nlohmann::json& candidate : entry["elements"]) {
        if (candidate["element"] == number) return candidate;
      }
    }
    return nullptr;
  }
  static std::size_t switchCalls() { return simState("bluetooth")["switchCalls"].size(); }
};

TEST_F(Scenario, TheTypicalEventIsUndoneInFull) {
  recordEverything();
  GuardRun run = dieWithout();
  ASSERT_EQ(run.status, 0) << run.log;

  nlohmann::json audio = simState("audio");
  EXPECT_EQ(element(audio, 41, 0)["mute"], 0);
  EXPECT_FLOAT_EQ(element(audio, 52, 1)["volume"].get<float>(), 0.8f);
  // One write for the speaker's mute and one for the headset's volume; a repeated or needless
  // write would raise the count.
  EXPECT_EQ(audio["writes"].size(), 2u);
  EXPECT_EQ(simState("bluetooth")["powerState"], 1);
  EXPECT_EQ(switchCalls(), 1u);

  Suite after = suite();
  EXPECT_FALSE(after.details.has_value());
  EXPECT_FALSE(after.speakers.has_value());
  EXPECT_FALSE(after.cut);
  EXPECT_TRUE(contains(run.log, kMuteMessage)) << run.log;
  EXPECT_TRUE(contains(run.log, kBluetoothMessage)) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 30.0);
}

// The message "q" makes the end an orderly one, so the recorded mutes and the Bluetooth flag stay
// for their owner. The guard still takes its parent's pid out of the mark file and leaves the
// unrelated 501.
TEST_F(Scenario, AnOrderlyQuitLeavesEverythingButTheParentsMark) {
  recordEverything();
  ParentScript script;
  script.message = "q";
  // The parent's pid is known only once it runs, so the mark has to be written from this callback.
  script.whileParentLives = [](int parent) {
    testing_support::writeFile(marksPath(), "501\n" + std::to_string(parent) + "\n");
  };
  GuardRun run = testing_support::runGuardUnderParent(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(simState("audio")["writes"].empty());
  EXPECT_EQ(switchCalls(), 0u);
  EXPECT_EQ(detailsText(), std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "]");
  EXPECT_TRUE(suite().cut);
  EXPECT_FALSE(contains(run.log, kMuteMessage));
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n");
}

TEST_F(Scenario, AHandedOverParentRestoresNothingAndEveryMarkOfItGoes) {
  recordEverything();
  ParentScript script;
  script.end = ParentScript::End::kill;
  script.whileParentLives = [](int parent) {
    std::string pid = std::to_string(parent);
    testing_support::writeFile(marksPath(), "501\n" + pid + "\n9\n" + pid + "\n");
  };
  GuardRun run = testing_support::runGuardUnderParent(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(simState("audio")["writes"].empty());
  EXPECT_EQ(switchCalls(), 0u);
  EXPECT_TRUE(suite().cut);
  EXPECT_TRUE(suite().details.has_value());
  EXPECT_EQ(testing_support::readText(marksPath()), "501\n9\n");
  struct stat status {};
  ASSERT_EQ(::stat(marksPath().c_str(), &status), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The simulator refuses both writes with a chosen status. Each status must reach the log, and both
// keys must keep their entries, since a record may go only once its restore has worked.
TEST_F(Scenario, EveryRefusedRestoreIsKept) {
  recordMutes(std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "]", {"BuiltInSpeakerDevice", "USB-Headset"});
  sim({"audio", "refuse", "41", "0", "mute", "-50"});
  sim({"audio", "refuse", "52", "1", "volume", "1852797029"});
  GuardRun run = dieWithout();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(detailsText(), std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "]");
  EXPECT_EQ(suite().speakers, (std::vector<std::string>{"BuiltInSpeakerDevice", "USB-Headset"}));
  EXPECT_TRUE(contains(run.log, "Kavelin: 出力先の消音を切り替えられませんでした: -50")) << run.log;
  EXPECT_TRUE(contains(run.log, "Kavelin: 出力先の音量を変えられませんでした: 1852797029")) << run.log;
}

// Records are settled one by one: the speaker's is restored and dropped, while the other keeps its
// whole text, failedAtPowerOn included, and its uid stays in the list.
TEST_F(Scenario, ARecordOfAnAbsentDeviceStaysAsItWas) {
  const std::string absent = R"({"uid":"AirPods","mutedElements":[2],"volumes":[],"failedAtPowerOn":true})";
  recordMutes(std::string("[") + kSpeakerRecord + "," + absent + "]", {"BuiltInSpeakerDevice", "AirPods"});
  GuardRun run = dieWithout();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(detailsText(), "[" + absent + "]");
  EXPECT_EQ(suite().speakers, std::vector<std::string>{"AirPods"});
  EXPECT_EQ(element(simState("audio"), 41, 0)["mute"], 0);
}

// Restoring follows the records, not the state of the hardware: the speaker is muted but not
// recorded, so it stays muted, while the Bluetooth flag is still dealt with and cleared.
TEST_F(Scenario, NoRecordsMeansNoMuteRestoration) {
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  GuardRun run = dieWithout();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(contains(run.log, kMuteMessage));
  EXPECT_TRUE(simState("audio")["writes"].empty());
  EXPECT_EQ(element(simState("audio"), 41, 0)["mute"], 1);
  EXPECT_FALSE(suite().cut);
}

// The flag says Bluetooth was cut, but the controller is on. The guard waits for a power-off that
// may still be under way, then makes no switch call and keeps the flag.
TEST_F(Scenario, BluetoothStillOnWhenThePendingWaitEndsIsLeftAlone) {
  sim({"bluetooth", "present", "on"});
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  GuardRun run = dieWithout();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_GE(run.secondsAfterParentEnd, 5.5);  // it waited out the whole pending power-off wait
  EXPECT_EQ(switchCalls(), 0u);
  EXPECT_TRUE(suite().cut);
}

TEST_F(Scenario, AMissingSwitchLibraryIsReportedAndTheFlagKept) {
  // A copy of the guard with no library beside it.
  const std::string guard =
      testing_support::copyProgramTo(KAVELIN_GUARD_EXECUTABLE, testing_support::testRoot() + "/lonely/bin", false);
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  ParentScript script;
  script.executable = guard;
  GuardRun run = testing_support::runGuardUnderParent(script);
  // Failing to find the switch function is logged but does not change the exit status; the kept
  // flag is what shows that Bluetooth was not restored.
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(contains(run.log, "KavelinGuard: Bluetooth を切り替える関数が見つかりません")) << run.log;
  EXPECT_EQ(switchCalls(), 0u);
  EXPECT_TRUE(suite().cut);
}

}  // namespace
