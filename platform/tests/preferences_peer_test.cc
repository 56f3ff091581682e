/*
 * Feeds a folder of sample property lists to the parser and then through a suite file. A sample
 * that does not parse, or whose top value is not a dictionary, is put at the suite's name, and a
 * synchronisation with a pending change must fail and leave its bytes alone. A dictionary sample
 * gets one more key through the store, and the result is compared with the parsed sample after the
 * same change. The samples that took the second path are collected and checked against a fixed
 * list at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/preferences-linux.h"
#include "platform/preferences.h"
#include "platform/property_list_file.h"
#include "platform/tests/preferences_test_files.h"
#include "testing/temp_home.h"

// Property lists written by other programs and fuzzers go through the store's reader and
// writer: none may crash it, and every dictionary must come back as it was read.
namespace platform {
namespace {

std::filesystem::path samplesFolder() {
  return std::filesystem::path(KAVELIN_SOURCE_DIR) / ".." / "shared" / "peer-suites" / "plist";
}

// Notes and licence texts lie among the samples and are filtered out by name, since they are not
// test input.
std::vector<std::filesystem::path> samples() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(samplesFolder())) {
    std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with(".md") || name.starts_with("COPYING") || name == "LICENCE") continue;
    files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes runs visit the samples in the same
  // sequence.
  std::sort(files.begin(), files.end());
  return files;
}

// Gives names such as "libplist/1.plist", the form in which the sets in the test below are
// written.
std::string relativeName(const std::filesystem::path& file) {
  return file.lexically_relative(samplesFolder()).string();
}

TEST(PeerSuites, ReadEverySampleAndKeepEveryDictionaryThroughAWrite) {
  if (!std::filesystem::is_directory(samplesFolder())) GTEST_SKIP() << "no peer samples next to the source";

  // Malformed: an entity or tag error, a cycle, a zero offset width, references out of range.
  // Every input that crashed or leaked libplist's fuzzer is malformed too.
  const std::set<std::string> rejects = {
      "libplist/amp.plist",
      "libplist/invalid_tag.plist",
      "libplist/malformed_dict.bplist",
      "libplist/recursion.bplist",
      "rust-plist/binary_circular_array.plist",
      "rust-plist/binary_zero_offset_size.plist",
      "rust-plist/xml_error.plist",
      "rust-plist/xml_entity_error.plist",
  };
  // The fuzzer's samples are matched by prefix, so further ones of that name are expected to be
  // rejected without being listed.
  auto rejected = [&](const std::string& name) {
    return rejects.contains(name) || name.starts_with("libplist/fuzz-bplist-");
  };
  // Samples that parse but hold something other than a dictionary at the top belong in neither
  // this set nor the rejects.
  const std::set<std::string> dictionaries = {
      "libplist/1.plist", "libplist/2.plist", "libplist/3.plist", "libplist/7.plist", "libplist/at-2.2.0/1.plist",
      "libplist/cdata.plist", "libplist/data.bplist", "libplist/dictref1byte.bplist", "libplist/dictref8bytes.bplist",
      "libplist/empty_keys.plist", "libplist/entities.plist", "libplist/off2bytes.bplist", "libplist/off8bytes.bplist",
      "libplist/offxml.plist", "libplist/order.bplist", "libplist/order.plist", "rust-plist/binary.plist",
      "rust-plist/binary_NSKeyedArchiver.plist", "rust-plist/binary_three_byte_integer_offset_table.plist",
      "rust-plist/book.plist", "rust-plist/utf16_bplist.plist", "rust-plist/xml-animals.plist", "rust-plist/xml.plist",
  };
  const std::string suitePath = testing_support::configFolder() + "/com.ostrane.Kavelin.Mac.plist";
  std::set<std::string> readable;
  for (const std::filesystem::path& sample : samples()) {
    std::string name = relativeName(sample);
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> bytes = testing_support::readFile(sample.string());
    std::optional<PropertyList> parsed = parsePropertyList(bytes);
    // Checks both directions: a listed reject that parses fails the test just as a good sample
    // that does not parse.
    EXPECT_EQ(parsed.has_value(), !rejected(name));
    if (!parsed || typeOf(*parsed, parsed->top) != PropertyListType::dictionary) {
      testing_support::writeFile(suitePath, bytes);
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName("com.ostrane.Kavelin.Mac");
      ASSERT_NE(defaults, nullptr);
      // Without a pending change there would be nothing to write, and unchanged bytes would not
      // show that the store refused.
      defaults->setBool(false, "KavelinBluetoothCut");
      EXPECT_FALSE(preferences->appSynchronize("com.ostrane.Kavelin.Mac"));
      EXPECT_EQ(testing_support::readFile(suitePath), bytes);
      continue;
    }
    readable.insert(name);

    // Through the store: the guard's write lands beside everything the file held, each
    // other value in the very bytes it was read in.
    testing_support::writeFile(suitePath, bytes);
    {
      std::unique_ptr<Preferences> preferences = makeSystemPreferences(systemFiles());
      preferences->appSynchronize("com.ostrane.Kavelin.Mac");
      std::unique_ptr<UserDefaults> defaults = preferences->initWithSuiteName("com.ostrane.Kavelin.Mac");
      ASSERT_NE(defaults, nullptr);
      defaults->setObject(std::vector<std::uint8_t>{'[', ']'}, "KavelinMutedOutputDetails");
      EXPECT_TRUE(preferences->appSynchronize("com.ostrane.Kavelin.Mac"));
    }
    SuiteFile written = readSuiteFile(systemFiles(), suitePath);
    ASSERT_EQ(written.state, SuiteFileState::dictionary);
    const std::uint8_t details[] = {'[', ']'};
    // The same change is made to the parsed sample, so one comparison of the two top values covers
    // the new key and everything the sample held before.
    setValue(*parsed, "KavelinMutedOutputDetails", addData(*parsed, details));
    EXPECT_TRUE(sameValue(*written.dictionary, written.dictionary->top, *parsed, parsed->top));
  }
  // Comparing whole sets also catches a dictionary sample that was added, removed or is now read
  // as another type.
  EXPECT_EQ(readable, dictionaries);
}

}  // namespace
}  // namespace platform
