#!/usr/bin/env python3
"""TONWICK.COM in DOSBox: the screen, the exit status, Ctrl-Break and the
sound, one scenario a run.

    test_dos.py --list
    test_dos.py --tools DIR --program TONWICK.COM --work DIR NAME

Each scenario is a row of SCENARIOS: the machine and the screen a run starts
with, the script of keys and events that RUNKEYS plays to the program, and
the checks on what the run left: screen dumps read from text memory, the
return code, the INT 1Bh vector, port 61h, and, for runs that record one,
DOSBox's wave capture. Exit status 77 means the run could not happen here
(no DOSBox, Xvfb, xdotool or numpy).
"""

import argparse
import os
import shutil
import sys
from dataclasses import dataclass

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox as d  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from screens import INSTRUCTIONS, TITLE  # noqa: E402

SKIP = 77

# Keys as the BIOS delivers them: scan code high, character low.
ANY_KEY = 0x2D78  # x
ESC = 0x011B
ENTER = 0x1C0D
GREATER = 0x343E  # >
PERIOD = 0x342E  # .
LESS = 0x333C  # <
COMMA = 0x332C  # ,
F4 = 0x3E00
F11 = 0x8500
GREY_UP = 0x48E0
CTRL_C = 0x2E03
BREAK_WORD = 0x0000

# 1193181 Hz / divisor, as the timer divides: 15000 Hz -> 79, 15110 -> 78,
# 14910 -> 80. DOSBox's capture holds pitch to within a fraction of a hertz.
HZ_15000 = 1193181 / 79
HZ_15110 = 1193181 / 78
HZ_14910 = 1193181 / 80
PITCH_TOLERANCE_HZ = 1.0


def k(*words):
    return [d.key(w) for w in words]


# ---------------------------------------------------------------------------
# The screen as it should be


class Screen:
    """A text screen that writes lines the way a teletype does: wrap at the
    right edge, carriage return and line feed at the end, scroll at the
    bottom with a blank row in the console colours."""

    def __init__(self, rows, columns, attribute):
        self.rows, self.columns, self.attribute = rows, columns, attribute
        self.clear()

    def clear(self):
        self.cells = [self._blank_row() for _ in range(self.rows)]
        self.row = self.column = 0
        return self

    def _blank_row(self):
        return [(" ", self.attribute)] * self.columns

    def _line_feed(self):
        if self.row + 1 < self.rows:
            self.row += 1
        else:
            self.cells = self.cells[1:] + [self._blank_row()]

    def write_line(self, text):
        for ch in text:
            self.cells[self.row][self.column] = (ch, self.attribute)
            self.column += 1
            if self.column == self.columns:
                self.column = 0
                self._line_feed()
        self.column = 0
        self._line_feed()
        return self

    def write_lines(self, lines):
        for line in lines:
            self.write_line(line)
        return self

    def text(self, row):
        return "".join(ch for ch, _ in self.cells[row]).rstrip(" ")


def title_screen(s):
    return s.write_lines(TITLE)


def instruction_screen(s):
    return s.write_lines(INSTRUCTIONS)


def console_test_screen(s):
    """What CONTEST.COM writes before its first read."""
    s.write_lines(f"Line {i:02d}" for i in range(1, 61))
    return s.write_line("".join(str(i % 10) for i in range(100)))


# ---------------------------------------------------------------------------
# Checks: each takes the run's result and raises AssertionError.


def _dump(result, which):
    if which == "end":
        return result.end
    if which >= len(result.dumps):
        raise AssertionError(f"dump D{which} was not written ({len(result.dumps)} dumps)")
    return result.dumps[which]


def screen(which, draw, rows=25, columns=80, attribute=0x07, mode=3, also=()):
    """The whole screen of dump `which` ("end" or a number) is what `draw`
    writes on a cleared screen of that size and colour, the lines in `also`
    after it, and the cursor is where the writing left it."""

    def check(result):
        dump = _dump(result, which)
        where = f"dump {which}"
        assert dump.mode & 0x7F == mode, f"{where}: mode {dump.mode:#x}, expected {mode:#x}"
        assert (dump.rows, dump.columns) == (rows, columns), \
            f"{where}: {dump.columns}x{dump.rows}, expected {columns}x{rows}"
        expected = draw(Screen(rows, columns, attribute)).write_lines(also)
        wrong = []
        for row in range(rows):
            got_text = dump.text(row)
            got_attributes = {dump.attribute(row, c) for c in range(columns)}
            if got_text != expected.text(row) or got_attributes != {attribute}:
                wrong.append(f"  row {row + 1}: {got_text!r} in "
                             f"{sorted(hex(a) for a in got_attributes)}, expected "
                             f"{expected.text(row)!r} in {hex(attribute)}")
        assert not wrong, f"{where}: rows differ\n" + "\n".join(wrong[:12])
        cursor = (dump.cursor_row, dump.cursor_column)
        assert cursor == (expected.row, expected.column), \
            f"{where}: cursor at row {cursor[0] + 1} column {cursor[1] + 1}, expected row " \
            f"{expected.row + 1} column {expected.column + 1}"

    return check


def started_with(attribute=None, mode=None):
    """The setup did what the scenario relies on: guards the test itself."""

    def check(result):
        start = result.start
        if attribute is not None:
            assert start.cell_at_cursor >> 8 == attribute, \
                f"run started with attribute {start.cell_at_cursor >> 8:#x} at the cursor"
        if mode is not None:
            assert start.mode & 0x7F == mode, f"run started in mode {start.mode:#x}"

    return check


def exit_status(status):
    def check(result):
        end = result.end
        assert end.termination_type == 0, f"termination type {end.termination_type}"
        assert end.return_code == status, f"exit status {end.return_code}, expected {status}"
        assert result.return_code_text.strip() == str(status), \
            f"RC.TXT says {result.return_code_text!r}"

    return check


def break_vector_hooked(which):
    """Dump `which`, taken while the program runs, finds INT 1Bh moved."""

    def check(result):
        assert _dump(result, which).break_vector != result.start.break_vector, \
            f"INT 1Bh was not hooked at dump {which}"

    return check


def break_vector_kept(result):
    """INT 1Bh is back where it was before the run."""
    before = result.start.break_vector
    assert result.end.break_vector == before, \
        f"INT 1Bh is {result.end.break_vector[0]:04X}:{result.end.break_vector[1]:04X} after " \
        f"the run, {before[0]:04X}:{before[1]:04X} before"


def speaker(on):
    def check(result):
        assert result.end.speaker_on == on, \
            f"port 61h is {result.end.port61:#04x} after the run: speaker " \
            f"{'off' if on else 'on'}, expected {'on' if on else 'off'}"

    return check


def keyboard_functions(enhanced):
    """The program reads through INT 16h 10h/11h where the BIOS flags an
    enhanced keyboard, else through 00h/01h."""

    def check(result):
        calls = result.end.keyboard_calls
        used, unused = ((0x10, 0x11), (0x00, 0x01)) if enhanced else ((0x00, 0x01), (0x10, 0x11))
        assert all(calls[f] > 0 for f in used) and all(calls[f] == 0 for f in unused), \
            f"INT 16h calls by function: { {hex(f): n for f, n in calls.items()} }"

    return check


def script_left(count):
    def check(result):
        assert result.end.script_left == count, \
            f"{result.end.script_left} script items left at the end, expected {count}"

    return check


def _segment(result, part):
    """Part 0: from the capture's start to the first key the driver typed;
    part 1: from that key to the next. Edges trimmed."""
    rate = result.capture_rate
    bounds = [0.0] + result.syncs
    start = bounds[part] + (0.25 if part else 0.1)
    stop = bounds[part + 1] - 0.1
    samples = result.capture[int(start * rate):int(stop * rate)]
    assert len(samples) > 0.4 * rate, f"capture part {part} holds only {len(samples)} samples"
    return samples


def tone(part, hz):
    def check(result):
        samples = _segment(result, part)
        moving = d.oscillating_blocks(samples, result.capture_rate)
        assert moving.all(), f"capture part {part}: the tone stops ({moving.mean():.0%} of it sounds)"
        measured = d.frequency(samples, result.capture_rate)
        result.notes.append(f"capture part {part}: {measured:.2f} Hz")
        assert abs(measured - hz) <= PITCH_TOLERANCE_HZ, \
            f"capture part {part}: {measured:.1f} Hz, expected {hz:.1f} Hz"

    return check


def silence(part):
    def check(result):
        samples = _segment(result, part)
        moving = d.oscillating_blocks(samples, result.capture_rate)
        assert not moving.any(), f"capture part {part}: a sound in {moving.mean():.0%} of it"

    return check


# ---------------------------------------------------------------------------
# Scenarios


@dataclass
class Scenario:
    name: str
    script: list
    checks: list
    program: str = "TONWICK.COM"
    machine: str = "svga_s3"
    setup: tuple = ()
    options: str = ""
    capture: bool = False


def title_then_loop(**geometry):
    """Dumps at the title's read and the loop's first read, then ESC."""
    return dict(
        script=[d.DUMP] + k(ANY_KEY) + [d.DUMP] + k(ESC),
        checks=[screen(0, title_screen, **geometry), screen(1, instruction_screen, **geometry),
                exit_status(0), break_vector_hooked(0), break_vector_kept, speaker(False)])


SCENARIOS = [
    # The texts at their rows and the cursor below them, in the colours the
    # screen had; a run that ends with ESC.
    Scenario("title_and_instructions", **title_then_loop()),
    Scenario("colours_kept", setup=("SETATTR 1E",), **title_then_loop(attribute=0x1E)),
    Scenario("blink_bit_cleared", setup=("SETATTR 9E",), **title_then_loop(attribute=0x1E)),
    # Video modes: text modes are kept with their size, anything else becomes
    # mode 3. SETMODE fills the screen first, so a clear that misses cells
    # shows.
    Scenario("mode_7_hercules", machine="hercules", **title_then_loop(mode=7)),
    Scenario("mode_0_40x25", setup=("SETMODE 0",), **title_then_loop(mode=0, columns=40)),
    Scenario("mode_1_40x25", setup=("SETMODE 1",), **title_then_loop(mode=1, columns=40)),
    Scenario("mode_2_80x25", setup=("SETMODE 2",), **title_then_loop(mode=2)),
    Scenario("mode_3_80x50", setup=("SETMODE 3 F",), **title_then_loop(rows=50)),
    Scenario("graphics_mode_13h", setup=("SETMODE 13",), **title_then_loop()),
    Scenario("graphics_mode_4", setup=("SETMODE 4",), **title_then_loop()),
    # Keys.
    Scenario("original_keyboard", options="/O",
             script=[d.DUMP] + k(ANY_KEY) + [d.DUMP] + k(ESC),
             checks=[screen(1, instruction_screen), keyboard_functions(enhanced=False),
                     exit_status(0)]),
    Scenario("enhanced_keyboard", script=k(ANY_KEY, ESC),
             checks=[keyboard_functions(enhanced=True), exit_status(0)]),
    Scenario("break_word_is_no_key", script=k(BREAK_WORD) + [d.DUMP] + k(ANY_KEY, ESC),
             checks=[screen(0, title_screen), exit_status(0)]),
    Scenario("enter_leaves_tone", script=k(ANY_KEY, ENTER),
             checks=[screen("end", instruction_screen), exit_status(0), speaker(True),
                     break_vector_kept]),
    # Ctrl-Break: at a read, with type-ahead behind it, and in the middle of
    # the output (the n-th set-cursor call: 1 is the title's clear, 4 the
    # title's third row), where it ends the program after the next line.
    Scenario("break_with_type_ahead", script=k(ANY_KEY) + [d.BREAK] + k(GREATER, GREATER, ESC),
             checks=[screen("end", instruction_screen, also=["^C"]), exit_status(255),
                     script_left(0), speaker(True), break_vector_kept]),
    Scenario("break_during_clear", script=[d.break_at_cursor_call(1)] + k(ANY_KEY, ESC),
             checks=[screen("end", lambda s: s.write_lines(TITLE[:1]), also=["^C"]),
                     exit_status(255), speaker(False), break_vector_kept]),
    Scenario("break_during_title", script=[d.break_at_cursor_call(4)] + k(ANY_KEY, ESC),
             checks=[screen("end", lambda s: s.write_lines(TITLE[:3]), also=["^C"]),
                     exit_status(255), speaker(False), break_vector_kept]),
    # The console on its own: scrolling and wrapping (the program's texts
    # never reach the bottom row or the right edge), and the keys it delivers.
    Scenario("console_scroll_80x25", program="CONTEST.COM", setup=("SETATTR 1E",),
             script=[d.DUMP] + k(ESC),
             checks=[started_with(attribute=0x1E), screen(0, console_test_screen, attribute=0x1E),
                     exit_status(0), break_vector_kept]),
    Scenario("console_scroll_40x25", program="CONTEST.COM", setup=("SETMODE 1",),
             script=[d.DUMP] + k(ESC),
             checks=[screen(0, console_test_screen, mode=1, columns=40), exit_status(0)]),
    Scenario("console_scroll_80x50", program="CONTEST.COM", setup=("SETMODE 3 F",),
             script=[d.DUMP] + k(ESC),
             checks=[screen(0, console_test_screen, rows=50), exit_status(0)]),
    Scenario("console_scroll_hercules", program="CONTEST.COM", machine="hercules",
             script=[d.DUMP] + k(ESC),
             checks=[screen(0, console_test_screen, mode=7), exit_status(0)]),
    Scenario("console_keys", program="CONTEST.COM",
             script=k(0x1E61, F11, GREY_UP, CTRL_C, BREAK_WORD, F4, ESC),
             checks=[screen("end", console_test_screen,
                            also=["key 61", "key 00", "key 85", "key 00", "key 48", "key 03",
                                  "key 00", "key 3E", "key 1B"]),
                     exit_status(0)]),
    # The sound, from DOSBox's capture. Part 0 of a capture runs from its
    # start to the first key the driver types; part 1 from there to the next.
    Scenario("sound_start_then_esc", capture=True,
             script=k(ANY_KEY) + [d.SYNC] + k(ESC) + [d.SYNC],
             checks=[tone(0, HZ_15000), silence(1), exit_status(0), speaker(False)]),
    Scenario("sound_eleven_steps_up", capture=True,
             script=k(ANY_KEY) + k(*[GREATER] * 6 + [PERIOD] * 5) + [d.SYNC] + k(ENTER) + [d.SYNC],
             checks=[tone(0, HZ_15110), tone(1, HZ_15110), exit_status(0), speaker(True)]),
    Scenario("sound_nine_steps_down", capture=True,
             script=k(ANY_KEY) + k(*[LESS] * 5 + [COMMA] * 4) + [d.SYNC] + k(ENTER) + [d.SYNC],
             checks=[tone(0, HZ_14910), tone(1, HZ_14910), exit_status(0), speaker(True)]),
    Scenario("sound_f4_at_title_steps_up", capture=True,
             script=k(F4) + [d.DUMP] + k(*[GREATER] * 10) + [d.SYNC] + k(ENTER) + [d.SYNC],
             checks=[screen(0, instruction_screen), tone(0, HZ_15110), tone(1, HZ_15110),
                     exit_status(0)]),
    Scenario("sound_break_at_title", capture=True,
             script=[d.SYNC, d.BREAK, d.END, d.SYNC],
             checks=[silence(0), silence(1), screen("end", title_screen, also=["^C"]),
                     exit_status(255), speaker(False), break_vector_kept]),
    Scenario("sound_break_in_loop", capture=True,
             script=k(ANY_KEY) + [d.SYNC, d.BREAK, d.END, d.SYNC],
             checks=[tone(0, HZ_15000), tone(1, HZ_15000),
                     screen("end", instruction_screen, also=["^C"]), exit_status(255),
                     speaker(True), break_vector_kept]),
]


def missing_tools(scenario):
    needed = ["dosbox", "Xvfb"] + (["xdotool"] if scenario.capture else [])
    missing = [t for t in needed if shutil.which(t) is None]
    if scenario.capture:
        try:
            import numpy  # noqa: F401
        except ImportError:
            missing.append("numpy")
    return missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("--tools", help="folder with RUNKEYS.COM and the other helpers")
    parser.add_argument("--program", help="TONWICK.COM")
    parser.add_argument("--work", help="folder for the run (emptied first)")
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(s.name for s in SCENARIOS))
        return 0
    scenario = next((s for s in SCENARIOS if s.name == args.name), None)
    if scenario is None:
        parser.error(f"no scenario {args.name!r}")
    missing = missing_tools(scenario)
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return SKIP

    program = args.program if scenario.program == "TONWICK.COM" else \
        os.path.join(args.tools, scenario.program)
    try:
        result = d.run(args.work, args.tools, program, scenario.script,
                       machine=scenario.machine, setup=scenario.setup,
                       runner_options=scenario.options, capture=scenario.capture)
    except d.DosboxError as error:
        print(f"FAIL {scenario.name}: {error}")
        return 1
    failures = []
    for check in scenario.checks:
        try:
            check(result)
        except AssertionError as error:
            failures.append(str(error))
    print(f"{scenario.name}: {scenario.machine}, {' / '.join(scenario.setup) or 'no setup'}, "
          f"exit status {result.end.return_code}, {len(result.dumps)} dumps"
          + (f", capture {len(result.capture) / result.capture_rate:.2f} s" if scenario.capture
             else ""))
    for note in result.notes:
        print("  " + note)
    for failure in failures:
        print("FAIL " + failure)
    if failures:
        print("run folder: " + result.folder)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
