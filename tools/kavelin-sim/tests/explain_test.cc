// `kavelin-sim explain` against the real thing: over each scenario the dry run's plan is taken
// while the parent lives, then the built guard runs under that parent, and the plan must
// match what it did, with no file touched by the dry run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/preferences.h"
#include "shared/handover_marks.h"
#include "shared/shared_preferences.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace {

using testing_support::sim;
using testing_support::simState;

using nlohmann::json;
using testing_support::ParentScript;
using testing_support::ToolRun;
using Words = std::vector<std::string>;

// A record names a device, the elements that were muted on it, and the volumes that were lowered
// with their original values. This one has only a mute to undo.
constexpr const char* kSpeakerRecord = R"({"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]})";
constexpr const char* kHeadsetRecord =
    R"({"uid":"USB-Headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]})";
// Names a device that the scenarios do not provide, for the paths where a record cannot be
// restored.
constexpr const char* kAbsentRecord = R"({"uid":"AirPods","mutedElements":[2],"volumes":[],"failedAtPowerOn":true})";



// Writes both keys that describe muted outputs, since the tests later compare each of them with
// the plan. The uids follow -array as separate words, so the command is put in front of them.
void recordMutes(const std::string& details, Words speakers) {
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details});
  speakers.insert(speakers.begin(), {"defaults", "write", "KavelinMutedSpeakers", "-array"});
  sim(speakers);
}
// The order matters: firstElement and secondVolume look for the speaker in record 0 and the
// headset in record 1.
void recordBoth() {
  recordMutes(std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "]", {"BuiltInSpeakerDevice", "USB-Headset"});
}
// Without this flag the plan leaves Bluetooth alone with the reason "flag not set".
void recordCut() { sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"}); }

std::string marksPath() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover"; }

// Runs a kavelin-sim (the built one, or a copy elsewhere) and gives its standard output.
ToolRun runTool(const std::string& executable, const Words& words) {
  // No path means the built tool. Only the scenario with copied programs goes through the fork
  // below.
  if (executable.empty()) return testing_support::runSimTool(words);
  int out[2];
  // Close-on-exec drops the child's two pipe descriptors at execv. The copy that dup2 makes on
  // descriptor 1 does not carry the flag, so the tool's output still reaches the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t tool = ::fork();
  if (tool == 0) {
    ::dup2(out[1], 1);
    ::setenv("KAVELIN_SIMULATOR", "1", 1);
    // The pointers lead into words, which the child has in its own copy of memory until execv
    // replaces it.
    std::vector<char*> argv{const_cast<char*>("kavelin-sim")};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    testing_support::chooseSimulator(true);
    ::execv(executable.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end has to be closed before reading, or the read would never come to an
  // end. Only standard output is captured, so err stays empty on this path.
  ToolRun run;
  // Reads to the end before waiting: a tool that filled the pipe would otherwise block while the
  // parent waited for it to exit.
  run.out = testing_support::readAll(out[0]);
  ::close(out[0]);
  int status = 0;
  // The status is taken only from a normal exit. After a failed fork or a death by signal it keeps
  // its initial value.
  if (tool > 0 && ::waitpid(tool, &status, 0) == tool && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Every entry below the test's root: a file's bytes and modification time, a folder's time.
using Snapshot = std::map<std::string, std::pair<std::string, std::int64_t>>;
// Two snapshots are equal only if no entry was added, removed, rewritten or touched. Folder times
// are included because making and removing a temporary file changes them even when the list of
// entries ends up the same.
Snapshot snapshot() {
  Snapshot entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing_support::testRoot())) {
    // lstat takes the time of a symbolic link itself, not of what it points to.
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
    std::int64_t mtime = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    std::vector<std::uint8_t> bytes =
        entry.is_regular_file() ? testing_support::readFile(entry.path()) : std::vector<std::uint8_t>{};
    entries[entry.path()] = {std::string(bytes.begin(), bytes.end()), mtime};
  }
  return entries;
}

// The messages of the guard's log, without NSLog's date and process.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The text after the first "] " is the message, so "date KavelinGuard[12:34] text" gives
    // "text". A line without that mark is kept whole.
    std::string::size_type end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

// The suite's three values in the form the plan uses, where null stands for an absent key, so they
// can be compared directly.
struct Suite {
  json details = nullptr;
  json speakers = nullptr;
  bool cut = false;
};
// Opens the store anew, so it shows what the guard left behind. If the suite cannot be opened, the
// result looks like an empty one.
Suite suiteNow() {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kavelin::kSharedSuiteName);
  Suite suite;
  if (!defaults) return suite;
  if (auto details = defaults->dataForKey(kavelin::kMutedOutputDetailsKey)) {
    // The bytes become a string because the plan gives the details as text and not as a list of
    // numbers.
    suite.details = std::string(details->begin(), details->end());
  }
  if (auto speakers = defaults->stringArrayForKey(kavelin::kMutedSpeakersKey)) suite.speakers = *speakers;
  suite.cut = defaults->boolForKey(kavelin::kBluetoothCutKey);
  return suite;
}

// A missing file gives null rather than an empty list, so the plan has to tell the two apart.
json marksNow() {
  if (!testing_support::fileExists(marksPath())) return nullptr;
  return kavelin::parseHandoverPids(kavelin::decodeUtf8Lossy(testing_support::readFile(marksPath())));
}

// Reduces the calls to their arguments, in order. Only these are compared between the plan and the
// simulator's record.
std::vector<std::int64_t> switchArguments(const json& calls) {
  std::vector<std::int64_t> arguments;
  for (const json& call : calls) arguments.push_back(call["argument"].get<std::int64_t>());
  return arguments;
}

// One scenario: arrange runs before the parent starts, marks while it lives, and checkReasons
// after the plan has been compared with the real run.
struct Case {
  // Becomes part of the test's name, so GoogleTest allows only letters, digits and underscores
  // here.
  const char* name;
  std::function<void()> arrange;  // after the typical hardware is set up
  // A "q" also makes the test pass --quit to the dry run, which has no pipe to read it from.
  std::string message;            // on the pipe
  // The mark file's text, given the parent's pid; empty: no file.
  std::function<std::string(const std::string& pid)> marks;
  bool lonely = false;  // the programs copied to a folder with no switch library beside them
  // The plan's reasons, where the real run cannot show them.
  std::function<void(const json& plan)> checkReasons;
};

const json& firstElement(const json& plan) { return plan["outputs"]["records"][0]["elements"][0]; }
// This is the first volume of the second record, not a second volume.
const json& secondVolume(const json& plan) { return plan["outputs"]["records"][1]["volumes"][0]; }

// The table covers each way a restore can go through or be held back. A nullptr for marks means
// that no mark file is written.
const Case kCases[] = {
    {"TypicalEvent", [] { recordBoth(); recordCut(); }, "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(firstElement(plan)["action"], "unmute");
       EXPECT_EQ(secondVolume(plan)["value"], 0.8);
       EXPECT_TRUE(plan["bluetooth"]["clearsCut"]);
       // With no mark file the parent simply counts as not listed, and the restores go ahead.
       EXPECT_EQ(plan["marks"]["reason"], "parent not listed");
     }},
    {"OrderlyQuit", [] { recordBoth(); recordCut(); }, "q",
     [](const std::string& pid) { return "501\n" + pid + "\n"; }, false,
     [](const json& plan) {
       EXPECT_EQ(plan["outputs"]["reason"], "orderly quit");
       EXPECT_EQ(plan["bluetooth"]["reason"], "orderly quit");
       // The parent's own pid is taken out of the marks and the other one stays.
       EXPECT_EQ(plan["marks"]["after"], json::array({501}));
     }},
    {"HandedOverListedTwice", [] { recordBoth(); recordCut(); }, "",
     [](const std::string& pid) { return "501\n" + pid + "\n9\n" + pid + "\n"; }, false,
     [](const json& plan) {
       // No "q" was sent, yet the parent's pid in the marks is enough to hold back both restores.
       // That both of its lines are handled as in the real run is checked by the common comparison
       // of the marks.
       EXPECT_EQ(plan["outputs"]["reason"], "parent handed over");
       EXPECT_EQ(plan["bluetooth"]["reason"], "parent handed over");
     }},
    {"EveryRestoreRefused",
     [] {
       recordBoth();
       // The refusals name device 41, element 0 and device 52, element 1, which are the two places
       // recordBoth wants restored. The given status numbers must turn up unchanged in the plan.
       sim({"audio", "refuse", "41", "0", "mute", "-50"});
       sim({"audio", "refuse", "52", "1", "volume", "1852797029"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(firstElement(plan)["reason"], "refused");
       EXPECT_EQ(firstElement(plan)["status"], -50);
       EXPECT_EQ(secondVolume(plan)["status"], 1852797029);
       // This scenario does not call recordCut, hence the reason.
       EXPECT_EQ(plan["bluetooth"]["reason"], "flag not set");
     }},
    {"NoLongerMutedNorLowered",
     [] {
       recordBoth();
       recordCut();
       // These undo the muting and the lowering before the guard runs, so the records are there
       // but nothing is left to restore.
       sim({"audio", "set", "41", "0", "mute", "0"});
       sim({"audio", "set", "52", "1", "volume", "0.5"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(firstElement(plan)["reason"], "no longer muted");
       EXPECT_EQ(secondVolume(plan)["reason"], "above the threshold");
       // 0.5 is exact in binary, so comparing for equality holds.
       EXPECT_EQ(secondVolume(plan)["reads"], 0.5);
     }},
    {"DeviceAndControllerAbsent",
     [] {
       recordMutes(std::string("[") + kSpeakerRecord + "," + kAbsentRecord + "]", {"BuiltInSpeakerDevice", "AirPods"});
       recordCut();
       sim({"bluetooth", "absent"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(plan["outputs"]["records"][1]["reason"], "device absent");
       EXPECT_EQ(plan["bluetooth"]["reason"], "controller absent");
     }},
    {"NoRecords", [] { recordCut(); }, "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(plan["outputs"]["reason"], "no records");
       // Having no output records does not hold back the Bluetooth half.
       EXPECT_TRUE(plan["bluetooth"]["switchesOn"]);
     }},
    {"PendingPowerOffComesDue",
     [] {
       recordCut();
       sim({"bluetooth", "present", "on"});
       // The controller is on at first and goes off during the wait, so the guard finds it off and
       // switches it on again.
       sim({"bluetooth", "power-off-in", "2"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(plan["bluetooth"]["controller"], "on");
       EXPECT_EQ(plan["bluetooth"]["pendingPowerOff"]["endedWith"], "off");
       EXPECT_TRUE(plan["bluetooth"]["switchesOn"]);
     }},
    // The real run waits out the whole 6 s of the pending wait.
    {"StillOnWhenThePendingWaitEnds",
     [] {
       // No power-off is due here, so the controller stays on until the wait runs out and is then
       // left alone.
       recordCut();
       sim({"bluetooth", "present", "on"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(plan["bluetooth"]["reason"], "controller on");
       EXPECT_GE(plan["bluetooth"]["pendingPowerOff"]["waited"].get<double>(), 6.0);
       // The plan's total time has to include the wait.
       EXPECT_GE(plan["seconds"].get<double>(), 6.0);
     }},
    // The real run waits out the whole 5 s of the confirmation.
    {"NeverComesOn",
     [] {
       recordCut();
       sim({"bluetooth", "switch-on-delay", "never"});
     },
     "", nullptr, false,
     [](const json& plan) {
       EXPECT_EQ(plan["bluetooth"]["reason"], "did not come on");
       // The switch is called but never confirmed, so the flag must stay set.
       EXPECT_FALSE(plan["bluetooth"]["clearsCut"]);
     }},
    {"MissingSwitchLibrary", [] { recordCut(); }, "", nullptr, true,
     [](const json& plan) { EXPECT_EQ(plan["bluetooth"]["reason"], "switch function not found"); }},
};

class Explain : public ::testing::TestWithParam<Case> {
 protected:
  // Runs before the scenario's arrange, which then changes this hardware where it needs to.
  void SetUp() override {
    testing_support::setUpScenarioHardware();
  }
};

TEST_P(Explain, PlanChangesNothingAndMatchesTheRealRun) {
  const Case& scenario = GetParam();
  scenario.arrange();
  // Empty paths stand for the built programs, and only the lonely scenario fills them in.
  std::string guard;
  std::string tool;
  if (scenario.lonely) {
    std::string bin = testing_support::testRoot() + "/lonely/bin";
    std::filesystem::create_directories(bin);
    guard = bin + "/KavelinGuard";
    tool = bin + "/kavelin-sim";
    std::filesystem::copy_file(KAVELIN_GUARD_EXECUTABLE, guard);
    std::filesystem::copy_file(KAVELIN_SIM_EXECUTABLE, tool);
  }

  // Declared out here because the callback fills it while the parent lives and the checks need it
  // after the guard has ended.
  json plan;
  ParentScript script;
  script.end = ParentScript::End::kill;
  script.message = scenario.message;
  script.executable = guard;
  // The dry run needs the pid of a living parent, which is known only inside this callback. It
  // captures by reference, which holds because the locals outlast the run below.
  script.whileParentLives = [&](int parent) {
    std::string pid = std::to_string(parent);
    // The mark file is written before the first snapshot, so the test's own write does not count
    // as a change by the dry run.
    if (scenario.marks) testing_support::writeFile(marksPath(), scenario.marks(pid));
    Words words = {"explain", "--json", "--parent", pid};
    if (scenario.message == "q") words.push_back("--quit");
    Snapshot before = snapshot();
    ToolRun explained = runTool(tool, words);
    EXPECT_EQ(snapshot(), before) << "the dry run changed a file";
    // A failed ASSERT leaves only this lambda and not the test. The plan then stays null, which
    // the checks after the run catch.
    ASSERT_EQ(explained.status, 0) << explained.err;
    // With exceptions turned off, bad JSON gives a discarded value, and the test checks for that
    // first.
    plan = json::parse(explained.out, nullptr, false);
  };
  testing_support::GuardRun run = testing_support::runGuardUnderParent(script);
  ASSERT_FALSE(plan.is_discarded());
  ASSERT_TRUE(plan.is_object());
  ASSERT_EQ(run.status, 0) << run.log;

  EXPECT_EQ(plan["status"], *run.status);
  // From here on each part of the plan is held against what the guard really did: the simulator's
  // record of writes and calls, the suite, the mark file and the log.
  EXPECT_EQ(plan["outputs"]["writes"], simState("audio")["writes"]);
  EXPECT_EQ(switchArguments(plan["bluetooth"]["switchCalls"]), switchArguments(simState("bluetooth")["switchCalls"]));
  Suite after = suiteNow();
  EXPECT_EQ(plan["suite"]["KavelinMutedOutputDetails"], after.details);
  EXPECT_EQ(plan["suite"]["KavelinMutedSpeakers"], after.speakers);
  EXPECT_EQ(plan["suite"]["KavelinBluetoothCut"], after.cut);
  EXPECT_EQ(plan["marks"]["after"], marksNow());
  // The messages must agree in text and in order.
  EXPECT_EQ(plan["log"], messages(run.log));
  scenario.checkReasons(plan);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Explain, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Terminal columns, with the wide East Asian characters of the log counted twice.
std::size_t columns(const std::string& line) {
  // Adds the width of one UTF-8 character at a time. The first byte gives its length, and three or
  // four bytes count as two columns: "a消" is 4 bytes and 3 columns. The text must be valid UTF-8,
  // or the steps fall out of line with the characters.
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    unsigned char lead = static_cast<unsigned char>(line[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    count += length >= 3 ? 2 : 1;
    i += length;
  }
  return count;
}

TEST(ExplainPlain, FitsEightyColumnsAndGivesEveryReason) {
  // This test does not use the fixture, so only these two devices exist and no controller is set
  // up. That is why "controller absent" is expected below.
  sim({"audio", "add-device", "41", "BuiltInSpeakerDevice"});
  sim({"audio", "set", "41", "0", "mute", "1"});
  sim({"audio", "refuse", "41", "0", "mute", "-50"});
  sim({"audio", "add-device", "52", "USB-Headset"});
  sim({"audio", "set", "52", "1", "volume", "0.5"});
  // Longer than a whole line and without spaces, so wrapping between words alone could not keep it
  // within 80 columns.
  const std::string longUid(120, 'L');
  recordMutes(std::string("[") + kSpeakerRecord + "," + kHeadsetRecord + "," + kAbsentRecord + R"(,{"uid":")" +
                  longUid + R"(","mutedElements":[0],"volumes":[]}])",
              {"BuiltInSpeakerDevice", "USB-Headset", "AirPods", longUid});
  recordCut();

  ToolRun plain = testing_support::runSimTool({"explain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::istringstream lines(plain.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(columns(line), 80u) << line;
  // Both the number behind a refusal and the reading behind a skipped volume must be in the text,
  // along with the log line that says the muting is being undone.
  for (const char* reason : {"refused (-50)", "above the threshold (reads 0.5)", "AirPods: device absent",
                             "controller absent", "KavelinGuard: Kavelin が終わったので、消音を戻します"}) {
    EXPECT_NE(plain.out.find(reason), std::string::npos) << reason << " in:\n" << plain.out;
  }
}

TEST(ExplainPlain, RefusesMalformedWordsAndNamesTheWord) {
  // The expected name includes its quotes, so '1' cannot match a digit elsewhere in the message. A
  // repeated --json is refused too, not ignored.
  const struct {
    Words words;
    const char* named;
  } cases[] = {
      {{"explain", "--parent"}, "'--parent'"},  // no pid after it
      {{"explain", "--parent", "1"}, "'1'"},    // init is never the parent
      {{"explain", "--parent", "12x"}, "'12x'"},
      {{"explain", "--json", "--json"}, "'--json'"},
      {{"explain", "now"}, "'now'"},
  };
  for (const auto& [words, named] : cases) {
    ToolRun run = testing_support::runSimTool(words);
    EXPECT_EQ(run.status, 2) << words.back();
    EXPECT_NE(run.err.find("kavelin-sim explain: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(named), std::string::npos) << run.err;
    // Everything about the refusal goes to standard error, so a program reading the output gets no
    // partial plan.
    EXPECT_TRUE(run.out.empty());
  }
  ToolRun help = testing_support::runSimTool({"explain", "--help"});
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this checks that the help
  // begins with the usage line.
  EXPECT_EQ(help.out.rfind("usage: kavelin-sim explain", 0), 0u) << help.out;
}

}  // namespace
