// The desktop's sound server through libpulse, which speaks to PulseAudio and to PipeWire's
// server for PulseAudio clients alike. Built into a module of its own that the guard loads only
// once its parent has ended: the client library and the two dozen libraries it pulls in would
// otherwise be mapped, and cost start-up time, in every guard, also one that never restores.
//
// Few round trips: the device list is one listing of every sink, and the reads that follow
// (alive, UID, mute, volumes) are answered from it. A write forgets what it may have changed
// (a mute write the sink's mute, a volume write the whole sink), which the next read of it asks
// the server for anew, once the write is answered: asked together with the write, PipeWire's
// server answers with the value from before it. Writes handed over together are sent together,
// since each lone request costs PulseAudio a turn of its main loop over every sink.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/audio_objects.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// For connecting, and for each request: a server that has stopped answering costs this once.
constexpr std::chrono::milliseconds kAnswerWait{2000};
// A refused connection is tried again within the wait: a server whose queue of new connections
// is full (many guards ending at once) refuses at once, as one that is not there does.
constexpr std::chrono::milliseconds kFirstRetry{2};
constexpr std::chrono::milliseconds kLongestRetry{40};
// Both values that can be set, the 32-bit mute flag and the float volume, take four bytes.
constexpr std::uint32_t kValueSize = 4;

// A copy of what the server reported for one sink. libpulse lends its own record only for the
// length of the callback, so the name and volumes have to be copied out.
struct Sink {
  std::uint32_t index = 0;
  std::string name;
  bool mute = false;
  pa_cvolume volume{};
};

bool isDeviceList(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject && address.mSelector == kAudioHardwarePropertyDevices &&
         address.mScope == kAudioObjectPropertyScopeGlobal && address.mElement == kAudioObjectPropertyElementMain;
}

bool isDeviceWide(const AudioObjectPropertyAddress& address, std::uint32_t selector) {
  return address.mSelector == selector && address.mScope == kAudioObjectPropertyScopeGlobal &&
         address.mElement == kAudioObjectPropertyElementMain;
}

// Only the main element matches: the server mutes a sink as a whole, so there is no mute for a
// single channel.
bool isMute(const AudioObjectPropertyAddress& address) {
  return address.mSelector == kAudioDevicePropertyMute && address.mScope == kAudioDevicePropertyScopeOutput &&
         address.mElement == kAudioObjectPropertyElementMain;
}

// Element 0 is the whole sink, element n its channel n.
bool isVolume(const AudioObjectPropertyAddress& address, const Sink& sink) {
  // The upper bound also keeps `element - 1` inside the channel array in the functions below. A
  // stereo sink accepts elements 0, 1 and 2 and refuses 3.
  return address.mSelector == kAudioDevicePropertyVolumeScalar &&
         address.mScope == kAudioDevicePropertyScopeOutput && address.mElement <= sink.volume.channels;
}

float fraction(pa_volume_t volume) { return static_cast<float>(static_cast<double>(volume) / PA_VOLUME_NORM); }

float volumeOf(const Sink& sink, std::uint32_t element) {
  return fraction(element == 0 ? pa_cvolume_max(&sink.volume) : sink.volume.values[element - 1]);
}

// A channel that reads so counts as lowered when the whole sink's volume is set.
bool lowered(pa_volume_t volume) { return fraction(volume) <= loweredVolumeThreshold; }

// The sink's volumes with `element` set to `value`. One channel is set alone. The whole sink
// gets `value` as its loudest channel: channels that read as lowered get the value, the others
// keep their balance and are scaled down together only where the loudest of them is above it;
// with none lowered, every channel is scaled so that the loudest has the value.
pa_cvolume volumeWith(const Sink& sink, std::uint32_t element, float value) {
  double clamped = std::fmin(std::fmax(static_cast<double>(value), 0.0), 1.0);
  pa_volume_t target = static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
  pa_cvolume volume = sink.volume;
  if (element != 0) {
    volume.values[element - 1] = target;
    return volume;
  }
  pa_volume_t loudestAudible = PA_VOLUME_MUTED;
  bool anyLowered = false;
  for (unsigned channel = 0; channel < volume.channels; ++channel) {
    if (lowered(volume.values[channel])) {
      anyLowered = true;
    } else if (volume.values[channel] > loudestAudible) {
      loudestAudible = volume.values[channel];
    }
  }
  if (!anyLowered) {
    pa_cvolume_scale(&volume, target);
    return volume;
  }
  for (unsigned channel = 0; channel < volume.channels; ++channel) {
    pa_volume_t& each = volume.values[channel];
    if (lowered(each)) {
      each = target;
    } else if (loudestAudible > target) {
      each = static_cast<pa_volume_t>(std::lround(static_cast<double>(each) * target / loudestAudible));
    }
  }
  return volume;
}

template <typename T>
OSStatus put(const T& value, std::uint32_t* ioDataSize, void* data) {
  // A buffer that is too small is refused before anything is written. A larger one is accepted,
  // and the size is then lowered to what was stored.
  if (*ioDataSize < sizeof value || data == nullptr) return kAudioBadPropertySizeError;
  std::memcpy(data, &value, sizeof value);
  *ioDataSize = sizeof value;
  return 0;
}

// Turns libpulse's error into the interface's status. sinkByIndex relies on the first case to tell
// a sink that is gone from a request that failed.
OSStatus statusOfError(int error) {
  switch (error) {
    case PA_ERR_NOENTITY:
      return kAudioBadObjectError;
    case PA_ERR_TIMEOUT:
      return kSoundServerTimedOut;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED:
    case PA_ERR_BADSTATE:
      return kSoundServerConnectionLost;
    default:
      return kSoundServerRefused;
  }
}

// What one request's callbacks leave behind: the sinks listed, or the error the server
// answered with (taken when the answer came, as the context keeps only the latest).
struct Answer {
  std::vector<Sink> sinks;
  int error = PA_OK;
};

void takeSink(pa_context* context, const pa_sink_info* info, int endOfList, void* userdata) {
  Answer& answer = *static_cast<Answer*>(userdata);
  if (endOfList < 0) answer.error = pa_context_errno(context);
  if (endOfList != 0 || info == nullptr) return;
  answer.sinks.push_back({info->index, info->name != nullptr ? info->name : "", info->mute != 0, info->volume});
}

void takeSuccess(pa_context* context, int success, void* userdata) {
  if (success == 0) static_cast<Answer*>(userdata)->error = pa_context_errno(context);
}

// libpulse writes its own errors (a configuration folder it cannot make, a cookie it cannot
// read) to standard error, which is the guard's log: only the guard's own lines belong there.
// Its log functions live in its common library, reached through libpulse; absent, nothing is
// silenced.
void silenceLibraryLog() {
  void* library = ::dlopen("libpulse.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return;
  using Parse = void* (*)(const char*);
  using Set = int (*)(void*);
  using Free = void (*)(void*);
  auto parse = reinterpret_cast<Parse>(::dlsym(library, "pa_log_parse_target"));
  auto set = reinterpret_cast<Set>(::dlsym(library, "pa_log_set_target"));
  auto release = reinterpret_cast<Free>(::dlsym(library, "pa_log_target_free"));
  if (parse != nullptr && set != nullptr && release != nullptr) {
    if (void* none = parse("null"); none != nullptr) {
      set(none);
      release(none);
    }
  }
  ::dlclose(library);
}

// The sinks as last heard from the server: from the listing, or from a request for one sink.
// `present` false: the server answered that it has no such sink. `muteWritten`: the mute was
// written since, so it is not known.
struct Known {
  bool present = false;
  Sink sink;
  bool muteWritten = false;
};

class PulseAudioObjects final : public AudioObjects {
 public:
  PulseAudioObjects() = default;
  ~PulseAudioObjects() override { disconnect(); }
  PulseAudioObjects(const PulseAudioObjects&) = delete;
  PulseAudioObjects& operator=(const PulseAudioObjects&) = delete;

  OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                               const void*, std::uint32_t* dataSize) override {
    if (!isDeviceList(object, address)) return kAudioUnknownPropertyError;
    if (dataSize == nullptr) return kAudioBadPropertySizeError;
    if (OSStatus status = listSinks(); status != 0) return status;
    listingUnread_ = true;
    *dataSize = static_cast<std::uint32_t>(listed_.size() * sizeof(AudioObjectID));
    return 0;
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t* ioDataSize, void* data) override {
    if (ioDataSize == nullptr) return kAudioBadPropertySizeError;
    if (isDeviceList(object, address)) return readDeviceList(ioDataSize, data);
    // The system object's id is also sink 1's: the device list is the system's only property.
    const Known* known = nullptr;
    if (OSStatus status = lookUp(object, known, isMute(address)); status != 0) return status;
    if (isDeviceWide(address, kAudioDevicePropertyDeviceIsAlive)) {
      return put(std::uint32_t{known->present ? 1u : 0u}, ioDataSize, data);
    }
    if (!known->present) return kAudioBadObjectError;
    const Sink& sink = known->sink;
    if (isDeviceWide(address, kAudioDevicePropertyDeviceUID)) {
      if (*ioDataSize < sizeof(AudioStringRef) || data == nullptr) return kAudioBadPropertySizeError;
      return put(static_cast<AudioStringRef>(new AudioString{sink.name}), ioDataSize, data);
    }
    if (isMute(address)) return put(std::uint32_t{sink.mute ? 1u : 0u}, ioDataSize, data);
    if (isVolume(address, sink)) return put(volumeOf(sink, address.mElement), ioDataSize, data);
    return kAudioUnknownPropertyError;
  }

  // Yes also when the server could not be asked: the read that follows reports why, where a
  // no would say that the property does not exist.
  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    if (isDeviceList(object, address)) return true;
    const Known* known = nullptr;
    if (lookUp(object, known) != 0) return true;
    if (!known->present) return false;
    return isDeviceWide(address, kAudioDevicePropertyDeviceIsAlive) ||
           isDeviceWide(address, kAudioDevicePropertyDeviceUID) || isMute(address) ||
           isVolume(address, known->sink);
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t dataSize, const void* data) override {
    const PropertyWrite write{object, address, dataSize, data};
    OSStatus status = 0;
    setPropertyDataEach(&write, 1, &status);
    return status;
  }

  // Sent together, and answered together: the server answers requests in their order, so each
  // status is still its write's own. A volume write is computed from what is known of its sink,
  // so a second volume write to a sink waits until the first is answered and the sink asked anew.
  void setPropertyDataEach(const PropertyWrite* writes, std::size_t count, OSStatus* statuses) override {
    std::vector<Sent> sent;
    sent.reserve(count);  // the answers' addresses are handed to libpulse
    std::unordered_set<AudioObjectID> volumesSent;
    for (std::size_t i = 0; i < count; ++i) {
      const PropertyWrite& write = writes[i];
      bool mute = isMute(write.address);
      statuses[i] = 0;
      if (!mute && write.address.mSelector != kAudioDevicePropertyVolumeScalar) {
        statuses[i] = kAudioUnknownPropertyError;
      } else if (write.dataSize != kValueSize || write.data == nullptr) {
        statuses[i] = kAudioBadPropertySizeError;
      } else if (mute) {
        std::uint32_t value = 0;
        std::memcpy(&value, write.data, sizeof value);
        send(sent, i, write.object, true, statuses, [&](Answer& answer) {
          return pa_context_set_sink_mute_by_index(context_, write.object, value != 0 ? 1 : 0, takeSuccess, &answer);
        });
      } else {
        float value = 0;
        std::memcpy(&value, write.data, sizeof value);
        if (std::isnan(value)) {
          statuses[i] = kAudioIllegalOperationError;
          continue;
        }
        if (volumesSent.contains(write.object) || !known_.contains(write.object)) {
          answerAll(sent, statuses);
          volumesSent.clear();
        }
        const Known* known = nullptr;
        if (OSStatus status = lookUp(write.object, known); status != 0) {
          statuses[i] = status;
        } else if (!known->present) {
          statuses[i] = kAudioBadObjectError;
        } else if (!isVolume(write.address, known->sink)) {
          statuses[i] = kAudioUnknownPropertyError;
        } else {
          const pa_cvolume volume = volumeWith(known->sink, write.address.mElement, value);
          volumesSent.insert(write.object);
          send(sent, i, write.object, false, statuses, [&](Answer& answer) {
            return pa_context_set_sink_volume_by_index(context_, write.object, &volume, takeSuccess, &answer);
          });
        }
      }
    }
    answerAll(sent, statuses);
  }

  std::string stringValue(AudioStringRef string) override { return string->text; }
  void release(AudioStringRef string) override { delete string; }

 private:
  // The ids of the listing the size call just made; a listing of its own otherwise.
  OSStatus readDeviceList(std::uint32_t* ioDataSize, void* data) {
    if (!listingUnread_) {
      if (OSStatus status = listSinks(); status != 0) return status;
    }
    listingUnread_ = false;
    std::size_t count = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), listed_.size());
    if (count > 0 && data == nullptr) return kAudioBadPropertySizeError;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(static_cast<unsigned char*>(data) + i * sizeof(AudioObjectID), &listed_[i],
                  sizeof(AudioObjectID));
    }
    *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return 0;
  }

  // One listing of every sink; what was known before it is forgotten.
  OSStatus listSinks() {
    Answer answer;
    OSStatus status = request([&] { return pa_context_get_sink_info_list(context_, takeSink, &answer); });
    if (status == 0) status = statusOf(answer);
    if (status != 0) return status;
    known_.clear();
    listed_.clear();
    for (Sink& sink : answer.sinks) {
      listed_.push_back(sink.index);
      known_[sink.index] = Known{true, std::move(sink)};
    }
    return 0;
  }

  // The sink as last heard from the server; asks for it when nothing is known, or when its mute
  // is wanted and has been written since.
  OSStatus lookUp(AudioObjectID index, const Known*& known, bool wantsMute = false) {
    if (failed_ != 0) return failed_;
    std::unordered_map<std::uint32_t, Known>::iterator found = known_.find(index);
    if (found == known_.end() || (wantsMute && found->second.muteWritten)) {
      Answer answer;
      OSStatus status = request([&] { return pa_context_get_sink_info_by_index(context_, index, takeSink, &answer); });
      if (status != 0) return status;
      if (OSStatus refused = remember(index, answer); refused != 0) return refused;
      found = known_.find(index);
    }
    known = &found->second;
    return 0;
  }

  // A write sent and not yet answered.
  struct Sent {
    std::size_t write;  // its place among the writes
    AudioObjectID sink;
    bool mute;
    pa_operation* operation;
    Answer answer;
  };

  template <typename Start>
  void send(std::vector<Sent>& sent, std::size_t write, AudioObjectID sink, bool mute, OSStatus* statuses, Start start) {
    if (OSStatus status = connect(); status != 0) {
      statuses[write] = status;
      return;
    }
    Sent& each = sent.emplace_back(Sent{write, sink, mute, nullptr, {}});
    each.operation = start(each.answer);
    if (each.operation == nullptr) {
      statuses[write] = statusOfError(pa_context_errno(context_));
      sent.pop_back();
    }
  }

  // Waits for the answers of the writes sent; what each may have changed is forgotten (a mute
  // write's mute, the whole sink otherwise). Unanswered, they fail as the connection did.
  void answerAll(std::vector<Sent>& sent, OSStatus* statuses) {
    if (sent.empty()) return;
    std::vector<pa_operation*> operations;
    for (const Sent& each : sent) operations.push_back(each.operation);
    const std::vector<OSStatus> ended = awaitOperations(operations);
    OSStatus failed = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Sent& each = sent[i];
      OSStatus status = failed != 0 ? failed : ended[i];
      if (status == 0) status = statusOf(each.answer);
      statuses[each.write] = status;
      if (audioSystemUnreachable(status)) failed = status;
      std::unordered_map<std::uint32_t, Known>::iterator found = known_.find(each.sink);
      if (each.mute && status == 0 && found != known_.end()) {
        found->second.muteWritten = true;
      } else {
        known_.erase(each.sink);
      }
    }
    sent.clear();
    if (failed != 0) giveUp(failed);
  }

  // Keeps what the server answered about one sink: the sink, or that it has none by that index.
  OSStatus remember(AudioObjectID index, const Answer& answer) {
    OSStatus status = statusOf(answer);
    if (status == kAudioBadObjectError || (status == 0 && answer.sinks.empty())) {
      known_[index] = Known{false, {}};
      return 0;
    }
    if (status == 0) known_[index] = Known{true, answer.sinks.front()};
    return status;
  }

  static OSStatus statusOf(const Answer& answer) { return answer.error == PA_OK ? 0 : statusOfError(answer.error); }

  // One request, answered within the wait: `start` sends it, its callback filling the answer. A
  // failure here is the connection's, and every later call fails at once with it.
  OSStatus request(const std::function<pa_operation*()>& start) {
    if (OSStatus status = connect(); status != 0) return status;
    pa_operation* operation = start();
    if (operation == nullptr) return giveUp(statusOfError(pa_context_errno(context_)));
    OSStatus status = awaitOperations({operation}).front();
    return status != 0 ? giveUp(status) : 0;
  }

  // Runs the loop until none of the operations is running, or the wait ends, and releases them,
  // cancelling those still running. How each ended: the wait's failure, a lost connection when
  // it was cancelled without an answer (the connection broke), or 0.
  std::vector<OSStatus> awaitOperations(const std::vector<pa_operation*>& operations) {
    const OSStatus waited = iterateUntil([&] {
      for (pa_operation* operation : operations) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) return false;
      }
      return true;
    });
    std::vector<OSStatus> ended;
    for (pa_operation* operation : operations) {
      pa_operation_state_t state = pa_operation_get_state(operation);
      ended.push_back(waited == 0 && state == PA_OPERATION_CANCELLED ? kSoundServerConnectionLost : waited);
      if (state == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
      pa_operation_unref(operation);
    }
    return ended;
  }

  // Connects once; a connection that failed otherwise than by a refusal, or was not made within
  // the wait, is not tried again.
  OSStatus connect() {
    if (failed_ != 0) return failed_;
    if (context_ != nullptr) return 0;
    const Clock::time_point deadline = Clock::now() + kAnswerWait;
    std::chrono::milliseconds retry = kFirstRetry;
    std::minstd_rand random(static_cast<std::uint_fast32_t>(::getpid()));
    for (;;) {
      int error = PA_OK;
      OSStatus status = connectOnce(deadline, error);
      if (status == 0) return 0;
      disconnect();
      if (error != PA_ERR_CONNECTIONREFUSED) return giveUp(status);
      // Spread so that guards refused together do not all come back together.
      std::chrono::microseconds pause{std::uniform_int_distribution<long>(
          std::chrono::microseconds(retry).count() / 2, std::chrono::microseconds(retry).count())(random)};
      if (Clock::now() + pause >= deadline) return giveUp(status);
      std::this_thread::sleep_for(pause);
      retry = std::min(retry * 2, kLongestRetry);
    }
  }

  OSStatus connectOnce(Clock::time_point deadline, int& error) {
    loop_ = pa_mainloop_new();
    if (loop_ != nullptr) context_ = pa_context_new(pa_mainloop_get_api(loop_), "KavelinGuard");
    if (context_ == nullptr) return kSoundServerUnreachable;
    // Never starts a server, and never waits for one to appear (as PA_CONTEXT_NOFAIL would).
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      error = pa_context_errno(context_);
      return kSoundServerUnreachable;
    }
    OSStatus status = iterateUntil(
        [&] {
          pa_context_state_t state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        deadline);
    if (status == 0 && pa_context_get_state(context_) != PA_CONTEXT_READY) {
      error = pa_context_errno(context_);
      status = kSoundServerUnreachable;
    }
    return status;
  }

  // Runs the loop until `finished` or the deadline, never longer.
  template <typename Finished>
  OSStatus iterateUntil(Finished finished, Clock::time_point deadline = Clock::now() + kAnswerWait) {
    while (!finished()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      if (left <= 0) return kSoundServerTimedOut;
      int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      if (pa_mainloop_prepare(loop_, timeout) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return kSoundServerConnectionLost;
      }
    }
    return 0;
  }

  OSStatus giveUp(OSStatus status) {
    disconnect();
    known_.clear();
    failed_ = status;
    return status;
  }

  // The context goes first because it runs on the loop's interface. Clearing both pointers lets
  // the destructor run this again after giveUp, and either may be null if connecting failed early.
  void disconnect() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  OSStatus failed_ = 0;
  std::unordered_map<std::uint32_t, Known> known_;
  std::vector<AudioObjectID> listed_;  // the latest listing's ids, in the server's order
  bool listingUnread_ = false;         // the size call listed; the data call takes that listing
};

}  // namespace
}  // namespace platform

// The module's one entry point; the caller owns the object and deletes it through its interface.
extern "C" __attribute__((visibility("default"))) platform::AudioObjects* kavelinSoundServerAudioObjects() {
  platform::silenceLibraryLog();
  return new platform::PulseAudioObjects();
}
