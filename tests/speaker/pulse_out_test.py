#!/usr/bin/env python3
"""The sound server outputs (through the hold_tone tool) against real sound
servers: PulseOut on a private PulseAudio and on a private PipeWire with its
pulse server, and PwOut on PipeWire through its own protocol, each server in
its own runtime directory with a null sink whose monitor is recorded
(tests/tools/sound_servers.py).

    pulse_out_test.py BUILD_DIR SERVER [--output pulse|pipewire] [GROUP...]

SERVER is PulseAudio or PipeWire; --output names the output (PulseOut by
default, PwOut with pipewire, on PipeWire only); the groups are Handover,
Arrival, Reach, LongestPeriod, Idle and Loss, all of them when none is named.
A server that cannot start here skips (77).
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import processes  # noqa: E402
import sound_servers  # noqa: E402
from sound_servers import PipeWire, PulseAudio, ServerError, SoundServer  # noqa: E402

try:
    import numpy as np
    import tone_measure
except ImportError:
    np = None

BUILD = None
SKIP = 77
CLOCK = 1193181

# Every wait on the output or a server, with room for a loaded machine.
SLACK = 1.0

# PipeWire's graph runs a held tone in periods of 2048 frames (held_buffer,
# PwOut::kHeldPeriod), and PwOut's interactive one in periods of 256.
HELD_PERIOD = 2048
INTERACTIVE_PERIOD = 256

wait_for = processes.wait_until


def hz(divisor):
    return CLOCK / divisor


def figure(text):
    """A measured figure, printed for the log."""
    print("  figure: " + text, flush=True)


class HoldTone:
    """hold_tone, talked to line by line."""

    def __init__(self, server, *args):
        self.proc = subprocess.Popen(
            [os.path.join(BUILD, "hold_tone"), *args], env=server.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.proc.wait(5)
            raise AssertionError("hold_tone did not start: " + line + self.proc.stderr.read())
        self.rate = int(line.split()[1])

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def figures(self):
        self.send("figures")
        line = self.proc.stdout.readline().split()
        assert line and line[0] == "figures", line
        return {k: int(v) for k, v in (item.split("=") for item in line[1:])}

    def retune(self, divisor):
        """A new count; the output's figures once it has taken it."""
        before = self.figures()["write_ns"]
        self.send("divisor %d" % divisor)
        wait_for(lambda: self.figures()["write_ns"] != before, 2 * SLACK)
        return self.figures()

    def wait_figures(self, condition, timeout):
        return wait_for(lambda: condition(self.figures()), timeout, 0.05)

    def quit(self, timeout=5):
        try:
            self.send("quit")
        except BrokenPipeError:
            pass
        return self.proc.wait(timeout)

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(5)
        self.proc.stdin.close()
        self.proc.stdout.close()
        self.proc.stderr.close()


# ---- what the recordings show -------------------------------------------------------


def sounding(x, threshold=1e-3):
    """The part of x from the first to the last sample of the tone."""
    loud = np.nonzero(np.abs(x) > threshold)[0]
    return x[loud[0]: loud[-1] + 1] if len(loud) else x[:0]


def tone_frames(recording):
    return len(sounding(recording.samples()))


def ended(recording):
    """Whether the tone in the recording has ended: it ends in a tenth of a
    second of exact zero (the renderer settles to it)."""
    x = recording.samples()
    tail = recording.rate // 10
    return np.any(np.abs(x) > 1e-3) and len(x) > tail and not np.any(x[-tail:])


def levels_db(x, rate, window_ms=10):
    """The tone's RMS level in dB, window by window."""
    n = int(rate * window_ms / 1000)
    return 20 * np.log10(tone_measure.rms_blocks(x, n) + 1e-30)


def monitor_clock(recording, since):
    """Maps a frame of the recording to the monotonic time at which the sink
    rendered it. A chunk of the monitor arrives no sooner than the sink
    rendered its last frame, and late by however long the recorder took:
    the earliest of the arrivals around a frame is the sink's own timeline
    there. Taken around each frame, so that a stretch the recorder lost
    (a server drops what a slow recorder has not taken) shifts only what
    follows it."""
    ends = []
    end = 0
    for arrival, count in recording.arrivals():
        end += count
        if arrival > since:
            ends.append((end, arrival - end / recording.rate))
    frames = np.array([e for e, _ in ends])
    offsets = np.array([o for _, o in ends])

    def at(frame):
        near = np.abs(frames - frame) < recording.rate // 2
        return float(offsets[near].min() if near.any() else offsets.min()) + frame / recording.rate
    return at


def pitch_crossings(x, rate, low, high):
    """The frames where the tone crosses from divisor `low`'s pitch to
    divisor `high`'s or back, as (frame, now_high): the instantaneous
    frequency of the analytic signal, smoothed over a millisecond, against
    the midpoint of the two."""
    n = len(x)
    spectrum = np.fft.fft(x)
    gain = np.zeros(n)
    gain[0] = 1
    gain[1:(n + 1) // 2] = 2
    if n % 2 == 0:
        gain[n // 2] = 1
    phase = np.unwrap(np.angle(np.fft.ifft(spectrum * gain)))
    frequency = np.diff(phase) * rate / (2 * np.pi)
    width = max(1, rate // 1000)
    frequency = np.convolve(frequency, np.ones(width) / width, mode="same")
    above = frequency > (hz(low) + hz(high)) / 2
    flips = np.nonzero(above[1:] != above[:-1])[0] + 1
    return [(int(f), bool(above[f])) for f in flips]


def landings(recording, writes, since):
    """For each write (write_ns, divisor it sets), when its pitch change
    reached the monitor, in ms after the write: the first crossing to its
    pitch after it, on the monitor's timeline. None where there is none."""
    x = recording.samples().astype(np.float64)
    clock = monitor_clock(recording, since)
    crossings = [(clock(f), high) for f, high in pitch_crossings(x, recording.rate, 79, 78)]
    found = []
    for write_ns, divisor in writes:
        written = write_ns / 1e9
        after = [t for t, high in crossings if high == (divisor == 78) and t > written - 0.05]
        found.append(None if not after else (after[0] - written) * 1000)
    return found


# ---- the cases ---------------------------------------------------------------------


class Case(unittest.TestCase):
    server_kind = PulseAudio
    output = "pulse"  # or "pipewire": PwOut
    rate = 48000

    @property
    def native(self):
        """PwOut: PipeWire's own protocol."""
        return self.output == "pipewire"

    def server(self, rate=None):
        s = self.server_kind(rate or self.rate)
        self.addCleanup(s.close)
        try:
            s.start()
        except ServerError as e:
            raise unittest.SkipTest("%s cannot start here: %s" % (s.kind, e))
        return s

    def hold(self, server, *args):
        h = HoldTone(server, "--output", self.output, *args)
        self.addCleanup(h.cleanup)
        return h

    def node(self, server, h):
        """The properties of hold_tone's stream node in PipeWire's graph."""
        for props in server.stream_nodes():
            if props.get("application.process.id") == h.proc.pid:
                return props
        return None

    def in_mode(self, server, h, mode, before=None):
        """Whether the output plays in `mode` now. PulseOut: a long buffer
        while held, a short one while interactive (which a change from held
        rewrites to, after the figures `before`). PwOut: its node asks the
        graph for the mode's period, on the stream it opened."""
        f = h.figures()
        if self.native:
            node = self.node(server, h) or {}
            period = HELD_PERIOD if mode == "held" else INTERACTIVE_PERIOD
            return (node.get("node.latency") == "%d/%d" % (period, h.rate) and
                    f["connections"] == 1)
        if mode == "held":
            return f["queued_us"] > 1000000
        return ((before is None or f["rewrites"] > before["rewrites"]) and
                0 <= f["queued_us"] < 100000)

    def assert_mode(self, server, h, mode, timeout, why, before=None):
        self.assertTrue(wait_for(lambda: self.in_mode(server, h, mode, before), timeout, 0.05),
                        "%s: not %s: %s %s" % (why, mode, h.figures(),
                                               self.node(server, h) if self.native else ""))

    def wait_tone(self, recording, seconds):
        """The recording once it holds `seconds` of tone."""
        count = int(seconds * recording.rate)
        self.assertTrue(wait_for(lambda: tone_frames(recording) >= count, seconds + 10 * SLACK,
                                 0.05), "no tone at the monitor")

    def wait_end(self, recording):
        self.assertTrue(wait_for(lambda: ended(recording), 5 * SLACK, 0.05),
                        "the tone did not end at the monitor")
        return recording.samples().astype(np.float64)

    def assert_seamless(self, x, rate, divisor):
        """x is one tone: its level stays within 0.5 dB, no stretch of it is
        silent, and no step from one sample to the next is larger than the
        tone's own."""
        x = sounding(x)
        self.assertGreater(len(x), rate, "less than a second of tone was recorded")
        body = x[rate // 10: -rate // 10]  # the start and the stop have their own shapes
        self.assertEqual(tone_measure.silent_gaps(body), [], "gaps (start, length)")
        levels = levels_db(body, rate)
        median = float(np.median(levels))
        worst = float(np.max(np.abs(levels - median)))
        self.assertLess(worst, 0.5, "the level moved by %.2f dB" % worst)
        # The tone's own largest step, from a sine of its amplitude (above
        # 8 kHz only the fundamental is left).
        amplitude = np.sqrt(2) * 10 ** (median / 20)
        own = 2 * amplitude * np.sin(np.pi * hz(divisor) / rate)
        steps = np.abs(np.diff(body))
        self.assertLess(float(steps.max()), own * 1.1,
                        "a jump of %.3f at sample %d against the tone's own %.3f" % (
                            steps.max(), int(steps.argmax()), own))


class Handover(Case):
    def test_held_to_interactive_and_back_is_seamless(self):
        # A second of each: held, interactive, held again.
        server = self.server()
        recording = server.record()
        h = self.hold(server, "79")
        self.wait_tone(recording, 1.0)
        self.assert_mode(server, h, "held", SLACK, "held")
        held = h.figures()
        h.send("interactive")
        self.assert_mode(server, h, "interactive", 2 * SLACK, "interactive", held)
        self.wait_tone(recording, 2.0)
        h.send("held")
        self.assert_mode(server, h, "held", 3 * SLACK, "held again")
        self.wait_tone(recording, 3.0)
        h.send("stop")
        x = self.wait_end(recording)
        self.assertEqual(h.quit(), 0)
        self.assert_seamless(x, self.rate, 79)


class Arrival(Case):
    def test_a_program_that_comes_as_the_stream_comes_up_gets_the_short_buffer(self):
        # The stream was asked for with the held buffer; the server places
        # it a moment later (on PipeWire, over ten milliseconds later).
        server = self.server()
        recording = server.record()
        h = self.hold(server, "--keys-after-open", "79")
        self.wait_tone(recording, 0.3)
        self.assert_mode(server, h, "interactive", 2 * SLACK, "at the keys")


class Reach(Case):
    """A retune takes effect a few milliseconds after the playback position,
    whatever the mode and whatever came before, and without a click. Each
    case retunes back and forth and finds each change in the recording, on
    the monitor's own timeline.

    Where the output put each write is its own account, from the server's
    timing report: that is checked closely. How long the change took to
    reach the monitor depends on how busy the machine is, and is a figure
    for the benchmark (bench/all_figures.py); here it is held only to what
    tells a write that went behind the queued audio from one that did not
    (the queue is two seconds long while held, and a stream that waits for
    a late sink has had a second of audio queued)."""

    # (what comes before the retunes, the mode at the start, the switch)
    CASES = [
        ("interactive from the start, on a sink that starts late", "interactive", None),
        ("held from the start", "held", None),
        ("held, then interactive", "held", "interactive"),
        ("interactive, then held", "interactive", "held"),
    ]

    # A change at the monitor this long after its write went behind the queue.
    BEHIND_THE_QUEUE_MS = 400

    def placement_bound_ms(self, mode):
        """How far after the playback position the output puts a write:
        its margin on PulseAudio (kMarginUs, kHeldMarginUs), and on PipeWire
        what the graph may pull meanwhile, up to two of its periods while
        held (PulseOut), or the wait for the graph's next cycle (PwOut,
        which renders as the graph pulls; the recorder keeps the graph's
        period at its own, shorter one). A millisecond more for the
        rounding to frames."""
        if self.server_kind is PipeWire:
            period = HELD_PERIOD if mode == "held" else INTERACTIVE_PERIOD
            return 2 * period * 1000 / self.rate + 1
        return (12 if mode == "interactive" else 16) + 1

    def test_every_write_takes_effect_just_after_the_playback_position(self):
        for name, start, switch in self.CASES:
            with self.subTest(name):
                self.retunes_land(start, switch, late_start=switch is None and start == "interactive")

    def retunes_land(self, start, switch, late_start):
        server = self.server()
        args = ["--interactive"] if start == "interactive" else []
        if late_start:
            # The sink has rendered a long block ahead when the stream
            # comes (a resumed null sink that nobody has asked for a short
            # latency renders two seconds ahead): the stream waits for it
            # before it plays. Port writes come meanwhile, and after.
            server.suspend_sink(sound_servers.SINK, True)
            server.suspend_sink(sound_servers.SINK, False)
            h = self.hold(server, *args, "79")
            recording = server.record(prompt=False)
            divisor = 79
            deadline = time.monotonic() + 5 * SLACK
            while tone_frames(recording) == 0:
                self.assertLess(time.monotonic(), deadline, "no tone at the monitor")
                divisor = 157 - divisor
                h.retune(divisor)
                time.sleep(0.05)
            self.wait_tone(recording, 0.1)
        else:
            recording = server.record()
            h = self.hold(server, *args, "79")
            divisor = 79
            self.wait_tone(recording, 0.2)
            if switch:
                h.send(switch)
                time.sleep(1.0)  # the server has taken the new buffer
        mode = switch or start
        since = time.monotonic()
        writes = []
        placed = []
        for _ in range(10):
            divisor = 157 - divisor
            f = h.retune(divisor)
            writes.append((f["write_ns"], divisor))
            placed.append((f["applied_frame"] - f["play_frame"]) * 1000 / h.rate
                          if f["play_frame"] >= 0 else None)
            time.sleep(0.15)
        time.sleep(0.3)
        h.send("stop")
        x = self.wait_end(recording)
        self.assertEqual(h.quit(), 0)
        found = landings(recording, writes, since)
        shown = ", ".join("-" if d is None else "%.1f" % d for d in found)
        shown_placed = ", ".join("-" if d is None else "%.1f" % d for d in placed)
        what = "%s, %s" % (self.server_kind.kind, mode if not late_start else "interactive, late start")
        figure("%s: retunes placed %s ms after the playback position" % (what, shown_placed))
        figure("%s: retunes at the monitor after %s ms" % (what, shown))
        bound = self.placement_bound_ms(mode)
        self.assertTrue(all(p is not None and 0 <= p <= bound for p in placed),
                        "retunes placed %s ms after the playback position, not within %g ms" % (
                            shown_placed, bound))
        self.assertNotIn(None, found, "a retune never reached the monitor: %s" % shown)
        self.assertTrue(all(-25 < d < self.BEHIND_THE_QUEUE_MS for d in found),
                        "retunes at the monitor after %s ms: behind the queued audio" % shown)
        self.assert_seamless(x, self.rate, 78)


class LongestPeriod(Case):
    """PipeWire: a held tone alone on the server asks the graph for its
    longest period, and gives it back while another stream plays or records
    there, or someone is at the keys; a stream that is never alone never
    asks for it."""

    def forcing(self, server, h):
        """node.force-quantum of hold_tone's stream node, as the graph has it."""
        props = self.node(server, h)
        if props is None:
            return "no stream node"
        value = props.get("node.force-quantum")
        return None if value is None else str(value)

    def assert_forcing(self, server, h, values, why):
        self.assertTrue(wait_for(lambda: self.forcing(server, h) in values, 5 * SLACK, 0.05),
                        "%s: node.force-quantum is %s, not %s" % (
                            why, self.forcing(server, h), " or ".join(map(str, values))))

    def test_only_a_held_tone_alone_asks_for_the_longest_period(self):
        if self.server_kind is not PipeWire:
            self.skipTest("PipeWire's graph only")
        server = self.server()
        h = self.hold(server, "79")
        self.assert_forcing(server, h, ["8192"], "held, alone")

        recording = server.record()
        self.assert_forcing(server, h, ["0"], "held, a recorder on the monitor")
        recording.stop()
        self.assert_forcing(server, h, ["8192"], "held, the recorder gone")

        other = self.hold(server, "78")
        self.assert_forcing(server, h, ["0"], "held, another player")
        self.assert_forcing(server, other, [None], "the other player, never alone")
        self.assertEqual(other.quit(), 0)
        self.assert_forcing(server, h, ["8192"], "held, the other player gone")

        h.send("interactive")
        self.assert_forcing(server, h, ["0"], "interactive")
        h.send("held")
        self.assert_forcing(server, h, ["8192"], "held again")
        self.assertEqual(h.figures()["underflows"], 0)
        self.assertEqual(h.quit(), 0)


class Idle(Case):
    def test_silence_corks_the_stream_and_a_write_brings_it_back(self):
        for mode in ("held", "interactive"):
            with self.subTest(mode):
                server = self.server()
                recording = server.record()
                h = self.hold(server, *(["--interactive"] if mode == "interactive" else []), "79")
                self.wait_tone(recording, 0.5)
                h.send("stop")
                # The last of the tone plays out first; then the output corks.
                self.assertTrue(h.wait_figures(lambda f: f["corked"] == 1, 3 + 2 * SLACK),
                                h.figures())
                x = self.wait_end(recording)
                self.assertEqual(float(abs(x[-self.rate // 20:]).max()), 0.0)
                first = tone_frames(recording)
                h.send("tone 78")
                self.assertTrue(h.wait_figures(lambda f: f["corked"] == 0, 2 * SLACK))
                self.wait_tone(recording, (first + 1.2 * self.rate) / self.rate)
                tone = sounding(recording.samples().astype(np.float64))[-self.rate:]
                self.assertAlmostEqual(tone_measure.pitch(tone, self.rate, hz(78)), hz(78),
                                       delta=0.5)
                self.assertEqual(h.quit(), 0)


class Loss(Case):
    def test_a_killed_server_is_noticed_and_the_tone_comes_back_at_the_models_pitch(self):
        server = self.server()
        h = self.hold(server, "79")
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 1, 2 * SLACK))
        server.kill()
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 0, 1 + 2 * SLACK),
                        "the loss went unnoticed")
        h.send("divisor 78")  # taken by the model while no stream plays
        time.sleep(0.5)
        server.start()
        recording = server.record()
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 1 and f["connections"] == 2,
                                       2 + 2 * SLACK), "not back: %s" % h.figures())
        self.wait_tone(recording, 1.0)
        tone = sounding(recording.samples().astype(np.float64))[-self.rate // 2:]
        self.assertAlmostEqual(tone_measure.pitch(tone, self.rate, hz(78)), hz(78), delta=1)
        self.assertEqual(h.quit(), 0)

    def test_closing_never_waits_for_a_stuck_server(self):
        # A suspended sink, then a server that no longer answers at all.
        server = self.server()
        h = self.hold(server, "79")
        h.send("interactive")
        server.suspend_sink(sound_servers.SINK, True)
        time.sleep(0.5)
        h.send("divisor 78")
        stopped = list(server.pids().values())
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            self.assertEqual(h.quit(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 2 * SLACK)
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)

    def test_no_server_or_one_that_does_not_answer_is_none(self):
        # No server at all: refused at once. A stopped one takes the
        # connection and says nothing: none after a second.
        for how in ("none", "stopped"):
            with self.subTest(how):
                if how == "none":
                    server = SoundServer(self.rate)
                    self.addCleanup(server.close)
                else:
                    server = self.server()
                    stopped = list(server.pids().values())
                    for pid in stopped:
                        os.kill(pid, signal.SIGSTOP)
                    self.addCleanup(lambda: [os.kill(p, signal.SIGCONT) for p in stopped])
                started = time.monotonic()
                r = subprocess.run([os.path.join(BUILD, "hold_tone"), "--output", self.output, "79"],
                                   env=server.env,
                                   capture_output=True, text=True, timeout=15,
                                   stdin=subprocess.DEVNULL)
                took = time.monotonic() - started
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertTrue(r.stderr.startswith("hold_tone: no sound server: "), r.stderr)
                self.assertLess(took, (0.5 if how == "none" else 1.5) + SLACK)
                if how == "stopped":
                    self.assertIn("it did not answer", r.stderr)


def main():
    global BUILD
    groups = {case.__name__: case for case in (Handover, Arrival, Reach, LongestPeriod, Idle,
                                                Loss)}
    if (len(sys.argv) < 3 or sys.argv[2] not in sound_servers.SERVERS or
            any(name not in groups and name != "--output" and sys.argv[i - 1] != "--output"
                for i, name in enumerate(sys.argv[3:], 3))):
        print(__doc__, file=sys.stderr)
        return 2
    BUILD = os.path.abspath(sys.argv[1])
    kind = sound_servers.SERVERS[sys.argv[2]]
    output = "pulse"
    names = sys.argv[3:]
    if names[:1] == ["--output"] and len(names) > 1:
        output = names[1]
        names = names[2:]
    if output not in ("pulse", "pipewire") or (output == "pipewire" and kind is not PipeWire):
        print(__doc__, file=sys.stderr)
        return 2
    missing = sound_servers.missing_programs(kind)
    if missing:
        print("not installed: " + ", ".join(missing), file=sys.stderr)
        return SKIP
    if np is None:
        print("numpy is missing (python3-numpy)", file=sys.stderr)
        return SKIP
    suite = unittest.TestSuite()
    for case in [groups[name] for name in names] or groups.values():
        bound = type(case.__name__, (case,), {"server_kind": kind, "output": output})
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(bound))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main())
