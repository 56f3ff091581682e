/*
 * Runs a PulseAudio or PipeWire server for a test, with its files under the test's root, and
 * queries it through pactl. start() sets PULSE_SERVER, spawns the daemons and polls until the
 * requested sinks are listed; each pactl child inherits the variable and so reaches this server.
 * Clients are killed and raw commands sent over a separate command socket, which only the
 * PulseAudio setup opens. A daemon's pid becomes -1 once it is reaped, so that later signals
 * cannot hit a process that reuses the number.
 */
#include "testing/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/pulse_command_line.h"
#include "testing/temp_home.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// The status stays -1 when pactl was not started, was killed by a signal or ran out of time.
struct Run {
  int status = -1;
  std::string out;
};

Run runPactl(const std::vector<std::string>& words) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy that dup2 makes on descriptor
  // 1 does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    // While a server is starting, failed queries are expected, and their messages would clutter
    // the test's output.
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    std::vector<char*> argv{const_cast<char*>("pactl")};
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp("pactl", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  Run run;
  // The end of the output only comes because the parent has closed its own write end. Reading goes
  // before waiting: a child with more output than the pipe holds would block until it is read.
  run.out = readAll(out[0]);
  ::close(out[0]);
  int status = waitStatus(child, Clock::now() + std::chrono::seconds(20));
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

// Starts a daemon in a session of its own with none of the test's descriptors (a daemon holding
// the test's pipes would keep the test runner waiting), its output into `log`.
pid_t spawnDaemon(std::vector<std::string> words, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int input = ::open("/dev/null", O_RDONLY);
    int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // A program that cannot be executed still yields a pid here; the child then exits with 127,
  // which runsStill() notices.
  return pid;
}

// Reaps a daemon that has ended, and forgets its pid.
bool runsStill(pid_t& pid) {
  // With WNOHANG waitpid returns 0 while the daemon runs, so the pid is kept.
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
  return pid > 0;
}

// SIGKILL also ends a daemon halted by stop(), so the blocking waitpid returns.
void endDaemon(pid_t& pid) {
  // kill() takes 0 for the caller's process group and -1 for every process it may signal, so
  // neither may get through.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

bool onPath(const char* program) {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(folder) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

const char* daemonName(SoundDaemon daemon) { return daemon == SoundDaemon::pulseaudio ? "PulseAudio" : "PipeWire"; }

bool installed(SoundDaemon daemon) {
  // Needed for both daemons, since readiness and sinks are checked through pactl.
  if (!onPath("pactl")) return false;
  if (daemon == SoundDaemon::pulseaudio) return onPath("pulseaudio");
  return onPath("pipewire") && onPath("pipewire-pulse");
}

SoundServer::SoundServer(const std::vector<NullSink>& sinks, SoundDaemon daemon) { start(sinks, daemon, {}); }

SoundServer::SoundServer(const std::vector<NullSink>& sinks, const std::string& cookiePath) {
  start(sinks, SoundDaemon::pulseaudio, cookiePath);
}

void SoundServer::start(const std::vector<NullSink>& sinks, SoundDaemon daemon, const std::string& cookiePath) {
  const std::string runtime = testRoot() + "/runtime";
  std::filesystem::create_directories(runtime + "/pulse");
  socket_ = runtime + "/pulse/native";
  commandSocket_ = runtime + "/pulse/cli";
  ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  if (daemon == SoundDaemon::pulseaudio) {
    // The leading space makes the cookie one more argument of the protocol module; without a path
    // the argument is left out.
    const std::string cookie = cookiePath.empty() ? "" : " auth-cookie=" + cookiePath;
    // With -n the default script is not loaded, so the server has just the modules named here.
    // Staying in the foreground keeps the spawned pid the server's own, which stop() and end()
    // signal, and the idle time of -1 keeps it from quitting without clients.
    std::vector<std::string> words{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "-L", "module-native-protocol-unix socket=" + socket_ + cookie,
                                   "-L", "module-cli-protocol-unix socket=" + commandSocket_};
    for (const NullSink& sink : sinks) {
      // A sink "a" with 2 channels becomes "module-null-sink sink_name=a channels=2", a single
      // word after -L.
      words.insert(words.end(), {"-L", "module-null-sink sink_name=" + sink.name +
                                           " channels=" + std::to_string(sink.channels)});
    }
    logs_ = {testRoot() + "/pulseaudio.log"};
    // Each null sink holds descriptors of its own: the default limit of 256 fits about 60.
    const std::string configuration = testRoot() + "/pulseaudio-daemon.conf";
    writeFile(configuration, "rlimit-nofile = 16384\n");
    ::setenv("PULSE_CONFIG", configuration.c_str(), 1);
    // The child gets its own copy of the environment at the fork, so PULSE_CONFIG can be removed
    // from the test right afterwards.
    server_ = spawnDaemon(words, logs_[0]);
    ::unsetenv("PULSE_CONFIG");
  } else {
    // Both find each other, and put the socket, in the test's XDG_RUNTIME_DIR.
    logs_ = {testRoot() + "/pipewire.log", testRoot() + "/pipewire-pulse.log"};
    pipewire_ = spawnDaemon({"pipewire"}, logs_[0]);
    server_ = spawnDaemon({"pipewire-pulse"}, logs_[1]);
  }
  // Generous: on two loaded cores a daemon may take seconds to start.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  // PulseAudio got its sinks on the command line; for PipeWire they are loaded once the server
  // answers.
  bool loaded = daemon == SoundDaemon::pulseaudio;
  // A daemon that has died ends the wait at once instead of using up the 30 seconds.
  while (runsStill(server_) && Clock::now() < deadline) {
    if (!loaded && runPactl({"info"}).status == 0) {
      for (const NullSink& sink : sinks) {
        runPactl({"load-module", "module-null-sink", "sink_name=" + sink.name,
                  "channels=" + std::to_string(sink.channels)});
      }
      // Set after one pass, so that later rounds do not load the same sinks again.
      loaded = true;
    }
    if (loaded && answersWith(sinks)) {
      ready_ = true;
      break;
    }
    ::usleep(20000);
  }
  EXPECT_TRUE(ready_) << daemonName(daemon) << " did not answer:\n" << output();
}

bool SoundServer::answersWith(const std::vector<NullSink>& sinks) {
  Run run = runPactl({"-f", "json", "list", "sinks"});
  if (run.status != 0) return false;
  // Without exceptions, output that is not JSON gives a discarded value, which is no array and so
  // counts as not ready.
  nlohmann::json listed = nlohmann::json::parse(run.out, nullptr, false);
  if (!listed.is_array()) return false;
  for (const NullSink& sink : sinks) {
    bool found = false;
    for (const nlohmann::json& entry : listed) found = found || entry.value("name", "") == sink.name;
    if (!found) return false;
  }
  return true;
}

SoundServer::~SoundServer() {
  end();
  ::unsetenv("PULSE_SERVER");
}

std::string SoundServer::output() const {
  std::string text;
  for (const std::string& log : logs_) text += readText(log);
  return text;
}

// A failed command fails the test but still returns its output, so callers must cope with text
// that is not JSON.
std::string SoundServer::pactl(const std::vector<std::string>& words) {
  Run run = runPactl(words);
  std::string said;
  for (const std::string& word : words) said += " " + word;
  EXPECT_EQ(run.status, 0) << "pactl" << said;
  return run.out;
}

int SoundServer::sinkIndex(const std::string& name) {
  nlohmann::json sinks = nlohmann::json::parse(pactl({"-f", "json", "list", "sinks"}), nullptr, false);
  if (!sinks.is_array()) return -1;
  for (const nlohmann::json& sink : sinks) {
    if (sink.value("name", "") == name) return sink.value("index", -1);
  }
  return -1;
}

SoundServer::SinkState SoundServer::sink(const std::string& name) {
  std::map<std::string, SinkState> all = sinks();
  EXPECT_TRUE(all.contains(name)) << "no sink " << name;
  // For an unknown name this inserts and returns a default state, after the test has been marked
  // as failed.
  return all[name];
}

std::map<std::string, SoundServer::SinkState> SoundServer::sinks() {
  // Ordered: the channels as the sink's map has them.
  nlohmann::ordered_json listed = nlohmann::ordered_json::parse(pactl({"-f", "json", "list", "sinks"}), nullptr, false);
  std::map<std::string, SinkState> states;
  if (!listed.is_array()) return states;
  for (const nlohmann::ordered_json& sink : listed) {
    SinkState& state = states[sink.value("name", "")];
    state.mute = sink.value("mute", false);
    // Volumes {"front-left": {"value": 32768}, "front-right": {"value": 65536}} give 32768, 65536,
    // in that order.
    for (const auto& [channel, volume] : sink["volume"].items()) state.volume.push_back(volume.value("value", 0u));
  }
  return states;
}

// Returns how many clients had that application name; a refused kill is counted too, but fails the
// test.
int SoundServer::killClients(const std::string& applicationName) {
  nlohmann::json clients = nlohmann::json::parse(pactl({"-f", "json", "list", "clients"}), nullptr, false);
  int killed = 0;
  if (!clients.is_array()) return killed;
  for (const nlohmann::json& client : clients) {
    const nlohmann::json& properties = client.value("properties", nlohmann::json::object());
    if (properties.value("application.name", "") != applicationName) continue;
    EXPECT_TRUE(sendPulseCommands(commandSocket_, {"kill-client " + std::to_string(client.value("index", -1))}).carriedOut);
    ++killed;
  }
  return killed;
}

bool SoundServer::command(const std::vector<std::string>& lines) {
  bool done = sendPulseCommands(commandSocket_, lines).carriedOut;
  EXPECT_TRUE(done) << "PulseAudio's command line refused one of " << lines.size() << " commands";
  return done;
}

// The halted process keeps its sockets open, so clients meet a server that hangs, not one that is
// gone. With PipeWire this halts pipewire-pulse alone.
void SoundServer::stop() {
  if (server_ > 0) ::kill(server_, SIGSTOP);
}

void SoundServer::resume() {
  if (server_ > 0) ::kill(server_, SIGCONT);
}

// May be called before the destructor, which calls it again: ended daemons have the pid -1 and are
// skipped.
void SoundServer::end() {
  endDaemon(server_);
  endDaemon(pipewire_);
}

}  // namespace testing_support
