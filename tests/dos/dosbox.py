"""Running DOS programs in DOSBox under Xvfb, for the tests.

One run: a folder mounted as C:, a generated dosbox.conf whose [autoexec]
prepares the screen (SETMODE, SETATTR), runs the program under RUNKEYS with a
script of keys and events, and exits. RUNKEYS leaves dumps of the screen and
machine state (START.BIN, D0.BIN ..., END.BIN) and RC.TXT in the folder. A run
that records sound toggles DOSBox's own wave capture with Ctrl+F6, which it
can only get from X: it types that, and the keys that let the scripted run go
on, with xdotool.
"""

import os
import shutil
import signal
import struct
import subprocess
import time
import wave
from dataclasses import dataclass, field

# Header of a RUNKEYS dump; see tests/tools/dos/runkeys.cpp.
DUMP_HEADER = struct.Struct("<6BH2H2B2H4HH2BH")
assert DUMP_HEADER.size == 32

TIMEOUT_S = 40.0


@dataclass
class Dump:
    mode: int
    columns: int
    rows: int
    page: int
    cursor_row: int
    cursor_column: int
    cell_at_cursor: int
    break_vector: tuple
    port61: int
    break_flag: int
    text_segment: int
    page_start: int
    keyboard_calls: dict
    script_left: int
    return_code: int
    termination_type: int
    runner_segment: int
    cells: bytes = field(repr=False)

    def char(self, row, column):
        return self.cells[(row * self.columns + column) * 2]

    def attribute(self, row, column):
        return self.cells[(row * self.columns + column) * 2 + 1]

    def text(self, row):
        """Row `row` (from 0) as text, trailing blanks removed."""
        start = row * self.columns * 2
        chars = self.cells[start:start + self.columns * 2:2]
        return chars.decode("cp437").rstrip(" ")

    def attributes(self):
        return set(self.cells[1::2])

    @property
    def speaker_on(self):
        return self.port61 & 0x03 == 0x03


def parse_dump(data):
    fields = DUMP_HEADER.unpack_from(data)
    (mode, columns, rows, page, cursor_row, cursor_column, cell, vec_off, vec_seg, port61,
     break_flag, text_segment, page_start, calls00, calls01, calls10, calls11, script_left,
     return_code, termination_type, runner_segment) = fields
    cells = data[DUMP_HEADER.size:]
    if len(cells) != rows * columns * 2:
        raise ValueError(f"dump holds {len(cells)} bytes of text memory, not {rows}x{columns}")
    return Dump(mode, columns, rows, page, cursor_row, cursor_column, cell, (vec_seg, vec_off),
                port61, break_flag, text_segment, page_start,
                {0x00: calls00, 0x01: calls01, 0x10: calls10, 0x11: calls11}, script_left,
                return_code, termination_type, runner_segment, cells)


# Script items for RUNKEYS.
def key(word):
    return (b"K", word)


DUMP = (b"D", 0)
BREAK = (b"B", 0)
SYNC = (b"S", 0)
END = (b"E", 0)  # what follows waits for the program's end


def break_at_cursor_call(n):
    return (b"W", n)


def encode_script(items):
    return b"".join(op + struct.pack("<H", value) for op, value in items)


@dataclass
class RunResult:
    folder: str
    start: Dump
    dumps: list
    end: Dump
    return_code_text: str
    capture: "numpy.ndarray | None" = None
    capture_rate: int = 0
    syncs: list = field(default_factory=list)  # seconds into the capture of each key sent
    notes: list = field(default_factory=list)  # what the checks measured


class DosboxError(RuntimeError):
    pass


def _start_xvfb(log):
    """Starts an Xvfb of this run's own; returns (process, display).

    Xvfb could pick a free display number itself (-displayfd), but it takes
    the lowest free one, often one whose server is just going down; that
    server then removes the new one's socket on its way out. A number from
    the process id, away from the low ones, is not reused that soon.
    """
    first = 100 + os.getpid() % 1000
    for number in range(first, first + 50):
        read_end, write_end = os.pipe()
        process = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write_end), "-screen", "0", "800x600x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=log, stderr=log, start_new_session=True)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as pipe:
            ready = pipe.readline().strip()  # written once the server listens
        if ready == str(number).encode():
            return process, f":{number}"
        _stop(process)  # the number is taken: the next one
    raise DosboxError("no display number free for Xvfb")


def _stop(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def _config(folder, machine, autoexec, capture_dir):
    return f"""[sdl]
fullscreen=false
output=surface
autolock=false
[dosbox]
machine={machine}
captures={capture_dir}
memsize=4
[render]
frameskip=0
aspect=false
scaler=none
[cpu]
core=normal
cputype=386
cycles=fixed 10000
[mixer]
nosound=false
rate=44100
blocksize=1024
prebuffer=20
[midi]
mpu401=none
mididevice=none
[sblaster]
sbtype=none
oplmode=none
[gus]
gus=false
[speaker]
pcspeaker=true
pcrate=44100
tandy=off
disney=false
[joystick]
joysticktype=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[dos]
xms=false
ems=false
umb=false
keyboardlayout=none
[ipx]
ipx=false
[autoexec]
@echo off
mount c "{folder}"
c:
{autoexec}
exit
"""


X11_ATTEMPTS = 5


def _display_failed(log_path):
    with open(log_path, errors="replace") as f:
        text = f.read()
    return "Couldn't open X11 display" in text or "No available video device" in text


def _xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display),
                          capture_output=True, text=True, timeout=10)


def _wait_for(predicate, timeout, what, process):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        if process.poll() is not None:
            raise DosboxError(f"DOSBox ended while waiting for {what}")
        time.sleep(0.02)
    raise DosboxError(f"timed out waiting for {what}")


def run(work, tools, program, script, machine="svga_s3", setup=(), runner_options="",
        capture=False, hold_s=1.0):
    """Runs `program` (a path) under RUNKEYS in a fresh DOSBox.

    `setup`: DOS command lines run before it (SETMODE, SETATTR). `capture`:
    record sound; the script's SYNC items each wait until the capture has run
    for `hold_s` more seconds.
    """
    folder = os.path.abspath(work)
    shutil.rmtree(folder, ignore_errors=True)
    drive = os.path.join(folder, "c")
    capture_dir = os.path.join(folder, "capture")
    os.makedirs(drive)
    os.makedirs(capture_dir)
    for name in ("RUNKEYS.COM", "SETMODE.COM", "SETATTR.COM", "CONTEST.COM"):
        source = os.path.join(tools, name)
        if os.path.exists(source):
            shutil.copy(source, drive)
    program_name = os.path.basename(program).upper()
    shutil.copy(program, os.path.join(drive, program_name))
    with open(os.path.join(drive, "SCRIPT.BIN"), "wb") as f:
        f.write(encode_script(script))
    syncs = sum(1 for op, _ in script if op == b"S")

    autoexec = "\n".join(list(setup) + [f"RUNKEYS {runner_options} {program_name}".replace("  ", " ")])
    conf = os.path.join(folder, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(_config(drive, machine, autoexec, capture_dir))

    log_path = os.path.join(folder, "dosbox.log")
    # Now and then, with many runs at once, SDL fails to open a display that
    # is up and answering (and goes on failing for a while). Nothing has run
    # then; the run starts again, on a new display, after a pause.
    restarts = 0
    for attempt in range(X11_ATTEMPTS):
        sync_times = _run_once(folder, conf, log_path, drive, capture_dir, syncs, capture, hold_s)
        if sync_times is not None:
            break
        restarts += 1
        time.sleep(0.5 * (attempt + 1))
    else:
        raise DosboxError("SDL could not open the display; see " + log_path)

    def load(name):
        path = os.path.join(drive, name)
        if not os.path.exists(path):
            raise DosboxError(f"RUNKEYS left no {name} in {drive}")
        with open(path, "rb") as f:
            return parse_dump(f.read())

    dumps = []
    for n in range(10):
        if os.path.exists(os.path.join(drive, f"D{n}.BIN")):
            dumps.append(load(f"D{n}.BIN"))
    with open(os.path.join(drive, "RC.TXT")) as f:
        rc_text = f.read()
    result = RunResult(folder, load("START.BIN"), dumps, load("END.BIN"), rc_text)
    if restarts:
        result.notes.append(f"DOSBox started again {restarts} times: SDL found no display")
    if capture:
        result.capture, result.capture_rate = _read_capture(capture_dir)
        result.syncs = sync_times
    return result


def _run_once(folder, conf, log_path, drive, capture_dir, syncs, capture, hold_s):
    """One DOSBox on one Xvfb. Returns the times of the keys typed at the
    syncs, or None if SDL could not open the display."""
    with open(os.path.join(folder, "xvfb.log"), "w") as xvfb_log, \
            open(log_path, "w") as log:
        xvfb, display = _start_xvfb(xvfb_log)
        # SDL's video driver is named: left to itself, SDL falls back to a
        # terminal driver when X fails, and DOSBox then runs without a window.
        env = dict(os.environ, DISPLAY=display, HOME=folder, SDL_VIDEODRIVER="x11",
                   SDL_AUDIODRIVER="dummy")
        dosbox = None
        try:
            dosbox = subprocess.Popen(["dosbox", "-conf", conf], cwd=folder, env=env, stdout=log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      start_new_session=True)
            sync_times = []
            if syncs:
                sync_times = _drive_syncs(display, dosbox, drive, capture_dir, syncs, capture,
                                          hold_s)
            try:
                dosbox.wait(TIMEOUT_S)
            except subprocess.TimeoutExpired:
                raise DosboxError("DOSBox did not end; see " + log_path)
        except DosboxError:
            if not _display_failed(log_path):
                raise
        finally:
            if dosbox is not None:
                _stop(dosbox)
            _stop(xvfb)
    return None if _display_failed(log_path) else sync_times


def _drive_syncs(display, dosbox, drive, capture_dir, syncs, capture, hold_s):
    """Answers each SYNC of the script: waits for its dump, starts the capture
    at the first one, lets `hold_s` pass, and types a key. Returns when each
    key went, in seconds from the start of the capture."""
    window = _wait_for(lambda: _xdotool(display, "search", "--name", "DOSBox").stdout.split(),
                       TIMEOUT_S, "the DOSBox window", dosbox)[0]
    shown = time.monotonic()
    capture_start = None
    times = []
    for n in range(syncs):
        _wait_for(lambda: os.path.exists(os.path.join(drive, f"D{n}.BIN")), TIMEOUT_S,
                  f"dump D{n}", dosbox)
        _xdotool(display, "windowfocus", "--sync", window)
        if capture and capture_start is None:
            # DOSBox ignores its hotkeys for about a second after the window
            # appears; a toggle that did not take is repeated.
            time.sleep(max(0.0, shown + 1.5 - time.monotonic()))
            for _ in range(5):
                _xdotool(display, "key", "--clearmodifiers", "ctrl+F6")
                try:
                    _wait_for(lambda: any(n.endswith(".wav") for n in os.listdir(capture_dir)),
                              1.0, "the capture", dosbox)
                    break
                except DosboxError:
                    if dosbox.poll() is not None:
                        raise
            else:
                raise DosboxError("DOSBox did not start its wave capture")
            capture_start = time.monotonic()
        time.sleep(hold_s)
        _xdotool(display, "key", "space")
        if capture_start is not None:
            times.append(time.monotonic() - capture_start)
    return times


def _read_capture(capture_dir):
    import numpy  # only runs that record sound need it

    waves = sorted(n for n in os.listdir(capture_dir) if n.endswith(".wav"))
    if not waves:
        raise DosboxError("no wave capture")
    path = os.path.join(capture_dir, waves[0])
    with open(path, "rb") as f:
        data = f.read()
    # DOSBox writes the sizes in the header when the capture ends; read the
    # format from it and take every sample that follows.
    with wave.open(path, "rb") as w:
        channels = w.getnchannels()
        rate = w.getframerate()
        width = w.getsampwidth()
    if width != 2:
        raise DosboxError(f"capture has {width}-byte samples")
    offset = data.index(b"data") + 8
    samples = numpy.frombuffer(data[offset:len(data) - (len(data) - offset) % (2 * channels)],
                               dtype="<i2")
    return samples.reshape(-1, channels)[:, 0].astype(numpy.float64), rate


# ---------------------------------------------------------------------------
# Sound analysis


def oscillating_blocks(signal_, rate, block_s=0.01, threshold=200.0):
    """One bool per block: does the signal move (a tone), or hold a level
    (the speaker off, at whatever level DOSBox leaves)?"""
    import numpy

    block = int(rate * block_s)
    count = len(signal_) // block
    blocks = signal_[:count * block].reshape(count, block)
    return (blocks.max(axis=1) - blocks.min(axis=1)) > threshold


def frequency(signal_, rate):
    """The strongest frequency, from a Hann-windowed FFT with the peak found
    between bins by a parabola through the log magnitudes."""
    import numpy

    x = signal_ - signal_.mean()
    n = len(x)
    padded = 1 << (4 * n - 1).bit_length()
    spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(n), padded))
    peak = int(numpy.argmax(spectrum[1:-1])) + 1
    a, b, c = numpy.log(spectrum[peak - 1:peak + 2] + 1e-12)
    offset = 0.5 * (a - c) / (a - 2 * b + c)
    return (peak + offset) * rate / padded
