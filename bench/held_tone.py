#!/usr/bin/env python3
"""What a held 15 kHz tone costs the machine, side by side, through a private
PulseAudio and a private PipeWire (each with a null sink):

  (a) PulseOut held (hold_tone), (b) PulseOut interactive (hold_tone
  --interactive), (c) tonwick-speaker as it is (SDL2), (d) speaker-test -t
  sine through ALSA's pulse plugin, (e) the server's own sine module

CPU in ms per second and wakeups (voluntary context switches) per second,
of the player and the server together, all threads. Then, for PulseOut: how
long a port write takes to reach the device while interactive, and the
dropouts of a held tone with every core busy and of an interactive one on an
idle machine (on the sink's monitor, in PulseOut's underflow count and in
PulseAudio's underrun log).

    held_tone.py BUILD_DIR [--seconds S] [--load-seconds S] [--long]

--long runs the dropout counts for 10 minutes (held, loaded) and 1 minute
(interactive, idle) instead of the short default.
"""

import argparse
import glob
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "speaker"))
import pulse_out_test as harness  # noqa: E402  (the private servers and hold_tone)

RATE = 48000


def task_figures(pids):
    """CPU seconds and voluntary context switches, all threads of `pids`."""
    tick = os.sysconf("SC_CLK_TCK")
    cpu = 0.0
    switches = 0
    for pid in pids:
        for task in glob.glob(f"/proc/{pid}/task/*"):
            try:
                with open(task + "/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu += (int(fields[11]) + int(fields[12])) / tick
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
    return (cpu1 - cpu0) * 1000 / elapsed, (sw1 - sw0) / elapsed


def server_pids(server):
    return [p.pid for name, p in server.procs.items() if name != "dbus" and p.poll() is None]


class Players:
    """Each way of holding the tone: start() returns the player's pids and a
    function that ends it, or a reason to skip."""

    def __init__(self, build, server):
        self.build = build
        self.server = server

    def hold_tone(self, *args):
        h = harness.HoldTone(self.server, "79", *args)
        return [h.proc.pid], lambda: (h.quit(), h.cleanup())

    def held(self):
        return self.hold_tone()

    def interactive(self):
        return self.hold_tone("--interactive")

    def service(self):
        env = dict(self.server.env)
        r = subprocess.run([os.path.join(self.build, "speaker-drive"), "set", "15000"], env=env,
                           capture_output=True, text=True, timeout=15)
        if r.returncode != 0:
            return "speaker-drive failed: " + r.stderr.strip()
        with open(os.path.join(self.server.root, "tonwick", "speaker.pid")) as f:
            pid = int(f.read())

        def end():
            subprocess.run([os.path.join(self.build, "tonwick-speaker"), "off"], env=env,
                           capture_output=True, timeout=10)
            if not harness.wait_for(lambda: not harness.alive(pid), 3):
                os.kill(pid, signal.SIGKILL)
        return [pid], end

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
            p.wait(5)
        return [p.pid], end

    def sine_module(self):
        r = self.server.pactl("load-module", "module-sine", "sink=null", "frequency=15000")
        if r.returncode != 0:
            return "the server has no module-sine"
        index = r.stdout.strip()
        return [], lambda: self.server.pactl("unload-module", index)


ROWS = [("PulseOut held (hold_tone)", "held"),
        ("PulseOut interactive", "interactive"),
        ("tonwick-speaker (SDL2, as today)", "service"),
        ("speaker-test -t sine", "speaker_test"),
        ("the server's module-sine", "sine_module")]


def cost_table(build, server_class, seconds):
    server = server_class(RATE)
    results = {}
    try:
        server.start()
        players = Players(build, server)
        for _, method in ROWS:
            started = getattr(players, method)()
            if isinstance(started, str):
                results[method] = started
                continue
            pids, end = started
            try:
                time.sleep(2)  # past the start and the first fills
                pids = pids + server_pids(server)
                results[method] = measure(pids, seconds)
            finally:
                end()
            time.sleep(0.5)
    finally:
        server.cleanup()
    return results


def reach(build, server_class, writes=40):
    """From write() to the device, interactive: the output's own account of
    where each write landed against the playback position."""
    server = server_class(RATE)
    try:
        server.start()
        h = harness.HoldTone(server, "79", "--interactive")
        time.sleep(1)
        seen = []
        for i in range(writes):
            h.send("divisor %d" % (78 if i % 2 == 0 else 79))
            time.sleep(0.1)
            seen.append(h.figures()["reach_us"] / 1000)
        h.quit()
    finally:
        server.cleanup()
    seen.sort()
    return seen[len(seen) // 2], seen[-1]


def busy(stop):
    while not stop.is_set():
        pass


def monitor_dropouts(x):
    """Stretches of 2 ms or more inside the tone whose level falls by more
    than 3 dB: a gap in the sound."""
    import numpy as np

    x = harness.sounding(x)
    if len(x) < RATE:
        return None
    levels = harness.levels_db(x[RATE // 10: -RATE // 10], RATE, 2)
    median = np.median(levels)
    low = levels < median - 3
    return int(np.sum(low[1:] & ~low[:-1]) + (1 if len(low) and low[0] else 0))


def dropouts(build, server_class, seconds, interactive, load):
    server = server_class(RATE)
    stop = multiprocessing.Event()
    workers = []
    try:
        server.start()
        rec = harness.Recorder(server, RATE)
        time.sleep(0.3)
        underruns_before = server.underruns()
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
        x = rec.wait_end(timeout=30)
        h.quit()
        rec.stop()
        return monitor_dropouts(x), f["underflows"], server.underruns() - underruns_before
    finally:
        stop.set()
        for w in workers:
            w.join(5)
        server.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=10, help="each cost row's measurement")
    parser.add_argument("--load-seconds", type=float, default=30,
                        help="the held tone under load (default 30; --long: 600)")
    parser.add_argument("--long", action="store_true")
    args = parser.parse_args()
    harness.BUILD = os.path.abspath(args.build)
    load_seconds = 600 if args.long else args.load_seconds
    idle_seconds = 60 if args.long else min(args.load_seconds, 20)

    servers = [c for c in (harness.PulseAudio, harness.PipeWire) if c.available()]
    tables = {c.name: cost_table(harness.BUILD, c, args.seconds) for c in servers}
    print()
    print("A held 15 kHz tone: the player and the server, all threads "
          f"({args.seconds:g} s each)")
    header = "| what holds the tone | " + " | ".join(
        f"{c.name} CPU ms/s | {c.name} wakeups/s" for c in servers) + " |"
    print(header)
    print("|" + "---|" * (1 + 2 * len(servers)))
    notes = []
    for label, method in ROWS:
        cells = []
        for c in servers:
            r = tables[c.name][method]
            if isinstance(r, str):
                cells += ["skipped", "skipped"]
                notes.append(f"{label}, {c.name}: {r}")
            else:
                cells += [f"{r[0]:.2f}", f"{r[1]:.1f}"]
        print(f"| {label} | " + " | ".join(cells) + " |")
    for n in notes:
        print("  skipped: " + n)

    print()
    print("A port write to the device, interactive (40 retunes):")
    for c in servers:
        median, worst = reach(harness.BUILD, c)
        print(f"  {c.name}: median {median:.1f} ms, worst {worst:.1f} ms")

    print()
    print("Dropouts: monitor gaps / PulseOut underflows / the server's logged underruns")
    for c in servers:
        held = dropouts(harness.BUILD, c, load_seconds, False, True)
        quick = dropouts(harness.BUILD, c, idle_seconds, True, False)
        log = "" if c is harness.PulseAudio else " (PipeWire logs no underruns here)"
        print(f"  {c.name}, held, every core busy, {load_seconds:g} s: "
              f"{held[0]} / {held[1]} / {held[2]}{log}")
        print(f"  {c.name}, interactive, idle, {idle_seconds:g} s: "
              f"{quick[0]} / {quick[1]} / {quick[2]}{log}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
