"""Private sound servers for the tests: PulseAudio, or PipeWire with its
pulse server, each with a null sink, and what a user hears recorded from the
sink's monitor.

Every server lives in a runtime directory of its own (a short path under
/tmp, mode 0700, with its own HOME), and every program the tests run next to
it gets an environment that names only that directory: the machine's own
session, its session bus and its servers are never reached, and no client
library may start a server by itself. Every process started here is kept
by its Popen and ended by pid in close(), which the tests call in their
cleanups, also when they fail.

    server = PulseAudio(rate=44100)     # or PipeWire(rate=48000)
    server.start()                      # waits for `pactl info`
    recording = server.record()         # the null sink's monitor
    ...
    server.close()
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import processes

SINK = "null"
CHANNELS = 2
FORMAT = "float32le"
START_TIMEOUT = 15  # seconds for a server to come up, also on a loaded machine

# Variables through which a program could reach another session or server.
_FOREIGN = ("PULSE_", "PIPEWIRE_", "WIREPLUMBER_", "SPA_", "JACK_", "DBUS_", "XDG_",
            "SDL_AUDIO", "ALSA_", "DISPLAY", "WAYLAND_")


def _die_with_the_test():
    """Run in a server's child before it starts: if the test itself is
    killed (a timeout), the kernel ends the server too."""
    import ctypes

    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class ServerError(Exception):
    """A server that would not start or answer; the message carries its log."""


def missing_programs(kind):
    """The programs a server kind needs that are not installed here."""
    needed = ["pactl", "parec"] + (["pulseaudio"] if kind is PulseAudio else
                                   ["pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon",
                                    "pw-dump"])
    return [name for name in needed if shutil.which(name) is None]


class Recording:
    """A sink's monitor recorded by parec, at the sink's own rate, format and
    channels so that the server converts nothing on the way. Each chunk is
    kept with the time it arrived: a suspended or lost sink delivers
    nothing, so wall time maps to samples only through the arrivals."""

    def __init__(self, env, source, rate, log):
        self.rate = rate
        self.frame_bytes = 4 * CHANNELS
        self._chunks = []  # (arrival, first frame, bytes)
        self._frames = 0
        self._partial = b""
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            ["parec", "-d", source, "--format=" + FORMAT, "--rate=%d" % rate,
             "--channels=%d" % CHANNELS, "--raw", "--latency-msec=10"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
            preexec_fn=_die_with_the_test)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 1 << 16)
            if not data:
                return
            now = time.monotonic()
            with self._lock:
                data = self._partial + data
                whole = len(data) // self.frame_bytes * self.frame_bytes
                self._partial = data[whole:]
                if whole:
                    self._chunks.append((now, self._frames, data[:whole]))
                    self._frames += whole // self.frame_bytes

    def frames(self):
        with self._lock:
            return self._frames

    def running(self):
        return self.process.poll() is None

    def samples(self, since=None):
        """The first channel as float32, from the frames that arrived after
        monotonic time `since` (all of them if None)."""
        import numpy as np

        with self._lock:
            chunks = [c for c in self._chunks if since is None or c[0] > since]
        if not chunks:
            return np.zeros(0, dtype=np.float32)
        data = np.frombuffer(b"".join(c[2] for c in chunks), dtype="<f4")
        return data.reshape(-1, CHANNELS)[:, 0]

    def arrivals(self, since=None):
        """(arrival time, frame count) per chunk after `since`."""
        with self._lock:
            return [(c[0], len(c[2]) // self.frame_bytes)
                    for c in self._chunks if since is None or c[0] > since]

    def wait_frames(self, count, since=None, timeout=10):
        """Waits until `count` frames have arrived after `since`; the samples."""
        processes.wait_until(lambda: sum(n for _, n in self.arrivals(since)) >= count, timeout)
        return self.samples(since)

    def first_sound(self, since, threshold=0.01, block_s=0.005):
        """The arrival time of the first block after `since` whose RMS
        passes `threshold`, or None."""
        import numpy as np

        block = max(1, int(block_s * self.rate))
        for arrival, first, data in self._snapshot(since):
            x = np.frombuffer(data, dtype="<f4").reshape(-1, CHANNELS)[:, 0].astype(np.float64)
            for start in range(0, len(x), block):
                part = x[start:start + block]
                if len(part) and np.sqrt(np.mean(part * part)) > threshold:
                    return arrival
        return None

    def _snapshot(self, since):
        with self._lock:
            return [c for c in self._chunks if c[0] > since]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        # The reader sees the end of the pipe first: closing it under the
        # reader would make its next read fail.
        self._reader.join(5)
        self.process.stdout.close()


class SoundServer:
    """What both servers share: the private directory and environment, pactl,
    the sinks, recording and ending."""

    kind = "sound server"

    def __init__(self, rate=48000):
        self.rate = rate
        # Short: the sockets of the servers and of the speaker service live here.
        self.root = tempfile.mkdtemp(prefix="tws-", dir="/tmp")
        os.chmod(self.root, 0o700)
        self.home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(self.home, ".config"), mode=0o700)
        self.logs = os.path.join(self.root, "logs")
        os.mkdir(self.logs)
        client_conf = os.path.join(self.root, "client.conf")
        with open(client_conf, "w") as f:
            f.write("autospawn = no\n")
        env = {k: v for k, v in os.environ.items() if not k.startswith(_FOREIGN)}
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.root,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "PULSE_RUNTIME_PATH": os.path.join(self.root, "pulse"),
            "PULSE_STATE_PATH": os.path.join(self.home, ".local", "state", "pulse"),
            "PULSE_SERVER": "unix:" + os.path.join(self.root, "pulse", "native"),
            "PULSE_CLIENTCONFIG": client_conf,
            "PIPEWIRE_RUNTIME_DIR": self.root,
            # A session bus of this directory's own (PipeWire starts one), and
            # no system bus: no real-time or device services are asked for.
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "bus"),
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus"),
            "JACK_NO_START_SERVER": "1",
        })
        self.env = env
        self._running = {}  # name: Popen of the server's own processes
        self._recordings = []
        self._modules = {}  # sink name: module index, for the sinks added by add_sink

    # ---- processes ----------------------------------------------------------

    def _launch(self, name, argv):
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        try:
            self._running[name] = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                                   stdout=log, stderr=subprocess.STDOUT,
                                                   start_new_session=True,
                                                   preexec_fn=_die_with_the_test)
        finally:
            log.close()

    def _end(self, names, sig=signal.SIGKILL):
        for name in names:
            process = self._running.pop(name, None)
            if process is None:
                continue
            if process.poll() is None:
                process.send_signal(sig)
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()

    def pids(self):
        return {name: p.pid for name, p in self._running.items() if p.poll() is None}

    def log_tail(self, lines=30):
        text = []
        for name in sorted(os.listdir(self.logs)):
            with open(os.path.join(self.logs, name), errors="replace") as f:
                text.append("--- %s\n%s" % (name, "".join(f.readlines()[-lines:])))
        return "\n".join(text)

    def _wait(self, what, condition, timeout=START_TIMEOUT):
        if not processes.wait_until(condition, timeout, step=0.02):
            raise ServerError("%s: %s did not happen within %d s\n%s" % (
                self.kind, what, timeout, self.log_tail()))

    # ---- pactl --------------------------------------------------------------

    def pactl(self, *args, check=True):
        result = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True,
                                timeout=10)
        if check and result.returncode != 0:
            raise ServerError("pactl %s: %s" % (" ".join(args), result.stderr.strip()))
        return result.stdout

    def answers(self):
        try:
            return subprocess.run(["pactl", "info"], env=self.env, capture_output=True,
                                  timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            return False

    def sinks(self):
        return [line.split("\t")[1] for line in self.pactl("list", "short", "sinks").splitlines()]

    def default_sink(self):
        return self.pactl("get-default-sink").strip()

    def _settle_defaults(self):
        # The default source is named too: otherwise a recorder of a
        # monitor is moved along whenever the default sink changes.
        self._wait("the null sink", lambda: SINK in self.sinks())
        self.pactl("set-default-sink", SINK)
        self.pactl("set-default-source", SINK + ".monitor")
        self._wait("the null sink as the default", lambda: self.default_sink() == SINK)

    def set_default_sink(self, name):
        self.pactl("set-default-sink", name)
        self._wait("%s as the default sink" % name, lambda: self.default_sink() == name)

    def add_sink(self, name, rate=None):
        """Another null sink, float32 at `rate` (the server's by default)."""
        index = self.pactl("load-module", "module-null-sink", "sink_name=" + name,
                           "rate=%d" % (rate or self.rate), "format=" + FORMAT,
                           "channels=%d" % CHANNELS).strip()
        self._modules[name] = index
        self._wait("the sink %s" % name, lambda: name in self.sinks())

    def remove_sink(self, name):
        """Removes a sink that add_sink made."""
        self.pactl("unload-module", self._modules.pop(name))
        self._wait("the sink %s to go" % name, lambda: name not in self.sinks())

    def suspend_sink(self, name, suspended):
        self.pactl("suspend-sink", name, "1" if suspended else "0")

    def sink_state(self, name=SINK):
        for line in self.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if fields[1] == name:
                return fields[-1]
        return None

    def sink_inputs(self):
        """Each stream played to a sink, as `pactl list sink-inputs` shows it:
        its fields ("Sample Specification", "Sink", ...) and, under
        "Properties", its properties."""
        streams = []
        current = None
        in_properties = False
        for line in self.pactl("list", "sink-inputs").splitlines():
            if line.startswith("Sink Input #"):
                current = {"Properties": {}}
                streams.append(current)
                in_properties = False
            elif current is None or not line.strip():
                continue
            elif line.startswith("\t\t") and in_properties:
                key, _, value = line.strip().partition(" = ")
                current["Properties"][key] = value.strip('"')
            elif line.startswith("\t") and not line.startswith(("\t\t", "\t ")):
                key, _, value = line.strip().partition(":")
                in_properties = key == "Properties"
                if not in_properties:
                    current[key] = value.strip()
        return streams

    def sink_index(self, name):
        for line in self.pactl("list", "short", "sinks").splitlines():
            fields = line.split("\t")
            if fields[1] == name:
                return fields[0]
        return None

    # ---- recording ----------------------------------------------------------

    def record(self, sink=SINK, prompt=True):
        """Starts recording `sink`'s monitor; returns once samples flow.
        With prompt=False it returns at once and leaves the sink's timing
        alone: the samples come whenever the sink next renders."""
        log = open(os.path.join(self.logs, "parec.log"), "ab")
        try:
            recording = Recording(self.env, sink + ".monitor", self.rate, log)
        finally:
            log.close()
        self._recordings.append(recording)
        if not prompt:
            return recording
        if not processes.wait_until(lambda: recording.frames() > 0, 0.2):
            self._prompt_monitor(sink)
        self._wait("the first samples from %s.monitor" % sink, lambda: recording.frames() > 0)
        return recording

    def _prompt_monitor(self, sink):
        """Makes a sink's monitor deliver at the latency its recorder asked for."""

    # ---- the server's life ----------------------------------------------------

    def start(self):
        raise NotImplementedError

    def kill(self):
        """The server dies at once (SIGKILL), as in a crash."""
        raise NotImplementedError

    def restart(self):
        """Kills the server and starts it again; the time it answered again."""
        self.kill()
        self.start()
        return time.monotonic()

    def close(self):
        for recording in self._recordings:
            recording.stop()
        self._recordings = []
        self._end(list(self._running), signal.SIGTERM)
        shutil.rmtree(self.root, ignore_errors=True)


class PulseAudio(SoundServer):
    """PulseAudio with nothing but its native socket and a null sink. The
    server's own default rate stays as it is (44100 Hz): only the sink has
    the chosen rate, as a sound card's sink may."""

    kind = "PulseAudio"
    # Logs at debug level, where the server names each underrun it sees.
    debug_log = False

    def start(self):
        self._launch("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--realtime=no", "--high-priority=no",
            "--log-target=stderr", *(["--log-level=debug"] if self.debug_log else []),
            "-L", "module-native-protocol-unix",
            "-L", "module-null-sink sink_name=%s rate=%d format=%s channels=%d" % (
                SINK, self.rate, FORMAT, CHANNELS)])
        self._wait("pactl info", self.answers)
        self._settle_defaults()

    def kill(self):
        self._end(["pulseaudio"])

    def start_video_pipewire(self):
        """A PipeWire server beside PulseAudio, as a desktop runs one for
        cameras and screen sharing: its socket in the same runtime
        directory, its own configuration, and no audio sink (no session
        manager makes one)."""
        self._launch("pipewire-video", ["pipewire"])
        self._wait("PipeWire's socket", lambda: os.path.exists(os.path.join(self.root, "pipewire-0")))

    def underruns(self):
        """The underruns the server has logged (with debug_log)."""
        with open(os.path.join(self.logs, "pulseaudio.log"), errors="replace") as f:
            return sum("Underrun" in line for line in f)

    def _prompt_monitor(self, sink):
        # A null sink renders ahead in blocks as long as the shortest latency
        # asked of it, 2 s when nobody has asked, and takes a new latency only
        # at its next block: the samples of a new recorder (or a new stream)
        # may wait up to 2 s. Suspending and resuming starts a block at once.
        self.suspend_sink(sink, True)
        self.suspend_sink(sink, False)


class PipeWire(SoundServer):
    """PipeWire, WirePlumber and pipewire-pulse on a session bus of their
    own. The graph runs at the chosen rate, and the null sink is made by
    PipeWire itself from its configuration, so that it outlives a restart
    of the pulse server."""

    kind = "PipeWire"

    def __init__(self, rate=48000):
        super().__init__(rate)
        conf = os.path.join(self.home, ".config", "pipewire", "pipewire.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "null-sink.conf"), "w") as f:
            f.write("""context.properties = {
    default.clock.rate = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
}
context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = "%(sink)s"
            node.description = "Null sink"
            media.class = "Audio/Sink"
            audio.format = "F32LE"
            audio.rate = %(rate)d
            audio.channels = %(channels)d
            audio.position = "FL,FR"
        }
    }
]
""" % {"rate": rate, "sink": SINK, "channels": CHANNELS})

    def start(self):
        bus = os.path.join(self.root, "bus")
        if "dbus" not in self._running:
            self._launch("dbus", ["dbus-daemon", "--session", "--address=unix:path=" + bus,
                                  "--nofork", "--nopidfile"])
            self._wait("the session bus", lambda: os.path.exists(bus))
        self._launch("pipewire", ["pipewire"])
        self._wait("PipeWire's socket", lambda: os.path.exists(os.path.join(self.root, "pipewire-0")))
        self._launch("wireplumber", ["wireplumber"])
        self._launch("pipewire-pulse", ["pipewire-pulse"])
        self._wait("pactl info", self.answers)
        self._settle_defaults()

    def kill(self):
        # The whole server, as when PipeWire itself fails; the bus stays.
        self._end(["pipewire-pulse", "wireplumber", "pipewire"])
        for name in ("pipewire-0", "pipewire-0-manager"):
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                os.unlink(path)

    def pw_dump(self):
        """The graph's objects, as pw-dump lists them. While objects come
        and go, pw-dump now and then prints more than one whole list (seen
        as a recorder went away: a short list, then more): such a listing
        is taken again, since the graph has changed under it."""
        for _ in range(5):
            result = subprocess.run(["pw-dump"], env=self.env, capture_output=True, text=True,
                                    timeout=10)
            try:
                return json.loads(result.stdout or "[]")
            except json.JSONDecodeError:
                time.sleep(0.05)
        raise ServerError("pw-dump printed no whole list of the graph five times over:\n" +
                          result.stdout[-2000:])

    def stream_nodes(self):
        """The properties of every playback stream's node in the graph. A
        native client's node does not carry its process id (the pulse
        server puts it on its streams): it is taken from the node's client."""
        found = []
        dump = self.pw_dump()
        clients = {item.get("id"): (item.get("info") or {}).get("props") or {}
                   for item in dump if item.get("type", "").endswith(":Client")}
        for item in dump:
            props = (item.get("info") or {}).get("props") or {}
            if item.get("type", "").endswith(":Node") and props.get("media.class") == "Stream/Output/Audio":
                if "application.process.id" not in props:
                    pid = clients.get(props.get("client.id"), {}).get("application.process.id")
                    if pid is not None:
                        props = dict(props, **{"application.process.id": int(pid)})
                found.append(props)
        return found


SERVERS = {"PulseAudio": PulseAudio, "PipeWire": PipeWire}
