// Whole-process figures for the built guard, each next to a reference measured in the same
// run: how soon it exits once its parent has ended (against pidwait), how long a typical
// restore takes (against two atomic file replacements), the processor time it uses while
// its parent lives, how fast an early exit starts and ends (against /bin/true), its peak
// resident memory (against an empty C++ program linked the same way), and what the look at
// BlueZ's adapter costs a run with nothing recorded (against pidwait, part by part).
//
// Everything runs in a throwaway home inside the folder given with --root, so that the
// files the guard writes go to that folder's disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/pulse_command_line.h"

namespace {

using Clock = std::chrono::steady_clock;
using Words = std::vector<std::string>;

double secondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// Takes its own copy, so sorting leaves the caller's order alone. An odd count gives the middle
// value and an even one the mean of the middle two: {4, 1, 3, 2} sorts to 1, 2, 3, 4, middle is 2,
// and the result is (2 + 3) / 2 = 2.5. An empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Ends the whole measurement with status 1. The folder given with --root stays on disk then,
// because only the end of main removes it, so logs named in a message can still be read.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "measure: %s\n", message.c_str());
  std::exit(1);
}

struct Settings {
  std::string guard, sim, root, pulseClient;
  std::map<std::string, std::string> programs;  // name -> path of the reference programs
  int runs = 31;
  int startRuns = 301;
  int idleRuns = 3;
  int idleSeconds = 10;
  int soundRuns = 11;
  std::string only;  // one of latency, restore, sound, sound-sizes, idle, start, bluetooth; empty: all
};

// Replaces the process with `words`, its standard input and error as given (-1: /dev/null).
[[noreturn]] void execute(const Words& words, int input, int error) {
  // Close-on-exec applies to this descriptor only. The copies that dup2 makes at 0, 1 and 2 do not
  // inherit the flag, so they stay open in the new program while the original goes away.
  const int quiet = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ::dup2(input >= 0 ? input : quiet, 0);
  ::dup2(quiet, 1);
  ::dup2(error >= 0 ? error : quiet, 2);
  // The pointers refer to the strings in words, which live until execv replaces the process. There
  // is no search of PATH, so the first word must be a path. If execv returns, the child ends with
  // 127, which callers see as an ordinary non-zero status.
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

struct Ended {
  // An exit status lies between 0 and 255, so -1 cannot be mistaken for one.
  int status = -1;  // exit status; -1 when signalled
  rusage usage{};
};

// Blocks until this one child has ended and collects its resource use along with its status. wait4
// is used because waitpid gives no rusage, and getrusage would only give the sum over all children
// reaped so far.
Ended reap(pid_t pid) {
  Ended ended;
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so EINTR repeats it. Other
  // errors, such as a pid that is not a child of this process, end the measurement.
  while (::wait4(pid, &status, 0, &ended.usage) < 0) {
    if (errno != EINTR) fail("wait4: " + std::string(std::strerror(errno)));
  }
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// Runs a program to its end, its output discarded; its exit status.
int run(const Words& words) {
  const pid_t child = ::fork();
  if (child == 0) execute(words, -1, -1);
  return reap(child).status;
}

// Returns what the program wrote to its standard output and drops its exit status, so callers must
// judge the text alone. Standard input and error are those of this process.
std::string output(const Words& words) {
  int out[2];
  // The child's descriptor 1 is a dup2 copy and survives the exec; both original ends close there,
  // so the end of the program closes its last hold on the pipe.
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  // Reads to the end of the pipe before reaping: a child with more output than the pipe holds
  // would block in its write while this process waited for it to exit. The end is only seen
  // because this process has closed its own writing end first.
  for (ssize_t count; (count = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, count);
  ::close(out[0]);
  reap(child);
  return text;
}

// A stand-in for the main application: it starts each watcher as its child with a pipe on
// its standard input, lives for `lifetime` and ends. The watchers are built from the
// parent's pid by `command`.
struct ParentRun {
  std::vector<pid_t> watchers;
  pid_t parent = 0;
};

// Returns once every watcher has been forked, which does not mean that it has finished starting.
// The caller must reap the parent first and then each watcher; that works only because main has
// made this process a subreaper, since wait4 refuses a pid that is not its child.
ParentRun startParent(const std::vector<std::function<Words(pid_t)>>& commands, std::chrono::microseconds lifetime) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  const pid_t parent = ::fork();
  if (parent == 0) {
    std::vector<int> pipes;
    for (const std::function<Words(pid_t)>& command : commands) {
      int message[2];
      // This pipe has no close-on-exec flag, so the watcher has to close the writing ends by hand
      // before its exec.
      if (::pipe(message) != 0) ::_exit(1);
      const Words words = command(::getpid());
      const pid_t watcher = ::fork();
      if (watcher == 0) {
        ::close(message[1]);
        // A later watcher inherits the writing ends of all pipes made before it. If the second
        // watcher kept the first one's, the first would not see its input end when the parent
        // does.
        for (int earlier : pipes) ::close(earlier);  // each pipe has one writer: the parent
        execute(words, message[0], -1);
      }
      ::close(message[0]);
      pipes.push_back(message[1]);  // held open until the parent ends, as the main application does
      if (::write(report[1], &watcher, sizeof watcher) != sizeof watcher) ::_exit(1);
    }
    ::usleep(static_cast<useconds_t>(lifetime.count()));
    ::_exit(0);
  }
  ::close(report[1]);
  ParentRun started{{}, parent};
  // One pid is expected for each command. With the writing end closed here, a parent that gave up
  // early makes read return 0, and the run fails instead of waiting forever.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    pid_t watcher = 0;
    if (::read(report[0], &watcher, sizeof watcher) != sizeof watcher) fail("the stand-in parent did not start");
    started.watchers.push_back(watcher);
  }
  ::close(report[0]);
  return started;
}

struct WatchResult {
  double seconds = 0;  // from the parent's end to the watcher's exit
  Ended ended;
};

// One watcher under one parent: the time from the parent's end (as its reaper sees it) to
// the watcher's exit (as its reaper, this process, sees it).
WatchResult watchOnce(const std::function<Words(pid_t)>& command, std::chrono::microseconds lifetime) {
  ParentRun started = startParent({command}, lifetime);
  // The parent must be reaped first: its end is the zero point of the measurement, and the watcher
  // becomes this process's child only through it.
  reap(started.parent);
  const Clock::time_point parentEnd = Clock::now();
  WatchResult result;
  // A watcher that is already gone waits as a zombie, so its status and usage are not lost. The
  // clock was read before this call, so the difference cannot be negative; an exit 2 ms after the
  // parent's reaping gives about 0.002.
  result.ended = reap(started.watchers.front());
  result.seconds = secondsBetween(parentEnd, Clock::now());
  return result;
}

Words guardCommand(const Settings& settings, pid_t parent) {
  return {settings.guard, "--parent", std::to_string(parent)};
}

// pidwait watching the parent through a pid file, as procps offers it.
Words pidwaitCommand(const Settings& settings, pid_t parent) {
  const std::string file = settings.root + "/parent." + std::to_string(parent) + ".pid";
  const std::string text = std::to_string(parent) + "\n";
  const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0 || ::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::_exit(1);
  }
  ::close(descriptor);
  return {"/usr/bin/pidwait", "-F", file};
}

// Runs one command of the simulator and ends the measurement if it fails, naming the command. A
// suite set up only in part would make the figures after it meaningless.
void sim(const Settings& settings, Words words) {
  words.insert(words.begin(), settings.sim);
  if (run(words) != 0) {
    std::string line;
    for (const std::string& word : words) line += word + " ";
    fail("failed: " + line);
  }
}

// Brings the simulated machine to a state with nothing recorded. The results of the deletes are
// ignored, so a key that is already absent does not stop the run, while the three commands after
// them must succeed.
void clearSuite(const Settings& settings) {
  for (const char* key : {"KavelinMutedOutputDetails", "KavelinMutedSpeakers", "KavelinBluetoothCut"}) {
    run({settings.sim, "defaults", "delete", key});
  }
  sim(settings, {"audio", "reset"});
  sim(settings, {"bluetooth", "present", "on"});
  sim(settings, {"handover", "clear"});
}

// What the main application leaves when it dies: the built-in speaker's element 0 muted,
// the headset's element 1 lowered to zero, Bluetooth switched off, all of it recorded.
void leaveTypicalSuite(const Settings& settings, bool bluetoothCut = true) {
  // Starts from an empty audio system, so that the changes of the previous run and the devices it
  // added do not carry over.
  sim(settings, {"audio", "reset"});
  sim(settings, {"audio", "add-device", "41", "BuiltInSpeakerDevice"});
  sim(settings, {"audio", "set", "41", "0", "mute", "1"});
  // This volume is in none of the records. It has to come through the restore unchanged, and
  // outputsRestored looks for it.
  sim(settings, {"audio", "set", "41", "0", "volume", "0.6"});
  sim(settings, {"audio", "add-device", "52", "USB-Headset"});
  sim(settings, {"audio", "set", "52", "1", "mute", "0"});
  sim(settings, {"audio", "set", "52", "1", "volume", "0"});
  sim(settings, {"bluetooth", "present", "off"});
  sim(settings, {"bluetooth", "switch-on-delay", "0"});
  // The records must agree with the state set above: element 0 of the speaker is muted, and
  // element 1 of the headset stands at 0 with 0.8 as the value to return to. outputsRestored
  // expects exactly these numbers.
  sim(settings, {"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
                 R"([{"uid":"BuiltInSpeakerDevice","mutedElements":[0],"volumes":[]},)"
                 R"({"uid":"USB-Headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]}])"});
  sim(settings, {"defaults", "write", "KavelinMutedSpeakers", "-array", "BuiltInSpeakerDevice", "USB-Headset"});
  if (bluetoothCut) {
    sim(settings, {"defaults", "write", "KavelinBluetoothCut", "-bool", "true"});
  } else {
    // Turns the controller on again after the steps above switched it off. The cut flag is not
    // written here; in typicalRestore this call follows a run whose check has already found the
    // flag at 0.
    sim(settings, {"bluetooth", "present", "on"});
  }
}

// Whether the run left the suite restored: both mute keys gone (nothing was refused), the
// outputs audible, the cut flag cleared, the controller on.
bool muteKeysGone(const Settings& settings) {
  // Relies on the read command ending with a non-zero status for a key that does not exist, so
  // success for either key means that a record is still there.
  return run({settings.sim, "defaults", "read", "KavelinMutedOutputDetails"}) != 0 &&
         run({settings.sim, "defaults", "read", "KavelinMutedSpeakers"}) != 0;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both devices audible again: the speaker unmuted, the headset back at 0.8.
bool outputsRestored(const Settings& settings) {
  // Both texts follow the layout of the simulator's listing, down to the double spaces, so a
  // change of that layout must be made here too.
  const std::string audio = output({settings.sim, "audio", "show"});
  return contains(audio, "element 0  mute 0  volume 0.6") && contains(audio, "element 1  mute 0  volume 0.8");
}

bool typicalSuiteRestored(const Settings& settings) {
  const std::string cut = output({settings.sim, "defaults", "read", "KavelinBluetoothCut"});
  const std::string bluetooth = output({settings.sim, "bluetooth", "show"});
  // rfind with position 0 tests only the beginning, so "0" followed by a line break passes. Empty
  // output does not pass: the flag must be present and false.
  return muteKeysGone(settings) && outputsRestored(settings) && cut.rfind("0", 0) == 0 &&
         contains(bluetooth, "controller: present, on");
}

// Two atomic replacements of a small file in the folder the suite lives in: temporary file,
// write, fsync, close, rename, fsync of the folder.
double twoAtomicReplacements(const std::string& folder) {
  const std::string text(400, 'x');
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 2; ++i) {
    // The two names stay the same between calls, so the first call creates the files and later
    // ones really replace them.
    const std::string path = folder + "/reference-" + std::to_string(i);
    const std::string temporary = path + ".tmp";
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0) fail("open " + temporary);
    // The order matters for what is being imitated: the data must be on the disk before the rename
    // makes it visible under the final name. The || chain keeps that order and stops at the first
    // step that fails.
    if (::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(descriptor) != 0 || ::close(descriptor) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
      fail("replacing " + path);
    }
    // The rename is a change to the folder, so the folder needs an fsync of its own before the new
    // name is sure to outlast a crash.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0 || ::fsync(directory) != 0 || ::close(directory) != 0) fail("fsync " + folder);
  }
  return secondsBetween(start, Clock::now());
}

double milliseconds(double seconds) { return seconds * 1000; }

// Linux reports ru_maxrss in KiB already, so no conversion is needed.
double maxResidentKiB(const Ended& ended) { return static_cast<double>(ended.usage.ru_maxrss); }

// User and system time together. The microseconds are added before the division, so a sum above
// one second needs no carry: 0.3 s and 0.9 s give 0 + 1200000 / 1e6 = 1.2.
double processorSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The time the process has run on a processor so far, in seconds (the scheduler's count, in
// nanoseconds); none once it is gone.
std::optional<double> runTime(pid_t pid) {
  // The first number in schedstat is the time spent on a processor. It is far finer than the clock
  // ticks that tickTime reads, so it can show a few microseconds of work during a wait.
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), "r");
  if (file == nullptr) return std::nullopt;
  unsigned long long nanoseconds = 0;
  const int read = std::fscanf(file, "%llu", &nanoseconds);
  std::fclose(file);
  if (read != 1) return std::nullopt;
  return static_cast<double>(nanoseconds) / 1e9;
}

// utime + stime from /proc/<pid>/stat, in clock ticks.
std::optional<long long> tickTime(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return std::nullopt;
  char buffer[1024];
  const std::size_t length = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[length] = '\0';
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one in the text marks its end. In "12 (a) b) S 1" a search from the front would
  // stop inside the name.
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr) return std::nullopt;
  // After the name: state (field 3) ... utime (14), stime (15).
  long long utime = 0, stime = 0;
  // Two characters past the parenthesis stands the state, field 3. Eleven conversions with * skip
  // fields 3 to 13, and the next two store 14 and 15. Skipped fields do not count in the result,
  // so success is 2.
  if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) {
    return std::nullopt;
  }
  return utime + stime;
}

void printRow(const char* what, double value, const char* unit, const char* reference, double referenceValue,
              const char* goal) {
  const double ratio = referenceValue > 0 ? value / referenceValue : 0;
  std::printf("  %-34s %10.3f %-3s | %-30s %10.3f %-3s | %6.2fx  %s\n", what, value, unit, reference, referenceValue,
              unit, ratio, goal);
}

// Times the guard against pidwait with an empty suite and adds each guard's peak memory to
// peakKiB, which becomes the "nothing recorded" row of peakMemory.
void exitLatency(const Settings& settings, std::vector<double>& peakKiB) {
  clearSuite(settings);
  std::vector<double> guard, pidwait;
  std::vector<int> statuses;
  // The 150 ms give the watchers time to start and reach their wait, so that the figure shows
  // their reaction to the parent's end and not their start-up.
  const std::chrono::microseconds lifetime(150000);
  for (int i = 0; i < settings.runs; ++i) {
    WatchResult ours = watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, lifetime);
    // Guard and pidwait take turns, so a slow change in the machine's load falls on both and
    // leaves the ratio usable.
    WatchResult theirs = watchOnce([&](pid_t parent) { return pidwaitCommand(settings, parent); }, lifetime);
    if (ours.ended.status != 0 || theirs.ended.status != 0) fail("a watcher did not exit with 0");
    guard.push_back(ours.seconds);
    pidwait.push_back(theirs.seconds);
    peakKiB.push_back(maxResidentKiB(ours.ended));
  }
  std::printf("\nFrom the parent's end to the watcher's exit, nothing recorded (median of %d runs each):\n",
              settings.runs);
  printRow("KavelinGuard", milliseconds(median(guard)), "ms", "pidwait -F", milliseconds(median(pidwait)),
           "(goal: at most 1.20x)");
}

void typicalRestore(const Settings& settings, std::vector<double>& peakKiB, std::vector<double>& muteOnlyPeakKiB) {
  std::vector<double> guard, reference, fourReplacements, muteOnly;
  // makeHome points XDG_CONFIG_HOME at this folder, so the reference writes land on the same disk
  // as the suite.
  const std::string folder = settings.root + "/config";
  for (int i = 0; i < settings.runs; ++i) {
    // A successful restore uses up the records, so the whole suite is laid out anew for each run.
    leaveTypicalSuite(settings);
    WatchResult ours =
        watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, std::chrono::microseconds(150000));
    if (ours.ended.status != 0) fail("the guard did not exit with 0");
    // The timing has ended inside watchOnce, so these checks cost nothing in the figure. Without
    // them a guard that exits quickly and restores nothing would look fast.
    if (!typicalSuiteRestored(settings)) fail("the typical suite was not restored");
    guard.push_back(ours.seconds);
    peakKiB.push_back(maxResidentKiB(ours.ended));
    reference.push_back(twoAtomicReplacements(folder));
    fourReplacements.push_back(twoAtomicReplacements(folder) + twoAtomicReplacements(folder));

    // The second half of each round leaves Bluetooth on and the cut flag unset, so the guard has
    // only the mute records to deal with.
    leaveTypicalSuite(settings, false);
    WatchResult mutes =
        watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, std::chrono::microseconds(150000));
    if (mutes.ended.status != 0) fail("the guard did not exit with 0");
    if (!muteKeysGone(settings) || !outputsRestored(settings)) fail("the mute records were not restored");
    muteOnly.push_back(mutes.seconds);
    muteOnlyPeakKiB.push_back(maxResidentKiB(mutes.ended));
  }
  std::printf("\nFrom the parent's end to a finished restore of a typical suite (two devices, the cut flag set,\n"
              "Bluetooth switched on with delay 0), checked after each run (median of %d runs):\n",
              settings.runs);
  printRow("KavelinGuard", milliseconds(median(guard)), "ms", "two atomic file replacements",
           milliseconds(median(reference)), "");
  // Two of the four replacements in such a run are the simulated audio system's writes of
  // its state, one the simulated controller's; the fourth is the suite's.
  printRow("KavelinGuard", milliseconds(median(guard)), "ms", "four atomic file replacements",
           milliseconds(median(fourReplacements)), "");
  printRow("the same, Bluetooth left on", milliseconds(median(muteOnly)), "ms", "two atomic file replacements",
           milliseconds(median(reference)), "");
}

// A private PulseAudio daemon with null sinks of these names, for the guard without the simulator,
// its command line on a socket of its own; its pid, or 0 when there is no pulseaudio to start.
constexpr const char* kPulseaudio = "/usr/bin/pulseaudio";
constexpr const char* kPactl = "/usr/bin/pactl";

std::string commandSocket(const Settings& settings) { return settings.root + "/runtime/pulse/cli"; }

pid_t startSoundServer(const Settings& settings, const std::vector<std::string>& sinks) {
  if (::access(kPulseaudio, X_OK) != 0 || ::access(kPactl, X_OK) != 0) return 0;
  const std::string runtime = settings.root + "/runtime";
  std::filesystem::create_directories(runtime + "/pulse");
  ::chmod(runtime.c_str(), 0700);
  const std::string socket = runtime + "/pulse/native";
  const std::string log = settings.root + "/sound-server.log";
  // Each null sink holds descriptors of its own: the default limit of 256 fits about 60.
  const std::string configuration = settings.root + "/sound-server.conf";
  if (FILE* file = std::fopen(configuration.c_str(), "w")) {
    std::fputs("rlimit-nofile = 16384\n", file);
    std::fclose(file);
  }
  const pid_t server = ::fork();
  if (server == 0) {
    ::setsid();
    ::setenv("PULSE_CONFIG", configuration.c_str(), 1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Words all{kPulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-L",
              "module-native-protocol-unix socket=" + socket, "-L",
              "module-cli-protocol-unix socket=" + commandSocket(settings)};
    for (const std::string& sink : sinks) all.insert(all.end(), {"-L", "module-null-sink sink_name=" + sink + " channels=2"});
    execute(all, -1, out);
  }
  ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
  for (int tries = 0; tries < 1200; ++tries) {
    if (run({kPactl, "info"}) == 0 && ::access(commandSocket(settings).c_str(), F_OK) == 0) return server;
    ::usleep(50000);
  }
  fail("the sound server did not answer; see " + log);
}

void endSoundServer(pid_t server) {
  ::kill(server, SIGKILL);
  reap(server);
  ::unsetenv("PULSE_SERVER");
}

// Lines on PulseAudio's command line, in one connection; the measurement stops when one fails.
void soundServerCommands(const Settings& settings, const std::vector<std::string>& lines) {
  const std::string path = commandSocket(settings);
  testing_support::PulseCommandsSent sent = testing_support::sendPulseCommands(path, lines);
  if (!sent.carriedOut) {
    fail("the sound server's command line at " + path + " did not carry the lines out: " + sent.answer.substr(0, 200));
  }
}

void pactl(const Words& words) {
  Words all{kPactl};
  all.insert(all.end(), words.begin(), words.end());
  if (run(all) != 0) fail("pactl failed");
}

// What the main application leaves on the sound server: the speaker muted, the headset's first
// channel lowered to zero from 0.8.
void leaveSinksChanged() {
  pactl({"set-sink-mute", "speaker", "1"});
  // One value for each channel, in units where 65536 is full volume: 0.8 * 65536 = 52428.8,
  // rounded to 52429. The second channel stays there and only the first goes to zero.
  pactl({"set-sink-volume", "headset", "0", "52429"});
}

bool sinksRestored() {
  // The record's element 1 is the first channel, which pactl lists as front-left. The slash after
  // the number keeps a longer number with the same digits from matching.
  return contains(output({kPactl, "get-sink-mute", "speaker"}), "Mute: no") &&
         contains(output({kPactl, "get-sink-volume", "headset"}), "front-left: 52429 /");
}

// VmRSS of a process, in KiB; none once it is gone.
std::optional<double> residentKiB(pid_t pid) {
  FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (file == nullptr) return std::nullopt;
  char line[256];
  std::optional<double> kib;
  // A process that has ended but is not yet reaped still has a status file, though without a VmRSS
  // line, so the result stays empty for it as well.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long long value = 0;
    if (std::sscanf(line, "VmRSS: %lld kB", &value) == 1) kib = static_cast<double>(value);
  }
  std::fclose(file);
  return kib;
}

// The resident memory of a guard settled in its wait for its parent.
double residentWhileWaiting(const Settings& settings) {
  // The parent lives 600 ms and the reading comes after 400 ms, which leaves time for the guard to
  // settle before it and a margin before the restore begins.
  ParentRun started = startParent({[&](pid_t parent) { return guardCommand(settings, parent); }},
                                  std::chrono::milliseconds(600));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const std::optional<double> kib = residentKiB(started.watchers.front());
  // Both processes are reaped before the reading is checked, and in this order, since the guard
  // becomes a child of this process only when its parent ends.
  reap(started.parent);
  reap(started.watchers.front());
  if (!kib) fail("the waiting guard's memory could not be read");
  return *kib;
}

void soundServerRestore(const Settings& settings) {
  const pid_t server = startSoundServer(settings, {"speaker", "headset"});
  if (server == 0) {
    std::printf("\nOn a real sound server: skipped, no %s or %s\n", kPulseaudio, kPactl);
    return;
  }
  clearSuite(settings);
  std::vector<double> guard, reference;
  for (int i = 0; i < settings.runs; ++i) {
    leaveSinksChanged();
    sim(settings, {"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8",
                   R"([{"uid":"speaker","mutedElements":[0],"volumes":[]},)"
                   R"({"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]}])"});
    sim(settings, {"defaults", "write", "KavelinMutedSpeakers", "-array", "speaker", "headset"});
    ::unsetenv("KAVELIN_SIMULATOR");
    WatchResult ours =
        watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, std::chrono::microseconds(150000));
    ::setenv("KAVELIN_SIMULATOR", "1", 1);
    if (ours.ended.status != 0) fail("the guard did not exit with 0");
    if (!sinksRestored() || !muteKeysGone(settings)) fail("the sinks were not restored");
    guard.push_back(ours.seconds);

    leaveSinksChanged();
    const Clock::time_point start = Clock::now();
    const int muted = run({kPactl, "set-sink-mute", "speaker", "0"});
    const int lowered = run({kPactl, "set-sink-volume", "headset", "52429", "52429"});
    reference.push_back(secondsBetween(start, Clock::now()));
    if (muted != 0 || lowered != 0 || !sinksRestored()) fail("pactl did not restore the sinks");
  }
  clearSuite(settings);
  std::vector<double> waitingOnServer, waitingOnSimulator;
  for (int i = 0; i < settings.idleRuns; ++i) {
    ::unsetenv("KAVELIN_SIMULATOR");
    waitingOnServer.push_back(residentWhileWaiting(settings));
    ::setenv("KAVELIN_SIMULATOR", "1", 1);
    waitingOnSimulator.push_back(residentWhileWaiting(settings));
  }
  endSoundServer(server);
  std::printf("\nOn a real sound server (a private PulseAudio daemon), from the parent's end to a finished\n"
              "restore of one muted sink and one channel at zero, checked after each run (median of %d runs):\n",
              settings.runs);
  printRow("KavelinGuard", milliseconds(median(guard)), "ms", "the same by two pactl runs",
           milliseconds(median(reference)), "(goal: at most 1.00x)");
  std::printf("Resident memory (VmRSS) of a guard waiting for its parent (median of %d runs):\n", settings.idleRuns);
  printRow("without KAVELIN_SIMULATOR", median(waitingOnServer), "KiB", "with KAVELIN_SIMULATOR=1",
           median(waitingOnSimulator), "(goal: 1.00x)");
}

struct StartResult {
  double seconds;
  Ended ended;
};

StartResult startOnce(const Words& words) {
  // The clock starts before the fork, so the cost of fork, exec and reaping is in every figure,
  // including the /bin/true reference.
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) execute(words, -1, -1);
  StartResult result{0, reap(child)};
  result.seconds = secondsBetween(start, Clock::now());
  return result;
}

std::vector<std::string> sinkNames(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("sink" + std::to_string(i));
  return names;
}

// The first `recorded` sinks muted with both channels at zero, as the main application leaves them.
void leaveSinksLowered(const Settings& settings, int recorded) {
  std::vector<std::string> lines;
  for (const std::string& name : sinkNames(recorded)) {
    lines.push_back("set-sink-mute " + name + " 1");
    lines.push_back("set-sink-volume " + name + " 0");
  }
  soundServerCommands(settings, lines);
}

// Every sink unmuted, and the first `recorded` at 80 % on both channels (52429 of 65536).
// (The command line's answer is bounded at 64 KiB, too short for a listing of many sinks.)
bool sinksRaised(int recorded) {
  const std::string listing = output({kPactl, "list", "sinks"});
  int raised = 0;
  for (std::string::size_type at = listing.find("front-left: 52429 /"); at != std::string::npos;
       at = listing.find("front-left: 52429 /", at + 1)) {
    ++raised;
  }
  return listing.find("Mute: yes") == std::string::npos && raised == recorded;
}

// The records of what leaveSinksLowered did: each sink's mute and whole volume, from 0.8.
void recordLoweredSinks(const Settings& settings, int recorded) {
  std::string details = "[";
  Words speakers{settings.sim, "defaults", "write", "KavelinMutedSpeakers", "-array"};
  for (const std::string& name : sinkNames(recorded)) {
    if (details.size() > 1) details += ",";
    details += R"({"uid":")" + name + R"(","mutedElements":[0],"volumes":[{"element":0,"original":0.8}]})";
    speakers.push_back(name);
  }
  details += "]";
  sim(settings, {"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details});
  if (run(speakers) != 0) fail("recording the sinks");
}

struct Restores {
  std::vector<double> guard, client, guardKiB, clientKiB, listing;
};

// One size: `sinks` on the server, the first `recorded` of them lowered and recorded, restored by
// the guard under a parent that ends, then by the minimal client, alternately.
Restores restoreSinks(const Settings& settings, int sinks, int recorded, int runs) {
  Restores restores;
  const pid_t server = startSoundServer(settings, sinkNames(sinks));
  if (server == 0) return restores;
  clearSuite(settings);
  Words client{settings.pulseClient};
  for (const std::string& name : sinkNames(recorded)) client.push_back(name);
  for (int i = 0; i < runs; ++i) {
    leaveSinksLowered(settings, recorded);
    recordLoweredSinks(settings, recorded);
    ::unsetenv("KAVELIN_SIMULATOR");
    WatchResult ours =
        watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, std::chrono::microseconds(150000));
    ::setenv("KAVELIN_SIMULATOR", "1", 1);
    if (ours.ended.status != 0) fail("the guard did not exit with 0");
    if (!sinksRaised(recorded) || !muteKeysGone(settings)) fail("the guard did not restore the sinks");
    restores.guard.push_back(ours.seconds);
    restores.guardKiB.push_back(maxResidentKiB(ours.ended));

    leaveSinksLowered(settings, recorded);
    StartResult theirs = startOnce(client);
    if (theirs.ended.status != 0 || !sinksRaised(recorded)) fail("the minimal client did not restore the sinks");
    restores.client.push_back(theirs.seconds);
    restores.clientKiB.push_back(maxResidentKiB(theirs.ended));
    // What the server takes to list its sinks, which the guard does and the minimal client not.
    restores.listing.push_back(startOnce({kPactl, "list", "short", "sinks"}).seconds);
  }
  endSoundServer(server);
  return restores;
}

void soundServerScaling(const Settings& settings) {
  if (::access(kPulseaudio, X_OK) != 0 || settings.pulseClient.empty()) {
    std::printf("\nRestores on a real sound server by size: skipped, no %s or no --pulse-client\n", kPulseaudio);
    return;
  }
  std::printf("\nOn a real sound server, N sinks each muted with both channels at zero and recorded: from the\n"
              "parent's end to the guard's exit, against the minimal libpulse client (bench/pulse_client.c: one\n"
              "connection, every write sent at once) from exec to exit; checked after each run (median of %d):\n",
              settings.soundRuns);
  const struct {
    int sinks, recorded;
    const char* goal;
  } sizes[] = {{1, 1, "(goal: at most 1.50x)"},
               {10, 10, "(goal: at most 1.50x)"},
               {100, 100, "(goal: at most 1.50x)"},
               {1000, 1000, "(goal: linear)"},
               {1000, 1, "(goal: unrecorded sinks almost free)"}};
  std::vector<double> guardKiB, clientKiB;
  for (const auto& size : sizes) {
    Restores restores = restoreSinks(settings, size.sinks, size.recorded, settings.soundRuns);
    const std::string what = std::to_string(size.recorded) + " of " + std::to_string(size.sinks) + " sinks";
    printRow(("KavelinGuard, " + what).c_str(), milliseconds(median(restores.guard)), "ms", "pulse-client",
             milliseconds(median(restores.client)), size.goal);
    guardKiB.insert(guardKiB.end(), restores.guardKiB.begin(), restores.guardKiB.end());
    clientKiB.insert(clientKiB.end(), restores.clientKiB.begin(), restores.clientKiB.end());
    std::printf("  %-34s %10.3f ms listing the %d sinks alone (pactl list short sinks)\n", "",
                milliseconds(median(restores.listing)), size.sinks);
    if (size.sinks == size.recorded) {
      std::printf("  %-34s %10.1f us per sink (guard) | %10.1f us per sink (client)\n", "",
                  median(restores.guard) * 1e6 / size.recorded, median(restores.client) * 1e6 / size.recorded);
    }
  }
  std::printf("Peak resident memory on the sound server (ru_maxrss; median over every size above):\n");
  printRow("KavelinGuard", median(guardKiB), "KiB", "pulse-client", median(clientKiB), "");
}

// Puts the guard and pidwait under one parent, so both are observed over the same stretch of time.
// In started.watchers the guard is 0 and pidwait is 1, following the order of the commands.
void idleProcessorTime(const Settings& settings) {
  clearSuite(settings);
  std::vector<double> guardWait, guardTotal, pidwaitWait;
  std::vector<long long> guardTicks;
  for (int i = 0; i < settings.idleRuns; ++i) {
    ParentRun started = startParent({[&](pid_t parent) { return guardCommand(settings, parent); },
                                     [&](pid_t parent) { return pidwaitCommand(settings, parent); }},
                                    std::chrono::seconds(settings.idleSeconds));
    // Once both are settled in their wait; the figures are taken again just before the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::optional<double> guardStart = runTime(started.watchers[0]);
    const std::optional<double> pidwaitStart = runTime(started.watchers[1]);
    const std::optional<long long> ticksStart = tickTime(started.watchers[0]);
    // With the default of 10 seconds the window is 9 s: it opens about 0.5 s after the start and
    // closes about 0.5 s before the parent ends, so neither start-up nor restore falls into it. At
    // the minimum of 2 seconds, 1 s is left.
    std::this_thread::sleep_for(std::chrono::seconds(settings.idleSeconds) - std::chrono::milliseconds(1000));
    const std::optional<double> guardEnd = runTime(started.watchers[0]);
    const std::optional<double> pidwaitEnd = runTime(started.watchers[1]);
    const std::optional<long long> ticksEnd = tickTime(started.watchers[0]);
    reap(started.parent);
    const Ended guard = reap(started.watchers[0]);
    reap(started.watchers[1]);
    // A reading is missing when a watcher was already gone, for instance because it did not wait
    // for its parent. A zero in its place would look like a perfect result.
    if (!guardStart || !guardEnd || !pidwaitStart || !pidwaitEnd || !ticksStart || !ticksEnd) {
      fail("the watchers' processor times could not be read");
    }
    guardWait.push_back(*guardEnd - *guardStart);
    pidwaitWait.push_back(*pidwaitEnd - *pidwaitStart);
    guardTicks.push_back(*ticksEnd - *ticksStart);
    // Covers the guard's entire life, including its start and its exit, unlike the differences
    // above.
    guardTotal.push_back(processorSeconds(guard.usage));
  }
  std::printf("\nProcessor time while the parent lives %d s, over the %d s from 0.5 s after the start\n"
              "(scheduler run time from /proc/PID/schedstat; median of %d runs):\n",
              settings.idleSeconds, settings.idleSeconds - 1, settings.idleRuns);
  printRow("KavelinGuard while waiting", median(guardWait) * 1e6, "us", "pidwait -F while waiting",
           median(pidwaitWait) * 1e6, "(goal: none)");
  // The largest value and not the median, so that a single run with activity shows. The list is
  // never empty here, because parse demands at least one idle run.
  long long mostTicks = *std::max_element(guardTicks.begin(), guardTicks.end());
  std::printf("  KavelinGuard utime+stime while waiting: at most %lld clock ticks; whole run (getrusage): %.3f ms\n",
              mostTicks, milliseconds(median(guardTotal)));
}

// A private system bus (dbus-daemon in the measurement's folder) with, when asked, BlueZ's
// stand-in on it (python3-dbusmock's bluez5 template, the one the tests use) and its adapter
// hci0 switched on. DBUS_SYSTEM_BUS_ADDRESS names it for every program started meanwhile.
constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kDbusSend = "/usr/bin/dbus-send";
constexpr const char* kPython = "/usr/bin/python3";

struct SystemBus {
  std::string address;
  pid_t daemon = 0;
  pid_t bluez = 0;
};

bool dbusSend(const Words& words) {
  Words all{kDbusSend, "--system", "--print-reply"};
  all.insert(all.end(), words.begin(), words.end());
  return run(all) == 0;
}

bool waitUntil(const std::function<bool()>& answers) {
  for (int tries = 0; tries < 600; ++tries) {
    if (answers()) return true;
    ::usleep(50000);
  }
  return false;
}

SystemBus startSystemBus(const Settings& settings, const std::string& name, bool withBluez) {
  const std::string folder = settings.root + "/" + name;
  std::filesystem::create_directories(folder);
  SystemBus bus;
  bus.address = "unix:path=" + folder + "/socket";
  FILE* config = std::fopen((folder + "/bus.conf").c_str(), "w");
  if (config == nullptr) fail("cannot write " + folder + "/bus.conf");
  std::fprintf(config,
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><listen>%s</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
               "</policy></busconfig>\n",
               bus.address.c_str());
  std::fclose(config);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
  const int log = ::open((folder + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bus.daemon = ::fork();
  if (bus.daemon == 0) execute({kDbusDaemon, "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"}, -1, log);
  if (!waitUntil([] { return dbusSend({"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId"}); })) {
    fail("the private bus did not answer; see " + folder + "/log");
  }
  if (withBluez) {
    bus.bluez = ::fork();
    if (bus.bluez == 0) execute({kPython, "-m", "dbusmock", "--template", "bluez5"}, -1, log);
    if (!waitUntil([] { return dbusSend({"--dest=org.bluez", "/", "org.freedesktop.DBus.ObjectManager.GetManagedObjects"}); }) ||
        !dbusSend({"--dest=org.bluez", "/org/bluez", "org.bluez.Mock.AddAdapter", "string:hci0", "string:Measure"}) ||
        !dbusSend({"--dest=org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Properties.Set", "string:org.bluez.Adapter1",
                   "string:Powered", "variant:boolean:true"})) {
      fail("BlueZ's stand-in did not answer; see " + folder + "/log");
    }
  }
  ::close(log);
  return bus;
}

void endSystemBus(const SystemBus& bus) {
  for (pid_t pid : {bus.bluez, bus.daemon}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    reap(pid);
  }
}

// Nothing recorded, on the desktop's services: the guard still reads the controller's state on
// every run. The rows in between show where that read's time goes: loading the BlueZ library
// with libsystemd (no bus to connect to), connecting to a bus on which nobody owns org.bluez
// (the bus answers the call itself), and BlueZ's own answer.
void bluetoothRead(const Settings& settings) {
  if (::access(kDbusDaemon, X_OK) != 0 || ::access(kDbusSend, X_OK) != 0 || ::access(kPython, X_OK) != 0) {
    std::printf("\nThe Bluetooth read on the desktop: skipped, no %s, %s or %s\n", kDbusDaemon, kDbusSend, kPython);
    return;
  }
  clearSuite(settings);
  const SystemBus empty = startSystemBus(settings, "bus-without-bluez", false);
  const SystemBus bluez = startSystemBus(settings, "bus-with-bluez", true);
  const std::string noBus = "unix:path=" + settings.root + "/no-bus";
  struct Row {
    const char* what;
    const char* share;  // what it adds to the row above
    bool simulator;
    std::string address;
    std::vector<double> seconds, peakKiB;
  };
  std::vector<Row> rows = {
      {"KavelinGuard, KAVELIN_SIMULATOR=1", "the guard's own run", true, bluez.address, {}, {}},
      {"desktop, no system bus", "loading libkavelin-bluez.so and libsystemd", false, noBus, {}, {}},
      {"desktop, bus without BlueZ", "connecting to the bus, which answers the read", false, empty.address, {}, {}},
      {"desktop, BlueZ with hci0 on", "BlueZ's own answer", false, bluez.address, {}, {}}};
  std::vector<double> pidwait;
  const std::chrono::microseconds lifetime(150000);
  for (int i = 0; i < settings.runs; ++i) {
    WatchResult theirs = watchOnce([&](pid_t parent) { return pidwaitCommand(settings, parent); }, lifetime);
    if (theirs.ended.status != 0) fail("pidwait did not exit with 0");
    pidwait.push_back(theirs.seconds);
    for (Row& row : rows) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", row.address.c_str(), 1);
      if (!row.simulator) ::unsetenv("KAVELIN_SIMULATOR");
      WatchResult ours = watchOnce([&](pid_t parent) { return guardCommand(settings, parent); }, lifetime);
      ::setenv("KAVELIN_SIMULATOR", "1", 1);
      if (ours.ended.status != 0) fail("the guard did not exit with 0");
      row.seconds.push_back(ours.seconds);
      row.peakKiB.push_back(maxResidentKiB(ours.ended));
    }
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  endSystemBus(bluez);
  endSystemBus(empty);
  std::printf("\nFrom the parent's end to the watcher's exit, nothing recorded, the controller's state read on\n"
              "the desktop's services (median of %d runs each, interleaved):\n",
              settings.runs);
  const double reference = milliseconds(median(pidwait));
  for (const Row& row : rows) printRow(row.what, milliseconds(median(row.seconds)), "ms", "pidwait -F", reference, "");
  std::printf("Where the time goes, each row against the one above (peak resident memory of the row):\n");
  double above = 0;
  for (const Row& row : rows) {
    const double ours = milliseconds(median(row.seconds));
    std::printf("  %-48s %+8.3f ms  %6.0f KiB\n", row.share, ours - above, median(row.peakKiB));
    above = ours;
  }
}

void startUp(const Settings& settings, std::map<std::string, double>& peakKiB) {
  // A vector keeps the order of printing; the maps below sort by name. The names are also keys:
  // peakMemory looks up "KavelinGuard (status 64)" and "empty C++ program" by their exact text.
  std::vector<std::pair<std::string, Words>> programs = {{"/bin/true", {"/bin/true"}},
                                                         {"KavelinGuard (status 64)", {settings.guard}}};
  for (const auto& [name, path] : settings.programs) programs.push_back({name, {path}});
  std::map<std::string, std::vector<double>> times, peaks;
  for (int i = 0; i < settings.startRuns; ++i) {
    for (const auto& [name, words] : programs) {
      StartResult result = startOnce(words);
      // Started without arguments, the guard is expected to leave with 64. The prefix of the name
      // decides this, so a program added with --program under a name beginning with KavelinGuard
      // is held to 64 too.
      const int expected = name.rfind("KavelinGuard", 0) == 0 ? 64 : 0;
      if (result.ended.status != expected) fail(name + " exited with " + std::to_string(result.ended.status));
      times[name].push_back(result.seconds);
      peaks[name].push_back(maxResidentKiB(result.ended));
    }
  }
  for (const auto& [name, values] : peaks) peakKiB[name] = median(values);
  std::printf("\nStart-up to exit, fork to reaping (median of %d runs each, interleaved):\n", settings.startRuns);
  const double truth = median(times["/bin/true"]);
  for (const auto& [name, words] : programs) {
    if (name == "/bin/true") continue;
    printRow(name.c_str(), median(times[name]) * 1e6, "us", "/bin/true", truth * 1e6,
             name.rfind("KavelinGuard", 0) == 0 ? "(goal: at most 1.50x)" : "");
  }
}


// A child's ru_maxrss also counts what it held as a copy of its parent before it called
// exec; a child that ends without exec shows how much that is.
double forkCopyKiB() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  return maxResidentKiB(reap(child));
}

// Brings together the peaks that the latency, restore and start sections gathered. The lookups
// with at throw if startUp has not filled the map, so this may only run after it.
void peakMemory(const std::map<std::string, double>& startPeaks, const std::vector<double>& restorePeaks,
                const std::vector<double>& muteOnlyPeaks, const std::vector<double>& idlePeaks) {
  const double empty = startPeaks.at("empty C++ program");
  std::printf("\nPeak resident memory (ru_maxrss; median over the runs above):\n");
  const char* goal = "(goal: at most 1.20x and 3072 KiB)";
  printRow("KavelinGuard, typical restore", median(restorePeaks), "KiB", "empty C++ program", empty, goal);
  printRow("KavelinGuard, restore, Bluetooth on", median(muteOnlyPeaks), "KiB", "empty C++ program", empty, goal);
  printRow("KavelinGuard, nothing recorded", median(idlePeaks), "KiB", "empty C++ program", empty, goal);
  printRow("KavelinGuard, early exit", startPeaks.at("KavelinGuard (status 64)"), "KiB", "empty C++ program", empty,
           "");
  for (const auto& [name, peak] : startPeaks) {
    // Skips what already has a row or is the reference itself, which leaves /bin/true and the
    // further programs from --program.
    if (name.rfind("KavelinGuard", 0) == 0 || name == "empty C++ program") continue;
    printRow(name.c_str(), peak, "KiB", "empty C++ program", empty, "");
  }
  const double copy = forkCopyKiB();
  std::printf("  (a child's copy of this process before exec: %.0f KiB; every figure above it is the program's own)\n",
              copy);
  // A figure no larger than the copy could come from this process's own pages and not from the
  // program measured, so the comparison would say nothing.
  if (copy >= empty) std::printf("  WARNING: the copy is as large as the figures; they do not show the programs\n");
}

Settings parse(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--guard") settings.guard = value;
    else if (option == "--sim") settings.sim = value;
    else if (option == "--root") settings.root = value;
    else if (option == "--program") {
      const std::string::size_type equals = value.find('=');
      if (equals == std::string::npos) fail("--program NAME=PATH");
      settings.programs[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (option == "--runs") settings.runs = std::stoi(value);
    else if (option == "--start-runs") settings.startRuns = std::stoi(value);
    else if (option == "--idle-runs") settings.idleRuns = std::stoi(value);
    else if (option == "--idle-seconds") settings.idleSeconds = std::stoi(value);
    else if (option == "--only") settings.only = value;
    else if (option == "--pulse-client") settings.pulseClient = value;
    else if (option == "--sound-runs") settings.soundRuns = std::stoi(value);
    else fail("unknown option " + option);
  }
  if (settings.guard.empty() || settings.sim.empty() || settings.root.empty() ||
      !settings.programs.contains("empty C++ program")) {
    fail("usage: measure --guard PATH --sim PATH --root FOLDER --program 'empty C++ program=PATH' "
         "[--program NAME=PATH]... [--runs N] [--start-runs N] [--idle-runs N] [--idle-seconds N] [--sound-runs N] "
         "[--pulse-client PATH] [--only latency|restore|sound|sound-sizes|idle|start|bluetooth]");
  }
  if (settings.runs < 1 || settings.startRuns < 1 || settings.idleRuns < 1 || settings.idleSeconds < 2 ||
      settings.soundRuns < 1) {
    fail("counts must be positive, and --idle-seconds at least 2");
  }
  return settings;
}

// A home of its own for every program this process starts, on the simulated hardware.
void makeHome(const std::string& root) {
  // Deletes everything already in the folder, and main deletes it again at the end, so --root must
  // never name a folder with contents worth keeping.
  std::filesystem::remove_all(root);
  for (const char* folder : {"home", "config", "data", "state"}) {
    std::filesystem::create_directories(root + "/" + folder);
  }
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  ::setenv("KAVELIN_SIMULATOR", "1", 1);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse(argc, argv);
  settings.root = std::filesystem::absolute(settings.root).string();
  makeHome(settings.root);
  // The watchers outlive their parents; as their subreaper this process reaps them and
  // learns their status and resource use.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail("PR_SET_CHILD_SUBREAPER");

  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<double> restorePeaks, muteOnlyPeaks, idlePeaks;
  std::map<std::string, double> startPeaks;
  const auto wanted = [&](const char* part) { return settings.only.empty() || settings.only == part; };
  if (wanted("latency")) exitLatency(settings, idlePeaks);
  if (wanted("restore")) typicalRestore(settings, restorePeaks, muteOnlyPeaks);
  if (wanted("sound")) soundServerRestore(settings);
  if (wanted("sound") || wanted("sound-sizes")) soundServerScaling(settings);
  if (wanted("idle")) idleProcessorTime(settings);
  if (wanted("start")) startUp(settings, startPeaks);
  if (wanted("bluetooth")) bluetoothRead(settings);
  if (settings.only.empty()) peakMemory(startPeaks, restorePeaks, muteOnlyPeaks, idlePeaks);
  std::filesystem::remove_all(settings.root);
  return 0;
}
