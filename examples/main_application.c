/* A small main application that embeds KavelinGuard the way docs/embedding.md describes.
 *
 *   kavelin-example GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover
 *
 * It starts the guard GUARD as its child, mutes element 0 of the simulated audio device
 * DEVICE-ID (whose UID is DEVICE-UID) and switches the simulated Bluetooth controller off,
 * recording both in the preferences suite, prints "guard <pid>" on standard output and then
 * ends as its last argument says:
 *   crash     killed by SIGKILL, with no chance to tidy up: the guard undoes both changes;
 *   quit      an orderly quit: it undoes its changes itself, then writes "q" to the guard;
 *   handover  another instance takes its state over: its pid goes into the handover-mark
 *             file, and the guard leaves everything as it is.
 * On this platform the hardware and the suite are reached through KAVELIN-SIM; a real
 * application calls the audio, Bluetooth and preferences services directly.
 *
 * Only the standard C library and POSIX (pipe2 is POSIX.1-2024; glibc declares it under
 * _GNU_SOURCE). */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

enum ending { ENDING_CRASH, ENDING_QUIT, ENDING_HANDOVER };

struct application {
  const char *guard;
  const char *sim;
  const char *device_id;
  const char *device_uid;
  pid_t guard_pid;
  int guard_pipe; /* the write end of the guard's standard input, or -1 */
};

/* A descriptor that the pipe2() below would otherwise get as 0, 1 or 2 would be lost in the
 * guard's dup2; whoever started us may have closed the standard ones. */
static void keep_standard_descriptors_open(void) {
  int fd;
  while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
  }
  if (fd > STDERR_FILENO) close(fd);
}

/* We ignore SIGPIPE (see main), and a program we start would inherit that: it gets the default
 * back. */
static void init_default_signals(posix_spawnattr_t *attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_init(attributes);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF);
}

/* Starts the guard as our own child, directly: through a shell its parent would be the
 * shell, and it would end at once. Its standard input is the read end of a pipe whose write
 * end only we hold (close-on-exec, so no other program we start inherits it: the guard reads
 * the pipe once every holder of the write end is gone). We never wait for the guard. */
static int start_guard(struct application *app) {
  /* Both ends close-on-exec from the start: no window in which another thread's fork could
   * hand them on. dup2 in the guard clears the flag on its copy of the read end. */
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return errno;

  char parent[24];
  snprintf(parent, sizeof parent, "%ld", (long)getpid());
  char *argv[] = {(char *)app->guard, "--parent", parent, NULL};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  /* Standard error stays ours: the guard logs there. */
  posix_spawnattr_t attributes;
  init_default_signals(&attributes);
  int error = posix_spawn(&app->guard_pid, app->guard, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[0]);
  if (error != 0) {
    close(ends[1]);
    return error;
  }
  app->guard_pipe = ends[1];
  return 0;
}

/* Runs KAVELIN-SIM with the given words and waits for it: a short job, unlike the guard. */
static int sim(const struct application *app, const char *const words[]) {
  char *argv[12];
  size_t count = 0;
  argv[count++] = (char *)app->sim;
  for (size_t i = 0; words[i] != NULL; ++i) {
    if (count == sizeof argv / sizeof argv[0] - 1) return -1;
    argv[count++] = (char *)words[i];
  }
  argv[count] = NULL;

  pid_t pid;
  posix_spawnattr_t attributes;
  init_default_signals(&attributes);
  int error = posix_spawn(&pid, app->sim, NULL, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    fprintf(stderr, "kavelin-example: cannot run %s: %s\n", app->sim, strerror(error));
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "kavelin-example: %s %s %s failed\n", app->sim, words[0], words[1]);
    return -1;
  }
  return 0;
}

/* text as a JSON string, quotes included; 0 when it does not fit. */
static int json_string(const char *text, char *out, size_t size) {
  size_t at = 0;
  if (size < 3) return 0;
  out[at++] = '"';
  for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; ++c) {
    char escaped[8];
    if (*c == '"' || *c == '\\')
      snprintf(escaped, sizeof escaped, "\\%c", *c);
    else if (*c < 0x20)
      snprintf(escaped, sizeof escaped, "\\u%04x", *c);
    else
      snprintf(escaped, sizeof escaped, "%c", *c);
    size_t length = strlen(escaped);
    if (at + length + 2 > size) return 0;
    memcpy(out + at, escaped, length);
    at += length;
  }
  out[at++] = '"';
  out[at] = '\0';
  return 1;
}

/* Records first, changes second: a crash in between leaves a record of an element that is
 * not muted, which the guard then finds unmuted and drops. The other order would leave a
 * change that nobody undoes. */
static int mute_and_cut(const struct application *app) {
  char uid[512], details[640];
  if (!json_string(app->device_uid, uid, sizeof uid)) return -1;
  snprintf(details, sizeof details, "[{\"uid\":%s,\"mutedElements\":[0],\"volumes\":[]}]", uid);

  const char *record_details[] = {"defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details, NULL};
  const char *record_speakers[] = {"defaults", "write", "KavelinMutedSpeakers", "-array", app->device_uid, NULL};
  const char *mute[] = {"audio", "set", app->device_id, "0", "mute", "1", NULL};
  const char *record_cut[] = {"defaults", "write", "KavelinBluetoothCut", "-bool", "true", NULL};
  const char *cut[] = {"bluetooth", "present", "off", NULL};
  if (sim(app, record_details) || sim(app, record_speakers) || sim(app, mute)) return -1;
  if (sim(app, record_cut) || sim(app, cut)) return -1;
  return 0;
}

/* An orderly quit: undo, clear the records, and only then tell the guard. Were we to die
 * half-way, the guard would see no "q" and undo the rest. */
static void quit_in_order(struct application *app) {
  const char *unmute[] = {"audio", "set", app->device_id, "0", "mute", "0", NULL};
  const char *switch_on[] = {"bluetooth", "present", "on", NULL};
  const char *clear_details[] = {"defaults", "delete", "KavelinMutedOutputDetails", NULL};
  const char *clear_speakers[] = {"defaults", "delete", "KavelinMutedSpeakers", NULL};
  const char *clear_cut[] = {"defaults", "write", "KavelinBluetoothCut", "-bool", "false", NULL};
  if (sim(app, unmute) == 0 && sim(app, clear_details) == 0) sim(app, clear_speakers);
  if (sim(app, switch_on) == 0) sim(app, clear_cut);

  /* SIGPIPE is ignored (see main): a guard that is already gone gives EPIPE, not our death. */
  if (app->guard_pipe >= 0 && write(app->guard_pipe, "q", 1) != 1)
    fprintf(stderr, "kavelin-example: cannot tell the guard: %s\n", strerror(errno));
  exit(EXIT_SUCCESS);
}

/* $XDG_DATA_HOME/com.ostrane.Kavelin.Mac, where this platform keeps the marks; the guard
 * looks there too, or under ~/.local/share when that variable is unset or not absolute. */
static int marks_folder(char *out, size_t size) {
  const char *data = getenv("XDG_DATA_HOME");
  const char *home = getenv("HOME");
  if (home == NULL || home[0] != '/') {
    const struct passwd *user = getpwuid(getuid());
    home = user != NULL ? user->pw_dir : NULL;
  }
  int length;
  if (data != NULL && data[0] == '/')
    length = snprintf(out, size, "%s/com.ostrane.Kavelin.Mac", data);
  else if (home != NULL && home[0] == '/')
    length = snprintf(out, size, "%s/.local/share/com.ostrane.Kavelin.Mac", home);
  else
    return -1;
  return length > 0 && (size_t)length < size ? 0 : -1;
}

/* mkdir -p */
static int make_folders(const char *path) {
  char partial[PATH_MAX];
  size_t length = strlen(path);
  if (length >= sizeof partial) return -1;
  memcpy(partial, path, length + 1);
  for (char *slash = partial + 1; *slash != '\0'; ++slash) {
    if (*slash != '/') continue;
    *slash = '\0';
    if (mkdir(partial, 0700) != 0 && errno != EEXIST) return -1;
    *slash = '/';
  }
  return mkdir(partial, 0700) != 0 && errno != EEXIST ? -1 : 0;
}

static int write_all(int fd, const char *bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    bytes += written;
    count -= (size_t)written;
  }
  return 0;
}

/* The path in the one spelling lock names are made from: no doubled or trailing slashes, no
 * "." components. */
static void canonical_path(const char *path, char *out) {
  size_t length = 0;
  const char *at = path;
  while (*at != '\0') {
    while (*at == '/') ++at;
    const char *end = strchr(at, '/');
    size_t part = end != NULL ? (size_t)(end - at) : strlen(at);
    if (part > 0 && !(part == 1 && at[0] == '.')) {
      if (length > 0 || path[0] == '/') out[length++] = '/';
      memcpy(out + length, at, part);
      length += part;
    }
    at += part;
  }
  if (length == 0) out[length++] = path[0] == '/' ? '/' : '.';
  out[length] = '\0';
}

/* $XDG_RUNTIME_DIR/kavelin when it can hold the locks: the variable set and absolute, naming a
 * folder, and "kavelin" in it (made 0700 when missing) a real folder, not a link, of the
 * runtime folder's owner, with read, write and search for that owner. */
static int lock_folder(char *out, size_t size) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  struct stat runtime_status, status;
  char canonical[PATH_MAX];
  if (runtime == NULL || runtime[0] != '/' || strlen(runtime) >= sizeof canonical) return -1;
  if (stat(runtime, &runtime_status) != 0 || !S_ISDIR(runtime_status.st_mode)) return -1;
  canonical_path(runtime, canonical);
  int length = snprintf(out, size, "%s/kavelin", strcmp(canonical, "/") == 0 ? "" : canonical);
  if (length < 0 || (size_t)length >= size) return -1;
  mkdir(out, 0700);
  if (lstat(out, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != runtime_status.st_uid) return -1;
  if ((status.st_mode & S_IRWXU) != S_IRWXU && chmod(out, (status.st_mode & 07777) | S_IRWXU) != 0) return -1;
  return 0;
}

static int open_lock_file(const char *path) {
  return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

/* Takes the lock the guards take around their rewrite of the mark file (docs/embedding.md,
 * section 3): $XDG_RUNTIME_DIR/kavelin/<the file's canonical path, '%' as %25 and '/' as %2F>.lock,
 * or <canonical path>.lock beside the file when that folder cannot be used or the name would
 * pass 255 bytes. Waits at most 2 s, as the guards do; the descriptor, or -1 to go on
 * without the lock. */
static int take_marks_lock(const char *path) {
  char canonical[PATH_MAX], folder[PATH_MAX], lock[PATH_MAX], beside[PATH_MAX + 8];
  canonical_path(path, canonical);
  snprintf(beside, sizeof beside, "%s.lock", canonical);
  int fd = -1;
  if (lock_folder(folder, sizeof folder) == 0) {
    char name[3 * PATH_MAX + 8];
    size_t length = 0;
    for (const char *c = canonical; *c != '\0'; ++c) {
      if (*c == '%' || *c == '/') length += (size_t)sprintf(name + length, "%%%02X", (unsigned char)*c);
      else name[length++] = *c;
    }
    strcpy(name + length, ".lock");
    int lock_length = snprintf(lock, sizeof lock, "%s/%s", folder, name);
    if (strlen(name) <= NAME_MAX && lock_length > 0 && (size_t)lock_length < sizeof lock) fd = open_lock_file(lock);
  }
  if (fd < 0) fd = open_lock_file(beside);  /* the folder cannot be used, or its lock is not ours */
  if (fd < 0) return -1;
  for (int waited = 0; waited < 200; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, NULL);
  }
  close(fd);
  return -1;
}

static int write_mark_file(const char *folder, const char *path, const char *temporary, pid_t pid);

/* Adds pid as a line of the handover-mark file, keeping the lines already there, under the
 * guards' lock, so that a guard removing its own parent's mark at the same time loses
 * neither. The new file is written in full under a temporary name in the same folder and
 * renamed over the old one, so a guard reading at any moment sees the old list or the new
 * one, never a part. */
static int add_handover_mark(pid_t pid) {
  char folder[PATH_MAX], path[PATH_MAX], temporary[PATH_MAX];
  if (marks_folder(folder, sizeof folder) != 0 || make_folders(folder) != 0) return -1;
  int length_path = snprintf(path, sizeof path, "%s/GuardHandover", folder);
  int length_temporary =
      snprintf(temporary, sizeof temporary, "%s/GuardHandover.%ld.tmp", folder, (long)getpid());
  if (length_path < 0 || (size_t)length_path >= sizeof path || length_temporary < 0 ||
      (size_t)length_temporary >= sizeof temporary) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int lock = take_marks_lock(path);
  int result = write_mark_file(folder, path, temporary, pid);
  int error = errno;
  if (lock >= 0) close(lock);  /* releases the lock; the lock file stays */
  errno = error;
  return result;
}

static int write_mark_file(const char *folder, const char *path, const char *temporary, pid_t pid) {
  char contents[65536];
  size_t length = 0;
  int old = open(path, O_RDONLY | O_CLOEXEC);
  if (old >= 0) {
    ssize_t count;
    while (length < sizeof contents - 32 &&
           (count = read(old, contents + length, sizeof contents - 32 - length)) != 0) {
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        close(old);
        return -1;
      }
      length += (size_t)count;
    }
    close(old);
  } else if (errno != ENOENT) {
    return -1;
  }
  if (length > 0 && contents[length - 1] != '\n') contents[length++] = '\n';
  length += (size_t)snprintf(contents + length, sizeof contents - length, "%ld\n", (long)pid);

  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int failed = write_all(fd, contents, length) != 0 || fsync(fd) != 0;
  failed |= close(fd) != 0;
  if (failed || rename(temporary, path) != 0) {
    unlink(temporary);
    return -1;
  }
  /* Without flushing the folder a power loss could still lose the new directory entry. */
  int folder_fd = open(folder, O_RDONLY | O_CLOEXEC);
  if (folder_fd >= 0) {
    fsync(folder_fd);
    close(folder_fd);
  }
  return 0;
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
  struct application app = {argv[1], argv[2], argv[3], argv[4], 0, -1};
  signal(SIGPIPE, SIG_IGN);
  keep_standard_descriptors_open();

  /* First of all, before any change it might have to undo. */
  int error = start_guard(&app);
  if (error != 0) fprintf(stderr, "kavelin-example: cannot start %s: %s\n", app.guard, strerror(error));
  if (mute_and_cut(&app) != 0) return 1;
  printf("guard %ld\n", (long)app.guard_pid);
  fflush(stdout);

  switch (ending) {
    case ENDING_CRASH:
      kill(getpid(), SIGKILL);
      break;
    case ENDING_QUIT:
      quit_in_order(&app);
      break;
    case ENDING_HANDOVER:
      /* Here we mark ourselves, as if another instance had just taken our state over; in a
       * real handover the instance that takes over writes the pid of the one it replaces. */
      if (add_handover_mark(getpid()) != 0) {
        fprintf(stderr, "kavelin-example: cannot add the handover mark: %s\n", strerror(errno));
        return 1;
      }
      return 0;
  }
  return 1;
}
