/*
 * Checks the bluetooth commands by running kavelin-sim and reading its exit status, its output and
 * its JSON state file. The fixture removes that file before each test, so a test starts with no
 * controller set up. One test follows a state through setup, pending events and removal; the
 * others check that a refused command leaves the file as it was, or leaves none where there was
 * none. Status 2 stands for a malformed command and 1 for one the present state does not allow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/bluetooth_state.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using Words = std::vector<std::string>;

using SimRun = testing_support::ToolRun;

// kavelin-sim as a user runs it, in this test's own state folder.
SimRun sim(const Words& words) { return testing_support::runSimTool(words); }

std::string stateFile() { return testing_support::stateFolder() + "/kavelin-sim/bluetooth.json"; }

// Gives 0 for a file that cannot be found. A file replaced by renaming a new one over it gets
// another inode, so comparing inodes reveals a rewrite that comparing contents would miss.
ino_t inodeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Uses the simulation's own conversion, so the result can be compared directly with the times in
// the state file.
double now() { return sim::secondsSinceEpoch(platform::WallClock::now()); }

class KavelinSimBluetooth : public ::testing::Test {
 protected:
  // The result of unlink is ignored: a file that is not there is the wanted state already.
  void SetUp() override { ::unlink(stateFile().c_str()); }
};

TEST_F(KavelinSimBluetooth, SetsUpAndShowsTheController) {
  EXPECT_EQ(sim({"bluetooth", "present", "on"}).status, 0);
  // The tool reads the clock itself, at a moment the test cannot know, so the test takes the time
  // on both sides. With before at 1000.0 and after at 1000.4, powerOffAt must lie between 1030.0
  // and 1030.4.
  double before = now();
  EXPECT_EQ(sim({"bluetooth", "power-off-in", "30"}).status, 0);
  EXPECT_EQ(sim({"bluetooth", "disappear-in", "60.5"}).status, 0);
  double after = now();
  EXPECT_EQ(sim({"bluetooth", "switch-on-delay", "never"}).status, 0);

  SimRun asJson = sim({"bluetooth", "show", "--json"});
  ASSERT_EQ(asJson.status, 0) << asJson.err;
  nlohmann::json shown = nlohmann::json::parse(asJson.out);
  EXPECT_EQ(shown["present"], true);
  EXPECT_EQ(shown["powerState"], 1);
  EXPECT_EQ(shown["switchOnDelay"], "never");
  EXPECT_GE(shown["powerOffAt"].get<double>(), before + 30);
  EXPECT_LE(shown["powerOffAt"].get<double>(), after + 30);
  EXPECT_GE(shown["disappearAt"].get<double>(), before + 60.5);
  // The JSON output equals the stored state, so the times shown are absolute, while the text form
  // below counts down to them.
  EXPECT_EQ(shown, nlohmann::json::parse(testing_support::readText(stateFile())));

  SimRun text = sim({"bluetooth", "show"});
  EXPECT_NE(text.out.find("controller: present, on"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("power-off in"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("switch-on delay: never"), std::string::npos) << text.out;

  // Setting the state now drops what was pending.
  EXPECT_EQ(sim({"bluetooth", "present", "off"}).status, 0);
  // The pending times are gone, but the switch-on delay outlives the change because it is a
  // setting, not an event.
  shown = nlohmann::json::parse(sim({"bluetooth", "show", "--json"}).out);
  EXPECT_EQ(shown["powerState"], 0);
  EXPECT_FALSE(shown.contains("powerOffAt"));
  EXPECT_FALSE(shown.contains("disappearAt"));
  EXPECT_EQ(shown["switchOnDelay"], "never");

  // Absent is a stored state with present false; it differs from having no state file, which
  // prints null.
  EXPECT_EQ(sim({"bluetooth", "absent"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(sim({"bluetooth", "show", "--json"}).out)["present"], false);
}

// The state gets a controller and a pending power-off first, so that a command wrongly carried out
// would have something to change.
TEST_F(KavelinSimBluetooth, MalformedCommandsLeaveTheFileUntouched) {
  ASSERT_EQ(sim({"bluetooth", "present", "on"}).status, 0);
  ASSERT_EQ(sim({"bluetooth", "power-off-in", "5"}).status, 0);
  const std::string before = testing_support::readText(stateFile());
  const ino_t inode = inodeOf(stateFile());
  // "nan" and "inf" are numbers in form but no usable delay. The leading space in " 2" and the
  // capital in "Never" check that words are neither trimmed nor matched without regard to case.
  const Words cases[] = {
      {"bluetooth"},
      {"bluetooth", "present"},
      {"bluetooth", "present", "maybe"},
      {"bluetooth", "present", "on", "extra"},
      {"bluetooth", "absent", "now"},
      {"bluetooth", "power-off-in"},
      {"bluetooth", "power-off-in", "-1"},
      {"bluetooth", "power-off-in", "2s"},
      {"bluetooth", "power-off-in", ""},
      {"bluetooth", "power-off-in", "nan"},
      {"bluetooth", "power-off-in", "inf"},
      {"bluetooth", "power-off-in", " 2"},
      {"bluetooth", "switch-on-delay", "Never"},
      {"bluetooth", "disappear-in", "1", "2"},
      {"bluetooth", "show", "--yaml"},
      {"bluetooth", "reset", "all"},
      {"bluetooth", "frobnicate", "1"},
  };
  for (const Words& words : cases) {
    // The brackets keep empty words and stray spaces visible in a failure, as in
    // [bluetooth][power-off-in][ 2].
    std::string joined;
    for (const std::string& word : words) joined += "[" + word + "]";
    SCOPED_TRACE(joined);
    SimRun run = sim(words);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("try 'kavelin-sim bluetooth --help'\n"), std::string::npos) << run.err;
    EXPECT_EQ(testing_support::readText(stateFile()), before);
    EXPECT_EQ(inodeOf(stateFile()), inode);  // not even rewritten with the same bytes
  }
}

TEST_F(KavelinSimBluetooth, RefusesWhatItCannotDo) {
  // Scheduling needs a controller; a refusal creates no state file.
  EXPECT_EQ(sim({"bluetooth", "power-off-in", "1"}).status, 1);
  EXPECT_EQ(sim({"bluetooth", "disappear-in", "1"}).status, 1);
  EXPECT_FALSE(testing_support::fileExists(stateFile()));
  // Showing is not refused without a state file: the text says so in words, and the JSON form
  // prints null, which still parses.
  EXPECT_NE(sim({"bluetooth", "show"}).out.find("controller: none (no state file)"), std::string::npos);
  EXPECT_EQ(sim({"bluetooth", "show", "--json"}).out, "null\n");

  // An unreadable file is reported and kept until reset.
  testing_support::writeFile(stateFile(), std::string("{broken"));
  EXPECT_EQ(sim({"bluetooth", "present", "on"}).status, 1);
  EXPECT_EQ(sim({"bluetooth", "power-off-in", "1"}).status, 1);
  // Even "present on", which needs nothing from the old state, must not write over a file it
  // cannot read.
  EXPECT_EQ(testing_support::readText(stateFile()), "{broken");
  EXPECT_NE(sim({"bluetooth", "show"}).out.find("state file unreadable"), std::string::npos);

  EXPECT_EQ(sim({"bluetooth", "reset"}).status, 0);
  EXPECT_FALSE(testing_support::fileExists(stateFile()));
  // A second reset finds no file and succeeds all the same.
  EXPECT_EQ(sim({"bluetooth", "reset"}).status, 0);
  // After the reset the command refused above works again.
  EXPECT_EQ(sim({"bluetooth", "present", "on"}).status, 0);
}

}  // namespace
