/*
 * Checks the audio commands by running kavelin-sim and looking at its exit status, its output and
 * the state file it leaves. The first test builds a state with commands, then reads it back
 * through the simulated audio system, the JSON output and the text table. The second runs
 * malformed commands, which must exit 2, and well-formed ones the state cannot satisfy, which must
 * exit 1, and compares the file's bytes after them. Both work on the one state file in the test's
 * home, so the second starts by removing it.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sim/simulated_hardware.h"
#include "platform/audio_objects.h"
#include "sim/audio_state.h"
#include "sim/state_file.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing::HasSubstr;

using testing_support::ToolRun;

// Runs `kavelin-sim audio WORDS...` in this test's home.
ToolRun audio(std::vector<std::string> words) {
  words.insert(words.begin(), "audio");
  return testing_support::runSimTool(words);
}

std::string statePath() { return *sim::statePath(sim::kAudioStateName); }

TEST(KavelinSimAudio, SetsUpWhatTheSimulatedSystemAnswers) {
  // The order matters: a device must exist before set can name it, and set brings an element into
  // being before refuse or fail-read can name it. Both devices get the same UID, which is
  // accepted.
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"add-device", "40", "Built-in Speakers"},
           {"set", "40", "0", "mute", "1"},
           {"set", "40", "0", "volume", "0"},
           {"set", "40", "1", "mute", "1"},
           {"refuse", "40", "1", "mute", "-50"},
           {"add-device", "41", "Built-in Speakers"},
           {"alive", "41", "0"},
           {"fail-uid", "41", "7"},
           {"set", "41", "0", "volume", "nan"},
           {"fail-read", "41", "0", "volume", "9"},
       }) {
    ToolRun run = audio(words);
    // An assertion, not an expectation, as the later steps need the whole setup.
    ASSERT_EQ(run.status, 0) << words[0] << ": " << run.err;
  }

  // Reads the state the tool left on disk from inside the test process, so the tool and the
  // simulated system must agree on the file's form.
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::AudioObjects> system = sim::makeSimulatedAudioObjects(*files);
  std::uint32_t size = 0;
  ASSERT_EQ(system->getPropertyDataSize(1, {platform::kAudioHardwarePropertyDevices,
                                           platform::kAudioObjectPropertyScopeGlobal, 0},
                                        0, nullptr, &size),
            0);
  // Two device ids of 4 bytes each.
  EXPECT_EQ(size, 8u);
  const platform::AudioObjectPropertyAddress mute1{platform::kAudioDevicePropertyMute,
                                                   platform::kAudioDevicePropertyScopeOutput, 1};
  std::uint32_t zero = 0;
  // The status given to the refuse command comes back from the write.
  EXPECT_EQ(system->setPropertyData(40, mute1, 0, nullptr, 4, &zero), -50);

  ToolRun json = audio({"show", "--json"});
  ASSERT_EQ(json.status, 0);
  // Decoding with the simulation's own reader shows that the printed JSON is a complete state, not
  // just a report.
  sim::AudioState state = sim::audioStateFromJson(nlohmann::json::parse(json.out));
  ASSERT_EQ(state.devices.size(), 2u);
  EXPECT_EQ(state.devices[1].alive, 0u);
  EXPECT_EQ(state.devices[1].uidReadStatus, 7);
  EXPECT_EQ(state.devices[1].findElement(0)->volumeReadStatus, 9);
  // Only a volume was set on this element, so it has no mute at all, which differs from a mute of
  // 0.
  EXPECT_FALSE(state.devices[1].findElement(0)->mute.has_value());
  // Still the 1 from the setup: the refused write of 0 changed nothing.
  EXPECT_EQ(state.devices[0].findElement(1)->mute, 1u);
  // The log holds the write made through the audio system, refused or not, and none of the values
  // placed by set commands.
  ASSERT_EQ(state.writes.size(), 1u);
  EXPECT_EQ(state.writes[0].status, -50);

  ToolRun table = audio({"show"});
  ASSERT_EQ(table.status, 0);
  EXPECT_THAT(table.out, HasSubstr("device 41  uid \"Built-in Speakers\"  alive 0 (UID read fails 7)\n"));
  // A missing property shows as a dash. The read failure appears beside the stored nan and does
  // not hide it.
  EXPECT_THAT(table.out, HasSubstr("  element 0  mute -  volume nan (read fails 9)\n"));
  EXPECT_THAT(table.out, HasSubstr("  device 40  mute element 1  value 0  status -50\n"));

  ASSERT_EQ(audio({"reset"}).status, 0);
  EXPECT_TRUE(sim::loadAudioState(*files).devices.empty());
}

TEST(KavelinSimAudio, MalformedOrFailingCommandsLeaveTheStateAlone) {
  // Several rows sit just outside a range: 4294967296 is one past the largest uint32 and
  // 2147483648 one past the largest int32. "+0" has a sign where an unsigned number takes none,
  // 1e999 overflows, and the bytes FF FE are not UTF-8.
  const std::vector<std::vector<std::string>> malformed = {
      {},
      {"frobnicate"},
      {"show", "--xml"},
      {"add-device", "40"},
      {"add-device", "-1", "uid"},
      {"add-device", "4294967296", "uid"},
      {"add-device", "40", "uid", "extra"},
      {"add-device", "41", "\xFF\xFE"},
      {"set", "40", "0", "mute"},
      {"set", "40", "0", "mute", "-1"},
      {"set", "40", "0", "mute", "yes"},
      {"set", "40", "0", "volume", "0.5x"},
      {"set", "40", "0", "volume", "1e999"},
      {"set", "40", "0", "gain", "1"},
      {"set", "40", "+0", "mute", "1"},
      {"remove-property", "40", "0"},
      {"refuse", "40", "0", "mute", "2147483648"},
      {"fail-read", "40", "0", "volume", ""},
      {"alive", "40"},
      {"null-uid", "40", "2"},
      {"fail-list", "all", "1"},
      {"fail-list", "size"},
      {"list-size", "-4"},
      {"reset", "now"},
  };
  // Correct in form, but at odds with a state that holds device 40 with element 0 and nothing
  // else. The message is compared in full.
  const struct {
    std::vector<std::string> words;
    std::string message;
  } failing[] = {
      {{"add-device", "40", "again"}, "kavelin-sim audio add-device: device 40 exists already\n"},
      {{"set", "99", "0", "mute", "1"}, "kavelin-sim audio set: no device 99\n"},
      {{"refuse", "40", "7", "mute", "1"}, "kavelin-sim audio refuse: device 40 has no element 7\n"},
      {{"remove-device", "41"}, "kavelin-sim audio remove-device: no device 41\n"},
  };

  // No state file: none is made.
  std::filesystem::remove(statePath());
  for (const std::vector<std::string>& words : malformed) {
    ToolRun run = audio(words);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(words);
    EXPECT_THAT(run.err, HasSubstr("try 'kavelin-sim audio --help'\n")) << testing::PrintToString(words);
  }
  EXPECT_FALSE(testing_support::fileExists(statePath()));
  // Well-formed, so it fails with 1 instead of 2, and it too must not create the file.
  EXPECT_EQ(audio({"set", "40", "0", "mute", "1"}).status, 1);
  EXPECT_FALSE(testing_support::fileExists(statePath()));

  // Gives the malformed commands something they could damage: "set 40 0 mute yes" now names an
  // element that exists.
  ASSERT_EQ(audio({"add-device", "40", "speakers"}).status, 0);
  ASSERT_EQ(audio({"set", "40", "0", "mute", "1"}).status, 0);
  const std::vector<std::uint8_t> before = testing_support::readFile(statePath());
  for (const std::vector<std::string>& words : malformed) {
    EXPECT_EQ(audio(words).status, 2) << testing::PrintToString(words);
    EXPECT_EQ(testing_support::readFile(statePath()), before) << testing::PrintToString(words);
  }
  // Runs on the same state. The malformed add-device 41 above must have added nothing, or
  // remove-device 41 would succeed here.
  for (const auto& [words, message] : failing) {
    ToolRun run = audio(words);
    EXPECT_EQ(run.status, 1) << testing::PrintToString(words);
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(testing_support::readFile(statePath()), before) << testing::PrintToString(words);
  }
}

}  // namespace
