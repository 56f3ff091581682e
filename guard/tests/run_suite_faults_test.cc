// The run over the real preferences store, with each of its file calls failing in turn: the
// run still ends normally and leaves the suite whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "guard/run_guard.h"
#include "platform/preferences-linux.h"
#include "platform/property_list_file.h"
#include "shared/shared_preferences.h"
#include "testing/fake_audio_objects.h"
#include "testing/fake_bluetooth.h"
#include "testing/fake_files.h"
#include "testing/fake_log.h"
#include "testing/fake_processes.h"
#include "testing/temp_home.h"

namespace kavelin {
namespace {

constexpr std::int32_t kParent = 812;

std::string suitePath() { return testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

// The suite is written as a binary property list by the platform's own writer, with a boolean, an
// array of strings and the details as raw data, not as a string.
std::vector<std::uint8_t> typicalEventSuite() {
  const std::string details = R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]}])";
  platform::PropertyList dictionary = platform::emptyPropertyList();
  platform::setValue(dictionary, kBluetoothCutKey, platform::addBool(dictionary, true));
  platform::setValue(dictionary, kMutedSpeakersKey, platform::addStringArray(dictionary, {"BuiltInSpeakerDevice"}));
  platform::setValue(dictionary, kMutedOutputDetailsKey,
                     platform::addData(dictionary, std::span(reinterpret_cast<const std::uint8_t*>(details.data()), details.size())));
  std::string bytes = platform::writeBinaryPropertyList(dictionary);
  return {bytes.begin(), bytes.end()};
}

// `callCount` of the run without a failure sets how many failing runs follow; `injected` tells
// whether the planned failure was really reached.
struct RunOutcome {
  int status = -1;
  std::size_t callCount = 0;
  int injected = 0;
  std::size_t openDescriptors = 0;
  bool unmuted = false;
  bool switchedOn = false;
};

// One run in the typical event, with the `nth` file call failing (none for 0).
RunOutcome runFailing(int nth) {
  fakes::FakeProcesses processes;
  processes.ppid = kParent;
  fakes::FakeAudioObjects audio;
  audio.addDevice(41, "BuiltInSpeakerDevice").element(0).mute = 1;
  // The fake Bluetooth is built on the fake processes, so these have to be declared first and so
  // outlive it.
  fakes::FakeBluetooth bluetooth(processes);
  bluetooth.always(0);
  fakes::FakeFiles files;
  fakes::FakeLog log;
  // This is the real store, working through the fake files. It holds on to them, so `files` is
  // declared before it and destroyed after it.
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(files);
  if (nth > 0) files.failCall(nth);
  platform::Platform services{processes, *preferences, audio, files, bluetooth, log};

  RunOutcome run;
  run.status = runGuard({"KavelinGuard", "--parent", std::to_string(kParent)}, services);
  run.callCount = files.calls.size();
  run.injected = files.injectedCount();
  // Counted while the store still exists, so a descriptor that closes only in its destructor would
  // show up here.
  run.openDescriptors = files.openDescriptorCount();
  run.unmuted = audio.device(41).element(0).mute == 0u;
  run.switchedOn = bluetooth.switchCalls.size() == 1;
  return run;
}

TEST(RunSuiteFaults, TheRunEndsNormallyWhicheverFileCallFails) {
  const std::vector<std::uint8_t> old = typicalEventSuite();
  testing_support::writeFile(suitePath(), old);
  // The run without a failure comes first: it gives the number of file calls to go through and the
  // bytes of the finished suite.
  RunOutcome clean = runFailing(0);
  ASSERT_EQ(clean.status, 0);
  ASSERT_TRUE(clean.unmuted && clean.switchedOn);
  const std::vector<std::uint8_t> restored = testing_support::readFile(suitePath());
  // If the two versions were equal, the check for old or new below could not tell them apart.
  ASSERT_NE(restored, old);

  for (int nth = 1; nth <= static_cast<int>(clean.callCount); ++nth) {
    SCOPED_TRACE("failing file call " + std::to_string(nth));
    // Clearing the folder keeps a file left by one round from being blamed on the next; writing
    // the suite then makes the folder again.
    std::filesystem::remove_all(testing_support::configFolder());
    testing_support::writeFile(suitePath(), old);

    RunOutcome run = runFailing(nth);
    EXPECT_EQ(run.status, 0);
    // Up to the failing call the run behaves like the first one, so call `nth` is reached and
    // fails exactly once.
    EXPECT_EQ(run.injected, 1);
    EXPECT_EQ(run.openDescriptors, 0u);
    // The bytes are compared whole, so a half-written suite, or one with just some of the changes,
    // matches neither version.
    std::vector<std::uint8_t> now = testing_support::readFile(suitePath());
    EXPECT_TRUE(now == old || now == restored) << "the suite is neither its old nor its new version";
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(testing_support::configFolder())) {
      entries.push_back(entry.path().filename().string());
    }
    // The suite must be the folder's single entry, so a temporary file left by a failed write is
    // caught too.
    EXPECT_EQ(entries, std::vector<std::string>{"com.ostrane.Kavelin.Mac.plist"});
    // A failure in the final write leaves the restored hardware restored, and the suite as it
    // was, for the next run to finish.
    if (now == old && run.unmuted) {
      EXPECT_TRUE(run.switchedOn);
    }
  }
}

}  // namespace
}  // namespace kavelin
