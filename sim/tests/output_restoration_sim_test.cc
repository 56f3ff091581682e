/*
 * Plants two muted devices in the audio state file, runs restoreOutputs() on the simulation built
 * over it, and checks what comes out: the records left to do, the log, the device values and the
 * list of writes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "sim/simulated_hardware.h"
#include "shared/output_restoration.h"
#include "sim/audio_state.h"
#include "sim/state_file.h"
#include "testing/fake_log.h"
#include "testing/temp_home.h"

// The guard's output restoration driving the simulated audio system end to end.
namespace kavelin {
namespace {

using testing::ElementsAre;
using Record = OutputMuteRule::Record;
using Volume = OutputMuteRule::Record::Volume;

// The status of the refused write follows this text in the log line.
constexpr const char* kUnmuteLine = "Kavelin: 出力先の消音を切り替えられませんでした: ";

Record record(std::string uid, std::vector<std::uint32_t> muted, std::vector<Volume> volumes = {},
              std::optional<bool> failedAtPowerOn = std::nullopt) {
  return {std::move(uid), std::move(muted), std::move(volumes), failedAtPowerOn};
}

TEST(OutputRestorationOnTheSimulation, LeavesTheRefusedAndRecordsEveryWrite) {
  // Element 1 of the speakers refuses mute writes with -50 and the headphones are not alive, so
  // one device is restored in part and the other not at all.
  testing_support::writeFile(*sim::statePath(sim::kAudioStateName), std::string(R"({"devices": [
    {"id": 40, "uid": "speakers", "elements": [{"element": 0, "mute": 1, "volume": 0},
                                               {"element": 1, "mute": 1, "muteWriteStatus": -50}]},
    {"id": 41, "uid": "headphones", "alive": 0, "elements": [{"element": 0, "mute": 1}]}]})"));
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::AudioObjects> audio = sim::makeSimulatedAudioObjects(*files);
  fakes::FakeLog log;

  MuteRecords left =
      restoreOutputs({record("speakers", {0, 1}, {{0, 0.6f}}), record("headphones", {0}, {}, true)}, *audio, log);

  // What was restored is gone from the speakers' record, element 0 and its volume alike, while the
  // refused element 1 stays. The headphones' record comes back whole, its flag included.
  EXPECT_EQ(left, (MuteRecords{record("speakers", {1}), record("headphones", {0}, {}, true)}));
  EXPECT_THAT(log.lines, ElementsAre(std::string(kUnmuteLine) + "-50"));
  sim::AudioState state = sim::loadAudioState(*files);
  EXPECT_EQ(state.findDevice(40)->findElement(0)->mute, 0u);
  EXPECT_EQ(state.findDevice(40)->findElement(0)->volume, 0.6f);
  EXPECT_EQ(state.findDevice(41)->findElement(0)->mute, 1u);
  // The refused write is listed too, and nothing is listed for device 41. Both mutes come before
  // the volume. The volume has to appear as 0.6: the float 0.6f widened to double, about
  // 0.600000024, would not compare equal.
  EXPECT_EQ(sim::audioStateToJson(state)["writes"], nlohmann::json::parse(R"([
    {"device": 40, "selector": "mute", "element": 0, "value": 0, "status": 0},
    {"device": 40, "selector": "mute", "element": 1, "value": 0, "status": -50},
    {"device": 40, "selector": "volm", "element": 0, "value": 0.6, "status": 0}])"));
}

}  // namespace
}  // namespace kavelin
