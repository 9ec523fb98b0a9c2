#!/usr/bin/env python3
"""How long tonwick takes from its exec to its title when no speaker service
runs (tonwick starts one, and the service opens its output before it says it
is ready), and how long `tonwick-speaker status` takes against a running
service.

    cold_start.py BUILD_DIR [--runs N] [--status-runs N] [--kinds K,K...] [--floor]

Kinds: PulseAudio and PipeWire (a private server each, with a null sink,
the service through PulseOut on PulseAudio, PwOut on PipeWire), and "SDL
dummy" (no sound server at all, SDL_AUDIODRIVER=dummy). Each run execs
tonwick on a terminal of its own (a pty) and times from just before the
exec to the title's last row ("Press any key to continue") arriving at the
terminal; then it ends tonwick, ends the
service and waits until it is gone, so that the next run is cold again.
`status` is timed from its exec to its exit, with a tonwick at its title
holding the service.

--floor also times what no change to tonwick can take away, on the same
server: the exec, linking and exit of `tonwick --version`, and a bare
libpulse client (bench's pulse_floor, linked as the service is) from its
exec to its main (the linking of libpulse), to its context ready and to its
stream ready.

Also for the one benchmark that prints everything:

    import cold_start
    cold_start.measure(build, "PulseAudio", 20)  # -> [ms, ...], one per run
    cold_start.status_ms(build, 200)            # -> [ms, ...]
    cold_start.off_ms(build, 50)                # -> [ms, ...], a tone sounding each time
    cold_start.floor(build, "PipeWire", 20)     # -> {what: [ms, ...]}
    cold_start.summary(times)                   # -> "median ... (p10-p90 ..., min-max ...)"

All three take `server=` (a started sound_servers server, which they leave
running) to run beside one that the caller already has; without it they
start and end their own, or none for "SDL dummy". They end any speaker
service of that server's runtime directory first, and the one each run
starts.
"""

import argparse
import os
import pty
import select
import signal
import statistics
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tools"))
import processes  # noqa: E402
import sound_servers  # noqa: E402

KINDS = ("PulseAudio", "PipeWire", "SDL dummy")
TITLE_END = b"Press any key to continue"
TITLE_TIMEOUT = 10  # seconds: a run that takes this long has failed
GONE_TIMEOUT = 5


class ColdStartError(Exception):
    """A run that did not reach the title, with what the terminal showed."""


def _exec_stamped(argv, env, stamp_fd):
    """In a child of fork: the time now (monotonic ns) to `stamp_fd`, then
    the exec. What the fork itself costs in this Python process is not
    tonwick's, and stays out of the figure."""
    try:
        os.write(stamp_fd, time.monotonic_ns().to_bytes(8, "little"))
        os.execve(argv[0], argv, env)
    finally:
        os._exit(127)


def _read_stamp(fd):
    data = b""
    while len(data) < 8:
        chunk = os.read(fd, 8 - len(data))
        if not chunk:
            raise ColdStartError("the child ended before its exec")
        data += chunk
    return int.from_bytes(data, "little")


class _Place:
    """The runtime directory the runs share: a server's, or one of its own
    (no server in it) for SDL's dummy driver."""

    def __init__(self, kind_name, server):
        self.own = None
        if kind_name == "SDL dummy":
            if server is None:
                # A private directory and environment, and no server in it.
                self.own = server = sound_servers.SoundServer()
            env = dict(server.env)
            env["SDL_AUDIODRIVER"] = "dummy"
        else:
            if server is None:
                kind = sound_servers.SERVERS[kind_name]
                missing = sound_servers.missing_programs(kind)
                if missing:
                    raise ColdStartError("%s is not installed here (%s)" %
                                         (kind_name, ", ".join(missing)))
                self.own = kind(48000)
                self.own.start()
                server = self.own
            env = dict(server.env)
            env.pop("SDL_AUDIODRIVER", None)  # PulseOut or PwOut, as a user gets it
        env["TERM"] = "xterm"
        self.env = env
        self.pid_file = os.path.join(env["XDG_RUNTIME_DIR"], "tonwick", "speaker.pid")

    def service_pid(self):
        try:
            with open(self.pid_file) as f:
                pid = int(f.read().strip() or 0)
        except (OSError, ValueError):
            return None
        return pid if pid and processes.alive(pid) else None

    def end_service(self):
        """Ends the service (SIGTERM: silence, its socket removed) and waits
        until it is gone."""
        pid = self.service_pid()
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            return
        if not processes.wait_gone(pid, GONE_TIMEOUT):
            os.kill(pid, signal.SIGKILL)
            processes.wait_gone(pid, GONE_TIMEOUT)

    def close(self):
        self.end_service()
        if self.own is not None:
            self.own.close()


class _Tonwick:
    """tonwick on a pty of its own, from its exec to its title."""

    def __init__(self, build, env):
        argv = [os.path.join(build, "tonwick")]
        stamp_r, stamp_w = os.pipe()
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.close(stamp_r)
            _exec_stamped(argv, env, stamp_w)
        os.close(stamp_w)
        try:
            self.exec_ns = _read_stamp(stamp_r)
        finally:
            os.close(stamp_r)
        self.shown = b""

    def wait_title(self):
        """Milliseconds from the exec to the title's last row."""
        deadline = time.monotonic() + TITLE_TIMEOUT
        while TITLE_END not in self.shown:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.fd], [], [], max(left, 0))
            if not ready:
                raise ColdStartError("no title within %d s; the terminal showed: %r" %
                                     (TITLE_TIMEOUT, self.shown[-400:]))
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                raise ColdStartError("tonwick ended before its title: %r" % self.shown[-400:])
            self.shown += chunk
        return (time.monotonic_ns() - self.exec_ns) / 1e6

    def send(self, keys):
        os.write(self.fd, keys)
        # The echo of what it shows, so that tonwick never blocks on the pty.
        while select.select([self.fd], [], [], 0.02)[0]:
            try:
                if not os.read(self.fd, 4096):
                    break
            except OSError:
                break

    def end(self):
        """Any key past the title, then ESC: silent, and tonwick ends."""
        try:
            os.write(self.fd, b"\r")
            time.sleep(0.05)
            os.write(self.fd, b"\x1b")
        except OSError:
            pass
        deadline = time.monotonic() + GONE_TIMEOUT
        while time.monotonic() < deadline:
            done, _ = os.waitpid(self.pid, os.WNOHANG)
            if done:
                break
            try:  # keeps the pty drained, so that tonwick never blocks on it
                if select.select([self.fd], [], [], 0.02)[0]:
                    os.read(self.fd, 4096)
            except OSError:
                pass
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def measure(build, kind_name, runs, server=None):
    """Cold starts of tonwick through `kind_name` (one of KINDS): a list of
    milliseconds from exec to title, one per run."""
    build = os.path.abspath(build)
    place = _Place(kind_name, server)
    times = []
    try:
        place.end_service()
        for _ in range(runs):
            tonwick = _Tonwick(build, place.env)
            try:
                times.append(tonwick.wait_title())
            finally:
                tonwick.end()
                place.end_service()
    finally:
        place.close()
    return times


def status_ms(build, runs, server=None, kind_name="SDL dummy"):
    """`tonwick-speaker status` against a running service (held by a tonwick
    at its title): a list of milliseconds from exec to exit, one per run."""
    return command_ms(build, "status", runs, server, kind_name)


def off_ms(build, runs, server=None, kind_name="SDL dummy"):
    """`tonwick-speaker off` with a tone sounding (a tonwick past its title
    sets it again before each run, a step up or down): a list of
    milliseconds from exec to exit, one per run."""
    return command_ms(build, "off", runs, server, kind_name)


def command_ms(build, command, runs, server=None, kind_name="SDL dummy"):
    build = os.path.abspath(build)
    if server is not None and kind_name == "SDL dummy":
        kind_name = server.kind
    place = _Place(kind_name, server)
    argv = [os.path.join(build, "tonwick-speaker"), command]
    status = [os.path.join(build, "tonwick-speaker"), "status"]
    times = []
    tonwick = None
    try:
        place.end_service()
        tonwick = _Tonwick(build, place.env)
        tonwick.wait_title()
        if command == "off":
            tonwick.send(b"\r")  # past the title: the tone sounds
        for run in range(runs):
            if command == "off":
                if run > 0:
                    tonwick.send(b"<" if run % 2 else b">")
                deadline = time.monotonic() + GONE_TIMEOUT
                while not _run_stamped(status, place.env)[2].startswith("sounding"):
                    if time.monotonic() > deadline:
                        raise ColdStartError("no tone sounded before `off`")
                    time.sleep(0.01)
            ms, _, _, code = _run_stamped(argv, place.env)
            if code != 0:
                raise ColdStartError("tonwick-speaker %s failed (%d)" % (command, code))
            times.append(ms)
    finally:
        if tonwick is not None:
            tonwick.end()
        place.close()
    return times


def _run_stamped(argv, env):
    """Runs `argv` to its end: (ms from its exec to its exit, the exec's
    monotonic ns, its stdout, its exit status)."""
    stamp_r, stamp_w = os.pipe()
    out_r, out_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(stamp_r)
        os.close(out_r)
        null = os.open(os.devnull, os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(out_w, 1)
        os.dup2(null, 2)
        _exec_stamped(argv, env, stamp_w)
    os.close(stamp_w)
    os.close(out_w)
    try:
        start = _read_stamp(stamp_r)
        out = b""
        while True:
            chunk = os.read(out_r, 4096)
            if not chunk:
                break
            out += chunk
    finally:
        os.close(stamp_r)
        os.close(out_r)
    _, status = os.waitpid(pid, 0)
    end = time.monotonic_ns()
    code = os.waitstatus_to_exitcode(status)
    return (end - start) / 1e6, start, out.decode(errors="replace"), code


def floor(build, kind_name, runs, server=None):
    """What a cold start through `kind_name` (PulseAudio or PipeWire) cannot
    go below, on the same server: {what: [ms, ...]}."""
    build = os.path.abspath(build)
    place = _Place(kind_name, server)
    bare = os.path.join(build, "bench", "pulse_floor")
    rows = {"tonwick --version: exec to exit": [],
            "bare client: exec to main (linking libpulse)": [],
            "bare client: main to context ready": [],
            "bare client: main to stream ready": [],
            "bare client: exec to stream ready": []}
    try:
        for _ in range(runs):
            ms, _, _, code = _run_stamped([os.path.join(build, "tonwick"), "--version"],
                                          place.env)
            if code != 0:
                raise ColdStartError("tonwick --version failed (%d)" % code)
            rows["tonwick --version: exec to exit"].append(ms)
            _, start, out, code = _run_stamped([bare], place.env)
            if code != 0:
                raise ColdStartError("pulse_floor failed (%d)" % code)
            main_ns, ready_ns, stream_ns = (int(v) for v in out.split())
            rows["bare client: exec to main (linking libpulse)"].append((main_ns - start) / 1e6)
            rows["bare client: main to context ready"].append((ready_ns - main_ns) / 1e6)
            rows["bare client: main to stream ready"].append((stream_ns - main_ns) / 1e6)
            rows["bare client: exec to stream ready"].append((stream_ns - start) / 1e6)
            time.sleep(0.05)  # the server lets the last stream go
    finally:
        place.close()
    return rows


def summary(times):
    """Median, the middle 80 % and the whole range, in ms."""
    if not times:
        return "no runs"
    s = sorted(times)
    n = len(s)
    return "median %.1f ms (p10-p90 %.1f-%.1f, min-max %.1f-%.1f, %d runs)" % (
        statistics.median(s), s[n // 10], s[min(n - 1, n * 9 // 10)], s[0], s[-1], n)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=20, help="cold starts per kind")
    parser.add_argument("--status-runs", type=int, default=200)
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="a comma-separated choice of: " + ", ".join(KINDS))
    parser.add_argument("--floor", action="store_true",
                        help="also time what a cold start cannot go below")
    args = parser.parse_args()
    kinds = [k.strip() for k in args.kinds.split(",") if k.strip()]
    for kind in kinds:
        if kind not in KINDS:
            parser.error("unknown kind %r" % kind)
    print("Cold start, exec of tonwick to its title (tonwick starts the service)")
    for kind in kinds:
        try:
            print("  %-10s %s" % (kind, summary(measure(args.build, kind, args.runs))), flush=True)
        except (ColdStartError, sound_servers.ServerError) as e:
            print("  %-10s skipped: %s" % (kind, e), flush=True)
    if args.floor:
        for kind in kinds:
            if kind == "SDL dummy":
                continue
            print("The floor through %s" % kind)
            try:
                for what, times in floor(args.build, kind, args.runs).items():
                    print("  %-46s %s" % (what, summary(times)), flush=True)
            except (ColdStartError, sound_servers.ServerError) as e:
                print("  skipped: %s" % e, flush=True)
    if args.status_runs > 0:
        print("tonwick-speaker status, exec to exit, against a running service")
        print("  %-10s %s" % ("", summary(status_ms(args.build, args.status_runs))))
        print("tonwick-speaker off, exec to exit, with a tone sounding")
        print("  %-10s %s" % ("", summary(off_ms(args.build, max(1, args.status_runs // 4)))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
