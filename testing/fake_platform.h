#pragma once

#include "platform/platform.h"
#include "testing/fake_audio_objects.h"
#include "testing/fake_bluetooth.h"
#include "testing/fake_files.h"
#include "testing/fake_log.h"
#include "testing/fake_preferences.h"
#include "testing/fake_processes.h"

namespace fakes {

// Every service faked at once, for a test of the whole run: set the fakes up through the
// members, hand platform() to the code under test, then read what happened off the members.
struct FakePlatform {
  FakeProcesses processes;
  FakePreferences preferences;
  FakeAudioObjects audio;
  FakeFiles files;
  FakeBluetooth bluetooth{processes};  // on the processes' clock
  FakeLog log;

  platform::Platform platform() { return {processes, preferences, audio, files, bluetooth, log}; }
};

}  // namespace fakes
