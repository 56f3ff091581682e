/* A small main application that embeds KavelinGuard through libkavelin, as docs/embedding.md
 * describes.
 *
 *   kavelin-example GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover
 *
 * It starts the guard GUARD as its child, mutes element 0 of the simulated audio device
 * DEVICE-ID (whose UID is DEVICE-UID) and switches the simulated Bluetooth controller off,
 * recording both in the preferences suite first, prints "guard <pid>" on standard output and
 * then ends as its last argument says:
 *   crash     killed by SIGKILL, with no chance to tidy up: the guard undoes both changes;
 *   quit      an orderly quit: it undoes its changes itself, then tells the guard;
 *   handover  another instance takes its state over: its pid goes into the handover-mark
 *             file, and the guard leaves everything as it is.
 * On this platform the hardware is reached through KAVELIN-SIM; a real application calls the
 * audio and Bluetooth services directly.
 *
 * Built with the library: cc main_application.c $(pkg-config --cflags --libs kavelin) */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kavelin.h>

extern char **environ;

enum ending { ENDING_CRASH, ENDING_QUIT, ENDING_HANDOVER };

struct application {
  const char *sim;
  const char *device_id;
  const char *device_uid;
  struct kavelin_guard guard;
};

/* Runs KAVELIN-SIM with the given words and waits for it: a short job, unlike the guard. It
 * stands for one call of the audio or Bluetooth service. */
static int sim(const struct application *app, const char *const words[]) {
  char *argv[8];
  size_t count = 0;
  argv[count++] = (char *)app->sim;
  for (size_t i = 0; words[i] != NULL && count < sizeof argv / sizeof argv[0] - 1; ++i) argv[count++] = (char *)words[i];
  argv[count] = NULL;
  pid_t pid;
  int error = posix_spawn(&pid, app->sim, NULL, NULL, argv, environ);
  if (error != 0) {
    fprintf(stderr, "kavelin-example: cannot run %s: %s\n", app->sim, strerror(error));
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* A failed library call, told; nonzero when it failed. */
static int failed(const char *what, int error) {
  if (error != 0) fprintf(stderr, "kavelin-example: %s: %s\n", what, strerror(error));
  return error != 0;
}

/* Records first, changes second: a crash in between leaves a record of an element that is
 * not muted, which the guard then finds unmuted and drops. The other order would leave a
 * change that nobody undoes. */
static int mute_and_cut(const struct application *app) {
  const char *mute[] = {"audio", "set", app->device_id, "0", "mute", "1", NULL};
  const char *cut[] = {"bluetooth", "present", "off", NULL};
  if (failed("cannot record the mute", kavelin_record_mute(app->device_uid, 0)) || sim(app, mute) != 0) return -1;
  if (failed("cannot record the cut", kavelin_record_bluetooth_cut(1)) || sim(app, cut) != 0) return -1;
  return 0;
}

/* An orderly quit: undo, forget the records, and only then tell the guard. Were we to die
 * half-way, the guard would see no quit and undo the rest. */
static int quit_in_order(struct application *app) {
  const char *unmute[] = {"audio", "set", app->device_id, "0", "mute", "0", NULL};
  const char *switch_on[] = {"bluetooth", "present", "on", NULL};
  if (sim(app, unmute) == 0) failed("cannot forget the mute", kavelin_forget_mute(app->device_uid, 0));
  if (sim(app, switch_on) == 0) failed("cannot forget the cut", kavelin_record_bluetooth_cut(0));
  /* A guard that has gone gives EPIPE, never SIGPIPE. */
  return failed("cannot tell the guard", kavelin_guard_quit(&app->guard)) ? EXIT_FAILURE : EXIT_SUCCESS;
}

static int parse_ending(const char *word, enum ending *ending) {
  if (strcmp(word, "crash") == 0) *ending = ENDING_CRASH;
  else if (strcmp(word, "quit") == 0) *ending = ENDING_QUIT;
  else if (strcmp(word, "handover") == 0) *ending = ENDING_HANDOVER;
  else return -1;
  return 0;
}

int main(int argc, char **argv) {
  enum ending ending;
  if (argc != 6 || parse_ending(argv[5], &ending) != 0) {
    fprintf(stderr, "usage: kavelin-example GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover\n");
    return 2;
  }
  struct application app = {argv[2], argv[3], argv[4], {0, -1}};

  /* First of all, before any change it might have to undo. */
  if (failed("cannot start the guard", kavelin_guard_start(argv[1], &app.guard))) return 1;
  if (mute_and_cut(&app) != 0) return 1;
  printf("guard %ld\n", (long)app.guard.pid);
  fflush(stdout);

  switch (ending) {
    case ENDING_CRASH:
      kill(getpid(), SIGKILL);
      break;
    case ENDING_QUIT:
      return quit_in_order(&app);
    case ENDING_HANDOVER:
      /* Here we mark ourselves, as if another instance had just taken our state over; in a
       * real handover the instance that takes over passes the pid of the one it replaces. */
      return failed("cannot add the handover mark", kavelin_hand_over(getpid())) ? 1 : 0;
  }
  return 1;
}
