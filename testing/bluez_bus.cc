/*
 * Runs a private D-Bus daemon and, if asked, a mock BlueZ as child processes, and points the
 * system bus variable at that daemon while the fixture lives. Start-up is strictly ordered:
 * configuration file, environment variable, daemon, then the mock, with a polling probe after each
 * process, because the mock needs a bus that already answers. Each adapter operation then opens
 * its own connection, makes a blocking call and closes it again. The second fixture has no process
 * behind it, just a listening socket. Both change the same process-wide variable, so where two
 * lifetimes meet they must nest.
 */
#include "testing/bluez_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unix_socket.h"
#include "testing/guard_process.h"
#include "testing/temp_home.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kAddressVariable = "DBUS_SYSTEM_BUS_ADDRESS";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
// Debian's python, which has the dbusmock module (another python3 on the PATH may not).
constexpr const char* kPython = "/usr/bin/python3";
// Generous: on two loaded cores python alone may take seconds to start.
constexpr std::chrono::seconds kStartBound{30};

std::string busConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Starts `words` with its output in `logPath`, never on the test's own pipes: a daemon left
// holding them would keep the test runner waiting for it.
pid_t startDaemon(const std::vector<std::string>& words, const std::string& logPath) {
  // The parent leaves here with the child's pid, or with -1 when the fork failed; endDaemon
  // ignores both 0 and -1.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int input = ::open("/dev/null", O_RDONLY);
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // `_exit` ends the child without running the exit handlers and buffer flushes it copied from the
  // test process.
  if (input < 0 || log < 0) ::_exit(127);
  ::dup2(input, 0);
  ::dup2(log, 1);
  ::dup2(log, 2);
  ::close_range(3, ~0u, 0);
  // The pointers borrow from `words`, which outlives them up to the exec. `execv` does not search
  // the PATH, so the first word must be a full path.
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// A pid of 0 means never started and -1 a failed fork; passed to kill, they would reach the
// process group or every process the user may signal.
void endDaemon(pid_t pid) {
  // Stopped, it would not see the SIGTERM.
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  waitStatus(pid, Clock::now() + std::chrono::seconds(10));
}

struct BusCloser {
  // Closing does not flush queued messages; nothing is lost, since the calls made here have waited
  // for their replies.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

Bus connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // Owned from here on, so that the early return below releases the connection too.
  Bus owned(bus);
  // Being a bus client makes sd-bus send the Hello call that a message bus expects first. The
  // timeout is in microseconds, so 10'000'000 is 10 seconds per call. Starting does not wait for
  // the handshake, so a non-null result does not yet prove that the bus answers.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_set_method_call_timeout(bus, 10'000'000) < 0 || sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return owned;
}

// A call that the bus answers once it listens, and the stand-in once its adapters can be added.
struct Probe {
  const char* destination;
  const char* interface;
  const char* member;
};
constexpr Probe kBusProbe{"org.freedesktop.DBus", "org.freedesktop.DBus", "GetId"};
constexpr Probe kBluezProbe{"org.bluez", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"};

// An error reply counts as no answer: while nobody owns org.bluez the bus itself replies with an
// error, `called` is negative and the caller tries again.
bool answers(const std::string& address, const Probe& probe) {
  Bus bus = connect(address);
  if (!bus) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int called = sd_bus_call_method(bus.get(), probe.destination, "/", probe.interface, probe.member, &error, &reply, "");
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return called >= 0;
}

// Tries about every 50 ms. The deadline is looked at after an attempt, so at least one is made,
// and one begun just before the 30 seconds are up may still run into its own call timeout.
bool waitUntilAnswers(const std::string& address, const Probe& probe, pid_t daemon) {
  Clock::time_point deadline = Clock::now() + kStartBound;
  for (;;) {
    if (answers(address, probe)) return true;
    if (Clock::now() >= deadline || ::kill(daemon, 0) != 0) return false;
    ::usleep(50'000);
  }
}

std::string adapterPath(const std::string& name) { return "/org/bluez/" + name; }

// Takes over `error` and frees it, so callers must not use it afterwards. The failure is
// non-fatal: the calling method goes on.
void expectCalled(int called, sd_bus_error& error, const std::string& what) {
  EXPECT_GE(called, 0) << what << ": " << (error.message != nullptr ? error.message : "no answer");
  sd_bus_error_free(&error);
}

}  // namespace

BluezBus::BluezBus(Start start) : folder_(testRoot() + "/runtime/bluez-bus") {
  std::filesystem::create_directories(folder_);
  std::string socket = folder_ + "/system_bus_socket";
  address_ = "unix:path=" + socket;
  writeFile(folder_ + "/bus.conf", busConfig(socket));
  if (const char* old = std::getenv(kAddressVariable)) oldAddress_ = old;
  ::setenv(kAddressVariable, address_.c_str(), 1);

  daemon_ = startDaemon({"/usr/bin/dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile"},
                        folder_ + "/dbus-daemon.log");
  if (!waitUntilAnswers(address_, kBusProbe, daemon_)) {
    ADD_FAILURE() << "the private bus did not answer; see " << folder_ << "/dbus-daemon.log";
    return;
  }
  if (start == Start::busAndBluez) {
    bluez_ = startDaemon({kPython, "-m", "dbusmock", "--template", "bluez5"}, folder_ + "/bluez.log");
    if (!waitUntilAnswers(address_, kBluezProbe, bluez_)) {
      ADD_FAILURE() << "the BlueZ stand-in did not answer: " << readText(folder_ + "/bluez.log");
      return;
    }
  }
  // Reached only when everything asked for has answered. The early returns above leave it false,
  // yet the destructor still runs and ends whatever was started.
  ready_ = true;
}

BluezBus::~BluezBus() {
  endDaemon(bluez_);
  endDaemon(daemon_);
  if (oldAddress_) {
    ::setenv(kAddressVariable, oldAddress_->c_str(), 1);
  } else {
    ::unsetenv(kAddressVariable);
  }
}

void BluezBus::addAdapter(const std::string& name, bool powered) {
  Bus bus = connect(address_);
  ASSERT_TRUE(bus) << "no connection to the private bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int called = sd_bus_call_method(bus.get(), "org.bluez", "/org/bluez", "org.bluez.Mock", "AddAdapter", &error,
                                  nullptr, "ss", name.c_str(), "KavelinTestHost");
  expectCalled(called, error, "AddAdapter " + name);
  setPowered(name, powered);
}

void BluezBus::removeAdapter(const std::string& name) {
  Bus bus = connect(address_);
  ASSERT_TRUE(bus) << "no connection to the private bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int called = sd_bus_call_method(bus.get(), "org.bluez", "/org/bluez", "org.bluez.Mock", "RemoveAdapter", &error,
                                  nullptr, "s", name.c_str());
  expectCalled(called, error, "RemoveAdapter " + name);
}

void BluezBus::setPowered(const std::string& name, bool powered) {
  Bus bus = connect(address_);
  ASSERT_TRUE(bus) << "no connection to the private bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // A D-Bus boolean travels through sd-bus's variable arguments as an int, hence 1 or 0. For
  // "hci0" the object is /org/bluez/hci0.
  int called = sd_bus_set_property(bus.get(), "org.bluez", adapterPath(name).c_str(), kAdapterInterface, "Powered",
                                   &error, "b", powered ? 1 : 0);
  expectCalled(called, error, "setting Powered of " + name);
}

std::optional<bool> BluezBus::powered(const std::string& name) {
  Bus bus = connect(address_);
  if (!bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus writes a whole int for type 'b'; a C++ bool here would be overrun.
  int value = 0;
  int called = sd_bus_get_property_trivial(bus.get(), "org.bluez", adapterPath(name).c_str(), kAdapterInterface,
                                           "Powered", &error, 'b', &value);
  sd_bus_error_free(&error);
  if (called < 0) return std::nullopt;
  return value != 0;
}

// This replaces Set for the whole adapter object, so a later setPowered on it also reports success
// and changes nothing. Give the adapter its wanted state first.
void BluezBus::ignorePoweredSets(const std::string& name) {
  Bus bus = connect(address_);
  ASSERT_TRUE(bus) << "no connection to the private bus";
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The stand-in's own Set of the properties interface, replaced by one that does nothing.
  int called = sd_bus_call_method(bus.get(), "org.bluez", adapterPath(name).c_str(), "org.freedesktop.DBus.Mock",
                                  "AddMethod", &error, nullptr, "sssss", "org.freedesktop.DBus.Properties", "Set",
                                  "ssv", "", "");
  expectCalled(called, error, "replacing Set of " + name);
}

// A pid of 0 would signal the test's whole process group.
void BluezBus::stopBluez() {
  ASSERT_GT(bluez_, 0);
  ASSERT_EQ(::kill(bluez_, SIGSTOP), 0);
}
void BluezBus::continueBluez() {
  ASSERT_GT(bluez_, 0);
  ASSERT_EQ(::kill(bluez_, SIGCONT), 0);
}

// The kernel completes each connection into the backlog; nobody ever accepts or reads it.
SilentBus::SilentBus() {
  std::string folder = testRoot() + "/runtime/silent-bus";
  std::filesystem::create_directories(folder);
  std::string path = folder + "/system_bus_socket";
  // A Unix socket address has a small fixed space for its path, so a deep test folder can be too
  // long for it.
  std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
  if (!address) {
    ADD_FAILURE() << "socket path too long: " << path;
    return;
  }
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listening, 64) != 0) {
    ADD_FAILURE() << "no silent socket at " << path << ": " << std::strerror(errno);
    if (listening >= 0) ::close(listening);
    return;
  }
  // Stored only once the socket listens, so `ready()` is never true for one that failed halfway.
  socket_ = listening;
  if (const char* old = std::getenv(kAddressVariable)) oldAddress_ = old;
  ::setenv(kAddressVariable, ("unix:path=" + path).c_str(), 1);
}

SilentBus::~SilentBus() {
  if (socket_ >= 0) ::close(socket_);
  if (oldAddress_) {
    ::setenv(kAddressVariable, oldAddress_->c_str(), 1);
  } else {
    ::unsetenv(kAddressVariable);
  }
}

}  // namespace testing_support
