// Preloaded into a program under test (LD_PRELOAD), this makes the time of day jump as a user
// or a time daemon may set it: KAVELIN_CLOCK_JUMP seconds (negative: back) are added to every
// CLOCK_REALTIME reading from KAVELIN_CLOCK_JUMP_AFTER seconds after the program's first one.
// The steady clock is left alone.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using ClockGettime = int (*)(clockid_t, timespec*);

double seconds(const timespec& time) { return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9; }

double variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::atof(value) : 0.0;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
  static const ClockGettime real = reinterpret_cast<ClockGettime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  static const double jump = variable("KAVELIN_CLOCK_JUMP");
  static const double after = variable("KAVELIN_CLOCK_JUMP_AFTER");
  static double first = -1;
  int result = real(clock, time);
  if (result != 0 || clock != CLOCK_REALTIME) return result;
  timespec steady{};
  real(CLOCK_MONOTONIC, &steady);
  if (first < 0) first = seconds(steady);
  if (seconds(steady) - first >= after) time->tv_sec += static_cast<time_t>(jump);
  return result;
}
