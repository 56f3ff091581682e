"""A small main application in Python that embeds KavelinGuard as docs/embedding.md describes.

    python3 main_application.py GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover

The same contract as main_application.c, from a scripting language: it starts the guard
GUARD as its child, mutes element 0 of the simulated audio device DEVICE-ID (whose UID is
DEVICE-UID) and switches the simulated Bluetooth controller off, recording both in the
preferences suite, prints "guard <pid>" and ends as its last argument says:
  crash     killed by SIGKILL, with no chance to tidy up: the guard undoes both changes;
  quit      an orderly quit: it undoes its changes itself, then writes "q" to the guard;
  handover  another instance takes its state over: its pid goes into the handover-mark
            file, and the guard leaves everything as it is.
On this platform the hardware and the suite are reached through KAVELIN-SIM; a real
application calls the audio, Bluetooth and preferences services directly.

The standard library only.
"""

import fcntl
import json
import os
import signal
import subprocess
import stat
import sys
import time

USAGE = "usage: main_application.py GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover"


def keep_standard_descriptors_open():
    """Whoever started us may have closed 0, 1 or 2; the pipe below would then get one of
    them, and the guard's copy of its read end would be lost."""
    while True:
        fd = os.open(os.devnull, os.O_RDWR)
        if fd > 2:
            os.close(fd)
            return
        os.set_inheritable(fd, True)


def start_guard(guard):
    """Starts the guard as our own child, directly (never through a shell, whose sh would be
    its parent). Returns its pid and the write end of its standard input, which only we hold:
    os.pipe() makes both ends close-on-exec, and the dup2 below clears that on the guard's
    copy of the read end alone. We never wait for the guard."""
    read_end, write_end = os.pipe()
    try:
        pid = os.posix_spawn(
            guard,
            [guard, "--parent", str(os.getpid())],
            os.environ,
            file_actions=[
                (os.POSIX_SPAWN_DUP2, read_end, 0),
                (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            ],
            # Python ignores these two, and a spawned program inherits that: the guard is
            # to start as it would from any other parent.
            setsigdef=(signal.SIGPIPE, signal.SIGXFSZ),
        )
    except OSError:
        os.close(write_end)
        raise
    finally:
        os.close(read_end)
    return pid, write_end


def sim(kavelin_sim, *words):
    """Runs KAVELIN-SIM with these words and waits for it: a short job, unlike the guard.
    subprocess closes our other descriptors in it and restores SIGPIPE and SIGXFSZ."""
    subprocess.run([kavelin_sim, *words], check=True, stdin=subprocess.DEVNULL)


def mute_and_cut(kavelin_sim, device_id, device_uid):
    """Records first, changes second: a crash in between leaves a record of an element that
    is not muted, which the guard then drops. The other order would leave a change that
    nobody undoes."""
    details = json.dumps([{"uid": device_uid, "mutedElements": [0], "volumes": []}],
                         separators=(",", ":"), ensure_ascii=False)
    sim(kavelin_sim, "defaults", "write", "KavelinMutedOutputDetails", "-data-utf8", details)
    sim(kavelin_sim, "defaults", "write", "KavelinMutedSpeakers", "-array", device_uid)
    sim(kavelin_sim, "audio", "set", device_id, "0", "mute", "1")
    sim(kavelin_sim, "defaults", "write", "KavelinBluetoothCut", "-bool", "true")
    sim(kavelin_sim, "bluetooth", "present", "off")


def quit_in_order(kavelin_sim, device_id, guard_pipe):
    """Undoes, clears the records, and only then tells the guard: were we to die half-way,
    it would see no "q" and undo the rest."""
    sim(kavelin_sim, "audio", "set", device_id, "0", "mute", "0")
    sim(kavelin_sim, "defaults", "delete", "KavelinMutedOutputDetails")
    sim(kavelin_sim, "defaults", "delete", "KavelinMutedSpeakers")
    sim(kavelin_sim, "bluetooth", "present", "on")
    sim(kavelin_sim, "defaults", "write", "KavelinBluetoothCut", "-bool", "false")
    try:
        os.write(guard_pipe, b"q")
    except BrokenPipeError:  # the guard is gone; SIGPIPE is ignored, so this is no death
        print("main_application.py: the guard is gone", file=sys.stderr)


def marks_folder():
    """$XDG_DATA_HOME/com.ostrane.Kavelin.Mac, where this platform keeps the marks; the guard
    looks there too, or under ~/.local/share when that variable is unset or not absolute."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not data.startswith("/"):
        data = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data, "com.ostrane.Kavelin.Mac")


def canonical_path(path):
    """The path in the one spelling lock names are made from: no doubled or trailing slashes,
    no "." components (".." is kept)."""
    parts = [part for part in path.split("/") if part not in ("", ".")]
    if not parts:
        return "/" if path.startswith("/") else "."
    return ("/" if path.startswith("/") else "") + "/".join(parts)


def lock_folder():
    """$XDG_RUNTIME_DIR/kavelin when it can hold the locks: the variable set and absolute,
    naming a folder, and "kavelin" in it (made 0700 when missing) a real folder, not a link,
    of the runtime folder's owner, with read, write and search for that owner; else None."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if not runtime.startswith("/") or not os.path.isdir(runtime):
        return None
    folder = canonical_path(runtime).rstrip("/") + "/kavelin"
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    try:
        status = os.lstat(folder)
        if not stat.S_ISDIR(status.st_mode) or status.st_uid != os.stat(runtime).st_uid:
            return None
        if status.st_mode & stat.S_IRWXU != stat.S_IRWXU:
            os.chmod(folder, stat.S_IMODE(status.st_mode) | stat.S_IRWXU)
    except OSError:
        return None
    return folder


def open_lock_file(path):
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK, 0o600)


def take_marks_lock(path):
    """Takes the lock the guards take around their rewrite of the mark file (docs/embedding.md,
    section 3): $XDG_RUNTIME_DIR/kavelin/<the file's canonical path, '%' as %25 and '/' as
    %2F>.lock, or <canonical path>.lock beside the file when that folder cannot be used or the
    name would pass 255 bytes. Waits at most 2 s, as the guards do; the descriptor, or None to
    go on without the lock."""
    canonical = canonical_path(path)
    fd = None
    folder = lock_folder()
    if folder is not None:
        name = canonical.replace("%", "%25").replace("/", "%2F") + ".lock"
        if len(os.fsencode(name)) <= 255:
            try:
                fd = open_lock_file(folder + "/" + name)
            except OSError:
                fd = None
    if fd is None:  # the folder cannot be used, or its lock is not ours
        try:
            fd = open_lock_file(canonical + ".lock")
        except OSError:
            return None
    for _ in range(200):
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except BlockingIOError:
            time.sleep(0.01)
    os.close(fd)
    return None


def add_handover_mark(pid):
    """Adds pid as a line of the handover-mark file, keeping the lines already there. The new
    file is written in full under a temporary name in the same folder and renamed over the
    old one, so a guard reading at any moment sees the old list or the new one; all of it under
    the guards' lock, so that a guard removing its own parent's mark at the same time loses
    nothing."""
    folder = marks_folder()
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, "GuardHandover")
    lock = take_marks_lock(path)
    try:
        write_with_mark(folder, path, pid)
    finally:
        if lock is not None:
            os.close(lock)  # releases the lock; the lock file stays


def write_with_mark(folder, path, pid):
    try:
        with open(path, "rb") as old:
            contents = old.read()
    except FileNotFoundError:
        contents = b""
    if contents and not contents.endswith(b"\n"):
        contents += b"\n"
    contents += b"%d\n" % pid

    temporary = os.path.join(folder, "GuardHandover.%d.tmp" % os.getpid())
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        with open(fd, "wb") as new:
            new.write(contents)
            new.flush()
            os.fsync(new.fileno())
        os.rename(temporary, path)
    except OSError:
        os.unlink(temporary)
        raise
    # Without flushing the folder a power loss could still lose the new directory entry.
    folder_fd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(folder_fd)
    finally:
        os.close(folder_fd)


def main(argv):
    if len(argv) != 6 or argv[5] not in ("crash", "quit", "handover"):
        print(USAGE, file=sys.stderr)
        return 2
    guard, kavelin_sim, device_id, device_uid, ending = argv[1:]
    keep_standard_descriptors_open()

    # First of all, before any change it might have to undo.
    guard_pid, guard_pipe = start_guard(guard)
    mute_and_cut(kavelin_sim, device_id, device_uid)
    print("guard", guard_pid, flush=True)

    if ending == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    elif ending == "quit":
        quit_in_order(kavelin_sim, device_id, guard_pipe)
    else:
        # Here we mark ourselves, as if another instance had just taken our state over; in a
        # real handover the instance that takes over writes the pid of the one it replaces.
        add_handover_mark(os.getpid())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
