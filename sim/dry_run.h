#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/audio_state.h"
#include "sim/bluetooth_state.h"

// A run of the guard that changes nothing: services that read the preferences suite, the mark
// file and the simulated hardware as they are, and record every write instead of making it.
// Later reads of the same run see the recorded writes. The parent counts as gone already, and
// every wait runs on a virtual clock that the sleeps advance, so a run takes no real time.
namespace sim {

// One property read of the audio system, as answered.
struct AudioRead {
  AudioObjectID device = 0;
  std::uint32_t selector = 0;
  std::uint32_t element = 0;
  OSStatus status = 0;
  std::uint32_t valueBits = 0;  // the 4 bytes read when the read succeeded
};

// One look at the Bluetooth controller: seconds on the virtual clock since the run began, and
// the power state reported (none: no controller).
struct PowerRead {
  double at = 0;
  std::optional<std::int32_t> powerState;
  bool afterSwitch = false;  // the switch had been called by then
};

// A preference as this run left it; `removed` stands for a removal.
struct PreferenceValue {
  enum class Kind { removed, boolean, data, strings } kind = Kind::removed;
  bool flag = false;
  std::vector<std::uint8_t> data;
  std::vector<std::string> strings;
};

// A file as this run left it: its bytes, or none for a removed one.
using FileContents = std::optional<std::vector<std::uint8_t>>;

// Everything the run asked of the services.
struct DryRunRecord {
  double startedAt = 0;  // wall-clock seconds since the epoch when the run began
  double elapsed = 0;    // seconds on the virtual clock at the end
  std::vector<std::uint8_t> parentMessage;

  AudioState audioBefore;
  AudioState audio;  // the copy with the run's writes applied and appended to `writes`
  std::vector<AudioRead> audioReads;

  std::optional<BluetoothSimState> bluetoothBefore;  // none: no controller document
  std::optional<BluetoothSimState> bluetooth;        // the copy, settled at the last switch call
  std::vector<PowerRead> powerReads;
  std::vector<SwitchCall> switchCalls;  // `at` in seconds since the run began
  bool switchFound = false;             // the library opened and holds the switch

  // suite -> key -> value, for the keys the run wrote or removed
  std::map<std::string, std::map<std::string, PreferenceValue>> preferences;
  int synchronisations = 0;

  std::map<std::string, FileContents> files;  // path -> the file as the run left it
  std::vector<std::string> foldersMade;

  std::vector<std::string> log;
};

class DryRun {
 public:
  // `parentMessage` is what the parent left on the pipe; `switchLibraryPath` is where the
  // guard would look for the library holding the Bluetooth switch; `audio` the audio system as
  // it stands (none: the simulated one, read from its state file). With `systemBluetooth` the
  // controller is the one it reads (the desktop's), else the simulated one; either way the
  // switch is recorded, not made, and later looks see the controller as the switch left it.
  DryRun(std::vector<std::uint8_t> parentMessage, std::string switchLibraryPath,
         std::optional<AudioState> audio = std::nullopt,
         std::unique_ptr<platform::Bluetooth> systemBluetooth = nullptr);
  ~DryRun();
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;

  // The services; they live as long as this object. Only one dry run may exist at a time:
  // the stand-in switch, a plain function, finds the run's controller through it.
  const platform::Platform& platform() const { return *platform_; }
  const DryRunRecord& record();

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<platform::Platform> platform_;
};

// Another audio system as the guard's reads find it now: every device listed, its alive and UID
// reads, and of each element from 0 on (up to the first after 0 with neither) its mute and
// volume, each with the status of its read. The simulator answers over it as that system did.
AudioState audioStateOf(platform::AudioObjects& audio);

// The audio system's answers over a state held in memory, writes applied to it.
std::unique_ptr<platform::AudioObjects> makeAudioObjectsOver(AudioState state);

}  // namespace sim
