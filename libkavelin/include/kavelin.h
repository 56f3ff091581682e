/* libkavelin: the main application's side of KavelinGuard.
 *
 * The calls that start the guard, record in the preferences suite what the application changes
 * (before it makes the change), remove what it has undone itself, tell the guard of an orderly
 * quit, and hand an instance's state over to another: the same code as the guard's own reader
 * and writer of the suite and of the mark file, so that both sides follow one rule for the
 * records' stored form, the UID comparison, the lock names and the atomic replacement.
 * docs/embedding.md says when to call what; pkg-config module "kavelin", link -lkavelin.
 *
 * The error rule, for every function: each returns 0 on success or an errno value (<errno.h>)
 * on failure, and leaves errno itself as it was. What a failure may leave is said with each
 * function; no record is ever lost by one.
 *
 * The files (Linux):
 *   the suite      $XDG_CONFIG_HOME/com.ostrane.Kavelin.Mac.plist (~/.config when the variable is
 *                  unset or not absolute; HOME, else the password database, names ~)
 *   the mark file  $XDG_DATA_HOME/com.ostrane.Kavelin.Mac/GuardHandover (~/.local/share)
 *   their locks    in $XDG_RUNTIME_DIR/kavelin/, else beside each file (docs/embedding.md, 3)
 * The environment is read at each call: do not change these variables from another thread
 * meanwhile.
 *
 * The records. KavelinMutedOutputDetails holds one record per device: its UID, the output
 * elements muted and the volumes lowered with their values before; KavelinMutedSpeakers lists
 * the UID of each record in the same order. Every record call rereads the suite under the
 * suite's lock, changes both keys together (in their stored form; both are removed when no
 * record is left), keeps every other key as it was, value, type and bytes, and replaces the
 * file atomically. A device's record is the first whose UID is canonically equal to `uid`
 * (Unicode NFC: "e\u0301" and "\u00e9" name the same device). A call that would change
 * nothing (an element already recorded, a forget of what is not recorded) writes nothing and
 * returns 0.
 *
 * Errors of the record calls:
 *   EINVAL   an argument NULL, or a volume that is not finite
 *   EILSEQ   `uid` is not UTF-8 (or a UID already stored has no JSON form)
 *   EBADMSG  the suite is there but cannot be read as one: not a regular file (a FIFO, a
 *            folder), larger than 64 MiB, or not a property list holding a dictionary; or a
 *            mute key holds what the guard cannot read (details that are not data in the
 *            records' stored form, a speaker list that is not an array of strings). The file
 *            is never replaced then: fix or remove it (kavelin-sim defaults delete KEY)
 *   EFBIG    the new suite would pass 64 MiB, the most any reader takes
 *   ENOENT   no configuration folder can be named (no absolute XDG_CONFIG_HOME, no home)
 *   ENOMEM   out of memory
 *   EIO      an unexpected failure inside the library
 *   or the errno of the system call that failed: EACCES, EROFS, ENOSPC, EDQUOT, ENOTDIR (a
 *   file where a folder should be), EIO...
 * On any failure the suite is as it was.
 *
 * Waits of the record calls and of kavelin_hand_over: the lock of the file, at most 2 s while
 * its holder does not change the file, and up to 30 s while other writers ahead keep replacing
 * it (then the call goes on without the lock, as the guard does); then the flushes of the new
 * file and of its folder to the disk. Threads of one process take turns: a call may first wait
 * for the calls that the process's other threads have under way.
 *
 * Threads and processes: every function may be called from any thread, and from many processes
 * at once; none forks. They are not async-signal-safe: do not call them from a signal handler,
 * nor in the child of a fork() of a multithreaded process before it calls exec.
 */
#ifndef KAVELIN_H
#define KAVELIN_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A guard started by kavelin_guard_start: yours to keep until you exit. */
struct kavelin_guard {
  pid_t pid; /* the guard, a child of the calling process; 0 before the start */
  int fd;    /* the write end of the pipe on the guard's standard input; -1 when there is none */
};

/* Each function below is told in the same order: what it does; its arguments; Disk: what it
 * changes on disk; Waits: the longest it can block; Threads: thread and fork safety; Errors:
 * the errno values; On failure: the state it leaves. */

/* kavelin_guard_start: starts the guard as a child of the calling process, as docs/embedding.md
 * (section 1) says: with posix_spawn, "--parent <getpid()>" as its arguments, every signal at
 * its default disposition and none blocked, the read end of a close-on-exec pipe as its
 * standard input, /dev/null as its standard output, your standard error as its own (its log)
 * and no other descriptor of yours. Call it once, early, before any change that the guard may
 * have to undo. Never wait for the guard (it ends after you); reap it with
 * waitpid(out->pid, &status, WNOHANG) only if it may have ended early.
 *   guard  the guard's path; NULL: the guard installed with this library (libexec/kavelin/
 *          KavelinGuard of the same prefix: /usr/libexec/kavelin/KavelinGuard from the Debian
 *          package)
 *   out    not NULL; filled in on success: `pid`, the child, and `fd`, the pipe's write end,
 *          close-on-exec, above the standard descriptors: keep it open until you exit
 * Disk: nothing.
 * Waits: only for the new process to be made (posix_spawn returns once it runs the guard).
 * Threads: any thread; the pipe is close-on-exec from the start, so a program that another
 *   thread starts meanwhile does not inherit it.
 * Errors: EINVAL (`out` NULL); the errno of pipe2 (EMFILE, ENFILE) or of posix_spawn: ENOENT,
 *   EACCES, ENOEXEC... for a guard that cannot be run; ENOMEM.
 * On failure: `out` as it was, no process started, no descriptor left open. */
int kavelin_guard_start(const char *guard, struct kavelin_guard *out);

/* kavelin_guard_quit: tells the guard of an orderly quit: writes the byte 'q' to its pipe and
 * closes the pipe, so that the guard restores nothing after you exit. Undo your changes and
 * forget their records first; exit soon after.
 *   guard  not NULL: the guard that kavelin_guard_start filled in; its `fd` is -1 afterwards
 * Disk: nothing.
 * Waits: never (the write does not block).
 * Threads: any thread, one call per guard. SIGPIPE is not raised in the caller: when the guard
 *   has gone the write fails with EPIPE, which is returned; SIGPIPE is blocked for the calling
 *   thread around the write and the one the write raised is taken back (one that was pending
 *   before stays pending), so the process's own handling of SIGPIPE is not disturbed.
 * Errors: EINVAL (`guard` NULL); EBADF (no pipe: `fd` -1, quit already); EPIPE (the guard has
 *   gone); EAGAIN (the pipe is full: you wrote 64 KiB to it yourself).
 * On failure: the pipe closed all the same (`fd` -1): start a new guard if you go on running. */
int kavelin_guard_quit(struct kavelin_guard *guard);

/* kavelin_record_mute: records that you are about to mute output element `element` of the
 * device `uid`; call it before you mute it. An element already recorded stays once.
 *   uid      not NULL: the device's UID as the audio system reports it (UTF-8 of any length;
 *            on Linux the sound server's sink name)
 *   element  the element of the device's output scope, 0 (the main one) … 4294967295
 * Disk: the suite's two mute keys (see "The records").
 * Waits, Threads: see above.
 * Errors: see "Errors of the record calls".
 * On failure: the suite as it was. */
int kavelin_record_mute(const char *uid, uint32_t element);

/* kavelin_record_volume: records that you are about to lower the volume of output element
 * `element` of the device `uid`, whose volume is `original` now; call it before you lower it.
 * When that element's volume is recorded already, the recorded value stays: it is the one from
 * before you first lowered it.
 *   uid       not NULL, as for kavelin_record_mute
 *   element   0 … 4294967295
 *   original  the volume scalar before the change, 0.0 … 1.0 as the audio system gives it (any
 *             finite value is stored as it is); NaN or an infinity: EINVAL, nothing written
 * Disk: the suite's two mute keys.
 * Waits, Threads: see above.
 * Errors: see "Errors of the record calls".
 * On failure: the suite as it was. */
int kavelin_record_volume(const char *uid, uint32_t element, float original);

/* kavelin_forget_mute: removes the mute of element `element` of the device `uid` from the
 * records, after you have unmuted it yourself. Not recorded: 0, nothing written.
 *   uid      not NULL
 *   element  0 … 4294967295
 * Disk: the suite's two mute keys; a device left with nothing to undo loses its record, and
 *   both keys go when no record is left.
 * Waits, Threads: see above.
 * Errors: see "Errors of the record calls".
 * On failure: the suite as it was. */
int kavelin_forget_mute(const char *uid, uint32_t element);

/* kavelin_forget_volume: removes the lowered volume of element `element` of the device `uid`
 * from the records, after you have set it back yourself. Not recorded: 0, nothing written.
 *   uid      not NULL
 *   element  0 … 4294967295
 * Disk: as for kavelin_forget_mute.
 * Waits, Threads: see above.
 * Errors: see "Errors of the record calls".
 * On failure: the suite as it was. */
int kavelin_forget_volume(const char *uid, uint32_t element);

/* kavelin_forget_device: removes every record of the device `uid` (its mutes and volumes),
 * after you have undone them yourself. Not recorded: 0, nothing written.
 *   uid  not NULL
 * Disk: as for kavelin_forget_mute.
 * Waits, Threads: see above.
 * Errors: see "Errors of the record calls".
 * On failure: the suite as it was. */
int kavelin_forget_device(const char *uid);

/* kavelin_record_bluetooth_cut: sets KavelinBluetoothCut: call it with 1 before you switch
 * Bluetooth off, and with 0 once it is on again.
 *   cut  non-zero: true; 0: false
 * Disk: the suite's key KavelinBluetoothCut, a boolean; nothing is written when it reads as
 *   `cut` already (a missing key reads as false).
 * Waits, Threads: as for the record calls.
 * Errors: as for the record calls, but for EINVAL and EILSEQ; mute keys that the guard cannot
 *   read do not stop it.
 * On failure: the suite as it was. */
int kavelin_record_bluetooth_cut(int cut);

/* kavelin_hand_over: adds the handover mark of `old_instance`, the instance whose state the
 * calling one takes over, so that its guard restores nothing when it ends. Call it while that
 * instance still runs. Rereads the mark file under the marks lock that the guards take, keeps
 * every mark in it and appends `old_instance`; replaces it atomically.
 *   old_instance  its process id, 2 … 2147483647
 * Disk: the mark file (with its folders, 0777 less the umask, when missing); the file 0600.
 * Waits: the marks lock (see above), then the flushes.
 * Threads: see above.
 * Errors: EINVAL (a pid of 1 or less); EBADMSG (the mark file is there and is not a regular
 *   file, or is larger than 64 MiB); ENOENT (no data folder can be named); ENOMEM; EIO; or the
 *   errno of the failed system call (EACCES, EROFS, ENOSPC, ENOTDIR...).
 * On failure: the mark file as it was. */
int kavelin_hand_over(pid_t old_instance);

#ifdef __cplusplus
}
#endif

#endif /* KAVELIN_H */
