#!/usr/bin/env python3
"""Every figure of Tonwick's sound and start-up from one run, each beside its
goal, ending in one Markdown block that the README shows.

  cost      what a held 15 kHz tone costs the machine through a private
            PulseAudio and a private PipeWire (null sinks): the speaker
            service as it runs (PulseOut on PulseAudio, PwOut on PipeWire),
            held and with a program at the keys; on PipeWire also the
            service through PulseOut and PipeWire's pulse server, beside it;
            the outputs alone (hold_tone) held and interactive; the service
            through SDL2; speaker-test -t sine; the server's own sine
            module. CPU in ms per second (/proc/PID/task/*/schedstat) and
            wakeups per second (voluntary context switches), player and
            server, all threads.
  reach     how long a port write takes to reach the device, found in the
            monitor's recording, and in the output's own account (the one
            the service chooses: PwOut on PipeWire); and the move from held
            to interactive and back, at the monitor
  dropouts  a held tone with every core busy, an interactive one with the
            machine left alone: gaps at the monitor (exact silence, or the
            level falling by 3 dB for 2 ms), the output's underflow count,
            and the underruns PulseAudio logs
  renderer  speaker_bench: one core's time per second of audio and per level
            change at divisors 36, 79, 1194 and 2712, warm and in service
  start     tonwick from exec to its title with no service running (it starts
            one), and tonwick-speaker status and off

    all_figures.py BUILD_DIR [--quick | --long] [--only PART,...] [--json FILE]

--quick makes every row short, for a smoke run (about 3 minutes); the
default gives each cost row 10 s (about 7 minutes); --long runs the dropouts
for as long as the goals say, 10 minutes held with every core busy and a
minute interactive, through both servers (about 30 minutes). Progress goes
to stderr, the Markdown to stdout.
"""

import argparse
import glob
import json
import multiprocessing
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import asdict, dataclass, replace

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "speaker"))
import cold_start  # noqa: E402  (beside this script: the start-up figures)
import numpy as np  # noqa: E402
import pulse_out_test as harness  # noqa: E402  (hold_tone and the monitor's timeline)
import sound_servers  # noqa: E402
import tone_measure  # noqa: E402
from speaker_service import Speaker  # noqa: E402

RATE = 48000
CLOCK = 1193181
PARTS = ("cost", "reach", "dropouts", "renderer", "start")
DIVISORS = (36, 79, 1194, 2712)

# ---- the goals -------------------------------------------------------------------

HELD_CPU_MS = 2.0        # a held tone, service and server together
HELD_WAKEUPS = 50.0
REACH_MS = 10.0          # a port write to the device while a tonwick is connected
HANDOVER_DB = 0.5        # the level across a move between held and interactive
HELD_DROPOUT_S = 600     # no dropout in 10 minutes, held, every core busy
IDLE_DROPOUT_S = 60      # none in a minute, interactive, the machine idle
RENDER_WARM_MS = {36: 0.5, 79: 0.3}
IN_SERVICE_RATIO = 1.3
# What the server asks the service for at a time, as it runs: while a
# program is connected, PipeWire's graph period and PulseAudio's request (480
# frames, rounded up); while the tone is only held, long refills. 2048 is the
# SDL2 output's callback.
SERVICE_BLOCKS = {256: "PipeWire, at the keys", 512: "PulseAudio, at the keys",
                  2048: "SDL2", 4096: "held"}
# The sound servers' outputs serve those requests from a renderer run ahead
# (speaker_bench's BM_RenderAhead); SDL2's renders each callback.
AHEAD_BLOCKS = (256, 512, 4096)
COLD_START_MS = 15.0
COMMAND_MS = 3.0
AUDIO_LIBRARIES = ("libpulse", "libSDL2", "libasound", "libpipewire")


# ---- what a run measures, by mode ---------------------------------------------------

@dataclass(frozen=True)
class Plan:
    cost_seconds: float      # each cost row, after its start has settled
    retunes: int             # port writes found in the monitor, per server and mode
    load_seconds: float      # the held tone with every core busy
    idle_seconds: float      # the interactive tone on a machine left alone
    start_runs: int          # cold starts per server
    command_runs: int        # status and off
    blocks: tuple            # speaker_bench's device callbacks, in frames
    renderer_runs: int       # runs of speaker_bench, of which the least counts


MODES = {
    "quick": Plan(3, 10, 5, 5, 3, 5, (256,), 1),
    "default": Plan(10, 30, 30, 20, 10, 20, tuple(SERVICE_BLOCKS), 3),
    "long": Plan(10, 30, HELD_DROPOUT_S, IDLE_DROPOUT_S, 20, 30, tuple(SERVICE_BLOCKS), 3),
}


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build",
                        help="the build directory (tonwick, hold_tone, bench/speaker_bench)")
    length = parser.add_mutually_exclusive_group()
    length.add_argument("--quick", action="store_true", help="short rows, for a smoke run")
    length.add_argument("--long", action="store_true",
                        help="the dropout runs for as long as the goals say (600 s and 60 s)")
    parser.add_argument("--only", type=parts_list, default=PARTS, metavar="PART,...",
                        help="run only these parts: " + ", ".join(PARTS))
    parser.add_argument("--seconds", type=float, help="each cost row's measurement")
    parser.add_argument("--load-seconds", type=float, help="the held tone with every core busy")
    parser.add_argument("--idle-seconds", type=float, help="the interactive tone, machine idle")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE")
    args = parser.parse_args(argv)
    plan = MODES["quick" if args.quick else "long" if args.long else "default"]
    for field, value in (("cost_seconds", args.seconds), ("load_seconds", args.load_seconds),
                         ("idle_seconds", args.idle_seconds)):
        if value is not None:
            if value <= 0:
                parser.error("--%s must be positive" % field.replace("cost_", "").replace("_", "-"))
            plan = replace(plan, **{field: value})
    return args, plan


def parts_list(text):
    parts = tuple(p.strip() for p in text.split(",") if p.strip())
    unknown = [p for p in parts if p not in PARTS]
    if unknown or not parts:
        raise argparse.ArgumentTypeError("parts are %s, not %r" % (", ".join(PARTS), text))
    return parts


def note(text):
    """Progress, on stderr: stdout carries the Markdown alone."""
    print(text, file=sys.stderr, flush=True)


# ---- a held tone's cost --------------------------------------------------------------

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


def measure_cost(pids, seconds):
    """CPU ms/s and wakeups/s of `pids` over `seconds`. The whole stretch
    counts as one: a server may wake only every two seconds for a held tone,
    so shorter windows would show its rhythm rather than its cost."""
    t0, cpu0, switches0 = time.monotonic(), *task_figures(pids)
    time.sleep(seconds)
    t1, cpu1, switches1 = time.monotonic(), *task_figures(pids)
    return {"cpu": (cpu1 - cpu0) / 1e6 / (t1 - t0), "wakeups": (switches1 - switches0) / (t1 - t0)}


def server_pids(server):
    return [pid for name, pid in server.pids().items() if name != "dbus"]


class Players:
    """Each way of holding the tone: a method returns the player's pids and
    a function that ends it, or a reason to skip."""

    def __init__(self, build, server):
        self.build = build
        self.server = server

    def native(self):
        return isinstance(self.server, sound_servers.PipeWire)

    def hold_tone(self, output, *args):
        if output == "pipewire" and not self.native():
            return "PwOut plays through PipeWire only"
        h = harness.HoldTone(self.server, "--output", output, "79", *args)

        def end():
            h.quit()
            h.cleanup()
        return [h.proc.pid], end

    def held(self):
        return self.hold_tone("pulse")

    def interactive(self):
        return self.hold_tone("pulse", "--interactive")

    def pw_held(self):
        return self.hold_tone("pipewire")

    def pw_interactive(self):
        return self.hold_tone("pipewire", "--interactive")

    def service(self, driver=None, at_the_keys=False, pulse_on_pipewire=False):
        env = self.server.env
        if pulse_on_pipewire:
            if not self.native():
                return "the row above: PulseOut is the service's own choice on PulseAudio"
            # No PipeWire socket where PwOut looks: the service falls back
            # to PulseOut, through PipeWire's pulse server.
            env = dict(env, PIPEWIRE_REMOTE="/nonexistent/pipewire-0")
        speaker = Speaker(self.build, driver=driver, root=self.server.root, env=env)
        r = speaker.drive("set", "15000")
        pid = speaker.service_pid()
        if r.returncode != 0 or pid is None:
            speaker.cleanup()
            return "speaker-drive failed: " + r.stderr.strip()
        # Both native outputs name the stream's role; SDL names none. On
        # PipeWire, PwOut's stream is PipeWire's own, PulseOut's comes
        # through the pulse server.
        roles = [i["Properties"].get("media.role") for i in self.server.sink_inputs()]
        expected = ("SDL" if driver is not None else
                    "PwOut" if self.native() and not pulse_on_pipewire else "PulseOut")
        through = expected
        if driver is None and self.native():
            apis = [n.get("client.api") for n in self.server.stream_nodes()]
            through = "PulseOut" if apis == ["pipewire-pulse"] else "PwOut"
        if (driver is None) != (roles == ["production"]) or through != expected:
            speaker.command("off")
            speaker.cleanup()
            return "the service did not play through %s (streams' roles: %s)" % (expected, roles)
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

    def service_pulse_held(self):
        return self.service(pulse_on_pipewire=True)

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
            return "its pulse server has no module-sine"
        return [], lambda: self.server.pactl("unload-module", index)


# (label, Players method, whether the held tone's goal is this row's)
ROWS = [("tonwick-speaker, held (as it chooses: PulseOut; PwOut on PipeWire)", "service_held",
         True),
        ("tonwick-speaker, a program at the keys (as it chooses)", "service_interactive", False),
        ("tonwick-speaker, held, through the pulse server (PulseOut)", "service_pulse_held",
         False),
        ("tonwick-speaker through SDL2", "service_sdl", False),
        ("PulseOut alone, held (hold_tone --output pulse)", "held", False),
        ("PulseOut alone, interactive (hold_tone --output pulse --interactive)", "interactive",
         False),
        ("PwOut alone, held (hold_tone --output pipewire)", "pw_held", False),
        ("PwOut alone, interactive (hold_tone --output pipewire --interactive)",
         "pw_interactive", False),
        ("speaker-test -t sine", "speaker_test", False),
        ("the server's module-sine", "sine_module", False)]


def started(kind, debug_log=False):
    server = kind(RATE)
    if debug_log and kind is sound_servers.PulseAudio:
        server.debug_log = True
    server.start()
    return server


def cost_table(build, kind, plan):
    server = started(kind)
    results = {}
    try:
        players = Players(build, server)
        for label, method, _ in ROWS:
            start = getattr(players, method)()
            if isinstance(start, str):
                results[method] = {"skipped": start}
                note("  %s, %s: skipped (%s)" % (kind.kind, label, start))
                continue
            pids, end = start
            try:
                time.sleep(2.5)  # past the start and the first fills
                results[method] = measure_cost(pids + server_pids(server), plan.cost_seconds)
            finally:
                end()
            r = results[method]
            note("  %s, %s: %.2f ms/s, %.1f wakeups/s" % (
                kind.kind, label, r["cpu"], r["wakeups"]))
            time.sleep(0.5)
    finally:
        server.close()
    return results


# ---- a port write's reach, and the handover ---------------------------------------------

def reach(build, kind, mode, writes):
    """From write() to the device: each retune found in the monitor's
    recording (ms after the write), and the output's own account of when it
    reaches the device (hold_tone's choice, as the service's: PwOut on
    PipeWire, PulseOut on PulseAudio)."""
    server = started(kind)
    try:
        recording = server.record()
        h = harness.HoldTone(server, "79", *(["--interactive"] if mode == "interactive" else []))
        try:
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
        finally:
            h.cleanup()
        found = [d for d in harness.landings(recording, [(w, d) for w, d, _ in placed], since)
                 if d is not None]
        return {"writes": writes, "monitor_ms": sorted(found),
                "own_ms": sorted(r for _, _, r in placed)}
    finally:
        server.close()


def handover(build, kind):
    """A second held, two interactive, three held again, recorded: how far
    the level moves, whether any stretch is silent, and the largest step
    from one sample to the next against the tone's own."""
    server = started(kind)
    try:
        recording = server.record()
        h = harness.HoldTone(server, "79")
        try:
            def tone_for(seconds):
                harness.wait_for(lambda: harness.tone_frames(recording) >= seconds * RATE,
                                 seconds + 10, 0.05)
            tone_for(1)
            h.send("interactive")
            tone_for(3)
            h.send("held")
            tone_for(6)
            h.send("stop")
            harness.wait_for(lambda: harness.ended(recording), 5)
            h.quit()
        finally:
            h.cleanup()
        x = harness.sounding(recording.samples().astype(np.float64))
        body = x[RATE // 10: -RATE // 10]
        levels = harness.levels_db(body, RATE)
        median = float(np.median(levels))
        amplitude = np.sqrt(2) * 10 ** (median / 20)
        own = 2 * amplitude * np.sin(np.pi * CLOCK / 79 / RATE)
        return {"seconds": len(x) / RATE,
                "level_db": float(np.max(np.abs(levels - median))),
                "gaps": len(tone_measure.silent_gaps(body)),
                "step_ratio": float(np.max(np.abs(np.diff(body))) / own)}
    finally:
        server.close()


# ---- dropouts -----------------------------------------------------------------------

def busy(stop):
    while not stop.is_set():
        pass


def tone_ended(recording, since):
    """Whether the recording ends in a tenth of a second of exact zero (the
    renderer settles to it), looking only at what arrived after `since`: a
    long recording is not joined up again at every look."""
    x = recording.samples(since)
    tail = recording.rate // 10
    return len(x) > tail and not np.any(x[-tail:])


def monitor_gaps(x, rate=RATE):
    """The gaps in a recorded tone, as (count, total ms): stretches of exact
    silence (a server fills a stream that ran dry with zeros) and 2 ms
    windows whose level falls by more than 3 dB, joined where they touch.
    None when less than a second of tone was recorded."""
    x = harness.sounding(x)
    if len(x) < rate:
        return None
    body = x[rate // 10: -rate // 10]  # the start and the stop have their own shapes
    window = rate * 2 // 1000
    levels = harness.levels_db(body, rate, 2)
    marked = np.zeros(len(body) // window + 1, dtype=bool)
    marked[:len(levels)] = levels < np.median(levels) - 3
    for start, length in tone_measure.silent_gaps(body):
        marked[start // window: (start + length - 1) // window + 1] = True
    edges = np.diff(np.concatenate(([0], marked.astype(np.int8), [0])))
    return int(np.sum(edges == 1)), float(np.sum(marked) * 2)


def dropouts(build, kind, seconds, interactive, load):
    server = started(kind, debug_log=True)
    stop = multiprocessing.Event()
    workers = []
    try:
        recording = server.record()
        logged_before = server.underruns() if kind is sound_servers.PulseAudio else None
        h = harness.HoldTone(server, "79", *(["--interactive"] if interactive else []))
        try:
            if load:
                workers = [multiprocessing.Process(target=busy, args=(stop,))
                           for _ in range(os.cpu_count() or 2)]
                for w in workers:
                    w.start()
            before = cpu_ticks()
            time.sleep(seconds)
            cores = busy_cores(before, cpu_ticks())
            stop.set()
            f = h.figures()
            stopped = time.monotonic()
            h.send("stop")
            harness.wait_for(lambda: tone_ended(recording, stopped - 1), 30, 0.1)
            h.quit()
        finally:
            h.cleanup()
        gaps = monitor_gaps(recording.samples().astype(np.float64))
        logged = server.underruns() - logged_before if logged_before is not None else None
        return {"seconds": seconds, "busy_cores": cores,
                "monitor_gaps": None if gaps is None else gaps[0],
                "monitor_gap_ms": None if gaps is None else gaps[1],
                "underflows": f["underflows"], "logged_underruns": logged}
    finally:
        stop.set()
        for w in workers:
            w.join(5)
        server.close()


# ---- the renderer ----------------------------------------------------------------------

class FormatError(Exception):
    """speaker_bench's output is not what this script reads."""


_RENDER_RUN = re.compile(r"^BM_Render/divisor:(\d+)/block:(\d+)/in_service:([01])(/|$)")
_AHEAD_RUN = re.compile(r"^BM_RenderAhead/divisor:(\d+)/block:(\d+)(/|$)")
_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def renderer_least(text):
    """speaker_bench's JSON (--benchmark_format=json): the least of the
    repetitions of each case, {(divisor, block, how): ms of one core per
    second of audio} (an iteration renders one second), where how is "warm",
    "in_service" (one render per callback) or "ahead" (rendered ahead, in
    service)."""
    try:
        runs = json.loads(text)["benchmarks"]
    except (ValueError, KeyError, TypeError) as e:
        raise FormatError("not Google Benchmark's JSON: %s" % e)
    least = {}
    for run in runs:
        if run.get("run_type") != "aggregate" or run.get("aggregate_name") != "min":
            continue
        name = run.get("run_name", "")
        m = _RENDER_RUN.match(name)
        if m:
            how = "in_service" if m.group(3) == "1" else "warm"
        else:
            m = _AHEAD_RUN.match(name)
            if not m:
                continue
            how = "ahead"
        unit = run.get("time_unit")
        if unit not in _TO_MS or "real_time" not in run:
            raise FormatError("%s: no time in a known unit" % run["run_name"])
        least[(int(m.group(1)), int(m.group(2)), how)] = float(run["real_time"]) * _TO_MS[unit]
    return least


def renderer_rows(*texts):
    """One row per divisor and block from one or more runs of speaker_bench,
    the least of them all: warm and in service, per second of audio and per
    level change, and rendered ahead where it was run. service_ms is what the
    service really costs at that block: rendered ahead where its output does
    that. A filtered run gives the rows it ran."""
    least = {}
    for text in texts:
        for key, ms in renderer_least(text).items():
            least[key] = min(ms, least.get(key, ms))
    rows = []
    for divisor, block, how in sorted(least):
        if how != "warm" or (divisor, block, "in_service") not in least:
            continue
        changes = 2.0 * CLOCK / divisor
        warm = least[(divisor, block, "warm")]
        cold = least[(divisor, block, "in_service")]
        ahead = least.get((divisor, block, "ahead"))
        rendered_ahead = ahead is not None and block in AHEAD_BLOCKS
        service = ahead if rendered_ahead else cold
        rows.append({"divisor": divisor, "block": block, "changes_per_s": changes,
                     "warm_ms": warm, "warm_ns_per_change": warm * 1e6 / changes,
                     "in_service_ms": cold, "in_service_ns_per_change": cold * 1e6 / changes,
                     "ahead_ms": ahead, "rendered_ahead": rendered_ahead, "service_ms": service})
    if not rows:
        raise FormatError("no BM_Render minimum, warm and in service, for any divisor "
                          "(have speaker_bench's names or its min aggregate changed?)")
    return rows


def speaker_bench_path(build):
    for path in (os.path.join(build, "bench", "speaker_bench"),
                 os.path.join(build, "speaker_bench")):
        if os.access(path, os.X_OK):
            return path
    return None


def renderer(build, plan):
    path = speaker_bench_path(build)
    if path is None:
        return {"skipped": "speaker_bench is not built (libbenchmark-dev)"}
    blocks = "|".join(str(b) for b in plan.blocks)
    divisors = "|".join(str(d) for d in DIVISORS)
    texts = []
    for _ in range(plan.renderer_runs):
        r = subprocess.run([path, "--benchmark_format=json",
                            "--benchmark_filter=^BM_Render(Ahead)?/divisor:(%s)/block:(%s)(/|$)" % (
                                divisors, blocks)],
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            return {"skipped": "speaker_bench failed: " + r.stderr.strip()[-300:]}
        texts.append(r.stdout)
    return {"runs": plan.renderer_runs, "rows": renderer_rows(*texts)}


# ---- start-up and the commands ------------------------------------------------------------


def audio_libraries(program):
    """The audio libraries `program` is linked against, as ldd shows them."""
    try:
        r = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return sorted({line.split()[0] for line in r.stdout.splitlines()
                   if line.strip().startswith(AUDIO_LIBRARIES)})


def start_figures(build, kinds, plan):
    results = {"cold": {}, "floor": {}}
    for kind in kinds:
        server = started(kind)
        try:
            times = cold_start.measure(build, kind.kind, plan.start_runs, server=server)
            results["cold"][kind.kind] = times
            note("  %s: tonwick to its title, median %.1f ms" % (
                kind.kind, statistics.median(times)))
            results["floor"][kind.kind] = {
                what: statistics.median(times) for what, times in
                cold_start.floor(build, kind.kind, plan.start_runs, server=server).items()}
        finally:
            server.close()
    results["status"] = cold_start.status_ms(build, plan.command_runs)
    results["off"] = cold_start.off_ms(build, plan.command_runs)
    results["libraries"] = audio_libraries(os.path.join(build, "tonwick-speaker"))
    note("  tonwick-speaker status, median %.2f ms; off, median %.2f ms" % (
        statistics.median(results["status"]), statistics.median(results["off"])))
    return results


# ---- the goals beside the figures ----------------------------------------------------------

# A goal's verdict: met, missed, or open (this run cannot tell).
MET, MISSED, OPEN = "met", "missed", "open"


def met(ok):
    return MET if ok else MISSED


def held_verdict(cost):
    return met(cost["cpu"] <= HELD_CPU_MS and cost["wakeups"] <= HELD_WAKEUPS)


def reach_verdict(r):
    return met(len(r["monitor_ms"]) == r["writes"] and max(r["monitor_ms"], default=0) <= REACH_MS)


def handover_verdict(h):
    # The tone's own step is estimated from its level: 10% of room.
    return met(h["level_db"] <= HANDOVER_DB and h["gaps"] == 0 and h["step_ratio"] <= 1.1)


def dropout_verdict(d, goal_seconds):
    """One dropout misses the goal in a run of any length; none meets it
    only in a run as long as the goal's."""
    if d["monitor_gaps"] is None:
        return MISSED  # no tone was recorded at all
    if any(c for c in (d["monitor_gaps"], d["underflows"], d["logged_underruns"]) if c):
        return MISSED
    return MET if d["seconds"] >= goal_seconds else OPEN


def renderer_goal(row):
    """The goal of one divisor and block, as text and verdict: in service, as
    the service renders at that block, at most IN_SERVICE_RATIO times warm,
    and warm within its bound where the divisor has one."""
    ok = row.get("service_ms", row["in_service_ms"]) <= IN_SERVICE_RATIO * row["warm_ms"]
    text = "in service ≤ %g× warm" % IN_SERVICE_RATIO
    if row["divisor"] in RENDER_WARM_MS:
        bound = RENDER_WARM_MS[row["divisor"]]
        ok = ok and row["warm_ms"] <= bound
        text = "warm ≤ %g ms/s, " % bound + text
    return text, met(ok)


def renderer_goals(rows):
    """A divisor's goal over all its blocks: met when every block meets it."""
    goals = [renderer_goal(row) for row in rows]
    return goals[0][0], met(all(verdict == MET for _, verdict in goals))


def time_verdict(times, bound):
    return met(statistics.median(times) <= bound)


# ---- the Markdown ------------------------------------------------------------------------

def ms_pair(values):
    if not values:
        return "none found"
    return "%.1f / %.1f ms" % (statistics.median(values), max(values))


def times_cells(values, digits=1):
    return ["%.*f ms" % (digits, statistics.median(values)),
            "%.*f–%.*f (%d)" % (digits, min(values), digits, max(values), len(values))]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return lines


class Verdicts:
    """Each goal's verdict as its table shows it, gathered for the summary."""

    def __init__(self):
        self.seen = []

    def cell(self, what, verdict, open_text=""):
        self.seen.append((what, verdict))
        return {MET: "yes", MISSED: "**no**", OPEN: open_text}[verdict]

    def summary(self):
        def named(verdict):
            return [what for what, v in self.seen if v == verdict]
        parts = ["%d of %d met" % (len(named(MET)), len(self.seen))]
        if named(MISSED):
            parts.append("Missed: " + ", ".join(named(MISSED)))
        if named(OPEN):
            parts.append("Too short a run to tell: " + ", ".join(named(OPEN)))
        return "**Goals**: " + ". ".join(parts) + "."


def markdown(results):
    """The whole run as one Markdown block, each figure beside its goal, the
    goals' verdicts first."""
    plan = Plan(**{k: tuple(v) if k == "blocks" else v for k, v in results["plan"].items()})
    m = results["machine"]
    busy = ", ".join("%s %.1f" % (name, cores) for name, cores in m["busy"].items()
                     if name != "dropouts")
    head = ["Figures from one run of `bench/all_figures.py%s` (%.1f min) on %s, %d cores, %s. "
            "Cores busy on average, this run's own work and everyone else's: %s." % (
                {"quick": " --quick", "long": " --long"}.get(results["mode"], ""), m["minutes"],
                m["cpu"], m["cores"], m["system"], busy or "not measured"), ""]
    kinds = results["servers"]
    verdicts = Verdicts()
    out = []

    if "cost" in results:
        out += ["**A held 15 kHz tone** through each server's null sink: one core's CPU "
                "time and the wakeups (voluntary context switches) per second, of the "
                "player and the server together, all threads, over %g s." % plan.cost_seconds, ""]
        rows = []
        for label, method, goal in ROWS:
            for kind in kinds:
                r = results["cost"][kind].get(method, {"skipped": "not measured in this run"})
                if "skipped" in r:
                    rows.append([label, kind, "skipped: " + r["skipped"], "", "", ""])
                    continue
                rows.append([label, kind, "%.2f" % r["cpu"], "%.1f" % r["wakeups"],
                             "≤ %g ms/s, ≤ %g/s" % (HELD_CPU_MS, HELD_WAKEUPS) if goal else "",
                             verdicts.cell("held-tone cost (%s)" % kind, held_verdict(r))
                             if goal else ""])
        out += table(["what holds the tone", "server", "CPU ms/s", "wakeups/s", "goal", "met"],
                     rows) + [""]

    if "reach" in results:
        out += ["**A port write to the device**: %d retunes each, found in the monitor's "
                "recording, ms after the write (median / worst); the output's own account "
                "(PulseOut on PulseAudio, PwOut on PipeWire) is when it reckons each "
                "reaches the device. "
                "Then the move held → interactive → held, at the monitor." % plan.retunes, ""]
        rows = []
        for kind in kinds:
            for mode, who in (("interactive", "connected (interactive)"),
                              ("held", "none (held)")):
                r = results["reach"][kind][mode]
                goal = mode == "interactive"
                rows.append([kind, who, ms_pair(r["monitor_ms"]),
                             "%d of %d" % (len(r["monitor_ms"]), r["writes"]),
                             ms_pair(r["own_ms"]),
                             "every write ≤ %g ms" % REACH_MS if goal else "",
                             verdicts.cell("write to device (%s)" % kind, reach_verdict(r))
                             if goal else ""])
        out += table(["server", "tonwick", "at the monitor", "found", "the output's account",
                      "goal", "met"], rows) + [""]
        rows = []
        for kind in kinds:
            h = results["handover"][kind]
            rows.append([kind, "±%.3f dB" % h["level_db"], h["gaps"], "%.2f×" % h["step_ratio"],
                         "±%g dB, no gap, no step beyond the tone's own" % HANDOVER_DB,
                         verdicts.cell("handover (%s)" % kind, handover_verdict(h))])
        out += table(["server", "held → interactive → held: level", "silent gaps",
                      "largest step / the tone's own", "goal", "met"], rows) + [""]

    if "dropouts" in results:
        out += ["**Dropouts**: gaps at the monitor (exact silence, or the level 3 dB down for "
                "2 ms), the output's underflows, the underruns PulseAudio logs (PipeWire logs "
                "none that can be counted here: —); the cores busy on average during the "
                "run.", ""]
        rows = []
        for kind in kinds:
            for case, what, short, goal_s in (
                    ("held", "held, every core busy", "held under load", HELD_DROPOUT_S),
                    ("interactive", "interactive, left alone", "interactive", IDLE_DROPOUT_S)):
                d = results["dropouts"][kind][case]
                gaps = ("no tone" if d["monitor_gaps"] is None else
                        "%d (%.0f ms)" % (d["monitor_gaps"], d["monitor_gap_ms"])
                        if d["monitor_gaps"] else "0")
                logged = "—" if d["logged_underruns"] is None else d["logged_underruns"]
                rows.append([kind, what, "%g s" % d["seconds"], "%.1f" % d["busy_cores"], gaps,
                             d["underflows"], logged, "none in %g s" % goal_s,
                             verdicts.cell("no dropout %s (%s)" % (short, kind),
                                           dropout_verdict(d, goal_s),
                                           "none in %g s: too short to tell" % d["seconds"])])
        out += table(["server", "tone", "run", "cores busy", "monitor gaps", "underflows",
                      "logged underruns", "goal", "met"], rows) + [""]

    if "renderer" in results:
        r = results["renderer"]
        if "skipped" in r:
            out += ["**The renderer**: skipped: " + r["skipped"], ""]
        else:
            runs = "its 5 repetitions" if r["runs"] == 1 else "%d runs of 5 repetitions" % r["runs"]
            out += ["**The renderer** (`speaker_bench`): one core's time per second of audio "
                    "at 48 kHz and per level change (edge), the least of %s; in service, 4 MiB "
                    "of other memory is written between device callbacks. At the blocks the "
                    "sound servers ask for, the service renders ahead (%d frames at a time) "
                    "and copies each request out: that figure is first, then one "
                    "`Synth::render()` per callback beside it. SDL2 renders each callback."
                    % (runs, 48000 // 12), ""]
            by = {(row["divisor"], row["block"]): row for row in r["rows"]}
            blocks = sorted({row["block"] for row in r["rows"]})
            rows = []
            for divisor in sorted({row["divisor"] for row in r["rows"]}):
                mine = [by[(divisor, block)] for block in blocks if (divisor, block) in by]
                first = mine[0]
                cells = ["%d (%.1f kHz)" % (divisor, CLOCK / divisor / 1000),
                         "{:,.0f}".format(first["changes_per_s"]),
                         "%.3f ms, %.1f ns" % (first["warm_ms"], first["warm_ns_per_change"])]
                for block in blocks:
                    row = by.get((divisor, block))
                    if not row:
                        cells.append("not run")
                        continue
                    service = row.get("service_ms", row["in_service_ms"])
                    cell = "%.3f ms (%.2f×)" % (service, service / row["warm_ms"])
                    if row.get("rendered_ahead"):
                        cell += "; each callback %.2f×" % (row["in_service_ms"] / row["warm_ms"])
                    cells.append(cell)
                goal = renderer_goals(mine)
                cells += [goal[0], verdicts.cell("renderer at divisor %d" % divisor, goal[1])]
                rows.append(cells)
            out += table(["divisor (tone)", "edges/s",
                          "warm, %d frames: per second, per edge" % blocks[0]] +
                         ["in service, %d frames (%s)" % (block, SERVICE_BLOCKS.get(block, "?"))
                          for block in blocks] + ["goal", "met"], rows) + [""]

    if "start" in results:
        s = results["start"]
        out += ["**Start-up and the commands**: tonwick from exec to its title on a terminal of "
                "its own, no service running (it starts one, which opens the sound server); "
                "`tonwick-speaker status` and `off` with a tone sounding, exec to exit; "
                "median, least–most (runs), each from the exec (bench/cold_start.py). The floor: "
                "what `tonwick --version` and a bare libpulse client that opens a stream "
                "take on the same server.", ""]
        rows = []
        for kind in kinds:
            times = s["cold"][kind]
            rows.append(["tonwick to its title (%s)" % kind, *times_cells(times),
                         "≤ %g ms" % COLD_START_MS,
                         verdicts.cell("cold start (%s)" % kind,
                                       time_verdict(times, COLD_START_MS))])
        libraries = s["libraries"]
        clean = libraries == []
        status = time_verdict(s["status"], COMMAND_MS)
        rows.append(["tonwick-speaker status", *times_cells(s["status"], 2),
                     "≤ %g ms, no audio library" % COMMAND_MS,
                     verdicts.cell("`status`", status if clean else MISSED)])
        rows.append(["tonwick-speaker off", *times_cells(s["off"], 2), "≤ %g ms" % COMMAND_MS,
                     verdicts.cell("`off`", time_verdict(s["off"], COMMAND_MS))])
        for kind in kinds:
            for what, ms in s.get("floor", {}).get(kind, {}).items():
                rows.append(["the floor (%s): %s" % (kind, what), "%.1f ms" % ms, "", "", ""])
        out += table(["what", "median", "least–most (runs)", "goal", "met"], rows)
        out += ["", "tonwick-speaker links %s." % (
            "no audio library" if clean else "unknown libraries (no ldd)" if libraries is None
            else ", ".join(libraries)), ""]
    return "\n".join(head + [verdicts.summary(), ""] + out).rstrip("\n") + "\n"


# ---- the run ------------------------------------------------------------------------------

def cpu_ticks():
    """The machine's CPU time so far, all cores, as (busy, total) clock ticks."""
    with open("/proc/stat") as f:
        # user nice system idle iowait irq softirq steal; the guest times
        # that follow are counted in user already.
        fields = [int(v) for v in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]  # idle and waiting for I/O
    return sum(fields) - idle, sum(fields)


def busy_cores(before, after):
    """How many cores were busy on average between two cpu_ticks(): this
    run's own work and everyone else's."""
    busy = after[0] - before[0]
    total = after[1] - before[1]
    return (os.cpu_count() or 1) * busy / total if total else 0.0


def machine():
    cpu = platform.processor() or "an unnamed CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    system = "Linux"
    try:
        with open("/etc/os-release") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
            system = fields.get("PRETTY_NAME", system).strip('"')
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count() or 1, "system": system, "busy": {}}


def main(argv=None):
    args, plan = parse_args(argv)
    build = os.path.abspath(args.build)
    harness.BUILD = build
    began = time.monotonic()
    mode = "quick" if args.quick else "long" if args.long else "default"
    results = {"mode": mode, "plan": asdict(plan), "machine": machine()}

    kinds = [k for k in (sound_servers.PulseAudio, sound_servers.PipeWire)
             if not sound_servers.missing_programs(k)]
    for k in (sound_servers.PulseAudio, sound_servers.PipeWire):
        if k not in kinds:
            note("%s is left out: %s are not installed" % (
                k.kind, ", ".join(sound_servers.missing_programs(k))))
    results["servers"] = [k.kind for k in kinds]

    def part(name, heading, run):
        """Runs one part if it was asked for, and notes how busy the
        machine was meanwhile."""
        if name not in args.only:
            return
        note(heading)
        before = cpu_ticks()
        run()
        results["machine"]["busy"][name] = busy_cores(before, cpu_ticks())

    def cost():
        results["cost"] = {k.kind: cost_table(build, k, plan) for k in kinds}

    def write_reach():
        results["reach"], results["handover"] = {}, {}
        for k in kinds:
            results["reach"][k.kind] = {m: reach(build, k, m, plan.retunes)
                                        for m in ("interactive", "held")}
            for m, r in results["reach"][k.kind].items():
                note("  %s, %s: at the monitor %s" % (k.kind, m, ms_pair(r["monitor_ms"])))
            results["handover"][k.kind] = handover(build, k)
            note("  %s, handover: ±%.2f dB" % (k.kind, results["handover"][k.kind]["level_db"]))

    def render():
        results["renderer"] = renderer(build, plan)

    def start():
        results["start"] = start_figures(build, kinds, plan)

    def drops():
        # The interactive runs first, while the machine is as others left
        # it; then the held ones, with every core made busy.
        results["dropouts"] = {k.kind: {} for k in kinds}
        for case, seconds, interactive, load in (
                ("interactive", plan.idle_seconds, True, False),
                ("held", plan.load_seconds, False, True)):
            for k in kinds:
                d = dropouts(build, k, seconds, interactive, load)
                results["dropouts"][k.kind][case] = d
                note("  %s, %s: gaps %s, underflows %s, logged underruns %s" % (
                    k.kind, case, d["monitor_gaps"], d["underflows"], d["logged_underruns"]))

    part("cost", "A held tone's cost (%g s a row)" % plan.cost_seconds, cost)
    part("reach", "A port write's reach (%d retunes), and the handover" % plan.retunes,
         write_reach)
    part("renderer", "The renderer (speaker_bench)", render)
    part("start", "Start-up and the commands", start)
    part("dropouts", "Dropouts: interactive for %g s, then held for %g s with every core busy" % (
        plan.idle_seconds, plan.load_seconds), drops)

    results["machine"]["minutes"] = (time.monotonic() - began) / 60
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    print(markdown(results), end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
