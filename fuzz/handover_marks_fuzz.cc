// The mark-file reader: what it reads, written and read again, gives the same pids.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <utf8proc.h>

#include "fuzz/fuzz_check.h"
#include "shared/handover_marks.h"

namespace {

// The code points of well-formed UTF-8 as utf8proc reads them; none for any ill-formed byte.
std::optional<std::u32string> wellFormed(std::span<const std::uint8_t> bytes) {
  // A single ill-formed byte discards the whole text, including what was decoded before it: 61 C3
  // gives U+0061, then an error for the cut-off C3, so the result is nullopt.
  std::u32string text;
  const utf8proc_uint8_t* at = bytes.data();
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
  while (left > 0) {
    utf8proc_int32_t codePoint = 0;
    utf8proc_ssize_t length = utf8proc_iterate(at, left, &codePoint);
    // utf8proc reports ill-formed input as a negative length; stopping here also keeps at and left
    // from moving backwards.
    if (length <= 0) return std::nullopt;
    text += static_cast<char32_t>(codePoint);
    at += length;
    left -= length;
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::require;
  std::span<const std::uint8_t> bytes(data, size);

  std::u32string text = kavelin::decodeUtf8Lossy(bytes);
  for (char32_t c : text) require(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF), "decoding gives code points only");
  // Ill-formed input has no reference to compare with, so for it only the range check above
  // applies.
  if (std::optional<std::u32string> reference = wellFormed(bytes)) {
    require(text == *reference, "well-formed UTF-8 decodes as utf8proc reads it");
  }

  kavelin::Pids pids = kavelin::parseHandoverPids(text);
  for (std::int32_t pid : pids) require(pid > 1, "every pid read is above 1");

  std::string written = kavelin::formatHandoverPids(pids);
  std::span<const std::uint8_t> writtenBytes(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
  // Pids are compared, not bytes, since the input may hold text that yields no pid and so is not
  // written back.
  require(kavelin::parseHandoverPids(kavelin::decodeUtf8Lossy(writtenBytes)) == pids,
          "the pids read, written and read again are the same");
  return 0;
}
