#!/usr/bin/env python3
"""all_figures.py without its long run: its arguments, its reading of
speaker_bench's JSON (a canned run, and speaker_bench as it is built now, so
that a change of its output fails here rather than at the end of a run), and
the goals it puts beside the figures.

    all_figures_test.py [SPEAKER_BENCH]
"""

import copy
import io
import json
import os
import subprocess
import sys
import unittest
from contextlib import redirect_stderr

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import all_figures as figures  # noqa: E402

SPEAKER_BENCH = None
with open(os.path.join(HERE, "testdata", "speaker_bench.json")) as f:
    CANNED = f.read()


def canned(edit):
    """The canned run with `edit(benchmarks)` applied, as JSON text."""
    data = json.loads(CANNED)
    edit(data["benchmarks"])
    return json.dumps(data)


def by_case(rows):
    return {(r["divisor"], r["block"]): r for r in rows}


class RendererFigures(unittest.TestCase):
    def test_the_least_of_the_repetitions_warm_and_in_service(self):
        # (divisor, block): warm ms, in service ms, from the min aggregates of
        # the canned run (its means are all larger); per edge = ms / changes.
        expected = {
            (36, 256): (0.50011426, 0.627967, 7.5446),
            (79, 256): (0.27490063, 0.3712234, 9.1006),
            (1194, 256): (0.10479371, 0.1599392, 52.433),
            (2712, 256): (0.13256486, 0.1436554, 150.65),
            (36, 2048): (0.48006562, 0.4984753, 7.2422),
            (2712, 2048): (0.08802585, 0.1050895, 100.04),
        }
        rows = by_case(figures.renderer_rows(CANNED))
        self.assertEqual(len(rows), 8)
        for case, (warm, in_service, per_edge) in expected.items():
            with self.subTest(case=case):
                self.assertAlmostEqual(rows[case]["warm_ms"], warm, places=7)
                self.assertAlmostEqual(rows[case]["in_service_ms"], in_service, places=7)
                self.assertAlmostEqual(rows[case]["warm_ns_per_change"], per_edge, places=2)

    def test_several_runs_give_the_least_of_them_all(self):
        def faster(benchmarks):
            for b in benchmarks:
                if b["run_name"].startswith("BM_Render/divisor:79/block:256/in_service:1/"):
                    b["real_time"] /= 2
        rows = by_case(figures.renderer_rows(CANNED, canned(faster)))
        self.assertAlmostEqual(rows[(79, 256)]["in_service_ms"], 0.3712234 / 2, places=7)
        self.assertAlmostEqual(rows[(79, 256)]["warm_ms"], 0.27490063, places=7)

    def test_a_time_in_another_unit_reads_as_ms(self):
        def microseconds(benchmarks):
            for b in benchmarks:
                b["real_time"] *= 1000
                b["time_unit"] = "us"
        for got, want in zip(figures.renderer_rows(canned(microseconds)),
                             figures.renderer_rows(CANNED)):
            self.assertEqual(got.keys(), want.keys())
            for key in want:
                self.assertAlmostEqual(got[key], want[key], places=9, msg=key)

    def test_a_filtered_run_gives_the_rows_it_ran(self):
        def only_256_and_no_in_service_36(benchmarks):
            benchmarks[:] = [b for b in benchmarks if "/block:256/" in b["run_name"] and
                             "divisor:36/block:256/in_service:1/" not in b["run_name"]]
        rows = by_case(figures.renderer_rows(canned(only_256_and_no_in_service_36)))
        self.assertEqual(sorted(rows), [(79, 256), (1194, 256), (2712, 256)])

    def test_the_service_figure_is_rendered_ahead_where_the_output_does_that(self):
        # Each in-service case again as BM_RenderAhead, at a third of its
        # time: the service's figure at the servers' blocks, not at SDL2's.
        def with_ahead(benchmarks):
            for b in list(benchmarks):
                if "/in_service:1/" in b["run_name"]:
                    ahead = copy.deepcopy(b)
                    ahead["run_name"] = b["run_name"].replace("BM_Render/", "BM_RenderAhead/") \
                        .replace("/in_service:1", "")
                    ahead["real_time"] = b["real_time"] / 3
                    benchmarks.append(ahead)
        plain = by_case(figures.renderer_rows(CANNED))
        rows = by_case(figures.renderer_rows(canned(with_ahead)))
        for case in [(1194, 256), (36, 2048)]:
            with self.subTest(case=case):
                self.assertEqual(rows[case]["in_service_ms"], plain[case]["in_service_ms"])
                self.assertAlmostEqual(rows[case]["ahead_ms"],
                                       plain[case]["in_service_ms"] / 3, places=9)
        self.assertEqual(rows[(1194, 256)]["service_ms"], rows[(1194, 256)]["ahead_ms"])
        self.assertEqual(rows[(36, 2048)]["service_ms"], rows[(36, 2048)]["in_service_ms"])
        # 1.53x warm one render a callback; rendered ahead, a third of that
        self.assertEqual(figures.renderer_goal(plain[(1194, 256)])[1], figures.MISSED)
        self.assertEqual(figures.renderer_goal(rows[(1194, 256)])[1], figures.MET)

    def test_output_it_cannot_read_is_an_error_that_says_so(self):
        def renamed(benchmarks):
            for b in benchmarks:
                b["run_name"] = b["run_name"].replace("BM_Render/", "BM_Synth/")

        def no_min(benchmarks):
            benchmarks[:] = [b for b in benchmarks if b.get("aggregate_name") != "min"]

        def unknown_unit(benchmarks):
            for b in benchmarks:
                b["time_unit"] = "fortnights"
        cases = {"not JSON": "Running speaker_bench\n", "no benchmarks": '{"context": {}}',
                 "renamed": canned(renamed), "no min aggregate": canned(no_min),
                 "unknown unit": canned(unknown_unit)}
        for name, text in cases.items():
            with self.subTest(name), self.assertRaises(figures.FormatError):
                figures.renderer_rows(text)

    def test_speaker_bench_as_built_is_read(self):
        if not SPEAKER_BENCH:
            self.skipTest("speaker_bench is not built")
        # The cheapest case, warm and in service: its output, not its figures.
        r = subprocess.run([SPEAKER_BENCH, "--benchmark_format=json",
                            "--benchmark_filter=^BM_Render/divisor:2712/block:2048/"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = figures.renderer_rows(r.stdout)
        self.assertEqual([(row["divisor"], row["block"]) for row in rows], [(2712, 2048)])
        self.assertGreater(rows[0]["warm_ms"], 0)
        self.assertGreater(rows[0]["in_service_ms"], 0)


class Arguments(unittest.TestCase):
    def parse(self, *argv):
        return figures.parse_args(["build", *argv])

    def test_each_mode_runs_the_dropouts_it_promises(self):
        # (arguments, cost row s, held under load s, interactive s)
        cases = [((), 10, 30, 20),
                 (("--quick",), 3, 5, 5),
                 (("--long",), 10, figures.HELD_DROPOUT_S, figures.IDLE_DROPOUT_S),
                 (("--long", "--seconds", "4", "--idle-seconds", "90"), 4, 600, 90)]
        for argv, cost, held, idle in cases:
            with self.subTest(argv=argv):
                _, plan = self.parse(*argv)
                self.assertEqual((plan.cost_seconds, plan.load_seconds, plan.idle_seconds),
                                 (cost, held, idle))
        self.assertEqual((figures.HELD_DROPOUT_S, figures.IDLE_DROPOUT_S), (600, 60))

    def test_only_some_parts(self):
        args, _ = self.parse("--only", "renderer, start")
        self.assertEqual(args.only, ("renderer", "start"))
        args, _ = self.parse()
        self.assertEqual(args.only, figures.PARTS)

    def test_refusals(self):
        for argv in (("--quick", "--long"), ("--only", "cost,everything"), ("--only", ","),
                     ("--seconds", "0"), ("--load-seconds", "-5")):
            with self.subTest(argv=argv), redirect_stderr(io.StringIO()):
                with self.assertRaises(SystemExit) as raised:
                    self.parse(*argv)
                self.assertEqual(raised.exception.code, 2)


class Goals(unittest.TestCase):
    def test_verdicts(self):
        held = figures.held_verdict
        dropouts = figures.dropout_verdict
        reach = figures.reach_verdict

        def d(seconds, gaps=0, underflows=0, logged=0):
            return {"seconds": seconds, "monitor_gaps": gaps, "underflows": underflows,
                    "logged_underruns": logged}
        cases = [
            ("held, within both", held({"cpu": 1.99, "wakeups": 50}), figures.MET),
            ("held, CPU over", held({"cpu": 2.01, "wakeups": 20}), figures.MISSED),
            ("held, wakeups over", held({"cpu": 0.5, "wakeups": 51}), figures.MISSED),
            ("reach, all found in time", reach({"writes": 3, "monitor_ms": [2, 5, 10]}),
             figures.MET),
            ("reach, one late", reach({"writes": 3, "monitor_ms": [2, 5, 10.5]}), figures.MISSED),
            ("reach, one not found", reach({"writes": 3, "monitor_ms": [2, 5]}), figures.MISSED),
            ("reach, none found", reach({"writes": 3, "monitor_ms": []}), figures.MISSED),
            ("dropouts, none in the goal's time", dropouts(d(600), 600), figures.MET),
            ("dropouts, none in a short run", dropouts(d(30), 600), figures.OPEN),
            ("dropouts, a gap in a short run", dropouts(d(30, gaps=1), 600), figures.MISSED),
            ("dropouts, an underflow", dropouts(d(600, underflows=1), 600), figures.MISSED),
            ("dropouts, a logged underrun", dropouts(d(60, logged=2), 60), figures.MISSED),
            ("dropouts, no count from the server", dropouts(d(60, logged=None), 60), figures.MET),
            ("dropouts, no tone recorded", dropouts(d(60, gaps=None), 60), figures.MISSED),
            ("cold start, median within", figures.time_verdict([9, 15, 40], 15), figures.MET),
            ("cold start, median over", figures.time_verdict([9, 15.1, 16], 15), figures.MISSED),
        ]
        for name, verdict, expected in cases:
            with self.subTest(name):
                self.assertEqual(verdict, expected)

    def test_renderer_goals(self):
        # (divisor, warm, in service): the goal's verdict; only 36 and 79
        # have a bound on the warm cost, every divisor one on the ratio
        cases = [(36, 0.5, 0.64, figures.MET), (36, 0.51, 0.52, figures.MISSED),
                 (79, 0.3, 0.391, figures.MISSED), (79, 0.2, 0.25, figures.MET),
                 (1194, 9.0, 11.0, figures.MET), (2712, 0.09, 0.13, figures.MISSED)]
        for divisor, warm, in_service, expected in cases:
            with self.subTest(divisor=divisor, warm=warm, in_service=in_service):
                goal = figures.renderer_goal({"divisor": divisor, "warm_ms": warm,
                                              "in_service_ms": in_service})
                self.assertEqual(goal[1], expected)
        # Over the blocks of one divisor: met only when each block meets it.
        rows = [{"divisor": 79, "warm_ms": 0.27, "in_service_ms": ms} for ms in (0.30, 0.36)]
        self.assertEqual(figures.renderer_goals(rows)[1], figures.MISSED)
        self.assertEqual(figures.renderer_goals(rows[:1])[1], figures.MET)

    def test_the_markdown_of_a_whole_run(self):
        # A real quick run's figures, one of them made to miss its goal and a
        # row skipped, as the tables must show them.
        with open(os.path.join(HERE, "testdata", "all_figures_quick.json")) as f:
            results = json.load(f)
        results = copy.deepcopy(results)
        results["cost"]["PipeWire"]["service_held"] = {"cpu": 7.5, "wakeups": 120.0}
        results["cost"]["PulseAudio"]["speaker_test"] = {"skipped": "speaker-test is not installed"}
        text = figures.markdown(results)
        lines = text.splitlines()
        self.assertIn("| tonwick-speaker, held (as it chooses: PulseOut; PwOut on PipeWire) | "
                      "PipeWire | 7.50 | 120.0 | ≤ 2 ms/s, ≤ 50/s | **no** |", lines)
        self.assertIn("| speaker-test -t sine | PulseAudio | skipped: speaker-test is not "
                      "installed |  |  |  |", lines)
        summary = [line for line in lines if line.startswith("**Goals**")]
        self.assertEqual(len(summary), 1)
        self.assertIn("Missed: ", summary[0])
        self.assertIn("held-tone cost (PipeWire)", summary[0])
        self.assertIn("Too short a run to tell: no dropout held under load (PulseAudio)",
                      summary[0])
        # Every table's rows have as many cells as its header.
        for i, line in enumerate(lines):
            if line.startswith("|---"):
                width = lines[i - 1].count("|")
                for row in lines[i + 1:]:
                    if not row.startswith("|"):
                        break
                    self.assertEqual(row.count("|"), width, row)
        for part in ("A held 15 kHz tone", "A port write to the device", "Dropouts",
                     "The renderer", "Start-up and the commands"):
            self.assertIn("**%s**" % part, text)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        SPEAKER_BENCH = sys.argv.pop(1)
    unittest.main()
