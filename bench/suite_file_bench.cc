// The Linux preferences store at scale: reading a suite file that holds many records, and
// writing one. The suite file lives in the folder that XDG_CONFIG_HOME names (set by main).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "shared/mute_records.h"
#include "shared/shared_preferences.h"

namespace {

using kavelin::MuteRecords;

MuteRecords recordsFor(std::int64_t count) {
  MuteRecords records;
  for (std::int64_t i = 0; i < count; ++i) {
    records.push_back({"BuiltInSpeakerDevice-" + std::to_string(i), {0, 1}, {{0, 0.5f}}, std::nullopt});
  }
  return records;
}

// Writes a suite of `count` records through the store itself, as the main application's
// would be, and gives the file's path.
std::string writeSuite(std::int64_t count) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(*preferences);
  kavelin::saveMuteRecords(recordsFor(count), *suite);
  kavelin::synchronizeSharedPreferences(*preferences);
  return platform::suiteFilePath(kavelin::kSharedSuiteName).value();
}

// Opening the suite (which reads and checks the file) and loading the records from it.
void ReadSuiteFile(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  writeSuite(count);
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  for (auto _ : state) {
    std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
    std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(*preferences);
    MuteRecords records = kavelin::loadMuteRecords(*suite);
    if (records.size() != static_cast<std::size_t>(count)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(records);
  }
  state.SetComplexityN(count);
}

// The binary form of such a suite, as a synchronisation writes it (without the disk).
void FormatSuiteFile(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::string path = writeSuite(count);
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  platform::SuiteFile file = platform::readSuiteFile(*files, path);
  if (!file.dictionary) {
    state.SkipWithError("no suite");
    return;
  }
  for (auto _ : state) {
    std::string bytes = platform::writeBinaryPropertyList(*file.dictionary);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(count);
}

// Our own binary reader and writer on a list whose one array holds `count` strings.
std::string stringArrayList(std::int64_t count) {
  platform::PropertyList list = platform::emptyPropertyList();
  std::vector<std::string> strings;
  for (std::int64_t i = 0; i < count; ++i) strings.push_back("BuiltInSpeakerDevice-" + std::to_string(i));
  platform::setValue(list, "KavelinMutedSpeakers", platform::addStringArray(list, strings));
  return platform::writeBinaryPropertyList(list);
}

void ReadPropertyList(benchmark::State& state) {
  const std::string bytes = stringArrayList(state.range(0));
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (auto _ : state) {
    std::optional<platform::PropertyList> list = platform::readBinaryPropertyList(data);
    if (!list) state.SkipWithError("not read");
    benchmark::DoNotOptimize(list);
  }
  state.SetComplexityN(state.range(0));
}

void WritePropertyList(benchmark::State& state) {
  const std::string bytes = stringArrayList(state.range(0));
  std::optional<platform::PropertyList> list = platform::readBinaryPropertyList(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!list) {
    state.SkipWithError("not read");
    return;
  }
  for (auto _ : state) {
    std::string written = platform::writeBinaryPropertyList(*list);
    benchmark::DoNotOptimize(written);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(ReadSuiteFile)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);
BENCHMARK(FormatSuiteFile)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);
BENCHMARK(ReadPropertyList)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);
BENCHMARK(WritePropertyList)->RangeMultiplier(10)->Range(10, 100000)->Complexity(benchmark::oN);

}  // namespace
