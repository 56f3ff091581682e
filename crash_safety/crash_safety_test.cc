// The built guard killed with SIGKILL at each file call of a run in turn, the first, the
// second and so on until a run ends untouched: after every kill each file it rewrites holds
// its old or its new contents in full, and the next run of the guard still does its work.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_safety/traced_guard.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace crash_safety {
namespace {

using testing_support::sim;
using testing_support::simState;

using Bytes = std::vector<std::uint8_t>;
using Contents = std::optional<Bytes>;  // none: no file

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string marksFolder() { return testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac"; }
std::string marksPath() { return marksFolder() + "/GuardHandover"; }
std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

Contents contentsOf(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return testing_support::readFile(path);
}
void put(const std::string& path, const Contents& contents) {
  std::filesystem::remove(path);
  if (contents) testing_support::writeFile(path, *contents);
}
std::string show(const Contents& contents) {
  return contents ? "\"" + std::string(contents->begin(), contents->end()) + "\"" : "(no file)";
}



// One file that the run rewrites, with its contents before and after an untouched run.
struct Watched {
  std::string path;
  Contents before;
  Contents after;
};

// What one scenario puts in place and expects; the parent's pid is known only once it runs.
struct Scenario {
  std::function<void()> resetDevices;                          // the simulated hardware at the start
  std::function<std::vector<Watched>(pid_t parent)> putFiles;  // writes the files at the start
  // Before the next run (given its parent and what the kill left): what the main application
  // would have written for it, and then the run's check.
  std::function<void(pid_t parent, const std::vector<Watched>& left)> beforeNextRun;
  std::function<void(const std::vector<Watched>& left, const std::vector<Watched>& untouched)> afterNextRun;
};

struct SweepFigures {
  std::size_t killPoints = 0;
  std::size_t leftOld = 0, leftNew = 0, strayTemporaries = 0;
  std::set<std::string> callsKilledAt;
};

// Files in the watched files' folders other than the files, their lock files and the
// temporaries of `killed`, which a SIGKILL may leave behind (gathered in `temporaries`).
std::vector<std::string> strangers(const std::vector<Watched>& watched, pid_t killed,
                                   std::vector<std::string>& temporaries) {
  std::vector<std::string> found;
  for (const Watched& file : watched) {
    std::filesystem::path folder = std::filesystem::path(file.path).parent_path();
    std::string name = std::filesystem::path(file.path).filename();
    if (!std::filesystem::exists(folder)) continue;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(folder)) {
      std::string other = entry.path().filename();
      if (other.rfind(name, 0) != 0) continue;  // another file's business
      if (other == name || other == name + ".lock") continue;
      if (killed > 0 && other == name + "." + std::to_string(killed) + ".tmp") {
        temporaries.push_back(entry.path());
        continue;
      }
      found.push_back(entry.path());
    }
  }
  return found;
}

// Where a run's calls part from the reference run's, for the message of a failure.
std::string difference(const std::vector<std::string>& reference, const std::vector<std::string>& run) {
  std::size_t same = 0;
  while (same < reference.size() && same < run.size() && reference[same] == run[same]) ++same;
  auto around = [same](const std::vector<std::string>& calls) {
    std::string text;
    for (std::size_t i = same >= 3 ? same - 3 : 0; i < calls.size() && i < same + 5; ++i) text += " " + calls[i];
    return text;
  };
  return "the calls part at call " + std::to_string(same + 1) + " of " + std::to_string(reference.size()) +
         ": reference" + around(reference) + "; this run" + around(run);
}

// Runs the scenario untouched under strace to learn its file calls and the files' new
// contents, then once per call with a kill at that call, then once more untouched.
void sweep(const Scenario& scenario, SweepFigures& figures) {
  std::vector<Watched> watched;
  auto start = [&](pid_t parent) { watched = scenario.putFiles(parent); };

  scenario.resetDevices();
  TracedRun reference = runTracedGuard("", start);
  if (!reference.attached) GTEST_SKIP() << "strace cannot attach to the guard: " << reference.straceError;
  ASSERT_EQ(reference.status, 0) << reference.log;
  for (Watched& file : watched) {
    file.after = contentsOf(file.path);
    ASSERT_NE(file.before, file.after) << file.path << " is not rewritten by the run";
  }
  const std::vector<std::string> calls = reference.calls;
  ASSERT_GE(calls.size(), 10u) << "too few file calls traced";

  for (std::size_t point = 0; point <= calls.size(); ++point) {
    bool last = point == calls.size();
    // No call of the run comes a (count + 1)th time: the last run is traced but untouched.
    std::string injection = last ? std::string(kFileCalls) + ":signal=KILL:when=" + std::to_string(calls.size() + 1)
                                 : killAt(calls, point);
    SCOPED_TRACE("kill point " + std::to_string(point + 1) + ": " + injection);

    scenario.resetDevices();
    std::vector<Watched> expected;
    TracedRun run = runTracedGuard(injection, [&](pid_t parent) {
      expected = scenario.putFiles(parent);
    });
    ASSERT_TRUE(run.attached) << run.straceError;
    if (last) {
      ASSERT_EQ(run.status, 0) << "the run did not reach its end untouched: " << run.log;
    } else {
      ASSERT_EQ(run.signal, SIGKILL) << "not killed at " << calls[point] << "; " << difference(calls, run.calls);
      ++figures.killPoints;
      figures.callsKilledAt.insert(calls[point]);
    }

    // Old or new in full, and no temporary in place of the file.
    std::vector<Watched> left;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      Watched now{expected[i].path, contentsOf(expected[i].path), std::nullopt};
      bool old = now.before == expected[i].before;
      bool fresh = now.before == watched[i].after;
      EXPECT_TRUE(old || fresh) << expected[i].path << " holds " << show(now.before) << ", neither "
                                << show(expected[i].before) << " nor " << show(watched[i].after);
      figures.leftOld += old && !fresh ? 1 : 0;
      figures.leftNew += fresh ? 1 : 0;
      left.push_back(now);
    }
    std::vector<std::string> temporaries;
    std::vector<std::string> others = strangers(expected, last ? 0 : run.guardPid, temporaries);
    EXPECT_TRUE(others.empty()) << "unexpected file " << others.front();
    figures.strayTemporaries += temporaries.size();

    // The next run starts from what the kill left and still does its work.
    scenario.resetDevices();
    testing_support::ParentScript next;
    next.lifetime = std::chrono::milliseconds(0);  // it ends only once the guard waits
    next.whileParentLives = [&](int parent) { scenario.beforeNextRun(parent, left); };
    testing_support::GuardRun after = testing_support::runGuardUnderParent(next);
    ASSERT_EQ(after.status, 0) << after.log;
    {
      SCOPED_TRACE("the next run's log: " + after.log);
      scenario.afterNextRun(left, watched);
    }
    // The next run worked beside the killed run's temporary; clear it for the next kill.
    for (const std::string& temporary : temporaries) std::filesystem::remove(temporary);
    if (::testing::Test::HasFailure()) return;
  }
}

void report(const char* scenario, const SweepFigures& figures) {
  std::cout << scenario << ": " << figures.killPoints << " kill points, then one untouched run; files left old "
            << figures.leftOld << " times, new " << figures.leftNew << " times; temporaries left by a kill "
            << figures.strayTemporaries << "; calls killed at:";
  for (const std::string& call : figures.callsKilledAt) std::cout << ' ' << call;
  std::cout << std::endl;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = tracingUnavailable()) GTEST_SKIP() << *reason;
  }
};

// Another instance took the parent's state over: the guard removes the parent's mark and
// rewrites the mark file through a temporary file and a rename.
TEST_F(CrashSafety, TheMarkFileIsOldOrNewAfterAKillAtAnyCall) {
  Scenario scenario;
  scenario.resetDevices = [] {};
  scenario.putFiles = [](pid_t parent) {
    Contents before = bytes("501\n" + std::to_string(parent) + "\n");
    std::filesystem::create_directories(marksFolder());
    put(marksPath(), before);
    return std::vector<Watched>{{marksPath(), before, std::nullopt}};
  };
  scenario.beforeNextRun = [](pid_t parent, const std::vector<Watched>& left) {
    // The next instance's mark, added as the main application adds one.
    Bytes marks = left[0].before.value_or(Bytes{});
    Bytes line = bytes(std::to_string(parent) + "\n");
    marks.insert(marks.end(), line.begin(), line.end());
    put(marksPath(), marks);
  };
  scenario.afterNextRun = [](const std::vector<Watched>& left, const std::vector<Watched>&) {
    EXPECT_EQ(contentsOf(marksPath()), left[0].before) << "the next run did not remove only its own mark";
  };

  SweepFigures figures;
  sweep(scenario, figures);
  if (!HasFailure() && !IsSkipped()) report("mark file", figures);
}

// The typical event: element 0 of the built-in speakers muted and Bluetooth switched off,
// both recorded; the guard undoes both and rewrites the suite file with the records' keys
// removed and the cut flag false.
TEST_F(CrashSafety, ThePreferencesFileIsOldOrNewAfterAKillAtAnyCall) {
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
       R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])"});
  sim({"defaults", "write", "KavelinMutedSpeakers", "-array", "BuiltInSpeakerDevice"});
  sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  sim({"defaults", "write", "SomeOtherSetting", "-string", "kept as it is"});
  const Contents recorded = contentsOf(suitePath());
  ASSERT_TRUE(recorded.has_value());

  auto muted = [] {
    nlohmann::json audio = simState("audio");
    for (const nlohmann::json& device : audio["devices"]) {
      for (const nlohmann::json& element : device["elements"]) {
        if (device["id"] == 41 && element["element"] == 0) return element["mute"] != 0;
      }
    }
    return false;
  };
  auto bluetoothOn = [] { return simState("bluetooth")["powerState"] == 1; };

  Scenario scenario;
  scenario.resetDevices = [] {
    sim({"audio", "reset"});
    sim({"audio", "add-device", "41", "BuiltInSpeakerDevice"});
    sim({"audio", "set", "41", "0", "mute", "1"});
    sim({"bluetooth", "present", "off"});
    sim({"bluetooth", "switch-on-delay", "0"});
  };
  scenario.putFiles = [&](pid_t) {
    put(suitePath(), recorded);
    return std::vector<Watched>{{suitePath(), recorded, std::nullopt}};
  };
  scenario.beforeNextRun = [](pid_t, const std::vector<Watched>&) {};
  scenario.afterNextRun = [&](const std::vector<Watched>& left, const std::vector<Watched>& untouched) {
    EXPECT_EQ(contentsOf(suitePath()), untouched[0].after) << "the next run did not end with the restored suite";
    // Only a suite that still recorded the changes makes the next run undo them again.
    bool recordedStill = left[0].before == recorded;
    EXPECT_EQ(muted(), !recordedStill);
    EXPECT_EQ(bluetoothOn(), recordedStill);
  };

  SweepFigures figures;
  sweep(scenario, figures);
  if (!HasFailure() && !IsSkipped()) report("preferences file", figures);
}

}  // namespace
}  // namespace crash_safety
