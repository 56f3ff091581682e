// The system log's copy of each line, on a socket of the test's own in place of /dev/log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <string>

#include "platform/log.h"
#include "testing/temp_home.h"

namespace {

// A datagram socket bound where the log daemon's would be; -1 when it cannot be made.
int bindLogSocket(const std::string& path) {
  int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (receiver < 0 || path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  if (::bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  return receiver;
}

// Writes `lines` copies of `message` through the system log in a child whose standard error
// goes nowhere; the seconds that took, or -1.
double logInChild(const std::string& socketPath, const std::string& message, int lines) {
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    std::unique_ptr<platform::Log> log = platform::makeSystemLog(socketPath);
    for (int i = 0; i < lines; ++i) log->write(message);
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "<13>Dec 18 12:52:28 name[pid]: message", the day padded with a blank, as openlog(name,
// LOG_PID) and syslog(LOG_USER | LOG_NOTICE) send it.
bool hasSyslogLayout(const std::string& line, const std::string& name, const std::string& message) {
  const std::string stamp = "<13>Aaa _9 99:99:99 ";
  if (line.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool fits = stamp[i] == 'A' ? std::isupper(c) != 0
                : stamp[i] == 'a' ? std::islower(c) != 0
                : stamp[i] == '9' ? std::isdigit(c) != 0
                : stamp[i] == '_' ? (std::isdigit(c) != 0 || c == ' ')
                                  : c == static_cast<unsigned char>(stamp[i]);
    if (!fits) return false;
  }
  std::string rest = line.substr(stamp.size());
  if (rest.rfind(name + "[", 0) != 0) return false;
  std::size_t digits = name.size() + 1, end = rest.find("]: ", digits);
  if (end == std::string::npos || end == digits) return false;
  for (std::size_t i = digits; i < end; ++i) {
    if (std::isdigit(static_cast<unsigned char>(rest[i])) == 0) return false;
  }
  return rest.substr(end + 3) == message;
}

TEST(SystemLog, SendsEachLineWithTheProgramsNameAndProcessId) {
  std::string path = testing_support::testRoot() + "/log";
  int receiver = bindLogSocket(path);
  ASSERT_GE(receiver, 0);
  ASSERT_GE(logInChild(path, "KavelinGuard: 親の pid がありません", 1), 0);

  char datagram[512] = {};
  pollfd ready{receiver, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1);
  ssize_t size = ::recv(receiver, datagram, sizeof datagram - 1, 0);
  ::close(receiver);
  ASSERT_GT(size, 0);
  // The name once, as the tag with the process id; the message as it was given.
  EXPECT_TRUE(hasSyslogLayout(std::string(datagram, static_cast<std::size_t>(size)), "platform_tests",
                              "KavelinGuard: 親の pid がありません"))
      << datagram;
}

TEST(SystemLog, ALogDaemonThatNeverReadsDoesNotHoldTheWriterUp) {
  std::string path = testing_support::testRoot() + "/log";
  int receiver = bindLogSocket(path);  // bound and never read: its queue fills up
  ASSERT_GE(receiver, 0);
  double seconds = logInChild(path, std::string(200, 'x'), 2000);
  int queued = 0;
  for (char datagram[512]; ::recv(receiver, datagram, sizeof datagram, MSG_DONTWAIT) > 0;) ++queued;
  ::close(receiver);
  EXPECT_GE(seconds, 0);
  EXPECT_LT(seconds, 20.0);  // a blocking send would wait for ever
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 2000);   // so the queue did fill up and lines were dropped
}

}  // namespace
