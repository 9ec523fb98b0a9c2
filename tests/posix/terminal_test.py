#!/usr/bin/env python3
"""The real tonwick binary in a terminal.

Each case starts a tmux server of its own (its own socket, no config file)
with one 80x25 pane. A small shell script in the pane runs tonwick with
stdout and stderr sent to files, records `stty -g` before and after, and
prints "exit <status>" where the shell's prompt would come. The case drives
the pane with tmux send-keys or signals, then checks the screen, the cursor,
the exit status, the terminal modes and, through tmux pipe-pane, every byte
tonwick wrote.

    terminal_test.py --tonwick PATH CASE    run one case (ctest runs each)
    terminal_test.py --list                 the cases, one a line

Exits 0 when the case passes, 1 when it fails, 77 when tmux is missing.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import processes  # noqa: E402
from screens import INSTRUCTIONS, TITLE  # noqa: E402
from tmux_pane import Pane, TmuxError  # noqa: E402

SKIP = 77
ROWS = 25
COLUMNS = 80

# CSI H, CSI 2J: home and clear. Each row ends in CR LF. Nothing else: no
# colour (SGR), no alternate screen.
CLEAR = b"\x1b[H\x1b[2J"


def drawn(rows):
    return CLEAR + b"".join(row.encode() + b"\r\n" for row in rows)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(what, probe, timeout=10.0):
    """Polls probe() until it gives something true; returns that."""
    return processes.wait_for_value(what, probe, timeout, failure=Failure)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_state(pid):
    """The state letter of /proc/PID/stat, or None once the process is gone."""
    stat = read_file("/proc/%d/stat" % pid)
    if stat is None:
        return None
    return stat.rsplit(b")", 1)[1].split()[0].decode()


def processes_named(root, name):
    """ROOT and its descendants whose command is NAME."""
    children = {root: [root]}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read_file("/proc/%s/stat" % entry)
        if stat is None:
            continue
        fields = stat.rsplit(b")", 1)[1].split()
        children.setdefault(int(fields[1]), []).append(int(entry))
    found = []
    stack = [root]
    seen = set()
    while stack:
        pid = stack.pop()
        for child in children.get(pid, []):
            if child in seen:
                continue
            seen.add(child)
            comm = read_file("/proc/%d/comm" % child)
            if comm is not None and comm.strip().decode(errors="replace") == name:
                found.append(child)
            stack.append(child)
    return found


# ---- The pane's scripts -------------------------------------------------------

# Waits for the case to be ready (pipe-pane in place), then runs tonwick the
# way a user would, with stdout and stderr redirected.
RUN = r"""
cd "$WORK" || exit 1
ulimit -c 0
while [ ! -e go ]; do sleep 0.01; done
stty -g > stty.before
$WRAPPER "$TONWICK" > stdout 2> stderr
echo $? > status.new && mv status.new status
stty -g > stty.after
echo "exit $(cat status)"
exec sleep 600
"""

# tonwick as the pane's process itself, the terminal's session leader.
EXEC = r"""
cd "$WORK" || exit 1
while [ ! -e go ]; do sleep 0.01; done
exec "$TONWICK" > stdout 2> stderr
"""

# The same under a job-control shell: tonwick is stopped and brought back
# with fg.
SUSPEND = r"""
cd "$WORK" || exit 1
ulimit -c 0
set -m
while [ ! -e go ]; do sleep 0.01; done
stty -g > stty.before
"$TONWICK" > stdout 2> stderr
echo $? > stopped.status
stty -g > stty.stopped
touch stopped
while [ ! -e resume ]; do sleep 0.01; done
fg > /dev/null 2>&1
echo $? > status.new && mv status.new status
stty -g > stty.after
echo "exit $(cat status)"
exec sleep 600
"""

# Runs the program with SIGHUP blocked, so that only the terminal itself can
# tell it that it has gone.
BLOCK_SIGHUP = """import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})
os.execv(sys.argv[1], sys.argv[1:])"""


class Terminal(Pane):
    """A tmux server of its own with one 80x25 pane running a script."""

    def __init__(self, case, work, tonwick, script, prelude=""):
        self.work = work
        env = test_environment(work)
        env["WORK"] = work
        env["TONWICK"] = tonwick
        env["WRAPPER"] = ""
        self.pids = set()
        path = os.path.join(work, "pane.sh")
        with open(path, "w") as f:
            f.write(prelude + script)
        super().__init__("tonwick-test-%d-%s" % (os.getpid(), case), "exec /bin/sh " + shlex.quote(path),
                         env, COLUMNS, ROWS)

    def file(self, name):
        return os.path.join(self.work, name)

    def start(self):
        open(self.file("go"), "w").close()

    def record_output(self):
        self.tmux("pipe-pane", "-t", "test", "-o", "cat >> " + shlex.quote(self.file("raw")))

    def pane_modes(self):
        """The pane's terminal modes, as tonwick has set them."""
        fd = self.open_tty()
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def tonwick_pid(self):
        pid = wait_until("tonwick to run", lambda: (processes_named(self.pane_pid(), "tonwick")
                                                     or [None])[0])
        self.pids.add(pid)
        return pid

    def clean_up(self):
        """Ends what the case started: a tonwick left running, the terminal
        and everything in its session (a shell that ignores SIGHUP outlives
        the terminal), and the speaker service tonwick started."""
        for pid in self.pids:
            comm = read_file("/proc/%d/comm" % pid)
            if comm is not None and comm.strip() == b"tonwick":
                os.kill(pid, signal.SIGKILL)
        self.close()
        service = read_file(os.path.join(self.env["XDG_RUNTIME_DIR"], "tonwick", "speaker.pid"))
        if service and service.strip().isdigit():
            pid = int(service)
            argv = processes.command(pid)
            if argv and os.path.basename(argv[0]).startswith("tonwick-speaker"):
                processes.end([pid])

    # ---- Checks ----------------------------------------------------------------

    def wait_for_screen(self, rows, cursor, what):
        expected = (rows + [""] * ROWS)[:ROWS]
        try:
            wait_until(what, lambda: self.screen() == expected and self.cursor() == cursor)
        except Failure:
            raise Failure("%s: expected\n%s\ncursor %s; the screen shows\n%s\ncursor %s" % (
                what, show(expected), cursor, show(self.screen()), self.cursor()))

    def wait_for_status(self):
        return int(wait_until("tonwick to end", lambda: read_file(self.file("status"))))

    def check_modes_restored(self, after="stty.after"):
        before = read_file(self.file("stty.before"))
        restored = wait_until("stty -g after the end", lambda: read_file(self.file(after)))
        check(before == restored, "terminal modes differ: before %r, after %r" % (before, restored))

    def check_nothing_on_stdout_or_stderr(self):
        check(read_file(self.file("stdout")) == b"", "stdout was written: %r" % read_file(self.file("stdout")))
        check(read_file(self.file("stderr")) == b"", "stderr was written: %r" % read_file(self.file("stderr")))

    def check_output(self, expected):
        try:
            wait_until("the pane's output", lambda: read_file(self.file("raw")) == expected, timeout=3)
        except Failure:
            raise Failure("the bytes written to the terminal were\n  %r\nexpected\n  %r" % (
                read_file(self.file("raw")), expected))


def show(rows):
    return "\n".join("%2d|%s" % (i + 1, row) for i, row in enumerate(rows))


def test_environment(work):
    """The environment of the pane: tonwick reaches no real sound device and
    no speaker service but one of its own."""
    env = dict(os.environ)
    env.pop("TMUX", None)
    env["SHELL"] = "/bin/sh"
    env["SDL_AUDIODRIVER"] = "dummy"
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chmod(runtime, 0o700)
    env["XDG_RUNTIME_DIR"] = runtime
    return env


# ---- Cases --------------------------------------------------------------------

CASES = {}


def case(name, needs_tmux=True):
    def register(function):
        CASES[name] = (function, needs_tmux)
        return function
    return register


def send_signal(number):
    return lambda terminal: os.kill(terminal.tonwick_pid(), number)


def keys(*names):
    return lambda terminal: terminal.send_keys(*names)


def raw_bytes(data):
    return lambda terminal: terminal.send_bytes(data)


CTRL_BACKSLASH = b"\x1c"

# How a run ends: at the title wait or in the frequency loop (the title
# dismissed by `dismiss`), by `act`, with `status`. A break writes "^C" and a
# line break at the cursor; the shell's line follows on the next row.
ENDINGS = {
    "escape_in_loop": ("loop", "x", keys("Escape"), 0),
    "enter_in_loop": ("loop", "x", keys("Enter"), 0),
    "ctrl_c_is_an_ordinary_key": ("loop", "C-c", keys("Escape"), 0),
    "ctrl_backslash_at_title": ("title", None, raw_bytes(CTRL_BACKSLASH), 255),
    "ctrl_backslash_in_loop": ("loop", "x", raw_bytes(CTRL_BACKSLASH), 255),
}
for _signal in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"):
    ENDINGS[_signal.lower() + "_at_title"] = ("title", None, send_signal(getattr(signal, _signal)), 255)
    ENDINGS[_signal.lower() + "_in_loop"] = ("loop", "x", send_signal(getattr(signal, _signal)), 255)


def run_ending(terminal, stage, dismiss, act, status):
    terminal.record_output()
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title, cursor at row 11")
    rows = TITLE
    output = drawn(TITLE)
    if stage == "loop":
        terminal.send_keys(dismiss)
        terminal.wait_for_screen(INSTRUCTIONS, (3, 1), "the instructions, cursor at row 3")
        rows = INSTRUCTIONS
        output += drawn(INSTRUCTIONS)
    act(terminal)
    check(terminal.wait_for_status() == status, "exit status %d, expected %d" % (
        terminal.wait_for_status(), status))
    if status == 255:
        rows = rows + ["^C"]
        output += b"^C\r\n"
    # The shell's own line follows right below: the last screen stays.
    rows = rows + ["exit %d" % status]
    output += b"exit %d\r\n" % status
    terminal.wait_for_screen(rows, (len(rows) + 1, 1), "the last screen, then the shell's line")
    terminal.check_modes_restored()
    terminal.check_nothing_on_stdout_or_stderr()
    terminal.check_output(output)


for _name, _ending in ENDINGS.items():
    case(_name)(lambda terminal_factory, _ending=_ending: run_ending(terminal_factory(RUN), *_ending))


# A fatal signal puts the terminal back before the process dies of it.
FATAL = {"sigsegv_at_title": signal.SIGSEGV, "sigabrt_at_title": signal.SIGABRT}


def run_fatal(terminal, number):
    terminal.record_output()
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title")
    os.kill(terminal.tonwick_pid(), number)
    check(terminal.wait_for_status() == 128 + number, "exit status %d, expected death by signal %d" % (
        terminal.wait_for_status(), number))
    terminal.check_modes_restored()
    raw = wait_until("the pane's output", lambda: read_file(terminal.file("raw")))
    check(raw.startswith(drawn(TITLE)) and b"\x1b" not in raw[len(drawn(TITLE)):],
          "unexpected output: %r" % raw)


for _name, _number in FATAL.items():
    case(_name)(lambda terminal_factory, _number=_number: run_fatal(terminal_factory(RUN), _number))


@case("type_ahead_reaches_the_title_wait")
def type_ahead(terminal_factory):
    # Keys typed before tonwick starts (echoed by the terminal, which is
    # still in its ordinary mode) are read in order: x dismisses the title,
    # . steps up, ESC ends the program. No key is sent after the start.
    terminal = terminal_factory(RUN)
    terminal.send_keys("x", ".", "Escape")
    wait_until("the typed keys' echo", lambda: terminal.screen()[0].startswith("x."))
    terminal.start()
    check(terminal.wait_for_status() == 0, "exit status %d, expected 0" % terminal.wait_for_status())
    terminal.wait_for_screen(INSTRUCTIONS + ["exit 0"], (4, 1), "the instructions, then the shell's line")
    terminal.check_modes_restored()


def run_terminal_gone(terminal):
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title")
    pid = terminal.tonwick_pid()
    terminal.hang_up()
    # Gone at once, not spinning on a dead terminal.
    try:
        wait_until("tonwick to end", lambda: process_state(pid) in (None, "Z"), timeout=5)
    except Failure:
        state = process_state(pid)
        os.kill(pid, signal.SIGKILL)
        raise Failure("tonwick still runs (state %s) after its terminal went away" % state)
    check(terminal.wait_for_status() == 255, "exit status %d, expected 255" % terminal.wait_for_status())


@case("terminal_gone")
def terminal_gone(terminal_factory):
    run_terminal_gone(terminal_factory(RUN, prelude="trap '' HUP\n"))


@case("terminal_gone_with_sighup_blocked")
def terminal_gone_sighup_blocked(terminal_factory):
    # Only the terminal can tell: reads fail with EIO or end of file.
    terminal = terminal_factory(RUN, prelude="trap '' HUP\nWRAPPER=./block-sighup\n")
    wrapper = terminal.file("block-sighup")
    with open(wrapper, "w") as f:
        f.write("#!%s\n%s\n" % (sys.executable, BLOCK_SIGHUP))
    os.chmod(wrapper, 0o755)
    run_terminal_gone(terminal)


@case("terminal_gone_under_its_session_leader")
def terminal_gone_session_leader(terminal_factory):
    # tonwick as the pane's own process: the kernel sends it SIGHUP as well.
    # No shell is left to see its status; it must end promptly all the same.
    terminal = terminal_factory(EXEC)
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title")
    pid = terminal.tonwick_pid()
    check(pid == terminal.pane_pid(), "tonwick is not the pane's process")
    terminal.hang_up()
    try:
        wait_until("tonwick to end", lambda: process_state(pid) in (None, "Z"), timeout=5)
    except Failure:
        raise Failure("tonwick still runs (state %s) after its terminal went away" % process_state(pid))


@case("break_discards_type_ahead")
def break_discards_type_ahead(terminal_factory):
    # Keys wait in the terminal while tonwick is held; a break marked before
    # it goes on must leave none of them for the shell.
    terminal = terminal_factory(RUN)
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title")
    pid = terminal.tonwick_pid()
    os.kill(pid, signal.SIGSTOP)
    wait_until("tonwick to stop", lambda: process_state(pid) == "T")
    terminal.send_keys("a", "b", "c")
    wait_until("the keys to wait in the terminal", lambda: terminal.pending_input() == 3)
    os.kill(pid, signal.SIGINT)
    os.kill(pid, signal.SIGCONT)
    check(terminal.wait_for_status() == 255, "exit status %d, expected 255" % terminal.wait_for_status())
    terminal.wait_for_screen(TITLE + ["^C", "exit 255"], (13, 1), "the title, ^C, the shell's line")
    check(terminal.pending_input() == 0, "%d typed bytes were left for the shell" % terminal.pending_input())
    terminal.check_modes_restored()


def is_raw(modes):
    lflag = modes[3]
    return not lflag & (termios.ICANON | termios.ECHO | termios.ISIG)


@case("suspend_and_resume")
def suspend_and_resume(terminal_factory):
    terminal = terminal_factory(SUSPEND)
    terminal.start()
    terminal.wait_for_screen(TITLE, (11, 1), "the title")
    check(is_raw(terminal.pane_modes()), "the terminal is not in raw mode at the title")
    pid = terminal.tonwick_pid()
    os.kill(pid, signal.SIGTSTP)
    wait_until("the shell to see tonwick stopped", lambda: read_file(terminal.file("stopped")) is not None)
    check(process_state(pid) == "T", "tonwick is not stopped (state %s)" % process_state(pid))
    check(read_file(terminal.file("stopped.status")) == b"%d\n" % (128 + signal.SIGTSTP),
          "the shell saw %r, not a stop" % read_file(terminal.file("stopped.status")))
    # While it is stopped, the shell has the terminal as it was.
    terminal.check_modes_restored(after="stty.stopped")
    open(terminal.file("resume"), "w").close()
    wait_until("raw mode again after fg", lambda: process_state(pid) not in ("T", None)
               and is_raw(terminal.pane_modes()))
    terminal.send_keys("x")
    terminal.wait_for_screen(INSTRUCTIONS, (3, 1), "the instructions after resuming")
    terminal.send_keys("Escape")
    check(terminal.wait_for_status() == 0, "exit status %d, expected 0" % terminal.wait_for_status())
    terminal.wait_for_screen(INSTRUCTIONS + ["exit 0"], (4, 1), "the last screen, then the shell's line")
    terminal.check_modes_restored()
    terminal.check_nothing_on_stdout_or_stderr()


@case("no_terminal", needs_tmux=False)
def no_terminal(tonwick, work):
    # A new session has no controlling terminal: /dev/tty cannot be opened.
    result = subprocess.run([tonwick], stdin=subprocess.DEVNULL, capture_output=True,
                            start_new_session=True, env=test_environment(work), timeout=20)
    check(result.returncode == 1, "exit status %d, expected 1" % result.returncode)
    check(result.stdout == b"", "stdout was written: %r" % result.stdout)
    check(re.fullmatch(rb"tonwick: no terminal \([^)\n]+\): tonwick needs a terminal to run in\n",
                       result.stderr) is not None, "stderr: %r" % result.stderr)


# ---- Running ------------------------------------------------------------------

def run_case(name, tonwick):
    function, needs_tmux = CASES[name]
    if needs_tmux and shutil.which("tmux") is None:
        print("tmux is not installed: skipped")
        return SKIP
    work = tempfile.mkdtemp(prefix="tonwick-terminal-")
    terminals = []

    def terminal_factory(script, prelude=""):
        terminal = Terminal(name, work, tonwick, script, prelude)
        terminals.append(terminal)
        return terminal

    try:
        if needs_tmux:
            function(terminal_factory)
        else:
            function(tonwick, work)
        print("%s: passed" % name)
        return 0
    except (Failure, TmuxError) as failure:
        print("%s: FAILED\n%s" % (name, failure))
        return 1
    finally:
        for terminal in terminals:
            terminal.clean_up()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--list", action="store_true", help="list the cases")
    parser.add_argument("--tonwick", help="the tonwick binary")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.tonwick or not args.case:
        parser.error("--tonwick and a case are needed")
    return run_case(args.case, os.path.abspath(args.tonwick))


if __name__ == "__main__":
    sys.exit(main())
