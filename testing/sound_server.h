#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testing/guard_process.h"

// A real sound server for a test: a private PulseAudio daemon, or PipeWire with its server for
// PulseAudio clients, with null sinks (no hardware), speaking PulseAudio's native protocol on a
// socket in the test's runtime folder, its output in files in the test's folder. Clients of this
// process and its children find it through PULSE_SERVER.
namespace testing_support {

struct NullSink {
  std::string name;
  unsigned channels = 2;
};

enum class SoundDaemon { pulseaudio, pipewire };
const char* daemonName(SoundDaemon daemon);
// Whether the daemon's programs are installed.
bool installed(SoundDaemon daemon);

class SoundServer {
 public:
  // Starts the daemon and waits until it answers with every sink; ready() says whether it did.
  explicit SoundServer(const std::vector<NullSink>& sinks, SoundDaemon daemon = SoundDaemon::pulseaudio);
  // PulseAudio taking only clients of its own user, or with this cookie.
  SoundServer(const std::vector<NullSink>& sinks, const std::string& cookiePath);
  // Ends the daemon (also a stopped one) and waits for it.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  bool ready() const { return ready_; }
  const std::string& socketPath() const { return socket_; }
  // The daemon's output so far, for a failure's message.
  std::string output() const;

  // pactl against this server; the test fails when it does.
  std::string pactl(const std::vector<std::string>& words);
  // A sink's index, or -1 when the server lists none by that name.
  int sinkIndex(const std::string& name);
  // A sink as `pactl list sinks` describes it: {"mute": bool, "volume": [per channel, 0..65536]}.
  struct SinkState {
    bool mute = false;
    std::vector<unsigned> volume;
  };
  SinkState sink(const std::string& name);
  // Every sink by name, from one listing.
  std::map<std::string, SinkState> sinks();
  // Lines for PulseAudio's command line (`set-sink-mute NAME 1`, …), carried out in order, in
  // one connection (PulseAudio only); whether all were.
  bool command(const std::vector<std::string>& lines);

  // Drops the connections of every client with that application name, as `kill-client` on
  // PulseAudio's command line does (PulseAudio only); how many it dropped.
  int killClients(const std::string& applicationName);

  void stop();    // SIGSTOP: the server stops answering
  void resume();  // SIGCONT
  void end();     // gone for good

 private:
  void start(const std::vector<NullSink>& sinks, SoundDaemon daemon, const std::string& cookiePath);
  bool answersWith(const std::vector<NullSink>& sinks);

  pid_t server_ = -1;    // the process on the socket
  pid_t pipewire_ = -1;  // PipeWire itself, behind its server for PulseAudio clients
  std::string socket_;
  std::string commandSocket_;  // PulseAudio's command line
  std::vector<std::string> logs_;
  bool ready_ = false;
};

}  // namespace testing_support
