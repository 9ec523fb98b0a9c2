#!/usr/bin/env python3
"""What a held 15 kHz tone costs the machine, side by side, through a private
PulseAudio and a private PipeWire (each with a null sink):

  PulseOut held and interactive (hold_tone); the speaker service
  tonwick-speaker as it runs (PulseOut: a tone left by `speaker-drive set
  15000`, and the same with a program at the keys); the service through
  SDL2 (SDL_AUDIODRIVER=pulseaudio, as before PulseOut); speaker-test -t sine
  through ALSA's pulse plugin; the server's own sine module

CPU in ms per second (from /proc/PID/task/*/schedstat, in nanoseconds) and
wakeups (voluntary context switches) per second, of the player and the
server together, all threads. Then how long a port write takes to reach the
device, from the monitor's recording (tests/speaker/pulse_out_test.py finds
each retune there) and in PulseOut's own account; and the dropouts of a held
tone with every core busy and of an interactive one on an idle machine (gaps
at the monitor, PulseOut's underflow count, PulseAudio's logged underruns).

    held_tone.py BUILD_DIR [--seconds S] [--load-seconds S] [--long]

--long runs the dropout counts for 10 minutes (held, loaded) and 1 minute
(interactive, idle) instead of the short default.
"""

import argparse
import glob
import multiprocessing
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "speaker"))
import numpy as np  # noqa: E402
import pulse_out_test as harness  # noqa: E402  (hold_tone and the monitor's timeline)
import sound_servers  # noqa: E402
from speaker_service import Speaker  # noqa: E402

RATE = 48000


def task_figures(pids):
    """CPU nanoseconds and voluntary context switches, all threads of `pids`."""
    cpu = 0
    switches = 0
    for pid in pids:
        for task in glob.glob("/proc/%d/task/*" % pid):
            try:
                with open(task + "/schedstat") as f:
                    cpu += int(f.read().split()[0])
                with open(task + "/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches"):
                            switches += int(line.split()[1])
            except OSError:
                pass
    return cpu, switches


def measure(pids, seconds):
    cpu0, sw0 = task_figures(pids)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, sw1 = task_figures(pids)
    elapsed = time.monotonic() - t0
    return (cpu1 - cpu0) / 1e6 / elapsed, (sw1 - sw0) / elapsed


def server_pids(server):
    return [pid for name, pid in server.pids().items() if name != "dbus"]


class Players:
    """Each way of holding the tone: a method returns the player's pids and
    a function that ends it, or a reason to skip."""

    def __init__(self, build, server):
        self.build = build
        self.server = server

    def hold_tone(self, *args):
        h = harness.HoldTone(self.server, "79", *args)

        def end():
            h.quit()
            h.cleanup()
        return [h.proc.pid], end

    def held(self):
        return self.hold_tone()

    def interactive(self):
        return self.hold_tone("--interactive")

    def service(self, driver=None, at_the_keys=False):
        speaker = Speaker(self.build, driver=driver, root=self.server.root, env=self.server.env)
        r = speaker.drive("set", "15000")
        pid = speaker.service_pid()
        if r.returncode != 0 or pid is None:
            speaker.cleanup()
            return "speaker-drive failed: " + r.stderr.strip()
        # PulseOut names the stream's role; SDL names none.
        roles = [i["Properties"].get("media.role") for i in self.server.sink_inputs()]
        if (driver is None) != (roles == ["production"]):
            speaker.command("off")
            speaker.cleanup()
            return "the service did not play through %s (streams' roles: %s)" % (
                "PulseOut" if driver is None else "SDL", roles)
        keys = speaker.connect(holds=1) if at_the_keys else None

        def end():
            if keys is not None:
                keys.close()
            speaker.command("off")
            speaker.cleanup()
        return [pid], end

    def service_held(self):
        return self.service()

    def service_interactive(self):
        return self.service(at_the_keys=True)

    def service_sdl(self):
        return self.service(driver="pulseaudio")

    def speaker_test(self):
        if shutil.which("speaker-test") is None:
            return "speaker-test is not installed (alsa-utils)"
        if not glob.glob("/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so"):
            return "ALSA's pulse plugin is not installed (libasound2-plugins)"
        p = subprocess.Popen(["speaker-test", "-D", "pulse", "-t", "sine", "-f", "15000",
                              "-c", "1", "-r", str(RATE)], env=self.server.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        if p.poll() is not None:
            return "speaker-test could not open ALSA's pulse device"

        def end():
            p.terminate()
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:  # it may wait on a drain
                p.kill()
                p.wait(5)
        return [p.pid], end

    def sine_module(self):
        try:
            index = self.server.pactl("load-module", "module-sine", "sink=null",
                                      "frequency=15000").strip()
        except sound_servers.ServerError:
            return "the server has no module-sine"
        return [], lambda: self.server.pactl("unload-module", index)


ROWS = [("PulseOut held (hold_tone)", "held"),
        ("PulseOut interactive (hold_tone --interactive)", "interactive"),
        ("tonwick-speaker, held (PulseOut)", "service_held"),
        ("tonwick-speaker, a program at the keys (PulseOut)", "service_interactive"),
        ("tonwick-speaker through SDL2", "service_sdl"),
        ("speaker-test -t sine", "speaker_test"),
        ("the server's module-sine", "sine_module")]


def started(kind, debug_log=False):
    server = kind(RATE)
    if debug_log and kind is sound_servers.PulseAudio:
        server.debug_log = True
    server.start()
    return server


def cost_table(build, kind, seconds):
    server = started(kind)
    results = {}
    try:
        players = Players(build, server)
        for _, method in ROWS:
            start = getattr(players, method)()
            if isinstance(start, str):
                results[method] = start
                continue
            pids, end = start
            try:
                time.sleep(2.5)  # past the start and the first fills
                results[method] = measure(pids + server_pids(server), seconds)
            finally:
                end()
            time.sleep(0.5)
    finally:
        server.close()
    return results


def reach(build, kind, mode, writes=30):
    """From write() to the device: each retune found in the monitor's
    recording (ms after the write), and PulseOut's own account of where it
    placed it against the playback position the server reported."""
    server = started(kind)
    try:
        recording = server.record()
        h = harness.HoldTone(server, "79", *(["--interactive"] if mode == "interactive" else []))
        harness.wait_for(lambda: harness.tone_frames(recording) > RATE // 2, 10)
        since = time.monotonic()
        divisor = 79
        placed = []
        for _ in range(writes):
            divisor = 157 - divisor
            f = h.retune(divisor)
            placed.append((f["write_ns"], divisor, f["reach_us"] / 1000))
            time.sleep(0.12)
        h.send("stop")
        harness.wait_for(lambda: harness.ended(recording), 5)
        h.quit()
        h.cleanup()
        found = [d for d in harness.landings(recording, [(w, d) for w, d, _ in placed], since)
                 if d is not None]
        return sorted(found), sorted(r for _, _, r in placed)
    finally:
        server.close()


def busy(stop):
    while not stop.is_set():
        pass


def monitor_dropouts(x):
    """Stretches of 2 ms or more inside the tone whose level falls by more
    than 3 dB: a gap in the sound."""
    x = harness.sounding(x)
    if len(x) < RATE:
        return None
    levels = harness.levels_db(x[RATE // 10: -RATE // 10], RATE, 2)
    median = np.median(levels)
    low = levels < median - 3
    return int(np.sum(low[1:] & ~low[:-1]) + (1 if len(low) and low[0] else 0))


def dropouts(build, kind, seconds, interactive, load):
    server = started(kind, debug_log=True)
    stop = multiprocessing.Event()
    workers = []
    try:
        recording = server.record()
        before = server.underruns() if kind is sound_servers.PulseAudio else 0
        h = harness.HoldTone(server, "79", *(["--interactive"] if interactive else []))
        if load:
            workers = [multiprocessing.Process(target=busy, args=(stop,))
                       for _ in range(os.cpu_count() or 2)]
            for w in workers:
                w.start()
        time.sleep(seconds)
        stop.set()
        f = h.figures()
        h.send("stop")
        harness.wait_for(lambda: harness.ended(recording), 30)
        h.quit()
        h.cleanup()
        x = recording.samples().astype(np.float64)
        logged = server.underruns() - before if kind is sound_servers.PulseAudio else "-"
        return monitor_dropouts(x), f["underflows"], logged
    finally:
        stop.set()
        for w in workers:
            w.join(5)
        server.close()


def ms(values):
    if not values:
        return "none found"
    return "median %.1f ms, worst %.1f ms" % (values[len(values) // 2], values[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10, help="each cost row's measurement")
    parser.add_argument("--load-seconds", type=float, default=30,
                        help="the held tone under load (default 30; --long: 600)")
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    harness.BUILD = build
    load_seconds = 600 if args.long else args.load_seconds
    idle_seconds = 60 if args.long else min(args.load_seconds, 20)

    kinds = [k for k in (sound_servers.PulseAudio, sound_servers.PipeWire)
             if not sound_servers.missing_programs(k)]
    tables = {k.kind: cost_table(build, k, args.seconds) for k in kinds}
    print()
    print("A held 15 kHz tone: the player and the server, all threads (%g s each)" % args.seconds)
    print("| what holds the tone | " + " | ".join(
        "%s CPU ms/s | %s wakeups/s" % (k.kind, k.kind) for k in kinds) + " |")
    print("|" + "---|" * (1 + 2 * len(kinds)))
    notes = []
    for label, method in ROWS:
        cells = []
        for k in kinds:
            r = tables[k.kind][method]
            if isinstance(r, str):
                cells += ["skipped", "skipped"]
                notes.append("%s, %s: %s" % (label, k.kind, r))
            else:
                cells += ["%.2f" % r[0], "%.1f" % r[1]]
        print("| %s | %s |" % (label, " | ".join(cells)))
    for n in notes:
        print("  skipped: " + n)

    print()
    print("A port write to the device (30 retunes each): at the monitor / in PulseOut's account")
    for k in kinds:
        for mode in ("interactive", "held"):
            found, own = reach(build, k, mode)
            print("  %s, %s: monitor %s; PulseOut %s" % (k.kind, mode, ms(found), ms(own)))

    print()
    print("Dropouts: monitor gaps / PulseOut underflows / the server's logged underruns")
    for k in kinds:
        held = dropouts(build, k, load_seconds, False, True)
        quick = dropouts(build, k, idle_seconds, True, False)
        print("  %s, held, every core busy, %g s: %s / %s / %s" % (k.kind, load_seconds, *held))
        print("  %s, interactive, idle, %g s: %s / %s / %s" % (k.kind, idle_seconds, *quick))
    return 0


if __name__ == "__main__":
    sys.exit(main())
