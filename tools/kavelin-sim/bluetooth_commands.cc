#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/bluetooth_state.h"
#include "sim/state_file.h"
#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {
namespace {

using sim::BluetoothSimState;

constexpr const char* kUsage =
    "usage: kavelin-sim bluetooth present on|off        a controller, on or off now (pending events dropped)\n"
    "       kavelin-sim bluetooth absent                no controller\n"
    "       kavelin-sim bluetooth power-off-in SECONDS  a pending power-off, SECONDS from now\n"
    "       kavelin-sim bluetooth switch-on-delay SECONDS|never\n"
    "                                                   how long a switch-on takes, or that it never works\n"
    "       kavelin-sim bluetooth disappear-in SECONDS  the controller goes away SECONDS from now\n"
    "       kavelin-sim bluetooth show [--json]         the controller now, pending events, switch calls\n"
    "       kavelin-sim bluetooth reset                 no state at all (no controller, no calls)\n"
    "SECONDS: a decimal number, 0 or more, e.g. 2 or 0.5.\n";

int usage() {
  std::cerr << kUsage;
  return 2;
}

std::optional<double> parseSeconds(const std::string& word) {
  double value = 0;
  const char* end = word.data() + word.size();
  std::from_chars_result result = std::from_chars(word.data(), end, value);
  if (word.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

std::string stateFile() {
  return sim::statePath(sim::kBluetoothDocument).value_or("(no state folder)");
}

bool stateFileExists() {
  std::optional<std::string> path = sim::statePath(sim::kBluetoothDocument);
  struct stat status {};
  return path && ::stat(path->c_str(), &status) == 0;
}

int update(platform::Files& files, const std::function<void(BluetoothSimState&, double)>& change) {
  if (sim::updateBluetoothSimState(files, change)) return 0;
  std::cerr << "kavelin-sim bluetooth: cannot update " << stateFile()
            << " (unreadable or unwritable; `kavelin-sim bluetooth reset` starts over)\n";
  return 1;
}

// Changes that schedule something for the controller need one to be there now.
int updatePresent(platform::Files& files, const std::function<void(BluetoothSimState&, double)>& change) {
  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(files);
  if (!stored && stateFileExists()) return update(files, change);  // refused, and reported there
  double now = sim::secondsSinceEpoch(platform::WallClock::now());
  bool present = stored && sim::controllerPowerStateAt(*stored, now).has_value();
  if (present) {
    int status = update(files, [&](BluetoothSimState& state, double moment) {
      present = state.present;
      if (present) change(state, moment);
    });
    if (status != 0) return status;
  }
  if (!present) {
    std::cerr << "kavelin-sim bluetooth: there is no controller (`kavelin-sim bluetooth present on|off` first)\n";
    return 1;
  }
  return 0;
}

void dropPendingEvents(BluetoothSimState& state) {
  state.powerOffAt.reset();
  state.powerOnAt.reset();
  state.disappearAt.reset();
}

std::string seconds(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void showEvent(const char* what, const std::optional<double>& at, double now) {
  if (at) std::cout << "  " << what << " in " << seconds(*at - now) << " s (at " << seconds(*at) << ")\n";
}

int show(platform::Files& files, bool asJson) {
  std::optional<BluetoothSimState> stored = sim::readBluetoothSimState(files);
  double now = sim::secondsSinceEpoch(platform::WallClock::now());
  if (asJson) {
    // What a reader sees now: the stored state with the events that came due applied.
    nlohmann::json document =
        stored ? sim::bluetoothSimStateJson(sim::settledAt(*stored, now)) : nlohmann::json();
    std::cout << document.dump(2) << "\n";
    return 0;
  }
  std::cout << "state file: " << stateFile() << "\n";
  if (!stored) {
    std::cout << "controller: none (" << (stateFileExists() ? "state file unreadable" : "no state file") << ")\n";
    return 0;
  }
  BluetoothSimState state = sim::settledAt(*stored, now);
  if (state.present) {
    std::cout << "controller: present, " << (state.powerState == 1 ? "on" : "off") << " (powerState "
              << state.powerState << ")\n";
  } else {
    std::cout << "controller: none\n";
  }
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
  return 0;
}

int reset() {
  std::optional<std::string> path = sim::statePath(sim::kBluetoothDocument);
  if (!path) {
    std::cerr << "kavelin-sim bluetooth: no state folder (set HOME or XDG_STATE_HOME)\n";
    return 1;
  }
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    std::cerr << "kavelin-sim bluetooth: cannot remove " << *path << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int bluetoothCommand(Words words) {
  if (words.empty()) return usage();
  const std::string& command = words[0];
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  if (command == "show") {
    if (words.size() == 1) return show(*files, false);
    if (words.size() == 2 && words[1] == "--json") return show(*files, true);
    return usage();
  }
  if (command == "reset" || command == "absent") {
    if (words.size() != 1) return usage();
    if (command == "reset") return reset();
    return update(*files, [](BluetoothSimState& state, double) {
      state.present = false;
      dropPendingEvents(state);
    });
  }
  if (words.size() != 2) return usage();
  const std::string& argument = words[1];
  if (command == "present") {
    if (argument != "on" && argument != "off") return usage();
    std::int32_t powerState = argument == "on" ? 1 : 0;
    return update(*files, [powerState](BluetoothSimState& state, double) {
      state.present = true;
      state.powerState = powerState;
      dropPendingEvents(state);
    });
  }
  if (command == "switch-on-delay") {
    std::optional<double> delay = parseSeconds(argument);
    if (!delay && argument != "never") return usage();
    return update(*files, [delay](BluetoothSimState& state, double) { state.switchOnDelay = delay; });
  }
  std::optional<double> after = parseSeconds(argument);
  if (!after) return usage();
  if (command == "power-off-in") {
    return updatePresent(*files, [after](BluetoothSimState& state, double now) { state.powerOffAt = now + *after; });
  }
  if (command == "disappear-in") {
    return updatePresent(*files, [after](BluetoothSimState& state, double now) { state.disappearAt = now + *after; });
  }
  return usage();
}

}  // namespace kavelin_sim
