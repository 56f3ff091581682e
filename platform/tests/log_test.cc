// The system log's copy of each line, on a socket of the test's own in place of /dev/log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/unix_socket.h"
#include "testing/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// A socket bound where the log daemon's would be (a stream socket also listens); -1 when
// it cannot be made.
int bindLogSocket(const std::string& path, int type = SOCK_DGRAM) {
  std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
  if (!address) return -1;
  int receiver = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (receiver < 0) return -1;
  if (::bind(receiver, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(receiver, 8) != 0) return -1;
  return receiver;
}

// Runs `body` in a child with `standardError` as its descriptor 2; what it wrote on the
// descriptor it was given, or "failed" when it did not end with status 0.
std::string inChild(int standardError, const std::function<void(int report)>& body) {
  int report[2];
  if (::pipe(report) != 0) return "failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::dup2(standardError, 2);
    body(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char chunk[256];
  for (ssize_t count; (count = ::read(report[0], chunk, sizeof chunk)) > 0;) {
    said.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(report[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "failed";
  }
  return said;
}

void say(int report, const std::string& text) {
  ssize_t ignored = ::write(report, text.data(), text.size());
  (void)ignored;
}

// Whatever can be read from `descriptor` without waiting.
std::string drain(int descriptor) {
  int flags = ::fcntl(descriptor, F_GETFL);
  ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
  std::string text;
  char chunk[4096];
  for (ssize_t count; (count = ::read(descriptor, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  ::fcntl(descriptor, F_SETFL, flags);
  return text;
}

// 2026-12-05 09:07:03.045 UTC: a day and milliseconds that need their padding.
std::chrono::system_clock::time_point fixedTime() {
  return std::chrono::system_clock::from_time_t(1796461623) + std::chrono::milliseconds(45);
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

// Both copies of a line at a fixed time: the day padded with a blank in the system log's,
// the milliseconds with zeros on standard error; a daemon listening on a stream socket gets
// each record ended by a NUL.
TEST(SystemLog, StampsBothCopiesAndEndsAStreamRecordWithANul) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_STREAM ? "stream" : "datagram");
    std::string path = testing_support::testRoot() + "/log" + std::to_string(type);
    int receiver = bindLogSocket(path, type);
    ASSERT_GE(receiver, 0);
    int standardError[2];
    ASSERT_EQ(::pipe(standardError), 0);
    std::string pid = inChild(standardError[1], [&](int report) {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
      platform::makeSystemLog(path, fixedTime)->write("KavelinGuard: 親の pid がありません");
      say(report, std::to_string(::getpid()));
    });
    ::close(standardError[1]);
    std::string line = drain(standardError[0]);
    ::close(standardError[0]);
    EXPECT_EQ(line, "2026-12-05 09:07:03.045 platform_tests[" + pid + ":" + pid + "] KavelinGuard: 親の pid がありません\n");

    pollfd ready{receiver, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    int from = type == SOCK_STREAM ? ::accept(receiver, nullptr, nullptr) : receiver;
    ASSERT_GE(from, 0);
    std::string record = drain(from);
    if (from != receiver) ::close(from);
    ::close(receiver);
    std::string expected = "<13>Dec  5 09:07:03 platform_tests[" + pid + "]: KavelinGuard: 親の pid がありません";
    if (type == SOCK_STREAM) expected += '\0';
    EXPECT_EQ(record, expected);
  }
}

// A line that meets a full pipe or a full log queue waits about 150 ms and is dropped; the
// lines after it are not waited for until one goes through again.
TEST(SystemLog, WaitsOnceForAFullReaderThenNotUntilALineGoesThrough) {
  for (bool syslog : {false, true}) {
    SCOPED_TRACE(syslog ? "the system log's queue is full" : "standard error is a full pipe");
    std::string path = testing_support::testRoot() + "/log";
    std::filesystem::remove(path);
    int receiver = -1;
    int standardError[2] = {-1, -1};
    std::function<void()> fill;
    if (syslog) {
      receiver = bindLogSocket(path);
      ASSERT_GE(receiver, 0);
      standardError[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      // Until a fresh sender can send nothing: one sender may run out of its own buffer
      // before the queue is full.
      fill = [path] {
        std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
        if (!address) return;
        for (int sender = 0; sender < 64; ++sender) {
          int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          int sent = 0;
          if (::connect(filler, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            while (::send(filler, "x", 1, 0) == 1) ++sent;
          }
          ::close(filler);
          if (sent == 0) return;
        }
      };
    } else {
      ASSERT_EQ(::pipe2(standardError, O_NONBLOCK), 0);
      receiver = standardError[0];
      fill = [writer = standardError[1]] {
        while (::write(writer, "x", 1) == 1) {
        }
      };
    }
    fill();
    std::string said = inChild(standardError[1], [&](int report) {
      std::unique_ptr<platform::Log> log = platform::makeSystemLog(path);
      auto secondsFor = [&log](int lines) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < lines; ++i) log->write("dropped");
        return std::chrono::duration<double>(Clock::now() - start).count();
      };
      double first = secondsFor(1);
      double next = secondsFor(20);
      drain(receiver);
      log->write("through again");
      bool through = drain(receiver).find("through again") != std::string::npos;
      fill();
      double afterFill = secondsFor(1);
      char text[128];
      std::snprintf(text, sizeof text, "%f %f %d %f", first, next, through ? 1 : 0, afterFill);
      say(report, text);
    });
    ::close(standardError[1]);
    ::close(receiver);
    double first = -1, next = -1, afterFill = -1;
    int through = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "%lf %lf %d %lf", &first, &next, &through, &afterFill), 4) << said;
    EXPECT_GE(first, 0.14);
    EXPECT_LT(first, 5.0);
    EXPECT_LT(next, 1.5);  // 20 waits of 150 ms would take 3 s
    EXPECT_EQ(through, 1);
    EXPECT_GE(afterFill, 0.14) << "a line went through, so the next one is waited for again";
    EXPECT_LT(afterFill, 5.0);
  }
}

}  // namespace
