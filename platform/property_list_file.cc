// Property-list files, read in binary or XML form and written in binary form, as macOS keeps
// a preferences suite.

#include "platform/property_list_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform {

std::optional<PropertyList> parsePropertyList(std::span<const std::uint8_t> bytes) {
  // The length is tested first so that memcmp never reads past a shorter input. The header alone
  // decides the format: bytes that begin with it but are malformed give none, with no second
  // attempt as XML.
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "bplist00", 8) == 0) return readBinaryPropertyList(bytes);
  return readXmlPropertyList(bytes);
}

SuiteFile readSuiteFile(Files& files, const std::string& path) { return suiteFileOf(files, path, files.readFile(path)); }

SuiteFile suiteFileOf(Files& files, const std::string& path, const FileContents& contents) {
  SuiteFile file;
  if (contents.status == FileStatus::missing) return file;
  // Set before the checks below, so that every later return reports unreadable unless the bytes
  // prove to be a dictionary.
  file.state = SuiteFileState::unreadable;
  file.error = contents.error;
  if (contents.status != FileStatus::contents) return file;
  // The mode the replacement keeps; a file that went away since the read is written 0600.
  struct ::stat status {};
  // The mask drops the file-type bits and keeps the permission, set-id and sticky bits: 0100644
  // becomes 0644.
  if (files.stat(path.c_str(), &status) == 0) file.mode = status.st_mode & 07777;
  std::optional<PropertyList> list = parsePropertyList(contents.bytes);
  // A well-formed list with another top, such as an array, is not kept, and the state stays
  // unreadable.
  if (list && typeOf(*list, list->top) == PropertyListType::dictionary) {
    file.state = SuiteFileState::dictionary;
    file.dictionary = std::move(list);
  }
  return file;
}

ReplaceResult writeSuiteFile(Files& files, const std::string& path, const PropertyList& dictionary, mode_t mode) {
  std::string bytes = writeBinaryPropertyList(dictionary);
  std::string ignored;
  // A folder that cannot be made shows as the open's errno.
  files.createDirectory(folderOf(path), ignored);
  // A view into `bytes`, which must stay alive and unchanged until the replacement returns.
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ReplaceOptions options{mode, FileMode::exact, ::getpid()};
  options.exclusive = true;
  std::optional<std::pair<uid_t, gid_t>> linkOwner;
  // `linkOwner` is passed for the call to fill, so it is read only afterwards, and only on the
  // path where no target came back.
  if (std::optional<std::string> target = linkTargetToReplace(files, path, linkOwner)) {
    return replaceFileAtomically(files, *target, data, options);
  }
  // A link that is not followed is replaced by a file of its owner's.
  options.owner = linkOwner;
  return replaceFileAtomically(files, path, data, options);
}

PropertyList booleanValue(bool value) {
  PropertyList list;
  list.top = addBool(list, value);
  return list;
}

PropertyList dataValueList(std::span<const std::uint8_t> bytes) {
  PropertyList list;
  list.top = addData(list, bytes);
  return list;
}

PropertyList stringArrayValue(const std::vector<std::string>& strings) {
  PropertyList list;
  list.top = addStringArray(list, strings);
  return list;
}

std::optional<bool> numericTruth(const PropertyList& list, std::uint32_t object) {
  switch (typeOf(list, object)) {
    case PropertyListType::boolean:
      return boolValue(list, object);
    case PropertyListType::integer: {
      // Any width, 16 bytes included: non-zero is any contents byte set.
      std::string_view contents = encodingOf(list, object).substr(1);
      // The marker is skipped because it is never zero for an integer: 0x10 0x00 is false, while
      // 0x11 0x01 0x00 (256) is true.
      return std::any_of(contents.begin(), contents.end(), [](char byte) { return byte != 0; });
    }
    case PropertyListType::real:
      // Negative zero counts as false and NaN as true, since NaN compares unequal to 0.
      return realValue(list, object).value_or(0) != 0;
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> dataBytes(const PropertyList& list, std::uint32_t object) {
  std::optional<std::string_view> bytes = dataValue(list, object);
  if (!bytes) return std::nullopt;
  // Copied out of the view, so the result stays valid after the list changes or is destroyed.
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::optional<std::vector<std::string>> stringArray(const PropertyList& list, std::uint32_t object) {
  std::optional<std::span<const std::uint32_t>> items = arrayItems(list, object);
  if (!items) return std::nullopt;
  std::vector<std::string> strings;
  strings.reserve(items->size());
  for (std::uint32_t item : *items) {
    std::optional<std::string> text = stringValue(list, item);
    // One item of another type rejects the whole array; an empty array gives an empty vector, not
    // none.
    if (!text) return std::nullopt;
    strings.push_back(std::move(*text));
  }
  return strings;
}

}  // namespace platform
