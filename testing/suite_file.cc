/*
 * Prepares the preferences suite's file for a test and reads it back. The mute and Bluetooth
 * records are written by running the simulator tool's `defaults` command, so they come from
 * another process, while muteRecords reads them in this process through newly made platform
 * objects. padSuiteTo and addEncoded work one level lower, on the property list itself. The suite
 * lies below the test's config folder, so the test home has to be set up first.
 */
#include "testing/suite_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/property_list.h"
#include "platform/preferences.h"
#include "platform/property_list_file.h"
#include "shared/shared_preferences.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace testing_support {

std::string suitePath() { return configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

// `speakers` is a copy because the command's own words go in front of it: {"A", "B"} becomes
// `defaults write KavelinMutedSpeakers -array A B`.
void recordMutes(const std::string& details, std::vector<std::string> speakers) {
  sim({"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details});
  speakers.insert(speakers.begin(), {"defaults", "write", "KavelinMutedSpeakers", "-array"});
  sim(speakers);
}

void recordBluetoothCut() { sim({"defaults", "write", "KavelinBluetoothCut", "-bool", "true"}); }

MuteRecords muteRecords() {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::unique_ptr<platform::Preferences> preferences = platform::makeSystemPreferences(*files);
  std::unique_ptr<platform::UserDefaults> defaults = preferences->initWithSuiteName(kavelin::kSharedSuiteName);
  if (!defaults) return {};
  std::optional<std::vector<std::uint8_t>> details = defaults->dataForKey(kavelin::kMutedOutputDetailsKey);
  // An absent key stays apart from an empty value: no details give nullopt, zero bytes give an
  // empty string.
  return {details ? std::optional<std::string>(std::string(details->begin(), details->end())) : std::nullopt,
          defaults->stringArrayForKey(kavelin::kMutedSpeakersKey)};
}

std::string cutFlag() {
  std::string value = runSimTool({"defaults", "read", "KavelinBluetoothCut"}).out;
  // Without a newline, find gives npos and substr keeps the whole text, so empty output stays
  // empty.
  return value.substr(0, value.find('\n'));
}

void padSuiteTo(std::size_t total) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<platform::PropertyList> suite = platform::readSuiteFile(*files, suitePath()).dictionary;
  ASSERT_TRUE(suite.has_value());
  // A first guess that leaves out what the new key and the data's header take up.
  std::size_t padding = total - platform::writeBinaryPropertyList(*suite).size();
  // The data's length field and the offsets widen with it: a few rounds settle the size.
  for (int round = 0; round < 4; ++round) {
    // Each round starts from the unpadded suite, so only the latest padding counts.
    platform::PropertyList padded = *suite;
    std::vector<std::uint8_t> bytes(padding, 0x5a);
    platform::setValue(padded, "Padding", platform::addData(padded, bytes));
    std::string written = platform::writeBinaryPropertyList(padded);
    if (written.size() == total) {
      writeFile(suitePath(), written);
      return;
    }
    // Corrects by the miss: 40 bytes too many make the next padding 40 shorter.
    padding = padding + total - written.size();
  }
  FAIL() << "could not pad the suite to " << total << " bytes";
}

std::uint32_t addEncoded(platform::PropertyList& list, const std::string& encoding) {
  platform::PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(encoding[0]);
  // Taken before the bytes are appended, so that it is the offset of the encoding's first byte.
  object.at = list.bytes.size();
  object.size = encoding.size();
  list.bytes += encoding;
  list.objects.push_back(object);
  // No container refers to the new object yet; the caller links it by this index.
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

}  // namespace testing_support
