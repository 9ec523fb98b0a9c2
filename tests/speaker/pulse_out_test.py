#!/usr/bin/env python3
"""The PulseAudio output (PulseOut, through the hold_tone tool) against real
sound servers: a private PulseAudio, and a private PipeWire with its pulse
server, each in its own runtime directory with a null sink whose monitor is
recorded.

    pulse_out_test.py BUILD_DIR SERVER

SERVER is PulseAudio or PipeWire. A server that is not installed skips.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = None
SKIP = 77
CLOCK = 1193181


def wait_for(condition, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def hz(divisor):
    return CLOCK / divisor


# ---- private sound servers ------------------------------------------------------


class Server:
    """A sound server of one's own: a runtime directory, the processes in it,
    and a null sink named "null" as the default sink."""

    name = None
    programs = ()

    def __init__(self, rate=48000):
        self.rate = rate
        self.root = tempfile.mkdtemp(prefix="twp-", dir="/tmp")
        os.chmod(self.root, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("PULSE_", "PIPEWIRE_", "DBUS_", "SDL_"))}
        self.env.update(HOME=self.root, XDG_RUNTIME_DIR=self.root,
                        XDG_CONFIG_HOME=self.root + "/config", XDG_STATE_HOME=self.root + "/state")
        # pactl must never start a server of its own in the directory.
        conf = os.path.join(self.root, "client.conf")
        with open(conf, "w") as f:
            f.write("autospawn = no\n")
        self.env["PULSE_CLIENTCONFIG"] = conf
        self.procs = {}  # name: Popen
        self.log = os.path.join(self.root, "server.log")

    @classmethod
    def available(cls):
        return all(shutil.which(p) for p in cls.programs)

    def spawn(self, name, argv, **kw):
        log = open(os.path.join(self.root, name + ".out"), "ab")
        p = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                             stderr=subprocess.STDOUT, **kw)
        log.close()
        self.procs[name] = p
        return p

    def pactl(self, *args, timeout=5):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def up(self):
        try:
            return self.pactl("info", timeout=2).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def server_pids(self):
        return [p.pid for p in self.procs.values() if p.poll() is None]

    def end(self, sig=signal.SIGTERM):
        for p in reversed(list(self.procs.values())):
            if p.poll() is None:
                p.send_signal(sig)
        for p in self.procs.values():
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(3)
        self.procs = {}

    def cleanup(self):
        self.end(signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def underruns(self):
        """Underruns the server logged (PulseAudio's debug log)."""
        return 0


class PulseAudio(Server):
    name = "PulseAudio"
    programs = ("pulseaudio", "pactl", "parec")

    def start(self):
        self.spawn("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--log-level=debug", "--log-target=file:" + self.log,
            "-L", "module-native-protocol-unix",
            "-L", f"module-null-sink sink_name=null rate={self.rate} format=float32le",
        ])
        if not wait_for(self.up, 10, 0.1):
            raise RuntimeError("PulseAudio did not come up")

    def underruns(self):
        try:
            with open(self.log, errors="replace") as f:
                return sum("Underrun" in line for line in f)
        except OSError:
            return 0


class PipeWire(Server):
    name = "PipeWire"
    programs = ("pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pactl", "parec")

    def start(self):
        bus = os.path.join(self.root, "bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.spawn("dbus", ["dbus-daemon", "--session", "--address=unix:path=" + bus,
                            "--nofork", "--nopidfile"])
        wait_for(lambda: os.path.exists(bus), 5)
        self.spawn("pipewire", ["pipewire"])
        wait_for(lambda: os.path.exists(os.path.join(self.root, "pipewire-0")), 5)
        self.spawn("wireplumber", ["wireplumber"])
        time.sleep(0.3)
        self.spawn("pipewire-pulse", ["pipewire-pulse"])
        if not wait_for(self.up, 10, 0.1):
            raise RuntimeError("pipewire-pulse did not come up")
        self.load_sink()

    def load_sink(self):
        r = self.pactl("load-module", "module-null-sink", "sink_name=null",
                       f"rate={self.rate}", "format=float32le")
        if r.returncode != 0:
            raise RuntimeError("no null sink: " + r.stderr)
        wait_for(lambda: "null" in self.pactl("list", "short", "sinks").stdout, 5)
        self.pactl("set-default-sink", "null")
        wait_for(lambda: "Default Sink: null" in self.pactl("info").stdout, 5)

    def restart_pulse(self):
        """pipewire-pulse again, after it was killed; the graph lived on."""
        self.spawn("pipewire-pulse", ["pipewire-pulse"])
        if not wait_for(self.up, 10, 0.1):
            raise RuntimeError("pipewire-pulse did not come back")
        if "null" not in self.pactl("list", "short", "sinks").stdout:
            self.load_sink()


SERVERS = {"PulseAudio": PulseAudio, "PipeWire": PipeWire}


class Recorder:
    """The null sink's monitor, recorded raw, mono float."""

    def __init__(self, server, rate):
        import numpy  # noqa: F401  (fails early where numpy is missing)

        self.rate = rate
        self.path = os.path.join(server.root, f"monitor-{time.monotonic_ns()}.f32")
        out = open(self.path, "wb")
        self.proc = subprocess.Popen(
            ["parec", "-d", "null.monitor", "--format=float32le", "--channels=1",
             f"--rate={rate}", "--raw", "--latency-msec=20"],
            env=server.env, stdout=out, stderr=subprocess.DEVNULL)
        out.close()

    def samples(self):
        import numpy as np

        with open(self.path, "rb") as f:
            data = f.read()
        return np.frombuffer(data[: len(data) // 4 * 4], dtype=np.float32).astype(np.float64)

    def wait_tone(self, seconds, timeout=15):
        """The recording once it holds `seconds` of tone. The monitor runs
        behind the sink by the sink's buffer, and parec's first second or
        two arrive late."""
        count = int(seconds * self.rate)
        wait_for(lambda: len(sounding(self.samples())) >= count, timeout, 0.05)
        return self.samples()

    def wait_end(self, timeout=15):
        """The recording once the tone in it has ended: a tenth of a second
        of exact zero after it."""
        import numpy as np

        def ended():
            x = self.samples()
            loud = np.nonzero(np.abs(x) > 1e-3)[0]
            return len(loud) and len(x) - loud[-1] > self.rate // 10 and \
                not np.any(x[loud[-1] + self.rate // 20:])
        wait_for(ended, timeout, 0.05)
        return self.samples()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(3)
        return self.samples()


class HoldTone:
    """hold_tone, talked to line by line."""

    def __init__(self, server, *args):
        self.server = server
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

    def wait_figures(self, condition, timeout):
        return wait_for(lambda: condition(self.figures()), timeout, 0.1)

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


# ---- what the recordings must show ------------------------------------------------


def pitch(x, rate):
    """The strongest tone in x, to a small fraction of a Hz."""
    import numpy as np

    n = 1 << 21
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    k = int(np.argmax(spectrum[1:])) + 1
    a, b, c = np.log(spectrum[k - 1: k + 2] + 1e-30)
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / n


def sounding(x):
    """The part of x from the first to the last sample of the tone."""
    import numpy as np

    loud = np.nonzero(np.abs(x) > 1e-3)[0]
    return x[loud[0]: loud[-1] + 1] if len(loud) else x[:0]


def levels_db(x, rate, window_ms=10):
    """The tone's RMS level in dB, window by window."""
    import numpy as np

    n = int(rate * window_ms / 1000)
    w = x[: len(x) // n * n].reshape(-1, n)
    return 20 * np.log10(np.sqrt((w ** 2).mean(axis=1)) + 1e-30)


# ---- the cases ---------------------------------------------------------------------


class Case(unittest.TestCase):
    server_class = None
    rate = 48000

    def server(self, rate=None):
        s = self.server_class(rate or self.rate)
        self.addCleanup(s.cleanup)
        s.start()
        return s

    def hold(self, server, *args):
        h = HoldTone(server, *args)
        self.addCleanup(h.cleanup)
        return h

    def record(self, server, rate=None):
        r = Recorder(server, rate or self.rate)
        self.addCleanup(r.stop)
        time.sleep(0.3)  # the recorder's stream is up before the tone
        return r

    def assert_seamless(self, x, rate, divisor):
        """x is one held tone: its level stays within 0.5 dB, and no step
        from one sample to the next is larger than the tone's own."""
        import numpy as np

        x = sounding(x)
        self.assertGreater(len(x), rate, "less than a second of tone was recorded")
        body = x[rate // 10: -rate // 10]  # the start and the stop have their own shapes
        levels = levels_db(body, rate)
        median = float(np.median(levels))
        worst = float(np.max(np.abs(levels - median)))
        self.assertLess(worst, 0.5, f"the level moved by {worst:.2f} dB")
        # The tone's own largest step, from a sine of its amplitude (above
        # 8 kHz only the fundamental is left).
        amplitude = np.sqrt(2) * 10 ** (median / 20)
        own = 2 * amplitude * np.sin(np.pi * hz(divisor) / rate)
        steps = np.abs(np.diff(body))
        self.assertLess(float(steps.max()), own * 1.1,
                        f"a jump of {steps.max():.3f} at sample {int(steps.argmax())} "
                        f"against the tone's own {own:.3f}")


class Sound(Case):
    def test_the_tone_at_the_sinks_own_rate_with_its_name(self):
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                server = self.server(rate)
                h = self.hold(server, "79")
                self.assertEqual(h.rate, rate)
                rec = self.record(server, rate)
                x = sounding(rec.wait_tone(1.2))
                self.assertAlmostEqual(pitch(x[-rate:], rate), hz(79), delta=0.5)
                listing = server.pactl("list", "sink-inputs").stdout
                for prop in ('application.name = "Tonwick"', 'media.name = "PC speaker"',
                             'media.role = "production"', 'application.id = "tonwick"',
                             f"float32le 1ch {rate}Hz"):
                    self.assertIn(prop, listing)
                self.assertEqual(h.quit(), 0)

    def test_handover_held_to_interactive_and_back_is_seamless(self):
        server = self.server()
        rec = self.record(server)
        h = self.hold(server, "79")
        time.sleep(2.5)
        held = h.figures()
        self.assertGreater(held["queued_us"], 1000000, "held: the buffer is long")
        h.send("interactive")
        time.sleep(1.5)
        quick = h.figures()
        self.assertGreater(quick["rewrites"], held["rewrites"])
        self.assertLess(quick["queued_us"], 100000, "interactive: the buffer is short")
        h.send("held")
        time.sleep(2.5)
        self.assertGreater(h.figures()["queued_us"], 1000000)
        h.send("stop")
        x = rec.wait_end()
        self.assertEqual(h.quit(), 0)
        self.assert_seamless(x, self.rate, 79)
        self.assertAlmostEqual(pitch(sounding(x)[self.rate:2 * self.rate], self.rate), hz(79),
                               delta=0.5)

    def test_a_retune_does_not_wait_for_the_queued_audio(self):
        # Held, two seconds are queued; the new count still sounds at once,
        # without a click: a retune takes effect at the end of a half-cycle.
        for mode in ("held", "interactive"):
            with self.subTest(mode):
                server = self.server()
                rec = self.record(server)
                h = self.hold(server, "79", *(["--interactive"] if mode == "interactive" else []))
                time.sleep(2.5)
                before = h.figures()
                h.send("divisor 78")
                time.sleep(0.2)
                after = h.figures()
                self.assertGreater(after["rewrites"], before["rewrites"])
                self.assertLess(after["reach_us"], 400000, "the write waited for the queue")
                time.sleep(1.0)
                h.send("stop")
                x = sounding(rec.wait_end())
                self.assertEqual(h.quit(), 0)
                rate = self.rate
                self.assertAlmostEqual(pitch(x[-rate:], rate), hz(78), delta=0.5)
                self.assert_seamless(x, rate, 78)


class Idle(Case):
    def test_silence_corks_the_stream_and_a_write_brings_it_back(self):
        server = self.server()
        rec = self.record(server)
        h = self.hold(server, "79")
        time.sleep(1.0)
        h.send("stop")
        # Held, the last of the tone plays out first; then the output corks.
        self.assertTrue(h.wait_figures(lambda f: f["corked"] == 1, 6), h.figures())
        x = rec.wait_end()
        self.assertEqual(float(abs(x[-self.rate // 20:]).max()), 0.0)
        first = len(sounding(x))
        h.send("tone 78")
        self.assertTrue(h.wait_figures(lambda f: f["corked"] == 0, 2))
        x = rec.wait_tone((first + 1.5 * self.rate) / self.rate)
        self.assertAlmostEqual(pitch(sounding(x)[-self.rate:], self.rate), hz(78), delta=0.5)
        self.assertEqual(h.quit(), 0)


class Loss(Case):
    def kill_server(self, server):
        if isinstance(server, PipeWire):
            server.procs["pipewire-pulse"].kill()
            server.procs["pipewire-pulse"].wait(5)
        else:
            server.end(signal.SIGKILL)

    def restart_server(self, server):
        if isinstance(server, PipeWire):
            server.restart_pulse()
        else:
            server.start()

    def test_a_killed_server_is_noticed_and_the_tone_comes_back_at_the_models_pitch(self):
        server = self.server()
        h = self.hold(server, "79")
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 1, 2))
        self.kill_server(server)
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 0, 3), "the loss went unnoticed")
        h.send("divisor 78")  # taken by the model while no stream plays
        time.sleep(1.5)
        self.restart_server(server)
        rec = self.record(server)
        self.assertTrue(h.wait_figures(lambda f: f["playing"] == 1 and f["connections"] == 2, 4))
        tone = sounding(rec.wait_tone(1.0))
        self.assertGreater(len(tone), self.rate // 2, "no tone after the server came back")
        self.assertAlmostEqual(pitch(tone[-self.rate // 2:], self.rate), hz(78), delta=1)
        self.assertEqual(h.quit(), 0)

    def test_closing_never_waits_for_a_stuck_server(self):
        # A suspended sink, then a server that no longer answers at all.
        server = self.server()
        h = self.hold(server, "79")
        h.send("interactive")
        self.assertEqual(server.pactl("suspend-sink", "null", "1").returncode, 0)
        time.sleep(0.5)
        h.send("divisor 78")
        for pid in server.server_pids():
            os.kill(pid, signal.SIGSTOP)
        try:
            started = time.monotonic()
            self.assertEqual(h.quit(timeout=5), 0)
            self.assertLess(time.monotonic() - started, 3)
        finally:
            for pid in server.server_pids():
                os.kill(pid, signal.SIGCONT)

    def test_no_server_is_reported_at_once(self):
        server = self.server_class(self.rate)  # never started
        self.addCleanup(server.cleanup)
        started = time.monotonic()
        r = subprocess.run([os.path.join(BUILD, "hold_tone"), "79"], env=server.env,
                           capture_output=True, text=True, timeout=15, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("hold_tone: no sound server: "), r.stderr)
        self.assertLess(time.monotonic() - started, 6)


def main():
    global BUILD
    if len(sys.argv) != 3 or sys.argv[2] not in SERVERS:
        print(__doc__, file=sys.stderr)
        return 2
    BUILD = os.path.abspath(sys.argv[1])
    server_class = SERVERS[sys.argv[2]]
    if not server_class.available():
        print(f"{server_class.name} is not installed", file=sys.stderr)
        return SKIP
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("numpy is missing (python3-numpy)", file=sys.stderr)
        return SKIP
    suite = unittest.TestSuite()
    for case in (Sound, Idle, Loss):
        bound = type(case.__name__, (case,), {"server_class": server_class})
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(bound))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
