#!/usr/bin/env python3
"""The speaker service end to end: real processes, real sockets, SDL's disk
and dummy audio drivers.

Every test has its own XDG_RUNTIME_DIR (mode 0700) and kills whatever service
it started, so the groups may run side by side.

    service_test.py BUILD_DIR GROUP

BUILD_DIR holds tonwick-speaker and speaker-drive (and tonwick, when the
terminal console is built); GROUP is one of the test classes below.
"""

import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_groups import build_dir_main  # noqa: E402
from tmux_pane import ProgramRun  # noqa: E402

from speaker_service import (  # noqa: E402
    HELLO, IN, STATUS, VALUE, VERSION, BUSY, NO_SERVICE, Speaker, alive, closed_by_peer, flood_unread,
    hello, hz, inp, out, recv_exact, sounding_at, unread_bytes, vm_rss_kb, wait_for)
import tone_measure  # noqa: E402

BUILD = None

RATE = 48000  # what SDL's disk driver writes
NOBODY = 65534


def pitch(x):
    return tone_measure.pitch(x, RATE)


class SpeakerCase(unittest.TestCase):
    driver = "dummy"

    def setUp(self):
        self.s = Speaker(BUILD, self.driver)
        self.addCleanup(self.s.cleanup)

    def start_tone(self, hertz=15000):
        return self.s.start_tone(hertz)

    def assert_state_kept(self, divisor=79):
        self.assertEqual(self.s.status(), sounding_at(divisor))


# ---- the tone, measured from SDL's disk driver ----------------------------------


class Sound(SpeakerCase):
    driver = "disk"

    def test_starts_retunes_outlives_its_clients_and_stops(self):
        # Given no service, when a client sets 15000 Hz and ends,
        start = len(self.s.samples())
        pid = self.start_tone(15000)
        # then the tone goes on without it, at 1193181 / 79 Hz.
        x = self.s.wait_samples(start + int(0.7 * RATE))
        self.assertAlmostEqual(pitch(x[-int(0.4 * RATE) :]), hz(79), delta=0.5)
        self.assertEqual(self.s.status(), sounding_at(79))

        # When a second client sets 15110 Hz (11 steps up), it retunes the
        # same service's tone.
        mark = len(self.s.samples())
        r = self.s.drive("set", "15110")
        self.assertEqual(r.returncode, 0, r.stderr)
        x = self.s.wait_samples(mark + int(0.7 * RATE))
        self.assertAlmostEqual(pitch(x[mark + int(0.2 * RATE) :]), hz(78), delta=0.5)
        self.assertEqual(self.s.status(), sounding_at(78))
        self.assertEqual(self.s.service_pid(), pid)

        # When a third client stops it, the output falls to exact zero and
        # the service ends on its own.
        r = self.s.drive("stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.s.wait_gone(pid), "the silent service did not end")
        x = self.s.samples()
        self.assertGreater(len(x), mark + RATE)
        tail = x[-int(0.1 * RATE) :]
        self.assertEqual(float(abs(tail).max()), 0.0)
        self.assertFalse(os.path.exists(self.s.socket))

    def test_a_killed_client_leaves_the_tone_sounding(self):
        # tonwick killed with SIGKILL while the tone sounds (the drive's "die").
        start = len(self.s.samples())
        r = self.s.drive("set", "15000", "die")
        self.assertEqual(r.returncode, -signal.SIGKILL)
        x = self.s.wait_samples(start + int(0.7 * RATE))
        self.assertAlmostEqual(pitch(x[-int(0.4 * RATE) :]), hz(79), delta=0.5)


# ---- status and off ------------------------------------------------------------


class Commands(SpeakerCase):
    def test_status_and_off_find_and_stop_a_tone_left_sounding(self):
        pid = self.start_tone(15000)
        r = self.s.command("status")
        self.assertEqual((r.returncode, r.stdout), (0, sounding_at(79) + "\n"))
        r = self.s.command("off")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, f"silenced (it was {sounding_at(79)})\n")
        self.assertTrue(self.s.wait_gone(pid))
        self.assertEqual(self.s.status(), NO_SERVICE)

    def test_status_says_silent_while_a_client_holds_a_silent_speaker(self):
        p = subprocess.Popen(
            [os.path.join(BUILD, "speaker-drive"), "hold"],
            env=self.s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
        self.assertEqual(p.stdout.readline(), b"ready\n")
        self.s.note_service()
        self.assertEqual(self.s.status(), "silent")
        self.assertEqual(self.s.command("off").stdout, "silent already\n")
        p.stdin.close()
        p.wait(5)

    def test_neither_command_starts_a_service(self):
        for name in ("status", "off"):
            r = self.s.command(name)
            self.assertEqual((r.returncode, r.stdout), (0, "no speaker service is running\n"))
        self.assertFalse(os.path.exists(self.s.socket))
        self.assertEqual(self.s.serving_processes(), [])

    def test_usage_without_arguments_and_one_line_for_a_wrong_one(self):
        r = self.s.command()
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage: tonwick-speaker status", r.stderr)
        for args, named in ((("loud",), "loud"), (("status", "extra"), "extra"),
                            (("--serve", "--ready-fd", "x"), "x")):
            r = self.s.command(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            self.assertIn(f"'{named}'", r.stderr)


# ---- a service that is a good citizen ----------------------------------------------


class Hygiene(SpeakerCase):
    def test_captured_output_returns_at_once(self):
        # Given: the service's start is inside the capture. The pipes close as
        # soon as the client ends, since the service holds no copy of them.
        started = time.monotonic()
        r = subprocess.run(
            [os.path.join(BUILD, "speaker-drive"), "set", "15000"],
            env=self.s.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5,
        )
        self.s.note_service()
        self.assertEqual(r.returncode, 0)
        self.assertLess(time.monotonic() - started, 3)
        started = time.monotonic()
        out_text = subprocess.run(
            f"echo \"$('{BUILD}/tonwick-speaker' status)\" | cat",
            shell=True, env=self.s.env, capture_output=True, text=True, timeout=5,
        ).stdout
        self.assertEqual(out_text.strip(), sounding_at(79))
        self.assertLess(time.monotonic() - started, 3)

    def test_the_service_is_detached_and_inherits_nothing(self):
        # An inheritable pipe and an ignored signal in the client's process.
        keep_r, keep_w = os.pipe()
        os.set_inheritable(keep_w, True)

        def ignore_usr1():
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)

        r = subprocess.run(
            [os.path.join(BUILD, "speaker-drive"), "set", "15000"],
            env=self.s.env, pass_fds=(keep_w,), preexec_fn=ignore_usr1,
            capture_output=True, timeout=10, cwd=self.s.root,
        )
        os.close(keep_w)
        pid = self.s.note_service()
        self.assertEqual(r.returncode, 0)
        self.assertIsNotNone(pid)
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), "/")
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        pipe_inode = os.fstat(keep_r).st_ino
        held = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        self.assertNotIn(f"pipe:[{pipe_inode}]", held)
        # A session of its own, with no terminal.
        self.assertNotEqual(os.getsid(pid), os.getsid(0))
        with open(f"/proc/{pid}/stat") as f:
            self.assertEqual(f.read().split(")")[-1].split()[4], "0")  # tty_nr
        # Only what the service itself ignores: SIGHUP and SIGPIPE.
        with open(f"/proc/{pid}/status") as f:
            ignored = [l for l in f if l.startswith("SigIgn:")][0].split()[1]
        self.assertEqual(int(ignored, 16), (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGPIPE - 1)))
        # The pipe reads end of file: no process kept its write end.
        os.set_blocking(keep_r, False)
        self.assertEqual(os.read(keep_r, 1), b"")
        os.close(keep_r)

    def test_a_client_started_with_fds_0_to_2_closed_works(self):
        def close_standard_fds():
            for fd in (0, 1, 2):
                os.close(fd)

        r = subprocess.run(
            [os.path.join(BUILD, "speaker-drive"), "set", "15000"],
            env=self.s.env, preexec_fn=close_standard_fds, timeout=10,
        )
        self.s.note_service()
        self.assertEqual(r.returncode, 0)
        pid = self.s.service_pid()
        for fd in (0, 1, 2):
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/{fd}"), "/dev/null")
        self.assert_state_kept(79)

    def test_refuses_to_run_setuid(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to make a setuid copy")
        copy_dir = tempfile.mkdtemp(prefix="tw-suid-")
        self.addCleanup(shutil.rmtree, copy_dir, True)
        os.chmod(copy_dir, 0o755)
        copy = os.path.join(copy_dir, "tonwick-speaker")
        shutil.copy(os.path.join(BUILD, "tonwick-speaker"), copy)
        os.chown(copy, NOBODY, NOBODY)
        os.chmod(copy, 0o4755)
        r = subprocess.run([copy, "status"], env=self.s.env, capture_output=True, text=True, timeout=5)
        if "refusing" not in r.stderr and r.returncode == 0:
            raise unittest.SkipTest("setuid bits have no effect here (nosuid mount)")
        self.assertEqual(r.returncode, 1)
        self.assertIn("refusing to run with set-user or set-group ids", r.stderr)


# ---- where the socket may live ----------------------------------------------------


class Paths(SpeakerCase):
    def refused(self, xdg, says):
        self.s.env["XDG_RUNTIME_DIR"] = xdg
        for run in (self.s.drive, self.s.command):
            r = run("status") if run == self.s.command else run()
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn(says, r.stderr)
        self.assertEqual(self.s.serving_processes(), [])

    def test_an_open_runtime_dir_is_refused_not_repaired(self):
        os.chmod(self.s.root, 0o755)
        self.refused(self.s.root, f"XDG_RUNTIME_DIR {self.s.root} is open to group or others (mode 0755)")
        self.assertEqual(stat.S_IMODE(os.stat(self.s.root).st_mode), 0o755)

    def test_a_relative_runtime_dir_is_refused(self):
        self.refused("relative/dir", "XDG_RUNTIME_DIR relative/dir is not an absolute path")

    def test_a_symlinked_runtime_dir_is_refused(self):
        link = self.s.root + "/link"
        os.mkdir(self.s.root + "/real", 0o700)
        os.symlink(self.s.root + "/real", link)
        self.refused(link, "is a symbolic link")

    def test_an_over_long_socket_path_is_refused(self):
        deep = self.s.root
        while len(deep + "/tonwick/speaker") < 108:
            deep += "/deeper-and-deeper"
            os.mkdir(deep, 0o700)
        self.refused(deep, "the speaker socket path is too long")

    def test_the_directory_is_made_private(self):
        self.start_tone()
        self.assertEqual(stat.S_IMODE(os.lstat(self.s.dir).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.lstat(self.s.socket).st_mode), 0o600)
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.s.socket).st_mode))


# ---- what a dead service leaves ---------------------------------------------------


class Stale(SpeakerCase):
    def test_a_socket_left_by_a_killed_service_is_replaced(self):
        old = self.start_tone(15000)
        os.kill(old, signal.SIGKILL)
        self.assertTrue(self.s.wait_gone(old))
        self.assertTrue(stat.S_ISSOCK(os.lstat(self.s.socket).st_mode))
        # The commands see no service, and leave the socket to the next start.
        self.assertEqual(self.s.status(), NO_SERVICE)
        self.assertTrue(os.path.exists(self.s.socket))

        r = self.s.drive("in", "61")
        self.assertEqual(r.returncode, 0, r.stderr)
        new = self.s.service_pid()
        self.assertNotIn(new, (None, old))
        self.assertEqual(self.s.serving_processes(), [new])
        # The new service starts silent: the killed one's tone died with it.
        self.assertEqual(int(r.stdout.split()[1], 16) & 0x03, 0)

    def test_something_else_at_the_socket_path_is_left_alone(self):
        os.mkdir(self.s.dir, 0o700)
        with open(self.s.socket, "w") as f:
            f.write("not a socket\n")
        r = self.s.drive("set", "15000", timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"{self.s.socket} is there and is not a socket; it is left alone", r.stderr)
        with open(self.s.socket) as f:
            self.assertEqual(f.read(), "not a socket\n")
        self.assertTrue(wait_for(lambda: self.s.serving_processes() == [], 3))


# ---- starting ------------------------------------------------------------------------


class Race(SpeakerCase):
    def test_many_clients_starting_at_once_get_one_service(self):
        drive = os.path.join(BUILD, "speaker-drive")
        clients = [
            subprocess.Popen([drive, "set", "15000", "in", "61"], env=self.s.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(16)
        ]
        for p in clients:
            out_text, err = p.communicate(timeout=20)
            self.assertEqual(p.returncode, 0, err)
            self.assertEqual(out_text.split()[0], b"ready")
        pid = self.s.note_service()
        self.assertEqual(self.s.serving_processes(), [pid])
        # Sixteen programs that load the counter at once may interleave its
        # low and high bytes, as they would on a PC (one flip-flop for all):
        # the count they leave is anyone's, and the flip-flop may wait for a
        # high byte. A tone started anew writes the control word, which
        # resets it: one program alone then loads the count right, on the
        # same service.
        r = self.s.drive("stop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start_tone(15000)
        self.assertEqual(self.s.service_pid(), pid)
        self.assert_state_kept(79)

    def fake_service(self, script):
        """A copy of speaker-drive beside a fake tonwick-speaker."""
        d = tempfile.mkdtemp(prefix="tw-fake-")
        self.addCleanup(shutil.rmtree, d, True)
        shutil.copy(os.path.join(BUILD, "speaker-drive"), d)
        fake = os.path.join(d, "tonwick-speaker")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho $$ > '%s/fake.pid'\n%s\n" % (d, script))
        os.chmod(fake, 0o755)
        return d

    def kill_fake(self, d):
        try:
            with open(os.path.join(d, "fake.pid")) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass

    def test_a_service_that_dies_before_ready_fails_at_once(self):
        d = self.fake_service("kill -9 $$")
        started = time.monotonic()
        r = subprocess.run([os.path.join(d, "speaker-drive")], env=self.s.env,
                           capture_output=True, text=True, timeout=15)
        self.assertEqual(r.returncode, 1)
        self.assertIn("the speaker service did not start: it ended before it was ready", r.stderr)
        self.assertLess(time.monotonic() - started, 3)

    def test_a_failure_report_reaches_the_client(self):
        d = self.fake_service("printf 'Eno audio device: made up\\n' >&3")
        r = subprocess.run([os.path.join(d, "speaker-drive")], env=self.s.env,
                           capture_output=True, text=True, timeout=15)
        self.assertEqual((r.returncode, r.stderr), (1, "speaker-drive: no audio device: made up\n"))

    def test_a_service_that_never_reports_is_given_up_on(self):
        d = self.fake_service("exec sleep 60")
        self.addCleanup(self.kill_fake, d)
        started = time.monotonic()
        r = subprocess.run([os.path.join(d, "speaker-drive")], env=self.s.env,
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn("did not report within 5 s", r.stderr)
        self.assertLess(time.monotonic() - started, 8)

    def test_no_audio_device_is_reported_before_anything_is_bound(self):
        self.s.env["SDL_AUDIODRIVER"] = "no-such-driver"
        started = time.monotonic()
        r = self.s.drive()
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("speaker-drive: no audio device: "), r.stderr)
        self.assertLess(time.monotonic() - started, 3)
        self.assertFalse(os.path.exists(self.s.socket))
        # The service that found no device may take a moment to be gone (an
        # ASan build checks for leaks as it ends).
        self.assertTrue(wait_for(lambda: self.s.serving_processes() == [], 3),
                        self.s.serving_processes())


# ---- who may talk to it -------------------------------------------------------------


class Peer(SpeakerCase):
    def test_another_user_is_cut_off_by_the_credential_check(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root to run a client as another user")
        self.start_tone(15000)
        # Everything opened to the world, so that only the check stands.
        os.chmod(self.s.root, 0o711)
        os.chmod(self.s.dir, 0o711)
        os.chmod(self.s.socket, 0o777)
        r_fd, w_fd = os.pipe()
        child = os.fork()
        if child == 0:
            os.close(r_fd)
            verdict = b"?"
            try:
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(3)
                s.connect(self.s.socket)  # the socket's mode lets it in
                try:
                    s.sendall(hello() + out(0x61, 0x00))
                    verdict = b"C" if closed_by_peer(s) else b"A"
                except (BrokenPipeError, ConnectionResetError):
                    verdict = b"C"
            except Exception as e:  # noqa: BLE001 - reported to the parent
                verdict = ("E" + str(e)).encode()
            os.write(w_fd, verdict)
            os._exit(0)
        os.close(w_fd)
        verdict = os.read(r_fd, 200)
        os.close(r_fd)
        os.waitpid(child, 0)
        self.assertEqual(verdict, b"C", "the other user's client was not cut off")
        os.chmod(self.s.socket, 0o600)
        os.chmod(self.s.dir, 0o700)
        os.chmod(self.s.root, 0o700)
        self.assert_state_kept(79)


# ---- what a bad peer can do ---------------------------------------------------------


class Messages(SpeakerCase):
    def setUp(self):
        super().setUp()
        self.start_tone(15000)
        # A well-behaved client connected throughout: it must not notice.
        self.bystander = self.s.connect()
        self.addCleanup(self.bystander.close)

    def assert_unharmed(self):
        self.bystander.sendall(inp(0x61))
        reply = recv_exact(self.bystander, 3)
        self.assertEqual(reply[:2], bytes([VERSION, VALUE]))
        self.assertEqual(reply[2] & 0x03, 0x03)
        self.assert_state_kept(79)

    def test_bad_streams_drop_only_their_peer(self):
        # Each case ends with a write that would silence the speaker if the
        # bad message had not cut its sender off.
        silence = out(0x61, 0x00)
        cases = {
            "garbage": b"\xde\xad\xbe\xef" + silence,
            "the old version's hello": bytes([1, HELLO]) + silence,
            "a later version": bytes([VERSION + 1, HELLO, 1]) + silence,
            "hello holding neither 0 nor 1": bytes([VERSION, HELLO, 2]) + silence,
            "no hello": silence,
            "unknown type": hello() + bytes([VERSION, 0x7F]) + silence,
            "service's message": hello() + bytes([VERSION, VALUE, 0]) + silence,
            "service's busy": hello() + bytes([VERSION, BUSY]) + silence,
            "unknown port": hello() + out(0x40, 0x00) + silence,
            "counter 0 control word": hello() + out(0x43, 0x36) + silence,
            "read from port 43h": hello() + inp(0x43) + silence,
            "second hello": hello() + hello() + silence,
            "one byte too many": hello() + out(0x61, 0x03) + b"\x00" + silence,
        }
        for name, data in cases.items():
            with self.subTest(name):
                s = self.s.connect(greet=False)
                try:
                    s.sendall(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertTrue(closed_by_peer(s), "the bad peer was not cut off")
                s.close()
                self.assert_unharmed()

    def test_half_a_message_then_close_changes_nothing(self):
        s = self.s.connect()
        s.sendall(out(0x61, 0x00)[:3])
        s.close()
        time.sleep(0.2)
        self.assert_unharmed()

    def test_a_client_that_never_speaks_is_cut_off(self):
        s = self.s.connect(greet=False)
        started = time.monotonic()
        self.assertTrue(closed_by_peer(s, timeout=5))
        self.assertLess(time.monotonic() - started, 4)
        self.assert_unharmed()

    def test_a_flood_keeps_memory_bounded(self):
        pid = self.s.service_pid()
        before = vm_rss_kb(pid)
        s = self.s.connect()
        # 200000 valid writes of the count already loaded: the pitch stays.
        chunk = (out(0x42, 79) + out(0x42, 0)) * 1000
        for _ in range(100):
            s.sendall(chunk)
        # A round trip: the service has worked through all of it.
        s.sendall(inp(0x61))
        s.settimeout(30)
        self.assertEqual(recv_exact(s, 3)[:2], bytes([VERSION, VALUE]))
        s.close()
        # Reads whose answers are never read: once the answers have filled
        # the socket, the service cuts the peer off rather than hold them.
        # Nothing here reads them: reading would make room for more.
        g = self.s.connect()
        sent, cut_off = flood_unread(g, inp(0x61) * 1000, timeout=10)
        self.assertTrue(cut_off, f"still connected after {sent} bytes")
        self.assertGreater(unread_bytes(g), 0, "the service sent no answers")
        g.close()
        self.assertLess(vm_rss_kb(pid) - before, 4096)
        self.assert_unharmed()


# ---- signals and a lost socket ----------------------------------------------------------


class Signals(SpeakerCase):
    def test_sigterm_silences_and_removes_the_socket(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                pid = self.start_tone(15000)
                os.kill(pid, sig)
                self.assertTrue(self.s.wait_gone(pid, 3))
                self.assertFalse(os.path.exists(self.s.socket))
                self.assertEqual(self.s.status(), NO_SERVICE)

    def test_the_next_run_recovers_after_sigkill(self):
        pid = self.start_tone(15000)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(self.s.wait_gone(pid))
        self.start_tone(15110)
        self.assertEqual(self.s.status(), sounding_at(78))

    def test_a_client_keeps_going_when_its_service_is_killed(self):
        p = subprocess.Popen(
            [os.path.join(BUILD, "speaker-drive"), "set", "15000", "sleep", "800", "set", "15110"],
            env=self.s.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        self.assertEqual(p.stdout.readline(), b"ready\n")
        pid = self.s.note_service()
        wait_for(lambda: self.s.status().startswith("sounding"), 2)
        os.kill(pid, signal.SIGKILL)
        p.communicate(timeout=15)
        self.assertEqual(p.returncode, 0)
        # It started a new service, found the speaker off and started the tone.
        self.assertNotEqual(self.s.note_service(), pid)
        self.assertEqual(self.s.status(), sounding_at(78))

    def test_a_deleted_socket_ends_the_service(self):
        pid = self.start_tone(15000)
        os.unlink(self.s.socket)
        self.assertTrue(self.s.wait_gone(pid, 3), "a service nobody can reach went on sounding")

    def test_a_replaced_socket_ends_the_service_and_stays(self):
        pid = self.start_tone(15000)
        os.unlink(self.s.socket)
        with open(self.s.socket, "w") as f:
            f.write("someone else's\n")
        self.assertTrue(self.s.wait_gone(pid, 3))
        with open(self.s.socket) as f:
            self.assertEqual(f.read(), "someone else's\n")


# ---- ending when nobody needs it ----------------------------------------------------------


class Idle(SpeakerCase):
    def test_a_silent_service_with_a_client_stays_and_ends_after_it(self):
        p = subprocess.Popen(
            [os.path.join(BUILD, "speaker-drive"), "set", "15000", "stop", "hold"],
            env=self.s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
        self.assertEqual(p.stdout.readline(), b"ready\n")
        pid = self.s.note_service()
        time.sleep(2)
        self.assertTrue(alive(pid), "the service ended under a connected client")
        p.stdin.close()
        p.wait(5)
        self.assertTrue(self.s.wait_gone(pid, 3))
        self.assertFalse(os.path.exists(self.s.socket))
        with open(os.path.join(self.s.dir, "speaker.pid")) as f:
            self.assertEqual(f.read(), "")

    def test_a_connection_that_never_speaks_does_not_keep_it(self):
        pid = self.start_tone(15000)
        s = self.s.connect(greet=False)
        self.addCleanup(s.close)
        r = self.s.drive("stop")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(self.s.wait_gone(pid, 5))

    def test_a_command_connected_does_not_keep_it(self):
        # A client that greets holding nothing, as `status` and `off` do,
        # stays connected while the speaker falls silent: the service ends
        # all the same, about a second later, and cuts it off.
        pid = self.start_tone(15000)
        s = self.s.connect(holds=0)
        self.addCleanup(s.close)
        started = time.monotonic()
        r = self.s.drive("stop")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(self.s.wait_gone(pid, 2.5), "a command's connection kept a silent service")
        self.assertTrue(closed_by_peer(s, timeout=1))
        self.assertGreater(time.monotonic() - started, 0.5, "it did not linger for its next client")

    def test_a_sounding_service_without_clients_stays(self):
        pid = self.start_tone(15000)
        time.sleep(2)
        self.assertTrue(alive(pid))
        self.assert_state_kept(79)


# ---- the real program in a terminal --------------------------------------------------------


class Tonwick(SpeakerCase):
    def setUp(self):
        super().setUp()
        self.program = os.path.join(BUILD, "tonwick")
        if not os.access(self.program, os.X_OK) or shutil.which("tmux") is None:
            raise unittest.SkipTest("tonwick or tmux is not there")
        self.runs = 0

    def start(self):
        """tonwick in a terminal of its own, at its title."""
        self.runs += 1
        pane = ProgramRun("tw-%s-%d" % (os.path.basename(self.s.root), self.runs), self.program,
                          self.s.env, os.path.join(self.s.root, "run%d" % self.runs))
        self.addCleanup(pane.close)
        self.assertIn("Press any key", pane.wait_for_text("Press any key"))
        return pane

    def begin(self):
        """A run with its title dismissed: the tone sounds."""
        pane = self.start()
        pane.send_keys("Space")
        self.assertIn("Use < and >", pane.wait_for_text("Use < and >", 5))
        return pane

    def exit_status(self, pane):
        status = pane.exit_status()
        if status is None:
            self.fail("tonwick did not end")
        return status

    def test_enter_leaves_the_tone_and_a_later_esc_silences_it(self):
        pane = self.begin()
        pane.send_keys("Enter")
        self.assertEqual(self.exit_status(pane), 0)
        pid = self.s.note_service()
        self.assertEqual(self.s.status(), sounding_at(79))

        # The next run's title: the tone goes on, from the same service.
        pane = self.start()
        self.assertEqual(self.s.status(), sounding_at(79))
        self.assertEqual(self.s.service_pid(), pid)
        pane.send_keys("Space")
        self.assertIn("Use < and >", pane.wait_for_text("Use < and >", 5))
        pane.send_keys("Escape")
        self.assertEqual(self.exit_status(pane), 0)
        self.assertTrue(self.s.wait_gone(pid), "the service outlived a silent speaker")

    def test_a_closed_terminal_or_a_signal_leaves_the_tone_sounding(self):
        # A closed terminal: tonwick ends as by a break.
        pane = self.begin()
        self.assertEqual(self.s.status(), sounding_at(79))
        pid = self.s.note_service()
        pane.hang_up()
        self.assertEqual(self.exit_status(pane), 255)
        self.assertEqual(self.s.status(), sounding_at(79))

        # SIGTERM to tonwick while it runs.
        pane = self.begin()
        running = pane.programs("tonwick")
        self.assertEqual(len(running), 1)
        os.kill(running[0], signal.SIGTERM)
        self.assertEqual(self.exit_status(pane), 255)
        self.assertEqual(self.s.status(), sounding_at(79))
        self.assertEqual(self.s.service_pid(), pid)


def main():
    return build_dir_main(sys.modules[__name__], needs_numpy=("Sound",))


if __name__ == "__main__":
    sys.exit(main())
