/*
 * Implements the `bluetooth` commands on a state file that holds the controller, its pending
 * events and the switch calls made to it. Handlers check their words, then pass an edit to update,
 * or to updatePresent when it makes sense only with a controller. Events are stored as absolute
 * times, and no process waits for them: a reader applies those that came due when it looks. show
 * does so for its output, and reset deletes the file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "sim/bluetooth_state.h"
#include "sim/state_file.h"
#include "tools/kavelin-sim/commands.h"
#include "tools/kavelin-sim/numbers.h"

namespace kavelin_sim {
namespace {

using sim::BluetoothSimState;

constexpr const char* kHelp =
    "usage: kavelin-sim bluetooth COMMAND [ARGUMENT...]\n"
    "Sets up the simulated Bluetooth controller that KavelinGuard switches back on, and shows it.\n"
    "\n"
    "  present on|off              a controller, on or off now (pending events are dropped)\n"
    "  absent                      no controller\n"
    "  power-off-in SECONDS        a pending power-off, SECONDS from now (needs a controller)\n"
    "  switch-on-delay SECONDS|never\n"
    "                              how long a switch-on takes, or that it never works\n"
    "  disappear-in SECONDS        the controller goes away SECONDS from now (needs a controller)\n"
    "  show [--json]               the controller now, pending events and the switch calls made\n"
    "  reset                       no state at all: no controller, no calls (removes the state file)\n"
    "\n"
    "SECONDS: a decimal number, 0 or more, e.g. 2 or 0.5.\n"
    "A command that fails or is malformed leaves the state file as it was.\n";

constexpr std::string_view kSeconds = "a number of seconds (0 or more)";

std::string stateFile() {
  std::optional<std::string> path = sim::statePath(sim::kBluetoothDocument);
  return path ? shownPath(*path) : "(no state folder)";
}

// Separates a file that is there but cannot be read from no file at all, as readBluetoothSimState
// gives no state in either case.
bool stateFileExists() {
  std::optional<std::string> path = sim::statePath(sim::kBluetoothDocument);
  struct stat status {};
  return path && ::stat(path->c_str(), &status) == 0;
}

// `change` receives the state and the present moment in seconds since the epoch. It has no way to
// refuse, so a false result is reported as a file that could not be written.
int update(std::string_view command, const std::function<void(BluetoothSimState&, double)>& change) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  if (sim::updateBluetoothSimState(*files, change)) return kSuccess;
  return failure(command, "cannot write the state file: " + stateFileProblem(sim::kBluetoothDocument));
}

// Changes that schedule something for the controller need one to be there now.
int updatePresent(std::string_view command, const std::function<void(BluetoothSimState&, double)>& change) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(*files);
  if (!stored && stateFileExists()) return update(command, change);  // refused, and reported there
  double now = sim::secondsSinceEpoch(platform::WallClock::now());
  // Asks for the controller as it is now, not as it was stored: one whose disappearance came due
  // counts as gone. The file is then not written.
  bool present = stored && sim::controllerPowerStateAt(*stored, now).has_value();
  if (present) {
    int status = update(command, [&](BluetoothSimState& state, double moment) {
      // Checked again during the update, as the state may have changed since it was read.
      // `present` is captured by reference, so a controller lost in between leads to the error
      // below and not to a false success.
      present = state.present;
      if (present) change(state, moment);
    });
    // update has already reported this failure; going on could add a second message.
    if (status != 0) return status;
  }
  if (!present) return failure(command, "there is no controller ('kavelin-sim bluetooth present on|off' first)");
  return kSuccess;
}

// Without this an old event would hit the new setup: after `power-off-in 5`, a `present on` would
// still go off when the five seconds are over.
void dropPendingEvents(BluetoothSimState& state) {
  state.powerOffAt.reset();
  state.powerOnAt.reset();
  state.disappearAt.reset();
}

// Always three decimals and no exponent, so 0.5 gives "0.500". snprintf cuts off what does not fit
// in the buffer.
std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// Prints nothing for an event that is not pending. An event at 1000.5 seen at 998 shows as "in
// 2.500 s (at 1000.500)".
void showEvent(const char* what, const std::optional<double>& at, double now) {
  if (at) std::cout << "  " << what << " in " << seconds(*at - now) << " s (at " << seconds(*at) << ")\n";
}

int show(Words words) {
  bool asJson = false;
  if (std::optional<int> bad = jsonOption("bluetooth show", words, asJson)) return *bad;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(*files);
  // Read once, so that the settled state and all the relative times below refer to the same
  // moment.
  double now = sim::secondsSinceEpoch(platform::WallClock::now());
  if (asJson) {
    // What a reader sees now: the stored state with the events that came due applied.
    nlohmann::json document =
        stored ? sim::bluetoothSimStateJson(sim::settledAt(*stored, now)) : nlohmann::json();
    // Without a stored state this prints `null`, which is still valid JSON.
    std::cout << document.dump(2) << "\n";
    return kSuccess;
  }
  std::cout << "state file: " << stateFile() << "\n";
  if (!stored) {
    std::cout << "controller: none (" << (stateFileExists() ? "state file unreadable" : "no state file") << ")\n";
    return kSuccess;
  }
  BluetoothSimState state = sim::settledAt(*stored, now);
  if (state.present) {
    // The number is shown as well because anything but 1 reads as "off".
    std::cout << "controller: present, " << (state.powerState == 1 ? "on" : "off") << " (powerState "
              << state.powerState << ")\n";
  } else {
    std::cout << "controller: none\n";
  }
  // An empty delay stands for a switch-on that never works; 0 is a real delay.
  std::cout << "switch-on delay: "
            << (state.switchOnDelay ? seconds(*state.switchOnDelay) + " s" : std::string("never")) << "\n";
  if (state.powerOffAt || state.powerOnAt || state.disappearAt) std::cout << "pending:\n";
  showEvent("power-off", state.powerOffAt, now);
  showEvent("switch-on", state.powerOnAt, now);
  showEvent("disappearance", state.disappearAt, now);
  std::cout << "switch calls: " << state.switchCalls.size() << "\n";
  for (const sim::SwitchCall& call : state.switchCalls) {
    std::cout << "  at " << seconds(call.at) << " (" << seconds(now - call.at) << " s ago), argument "
              << call.argument << "\n";
  }
  return kSuccess;
}

int reset(Words words) {
  if (std::optional<int> bad = expectWords("bluetooth reset", words, {})) return *bad;
  std::optional<std::string> path = sim::statePath(sim::kBluetoothDocument);
  if (!path) return failure("bluetooth reset", stateFileProblem(sim::kBluetoothDocument));
  // A missing file is what reset aims for, so ENOENT is not a failure.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return failure("bluetooth reset", "cannot remove " + *path + ": " + std::strerror(errno));
  }
  return kSuccess;
}

int absent(Words words) {
  if (std::optional<int> bad = expectWords("bluetooth absent", words, {})) return *bad;
  // Keeps the switch-on delay and the recorded switch calls, which `reset` discards along with the
  // file.
  return update("bluetooth absent", [](BluetoothSimState& state, double) {
    state.present = false;
    dropPendingEvents(state);
  });
}

int present(Words words) {
  constexpr std::string_view command = "bluetooth present";
  if (std::optional<int> bad = expectWords(command, words, {"on|off"})) return *bad;
  if (words[0] != "on" && words[0] != "off") return notA(command, "on or off", words[0]);
  std::int32_t powerState = words[0] == "on" ? 1 : 0;
  // Applies at once, without the switch-on delay, and adds no entry to the switch calls.
  return update(command, [powerState](BluetoothSimState& state, double) {
    state.present = true;
    state.powerState = powerState;
    dropPendingEvents(state);
  });
}

int switchOnDelay(Words words) {
  constexpr std::string_view command = "bluetooth switch-on-delay";
  if (std::optional<int> bad = expectWords(command, words, {"SECONDS|never"})) return *bad;
  std::optional<double> delay = readSeconds(words[0]);
  // "never" is not a number, so `delay` is empty and is stored that way; other unreadable text is
  // refused.
  if (!delay && words[0] != "never") return notA(command, "a number of seconds (0 or more) or never", words[0]);
  return update(command, [delay](BluetoothSimState& state, double) { state.switchOnDelay = delay; });
}

int powerOffIn(Words words) {
  constexpr std::string_view command = "bluetooth power-off-in";
  if (std::optional<int> bad = expectWords(command, words, {"SECONDS"})) return *bad;
  std::optional<double> after = readSeconds(words[0]);
  if (!after) return notA(command, kSeconds, words[0]);
  // Stored as a moment, not a duration: 2 seconds asked for at 1000 become 1002. A later command
  // replaces the earlier time.
  return updatePresent(command, [after](BluetoothSimState& state, double now) { state.powerOffAt = now + *after; });
}

int disappearIn(Words words) {
  constexpr std::string_view command = "bluetooth disappear-in";
  if (std::optional<int> bad = expectWords(command, words, {"SECONDS"})) return *bad;
  std::optional<double> after = readSeconds(words[0]);
  if (!after) return notA(command, kSeconds, words[0]);
  // Leaves a pending power-off in place, so both events can be waiting at once.
  return updatePresent(command, [after](BluetoothSimState& state, double now) { state.disappearAt = now + *after; });
}

// Pairs each name in the help text with its handler for dispatch.
constexpr Command kCommands[] = {
    {"present", present},
    {"absent", absent},
    {"power-off-in", powerOffIn},
    {"switch-on-delay", switchOnDelay},
    {"disappear-in", disappearIn},
    {"show", show},
    {"reset", reset},
};

}  // namespace

int bluetoothCommand(Words words) { return dispatch("bluetooth", kHelp, kCommands, words); }

}  // namespace kavelin_sim
