#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "shared/mute_records.h"

namespace kavelin {
namespace {

namespace fs = std::filesystem;

// The parsing cases of the JSON test suite, kept next to the source tree (not in it): the
// nearest folder above the source tree that holds shared/peer-suites.
std::optional<fs::path> jsonParsingCases() {
  const fs::path suffix = fs::path("shared") / "peer-suites" / "JSONTestSuite" / "test_parsing";
  fs::path folder = fs::path(KAVELIN_SOURCE_DIR).lexically_normal();
  while (folder.has_relative_path()) {
    folder = folder.parent_path();
    std::error_code error;
    if (fs::is_directory(folder / suffix, error)) return folder / suffix;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MuteRecordDetailsPeerSuite, ReadsEveryParsingCaseAndRejectsTheInvalidOnes) {
  const std::optional<fs::path> folder = jsonParsingCases();
  if (!folder) GTEST_SKIP() << "JSONTestSuite not found above " << KAVELIN_SOURCE_DIR;

  int files = 0;
  int invalid = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(*folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::vector<std::uint8_t> text = readFile(entry.path());
    ++files;
    const std::optional<MuteRecords> records = decodeMuteRecordDetails(text);
    if (name.starts_with("n_")) {
      ++invalid;
      EXPECT_EQ(records, std::nullopt) << name << " is not JSON";
    }
    // Whatever does read as records must survive a save and a load unchanged.
    if (records) {
      const std::optional<std::vector<std::uint8_t>> written = encodeMuteRecordDetails(*records);
      ASSERT_TRUE(written.has_value()) << name;
      EXPECT_EQ(decodeMuteRecordDetails(*written), records) << name;
    }
  }
  EXPECT_GT(files, 0);
  EXPECT_GT(invalid, 0);
  std::cout << files << " files, " << invalid << " of them invalid JSON\n";
}

TEST(MuteRecordDetailsPeerSuite, DeepNestingIsRejectedWithoutExhaustingTheStack) {
  const std::string depths[] = {std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
                                "[{\"uid\":\"a\",\"mutedElements\":[],\"volumes\":[],\"x\":" +
                                    std::string(100000, '[') + std::string(100000, ']') + "}]"};
  EXPECT_EQ(decodeMuteRecordDetails({depths[0].begin(), depths[0].end()}), std::nullopt);
  EXPECT_EQ(decodeMuteRecordDetails({depths[1].begin(), depths[1].end()}), std::nullopt);
  // Deep nesting inside a skipped member does not matter to the record.
  const std::optional<MuteRecords> skipped = decodeMuteRecordDetails({depths[2].begin(), depths[2].end()});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->size(), 1u);
}

}  // namespace
}  // namespace kavelin
