#!/usr/bin/env python3
"""What plays the speaker: the choice the service makes when it starts
(TONWICK_SPEAKER), the lines it gives when it cannot, and what status says
of each output.

    output_test.py BUILD_DIR GROUP

The status cases answer tonwick-speaker from a stand-in service on the
user's socket, so that an output this machine lacks (the PC speaker) can be
reported too.
"""

import os
import socket
import struct
import sys
import threading
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_groups import build_dir_main  # noqa: E402
from speaker_service import (  # noqa: E402
    STATUS,
    VERSION,
    WELCOME,
    STATE,
    Speaker,
    recv_exact,
    retrying_at,
    sounding_at,
    wait_for,
)

BUILD = None
PC_SPEAKER_DEVICE = "/dev/input/by-path/platform-pcspkr-event-spkr"
NOTHING, SOUND_CARD, PC_SPEAKER = 0, 1, 2


class Choice(unittest.TestCase):
    """The service's start, for each value of TONWICK_SPEAKER, on a machine
    with no sound server and no PC speaker."""

    def setUp(self):
        if os.path.exists(PC_SPEAKER_DEVICE):
            self.skipTest("this machine has a PC speaker")
        # No driver named and no server reachable: SDL finds no device.
        self.s = Speaker(BUILD, driver=None)
        self.addCleanup(self.s.cleanup)
        self.s.env["PULSE_SERVER"] = "unix:" + os.path.join(self.s.root, "no-server")
        self.s.env.pop("PIPEWIRE_REMOTE", None)

    def start(self, choice):
        if choice is None:
            self.s.env.pop("TONWICK_SPEAKER", None)
        else:
            self.s.env["TONWICK_SPEAKER"] = choice
        return self.s.drive("set", "15000")

    def test_each_choice_says_what_is_missing_and_starts_nothing(self):
        cases = [
            # (TONWICK_SPEAKER, what the one line must say)
            ("pc", "speaker-drive: no PC speaker at " + PC_SPEAKER_DEVICE +
             ": load the kernel's pcspkr module (sudo modprobe pcspkr)\n"),
            ("sound", None),  # SDL's reason, then the way out
            (None, None),     # both, the sound card first
            ("beeper", 'speaker-drive: TONWICK_SPEAKER must be "sound" or "pc", not "beeper"\n'),
        ]
        for choice, says in cases:
            with self.subTest(choice=choice):
                r = self.start(choice)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                if says is not None:
                    self.assertEqual(r.stderr, says)
                if choice in ("sound", None):
                    self.assertTrue(r.stderr.startswith("speaker-drive: no audio device: "))
                    self.assertIn("record the tone to a file with "
                                  "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=FILE", r.stderr)
                self.assertEqual("no PC speaker" in r.stderr, choice in ("pc", None), r.stderr)
                # A service that found nothing may take a moment to be gone
                # (an ASan build checks for leaks as it ends).
                self.assertTrue(wait_for(lambda: self.s.serving_processes() == [], 3),
                                self.s.serving_processes())
                self.assertFalse(os.path.exists(self.s.socket))

    def test_a_chosen_sound_card_plays_as_before(self):
        self.s.env["SDL_AUDIODRIVER"] = "dummy"
        r = self.start("sound")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.s.status(), sounding_at(79))


class StandIn:
    """A service on the user's socket that greets every client and answers
    each status with one fixed state."""

    def __init__(self, path, divisor, playing):
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.state = bytes([VERSION, STATE, 1]) + struct.pack("<IBIB", divisor, 0x23, os.getpid(),
                                                              playing)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with client:
                try:
                    recv_exact(client, 3)  # hello
                    client.sendall(bytes([VERSION, WELCOME]) + struct.pack("<I", os.getpid()))
                    if recv_exact(client, 2) == bytes([VERSION, STATUS]):
                        client.sendall(self.state)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Status(unittest.TestCase):
    def setUp(self):
        self.s = Speaker(BUILD)
        self.addCleanup(self.s.cleanup)

    def status_of(self, divisor, playing):
        stand_in = StandIn(self.s.socket, divisor, playing)
        self.addCleanup(stand_in.close)
        r = self.s.command("status")
        stand_in.close()
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_names_what_plays_the_tone(self):
        cases = [
            # (divisor, what plays it, the line)
            (79, SOUND_CARD, sounding_at(79)),
            (79, NOTHING, retrying_at(79)),
            (79, PC_SPEAKER, sounding_at(79) + " on the PC speaker"),
            # 20 Hz: the driver is silent at 20 Hz and sounds its nearest, 21 Hz.
            (59659, PC_SPEAKER, sounding_at(59659) + " on the PC speaker, which sounds "
             "21.0 Hz (divisor 56818), the nearest it can make"),
            (36, PC_SPEAKER, sounding_at(36) + " on the PC speaker"),
        ]
        for divisor, playing, line in cases:
            with self.subTest(divisor=divisor, playing=playing):
                self.assertEqual(self.status_of(divisor, playing), line + "\n")


def main():
    return build_dir_main(sys.modules[__name__])


if __name__ == "__main__":
    sys.exit(main())
