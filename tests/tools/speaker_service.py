"""One user's speaker service, as the tests drive it: a private runtime
directory, the programs run in it (tonwick-speaker, speaker-drive), the
services they start there, and the service's protocol spoken by hand.

Every Speaker ends the services started in its directory in cleanup(), and
turns any sanitizer report of a detached service (whose stderr is
/dev/null) into a failure.
"""

import fcntl
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import time

import processes

CLOCK = 1193181  # the PC timer's input clock, Hz

# The protocol (platform/speaker/protocol.h).
VERSION = 2
HELLO, OUT, IN, STATUS = 0x01, 0x02, 0x03, 0x04
WELCOME, VALUE, STATE, BUSY = 0x81, 0x83, 0x84, 0x85
WELCOME_SIZE, VALUE_SIZE, STATE_SIZE, BUSY_SIZE = 6, 3, 13, 2


def hello(holds=1):
    """A client's greeting: holds = 1 for a program at the keys, which keeps
    a silent service alive while it is connected; 0 for a command."""
    return bytes([VERSION, HELLO, holds])


def out(port, value):
    return bytes([VERSION, OUT]) + struct.pack("<HB", port, value)


def inp(port):
    return bytes([VERSION, IN]) + struct.pack("<H", port)


def status_request():
    return bytes([VERSION, STATUS])


def decode_state(data):
    """A state message: dict of sounding, divisor, port61, pid, output."""
    assert len(data) == STATE_SIZE and data[:2] == bytes([VERSION, STATE]), data
    sounding, divisor, port61, pid, output = struct.unpack("<BIBIB", data[2:])
    return {"sounding": sounding, "divisor": divisor, "port61": port61, "pid": pid,
            "output": output}


def hz(divisor):
    return CLOCK / divisor


def sounding_at(divisor):
    return f"sounding at {hz(divisor):.1f} Hz (divisor {divisor})"


def retrying_at(divisor):
    return sounding_at(divisor) + ", but no audio device is playing it: retrying"


NO_SERVICE = "no speaker service is running"
BUSY_TEXT = "the speaker service is busy: it has no room for another client"


def no_answer(pid):
    return f"the speaker service (pid {pid}) does not answer"


wait_for = processes.wait_until
alive = processes.alive


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---- sockets --------------------------------------------------------------------


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_to_end(s, limit=4096):
    """Everything the peer sends until it closes the connection (a reset,
    when it closes with bytes of ours unread, counts as closing)."""
    data = b""
    try:
        while len(data) < limit:
            chunk = s.recv(limit - len(data))
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    return data


def closed_by_peer(s, timeout=3):
    """Whether the service cuts this connection off within `timeout`
    (reading, and dropping, whatever it sends before)."""
    s.settimeout(timeout)
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def flood_unread(s, chunk, timeout):
    """Sends `chunk` over and over, never reading, until the peer closes
    the connection or `timeout` passes: (bytes sent, whether it closed)."""
    s.setblocking(False)
    poller = select.poll()
    poller.register(s, select.POLLOUT | select.POLLRDHUP)
    sent = 0
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for _, events in poller.poll(50):
            if events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR):
                return sent, True
            try:
                sent += s.send(chunk)
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                return sent, True
    return sent, False


def unread_bytes(s):
    """How many received bytes wait in the socket, unread."""
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


# ---- the user's speaker -----------------------------------------------------------


class Speaker:
    """One user's speaker: a runtime directory and the services started in
    it. `driver` names SDL's audio driver; None leaves SDL its ordinary
    choice. `root` and `env` come from a sound server whose clients the
    services are to be; else the Speaker makes (and removes) a directory of
    its own."""

    def __init__(self, build, driver="dummy", root=None, env=None, suppressions=()):
        self.build = build
        self.owns_root = root is None
        # Short, so that the socket path stays far below the 108-byte limit.
        self.root = root or tempfile.mkdtemp(prefix="tw-", dir="/tmp")
        os.chmod(self.root, 0o700)
        self.env = dict(os.environ if env is None else env)
        self.env["XDG_RUNTIME_DIR"] = self.root
        if driver:
            self.env["SDL_AUDIODRIVER"] = driver
        else:
            self.env.pop("SDL_AUDIODRIVER", None)
        self.capture = os.path.join(self.root, "capture.f32")
        if driver == "disk":
            self.env["SDL_DISKAUDIOFILE"] = self.capture
        # In a sanitizer build, the reports of the detached service (whose
        # stderr is /dev/null) land here, and fail the test.
        self.reports = os.path.join(self.root, "sanitizer")
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            old = self.env.get(name, "")
            self.env[name] = (old + ":" if old else "") + "log_path=" + self.reports
        if suppressions:
            path = os.path.join(self.root, "lsan.supp")
            with open(path, "w") as f:
                f.write("".join("leak:%s\n" % s for s in suppressions))
            old = self.env.get("LSAN_OPTIONS", "")
            self.env["LSAN_OPTIONS"] = ((old + ":" if old else "") + "suppressions=" + path +
                                        ":print_suppressions=0")
        self.dir = os.path.join(self.root, "tonwick")
        self.socket = os.path.join(self.dir, "speaker")
        self.pids = set()
        self.children = []  # the Popen of every program left running

    def program(self, name):
        return os.path.join(self.build, name)

    # ---- running the programs -------------------------------------------

    def run(self, program, *args, timeout=15, **kw):
        result = subprocess.run(
            [program, *args], env=self.env, capture_output=True, text=True, timeout=timeout, **kw
        )
        self.note_service()
        return result

    def start_tone(self, hertz=15000):
        """Sets a tone as tonwick does, starting the service; its pid."""
        r = self.drive("set", str(hertz))
        assert r.returncode == 0, r.stderr
        pid = self.service_pid()
        assert pid is not None, "no service after the tone was set"
        return pid

    def drive(self, *args, **kw):
        return self.run(self.program("speaker-drive"), *args, **kw)

    def command(self, *args, **kw):
        return self.run(self.program("tonwick-speaker"), *args, **kw)

    def status(self):
        return self.command("status").stdout.strip()

    def popen_drive(self, *args, **kw):
        """speaker-drive left running; waits for its "ready"."""
        p = subprocess.Popen([self.program("speaker-drive"), *args], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, **kw)
        self.children.append(p)
        line = p.stdout.readline()
        self.note_service()
        return p, line

    # ---- the service ------------------------------------------------------

    def service_pid(self):
        """The pid the running service wrote into its lock file, or None."""
        try:
            with open(os.path.join(self.dir, "speaker.pid")) as f:
                text = f.read().strip()
        except OSError:
            return None
        if not text:
            return None
        pid = int(text)
        return pid if alive(pid) else None

    def note_service(self):
        pid = self.service_pid()
        if pid:
            self.pids.add(pid)
        return pid

    def processes(self, program, *args):
        """The live processes of this user's runtime directory that run
        `program` (a path ending) with `args`."""
        found = []
        for pid in processes.all_pids():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if (
                argv
                and argv[0].endswith(program.encode())
                and argv[1 : 1 + len(args)] == [a.encode() for a in args]
                and b"XDG_RUNTIME_DIR=" + self.root.encode() in environ
                and alive(pid)
            ):
                found.append(pid)
        return found

    def serving_processes(self):
        """Every service process whose runtime directory is this one."""
        return self.processes("tonwick-speaker-service", "--serve")

    def wait_gone(self, pid, timeout=4):
        return processes.wait_gone(pid, timeout)

    def cleanup(self):
        for p in self.children:
            if p.poll() is None:
                p.kill()
            p.wait()
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream:
                    stream.close()
        # A stopped service is continued so that it can die.
        for pid in set(self.pids) | set(self.serving_processes()):
            try:
                os.kill(pid, signal.SIGKILL)
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
            self.wait_gone(pid, 2)
        reports = ""
        for name in sorted(os.listdir(self.root)):
            if name.startswith("sanitizer"):
                with open(os.path.join(self.root, name), errors="replace") as f:
                    reports += f.read()
                os.unlink(os.path.join(self.root, name))
        if self.owns_root:
            shutil.rmtree(self.root, ignore_errors=True)
        if reports:
            raise AssertionError("sanitizer reports:\n" + reports)

    # ---- speaking the protocol directly -------------------------------------

    def connect(self, greet=True, holds=1, timeout=3):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.socket)
        if greet:
            s.sendall(hello(holds))
            reply = recv_exact(s, WELCOME_SIZE)
            assert reply[:2] == bytes([VERSION, WELCOME]), "no welcome to a hello: %r" % reply
        return s

    # ---- the sound captured by SDL's disk driver -------------------------------

    def samples(self):
        import numpy as np

        try:
            with open(self.capture, "rb") as f:
                data = f.read()
        except OSError:
            return np.zeros(0, dtype=np.float32)
        return np.frombuffer(data[: len(data) // 4 * 4], dtype=np.float32)

    def wait_samples(self, count, timeout=5):
        wait_for(lambda: len(self.samples()) >= count, timeout)
        x = self.samples()
        assert len(x) >= count, f"the capture has {len(x)} samples, not {count}"
        return x
