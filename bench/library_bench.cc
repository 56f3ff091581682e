// One record call of libkavelin on a suite of 100 records against what it cannot do without:
// one atomic replacement of the same file. The two alternate, each timed on its own, so that
// the disk's moods fall on both alike. The suite lives in the folder that XDG_CONFIG_HOME
// names (set by main).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kavelin.h"
#include "platform/files.h"
#include "platform/preferences-linux.h"
#include "shared/shared_preferences.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration) { return std::chrono::duration<double, std::micro>(duration).count(); }

void RecordAgainstReplacement(benchmark::State& state) {
  const std::string path = platform::suiteFilePath(kavelin::kSharedSuiteName).value();
  ::unlink(path.c_str());
  for (int i = 0; i < 100; ++i) {
    const std::string uid = "BuiltInSpeakerDevice-" + std::to_string(i);
    if (kavelin_record_mute(uid.c_str(), 0) != 0 || kavelin_record_volume(uid.c_str(), 1, 0.5f) != 0) {
      state.SkipWithError("the suite could not be set up");
      return;
    }
  }
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  platform::ReplaceOptions options{0600, platform::FileMode::exact, ::getpid()};
  options.exclusive = true;  // as the suite is written
  double recording = 0, replacing = 0;
  bool muted = false;
  for (auto _ : state) {
    // Element 7 of one device muted and forgotten in turn: each call changes the file.
    Clock::time_point start = Clock::now();
    int result = muted ? kavelin_forget_mute("BuiltInSpeakerDevice-50", 7) : kavelin_record_mute("BuiltInSpeakerDevice-50", 7);
    Clock::time_point recorded = Clock::now();
    muted = !muted;
    state.PauseTiming();
    std::vector<std::uint8_t> bytes = files->contentsAtPath(path).value_or(std::vector<std::uint8_t>{});
    state.ResumeTiming();
    Clock::time_point before = Clock::now();
    bool replaced = platform::replaceFileAtomically(*files, path, bytes, options).replaced;
    Clock::time_point after = Clock::now();
    if (result != 0 || !replaced || bytes.empty()) state.SkipWithError("a write failed");
    recording += microseconds(recorded - start);
    replacing += microseconds(after - before);
  }
  const double count = static_cast<double>(state.iterations());
  state.counters["record_us"] = recording / count;
  state.counters["replace_us"] = replacing / count;
  state.counters["ratio"] = recording / replacing;
  state.counters["suite_bytes"] = static_cast<double>(files->contentsAtPath(path).value_or(std::vector<std::uint8_t>{}).size());
}

BENCHMARK(RecordAgainstReplacement)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace
