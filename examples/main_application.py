"""A small main application in Python that embeds KavelinGuard through the kavelin module, as
docs/embedding.md describes.

    python3 main_application.py GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover

The same as main_application.c: it starts the guard GUARD as its child, mutes element 0 of the
simulated audio device DEVICE-ID (whose UID is DEVICE-UID) and switches the simulated
Bluetooth controller off, recording both in the preferences suite first, prints "guard <pid>"
and ends as its last argument says:
  crash     killed by SIGKILL, with no chance to tidy up: the guard undoes both changes;
  quit      an orderly quit: it undoes its changes itself, then tells the guard;
  handover  another instance takes its state over: its pid goes into the handover-mark
            file, and the guard leaves everything as it is.
On this platform the hardware is reached through KAVELIN-SIM; a real application calls the
audio and Bluetooth services directly.
"""

import os
import signal
import subprocess
import sys

import kavelin

USAGE = "usage: main_application.py GUARD KAVELIN-SIM DEVICE-ID DEVICE-UID crash|quit|handover"


def sim(kavelin_sim, *words):
    """Runs KAVELIN-SIM with these words and waits for it: a short job, unlike the guard. It
    stands for one call of the audio or Bluetooth service."""
    subprocess.run([kavelin_sim, *words], check=True, stdin=subprocess.DEVNULL)


def mute_and_cut(kavelin_sim, device_id, device_uid):
    """Records first, changes second: a crash in between leaves a record of an element that
    is not muted, which the guard then drops. The other order would leave a change that
    nobody undoes."""
    kavelin.record_mute(device_uid, 0)
    sim(kavelin_sim, "audio", "set", device_id, "0", "mute", "1")
    kavelin.record_bluetooth_cut(True)
    sim(kavelin_sim, "bluetooth", "present", "off")


def quit_in_order(kavelin_sim, device_id, device_uid, guard):
    """Undoes, forgets the records, and only then tells the guard: were we to die half-way,
    it would see no quit and undo the rest."""
    sim(kavelin_sim, "audio", "set", device_id, "0", "mute", "0")
    kavelin.forget_mute(device_uid, 0)
    sim(kavelin_sim, "bluetooth", "present", "on")
    kavelin.record_bluetooth_cut(False)
    try:
        guard.quit()
    except BrokenPipeError:  # EPIPE: the guard is gone
        print("main_application.py: the guard is gone", file=sys.stderr)


def main(argv):
    if len(argv) != 6 or argv[5] not in ("crash", "quit", "handover"):
        print(USAGE, file=sys.stderr)
        return 2
    guard_path, kavelin_sim, device_id, device_uid, ending = argv[1:]

    # First of all, before any change it might have to undo.
    guard = kavelin.Guard(guard_path)
    guard.start()
    mute_and_cut(kavelin_sim, device_id, device_uid)
    print("guard", guard.pid, flush=True)

    if ending == "crash":
        os.kill(os.getpid(), signal.SIGKILL)
    elif ending == "quit":
        quit_in_order(kavelin_sim, device_id, device_uid, guard)
    else:
        # Here we mark ourselves, as if another instance had just taken our state over; in a
        # real handover the instance that takes over passes the pid of the one it replaces.
        kavelin.hand_over(os.getpid())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
