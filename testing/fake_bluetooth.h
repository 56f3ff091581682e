#pragma once

#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bluetooth.h"
#include "testing/fake_processes.h"

namespace fakes {

// A scripted host controller on the clock of a FakeProcesses: a timeline of power states
// (none: no controller) and a switch function that records its calls and, after a delay
// or never, turns the controller on. dlopen and dlsym can each be made to fail.
class FakeBluetooth final : public platform::Bluetooth {
 public:
  using TimePoint = platform::SteadyClock::time_point;
  using Duration = platform::SteadyClock::duration;

  struct SwitchCall {
    TimePoint at;
    int argument;
  };

  explicit FakeBluetooth(FakeProcesses& processes) : processes_(processes), start_(processes.clock) {
    active() = this;
  }
  ~FakeBluetooth() override {
    if (active() == this) active() = nullptr;
  }
  FakeBluetooth(const FakeBluetooth&) = delete;
  FakeBluetooth& operator=(const FakeBluetooth&) = delete;

  // The script. Offsets count from the fake clock's reading when this fake was made.
  // The controller's power state from `offset` on; none: no controller.
  void from(Duration offset, std::optional<std::int32_t> powerState) { timeline_[start_ + offset] = powerState; }
  void always(std::optional<std::int32_t> powerState) {
    timeline_.clear();
    timeline_[TimePoint::min()] = powerState;
  }
  // How long after a call with 1 the controller reports on; none: never.
  std::optional<Duration> switchOnDelay = Duration::zero();
  std::string path = "/frameworks/FakeBluetooth";
  bool refuseDlopen = false;
  bool refuseDlsym = false;

  // What happened.
  std::vector<std::string> calls;  // "defaultController", "dlopen:<path>", "dlsym:<name>", "switch:<argument>"
  std::vector<TimePoint> reads;    // the moments defaultController was asked
  std::vector<int> dlopenModes;
  std::vector<SwitchCall> switchCalls;

  std::unique_ptr<platform::HostController> defaultController() override {
    calls.emplace_back("defaultController");
    reads.push_back(processes_.now());
    std::optional<std::int32_t> state = stateAt(processes_.now());
    if (!state) return nullptr;
    return std::make_unique<platform::ReportedController>(*state);
  }
  std::string frameworkPath() override { return path; }
  void* dlopen(const char* file, int mode) override {
    calls.push_back("dlopen:" + std::string(file));
    dlopenModes.push_back(mode);
    return refuseDlopen ? nullptr : &handle_;
  }
  void* dlsym(void* handle, const char* symbol) override {
    calls.push_back("dlsym:" + std::string(symbol));
    if (refuseDlsym || handle != &handle_ || std::string(symbol) != "IOBluetoothPreferenceSetControllerPowerState") {
      return nullptr;
    }
    return reinterpret_cast<void*>(&switchFunction);
  }

 private:
  std::optional<std::int32_t> stateAt(TimePoint moment) const {
    auto after = timeline_.upper_bound(moment);
    if (after == timeline_.begin()) return std::nullopt;
    return std::prev(after)->second;
  }

  // The switch is a plain function, so it finds its fake through the one active in this test.
  static FakeBluetooth*& active() {
    static FakeBluetooth* fake = nullptr;
    return fake;
  }
  static void switchFunction(int argument) {
    FakeBluetooth* fake = active();
    if (fake == nullptr) return;
    TimePoint now = fake->processes_.now();
    fake->calls.push_back("switch:" + std::to_string(argument));
    fake->switchCalls.push_back({now, argument});
    if (argument == 1 && fake->switchOnDelay) fake->timeline_[now + *fake->switchOnDelay] = 1;
  }

  FakeProcesses& processes_;
  TimePoint start_;
  std::map<TimePoint, std::optional<std::int32_t>> timeline_{{TimePoint::min(), std::nullopt}};
  int handle_ = 0;
};

}  // namespace fakes
