#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/preferences.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::readText;

using testing_support::ToolRun;

// Runs `kavelin-sim defaults WORDS...` in this test's home.
ToolRun defaults(std::vector<std::string> words) {
  words.insert(words.begin(), "defaults");
  return testing_support::runSimTool(words);
}

std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

TEST(DefaultsTool, WritesReadsAndDeletesThroughTheStore) {
  struct Write {
    std::vector<std::string> words;
    std::string shown;
  };
  const std::vector<Write> writes = {
      {{"write", "KavelinBluetoothCut", "-bool", "YES"}, "1\n"},
      {{"write", "KavelinMutedSpeakers", "-array", "uid-1", "uid 2"}, "(\n    \"uid-1\",\n    \"uid 2\"\n)\n"},
      {{"write", "KavelinMutedOutputDetails", "-data-utf8", "[{\"a\":1}]"},
       "{length = 9, bytes = 0x5b7b2261223a317d5d}\n"},
      {{"write", "Raw", "-data", "00fF10"}, "{length = 3, bytes = 0x00ff10}\n"},
      {{"write", "Name", "-string", "two words"}, "two words\n"},
      {{"write", "Count", "-int", "-42"}, "-42\n"},
  };
  for (const Write& write : writes) {
    ToolRun written = defaults(write.words);
    EXPECT_EQ(written.status, 0) << written.err;
    ToolRun shown = defaults({"read", write.words[1]});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, write.shown);
  }
  ToolRun all = defaults({"read"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("    KavelinBluetoothCut = 1;\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("    Name = \"two words\";\n"), std::string::npos) << all.out;

  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> suite = preferences->initWithSuiteName("com.ostrane.Kavelin.Mac");
  ASSERT_NE(suite, nullptr);
  EXPECT_TRUE(suite->boolForKey("KavelinBluetoothCut"));
  EXPECT_EQ(suite->stringArrayForKey("KavelinMutedSpeakers"), (std::vector<std::string>{"uid-1", "uid 2"}));
  std::string json = "[{\"a\":1}]";
  EXPECT_EQ(suite->dataForKey("KavelinMutedOutputDetails"), std::vector<std::uint8_t>(json.begin(), json.end()));

  EXPECT_EQ(defaults({"write", "KavelinBluetoothCut", "-bool", "no"}).status, 0);
  EXPECT_EQ(defaults({"delete", "KavelinMutedSpeakers"}).status, 0);
  ToolRun gone = defaults({"read", "KavelinMutedSpeakers"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(defaults({"delete", "KavelinMutedSpeakers"}).status, 1);
  preferences->appSynchronize("com.ostrane.Kavelin.Mac");
  EXPECT_FALSE(suite->boolForKey("KavelinBluetoothCut"));
  EXPECT_EQ(suite->stringArrayForKey("KavelinMutedSpeakers"), std::nullopt);
  EXPECT_EQ(defaults({"read", "Count"}).out, "-42\n");

  EXPECT_EQ(defaults({"read-utf8", "KavelinMutedOutputDetails"}).out, json + "\n");
  EXPECT_EQ(defaults({"read-utf8", "Count"}).status, 1);    // not data
  EXPECT_EQ(defaults({"read-utf8", "Missing"}).status, 1);
  EXPECT_EQ(defaults({"read-utf8"}).status, 2);
}

TEST(DefaultsTool, RejectsMalformedCallsWithoutWriting) {
  const std::vector<std::vector<std::string>> calls = {
      {},
      {"frobnicate"},
      {"read", "a", "b"},
      {"delete"},
      {"delete", "a", "b"},
      {"write", "Key"},
      {"write", "Key", "-bool"},
      {"write", "Key", "-bool", "maybe"},
      {"write", "Key", "-bool", "yes", "no"},
      {"write", "Key", "-data", "abc"},
      {"write", "Key", "-data", "zz"},
      {"write", "Key", "-data", "-1"},
      {"write", "Key", "-int", "12x"},
      {"write", "Key", "-int", ""},
      {"write", "Key", "-int", "99999999999999999999"},
      {"write", "Key", "-string"},
      {"write", "Key", "-float", "1.5"},
  };
  for (bool withFile : {false, true}) {
    if (withFile) {
      ASSERT_EQ(defaults({"write", "Other", "-string", "kept"}).status, 0);
    }
    std::string before = readText(suitePath());
    for (const std::vector<std::string>& call : calls) {
      ToolRun run = defaults(call);
      std::string shown;
      for (const std::string& word : call) shown += word + ' ';
      EXPECT_EQ(run.status, 2) << shown;
      EXPECT_NE(run.err.find("usage: kavelin-sim defaults"), std::string::npos) << shown;
      EXPECT_EQ(testing_support::fileExists(suitePath()), withFile) << shown;
      EXPECT_EQ(readText(suitePath()), before) << shown;
    }
  }
}

}  // namespace
