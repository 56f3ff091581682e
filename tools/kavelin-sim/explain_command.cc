// `kavelin-sim explain`: the guard's own run over the dry-run services, and the plan read off
// what they recorded.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/bluetooth_restoration.h"
#include "guard/parent_watch.h"
#include "guard/run_guard.h"
#include "platform/audio_objects.h"
#include "platform/bluetooth.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "shared/decimal.h"
#include "shared/handover_marks.h"
#include "shared/mute_records.h"
#include "shared/output_restoration.h"
#include "shared/shared_preferences.h"
#include "shared/uid.h"
#include "sim/audio_state.h"
#include "sim/dry_run.h"
#include "tools/kavelin-sim/commands.h"

namespace kavelin_sim {
namespace {

using nlohmann::json;
using sim::AudioRead;
using sim::AudioWrite;
using sim::DryRunRecord;

// Runs the guard to its end over dry-run services and turns what they recorded into one JSON plan,
// which is printed as it is or as folded plain text. The state found at the start is read first,
// from the system's own services, because the reasons for inaction are worked out by comparing it
// with the recorded calls. Builders for outputs, Bluetooth, marks and suite each fill one section
// of the plan. The printers read those sections by key and by the presence of "reason", so a key
// changed in a builder must change in its printer too.
constexpr const char* kHelp =
    "usage: kavelin-sim explain [--parent PID] [--quit] [--json]\n"
    "What a guard would do now if its parent ended, changing nothing.\n"
    "  --parent PID  the parent, as its handover marks name it (default: one no mark lists)\n"
    "  --quit        the parent quit in order (left a q on the pipe)\n"
    "  --json        the plan as JSON\n";

struct Options {
  // Empty until a --parent is parsed, which lets the parser spot a second one and lets the run
  // pick an unlisted pid.
  std::optional<std::int32_t> parent;
  bool quit = false;
  bool json = false;
};

// The options, or the status of a usage error already reported.
std::variant<Options, int> parseOptions(Words words) {
  Options options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The test of the flag makes a repeated option fall through to the last branch, so "--quit
    // --quit" is reported as an unexpected word.
    if (word == "--quit" && !options.quit) {
      options.quit = true;
    } else if (word == "--json" && !options.json) {
      options.json = true;
    } else if (word == "--parent" && !options.parent && i + 1 < words.size()) {
      // A --parent with no word after it fails the bounds test above and counts as unexpected. The
      // increment consumes the value, so the error on the next line quotes the value and not the
      // option.
      options.parent = kavelin::parseProcessId(words[++i]);
      if (!options.parent) return notA("explain", "a process id greater than 1", words[i]);
    } else {
      return usageError("explain", "unexpected word: " + inQuotes(word));
    }
  }
  return options;
}

// A parent no mark lists, for a run that names none.
std::int32_t unlistedPid(const kavelin::Pids& marks) {
  // Counts down from the largest pid: with 2147483647 and 2147483646 both listed, the result is
  // 2147483645. Being unlisted matters because a listed parent would be planned as one that handed
  // over.
  std::int32_t pid = std::numeric_limits<std::int32_t>::max();
  while (std::find(marks.begin(), marks.end(), pid) != marks.end()) --pid;
  return pid;
}

// What the guard finds when it starts, read before the run.
struct Before {
  kavelin::Pids marks;
  // Empty when there is no path for the marks; the plan then shows both the path and the marks
  // afterwards as null.
  std::optional<std::string> marksPath;
  kavelin::MuteRecords records;
  bool cut = false;
};

// Uses the system services and not the dry run's, and has to be called ahead of the guard's run so
// that the plan can tell what was there from what the run left.
Before readBefore() {
  Before before;
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  before.marks = kavelin::loadHandoverPids(*files);
  before.marksPath = kavelin::handoverFileURL(*files);
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> suite = kavelin::openSharedPreferences(*preferences);
  // A suite that does not open leaves no records and the flag unset, so the plan treats it like a
  // suite that holds neither.
  if (suite) {
    before.records = kavelin::loadMuteRecords(*suite);
    before.cut = suite->boolForKey(kavelin::kBluetoothCutKey);
  }
  return before;
}

// Copies byte for byte with no check of the encoding, so the result may be invalid UTF-8; the JSON
// output replaces such bytes when it is dumped.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Reinterprets the bits and does not convert the number: 0x3F000000 becomes 0.5, not 1056964608.
json volumeValue(std::uint32_t bits) { return sim::volumeJson(std::bit_cast<float>(bits)); }

// The run's audio reads and writes, each taken once, in the order the guard made them.
class AudioCalls {
 public:
  // The state after the run carries the earlier writes at its front, so these are skipped by
  // count: with 2 writes before and 5 after, the last 3 are the run's. The list afterwards must
  // therefore never be shorter than the one before.
  explicit AudioCalls(const DryRunRecord& record)
      : reads_(record.audioReads),
        writes_(record.audio.writes.begin() + static_cast<std::ptrdiff_t>(record.audioBefore.writes.size()),
                record.audio.writes.end()) {}

  std::optional<AudioRead> takeRead(platform::AudioObjectID device, std::uint32_t selector, std::uint32_t element) {
    return take(reads_, device, selector, element);
  }
  std::optional<AudioWrite> takeWrite(platform::AudioObjectID device, std::uint32_t selector, std::uint32_t element) {
    return take(writes_, device, selector, element);
  }
  // Puts the writes in an otherwise empty state so that the simulator's own serializer sets their
  // form. It uses the untouched copy, so the result is the same however many writes have been
  // taken.
  json writesJson() const {
    sim::AudioState only;
    only.writes = allWrites_;
    return sim::audioStateToJson(only)["writes"];
  }

 private:
  template <typename Call>
  static std::optional<Call> take(std::vector<Call>& calls, platform::AudioObjectID device, std::uint32_t selector,
                                  std::uint32_t element) {
    // The first match in recorded order wins, so two records that name the same device and element
    // get their calls in the order the guard made them.
    for (auto call = calls.begin(); call != calls.end(); ++call) {
      if (call->device == device && call->selector == selector && call->element == element) {
        // Copied before the erase, which invalidates the iterator; the return straight after keeps
        // the loop from advancing it.
        Call taken = *call;
        calls.erase(call);
        return taken;
      }
    }
    return std::nullopt;
  }

  std::vector<AudioRead> reads_;
  std::vector<AudioWrite> writes_;
  // The full list, kept because taking calls empties the other one. Members are initialized in
  // declaration order, so this must stay below the vector it copies.
  std::vector<AudioWrite> allWrites_ = writes_;
};

// Infers the outcome from the calls alone: a write means the guard acted, a read without a write
// means it looked and left the element, and neither means it found nothing to read.
json elementPlan(std::uint32_t element, platform::AudioObjectID device, AudioCalls& calls) {
  json plan = {{"element", element}};
  if (std::optional<AudioWrite> write = calls.takeWrite(device, platform::kAudioDevicePropertyMute, element)) {
    // The matching read is taken and dropped; left in place, it would be handed to a later entry
    // for the same device and element.
    calls.takeRead(device, platform::kAudioDevicePropertyMute, element);
    plan["action"] = "unmute";
    plan["status"] = write->status;
    // With an action present, a reason marks a refused write. The printer relies on this to tell
    // "refused" from done.
    if (write->status != 0) plan["reason"] = "refused";
    return plan;
  }
  plan["action"] = nullptr;
  std::optional<AudioRead> read = calls.takeRead(device, platform::kAudioDevicePropertyMute, element);
  if (!read) {
    plan["reason"] = "no mute property";
  } else if (read->status != 0) {
    plan["reason"] = "mute unreadable";
    plan["status"] = read->status;
  } else {
    // Not checked against the value read: a successful read with no write after it is taken to
    // mean this.
    plan["reason"] = "no longer muted";
  }
  return plan;
}

json volumePlan(const kavelin::OutputMuteRule::Record::Volume& volume, platform::AudioObjectID device,
                AudioCalls& calls) {
  json plan = {{"element", volume.element}, {"original", sim::volumeJson(volume.original)}};
  const std::uint32_t selector = platform::kAudioDevicePropertyVolumeScalar;
  // Taken before the write is looked for, so it is used up on both paths and its value is still at
  // hand when nothing was written.
  std::optional<AudioRead> read = calls.takeRead(device, selector, volume.element);
  if (std::optional<AudioWrite> write = calls.takeWrite(device, selector, volume.element)) {
    plan["action"] = "set";
    plan["value"] = volumeValue(write->valueBits);
    plan["status"] = write->status;
    if (write->status != 0) plan["reason"] = "refused";
    return plan;
  }
  plan["action"] = nullptr;
  if (!read) {
    plan["reason"] = "no volume property";
  } else if (read->status != 0) {
    plan["reason"] = "volume unreadable";
    plan["status"] = read->status;
  } else {
    // Inferred from a good read with no write. The threshold is not compared here, so the value
    // read is added to let the user judge it.
    plan["reason"] = "above the threshold";
    plan["reads"] = volumeValue(read->valueBits);
  }
  return plan;
}

json outputsPlan(const Before& before, bool orderlyQuit, bool handedOver, const DryRunRecord& record) {
  json plan = json::object();
  // The three conditions match the reasons below, so a false value always comes with a reason,
  // which the printer reads without testing for it. The first that holds is named: an orderly quit
  // hides a handover.
  bool restores = !orderlyQuit && !handedOver && !before.records.empty();
  plan["restores"] = restores;
  if (orderlyQuit) {
    plan["reason"] = "orderly quit";
  } else if (handedOver) {
    plan["reason"] = "parent handed over";
  } else if (before.records.empty()) {
    plan["reason"] = "no records";
  }
  // Built over the state from before the run, so that records are matched to the devices as the
  // guard found them.
  std::unique_ptr<platform::AudioObjects> audio = sim::makeAudioObjectsOver(record.audioBefore);
  kavelin::DeviceMap devices = kavelin::deviceIDsByUID(kavelin::listAudioDevices(*audio), *audio);
  AudioCalls calls(record);
  json records = json::array();
  for (const kavelin::OutputMuteRule::Record& stored : before.records) {
    json entry = {{"uid", stored.uid}};
    // Looked up by the canonical form of the UID, while the entry shows the UID as stored.
    auto found = devices.find(kavelin::canonicalUid(stored.uid));
    // Filled in even when nothing is restored, so the plan still shows which stored devices are
    // present.
    entry["device"] = found != devices.end() ? json(found->second) : json(nullptr);
    if (restores && found == devices.end()) entry["reason"] = "device absent";
    json elements = json::array();
    json volumes = json::array();
    if (restores && found != devices.end()) {
      // Taking calls uses them up, so records and their elements must be walked in the guard's own
      // order for duplicates to pair up correctly.
      for (std::uint32_t element : stored.mutedElements) elements.push_back(elementPlan(element, found->second, calls));
      for (const auto& volume : stored.volumes) volumes.push_back(volumePlan(volume, found->second, calls));
    }
    entry["elements"] = std::move(elements);
    entry["volumes"] = std::move(volumes);
    records.push_back(std::move(entry));
  }
  plan["records"] = std::move(records);
  plan["writes"] = calls.writesJson();
  return plan;
}

std::string powerName(const std::optional<std::int32_t>& powerState) {
  if (!powerState) return "absent";
  // Any state other than powered on counts as "off"; only a missing state is "absent".
  return *powerState == kavelin::kControllerPoweredOn ? "on" : "off";
}

json bluetoothPlan(const Before& before, bool orderlyQuit, bool handedOver, const DryRunRecord& record,
                   bool clearsCut) {
  json plan = {{"cut", before.cut}, {"controller", nullptr}, {"pendingPowerOff", nullptr}, {"confirmedAt", nullptr}};
  // The looks before the switch: the first one, then those of the wait for a pending power-off.
  std::vector<sim::PowerRead> beforeSwitch;
  for (const sim::PowerRead& read : record.powerReads) {
    if (!read.afterSwitch) {
      beforeSwitch.push_back(read);
    } else if (plan["confirmedAt"].is_null() && powerName(read.powerState) == "on") {
      // Only the first "on" after the switch is kept, since the field is no longer null for later
      // looks.
      plan["confirmedAt"] = read.at;
    }
  }
  // Empty both when no look was recorded and when the last one found no controller; the reasons
  // below treat the two alike.
  std::optional<std::int32_t> decidedOn;
  if (!beforeSwitch.empty()) {
    plan["controller"] = powerName(beforeSwitch.front().powerState);
    // The state shown is the first look, but the decision follows the last. Looks of on, on, off
    // give controller "on", a wait that ended with "off", and a decision made on "off".
    decidedOn = beforeSwitch.back().powerState;
  }
  // A single look means there was no wait, and the field stays null.
  if (beforeSwitch.size() > 1) {
    const sim::PowerRead& last = beforeSwitch.back();
    plan["pendingPowerOff"] = {{"waited", last.at}, {"endedWith", powerName(last.powerState)}};
  }

  json calls = json::array();
  for (const sim::SwitchCall& call : record.switchCalls) calls.push_back({{"at", call.at}, {"argument", call.argument}});
  plan["switchCalls"] = std::move(calls);
  plan["switchesOn"] = record.switchFound && !record.switchCalls.empty();
  plan["clearsCut"] = clearsCut;

  // The order matters: the first reason that holds is given, and the empty state must be ruled out
  // before it is dereferenced. No reason is set when the controller was off, the switch was found
  // and the flag was cleared.
  if (orderlyQuit) {
    plan["reason"] = "orderly quit";
  } else if (handedOver) {
    plan["reason"] = "parent handed over";
  } else if (!before.cut) {
    plan["reason"] = "flag not set";
  } else if (!decidedOn) {
    plan["reason"] = "controller absent";
  } else if (*decidedOn == kavelin::kControllerPoweredOn) {
    plan["reason"] = "controller on";
  } else if (!record.switchFound) {
    plan["reason"] = "switch function not found";
  } else if (!clearsCut) {
    plan["reason"] = "did not come on";
  }
  return plan;
}

// Expects the dry run's services after the guard has run, so the contents read here are what the
// guard left behind and not the real file.
json marksPlan(const Before& before, std::int32_t parent, const platform::Platform& services) {
  json plan = {{"path", before.marksPath ? json(*before.marksPath) : json(nullptr)}, {"before", before.marks}};
  bool listed = std::find(before.marks.begin(), before.marks.end(), parent) != before.marks.end();
  // Taken from the marks found at the start, not from a comparison of the file before and after.
  plan["removes"] = listed ? json::array({parent}) : json::array();
  std::optional<std::vector<std::uint8_t>> after =
      before.marksPath ? services.files.contentsAtPath(*before.marksPath) : std::nullopt;
  // Null when the file cannot be read, which the plain form shows as removed; an empty array means
  // the file is there but lists no pid.
  plan["after"] = after ? json(kavelin::parseHandoverPids(kavelin::decodeUtf8Lossy(*after))) : json(nullptr);
  if (!listed) plan["reason"] = "parent not listed";
  return plan;
}

json suitePlan(const DryRunRecord& record, const platform::Platform& services) {
  json plan = json::object();
  std::unique_ptr<platform::UserDefaults> suite = kavelin::openSharedPreferences(services.preferences);
  // Gives a JSON null in place of an object, which the printer tests for before it looks up any
  // key.
  if (!suite) return nullptr;
  std::optional<std::vector<std::uint8_t>> details = suite->dataForKey(kavelin::kMutedOutputDetailsKey);
  std::optional<std::vector<std::string>> speakers = suite->stringArrayForKey(kavelin::kMutedSpeakersKey);
  plan[kavelin::kMutedOutputDetailsKey] = details ? json(text(*details)) : json(nullptr);
  plan[kavelin::kMutedSpeakersKey] = speakers ? json(*speakers) : json(nullptr);
  plan[kavelin::kBluetoothCutKey] = suite->boolForKey(kavelin::kBluetoothCutKey);
  json changed = json::array();
  auto changes = record.preferences.find(std::string(kavelin::kSharedSuiteName));
  if (changes != record.preferences.end()) {
    // Lists the keys the run recorded for this suite; their values are not compared with the
    // earlier ones.
    for (const auto& [key, value] : changes->second) changed.push_back(key);
  }
  plan["changed"] = std::move(changed);
  return plan;
}

// True only when the run recorded a boolean false for the flag. No entry, or one of another kind,
// does not count, and the Bluetooth plan then keeps the flag as set.
bool clearsCut(const DryRunRecord& record) {
  auto changes = record.preferences.find(std::string(kavelin::kSharedSuiteName));
  if (changes == record.preferences.end()) return false;
  auto cut = changes->second.find(std::string(kavelin::kBluetoothCutKey));
  return cut != changes->second.end() && cut->second.kind == sim::PreferenceValue::Kind::boolean &&
         !cut->second.flag;
}

// The folder of the guard installed with this tool, where it finds its libraries.
std::string guardFolder() {
  std::optional<std::string> tools = platform::executableFolder();
  if (!tools) return {};
  // The two literals are joined at compile time, so the macro must expand to a string literal.
  return *tools + "/" KAVELIN_GUARD_FOLDER_FROM_TOOL;
}

// As for the guard: KAVELIN_SIMULATOR=1 selects the simulated hardware, else the desktop's.
bool simulatedHardware() {
  const char* variable = std::getenv("KAVELIN_SIMULATOR");
  // Only exactly "1" selects the simulator; "true" or an empty value does not. The null test comes
  // first because a string_view must not be built from a null pointer.
  return variable != nullptr && std::string_view(variable) == "1";
}

// The audio system the guard would find: the simulated one (none here), or the desktop's
// sound server, read now and never written.
std::optional<sim::AudioState> audioNow(bool simulator) {
  if (simulator) return std::nullopt;
  std::unique_ptr<platform::AudioObjects> server =
      platform::makeSystemAudioObjects(guardFolder() + "/" + platform::kSoundServerModuleName);
  return sim::audioStateOf(*server);
}

json explain(const Options& options) {
  // Must stay ahead of the run, and the default parent is chosen from these marks.
  Before before = readBefore();
  std::int32_t parent = options.parent.value_or(unlistedPid(before.marks));
  std::vector<std::uint8_t> message;
  // The message is either this one byte or empty, and an empty one stands for a parent that ended
  // without quitting in order.
  if (options.quit) message.push_back(kavelin::kQuitByte);

  const bool simulator = simulatedHardware();
  // One flag picks the library, the audio state and the Bluetooth services together, so the
  // simulated and desktop sets never mix.
  std::string library = guardFolder() + "/" + (simulator ? KAVELIN_SWITCH_LIBRARY_NAME : KAVELIN_BLUEZ_LIBRARY_NAME);
  sim::DryRun dryRun(message, library, audioNow(simulator),
                     simulator ? nullptr : platform::makeSystemBluetooth(library));
  int status = kavelin::runGuard({"KavelinGuard", "--parent", std::to_string(parent)}, dryRun.platform());
  // A reference into the dry run, which must outlive every section built below.
  const DryRunRecord& record = dryRun.record();

  // Judged by the marks from before the run, because the guard may take the parent off the list
  // while it runs.
  bool handedOver = std::find(before.marks.begin(), before.marks.end(), parent) != before.marks.end();
  json plan = json::object();
  plan["parent"] = {{"pid", parent}, {"message", text(message)}, {"orderlyQuit", options.quit}, {"handedOver", handedOver}};
  plan["status"] = status;
  plan["seconds"] = record.elapsed;
  plan["outputs"] = outputsPlan(before, options.quit, handedOver, record);
  plan["bluetooth"] = bluetoothPlan(before, options.quit, handedOver, record, clearsCut(record));
  plan["marks"] = marksPlan(before, parent, dryRun.platform());
  plan["suite"] = suitePlan(record, dryRun.platform());
  plan["log"] = record.log;
  return plan;
}

// ---- The plain form, within 80 columns.

// Columns on a terminal: two for the wide East Asian characters, one for the others.
std::size_t columns(std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    unsigned char lead = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of the character. Those of three or four bytes count as two
    // columns, so "é" is 1 and "漢" is 2; a narrow three-byte sign such as "€" also counts as 2,
    // which only folds a line sooner.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    count += length >= 3 ? 2 : 1;
    i += length;
  }
  return count;
}

// Breaks a line at spaces so that each piece fits, the later ones indented by `indent` more.
void printFolded(std::ostream& out, const std::string& line, std::size_t indent = 4) {
  constexpr std::size_t kWidth = 80;
  std::string rest = line;
  std::string lead;
  while (columns(lead + rest) > kWidth) {
    std::size_t cut = std::string::npos;
    for (std::size_t i = 1; i < rest.size(); ++i) {
      // Keeps the last space that still fits. Starting at 1 means a cut is never 0, so each pass
      // shortens the rest and the loop ends.
      if (rest[i] == ' ' && columns(lead + rest.substr(0, i)) <= kWidth) cut = i;
    }
    if (cut == std::string::npos) {
      // One word wider than the line: broken where the width ends, on a character's boundary.
      for (std::size_t i = 1; i < rest.size(); ++i) {
        // A byte of the form 10xxxxxx continues a character, so no cut is made in front of it.
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) != 0x80 && columns(lead + rest.substr(0, i)) <= kWidth) cut = i;
      }
      // Not even one character fits beside the indent; the rest is then printed overlong, since
      // looping again would change nothing.
      if (cut == std::string::npos) break;
      out << lead << rest.substr(0, cut) << '\n';
      rest = rest.substr(cut);
    } else {
      out << lead << rest.substr(0, cut) << '\n';
      // Skips the space at the cut, unlike the break inside a word, which drops nothing.
      rest = rest.substr(cut + 1);
    }
    // Measured on the original line and not on the rest, so the indent does not grow from piece to
    // piece: a line indented by 2 continues at 6 with the default.
    std::size_t own = line.find_first_not_of(' ');
    lead = std::string((own == std::string::npos ? 0 : own) + indent, ' ');
  }
  out << lead << rest << '\n';
}

std::string valueText(const json& value) {
  // Strings are returned as they are because a dump would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

std::string seconds(const json& value) {
  std::ostringstream text;
  text << '+' << std::fixed << std::setprecision(2) << value.get<double>() << " s";
  return text.str();
}

void printOutputs(std::ostream& out, const json& outputs) {
  if (!outputs["restores"]) {
    printFolded(out, "Outputs: restores nothing (" + outputs["reason"].get<std::string>() + ")");
    return;
  }
  out << "Outputs: restores " << outputs["records"].size() << " record(s)\n";
  for (const json& record : outputs["records"]) {
    std::string head = "  " + record["uid"].get<std::string>();
    // At this level a reason is set only for an absent device, whose element and volume lists are
    // empty.
    if (record.contains("reason")) {
      printFolded(out, head + ": " + record["reason"].get<std::string>() + ", left as stored");
      continue;
    }
    printFolded(out, head + " (device " + valueText(record["device"]) + ")");
    for (const json& element : record["elements"]) {
      std::string line = "    element " + valueText(element["element"]) + ": ";
      // A null action means left alone, an action with a reason means refused, and an action
      // without one means done. The volumes below follow the same scheme.
      if (element["action"].is_null()) {
        line += "left, " + element["reason"].get<std::string>();
        if (element.contains("status")) line += " (" + valueText(element["status"]) + ")";
      } else if (element.contains("reason")) {
        line += "unmute refused (" + valueText(element["status"]) + "), kept";
      } else {
        line += "unmute";
      }
      printFolded(out, line);
    }
    for (const json& volume : record["volumes"]) {
      std::string line = "    element " + valueText(volume["element"]) + " volume: ";
      if (volume["action"].is_null()) {
        line += "left, " + volume["reason"].get<std::string>();
        // At most one of these two is present: the value after a good read, the status after a
        // failed one.
        if (volume.contains("reads")) line += " (reads " + valueText(volume["reads"]) + ")";
        if (volume.contains("status")) line += " (" + valueText(volume["status"]) + ")";
      } else if (volume.contains("reason")) {
        line += "set to " + valueText(volume["value"]) + " refused (" + valueText(volume["status"]) + "), kept";
      } else {
        line += "set to " + valueText(volume["value"]);
      }
      printFolded(out, line);
    }
  }
}

void printBluetooth(std::ostream& out, const json& bluetooth) {
  std::string state = "Bluetooth: cut flag " + std::string(bluetooth["cut"] ? "set" : "not set") + ", controller " +
                      (bluetooth["controller"].is_null() ? std::string("not asked") : valueText(bluetooth["controller"]));
  printFolded(out, state);
  const json& wait = bluetooth["pendingPowerOff"];
  if (!wait.is_null()) {
    printFolded(out, "  waits for a pending power-off until " + seconds(wait["waited"]) + ": controller " +
                         wait["endedWith"].get<std::string>());
  }
  for (const json& call : bluetooth["switchCalls"]) {
    printFolded(out, "  switches on: calls the switch with " + valueText(call["argument"]) + " at " + seconds(call["at"]));
  }
  if (!bluetooth["confirmedAt"].is_null()) {
    printFolded(out, "  controller reports on at " + seconds(bluetooth["confirmedAt"]));
  }
  if (bluetooth["clearsCut"]) out << "  clears the cut flag\n";
  if (bluetooth.contains("reason")) {
    // Separates a switch that was called without the flag being cleared from one that was not
    // called at all.
    std::string what = bluetooth["switchesOn"] ? "cut flag kept" : "not switched on";
    printFolded(out, "  " + what + " (" + bluetooth["reason"].get<std::string>() + ")");
  }
}

std::string pidList(const json& pids) {
  // Null and empty differ: null stands for no readable file, an empty array for a list with no
  // pids.
  if (pids.is_null()) return "(file removed)";
  if (pids.empty()) return "(none)";
  std::string text;
  for (const json& pid : pids) text += (text.empty() ? "" : " ") + valueText(pid);
  return text;
}

void printMarks(std::ostream& out, const json& marks) {
  if (marks.contains("reason")) {
    printFolded(out, "Handover marks: " + pidList(marks["before"]) + ", left (" + marks["reason"].get<std::string>() + ")");
    return;
  }
  printFolded(out, "Handover marks: " + pidList(marks["before"]) + ", removes " + pidList(marks["removes"]) +
                       ", leaves " + pidList(marks["after"]));
}

// The stored details by their UIDs; the JSON text itself is in the --json form.
std::string detailsSummary(const std::string& details) {
  // The plan holds the details as a plain copy of the stored bytes, so turning the text back into
  // bytes gives the decoder what was stored.
  std::optional<kavelin::MuteRecords> records =
      kavelin::decodeMuteRecordDetails(std::vector<std::uint8_t>(details.begin(), details.end()));
  if (!records) return "(unreadable details)";
  std::string text = std::to_string(records->size()) + " record(s)";
  // Two records with UIDs A and B give "2 record(s): A, B".
  for (std::size_t i = 0; i < records->size(); ++i) text += (i == 0 ? ": " : ", ") + (*records)[i].uid;
  return text;
}

void printSuite(std::ostream& out, const json& suite) {
  if (suite.is_null()) {
    out << "Suite: cannot be opened\n";
    return;
  }
  out << "Suite afterwards:\n";
  for (std::string_view key : {kavelin::kMutedOutputDetailsKey, kavelin::kMutedSpeakersKey, kavelin::kBluetoothCutKey}) {
    const json& value = suite[std::string(key)];
    std::string shown = value.is_null() ? "(none)" : valueText(value);
    // The null test is needed because asking a null value for a string throws.
    if (key == kavelin::kMutedOutputDetailsKey && !value.is_null()) shown = detailsSummary(value.get<std::string>());
    bool changed = std::find(suite["changed"].begin(), suite["changed"].end(), std::string(key)) != suite["changed"].end();
    printFolded(out, "  " + std::string(key) + " " + shown + (changed ? " (written)" : ""));
  }
}

void printPlan(std::ostream& out, const json& plan) {
  const json& parent = plan["parent"];
  out << "If parent " << parent["pid"] << " ended now "
      << (parent["orderlyQuit"] ? "after an orderly quit" : "without a quit") << ", a guard would:\n";
  out << "(a dry run: nothing was changed)\n\n";
  printOutputs(out, plan["outputs"]);
  printBluetooth(out, plan["bluetooth"]);
  printMarks(out, plan["marks"]);
  printSuite(out, plan["suite"]);
  out << "Log (" << plan["log"].size() << " line(s)):\n";
  // The smaller indent puts the continuation of a log line at column 4, under its two leading
  // spaces.
  for (const json& line : plan["log"]) printFolded(out, "  " + line.get<std::string>(), 2);
  out << "Exit status " << plan["status"] << ", after " << seconds(plan["seconds"]) << " of waiting\n";
}

}  // namespace

int explainCommand(Words words) {
  // Help is recognized only as the sole word; next to other words it goes to the parser, which
  // reports it as unexpected.
  if (words.size() == 1 && isHelpWord(words.front())) return printHelp(kHelp);
  std::variant<Options, int> parsed = parseOptions(words);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Options& options = std::get<Options>(parsed);
  json plan = explain(options);
  if (options.json) {
    // The replace handler turns invalid UTF-8, which stored bytes may hold, into replacement
    // characters, where the default would throw. Other non-ASCII text is written unescaped.
    std::cout << plan.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
  } else {
    printPlan(std::cout, plan);
  }
  // Success means that a plan was made; the guard's own status is reported inside the plan and
  // does not become this command's.
  return kSuccess;
}

}  // namespace kavelin_sim
