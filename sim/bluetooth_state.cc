/*
 * Reads, writes and advances the simulated Bluetooth controller, whose pending events are stored
 * as moments and take effect when somebody looks. Reading is all or nothing: one bad member makes
 * the whole document unreadable, while a missing one keeps its default. settledAt is the one place
 * where events are applied, and it works on a copy. Queries settle and throw the result away;
 * updates settle, edit and store it. A switch call settles once more at its end, so that a
 * switch-on without delay shows at once.
 */
#include "sim/bluetooth_state.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "sim/state_file.h"

namespace sim {
namespace {

using nlohmann::json;

constexpr const char* kNever = "never";

// The result tells whether the document is still readable, not whether the key was there: a
// missing key gives true and leaves `into` alone.
bool readMoment(const json& document, const char* key, std::optional<double>& into) {
  auto found = document.find(key);
  if (found == document.end()) return true;
  if (!found->is_number()) return false;
  into = found->get<double>();
  return std::isfinite(*into);
}

bool readSwitchCalls(const json& document, std::vector<SwitchCall>& into) {
  auto found = document.find("switchCalls");
  if (found == document.end()) return true;
  if (!found->is_array()) return false;
  for (const json& entry : *found) {
    if (!entry.is_object()) return false;
    auto at = entry.find("at");
    auto argument = entry.find("argument");
    if (at == entry.end() || !at->is_number() || argument == entry.end() || !argument->is_number_integer()) {
      return false;
    }
    into.push_back({at->get<double>(), argument->get<std::int64_t>()});
  }
  return true;
}

// Three outcomes must stay apart: a missing key keeps the default delay of 0, "never" clears the
// delay, and a number has to be finite and not negative.
bool readSwitchOnDelay(const json& document, std::optional<double>& into) {
  auto found = document.find("switchOnDelay");
  if (found == document.end()) return true;
  if (found->is_string() && found->get<std::string>() == kNever) {
    into.reset();
    return true;
  }
  if (!found->is_number()) return false;
  into = found->get<double>();
  return std::isfinite(*into) && *into >= 0;
}

bool readPowerState(const json& document, std::int32_t& into) {
  auto found = document.find("powerState");
  if (found == document.end()) return true;
  if (!found->is_number_integer()) return false;
  // Checked as unsigned before narrowing: 4294967295 would otherwise wrap to -1 instead of being
  // refused.
  if (found->is_number_unsigned()) {
    std::uint64_t value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    into = static_cast<std::int32_t>(value);
    return true;
  }
  std::int64_t value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  into = static_cast<std::int32_t>(value);
  return true;
}

void putMoment(json& document, const char* key, const std::optional<double>& moment) {
  if (moment) document[key] = *moment;
}

enum class Event { powerOff, powerOn, disappear };

}  // namespace

double secondsSinceEpoch(WallClock::time_point moment) {
  return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

std::optional<BluetoothSimState> bluetoothSimStateFromJson(const json& document) {
  if (!document.is_object()) return std::nullopt;
  BluetoothSimState state;
  if (auto present = document.find("present"); present != document.end()) {
    if (!present->is_boolean()) return std::nullopt;
    state.present = present->get<bool>();
  }
  if (!readPowerState(document, state.powerState) || !readMoment(document, "powerOffAt", state.powerOffAt) ||
      !readMoment(document, "powerOnAt", state.powerOnAt) ||
      !readMoment(document, "disappearAt", state.disappearAt) ||
      !readSwitchOnDelay(document, state.switchOnDelay) || !readSwitchCalls(document, state.switchCalls)) {
    return std::nullopt;
  }
  return state;
}

json bluetoothSimStateJson(const BluetoothSimState& state) {
  json document = json::object();
  document["present"] = state.present;
  document["powerState"] = state.powerState;
  putMoment(document, "powerOffAt", state.powerOffAt);
  putMoment(document, "powerOnAt", state.powerOnAt);
  putMoment(document, "disappearAt", state.disappearAt);
  // No delay has to be spelled out as "never"; were the key left out, it would read back as a
  // delay of 0.
  if (state.switchOnDelay) {
    document["switchOnDelay"] = *state.switchOnDelay;
  } else {
    document["switchOnDelay"] = kNever;
  }
  json calls = json::array();
  for (const SwitchCall& call : state.switchCalls) calls.push_back({{"at", call.at}, {"argument", call.argument}});
  document["switchCalls"] = calls;
  return document;
}

// With a power-off at 10 and a power-on at 12, settling at 11 gives off with the power-on still
// pending, and settling at 12 applies both in turn and gives on.
BluetoothSimState settledAt(BluetoothSimState state, double moment) {
  std::vector<std::pair<double, Event>> due;
  auto take = [&](std::optional<double>& at, Event event) {
    // An event at exactly `moment` counts as due. Clearing it keeps it from being applied again on
    // the next settling.
    if (at && *at <= moment) {
      due.emplace_back(*at, event);
      at.reset();
    }
  };
  take(state.powerOffAt, Event::powerOff);
  take(state.powerOnAt, Event::powerOn);
  take(state.disappearAt, Event::disappear);
  // The sort is stable, so events at the same moment keep the order in which they were taken: off,
  // on, disappear. An off and an on both at 10 therefore end as on.
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
  for (const auto& [at, event] : due) {
    if (event == Event::powerOff) state.powerState = 0;
    if (event == Event::powerOn) state.powerState = 1;
    if (event == Event::disappear) state.present = false;
  }
  return state;
}

std::optional<std::int32_t> controllerPowerStateAt(const BluetoothSimState& state, double moment) {
  BluetoothSimState now = settledAt(state, moment);
  if (!now.present) return std::nullopt;
  return now.powerState;
}

std::optional<BluetoothSimState> readBluetoothSimState(platform::Files& files) {
  std::optional<json> document = readState(files, kBluetoothDocument);
  if (!document) return std::nullopt;
  return bluetoothSimStateFromJson(*document);
}

bool updateBluetoothSimState(platform::Files& files,
                             const std::function<void(BluetoothSimState& state, double now)>& change) {
  return updateState(files, kBluetoothDocument, [&](json& document) {
    std::optional<BluetoothSimState> state =
        document.is_null() ? BluetoothSimState{} : bluetoothSimStateFromJson(document);
    // A document that cannot be read is left for people to look at rather than replaced.
    if (!state) return false;
    double now = secondsSinceEpoch(WallClock::now());
    // Settled before the edit, so that `change` sees the events that are already due as done.
    // Events it adds itself are not settled here.
    BluetoothSimState settled = settledAt(*state, now);
    change(settled, now);
    document = bluetoothSimStateJson(settled);
    return true;
  });
}

void applySwitchCall(BluetoothSimState& state, int argument, double now) {
  state.switchCalls.push_back({now, argument});
  if (!state.present) return;
  if (argument == 1) {
    // Replaces any switch-on under way: a call at 100 with a delay of 0.5 sets it to 100.5. A
    // pending power-off is left as it is.
    if (state.switchOnDelay) state.powerOnAt = now + *state.switchOnDelay;
  } else if (argument == 0) {
    state.powerState = 0;
    // Without this a switch-on begun earlier would turn the controller on again after it was
    // switched off.
    state.powerOnAt.reset();
  }
  state = settledAt(state, now);
}

}  // namespace sim
