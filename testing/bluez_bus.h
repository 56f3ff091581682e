#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// A private system bus with BlueZ's D-Bus interface on it, for the tests of the BlueZ service and
// of the guard's runs over it: a dbus-daemon listening on a socket in the test's runtime folder,
// and python3-dbusmock's BlueZ stand-in (its bluez5 template) owning org.bluez there. The guard
// cannot tell the stand-in from BlueZ. While the fixture lives DBUS_SYSTEM_BUS_ADDRESS names
// the private bus, so that the test and every program it starts find it as the system bus.
namespace testing_support {

class BluezBus {
 public:
  enum class Start { busAndBluez, busOnly };
  // Starts both (or the bus alone) and waits until they answer; `ready()` tells whether they did.
  explicit BluezBus(Start start = Start::busAndBluez);
  // Ends both by their pid, also after a failed test.
  ~BluezBus();
  BluezBus(const BluezBus&) = delete;
  BluezBus& operator=(const BluezBus&) = delete;

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

  // The stand-in's adapters, named as BlueZ names them ("hci0"), in the order they are added.
  // Each fails the test when the stand-in does not answer.
  void addAdapter(const std::string& name, bool powered);
  void removeAdapter(const std::string& name);
  void setPowered(const std::string& name, bool powered);
  // The adapter's `Powered` as the stand-in reports it; none when it does not answer.
  std::optional<bool> powered(const std::string& name);
  // From now on the adapter accepts a `Powered` set and stays as it is, as an adapter does
  // that the system keeps off.
  void ignorePoweredSets(const std::string& name);

  // Stalls the stand-in (SIGSTOP) and lets it go on (SIGCONT).
  void stopBluez();
  void continueBluez();

 private:
  std::string folder_;
  std::string address_;
  std::optional<std::string> oldAddress_;
  pid_t daemon_ = 0;
  pid_t bluez_ = 0;
  bool ready_ = false;
};

// A system bus that never answers: a socket that takes every connection and says nothing, not
// even to the handshake. While it lives DBUS_SYSTEM_BUS_ADDRESS names it.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ready() const { return socket_ >= 0; }

 private:
  int socket_ = -1;
  std::optional<std::string> oldAddress_;
};

}  // namespace testing_support
