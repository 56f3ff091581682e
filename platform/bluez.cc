#include "platform/bluez.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace platform::bluez {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kAdapterFolder = "/org/bluez/";
constexpr const char* kDefaultAdapterName = "hci0";

struct BusCloser {
  // Not flushed: flushing waits without bound on a bus that has stalled, and nothing worth
  // sending is left once the answer has come (or the bound has passed).
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  // Dropping the slot of a call still unanswered cancels its callback.
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// A fresh connection for each look: nothing is held between looks, and a bus that has been
// restarted in the meantime is simply found again.
Bus openSystemBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  return Bus(bus);
}

// A method's return or error; none when nothing came before the deadline or the connection
// broke.
struct Answer {
  Message reply;

  bool returned() const { return reply && !sd_bus_message_is_method_error(reply.get(), nullptr); }
  // An error from BlueZ itself, not one the bus (or sd-bus) gave for it: BlueZ is there and
  // answers.
  bool refusedByBluez() const {
    if (!reply || returned()) return false;
    const char* sender = sd_bus_message_get_sender(reply.get());
    return sender != nullptr && std::strcmp(sender, "org.freedesktop.DBus") != 0;
  }
};

int takeAnswer(sd_bus_message* message, void* userdata, sd_bus_error*) {
  static_cast<Answer*>(userdata)->reply.reset(sd_bus_message_ref(message));
  return 0;
}

std::uint64_t microsecondsUntil(Clock::time_point deadline) {
  Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()) + 1;
}

// Sends `call` and waits for its answer until the deadline. sd-bus's own call would bound only
// the call: the handshake with the bus before it waits by sd-bus's defaults (25 s and more)
// on a bus that has stalled. Driving the connection here bounds both.
Answer callBounded(sd_bus* bus, sd_bus_message* call, Clock::time_point deadline) {
  Answer answer;
  std::uint64_t timeout = microsecondsUntil(deadline);
  sd_bus_slot* slot = nullptr;
  if (timeout == 0 || sd_bus_call_async(bus, &slot, call, takeAnswer, &answer, timeout) < 0) return answer;
  Slot pending(slot);
  while (!answer.reply) {
    std::uint64_t left = microsecondsUntil(deadline);
    if (left == 0) break;
    int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) break;
    if (processed > 0) continue;
    int woken = sd_bus_wait(bus, left);
    if (woken < 0 && woken != -EINTR) break;
  }
  return answer;
}

Message newMethodCall(sd_bus* bus, const char* path, const char* interface, const char* member) {
  sd_bus_message* call = nullptr;
  if (sd_bus_message_new_method_call(bus, &call, kService, path, interface, member) < 0) return nullptr;
  return Message(call);
}

// `Powered` as a variant: true only when it is a Boolean and true, as in a listing.
bool readPoweredValue(sd_bus_message* message) {
  int value = 0;
  if (sd_bus_message_enter_container(message, 'v', "b") <= 0 || sd_bus_message_read(message, "b", &value) < 0) {
    return false;
  }
  sd_bus_message_exit_container(message);
  return value != 0;
}

// One interface's properties, a{sv}: whether `Powered` is there and true. A value of another
// type counts as not powered.
bool readPowered(sd_bus_message* reply) {
  bool powered = false;
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* name = nullptr;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_read(reply, "s", &name) < 0 || sd_bus_message_peek_type(reply, &type, &contents) < 0) break;
    if (std::strcmp(name, "Powered") == 0 && contents != nullptr && std::strcmp(contents, "b") == 0) {
      powered = readPoweredValue(reply);
    } else if (sd_bus_message_skip(reply, "v") < 0) {
      break;
    }
    if (sd_bus_message_exit_container(reply) < 0) break;
  }
  sd_bus_message_exit_container(reply);
  return powered;
}

// The objects of GetManagedObjects, a{oa{sa{sv}}}: those with the adapter interface, in order.
std::vector<Adapter> readAdapters(sd_bus_message* reply) {
  std::vector<Adapter> adapters;
  if (sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}") <= 0) return adapters;
  while (sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}") > 0) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0) return adapters;
    std::optional<Adapter> adapter;
    if (sd_bus_message_enter_container(reply, 'a', "{sa{sv}}") <= 0) return adapters;
    while (sd_bus_message_enter_container(reply, 'e', "sa{sv}") > 0) {
      const char* interface = nullptr;
      if (sd_bus_message_read(reply, "s", &interface) < 0) return adapters;
      if (std::strcmp(interface, kAdapterInterface) == 0) {
        adapter = Adapter{path, readPowered(reply)};
      } else if (sd_bus_message_skip(reply, "a{sv}") < 0) {
        return adapters;
      }
      if (sd_bus_message_exit_container(reply) < 0) return adapters;
    }
    if (sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0) return adapters;
    if (adapter) adapters.push_back(std::move(*adapter));
  }
  return adapters;
}

std::optional<Adapter> listedDefaultAdapter(sd_bus* bus, Clock::time_point deadline) {
  Message call = newMethodCall(bus, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
  if (!call) return std::nullopt;
  Answer answer = callBounded(bus, call.get(), deadline);
  if (!answer.returned()) return std::nullopt;
  return chooseDefaultAdapter(readAdapters(answer.reply.get()));
}

// The default adapter is hci0 whenever BlueZ has one, so a read of that one property nearly
// always answers alone. Only when BlueZ says it has no such adapter does the listing tell which
// one comes first; an error from the bus (nobody owns org.bluez) or no answer is no controller.
std::optional<Adapter> defaultAdapterOn(sd_bus* bus, Clock::time_point deadline) {
  std::string path = std::string(kAdapterFolder) + kDefaultAdapterName;
  Message call = newMethodCall(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get");
  if (!call || sd_bus_message_append(call.get(), "ss", kAdapterInterface, "Powered") < 0) return std::nullopt;
  Answer answer = callBounded(bus, call.get(), deadline);
  if (answer.returned()) return Adapter{std::move(path), readPoweredValue(answer.reply.get())};
  if (answer.refusedByBluez()) return listedDefaultAdapter(bus, deadline);
  return std::nullopt;
}

}  // namespace

std::optional<Adapter> chooseDefaultAdapter(const std::vector<Adapter>& adapters) {
  if (adapters.empty()) return std::nullopt;
  for (const Adapter& adapter : adapters) {
    std::string::size_type slash = adapter.path.rfind('/');
    if (adapter.path.compare(slash + 1, std::string::npos, kDefaultAdapterName) == 0) return adapter;
  }
  return adapters.front();
}

std::optional<Adapter> defaultAdapter() {
  Clock::time_point deadline = Clock::now() + kCallBound;
  Bus bus = openSystemBus();
  if (!bus) return std::nullopt;
  return defaultAdapterOn(bus.get(), deadline);
}

bool setDefaultAdapterPowered(bool powered) {
  Clock::time_point deadline = Clock::now() + kCallBound;
  Bus bus = openSystemBus();
  if (!bus) return false;
  std::optional<Adapter> adapter = defaultAdapterOn(bus.get(), deadline);
  if (!adapter) return false;
  Message call = newMethodCall(bus.get(), adapter->path.c_str(), "org.freedesktop.DBus.Properties", "Set");
  if (!call || sd_bus_message_append(call.get(), "ssv", kAdapterInterface, "Powered", "b", powered ? 1 : 0) < 0) {
    return false;
  }
  return callBounded(bus.get(), call.get(), deadline).returned();
}

}  // namespace platform::bluez
