/*
 * Stands in for the process, event queue and descriptor calls of the platform. A test fills the
 * script fields, runs the code, then reads the record fields. Scripted queues are used up from the
 * front and then give way to a standing answer, and results that pass through answer() also set
 * errno when negative, as a failed call would.
 */
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/processes.h"

namespace fakes {

// Process calls that answer from a script, with a clock that moves only when the code
// sleeps. Every call is recorded by name in `calls`.
class FakeProcesses final : public platform::Processes {
 public:
  struct Result {
    int value;
    int error;
  };

  pid_t setsid() override { return answer("setsid", setsidResult); }
  pid_t getpgrp() override { return note("getpgrp", pgrp); }
  pid_t getpid() override { return note("getpid", pid); }
  int setpgid(pid_t, pid_t) override { return answer("setpgid", setpgidResult); }
  pid_t getppid() override {
    calls.emplace_back("getppid");
    return parentIds.empty() ? ppid : takeFront(parentIds);
  }

  int kqueue() override { return answer("kqueue", kqueueResult); }
  int kevent(int, const platform::KernelEvent* changes, int changeCount, platform::KernelEvent* events,
             int eventCapacity, const timespec*) override {
    // A call with changes only registers: it returns before the wait script is touched, so
    // `waitResults` is used up by waits alone.
    if (changeCount > 0) {
      registered.insert(registered.end(), changes, changes + changeCount);
      return answer("kevent-register", registerResult);
    }
    // The first event is zeroed whatever the result will be, so the caller finds no stale memory
    // there.
    if (eventCapacity > 0 && events != nullptr) std::memset(static_cast<void*>(events), 0, sizeof *events);
    // The timeout is ignored and the clock stays put; a scripted {0, 0} plays a wait that ran out.
    if (waitResults.empty()) return answer("kevent-wait", Result{1, 0});
    return answer("kevent-wait", takeFront(waitResults));
  }
  int close(int descriptor) override {
    closed.push_back(descriptor);
    return note("close", 0);
  }

  int fcntl(int, int command, int argument) override {
    if (command == F_GETFL) return answer("fcntl-getfl", getflResult);
    setflArguments.push_back(argument);
    return note("fcntl-setfl", 0);
  }
  ssize_t read(int, void* buffer, std::size_t count) override {
    calls.emplace_back("read");
    if (readSizes.empty()) {
      errno = EAGAIN;
      return -1;
    }
    ssize_t size = takeFront(readSizes);
    // The copy stops at the caller's buffer size and pads with zeros once `input` runs dry: with
    // readSizes {3}, input {'a'} and a count of 8, the buffer starts 'a', 0, 0 and read() returns
    // 3. A scripted 0 plays the end of the input.
    for (ssize_t i = 0; i < size && static_cast<std::size_t>(i) < count; ++i) {
      static_cast<unsigned char*>(buffer)[i] = input.empty() ? 0 : takeFront(input);
    }
    return size;
  }

  unsigned sleep(unsigned seconds) override {
    sleeps.push_back(seconds);
    // The clock moves before the hook runs, so the hook sees the time after the sleep; calls it
    // makes are recorded ahead of "sleep".
    clock += std::chrono::seconds(seconds);
    if (onSleep) onSleep();
    return note("sleep", 0);
  }
  int usleep(useconds_t microseconds) override {
    usleeps.push_back(microseconds);
    clock += std::chrono::microseconds(microseconds);
    if (onSleep) onSleep();
    return note("usleep", 0);
  }
  platform::SteadyClock::time_point now() override { return clock; }

  // The script.
  Result setsidResult{1, 0};
  pid_t pgrp = 40;
  pid_t pid = 50;
  Result setpgidResult{0, 0};
  pid_t ppid = 100;
  std::deque<pid_t> parentIds;  // answers to getppid() before falling back to `ppid`
  Result kqueueResult{7, 0};
  Result registerResult{0, 0};
  std::deque<Result> waitResults;  // then events arrive at once
  Result getflResult{2, 0};
  std::deque<ssize_t> readSizes;   // results of read(), in order; then EAGAIN
  std::deque<unsigned char> input; // the bytes the reads hand out
  std::function<void()> onSleep;   // runs after every sleep, e.g. to let the parent end
  platform::SteadyClock::time_point clock{std::chrono::seconds(1'800'000'000)};

  // What happened.
  std::vector<std::string> calls;
  std::vector<platform::KernelEvent> registered;
  std::vector<int> closed;
  std::vector<int> setflArguments;
  std::vector<unsigned> sleeps;
  std::vector<useconds_t> usleeps;

 private:
  template <typename Queue>
  static typename Queue::value_type takeFront(Queue& queue) {
    // front() on an empty deque is undefined, so callers check for an empty queue first.
    typename Queue::value_type value = queue.front();
    queue.pop_front();
    return value;
  }
  int note(const char* name, int value) {
    calls.emplace_back(name);
    return value;
  }
  int answer(const char* name, Result result) {
    calls.emplace_back(name);
    if (result.value < 0) errno = result.error;
    return result.value;
  }
};

}  // namespace fakes
