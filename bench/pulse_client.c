/* The least a libpulse client can do to restore sinks: connect once, send every write at once
 * (each named sink unmuted and its channels set to 80 %), wait for all the answers, exit. The
 * reference for the guard's restores on the sound server; status 0 only if every write was
 * taken. */
#include <pulse/pulseaudio.h>
#include <stdio.h>

static int pending = 0;
static int refused = 0;

static void answered(pa_context* context, int success, void* userdata) {
  (void)context;
  (void)userdata;
  if (!success) ++refused;
  --pending;
}

int main(int argc, char** argv) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pulse-client");
  if (pa_context_connect(context, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) return 1;
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop, 1, NULL) < 0) return 1;
  }
  pa_cvolume volume;
  pa_cvolume_set(&volume, 2, (pa_volume_t)(0.8 * PA_VOLUME_NORM + 0.5));
  for (int i = 1; i < argc; ++i) {
    pa_operation* unmute = pa_context_set_sink_mute_by_name(context, argv[i], 0, answered, NULL);
    pa_operation* raise = pa_context_set_sink_volume_by_name(context, argv[i], &volume, answered, NULL);
    if (unmute == NULL || raise == NULL) return 1;
    pa_operation_unref(unmute);
    pa_operation_unref(raise);
    pending += 2;
  }
  while (pending > 0) {
    if (pa_context_get_state(context) != PA_CONTEXT_READY || pa_mainloop_iterate(loop, 1, NULL) < 0) return 1;
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  if (refused > 0) fprintf(stderr, "pulse-client: %d writes refused\n", refused);
  return refused > 0 ? 1 : 0;
}
