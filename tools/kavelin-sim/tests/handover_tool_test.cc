#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::ToolRun;

// Runs `kavelin-sim handover WORDS...` in this test's home.
ToolRun runTool(std::vector<std::string> words) {
  words.insert(words.begin(), "handover");
  return testing_support::runSimTool(words);
}

std::string markFile() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }

TEST(HandoverTool, ShowsAddsAndClearsMarks) {
  ToolRun shown = runTool({"show"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "mark file: " + markFile() + "\nno handover marks\n");

  ToolRun added = runTool({"add", "501", "+0812"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(testing_support::readText(markFile()), "501\n812\n");

  testing_support::writeFile(markFile(), "501\r\nnot a pid\n812");
  EXPECT_EQ(runTool({"add", "9"}).status, 0);
  EXPECT_EQ(testing_support::readText(markFile()), "501\n812\n9\n");

  shown = runTool({"show"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "mark file: " + markFile() + "\n501\n812\n9\n");
  ToolRun asJson = runTool({"show", "--json"});
  EXPECT_EQ(asJson.status, 0) << asJson.err;
  EXPECT_EQ(nlohmann::json::parse(asJson.out), nlohmann::json({{"file", markFile()}, {"pids", {501, 812, 9}}}));

  ToolRun cleared = runTool({"clear"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_FALSE(testing_support::fileExists(markFile()));
  EXPECT_EQ(runTool({"clear"}).status, 0) << "clearing twice is fine";
  EXPECT_EQ(nlohmann::json::parse(runTool({"show", "--json"}).out)["pids"], nlohmann::json::array());
}

TEST(HandoverTool, RejectsMalformedCommandsAndWritesNothing) {
  testing_support::writeFile(markFile(), "501\n");
  const std::vector<std::vector<std::string>> malformed = {
      {}, {"list"}, {"add"}, {"add", "7x"}, {"add", "9", "1"}, {"add", "0"}, {"add", "-5"},
      {"add", "2147483648"}, {"add", " 12"}, {"show", "extra"}, {"clear", "all"},
  };
  for (const std::vector<std::string>& words : malformed) {
    std::string shown;
    for (const std::string& word : words) shown += "[" + word + "]";
    ToolRun run = runTool(words);
    EXPECT_EQ(run.status, 2) << shown;
    EXPECT_NE(run.err.find("try 'kavelin-sim handover --help'\n"), std::string::npos) << shown;
    EXPECT_EQ(testing_support::readText(markFile()), "501\n") << shown;
  }
}

TEST(HandoverTool, ReportsAFailedSave) {
  testing_support::writeFile(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac", "plain");
  ToolRun run = runTool({"add", "501"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Kavelin: 引き継ぎの印のフォルダを作れませんでした: "), std::string::npos) << run.err;
}

}  // namespace
