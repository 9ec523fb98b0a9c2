"""A terminal for the tests: a tmux server of its own (its own socket, no
config file) with one pane that runs a command.

The pane's process leads a session of its own. Closing the pane's terminal
(`hang_up`) ends the tmux server; whatever still runs in that session (a
shell that ignores SIGHUP, a program that does not notice) is ended by pid
in `close`, which every test calls, also when it fails.
"""

import os
import subprocess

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

