// The desktop's sound server through libpulse, which speaks to PulseAudio and to PipeWire's
// server for PulseAudio clients alike. Built into a module of its own that the guard loads only
// once its parent has ended: the client library and the two dozen libraries it pulls in would
// otherwise be mapped, and cost start-up time, in every guard, also one that never restores.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_objects.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// For connecting, and for each request: a server that has stopped answering costs this once.
constexpr std::chrono::milliseconds kAnswerWait{2000};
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

// PA_VOLUME_NORM counts as 1.0, so a sink amplified beyond it reads above 1: one and a half times
// the norm gives 1.5. For element 0 the loudest channel speaks for the sink, which matches how
// volumeWith sets it.
float volumeOf(const Sink& sink, std::uint32_t element) {
  pa_volume_t volume = element == 0 ? pa_cvolume_max(&sink.volume) : sink.volume.values[element - 1];
  return static_cast<float>(static_cast<double>(volume) / PA_VOLUME_NORM);
}

// The sink's volumes with `element` set to `value`: the whole sink scaled so that its loudest
// channel has the value and the balance stays, or one channel alone.
pa_cvolume volumeWith(const Sink& sink, std::uint32_t element, float value) {
  // Out-of-range values are clamped, so 1.7 becomes 1.0 and this path never amplifies above the
  // norm.
  double clamped = std::fmin(std::fmax(static_cast<double>(value), 0.0), 1.0);
  pa_volume_t target = static_cast<pa_volume_t>(std::lround(clamped * PA_VOLUME_NORM));
  pa_cvolume volume = sink.volume;
  if (element != 0) {
    volume.values[element - 1] = target;
  } else if (pa_cvolume_max(&volume) == PA_VOLUME_MUTED) {
    pa_cvolume_set(&volume, volume.channels, target);  // no balance left to keep
  } else {
    // With channels at 65536 and 32768 and a value of 0.5, the target is 32768 and the channels
    // become 32768 and 16384.
    pa_cvolume_scale(&volume, target);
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

// What one request's callbacks leave behind.
struct Answer {
  std::vector<Sink> sinks;
  bool noSuchSink = false;
  // Starts out true because requests that read sinks never run takeSuccess; only an explicit
  // refusal clears it.
  bool success = true;
};

void takeSink(pa_context*, const pa_sink_info* info, int endOfList, void* userdata) {
  Answer& answer = *static_cast<Answer*>(userdata);
  // libpulse calls this once per sink with 0, then once more with a positive value at the end or a
  // negative one on an error, such as an unknown index. Those last calls carry no sink.
  if (endOfList < 0) answer.noSuchSink = true;
  if (endOfList != 0 || info == nullptr) return;
  answer.sinks.push_back({info->index, info->name != nullptr ? info->name : "", info->mute != 0, info->volume});
}

void takeSuccess(pa_context*, int success, void* userdata) { static_cast<Answer*>(userdata)->success = success != 0; }

// Answers property calls from the server's current state, one blocking round trip or more at a
// time, and caches no sinks. The connection is made on the first request and its loop runs only
// inside a call, on the caller's thread. There is no locking, so calls must not overlap.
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
    std::vector<Sink> sinks;
    if (OSStatus status = listSinks(sinks); status != 0) return status;
    *dataSize = static_cast<std::uint32_t>(sinks.size() * sizeof(AudioObjectID));
    return 0;
  }

  OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t* ioDataSize, void* data) override {
    if (ioDataSize == nullptr) return kAudioBadPropertySizeError;
    if (isDeviceList(object, address)) return readDeviceList(ioDataSize, data);
    // The system object's id is also sink 1's: the device list is the system's only property.
    std::optional<Sink> sink;
    OSStatus status = sinkByIndex(object, sink);
    // Answered before the check for a missing sink: a device that has gone is a successful answer
    // of 0, while the other properties report a bad object.
    if (status == 0 && isDeviceWide(address, kAudioDevicePropertyDeviceIsAlive)) {
      return put(std::uint32_t{sink ? 1u : 0u}, ioDataSize, data);
    }
    if (status != 0) return status;
    if (!sink) return kAudioBadObjectError;
    if (isDeviceWide(address, kAudioDevicePropertyDeviceUID)) {
      // Checked before the string is allocated, since a refusal inside put would leave it without
      // an owner. On success the caller owns it until it is passed to release.
      if (*ioDataSize < sizeof(AudioStringRef) || data == nullptr) return kAudioBadPropertySizeError;
      return put(static_cast<AudioStringRef>(new AudioString{sink->name}), ioDataSize, data);
    }
    if (isMute(address)) return put(std::uint32_t{sink->mute ? 1u : 0u}, ioDataSize, data);
    if (isVolume(address, *sink)) return put(volumeOf(*sink, address.mElement), ioDataSize, data);
    return kAudioUnknownPropertyError;
  }

  bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
    if (isDeviceList(object, address)) return true;
    std::optional<Sink> sink;
    // A server that cannot be reached also gives false, so false does not prove that the device
    // lacks the property.
    if (sinkByIndex(object, sink) != 0 || !sink) return false;
    return isDeviceWide(address, kAudioDevicePropertyDeviceIsAlive) ||
           isDeviceWide(address, kAudioDevicePropertyDeviceUID) || isMute(address) || isVolume(address, *sink);
  }

  OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t,
                           const void*, std::uint32_t dataSize, const void* data) override {
    bool mute = isMute(address);
    // Only the selector is tested for a volume here; whether the element exists depends on the
    // sink's channel count, which is known after the lookup below.
    if (!mute && address.mSelector != kAudioDevicePropertyVolumeScalar) return kAudioUnknownPropertyError;
    if (dataSize != kValueSize || data == nullptr) return kAudioBadPropertySizeError;
    if (mute) {
      std::uint32_t value = 0;
      std::memcpy(&value, data, sizeof value);
      // No lookup comes first: for an index that does not exist the server reports failure, and
      // request turns its error into a status.
      return request([&](Answer& answer) {
        return pa_context_set_sink_mute_by_index(context_, object, value != 0 ? 1 : 0, takeSuccess, &answer);
      });
    }
    float value = 0;
    std::memcpy(&value, data, sizeof value);
    // Clamping would not catch this: fmax of NaN and 0 gives 0, and the sink would be silenced.
    if (std::isnan(value)) return kAudioIllegalOperationError;
    std::optional<Sink> sink;
    if (OSStatus status = sinkByIndex(object, sink); status != 0) return status;
    if (!sink) return kAudioBadObjectError;
    if (!isVolume(address, *sink)) return kAudioUnknownPropertyError;
    // The server takes the volumes of all channels together, so those not being changed are sent
    // back as they were just read.
    const pa_cvolume volume = volumeWith(*sink, address.mElement, value);
    return request([&](Answer& answer) {
      return pa_context_set_sink_volume_by_index(context_, object, &volume, takeSuccess, &answer);
    });
  }

  std::string stringValue(AudioStringRef string) override { return string->text; }
  void release(AudioStringRef string) override { delete string; }

 private:
  OSStatus readDeviceList(std::uint32_t* ioDataSize, void* data) {
    std::vector<Sink> sinks;
    if (OSStatus status = listSinks(sinks); status != 0) return status;
    // Sinks may come or go between the size call and this one. With room for two ids and three
    // sinks present, two are copied and the size reports two.
    std::size_t count = std::min<std::size_t>(*ioDataSize / sizeof(AudioObjectID), sinks.size());
    if (count > 0 && data == nullptr) return kAudioBadPropertySizeError;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(static_cast<unsigned char*>(data) + i * sizeof(AudioObjectID), &sinks[i].index,
                  sizeof(AudioObjectID));
    }
    *ioDataSize = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return 0;
  }

  OSStatus listSinks(std::vector<Sink>& sinks) {
    Answer answer;
    OSStatus status = request([&](Answer& into) { return pa_context_get_sink_info_list(context_, takeSink, &into); },
                              &answer);
    sinks = std::move(answer.sinks);
    return status;
  }

  // `sink` stays empty when the server has no sink with that index.
  OSStatus sinkByIndex(AudioObjectID index, std::optional<Sink>& sink) {
    Answer answer;
    OSStatus status = request(
        [&](Answer& into) { return pa_context_get_sink_info_by_index(context_, index, takeSink, &into); }, &answer);
    // A missing sink counts as an answered question, so the status is 0 and the caller must look
    // at `sink` as well.
    if (status == kAudioBadObjectError || (status == 0 && answer.sinks.empty())) return 0;
    if (status == 0) sink = answer.sinks.front();
    return status;
  }

  // One request, answered within the wait: its callbacks fill `answer`.
  template <typename Start>
  OSStatus request(Start start, Answer* answer = nullptr) {
    if (OSStatus status = connect(); status != 0) return status;
    Answer own;
    Answer& into = answer != nullptr ? *answer : own;
    // Called only after connect has succeeded, because the callers' lambdas read `context_` at
    // this moment.
    pa_operation* operation = start(into);
    if (operation == nullptr) return statusOfError(pa_context_errno(context_));
    OSStatus status =
        iterateUntil([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    pa_operation_state_t state = pa_operation_get_state(operation);
    // The callbacks hold a pointer to an answer on the stack. Cancelling keeps a late reply from
    // writing there after this function has returned.
    if (status != 0) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    // libpulse cancels pending operations itself when the connection drops, so the loop can end
    // without an error and still have no answer.
    if (status == 0 && state == PA_OPERATION_CANCELLED) status = kSoundServerConnectionLost;
    if (status != 0) return giveUp(status);
    // A refusal by the server leaves the connection in use for later requests, unlike the failures
    // above, which end it for good.
    if (into.noSuchSink || !into.success) return statusOfError(pa_context_errno(context_));
    return 0;
  }

  // Connects once; a failed or unanswered connection is not tried again.
  OSStatus connect() {
    // Keeps a silent server from costing the full wait again on each later property call.
    if (failed_ != 0) return failed_;
    // A context left in place has been ready once, since each failure below goes through giveUp,
    // which clears it.
    if (context_ != nullptr) return 0;
    loop_ = pa_mainloop_new();
    if (loop_ != nullptr) context_ = pa_context_new(pa_mainloop_get_api(loop_), "KavelinGuard");
    // Never starts a server, and never waits for one to appear (as PA_CONTEXT_NOFAIL would).
    if (context_ == nullptr || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return giveUp(kSoundServerUnreachable);
    }
    OSStatus status = iterateUntil([&] {
      pa_context_state_t state = pa_context_get_state(context_);
      // Failed and terminated states end the wait at once instead of using up the time.
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (status == 0 && pa_context_get_state(context_) != PA_CONTEXT_READY) status = kSoundServerUnreachable;
    return status != 0 ? giveUp(status) : 0;
  }

  // Runs the loop until `finished` or the wait is over, never longer.
  template <typename Finished>
  OSStatus iterateUntil(Finished finished) {
    const Clock::time_point deadline = Clock::now() + kAnswerWait;
    while (!finished()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
      // Also keeps a negative timeout from reaching the loop, where it would mean waiting without
      // limit.
      if (left <= 0) return kSoundServerTimedOut;
      // The loop takes its timeout in microseconds as an int; the present wait of 2,000,000 fits
      // well within it.
      int timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
      if (pa_mainloop_prepare(loop_, timeout) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return kSoundServerConnectionLost;
      }
    }
    return 0;
  }

  OSStatus giveUp(OSStatus status) {
    // The status is stored and returned, so the caller that met the failure and later ones see the
    // same reason.
    disconnect();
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
};

}  // namespace
}  // namespace platform

// The module's one entry point; the caller owns the object and deletes it through its interface.
extern "C" __attribute__((visibility("default"))) platform::AudioObjects* kavelinSoundServerAudioObjects() {
  // Nothing is connected yet, so making the object succeeds even without a server; that shows in
  // the status of the first request.
  return new platform::PulseAudioObjects();
}
