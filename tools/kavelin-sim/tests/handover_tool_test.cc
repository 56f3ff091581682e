/*
 * Runs the tool as a child process and checks its exit status, its output and the mark file left
 * in the test's home. runTool and markFile serve the cases on showing, adding and clearing; the
 * lock case calls runSimTool directly, since it also covers `defaults write`. Marks are often
 * written beforehand as plain text, so the tool also has to read files it did not make.
 */
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// The lock a writer takes by the rule, spelled out here: in the runtime folder's "kavelin",
// the canonical path with '/' as "%2F" (the test's paths hold no '%'), or beside the file.
std::string lockByTheRule(const std::string& path, bool inRuntimeFolder) {
  // For `/a/b` the rule gives `%2Fa%2Fb.lock` in the runtime folder and `/a/b.lock` beside the
  // file. It is built here without the tool's code, so that a change of the naming there shows as
  // a failure.
  if (!inRuntimeFolder) return path + ".lock";
  std::string name;
  for (char c : path) name += c == '/' ? std::string("%2F") : std::string(1, c);
  return testing_support::testRoot() + "/runtime/kavelin/" + name + ".lock";
}

// The tool's writes take the lock the guards take, under the same name whatever the spelling
// of the folders, and beside the file when XDG_RUNTIME_DIR names no folder, as the guard does.
TEST(HandoverTool, WritesUnderTheGuardsLockByItsOneName) {
  auto suite = [] { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; };
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::function<std::string()> locked;  // the file whose lock the test holds
    bool runtimeMissing;
  } cases[] = {
      {"handover add", {"handover", "add", "502"}, markFile, false},
      {"handover clear", {"handover", "clear"}, markFile, false},
      {"handover add, XDG_RUNTIME_DIR missing", {"handover", "add", "502"}, markFile, true},
      {"defaults write, XDG_RUNTIME_DIR missing", {"defaults", "write", "Key", "-bool", "true"}, suite, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The test listener makes one home per test, not per case; without this the marks and
    // variables of one case would reach the next.
    testing_support::tearDownTestHome();
    testing_support::setUpTestHome();
    testing_support::writeFile(markFile(), "501\n");
    ::mkdir((testing_support::testRoot() + "/runtime/kavelin").c_str(), 0700);
    ::setenv("XDG_DATA_HOME", (testing_support::dataFolder() + "//").c_str(), 1);
    if (test.runtimeMissing) ::setenv("XDG_RUNTIME_DIR", (testing_support::testRoot() + "/gone").c_str(), 1);
    int held = ::open(lockByTheRule(test.locked(), !test.runtimeMissing).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    // The lock stays held for the whole run, so the tool can end only by giving up the wait; it
    // must then still succeed, after at least 1.5 seconds.
    ToolRun run = testing_support::runSimTool(test.words);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(held);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_GE(seconds, 1.5) << "the held lock was not waited for: " << lockByTheRule(test.locked(), !test.runtimeMissing);
  }
}

TEST(HandoverTool, ShowsAddsAndClearsMarks) {
  ToolRun shown = runTool({"show"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "mark file: " + markFile() + "\nno handover marks\n");

  // A plus sign and leading zeros are accepted but not kept: "+0812" is stored as 812.
  ToolRun added = runTool({"add", "501", "+0812"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(testing_support::readText(markFile()), "501\n812\n");

  // A CRLF ending, a line that is no pid and a last line without a newline: adding keeps the two
  // readable pids, drops the rest and writes the file anew with plain newlines.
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
  // 2147483648 is one more than an int32 holds, and 0 and 1 are below the smallest pid taken. In
  // `add 9 1` the first pid is good, which shows that nothing is written until every word has
  // passed.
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
  // A plain file where the folder should be makes creating the folder fail. The read before it
  // does not count as failed, so the error comes from the save.
  testing_support::writeFile(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac", "plain");
  ToolRun run = runTool({"add", "501"});
  EXPECT_EQ(run.status, 1);
  // The save's own log line, which the tool sends to standard error.
  EXPECT_NE(run.err.find("Kavelin: 引き継ぎの印のフォルダを作れませんでした: "), std::string::npos) << run.err;
}

TEST(HandoverTool, AMarkFileThatCannotBeReadIsNotReplaced) {
  // A folder where the file should be: the marks it may stand for are not ours to drop.
  std::filesystem::create_directories(markFile() + "/inside");
  ToolRun run = runTool({"add", "501"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot read the mark file"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::is_directory(markFile() + "/inside"));
}

}  // namespace
