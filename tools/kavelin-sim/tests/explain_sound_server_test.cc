// The dry run over a real sound server: reads reach the server, writes stay in the plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/guard_process.h"
#include "testing/sound_server.h"

namespace {

using testing::ElementsAre;
using testing_support::SoundServer;
using testing_support::sim;

TEST(ExplainOnASoundServer, PlansFromTheServerAndChangesNothingThere) {
  SoundServer server({{"speaker", 2}, {"headset", 2}});
  ASSERT_TRUE(server.ready());
  server.pactl({"set-sink-mute", "speaker", "1"});
  // Channel 1 goes to 0 and channel 2 to 45875 of 65536, about 0.7, so that the two volume records
  // below meet different cases.
  server.pactl({"set-sink-volume", "headset", "0", "45875"});
  // The speaker is still muted on the server and the headset is not, so one record calls for an
  // unmute and the other has nothing to unmute.
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
       R"([{"uid":"speaker","mutedElements":[0],"volumes":[]},)"
       R"({"uid":"headset","mutedElements":[0],"volumes":[{"element":1,"original":0.8},{"element":2,"original":0.5}]}])"});
  sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "speaker", "headset"});

  testing_support::ToolRun run = testing_support::runSimTool({"explain", "--json"}, false);
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json plan = nlohmann::json::parse(run.out);
  const nlohmann::json& records = plan["outputs"]["records"];
  ASSERT_EQ(records.size(), 2u) << plan.dump(2);
  EXPECT_EQ(records[0]["device"], server.sinkIndex("speaker"));
  EXPECT_EQ(records[0]["elements"][0]["action"], "unmute");
  EXPECT_EQ(records[1]["device"], server.sinkIndex("headset"));
  EXPECT_EQ(records[1]["elements"][0]["reason"], "no longer muted");
  // Element 1 stands at 0 and is to go back to 0.8; element 2 stands at about 0.7 and is left
  // alone, though its recorded volume is 0.5.
  EXPECT_EQ(records[1]["volumes"][0]["action"], "set");
  EXPECT_EQ(records[1]["volumes"][1]["reason"], "above the threshold");
  // The speaker's unmute and the volume of the headset's element 1.
  EXPECT_EQ(plan["outputs"]["writes"].size(), 2u);
  EXPECT_EQ(plan["suite"]["KavelinMutedOutputDetails"], nullptr);

  // Asked of the server itself after the tool has ended: the planned unmute and volume were not
  // carried out.
  EXPECT_TRUE(server.sink("speaker").mute);
  EXPECT_THAT(server.sink("headset").volume, ElementsAre(0, 45875));
}

// No SoundServer is made here, so there is none to answer the tool.
TEST(ExplainOnASoundServer, AnAbsentServerLeavesEveryRecord) {
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
       R"([{"uid":"speaker","mutedElements":[0],"volumes":[]}])"});
  testing_support::ToolRun run = testing_support::runSimTool({"explain", "--json"}, false);
  ASSERT_EQ(run.status, 0) << run.err;
  nlohmann::json plan = nlohmann::json::parse(run.out);
  EXPECT_EQ(plan["outputs"]["records"][0]["reason"], "device absent") << plan.dump(2);
  EXPECT_TRUE(plan["outputs"]["writes"].empty());
  // The record must outlive the failed query, or a later restore would not know what to unmute.
  EXPECT_NE(plan["suite"]["KavelinMutedOutputDetails"], nullptr);
  // The line the guard leaves, after the one that begins the restore.
  EXPECT_EQ(plan["log"], nlohmann::json({"KavelinGuard: Kavelin が終わったので、消音を戻します",
                                         "Kavelin: サウンドサーバーに問い合わせられませんでした: 1668247150"}));
}

}  // namespace
