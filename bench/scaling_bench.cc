// How the cost of loading, restoring and saving mute records and of reading and writing the
// handover marks grows with their number, against the in-memory audio system and suite.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "sim/simulated_hardware.h"
#include "sim/state_file.h"
#include "testing/fake_audio_objects.h"
#include "testing/fake_log.h"
#include "testing/fake_preferences.h"
#include "shared/handover_marks.h"
#include "shared/mute_records.h"
#include "shared/output_restoration.h"
#include "shared/shared_preferences.h"

namespace {

using kavelin::MuteRecords;
using kavelin::OutputMuteRule::Record;

constexpr std::uint32_t kElementsPerRecord = 4;

std::string uidOf(std::int64_t device) { return "BuiltInSpeakerDevice-" + std::to_string(device); }

// The devices a run of `records` records meets: one per hundred records, at least one.
std::int64_t devicesFor(std::int64_t records) { return std::max<std::int64_t>(1, records / 100); }

// `count` records spread over `devices` devices, each muting and lowering four elements of
// its own; every tenth record names a device that is not present.
MuteRecords makeRecords(std::int64_t count, std::int64_t devices) {
  MuteRecords records;
  records.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const bool absent = i % 10 == 9;
    const std::int64_t device = absent ? devices + i : i % devices;
    const std::uint32_t first = static_cast<std::uint32_t>(i / devices) * kElementsPerRecord;
    Record record{uidOf(device), {}, {}, i % 3 == 0 ? std::optional<bool>(false) : std::nullopt};
    for (std::uint32_t k = 0; k < kElementsPerRecord; ++k) {
      record.mutedElements.push_back(first + k);
      record.volumes.push_back({first + k, 0.25f + 0.125f * static_cast<float>(k)});
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::uint8_t> detailsOf(const MuteRecords& records) {
  return kavelin::encodeMuteRecordDetails(records).value();
}

std::vector<std::string> uidsOf(const MuteRecords& records) {
  std::vector<std::string> uids;
  for (const Record& record : records) uids.push_back(record.uid);
  return uids;
}

// The in-memory audio system with the devices the records name, every recorded element
// muted and lowered; every hundredth element refuses to be unmuted.
class AudioSuite {
 public:
  AudioSuite(const MuteRecords& records, std::int64_t devices) {
    audio.recording = false;
    for (std::int64_t id = 0; id < devices; ++id) {
      audio.addDevice(static_cast<platform::AudioObjectID>(100 + id), uidOf(id));
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Record& record = records[i];
      if (i % 10 == 9) continue;
      fakes::FakeAudioObjects::Device& device = audio.device(static_cast<platform::AudioObjectID>(100 + i % devices));
      for (std::uint32_t element : record.mutedElements) {
        fakes::FakeAudioObjects::Element& state = device.element(element);
        if (element % 100 == 1) state.muteWrite.then = -1;
        elements_.push_back(&state);
      }
    }
    lower();
  }

  // Puts every element back as the main application left it.
  void lower() {
    for (fakes::FakeAudioObjects::Element* element : elements_) {
      element->mute = 1;
      element->volume = 0.0f;
    }
  }

  fakes::FakeAudioObjects audio;

 private:
  std::vector<fakes::FakeAudioObjects::Element*> elements_;
};

// Times restoreOutputs alone; the audio system is lowered again between iterations.
void timeRestore(benchmark::State& state, const MuteRecords& records, AudioSuite& suite) {
  std::size_t left = 0;
  for (auto _ : state) {
    suite.lower();
    fakes::FakeLog log;
    const auto start = std::chrono::steady_clock::now();
    MuteRecords rest = kavelin::restoreOutputs(records, suite.audio, log);
    const auto end = std::chrono::steady_clock::now();
    left = rest.size();
    benchmark::DoNotOptimize(rest);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["left"] = static_cast<double>(left);
}

void DecodeMuteRecordDetails(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::vector<std::uint8_t> text = detailsOf(makeRecords(count, devicesFor(count)));
  for (auto _ : state) {
    std::optional<MuteRecords> records = kavelin::decodeMuteRecordDetails(text);
    if (!records || records->size() != static_cast<std::size_t>(count)) state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(records);
  }
  state.SetComplexityN(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Details and UID list as saved, plus as many listed UIDs that only the list holds: every
// UID is looked up once among those already known.
void MergeMuteRecords(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const MuteRecords records = makeRecords(count, devicesFor(count));
  const std::optional<std::vector<std::uint8_t>> details = detailsOf(records);
  std::optional<std::vector<std::string>> speakers = uidsOf(records);
  for (std::int64_t i = 0; i < count; ++i) speakers->push_back("ListedOnly-" + std::to_string(i));
  for (auto _ : state) {
    MuteRecords merged = kavelin::decodeMuteRecords(details, speakers);
    if (merged.size() != static_cast<std::size_t>(2 * count)) state.SkipWithError("wrong merge");
    benchmark::DoNotOptimize(merged);
  }
  state.SetComplexityN(count);
}

void LoadMuteRecords(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const MuteRecords records = makeRecords(count, devicesFor(count));
  fakes::FakePreferences preferences;
  preferences.suite.values[std::string(kavelin::kMutedOutputDetailsKey)] = detailsOf(records);
  preferences.suite.values[std::string(kavelin::kMutedSpeakersKey)] = uidsOf(records);
  std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(preferences);
  for (auto _ : state) {
    MuteRecords loaded = kavelin::loadMuteRecords(*suite);
    if (loaded.size() != static_cast<std::size_t>(count)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(loaded);
    preferences.suite.calls.clear();
  }
  state.SetComplexityN(count);
}

void SaveMuteRecords(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const MuteRecords records = makeRecords(count, devicesFor(count));
  fakes::FakePreferences preferences;
  std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(preferences);
  for (auto _ : state) {
    kavelin::saveMuteRecords(records, *suite);
    preferences.suite.calls.clear();
  }
  if (!preferences.suite.values.contains(kavelin::kMutedOutputDetailsKey)) state.SkipWithError("not saved");
  state.SetComplexityN(count);
}

// N records on one device per hundred records (1 to 1 000 devices).
void RestoreOutputs(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::int64_t devices = devicesFor(count);
  const MuteRecords records = makeRecords(count, devices);
  AudioSuite suite(records, devices);
  timeRestore(state, records, suite);
  state.counters["devices"] = static_cast<double>(devices);
  state.SetComplexityN(count);
}

// 100 000 records spread over more and more devices: the cost must not follow the number
// of devices (no search of the device list for each record).
void RestoreOutputsOverDevices(benchmark::State& state) {
  const std::int64_t devices = state.range(0);
  const MuteRecords records = makeRecords(100000, devices);
  AudioSuite suite(records, devices);
  timeRestore(state, records, suite);
  state.SetComplexityN(devices);
}

// One record of N elements and N volumes, every write refused: all of it is kept.
void RestoreOneRefusedRecord(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  fakes::FakeAudioObjects audio;
  audio.recording = false;
  fakes::FakeAudioObjects::Device& device = audio.addDevice(100, uidOf(0));
  Record record{uidOf(0), {}, {}, std::nullopt};
  for (std::uint32_t element = 0; element < static_cast<std::uint32_t>(count); ++element) {
    fakes::FakeAudioObjects::Element& state = device.element(element);
    state.mute = 1;
    state.volume = 0.0f;
    state.muteWrite.then = -1;
    state.volumeWrite.then = -1;
    record.mutedElements.push_back(element);
    record.volumes.push_back({element, 0.5f});
  }
  const MuteRecords records{record};
  for (auto _ : state) {
    fakes::FakeLog log;
    MuteRecords rest = kavelin::restoreOutputs(records, audio, log);
    if (rest.size() != 1 || rest[0] != record) state.SkipWithError("not kept");
    benchmark::DoNotOptimize(rest);
  }
  state.SetComplexityN(count);
}

// Load, restore and save as a run does them, on the in-memory suite and audio system.
void LoadRestoreSave(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const std::int64_t devices = devicesFor(count);
  const MuteRecords records = makeRecords(count, devices);
  AudioSuite audio(records, devices);
  fakes::FakePreferences preferences;
  std::unique_ptr<kavelin::SharedPreferences> suite = kavelin::openSharedPreferences(preferences);
  const std::vector<std::uint8_t> details = detailsOf(records);
  const std::vector<std::string> uids = uidsOf(records);
  for (auto _ : state) {
    audio.lower();
    preferences.suite.values[std::string(kavelin::kMutedOutputDetailsKey)] = details;
    preferences.suite.values[std::string(kavelin::kMutedSpeakersKey)] = uids;
    preferences.suite.calls.clear();
    fakes::FakeLog log;
    const auto start = std::chrono::steady_clock::now();
    MuteRecords loaded = kavelin::loadMuteRecords(*suite);
    MuteRecords rest = kavelin::restoreOutputs(loaded, audio.audio, log);
    kavelin::saveMuteRecords(rest, *suite);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetComplexityN(count);
}

// A mark file of N lines: pids, with blank lines, blanks around pids, CRLF endings, words,
// non-ASCII text and a stray byte that is not UTF-8 among them.
std::vector<std::uint8_t> handoverFile(std::int64_t lines) {
  std::string text;
  for (std::int64_t i = 0; i < lines; ++i) {
    switch (i % 8) {
      case 3: text += "\n"; break;
      case 4: text += "  " + std::to_string(1000 + i) + "\t\r\n"; break;
      case 5: text += "引き継ぎ\n"; break;
      case 6: text += std::to_string(1000 + i) + "\xFF\n"; break;
      default: text += std::to_string(1000 + i) + "\n"; break;
    }
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void ParseHandoverFile(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  const std::vector<std::uint8_t> bytes = handoverFile(lines);
  for (auto _ : state) {
    kavelin::Pids pids = kavelin::parseHandoverPids(kavelin::decodeUtf8Lossy(bytes));
    if (pids.size() < static_cast<std::size_t>(lines / 2)) state.SkipWithError("pids lost");
    benchmark::DoNotOptimize(pids);
  }
  state.SetComplexityN(lines);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The new contents of a file of N lines after the parent's own mark is taken out.
void FormatHandoverFile(benchmark::State& state) {
  const std::int64_t lines = state.range(0);
  kavelin::Pids pids;
  for (std::int64_t i = 0; i < lines; ++i) pids.push_back(static_cast<std::int32_t>(i % 7 == 0 ? 4242 : 100000 + i));
  for (auto _ : state) {
    std::string text = kavelin::formatHandoverPids(kavelin::removingPid(pids, 4242));
    benchmark::DoNotOptimize(text);
  }
  state.SetComplexityN(lines);
}

constexpr std::int64_t kFewest = 10;
constexpr std::int64_t kMost = 100000;

// restoreOutputs over the simulated audio system of the Linux build, with `count` recorded
// devices, all unmuted already: the run only reads, and the document is read once, not once
// per property call (which took over 7 minutes for 20 000 devices).
void RestoreOverSimulatedAudio(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  nlohmann::json devices = nlohmann::json::array();
  MuteRecords records;
  for (std::int64_t i = 0; i < count; ++i) {
    devices.push_back({{"id", 1000 + i}, {"uid", uidOf(i)}, {"elements", {{{"element", 0}, {"mute", 0}}}}});
    records.push_back({uidOf(i), {0}, {}, std::nullopt});
  }
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  if (!sim::updateState(*files, "audio", [&](nlohmann::json& document) {
        document = nlohmann::json{{"devices", devices}};
        return true;
      })) {
    state.SkipWithError("no state file");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<platform::AudioObjects> audio = sim::makeSimulatedAudioObjects(*files);
    fakes::FakeLog log;
    MuteRecords rest = kavelin::restoreOutputs(records, *audio, log);
    if (!rest.empty()) state.SkipWithError("records left");
    benchmark::DoNotOptimize(rest);
  }
  state.SetComplexityN(count);
}

BENCHMARK(DecodeMuteRecordDetails)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(MergeMuteRecords)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(LoadMuteRecords)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(SaveMuteRecords)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(RestoreOutputs)->RangeMultiplier(10)->Range(kFewest, kMost)->UseManualTime()->Complexity(benchmark::oN);
BENCHMARK(RestoreOutputsOverDevices)->RangeMultiplier(10)->Range(1, 1000)->UseManualTime()->Complexity(benchmark::o1);
BENCHMARK(RestoreOneRefusedRecord)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(LoadRestoreSave)->RangeMultiplier(10)->Range(kFewest, kMost)->UseManualTime()->Complexity(benchmark::oN);
BENCHMARK(ParseHandoverFile)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(FormatHandoverFile)->RangeMultiplier(10)->Range(kFewest, kMost)->Complexity(benchmark::oN);
BENCHMARK(RestoreOverSimulatedAudio)->RangeMultiplier(10)->Range(200, 20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

// The Linux store's benchmarks write a suite file: into a folder of their own, never the user's.
int main(int argc, char** argv) {
  std::string folder = (std::filesystem::temp_directory_path() / "kavelin-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  ::setenv("XDG_STATE_HOME", folder.c_str(), 1);  // the simulated audio system's document
  ::unsetenv("XDG_RUNTIME_DIR");                  // its lock beside it, in the same folder
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
