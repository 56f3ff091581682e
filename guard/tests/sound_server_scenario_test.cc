// Whole runs of the built guard under a real parent process, on a real sound server: a private
// PulseAudio daemon, or PipeWire's server for PulseAudio clients, with null sinks, which the
// guard reaches without KAVELIN_SIMULATOR.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/unix_socket.h"
#include "shared/mute_records.h"
#include "shared/output_restoration.h"
#include "testing/fake_log.h"
#include "testing/program_copy.h"
#include "testing/guard_process.h"
#include "testing/other_user.h"
#include "testing/sound_server.h"
#include "testing/suite_file.h"
#include "testing/temp_home.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing_support::GuardRun;
using testing_support::NullSink;
using testing_support::ParentScript;
using testing_support::SoundDaemon;
using testing_support::SoundServer;
using testing_support::recordMutes;

constexpr const char* kMuteMessage = "KavelinGuard: Kavelin が終わったので、消音を戻します";
constexpr const char* kRefusedLine = "Kavelin: 出力先の";
constexpr const char* kUnreachableLine = "Kavelin: サウンドサーバーに問い合わせられませんでした: ";
// The two literals join into one string with nothing between them, and the stored details are
// compared with it as text.
constexpr const char* kRecords =
    R"([{"uid":"speaker","mutedElements":[0],"volumes":[]},)"
    R"({"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.8}]}])";

// The end is set to a kill whatever the caller chose, so in the orderly case it is the 'q' sent
// before that makes the quit orderly.
GuardRun runOnTheServer(ParentScript script = {}) {
  script.simulator = false;
  script.end = ParentScript::End::kill;
  return testing_support::runGuardUnderParent(script);
}

// A channel's volume in the server's steps: PipeWire keeps volumes as floats, so a value may come
// back a step away from the one set.
auto about(unsigned volume) { return testing::AllOf(testing::Ge(volume < 2 ? 0 : volume - 2), testing::Le(volume + 2)); }

// What the main application leaves behind: the speaker muted, the headset's first channel
// lowered to zero from 0.8, both recorded. Bluetooth stays out of these runs.
class SoundServerScenario : public ::testing::TestWithParam<SoundDaemon> {
 protected:
  void SetUp() override {
    // The skip leaves `SetUp` at once, and the test body does not run, so `server` may stay null.
    if (!testing_support::installed(GetParam())) GTEST_SKIP() << daemonName(GetParam()) << " is not installed";
    server = std::make_unique<SoundServer>(std::vector<NullSink>{{"speaker", 2}, {"headset", 2}}, GetParam());
    ASSERT_TRUE(server->ready());
    server->pactl({"set-sink-mute", "speaker", "1"});
    // The steps count from a norm of 65536, so 45875 is 0.7 of it. The second channel has a level
    // of its own to show that restoring the first leaves it alone.
    server->pactl({"set-sink-volume", "headset", "0", "45875"});
    recordMutes(kRecords, {"speaker", "headset"});
  }
  void expectUntouched() {
    EXPECT_TRUE(server->sink("speaker").mute);
    // The first channel is compared with a plain 0: `about(0)` would subtract 2 from an unsigned
    // zero and wrap round to a huge lower bound.
    EXPECT_THAT(server->sink("headset").volume, ElementsAre(0, about(45875)));
    EXPECT_EQ(testing_support::muteRecords().details, kRecords);
  }

  std::unique_ptr<SoundServer> server;
};

TEST_P(SoundServerScenario, TheTypicalCrashIsUndoneOnTheServer) {
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;

  EXPECT_FALSE(server->sink("speaker").mute);
  // 0.8 of the norm; the other channel as it was.
  EXPECT_THAT(server->sink("headset").volume, ElementsAre(about(52429), about(45875)));
  testing_support::MuteRecords after = testing_support::muteRecords();
  EXPECT_EQ(after.details, std::nullopt);
  EXPECT_EQ(after.speakers, std::nullopt);
  EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
  EXPECT_THAT(run.log, Not(HasSubstr(kRefusedLine)));
}

TEST_P(SoundServerScenario, AnOrderlyQuitOrAHandoverTouchesNothing) {
  const struct {
    const char* what;
    std::string message;
    bool handover;
  } cases[] = {{"orderly quit", "q", false}, {"handover", "", true}};
  // The sinks and records are not set up again between the two cases; the second relies on the
  // first having changed nothing.
  for (const auto& each : cases) {
    ParentScript script;
    script.message = each.message;
    if (each.handover) {
      script.whileParentLives = [](int parent) {
        testing_support::writeFile(testing_support::dataFolder() + "/com.ostrane.Kavelin.Mac/GuardHandover",
                                   std::to_string(parent) + "\n");
      };
    }
    GuardRun run = runOnTheServer(script);
    ASSERT_EQ(run.status, 0) << each.what << ": " << run.log;
    EXPECT_THAT(run.log, Not(HasSubstr(kMuteMessage))) << each.what;
    expectUntouched();
  }
}

TEST_P(SoundServerScenario, ASinkThatHasGoneStaysRecorded) {
  const std::string unplugged = R"({"uid":"unplugged","mutedElements":[0],"volumes":[]})";
  // This replaces the records from `SetUp`. No sink is called "unplugged", and it stands first, so
  // the guard has to go on past it to reach the speaker.
  recordMutes(std::string("[") + unplugged + R"(,{"uid":"speaker","mutedElements":[0],"volumes":[]}])",
         {"unplugged", "speaker"});
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(server->sink("speaker").mute);
  EXPECT_EQ(testing_support::muteRecords().details, "[" + unplugged + "]");
  // A missing list becomes an empty one, which fails the match instead of throwing.
  EXPECT_THAT(testing_support::muteRecords().speakers.value_or(std::vector<std::string>{}), ElementsAre("unplugged"));
}

TEST_P(SoundServerScenario, AServerStoppedOrGoneRestoresNothingAndKeepsEveryRecord) {
  {
    server->stop();
    GuardRun run = runOnTheServer();
    server->resume();
    ASSERT_EQ(run.status, 0) << run.log;
    // One bounded wait for the connection, then nothing more asked of the server.
    EXPECT_GE(run.secondsAfterParentEnd, 1.5);
    EXPECT_LT(run.secondsAfterParentEnd, 20.0);
    EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
    EXPECT_THAT(run.log, HasSubstr(kUnreachableLine + std::to_string(platform::kSoundServerTimedOut)));
    expectUntouched();
  }
  server->end();
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_LT(run.secondsAfterParentEnd, 20.0);
  EXPECT_EQ(testing_support::muteRecords().details, kRecords);
  EXPECT_THAT(run.log, HasSubstr(kUnreachableLine + std::to_string(platform::kSoundServerUnreachable)));
}

// Element 0 gives no lowered channel silent and keeps an audible one's balance, so the entries
// for one sink give one result in either order; a second record of a sink sees what the first
// wrote; a sink whose loudest channel is audible is left alone.
TEST_P(SoundServerScenario, EntriesForOneSinkCombineInEitherOrder) {
  const struct {
    const char* what;
    std::vector<std::string> before;  // the headset's channels, in the server's steps
    std::string records;
    unsigned left, right;
  } cases[] = {
      {"channel 1, then the sink", {"0", "0"},
       R"([{"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.2},{"element":0,"original":0.8}]}])",
       13107, 52429},
      {"the sink, then channel 1", {"0", "0"},
       R"([{"uid":"headset","mutedElements":[],"volumes":[{"element":0,"original":0.8},{"element":1,"original":0.2}]}])",
       13107, 52429},
      {"one step and zero", {"1", "0"},
       R"([{"uid":"headset","mutedElements":[],"volumes":[{"element":0,"original":0.8}]}])", 52429, 52429},
      {"a channel at half: the loudest is audible", {"0", "32768"},
       R"([{"uid":"headset","mutedElements":[],"volumes":[{"element":0,"original":0.8}]}])", 0, 32768},
      {"the second record sees the first's write", {"0", "0"},
       R"([{"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.5}]},)"
       R"({"uid":"headset","mutedElements":[],"volumes":[{"element":1,"original":0.7}]}])",
       32768, 0},
  };
  for (const auto& c : cases) {
    server->pactl({"set-sink-volume", "headset", c.before[0], c.before[1]});
    recordMutes(c.records, {"headset"});
    GuardRun run = runOnTheServer();
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.log;
    EXPECT_THAT(server->sink("headset").volume, ElementsAre(about(c.left), about(c.right))) << c.what;
    EXPECT_EQ(testing_support::muteRecords().details, std::nullopt) << c.what;
    EXPECT_THAT(run.log, Not(HasSubstr(kRefusedLine))) << c.what;
  }
}

// NSLog's layout: date, time with milliseconds, the program with its pid and thread id, then
// one of the guard's own messages.
bool isGuardLine(const std::string& line) {
  std::optional<std::size_t> stamp = testing_support::layoutPrefix(line, "9999-99-99 99:99:99.999 KavelinGuard[*:*] ");
  if (!stamp) return false;
  const std::string_view message = std::string_view(line).substr(*stamp);
  return message.starts_with("KavelinGuard: ") || message.starts_with("Kavelin: ");
}

void expectOnlyTheGuardsLines(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(isGuardLine(line)) << line;
}

// The client library's own complaints (here: its configuration folder is a file, so it reads no
// cookie) stay off the guard's standard error, which is its log.
TEST_P(SoundServerScenario, TheLogHoldsOnlyTheGuardsOwnLines) {
  // The server made the folder when it started, and has read its cookie from it.
  const std::string folder = testing_support::configFolder() + "/pulse";
  std::filesystem::remove_all(folder);
  testing_support::writeFile(folder, "not a folder");
  ASSERT_TRUE(std::filesystem::is_regular_file(folder));
  GuardRun run = runOnTheServer();
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(server->sink("speaker").mute);
  EXPECT_THAT(run.log, HasSubstr(kMuteMessage));
  expectOnlyTheGuardsLines(run.log);
}

// A socket that takes the connection and answers with what is not the server's protocol.
class GarbageServer {
 public:
  explicit GarbageServer(const std::string& path) {
    listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::optional<sockaddr_un> address = platform::unixSocketAddress(path);
    EXPECT_TRUE(address.has_value()) << "socket path too long: " << path;
    if (address) {
      EXPECT_EQ(::bind(listening_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    }
    EXPECT_EQ(::listen(listening_, 16), 0);
    answering_ = std::thread([this] {
      for (int client; (client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n0123456789abcdef0123456789abcdef";
        ssize_t ignored = ::write(client, garbage, sizeof garbage);
        (void)ignored;
        ::close(client);
      }
    });
  }
  ~GarbageServer() {
    ::shutdown(listening_, SHUT_RDWR);
    answering_.join();
    ::close(listening_);
  }

 private:
  int listening_ = -1;
  std::thread answering_;
};

// Whatever keeps the guard from the server, one line says so, with the status; every record stays.
TEST_P(SoundServerScenario, WhyTheServerCouldNotBeAskedIsLoggedOnceAndTheRecordsStay) {
  const std::string folder = testing_support::testRoot() + "/elsewhere";
  const std::string garbage = testing_support::testRoot() + "/garbage";
  GarbageServer answersGarbage(garbage);
  const struct {
    const char* what;
    std::string pulseServer;  // empty: the test's server
    bool module;              // the module beside the guard
    std::string moduleText;   // what is in its place when there is none
    platform::OSStatus status;
  } cases[] = {
      {"no server on the socket", "unix:" + testing_support::testRoot() + "/none", true, "",
       platform::kSoundServerUnreachable},
      {"garbage on the socket", "unix:" + garbage, true, "", platform::kSoundServerUnreachable},
      {"no module", "", false, "", platform::kSoundServerLibraryMissing},
      {"an empty file for the module", "", false, "-", platform::kSoundServerLibraryMissing},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder);
    ParentScript script;
    script.executable = testing_support::copyProgramTo(KAVELIN_GUARD_EXECUTABLE, folder, c.module);
    if (!c.moduleText.empty()) testing_support::writeFile(folder + "/" + platform::kSoundServerModuleName, "");
    const std::string target = c.pulseServer;
    script.inGuardBeforeExec = [target] {
      if (!target.empty()) ::setenv("PULSE_SERVER", target.c_str(), 1);
    };
    GuardRun run = runOnTheServer(script);
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.log;
    EXPECT_LT(run.secondsAfterParentEnd, 20.0) << c.what;
    const std::string line = kUnreachableLine + std::to_string(c.status);
    std::string::size_type first = run.log.find(line);
    EXPECT_NE(first, std::string::npos) << c.what << ": " << run.log;
    EXPECT_EQ(run.log.find(kUnreachableLine, first + 1), std::string::npos) << c.what << ": once: " << run.log;
    expectOnlyTheGuardsLines(run.log);
    expectUntouched();
  }
}

std::vector<std::string> descriptorTargets(int pid) {
  std::vector<std::string> targets;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code error;
    // A descriptor may close between the listing and this read, so a link that cannot be read is
    // left out instead of ending the test.
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error) targets.push_back(target.string());
  }
  return targets;
}

TEST_P(SoundServerScenario, AWaitingGuardHoldsNoConnectionAndNoSoundLibrary) {
  std::string maps;
  std::vector<std::string> descriptors;
  ParentScript script;
  // The guard is looked at while the parent lives, and what was found is kept in the outer
  // variables for checking after the run.
  script.whileParentLives = [&](int parent) {
    // The guard is the parent's only child.
    std::string children = testing_support::readText("/proc/" + std::to_string(parent) + "/task/" +
                                                     std::to_string(parent) + "/children");
    // The file lists pids with blanks between them, and `atoi` stops at the first blank.
    int guard = std::atoi(children.c_str());
    maps = testing_support::readText("/proc/" + std::to_string(guard) + "/maps");
    descriptors = descriptorTargets(guard);
  };
  GuardRun run = runOnTheServer(script);
  ASSERT_EQ(run.status, 0) << run.log;
  // An empty or wrong map would pass the two checks below, so this first proves that the guard's
  // own was read.
  ASSERT_THAT(maps, HasSubstr("KavelinGuard"));
  EXPECT_THAT(maps, Not(HasSubstr("libpulse")));
  EXPECT_THAT(maps, Not(HasSubstr("libkavelin-pulse")));
  // Linux shows an open socket as a link to "socket:" and a number, so a connection to the server
  // would appear here.
  for (const std::string& target : descriptors) EXPECT_THAT(target, Not(HasSubstr("socket:"))) << target;
  EXPECT_FALSE(server->sink("speaker").mute) << "and it restores once the parent has gone";
}

INSTANTIATE_TEST_SUITE_P(Daemons, SoundServerScenario,
                         testing::Values(SoundDaemon::pulseaudio, SoundDaemon::pipewire),
                         [](const testing::TestParamInfo<SoundDaemon>& info) {
                           // The name becomes part of the test's name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return std::string(testing_support::daemonName(info.param));
                         });

}  // namespace

namespace faults {

using testing_support::GuardUnderParent;

std::vector<NullSink> sinksNamed(const std::string& stem, int count) {
  std::vector<NullSink> sinks;
  for (int i = 0; i < count; ++i) sinks.push_back({stem + std::to_string(i), 2});
  return sinks;
}

// Every sink of the list muted and its first channel at zero, and a record of both for each.
kavelin::MuteRecords leaveMutedAndLowered(SoundServer& server, const std::vector<NullSink>& sinks) {
  kavelin::MuteRecords records;
  std::vector<std::string> commands;
  for (const NullSink& sink : sinks) {
    commands.push_back("set-sink-mute " + sink.name + " 1");
    commands.push_back("set-sink-volume " + sink.name + " 0");
    records.push_back({sink.name, {0}, {{1, 0.5f}}, std::nullopt});
  }
  server.command(commands);
  return records;
}

// Nothing recorded is lost: each sink is restored where its record is gone and untouched where
// it stays, part by part.
void expectNothingLost(SoundServer& server, const std::vector<NullSink>& sinks, const kavelin::MuteRecords& left,
                       const std::string& when) {
  std::map<std::string, SoundServer::SinkState> states = server.sinks();
  for (const NullSink& sink : sinks) {
    const kavelin::OutputMuteRule::Record* kept = nullptr;
    for (const kavelin::OutputMuteRule::Record& record : left) {
      if (record.uid == sink.name) kept = &record;
    }
    SoundServer::SinkState& state = states[sink.name];
    ASSERT_EQ(state.volume.size(), 2u) << sink.name;
    bool muteKept = kept != nullptr && !kept->mutedElements.empty();
    bool volumeKept = kept != nullptr && !kept->volumes.empty();
    EXPECT_EQ(state.mute, muteKept) << sink.name << " " << when;
    EXPECT_EQ(state.volume.at(0) == 0, volumeKept) << sink.name << " " << when;
  }
}

// Runs the calls through the module, and drops the connection right after the n-th.
class DroppedAfter final : public platform::AudioObjects {
 public:
  DroppedAfter(platform::AudioObjects& audio, SoundServer& server, int nth) : audio_(audio), server_(server), nth_(nth) {}
  bool dropped() const { return dropped_; }

  platform::OSStatus getPropertyDataSize(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* size) override {
    return after(audio_.getPropertyDataSize(object, address, qualifierSize, qualifier, size));
  }
  platform::OSStatus getPropertyData(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* size,
                                     void* data) override {
    return after(audio_.getPropertyData(object, address, qualifierSize, qualifier, size, data));
  }
  bool hasProperty(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address) override {
    return after(audio_.hasProperty(object, address));
  }
  platform::OSStatus setPropertyData(platform::AudioObjectID object, const platform::AudioObjectPropertyAddress& address,
                                     std::uint32_t qualifierSize, const void* qualifier, std::uint32_t size,
                                     const void* data) override {
    return after(audio_.setPropertyData(object, address, qualifierSize, qualifier, size, data));
  }
  std::string stringValue(platform::AudioStringRef string) override { return audio_.stringValue(string); }
  void release(platform::AudioStringRef string) override { audio_.release(string); }

 private:
  template <typename T>
  T after(T result) {
    if (++calls_ == nth_) dropped_ = server_.killClients("KavelinGuard") == 1;
    return result;
  }

  platform::AudioObjects& audio_;
  SoundServer& server_;
  int nth_;
  int calls_ = 0;
  bool dropped_ = false;
};

// The server drops the guard's connection after each call in turn: whatever was done by then
// is done, and everything else stays recorded (a check that could not be made keeps its entry).
TEST(SoundServerFaults, AConnectionDroppedAfterAnyCallLosesNoRecord) {
  const std::vector<NullSink> sinks = sinksNamed("sink", 3);
  SoundServer server(sinks);
  ASSERT_TRUE(server.ready());
  for (int nth = 1;; ++nth) {
    const kavelin::MuteRecords records = leaveMutedAndLowered(server, sinks);
    std::unique_ptr<platform::AudioObjects> audio = platform::makeSystemAudioObjects(KAVELIN_PULSE_MODULE);
    DroppedAfter dropping(*audio, server, nth);
    fakes::FakeLog log;
    kavelin::MuteRecords left = kavelin::restoreOutputs(records, dropping, log);
    if (!dropping.dropped()) break;
    expectNothingLost(server, sinks, left, "dropped after call " + std::to_string(nth));
  }
}

// 200 sinks muted and lowered; the server drops the guard's connection while it connects or
// restores, or stops answering: nothing recorded is lost, and the log says why.
TEST(SoundServerFaults, ManySinksAndTheServerFailsMidRunLosesNoRecord) {
  const std::vector<NullSink> sinks = sinksNamed("many", 200);
  const struct {
    const char* what;
    std::function<void(SoundServer&)> fault;
  } faults[] = {
      {"kill-client", [](SoundServer& server) { server.killClients("KavelinGuard"); }},
      {"SIGSTOP", [](SoundServer& server) { server.stop(); }},
  };
  for (const auto& fault : faults) {
    SoundServer server(sinks);
    ASSERT_TRUE(server.ready());
    kavelin::MuteRecords records = leaveMutedAndLowered(server, sinks);
    std::vector<std::string> uids;
    for (const NullSink& sink : sinks) uids.push_back(sink.name);
    std::vector<std::uint8_t> details = kavelin::encodeMuteRecordDetails(records).value();
    recordMutes(std::string(details.begin(), details.end()), uids);

    ParentScript script;
    script.simulator = false;
    script.end = ParentScript::End::kill;
    GuardUnderParent run(script);
    ASSERT_GT(run.guardPid(), 0);
    run.endParent();
    // As soon as the guard has loaded the client library, so while it connects or restores.
    for (int look = 0; look < 2000; ++look) {
      std::string maps = testing_support::readText("/proc/" + std::to_string(run.guardPid()) + "/maps");
      if (maps.find("libpulse") != std::string::npos) break;
      ::usleep(200);
    }
    fault.fault(server);
    int status = run.waitForGuard(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    std::string log = run.log();
    server.resume();
    ASSERT_TRUE(WIFEXITED(status)) << fault.what;
    testing_support::MuteRecords after = testing_support::muteRecords();
    kavelin::MuteRecords left;
    if (after.details) {
      left = kavelin::decodeMuteRecordDetails(std::vector<std::uint8_t>(after.details->begin(), after.details->end()))
                 .value_or(kavelin::MuteRecords{});
    }
    expectNothingLost(server, sinks, left, fault.what);
    if (!left.empty()) {
      EXPECT_THAT(log, HasSubstr(kUnreachableLine)) << fault.what;
    }
  }
}

}  // namespace faults

namespace ending_together {

// Guards under one parent, each with a home of its own, their standard error in a file there: the
// parent's end is the end of every guard's parent at once.
struct Guards {
  pid_t parent = -1;
  std::vector<pid_t> guards;
};

std::string homeOf(int guard) { return testing_support::testRoot() + "/guard" + std::to_string(guard); }

Guards startGuardsUnderOneParent(int count) {
  int report[2];
  EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
  Guards started;
  started.parent = ::fork();
  if (started.parent == 0) {
    std::vector<int> heldOpen;  // the write ends of the guards' pipes, closed by the parent's end
    for (int i = 0; i < count; ++i) {
      int message[2];
      if (::pipe(message) != 0) ::_exit(1);
      pid_t guard = ::fork();
      if (guard == 0) {
        const std::string home = homeOf(i);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
        testing_support::chooseSimulator(false);
        int log = ::open((home + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(message[0], 0);
        ::dup2(log, 2);
        ::close(message[1]);
        for (int earlier : heldOpen) ::close(earlier);
        const std::string parent = std::to_string(::getppid());
        ::execl(KAVELIN_GUARD_EXECUTABLE, "KavelinGuard", "--parent", parent.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(message[0]);
      heldOpen.push_back(message[1]);
      if (::write(report[1], &guard, sizeof guard) != sizeof guard) ::_exit(1);
    }
    ::pause();  // until killed
    ::_exit(0);
  }
  ::close(report[1]);
  for (int i = 0; i < count; ++i) {
    pid_t guard = 0;
    if (::read(report[0], &guard, sizeof guard) != sizeof guard) break;
    started.guards.push_back(guard);
  }
  ::close(report[0]);
  return started;
}

// Fifty guards whose parent is killed at once, each with a sink of its own recorded: the server
// refuses some of the connections coming all together, and each guard tries again within its
// wait, so every one restores.
TEST_P(SoundServerScenario, GuardsEndingTogetherAllRestore) {
  constexpr int kGuards = 50;
  std::vector<NullSink> sinks;
  for (int i = 0; i < kGuards; ++i) sinks.push_back({"together" + std::to_string(i), 2});
  server.reset();  // a server of this test's own, with a sink for each guard
  SoundServer many(sinks, GetParam());
  ASSERT_TRUE(many.ready());
  for (int i = 0; i < kGuards; ++i) {
    many.pactl({"set-sink-mute", sinks[i].name, "1"});
    for (const char* folder : {"/config", "/data", "/state"}) std::filesystem::create_directories(homeOf(i) + folder);
    ::setenv("XDG_CONFIG_HOME", (homeOf(i) + "/config").c_str(), 1);
    recordMutes(R"([{"uid":")" + sinks[i].name + R"(","mutedElements":[0],"volumes":[]}])", {sinks[i].name});
  }
  ::setenv("XDG_CONFIG_HOME", testing_support::configFolder().c_str(), 1);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Guards guards = startGuardsUnderOneParent(kGuards);
  ASSERT_EQ(guards.guards.size(), static_cast<std::size_t>(kGuards));
  for (pid_t guard : guards.guards) ASSERT_TRUE(testing_support::waitUntilGuardWaits(guard));
  ::kill(guards.parent, SIGKILL);
  ::waitpid(guards.parent, nullptr, 0);
  for (pid_t guard : guards.guards) {
    int status = testing_support::waitStatus(guard, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "guard " << guard;
  }
  std::map<std::string, SoundServer::SinkState> states = many.sinks();
  int restored = 0;
  for (int i = 0; i < kGuards; ++i) {
    bool unmuted = !states[sinks[i].name].mute;
    restored += unmuted;
    EXPECT_TRUE(unmuted) << sinks[i].name << ": " << testing_support::readText(homeOf(i) + "/log");
  }
  EXPECT_EQ(restored, kGuards);
}

}  // namespace ending_together

namespace as_a_user {

// The guard runs as another user than root, who owns the test's folders: libpulse never starts
// a server for root.
using testing_support::becomeTheOtherUser;
using testing_support::giveTheTestFoldersToTheOtherUser;

// A client configuration that asks for a server to be started when none answers, naming a
// server program that only leaves a mark: the guard never starts one, and says that it found none.
TEST(SoundServerAsAUser, TheGuardStartsNoServer) {
  const std::string root = testing_support::testRoot();
  const std::string mark = root + "/server-started";
  const std::string program = root + "/pulseaudio";
  testing_support::writeFile(program, "#!/bin/sh\necho \"$@\" > " + mark + "\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Where libpulse looks for it: below the home, whatever XDG_CONFIG_HOME says.
  const std::string configuration = testing_support::homeFolder() + "/.config/pulse";
  std::filesystem::create_directories(configuration);
  testing_support::writeFile(configuration + "/client.conf", "autospawn = yes\ndaemon-binary = " + program + "\n");
  recordMutes(kRecords, {"speaker", "headset"});
  ParentScript script;
  script.executable = testing_support::copyProgramTo(KAVELIN_GUARD_EXECUTABLE, root + "/bin");
  giveTheTestFoldersToTheOtherUser();
  script.inGuardBeforeExec = [] {
    ::unsetenv("PULSE_SERVER");
    becomeTheOtherUser();
  };
  GuardRun run = runOnTheServer(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_FALSE(testing_support::fileExists(mark)) << testing_support::readText(mark);
  EXPECT_THAT(run.log, HasSubstr(kUnreachableLine + std::to_string(platform::kSoundServerUnreachable)));
  EXPECT_EQ(testing_support::muteRecords().details, kRecords);
}

// A server that takes clients of its own user (root here) and those with its cookie: the guard,
// another user with another cookie, is refused in the handshake, says so, and keeps every record.
TEST(SoundServerAsAUser, ARefusedCookieIsLoggedAndTheRecordsStay) {
  const std::string root = testing_support::testRoot();
  std::vector<std::uint8_t> cookie(256, 0x5a);
  testing_support::writeFile(root + "/server-cookie", cookie);
  SoundServer server({{"speaker", 2}, {"headset", 2}}, root + "/server-cookie");
  ASSERT_TRUE(server.ready());
  server.pactl({"set-sink-mute", "speaker", "1"});
  recordMutes(kRecords, {"speaker", "headset"});
  ParentScript script;
  script.executable = testing_support::copyProgramTo(KAVELIN_GUARD_EXECUTABLE, root + "/bin");
  giveTheTestFoldersToTheOtherUser();
  script.inGuardBeforeExec = becomeTheOtherUser;
  GuardRun run = runOnTheServer(script);
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_THAT(run.log, HasSubstr(kUnreachableLine + std::to_string(platform::kSoundServerUnreachable))) << run.log;
  EXPECT_THAT(server.output(), HasSubstr("Denied access to client with invalid authentication data"));
  EXPECT_TRUE(server.sink("speaker").mute);
  EXPECT_EQ(testing_support::muteRecords().details, kRecords);
}

}  // namespace as_a_user
