#include "testing/suite_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/property_list.h"
#include "platform/property_list_file.h"
#include "testing/temp_home.h"

namespace testing_support {

std::string suitePath() { return configFolder() + "/com.ostrane.Kavelin.Mac.plist"; }

void padSuiteTo(std::size_t total) {
  std::unique_ptr<platform::Files> files = platform::makeSystemFiles();
  std::optional<platform::PropertyList> suite = platform::readSuiteFile(*files, suitePath()).dictionary;
  ASSERT_TRUE(suite.has_value());
  std::size_t padding = total - platform::writeBinaryPropertyList(*suite).size();
  // The data's length field and the offsets widen with it: a few rounds settle the size.
  for (int round = 0; round < 4; ++round) {
    platform::PropertyList padded = *suite;
    std::vector<std::uint8_t> bytes(padding, 0x5a);
    platform::setValue(padded, "Padding", platform::addData(padded, bytes));
    std::string written = platform::writeBinaryPropertyList(padded);
    if (written.size() == total) {
      writeFile(suitePath(), written);
      return;
    }
    padding = padding + total - written.size();
  }
  FAIL() << "could not pad the suite to " << total << " bytes";
}

std::uint32_t addEncoded(platform::PropertyList& list, const std::string& encoding) {
  platform::PropertyListObject object;
  object.marker = static_cast<std::uint8_t>(encoding[0]);
  object.at = list.bytes.size();
  object.size = encoding.size();
  list.bytes += encoding;
  list.objects.push_back(object);
  return static_cast<std::uint32_t>(list.objects.size() - 1);
}

}  // namespace testing_support
