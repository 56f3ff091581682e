"""The Python module over the built library: what it records the guard's own store reads back
(through kavelin-sim), its exceptions, and the guard's start and quit with the stand-in."""

import errno
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import kavelin

SIM = os.environ["KAVELIN_SIM"]
STAND_IN = os.environ["KAVELIN_STAND_IN_GUARD"]


def sim(*words):
    return subprocess.run([SIM, *words], check=True, capture_output=True, text=True).stdout


def stored(key):
    """A key as the guard's store reads it (kavelin-sim defaults read --json), or None."""
    return json.loads(sim("defaults", "read", "--json")).get(key)


class Home(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        root = self.folder.name
        for variable, name in [("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                               ("XDG_STATE_HOME", "state"), ("XDG_RUNTIME_DIR", "runtime")]:
            os.makedirs(os.path.join(root, name), mode=0o700)
            os.environ[variable] = os.path.join(root, name)

    def tearDown(self):
        self.folder.cleanup()


class Records(Home):
    def test_what_the_module_records_the_store_reads(self):
        kavelin.record_mute("BuiltInSpeakerDevice", 0)
        kavelin.record_volume("BuiltInSpeakerDevice", 1, 0.5)
        kavelin.record_volume(b"USB-Headset", 4294967295, 0.8)
        kavelin.record_volume("USB-Headset", 4294967295, 0.1)  # the first value stays
        kavelin.record_bluetooth_cut(True)
        self.assertEqual(stored("KavelinMutedSpeakers"), ["BuiltInSpeakerDevice", "USB-Headset"])
        details = json.loads(sim("defaults", "read-utf8", "KavelinMutedOutputDetails"))
        self.assertEqual(details, [
            {"uid": "BuiltInSpeakerDevice", "mutedElements": [0], "volumes": [{"element": 1, "original": 0.5}]},
            {"uid": "USB-Headset", "mutedElements": [], "volumes": [{"element": 4294967295, "original": 0.8}]},
        ])
        self.assertIs(stored("KavelinBluetoothCut"), True)

        kavelin.forget_mute("BuiltInSpeakerDevice", 0)
        kavelin.forget_volume("BuiltInSpeakerDevice", 1)
        kavelin.forget_device("USB-Headset")
        kavelin.forget_device("never recorded")
        kavelin.record_bluetooth_cut(False)
        self.assertIsNone(stored("KavelinMutedSpeakers"))
        self.assertIsNone(stored("KavelinMutedOutputDetails"))
        self.assertIs(stored("KavelinBluetoothCut"), False)

    def test_failures_raise_oserror_with_the_librarys_errno(self):
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "com.ostrane.Kavelin.Mac.plist"), "w") as suite:
            suite.write("not a property list")
        cases = [
            (lambda: kavelin.record_mute("Speaker", 0), errno.EBADMSG),
            (lambda: kavelin.record_volume("Speaker", 0, float("nan")), errno.EINVAL),
            (lambda: kavelin.record_volume("Speaker", 0, 1e300), errno.EINVAL),  # no float has it
            (lambda: kavelin.record_mute(b"\xff", 0), errno.EILSEQ),
            (lambda: kavelin.hand_over(1), errno.EINVAL),
        ]
        for call, expected in cases:
            with self.assertRaises(OSError) as raised:
                call()
            self.assertEqual(raised.exception.errno, expected)
            self.assertEqual(raised.exception.strerror, os.strerror(expected))

    def test_arguments_the_c_types_cannot_hold_are_refused_before_the_call(self):
        for call in [lambda: kavelin.record_mute("Speak\0er", 0),
                     lambda: kavelin.record_mute("Speaker", -1),
                     lambda: kavelin.forget_mute("Speaker", 2**32),
                     lambda: kavelin.hand_over(2**31)]:
            with self.assertRaises(ValueError):
                call()
        with self.assertRaises(UnicodeEncodeError):
            kavelin.record_mute("\udc80", 0)
        self.assertFalse(os.path.exists(os.path.join(os.environ["XDG_CONFIG_HOME"], "com.ostrane.Kavelin.Mac.plist")))

    def test_hand_over_adds_a_mark(self):
        kavelin.hand_over(812)
        kavelin.hand_over(501)
        self.assertEqual(json.loads(sim("handover", "show", "--json"))["pids"], [812, 501])


class Guards(Home):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.folder.name, "record")
        os.mkdir(self.record)
        os.environ["RECORD"] = self.record

    def read(self, name):
        with open(os.path.join(self.record, name)) as recorded:
            return recorded.read().strip()

    def test_start_and_quit(self):
        guard = kavelin.Guard(STAND_IN)
        self.assertIsNone(guard.pid)
        guard.start()
        self.assertGreater(guard.pid, 1)
        with self.assertRaises(RuntimeError):
            guard.start()
        guard.quit()
        self.assertEqual(os.waitpid(guard.pid, 0)[1], 0)
        self.assertEqual(self.read("stdin"), "q")
        self.assertEqual(self.read("started"), "--parent %d %d" % (os.getpid(), os.getpid()))
        # Python ignores SIGPIPE and SIGXFSZ; the guard starts with neither ignored.
        ignored = int(self.read("ignored"), 16)
        self.assertEqual(ignored & (1 << (signal.SIGPIPE - 1) | 1 << (signal.SIGXFSZ - 1)), 0)
        with self.assertRaises(OSError) as raised:
            guard.quit()
        self.assertEqual(raised.exception.errno, errno.EBADF)

    def test_a_quit_to_a_guard_that_has_gone(self):
        guard = kavelin.Guard("/bin/true")
        guard.start()
        os.waitpid(guard.pid, 0)
        with self.assertRaises(OSError) as raised:
            guard.quit()
        self.assertEqual(raised.exception.errno, errno.EPIPE)

    def test_a_guard_that_cannot_be_run(self):
        with self.assertRaises(OSError) as raised:
            kavelin.Guard(os.path.join(self.folder.name, "no such guard")).start()
        self.assertEqual(raised.exception.errno, errno.ENOENT)


if __name__ == "__main__":
    unittest.main()
