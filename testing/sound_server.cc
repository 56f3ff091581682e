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

#include "testing/temp_home.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  int status = -1;
  std::string out;
};

Run runPactl(const std::vector<std::string>& words) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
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
  run.out = readAll(out[0]);
  ::close(out[0]);
  int status = waitStatus(child, Clock::now() + std::chrono::seconds(20));
  if (status != -1 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace

SoundServer::SoundServer(const std::vector<NullSink>& sinks) {
  const std::string runtime = testRoot() + "/runtime";
  std::filesystem::create_directories(runtime + "/pulse");
  socket_ = runtime + "/pulse/native";
  log_ = testRoot() + "/sound-server.log";
  std::vector<std::string> words{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "-L", "module-native-protocol-unix socket=" + socket_};
  for (const NullSink& sink : sinks) {
    words.insert(words.end(), {"-L", "module-null-sink sink_name=" + sink.name +
                                         " channels=" + std::to_string(sink.channels)});
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Its own session, and none of the test's descriptors: a daemon holding the test's pipes
    // would keep the test runner waiting.
    ::setsid();
    int input = ::open("/dev/null", O_RDONLY);
    int output = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::close_range(3, ~0u, 0);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp("pulseaudio", argv.data());
    ::_exit(127);
  }
  ::setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
  // Generous: on two loaded cores the daemon may take seconds to start.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && Clock::now() < deadline) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (runPactl({"info"}).status == 0) {
      ready_ = true;
      break;
    }
    ::usleep(20000);
  }
  EXPECT_TRUE(ready_) << "the sound server did not answer:\n" << output();
}

SoundServer::~SoundServer() {
  end();
  ::unsetenv("PULSE_SERVER");
}

std::string SoundServer::output() const { return readText(log_); }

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
  // Ordered: the channels as the sink's map has them.
  nlohmann::ordered_json sinks = nlohmann::ordered_json::parse(pactl({"-f", "json", "list", "sinks"}), nullptr, false);
  SinkState state;
  if (!sinks.is_array()) return state;
  for (const nlohmann::ordered_json& sink : sinks) {
    if (sink.value("name", "") != name) continue;
    state.mute = sink.value("mute", false);
    for (const auto& [channel, volume] : sink["volume"].items()) state.volume.push_back(volume.value("value", 0u));
  }
  EXPECT_FALSE(state.volume.empty()) << "no sink " << name;
  return state;
}

void SoundServer::stop() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void SoundServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void SoundServer::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testing_support
