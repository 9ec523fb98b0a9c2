#!/usr/bin/env python3
"""The speaker service in the real audio stack: private PulseAudio and
PipeWire servers with null sinks, and what reaches the sink's monitor.

The service plays with SDL's ordinary choice of driver (SDL_AUDIODRIVER is
not set), as it does on a user's desktop. Each test starts its own server
in a runtime directory of its own, so the groups may run side by side, and
ends every process it started.

    sound_server_test.py BUILD_DIR GROUP

GROUP is one of the test classes below. Exits 77 (skipped) when a server
cannot be started here.
"""

import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from test_groups import SKIP, find_group, run_group  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402
from sound_servers import PipeWire, PulseAudio, ServerError, SoundServer  # noqa: E402
from speaker_service import (  # noqa: E402
    BUSY, BUSY_TEXT, NO_SERVICE, VERSION, Speaker, hello, hz, no_answer, recv_to_end, retrying_at,
    sounding_at, wait_for)
from tmux_pane import ProgramRun  # noqa: E402

try:
    import tone_measure  # numpy
except ImportError:
    tone_measure = None

BUILD = None

# SDL's pulse driver keeps a few small blocks of the client library's (from
# its hotplug thread) until the process ends. They are bounded, and they are
# not Tonwick's: LeakSanitizer is told to leave them out.
CLIENT_LIBRARY_LEAKS = ("libpulse.so", "libpulsecommon")

# The renderer's square swings between -0.25 and +0.25 (synth.h): its
# fundamental, a sine of 4/pi times that, is what a sink passes at full
# volume.
LEVEL_DBFS = 20 * math.log10(4 / math.pi * 0.25)

# Every way out of a wait on the service, with room for a loaded machine.
SLACK = 1.0


def figure(text):
    """A measured figure, printed for the log."""
    print("  figure: " + text, flush=True)


class ServerCase(unittest.TestCase):
    """A private sound server of `server_kind` with its null sink at
    `rate`, and the user's speaker on it."""

    server_kind = PulseAudio
    rate = 48000

    def setUp(self):
        missing = sound_servers.missing_programs(self.server_kind)
        if missing:
            raise unittest.SkipTest("not installed: " + ", ".join(missing))
        self.server = self.server_kind(self.rate)
        self.addCleanup(self.server.close)
        try:
            self.server.start()
        except ServerError as e:
            raise unittest.SkipTest("%s cannot start here: %s" % (self.server.kind, e))
        self.s = Speaker(BUILD, driver=None, root=self.server.root, env=self.server.env,
                         suppressions=CLIENT_LIBRARY_LEAKS)
        self.addCleanup(self.s.cleanup)
        self.runs = 0

    # ---- the tone ------------------------------------------------------------

    def start_tone(self, hertz=15000):
        return self.s.start_tone(hertz)

    def wait_status(self, expected, timeout):
        """Polls `tonwick-speaker status` until it prints `expected`; the last."""
        said = [None]

        def says():
            said[0] = self.s.status()
            return said[0] == expected

        wait_for(says, timeout, step=0.05)
        return said[0]

    def assert_tone_arrives(self, recording, since, divisor, within):
        """The tone reaches the monitor within `within` s of `since`, at
        1193181 / divisor; the time it took."""
        wait_for(lambda: recording.first_sound(since) is not None, within + 3 * SLACK)
        arrived = recording.first_sound(since)
        self.assertIsNotNone(arrived, "no tone at the monitor %.1f s on" % (within + 3 * SLACK))
        # The divisor's pitch, its neighbours being 190 Hz away. Finer
        # figures are the Figures groups' to check: a server may glitch as
        # it moves or restarts a stream, and half a second shows little.
        x = recording.wait_frames(int(0.8 * self.rate), since=arrived)[int(0.3 * self.rate):]
        measured = tone_measure.pitch(x, self.rate)  # the strongest tone, wherever it is
        self.assertAlmostEqual(measured, hz(divisor), delta=5, msg="silent gaps (start, length): %s" % (
            tone_measure.silent_gaps(x)))
        self.assertLessEqual(arrived - since, within, "the tone came back after %.2f s" % (arrived - since))
        return arrived - since

    def command_within(self, name, seconds):
        """`tonwick-speaker NAME`, which must be done within `seconds`."""
        started = time.monotonic()
        try:
            r = self.s.command(name, timeout=seconds + 5)
        except subprocess.TimeoutExpired:
            self.fail("tonwick-speaker %s hung for %.0f s" % (name, seconds + 5))
        took = time.monotonic() - started
        self.assertLess(took, seconds, "tonwick-speaker %s took %.1f s: %r" % (name, took, r))
        return r

    # ---- tonwick in a terminal ---------------------------------------------------

    def tonwick(self, env=None):
        """tonwick started in a terminal of its own."""
        self.runs += 1
        run = ProgramRun("tws-%s-%d" % (os.path.basename(self.s.root), self.runs),
                         self.s.program("tonwick"), env or self.s.env,
                         os.path.join(self.s.root, "run%d" % self.runs))
        self.addCleanup(run.close)
        return run

    def tonwick_at_the_keys(self):
        """A tonwick past its title: the tone sounds at divisor 79."""
        run = self.tonwick()
        self.assertIn("Press any key", run.wait_for_text("Press any key"), run.stderr())
        run.send_keys("Space")
        self.assertIn("Use < and >", run.wait_for_text("Use < and >", 5))
        self.assertEqual(self.wait_status(sounding_at(79), 2), sounding_at(79))
        self.s.note_service()
        return run

    def key(self, run, key, within):
        """Types one key and waits until tonwick has read it; how long
        that took. Keys are read only between the handling of others, so
        the wait for a key is the handling time of the one before."""
        started = time.monotonic()
        run.send_keys(key)
        read = wait_for(lambda: run.pending_input() == 0, within + 5 * SLACK, step=0.01)
        took = time.monotonic() - started
        self.assertTrue(read, "tonwick did not read a key for %.1f s" % took)
        return took


def continue_if_there(pid):
    if processes.alive(pid):
        os.kill(pid, signal.SIGCONT)


# ---- the tone at the sink: pitch, false tones, level ------------------------------


class Figures(ServerCase):
    """Four seconds of each tone from the null sink's monitor. The service
    renders at the sink's own rate, so nothing resamples it: the same
    figures hold at 48000 and 44100 Hz."""

    def test_the_tone_at_the_sink(self):
        recording = self.server.record()
        for divisor, hertz in ((79, 15000), (1194, 999)):
            with self.subTest(divisor=divisor):
                r = self.s.drive("set", str(hertz))
                self.assertEqual(r.returncode, 0, r.stderr)
                set_at = time.monotonic()
                # A moment for the new pitch to reach the sink, then four seconds.
                x = recording.wait_frames(int(4.5 * self.rate), since=set_at)
                x = x[int(0.5 * self.rate):int(4.5 * self.rate)]
                self.assertEqual(len(x), 4 * self.rate, "the monitor delivered too little")
                gaps = tone_measure.silent_gaps(x)
                tone = tone_measure.analyse(x, self.rate, hz(divisor))
                figure("%s, sink at %d Hz, divisor %d: pitch %.4f Hz (%+.4f), strongest false "
                       "tone %.1f dB at %.0f Hz, level %.2f dBFS, %d gaps" % (
                           self.server.kind, self.rate, divisor, tone.hz, tone.hz - hz(divisor),
                           tone.false_db, tone.false_hz, tone.level_dbfs, len(gaps)))
                self.assertEqual(gaps, [], "the stream ran dry: silent gaps (start, length)")
                self.assertAlmostEqual(tone.hz, hz(divisor), delta=0.01)
                self.assertLessEqual(tone.false_db, -100.0, "a false tone at %.0f Hz" % tone.false_hz)
                self.assertAlmostEqual(tone.level_dbfs, LEVEL_DBFS, delta=0.5)
        # The stream runs at the sink's rate: the server has nothing to resample.
        streams = self.server.sink_inputs()
        self.assertEqual(len(streams), 1, streams)
        self.assertIn(" %dHz" % self.rate, streams[0]["Sample Specification"], streams[0])


class PulseAudioAt48000(Figures):
    server_kind, rate = PulseAudio, 48000


class PulseAudioAt44100(Figures):
    server_kind, rate = PulseAudio, 44100


class PipeWireAt48000(Figures):
    server_kind, rate = PipeWire, 48000


class PipeWireAt44100(Figures):
    server_kind, rate = PipeWire, 44100


# ---- the server goes and comes back --------------------------------------------------


class Restart(ServerCase):
    def test_the_tone_comes_back_when_the_server_does(self):
        self.start_tone(15000)
        self.assert_tone_arrives(self.server.record(), time.monotonic() - 1, 79, 2)

        # Killed and started again: the tone returns at the model's pitch,
        # and meanwhile status says that nothing plays it.
        self.server.kill()
        self.assertEqual(self.wait_status(retrying_at(79), 0.5 + SLACK), retrying_at(79))
        back = self.server.restart()
        took = self.assert_tone_arrives(self.server.record(), back, 79, 2)
        figure("%s restarted: the tone back after %.2f s" % (self.server.kind, took))
        self.assertEqual(self.wait_status(sounding_at(79), 1), sounding_at(79))

        # Retuned while the server is gone: the model takes it, and the
        # tone returns at the new pitch.
        self.server.kill()
        self.assertEqual(self.wait_status(retrying_at(79), 0.5 + SLACK), retrying_at(79))
        r = self.s.drive("set", "15110")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.s.status(), retrying_at(78))
        back = self.server.restart()
        took = self.assert_tone_arrives(self.server.record(), back, 78, 2)
        figure("%s restarted after a retune: the tone back after %.2f s" % (self.server.kind, took))
        self.assertEqual(self.wait_status(sounding_at(78), 1), sounding_at(78))


class PulseAudioRestart(Restart):
    server_kind = PulseAudio


class PipeWireRestart(Restart):
    server_kind = PipeWire


# ---- the sinks: names, moves, suspension ---------------------------------------------


class Sinks(ServerCase):
    def test_the_stream_carries_its_name(self):
        self.start_tone(15000)
        streams = self.server.sink_inputs()
        self.assertEqual(len(streams), 1, streams)
        properties = streams[0]["Properties"]
        self.assertEqual(properties.get("application.name"), "Tonwick", properties)
        self.assertEqual(properties.get("media.name"), "PC speaker", properties)
        if isinstance(self.server, PipeWire):
            nodes = self.server.stream_nodes()
            self.assertEqual(len(nodes), 1, nodes)
            self.assertEqual(nodes[0].get("application.name"), "Tonwick", nodes[0])
            self.assertEqual(nodes[0].get("media.name"), "PC speaker", nodes[0])
            # PipeWire's own stream (PwOut), not one through its pulse server.
            self.assertNotEqual(nodes[0].get("client.api"), "pipewire-pulse", nodes[0])

    def test_the_tone_goes_on_when_its_sink_is_removed(self):
        self.server.add_sink("other")
        self.server.set_default_sink("other")
        self.start_tone(15000)
        # The server places the stream a moment after it takes it.
        wait_for(lambda: self.sink_of_the_stream() == "other", 2 * SLACK, step=0.02)
        self.assertEqual(self.sink_of_the_stream(), "other")
        recording = self.server.record(sound_servers.SINK)
        removed = time.monotonic()
        self.server.remove_sink("other")
        # The server moves the stream to the sink that is left.
        self.assert_tone_arrives(recording, removed, 79, 2)
        self.assertEqual(self.sink_of_the_stream(), sound_servers.SINK)
        self.assertEqual(self.wait_status(sounding_at(79), 2), sounding_at(79))

    def test_the_tone_follows_a_new_default_sink(self):
        self.start_tone(15000)
        self.server.add_sink("spare")
        recording = self.server.record("spare")
        changed = time.monotonic()
        self.server.set_default_sink("spare")
        self.assert_tone_arrives(recording, changed, 79, 2)
        self.assertEqual(self.sink_of_the_stream(), "spare")
        self.assertEqual(self.wait_status(sounding_at(79), 2), sounding_at(79))

    def sink_of_the_stream(self):
        streams = self.server.sink_inputs()
        self.assertEqual(len(streams), 1, streams)
        for name in self.server.sinks():
            if self.server.sink_index(name) == streams[0]["Sink"]:
                return name
        return None

    def test_the_tone_goes_on_after_the_sink_is_suspended(self):
        self.start_tone(15000)
        self.server.suspend_sink(sound_servers.SINK, True)
        time.sleep(0.5)  # suspended for a while, as by an idle timer
        resumed = time.monotonic()
        self.server.suspend_sink(sound_servers.SINK, False)
        # A recorder of its own after the resume: PipeWire's suspension
        # silences the recorders that were there before.
        self.assert_tone_arrives(self.server.record(), resumed, 79, 2)
        self.assertEqual(self.s.status(), sounding_at(79))

    def test_a_suspended_sink_does_not_hold_the_service_when_it_ends(self):
        # Each way of ending the tone, with the sink suspended under it:
        # the service ends within about a second, and the next start is
        # not kept waiting for it.
        for way in ("off", "SIGTERM", "ESC"):
            with self.subTest(way):
                try:
                    self.end_while_suspended(way)
                finally:
                    # Whatever happened, the next way starts afresh.
                    self.server.pactl("suspend-sink", sound_servers.SINK, "0", check=False)
                    processes.end(self.s.serving_processes())

    def end_while_suspended(self, way):
        run = self.tonwick_at_the_keys() if way == "ESC" else None
        if run is None:
            self.start_tone(15000)
        pid = self.s.note_service()
        self.server.suspend_sink(sound_servers.SINK, True)
        time.sleep(0.3)  # long enough for the stream to stall
        ended = time.monotonic()
        if way == "ESC":
            run.send_keys("Escape")
            self.assertEqual(run.exit_status(2 + SLACK), 0, run.stderr())
        elif way == "off":
            r = self.s.command("off")
            self.assertEqual((r.returncode, r.stdout), (0, "silenced (it was %s)\n" % sounding_at(79)))
        else:
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(self.s.wait_gone(pid, 1.5 + SLACK), "the service hangs on its device")
        figure("%s, %s with the sink suspended: the service ended after %.2f s" % (
            self.server.kind, way, time.monotonic() - ended))
        # The next start, the sink still suspended, is not kept waiting.
        started = time.monotonic()
        r = self.s.drive("in", "61", timeout=20)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 2 + SLACK)


class PulseAudioSinks(Sinks):
    server_kind = PulseAudio

    def test_a_pipewire_for_video_only_leaves_the_tone_to_pulseaudio(self):
        # PipeWire's socket is there, but PipeWire has no audio sink: the
        # service plays through PulseAudio, and without a long wait.
        self.server.start_video_pipewire()
        recording = self.server.record()
        since = time.monotonic()
        self.start_tone(15000)
        self.assert_tone_arrives(recording, since, 79, 1 + SLACK)
        streams = self.server.sink_inputs()
        self.assertEqual([s["Properties"].get("application.name") for s in streams], ["Tonwick"])


class PipeWireSinks(Sinks):
    server_kind = PipeWire


# ---- a service that does not answer ------------------------------------------------


class Stopped(ServerCase):
    """The service stopped by SIGSTOP: nothing may hang on it, and nothing
    may claim what it did not do."""

    def stop_service(self):
        pid = self.s.note_service()
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(continue_if_there, pid)
        wait_for(lambda: processes.state(pid) == "T", 2)
        return pid

    def test_commands_and_a_new_tonwick_give_up_on_it_with_a_reason(self):
        self.start_tone(15000)
        pid = self.stop_service()
        for name in ("status", "off"):
            with self.subTest(name):
                r = self.command_within(name, 1.5 + SLACK)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (
                    1, "", "tonwick-speaker: %s; the tone may still sound\n" % no_answer(pid)))
        run = self.tonwick()
        started = time.monotonic()
        status = run.exit_status(2 + SLACK)
        self.assertEqual((status, run.stderr()), (1, "tonwick: %s\n" % no_answer(pid)),
                         "tonwick ran on after %.1f s" % (time.monotonic() - started))
        os.kill(pid, signal.SIGCONT)
        self.assertEqual(self.wait_status(sounding_at(79), 2 + SLACK), sounding_at(79))

    def test_tonwick_keeps_its_keys_and_retunes_once_it_answers_again(self):
        run = self.tonwick_at_the_keys()
        pid = self.stop_service()
        # Six steps up while the service is stopped: each key is handled
        # within about a second, and the screen stays.
        waits = [self.key(run, ">", 1 + SLACK) for _ in range(6)]
        figure("keys while the service is stopped: read after %s s" % ", ".join(
            "%.2f" % w for w in waits))
        # The first key only shows how long it took to send; each later one
        # waited for the handling of the key before it.
        for took in waits[1:]:
            self.assertLess(took, 1 + SLACK)
        self.assertIn("Use < and >", run.text())
        # Once it answers again, the keys retune it again. Five more: 11
        # steps in all, 15110 Hz, the first pitch that differs.
        os.kill(pid, signal.SIGCONT)
        self.assertEqual(self.wait_status(sounding_at(79), 1 + SLACK), sounding_at(79))
        for _ in range(5):
            self.key(run, ">", 1 + SLACK)
        self.assertEqual(self.wait_status(sounding_at(78), 1 + SLACK), sounding_at(78))
        run.send_keys("Escape")
        self.assertEqual(run.exit_status(2 + SLACK), 0, run.stderr())
        self.assertEqual(run.stderr(), "")
        self.assertTrue(self.s.wait_gone(pid, 2.5 + SLACK))

    def test_esc_says_the_speaker_could_not_be_reached(self):
        run = self.tonwick_at_the_keys()
        pid = self.stop_service()
        started = time.monotonic()
        run.send_keys("Escape")
        status = run.exit_status(2 + SLACK)
        self.assertIsNotNone(status, "tonwick did not end %.1f s after ESC" % (time.monotonic() - started))
        self.assertEqual((status, run.stderr()), (
            1, "tonwick: the speaker could not be reached: the tone may still sound "
               "(tonwick-speaker status tells)\n"))
        # The screen stays as it was; the line came after it, on stderr.
        self.assertIn("Use < and >", run.text())
        os.kill(pid, signal.SIGCONT)
        r = self.s.command("status")
        self.assertEqual(r.returncode, 0, r.stderr)


# ---- no room ----------------------------------------------------------------------


class Crowd(ServerCase):
    def test_a_full_service_says_it_is_busy(self):
        self.start_tone(15000)
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(32):
            clients.append(self.s.connect(holds=1))
        # One more: busy instead of welcome, then the end of the connection.
        extra = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        extra.settimeout(3)
        extra.connect(self.s.socket)
        try:
            extra.sendall(hello(0))
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.assertEqual(recv_to_end(extra), bytes([VERSION, BUSY]))
        extra.close()
        for name in ("status", "off"):
            with self.subTest(name):
                r = self.command_within(name, 1 + SLACK)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "tonwick-speaker: %s\n" % BUSY_TEXT))
        run = self.tonwick()
        self.assertEqual((run.exit_status(1 + SLACK), run.stderr()), (1, "tonwick: %s\n" % BUSY_TEXT))
        # Room again: served as ever.
        clients.pop().close()
        self.assertEqual(self.wait_status(sounding_at(79), 1 + SLACK), sounding_at(79))

    def test_a_full_listen_queue_does_not_hang_a_client(self):
        pid = self.start_tone(15000)
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(continue_if_there, pid)
        queued = []
        self.addCleanup(lambda: [c.close() for c in queued])
        while True:
            c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(self.s.socket)
            except BlockingIOError:
                c.close()
                break
            queued.append(c)
            self.assertLess(len(queued), 1000, "the listen queue never filled")
        started = time.monotonic()
        r = self.command_within("status", 1.5 + SLACK)
        self.assertEqual((r.returncode, r.stderr),
                         (1, "tonwick-speaker: %s; the tone may still sound\n" % no_answer(pid)))
        run = self.tonwick()
        self.assertEqual((run.exit_status(2 + SLACK), run.stderr()), (1, "tonwick: %s\n" % no_answer(pid)))
        os.kill(pid, signal.SIGCONT)
        self.assertEqual(self.wait_status(sounding_at(79), 3 + SLACK), sounding_at(79))


# ---- ending when nobody needs it ---------------------------------------------------


class Linger(ServerCase):
    def test_status_polled_often_does_not_keep_a_silent_service(self):
        p, line = self.s.popen_drive("set", "15000", "stop", "hold")
        self.assertEqual(line, b"ready\n")
        pid = self.s.note_service()
        polls = []
        done = threading.Event()

        def poll():
            while not done.is_set():
                polls.append(self.s.command("status").stdout.strip())
                done.wait(0.2)

        poller = threading.Thread(target=poll)
        poller.start()
        self.addCleanup(poller.join)
        self.addCleanup(done.set)
        # A holding client keeps the silent service, polled or not.
        time.sleep(2)
        self.assertTrue(processes.alive(pid), "the service ended under a holding client")
        p.stdin.close()
        p.wait(5)
        left = time.monotonic()
        self.assertTrue(self.s.wait_gone(pid, 2.5 + SLACK), "polling status kept a silent service")
        figure("a silent service polled every 0.2 s ended %.2f s after its last client" % (
            time.monotonic() - left))
        self.assertTrue(wait_for(lambda: polls[-1] == NO_SERVICE, 1 + SLACK))
        self.assertIn("silent", polls)


# ---- no device that plays ------------------------------------------------------------


class Devices(unittest.TestCase):
    def test_the_disk_driver_on_a_full_device_says_retrying(self):
        s = Speaker(BUILD, driver="disk")
        self.addCleanup(s.cleanup)
        s.env["SDL_DISKAUDIOFILE"] = "/dev/full"
        r = s.drive("set", "15000")
        self.assertEqual(r.returncode, 0, r.stderr)
        said = [None]

        def says():
            said[0] = s.status()
            return said[0] == retrying_at(79)

        wait_for(says, 0.5 + SLACK, step=0.05)
        self.assertEqual(said[0], retrying_at(79))

    def test_no_sound_server_at_all(self):
        # A user's runtime directory where no server runs, and no sound card.
        nothing = SoundServer()
        self.addCleanup(nothing.close)
        s = Speaker(BUILD, driver=None, root=nothing.root, env=nothing.env,
                    suppressions=CLIENT_LIBRARY_LEAKS)
        self.addCleanup(s.cleanup)
        run = ProgramRun("tws-%s" % os.path.basename(nothing.root), s.program("tonwick"), s.env,
                         os.path.join(nothing.root, "run"))
        self.addCleanup(run.close)
        self.assertEqual(run.exit_status(5 + SLACK), 1, run.text())
        self.assertRegex(run.stderr(), r"\Atonwick: no audio device: [^\n]+; start the sound server "
                         r"\(PulseAudio or PipeWire\), or record the tone to a file with "
                         r"SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=FILE"
                         # With no output chosen, the PC speaker is tried too.
                         r"; and no PC speaker at /dev/input/[^\n]+\n\Z")
        self.assertFalse(os.path.exists(s.socket))
        # The service that found no device may take a moment to be gone (an
        # ASan build checks for leaks as it ends).
        self.assertTrue(wait_for(lambda: s.serving_processes() == [], 3), s.serving_processes())


def main():
    global BUILD
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    BUILD = os.path.abspath(sys.argv[1])
    if tone_measure is None:
        print("numpy is missing (python3-numpy)", file=sys.stderr)
        return SKIP
    group = find_group(sys.modules[__name__], sys.argv[2])
    if group is None:
        print("no such group: %s" % sys.argv[2], file=sys.stderr)
        return 2
    return run_group(group)


if __name__ == "__main__":
    sys.exit(main())
