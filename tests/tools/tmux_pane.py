"""A terminal for the tests: a tmux server of its own (its own socket, no
config file) with one pane that runs a command.

The pane's process leads a session of its own. Closing the pane's terminal
(`hang_up`) ends the tmux server; whatever still runs in that session (a
shell that ignores SIGHUP, a program that does not notice) is ended by pid
in `close`, which every test calls, also when it fails.
"""

import fcntl
import os
import shlex
import struct
import subprocess
import termios

import processes


class TmuxError(Exception):
    pass


class Pane:
    def __init__(self, name, command, env, columns=80, rows=25):
        """Starts a server named `name` (unique among the tests running at
        once) whose one pane runs `command` through /bin/sh."""
        self.name = name
        self.env = dict(env)
        self.env.pop("TMUX", None)
        self.env["SHELL"] = "/bin/sh"
        self.rows = rows
        self.server_alive = True
        self.session = None
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-s", "test",
                  command, ";", "set-option", "-g", "status", "off")
        self.socket_path = self.tmux("display-message", "-p", "#{socket_path}").strip()
        # The pane's process is the leader of the terminal's session.
        self.session = self.pane_pid()

    def tmux(self, *args):
        result = subprocess.run(["tmux", "-L", self.name, "-f", "/dev/null", *args],
                                env=self.env, capture_output=True, text=True, timeout=20)
        if result.returncode != 0:
            raise TmuxError("tmux %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def pane_pid(self):
        return int(self.tmux("display-message", "-p", "-t", "test", "#{pane_pid}"))

    def pane_tty(self):
        return self.tmux("display-message", "-p", "-t", "test", "#{pane_tty}").strip()

    def open_tty(self):
        """The pane's terminal, opened as another program on it would."""
        return os.open(self.pane_tty(), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def pending_input(self):
        """How many typed bytes wait in the terminal, not yet read."""
        fd = self.open_tty()
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        finally:
            os.close(fd)

    def screen(self):
        """The pane's rows, trailing blanks removed."""
        rows = [row.rstrip() for row in self.tmux("capture-pane", "-p", "-t", "test").split("\n")]
        return (rows + [""] * self.rows)[:self.rows]

    def text(self):
        return "\n".join(self.screen()).rstrip()

    def cursor(self):
        """(row, column), both counted from 1."""
        x, y = self.tmux("display-message", "-p", "-t", "test", "#{cursor_x} #{cursor_y}").split()
        return int(y) + 1, int(x) + 1

    def send_keys(self, *keys):
        self.tmux("send-keys", "-t", "test", *keys)

    def send_bytes(self, data):
        self.tmux("send-keys", "-t", "test", "-H", *("%02x" % b for b in data))

    def wait_for_text(self, text, timeout=10):
        """Waits until `text` shows on the screen; the screen either way."""
        processes.wait_until(lambda: text in self.text(), timeout, step=0.02)
        return self.text()

    def programs(self, name):
        """The live processes of the pane's session whose command is `name`."""
        found = []
        for pid in processes.session_members(self.session):
            argv = processes.command(pid)
            if argv and os.path.basename(argv[0]) == name:
                found.append(pid)
        return found

    def hang_up(self):
        """Closes the terminal: the tmux server goes, the session's
        processes are left to notice."""
        if self.server_alive:
            self.server_alive = False
            subprocess.run(["tmux", "-L", self.name, "-f", "/dev/null", "kill-server"],
                           env=self.env, capture_output=True, timeout=20)
            # tmux leaves its socket behind.
            if self.socket_path and os.path.exists(self.socket_path):
                os.unlink(self.socket_path)

    def close(self):
        """Closes the terminal and ends every process of its session."""
        self.hang_up()
        if self.session is not None:
            processes.end_session(self.session)



# Runs $RUN_PROGRAM with its stderr and exit status written down in
# $RUN_DIR, then waits to be ended.
_PROGRAM_SCRIPT = """trap '' HUP
"$RUN_PROGRAM" 2> "$RUN_DIR/stderr"
echo $? > "$RUN_DIR/status.new" && mv "$RUN_DIR/status.new" "$RUN_DIR/status"
exec sleep 600
"""


class ProgramRun(Pane):
    """One run of a program in a terminal of its own, under a shell that
    ignores SIGHUP and outlives it: only the terminal itself, or a signal,
    tells the program that it must end, and the shell writes down the
    program's stderr and exit status in `work`.

    (A shell that dies of the terminal's hangup makes the kernel send SIGHUP
    and SIGCONT to the terminal's last foreground group as it exits. That
    SIGCONT cancels the SIGSTOP with which LeakSanitizer stops an ending
    ASan build for its leak check, and leaves the build spinning for ever.)
    """

    def __init__(self, name, program, env, work, columns=80, rows=25):
        self.work = work
        os.makedirs(work, exist_ok=True)
        env = dict(env, RUN_PROGRAM=program, RUN_DIR=work)
        super().__init__(name, "exec /bin/sh -c " + shlex.quote(_PROGRAM_SCRIPT), env,
                         columns, rows)

    def exit_status(self, timeout=10):
        """The program's exit status once it has ended, or None if it runs
        on after `timeout`."""
        path = os.path.join(self.work, "status")
        if not processes.wait_until(lambda: os.path.exists(path), timeout, step=0.02):
            return None
        with open(path) as f:
            return int(f.read())

    def stderr(self):
        try:
            with open(os.path.join(self.work, "stderr"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""
