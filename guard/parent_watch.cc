#include "guard/parent_watch.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

namespace kavelin {

void detachFromParentGroup(platform::Processes& processes, platform::Log& log) {
  if (processes.setsid() >= 0) return;
  // setsid refuses a group leader; leading our own group is all we need.
  if (processes.getpgrp() == processes.getpid()) return;
  if (processes.setpgid(0, 0) == 0) return;
  int error = errno;
  log.write("KavelinGuard: 親のプロセスグループから外れられませんでした: " + std::to_string(error));
}

namespace {

// Without an exit watch: the parent's end shows as our parent id changing.
void pollUntilParentChanges(std::int32_t parentPid, platform::Processes& processes) {
  while (processes.getppid() == parentPid) processes.sleep(1);
}

}  // namespace

namespace {

void watchForParentExit(std::int32_t parentPid, platform::Processes& processes) {
  int queue = processes.kqueue();
  if (queue < 0) {
    pollUntilParentChanges(parentPid, processes);
    return;
  }

  platform::KernelEvent change;
  change.ident = static_cast<std::uint32_t>(parentPid);
  change.filter = platform::EVFILT_PROC;
  change.flags = platform::EV_ADD | platform::EV_ONESHOT;
  change.fflags = platform::NOTE_EXIT;
  if (processes.kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    // Only ESRCH says the parent has gone. Any other failure (no descriptor left for the
    // watch, no memory) says nothing about the parent, which may well live on: acting now
    // would undo its changes under its feet.
    bool parentGone = errno == ESRCH;
    processes.close(queue);
    if (!parentGone) pollUntilParentChanges(parentPid, processes);
    return;
  }
  // A parent that ended just before the registration may have left us to another parent
  // (and its pid to another process): then there is nothing to wait for.
  if (processes.getppid() == parentPid) {
    platform::KernelEvent received;
    for (;;) {
      int result = processes.kevent(queue, nullptr, 0, &received, 1, nullptr);
      if (result > 0) break;
      if (result < 0 && errno != EINTR) break;
    }
  }
  processes.close(queue);
}

}  // namespace

void waitForParentExit(std::int32_t parentPid, platform::Processes& processes) {
  // A watch that cannot get memory says nothing about the parent: the poll, which needs
  // none, takes over (and ends at once if the parent is gone meanwhile).
  try {
    watchForParentExit(parentPid, processes);
  } catch (const std::exception&) {
    pollUntilParentChanges(parentPid, processes);
  }
}

std::vector<std::uint8_t> readParentMessage(platform::Processes& processes) {
  // The parent may have handed its write end on; a blocking read would then never end.
  int flags = processes.fcntl(0, F_GETFL, 0);
  if (flags >= 0) processes.fcntl(0, F_SETFL, flags | O_NONBLOCK);

  constexpr std::size_t kChunkSize = 64;
  constexpr std::size_t kEnough = 4096;
  std::vector<std::uint8_t> message;
  std::uint8_t chunk[kChunkSize];
  while (message.size() < kEnough) {
    ssize_t count = processes.read(0, chunk, kChunkSize);
    if (count <= 0) break;
    message.insert(message.end(), chunk, chunk + std::min(static_cast<std::size_t>(count), kChunkSize));
  }
  return message;
}

bool holdsQuitByte(const std::vector<std::uint8_t>& message) {
  return std::find(message.begin(), message.end(), kQuitByte) != message.end();
}

}  // namespace kavelin
