/*
 * Sends command lines to a PulseAudio server over a Unix socket and judges from the reply whether
 * they succeeded. The lines go out together with a final listing request, and text before the
 * listing's heading counts as a refusal. A connection that fails or closes early leaves carriedOut
 * false.
 */
#include "testing/pulse_command_line.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "platform/unique_fd.h"
#include "platform/unix_socket.h"

namespace testing_support {

PulseCommandsSent sendPulseCommands(const std::string& socketPath, const std::vector<std::string>& lines) {
  constexpr std::string_view kListing = "client(s) logged in.";
  PulseCommandsSent result;
  std::optional<sockaddr_un> address = platform::unixSocketAddress(socketPath);
  if (!address) return result;
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return result;
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  text += "list-clients\n";
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t count = ::write(socket.get(), text.data() + sent, text.size() - sent);
    if (count <= 0) return result;
    sent += static_cast<std::size_t>(count);
  }
  char chunk[4096];
  // The whole answer is searched each time, since the heading may be split between two reads.
  while (result.answer.find(kListing) == std::string::npos) {
    const ssize_t count = ::read(socket.get(), chunk, sizeof chunk);
    if (count <= 0) return result;
    result.answer.append(chunk, static_cast<std::size_t>(count));
  }
  // Nothing but empty lines before the listing's own.
  const std::string::size_type line = result.answer.rfind('\n', result.answer.find(kListing));
  // With "\n1 client(s) logged in." the newline is at 0 and the first other character at 1, so the
  // lines were carried out. With "No sink\n1 client(s) logged in." they are at 7 and 0, so one was
  // not.
  result.carriedOut = line == std::string::npos || result.answer.find_first_not_of('\n') >= line;
  return result;
}

}  // namespace testing_support
