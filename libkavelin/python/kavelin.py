"""The main application's side of KavelinGuard, over libkavelin.

Starts the guard, records in the preferences suite what the application changes (before it
makes the change), removes what it has undone itself, tells the guard of an orderly quit and
hands an instance's state over to another, with the guard's own code: the standard library's
ctypes over libkavelin.so.1 (its header, kavelin.h, says in full what each call does, writes
and waits for). docs/embedding.md says when to call what.

    import kavelin
    guard = kavelin.Guard()          # the installed guard; Guard(path) for another
    guard.start()                    # first of all, before any change
    kavelin.record_mute(uid, 0)      # then mute element 0 of that device
    ...
    kavelin.forget_mute(uid, 0)      # after unmuting it yourself
    guard.quit()                     # an orderly quit: the guard restores nothing

Every failure raises OSError with the errno the library gave (EBADMSG for a suite that is no
property list, EFBIG past 64 MiB, ...); arguments that the C types cannot hold raise ValueError,
and a str that is not text raises UnicodeEncodeError. The library is found by its soname, or
at the path in the environment variable KAVELIN_LIBRARY.
"""

import ctypes
import math
import os

__all__ = ["Guard", "record_mute", "record_volume", "forget_mute", "forget_volume",
           "forget_device", "record_bluetooth_cut", "hand_over"]

_SONAME = "libkavelin.so.1"
_UINT32_MAX = 2**32 - 1
_PID_MAX = 2**31 - 1


class _Guard(ctypes.Structure):
    _fields_ = [("pid", ctypes.c_int), ("fd", ctypes.c_int)]


def _load():
    library = ctypes.CDLL(os.environ.get("KAVELIN_LIBRARY") or _SONAME)
    signatures = {
        "kavelin_guard_start": [ctypes.c_char_p, ctypes.POINTER(_Guard)],
        "kavelin_guard_quit": [ctypes.POINTER(_Guard)],
        "kavelin_record_mute": [ctypes.c_char_p, ctypes.c_uint32],
        "kavelin_record_volume": [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_float],
        "kavelin_forget_mute": [ctypes.c_char_p, ctypes.c_uint32],
        "kavelin_forget_volume": [ctypes.c_char_p, ctypes.c_uint32],
        "kavelin_forget_device": [ctypes.c_char_p],
        "kavelin_record_bluetooth_cut": [ctypes.c_int],
        "kavelin_hand_over": [ctypes.c_int],
    }
    for name, arguments in signatures.items():
        function = getattr(library, name)
        function.argtypes = arguments
        function.restype = ctypes.c_int
    return library


_library = _load()


def _check(status):
    if status != 0:
        raise OSError(status, os.strerror(status))


def _uid(uid):
    """The UID as the library takes it: UTF-8 bytes without a NUL."""
    data = uid.encode("utf-8") if isinstance(uid, str) else bytes(uid)
    if b"\0" in data:
        raise ValueError("a device UID cannot hold a NUL character")
    return data


def _element(element):
    element = int(element)
    if not 0 <= element <= _UINT32_MAX:
        raise ValueError("an element is 0 … 4294967295, not %d" % element)
    return element


def record_mute(uid, element):
    """Records that you are about to mute output element `element` (0 … 4294967295; 0 is the
    main one) of the device `uid` (its UID: str, or UTF-8 bytes); call it before you mute it.
    An element already recorded stays once. Raises OSError."""
    _check(_library.kavelin_record_mute(_uid(uid), _element(element)))


def record_volume(uid, element, original):
    """Records that you are about to lower the volume of output element `element` of the
    device `uid`, which is `original` (0.0 … 1.0) now; call it before you lower it. When that
    element's volume is recorded already, the recorded value stays (the one from before the
    first lowering). A NaN or an infinity raises OSError(EINVAL), as any failure raises OSError."""
    original = float(original)
    if math.isfinite(original) and abs(original) > 3.4028234663852886e38:
        original = math.copysign(math.inf, original)  # as a C float, so that it is refused
    _check(_library.kavelin_record_volume(_uid(uid), _element(element), original))


def forget_mute(uid, element):
    """Removes the mute of element `element` of the device `uid` from the records, after you
    have unmuted it yourself; nothing recorded is no error. Raises OSError."""
    _check(_library.kavelin_forget_mute(_uid(uid), _element(element)))


def forget_volume(uid, element):
    """Removes the lowered volume of element `element` of the device `uid` from the records,
    after you have set it back yourself; nothing recorded is no error. Raises OSError."""
    _check(_library.kavelin_forget_volume(_uid(uid), _element(element)))


def forget_device(uid):
    """Removes every record of the device `uid`, after you have undone them yourself; nothing
    recorded is no error. Raises OSError."""
    _check(_library.kavelin_forget_device(_uid(uid)))


def record_bluetooth_cut(cut):
    """Records the Bluetooth cut: record_bluetooth_cut(True) before you switch Bluetooth off,
    record_bluetooth_cut(False) once it is on again. Raises OSError."""
    _check(_library.kavelin_record_bluetooth_cut(1 if cut else 0))


def hand_over(pid):
    """Adds the handover mark of `pid`, the instance whose state this one takes over, so that
    its guard restores nothing when it ends; call it while that instance still runs. A pid of 1
    or less raises OSError(EINVAL), as any failure raises OSError."""
    pid = int(pid)
    if not -_PID_MAX - 1 <= pid <= _PID_MAX:
        raise ValueError("a process id is a signed 32-bit number, not %d" % pid)
    _check(_library.kavelin_hand_over(pid))


class Guard:
    """The guard of this process: Guard() for the one installed with the library, Guard(path)
    for another. start() starts it as a child of this process; quit() tells it of an orderly
    quit. Nothing else ends it: it outlives this process, and it restores what is recorded when
    this process ends without a quit. Dropping the object does not quit."""

    def __init__(self, guard=None):
        self._path = None if guard is None else os.fsencode(guard)
        self._guard = _Guard(0, -1)
        self._started = False

    @property
    def pid(self):
        """The guard's process id once started, else None."""
        return self._guard.pid if self._started else None

    def start(self):
        """Starts the guard as this process's child, directly, with a pipe on its standard
        input whose write end this object keeps until the process ends; call it first thing,
        before any change the guard may have to undo. Never wait for the guard. Raises OSError
        (ENOENT, EACCES... for a guard that cannot be run), RuntimeError when already started."""
        if self._started:
            raise RuntimeError("the guard has been started already")
        started = _Guard(0, -1)
        _check(_library.kavelin_guard_start(self._path, ctypes.byref(started)))
        self._guard = started
        self._started = True

    def quit(self):
        """Tells the guard of an orderly quit (the byte "q") and closes the pipe: undo your
        changes and forget their records first. Raises OSError: EPIPE when the guard has gone
        (no SIGPIPE is raised), EBADF when there is no pipe (not started, or quit already)."""
        _check(_library.kavelin_guard_quit(ctypes.byref(self._guard)))
