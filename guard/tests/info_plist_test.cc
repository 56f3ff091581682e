// The bundle's information property list is read back from the built executable.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "testing/temp_home.h"

namespace {

// Finds a section by name in an ELF64 image and returns a copy of its bytes. The header at index
// e_shstrndx locates the name table, and each section's sh_name is an offset into that table. The
// result is empty when the data is shorter than an ELF header, lacks the magic bytes or has no
// section of that name.
std::optional<std::string> elfSection(const std::vector<std::uint8_t>& file, const std::string& name) {
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  auto sectionAt = [&](std::size_t index) {
    Elf64_Shdr section{};
    std::size_t offset = header.e_shoff + index * header.e_shentsize;
    // A header that would run past the end of the file stays all zero instead of being read.
    if (offset + sizeof section <= file.size()) std::memcpy(&section, file.data() + offset, sizeof section);
    return section;
  };
  Elf64_Shdr names = sectionAt(header.e_shstrndx);
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section = sectionAt(i);
    if (names.sh_offset + section.sh_name >= file.size()) continue;
    const char* sectionName = reinterpret_cast<const char*>(file.data() + names.sh_offset + section.sh_name);
    if (name != sectionName || section.sh_offset + section.sh_size > file.size()) continue;
    return std::string(file.begin() + static_cast<std::ptrdiff_t>(section.sh_offset),
                       file.begin() + static_cast<std::ptrdiff_t>(section.sh_offset + section.sh_size));
  }
  return std::nullopt;
}

TEST(InfoPlist, IsEmbeddedInTheExecutableWithTheBundleValues) {
  std::optional<std::string> plist =
      elfSection(testing_support::readFile(KAVELIN_GUARD_EXECUTABLE), "__info_plist");
  ASSERT_TRUE(plist.has_value());
  // Searching backwards from position 0 can match only there, so the declaration must be the
  // section's very first bytes.
  EXPECT_EQ(plist->rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  const std::pair<const char*, const char*> entries[] = {
      {"CFBundleIdentifier", "com.ostrane.Kavelin.Mac.Guard"},
      {"CFBundleExecutable", "KavelinGuard"},
      {"CFBundleName", "KavelinGuard"},
      {"CFBundleDevelopmentRegion", "ja"},
      {"CFBundleShortVersionString", KAVELIN_VERSION},
      {"CFBundleVersion", "1"},
      {"LSMinimumSystemVersion", "27.0"},
      {"NSBluetoothAlwaysUsageDescription",
       "iPhone から Bluetooth のオンとオフを切り替えるために、Bluetooth の状態を読み取ります。"},
  };
  for (const auto& [key, value] : entries) {
    std::string::size_type at = plist->find(std::string("<key>") + key + "</key>");
    ASSERT_NE(at, std::string::npos) << key;
    // The two key tags add 5 and 6 characters, hence 11: for CFBundleName, 12 characters long, the
    // search starts 23 past the match and skips whitespace up to the value.
    at = plist->find_first_not_of(" \t\n", at + std::strlen(key) + 11);
    // With both tags in the comparison, a longer value such as 10 does not pass for 1.
    std::string expected = std::string("<string>") + value + "</string>";
    EXPECT_EQ(plist->compare(at, expected.size(), expected), 0) << key;
  }
  EXPECT_NE(plist->find("</plist>"), std::string::npos);
}

}  // namespace
