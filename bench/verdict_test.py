"""The benchmarks' verdict rule: MET, MISSED or not resolved from the interval of the median, and the
rounds that would resolve it. Run by ctest (bench_verdict) and as `python3 bench/verdict_test.py`."""
import io
import os
import sys
import unittest

sys.dont_write_bytecode = True  # the source folder stays clean under ctest
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import verdict  # noqa: E402

# 20 rounds 1..20: median 10.5, and the 95% interval of the median is the 6th to the 15th value.
ROUNDS = list(range(1, 21))


class DecisionTable(unittest.TestCase):
    def test_interval_of_the_median(self):
        self.assertEqual(verdict.median_interval(ROUNDS), (10.5, 6, 15))
        # Six rounds are the fewest with an interval (their extremes); five have none.
        self.assertEqual(verdict.median_interval([1, 2, 3, 4, 5, 6]), (3.5, 1, 6))
        self.assertEqual(verdict.median_interval([1, 2, 3, 4, 5]), (3, None, None))

    def test_verdicts(self):
        cases = [  # (limit, goal, word): the interval 6..15 against the limit
            (16, verdict.UNDER, verdict.MET),          # wholly under
            (15, verdict.UNDER, verdict.NOT_RESOLVED),  # its top on the limit is not under it
            (10, verdict.UNDER, verdict.NOT_RESOLVED),  # across, the median under it
            (12, verdict.UNDER, verdict.NOT_RESOLVED),  # across, the median under it
            (5, verdict.UNDER, verdict.MISSED),        # wholly over
            (5, verdict.OVER, verdict.MET),
            (16, verdict.OVER, verdict.MISSED),
            (11, verdict.OVER, verdict.NOT_RESOLVED),
        ]
        for limit, goal, word in cases:
            with self.subTest(limit=limit, goal=goal):
                v = verdict.judge(ROUNDS, limit, goal)
                self.assertEqual(v.word, word)
                self.assertEqual(v.need is not None, word == verdict.NOT_RESOLVED)

    def test_a_noisier_run_is_not_resolved_where_a_quiet_one_is_met(self):
        # The same median, ten times the spread: the limit does not move with it.
        quiet = [100 + d for d in range(-10, 11)]
        noisy = [100 + 10 * d for d in range(-10, 11)]
        self.assertEqual(verdict.judge(quiet, 120).word, verdict.MET)
        self.assertEqual(verdict.judge(noisy, 120).word, verdict.NOT_RESOLVED)

    def test_rounds_to_resolve(self):
        # Median 10.5, the interval's top 15 (half-width 4.5) against a limit 12 (1.5 away): the
        # half-width must shrink threefold, which takes 3^2 = 9 times the rounds.
        self.assertEqual(verdict.judge(ROUNDS, 12).need, 180)
        # Facing a limit below, it is the lower half-width (10.5 - 6 = 4.5) against 10.5 - 9 = 1.5.
        self.assertEqual(verdict.judge(ROUNDS, 9, verdict.OVER).need, 180)
        # The top on the limit: one more round, at least.
        self.assertEqual(verdict.judge(ROUNDS, 15).need, 21)
        # The median on the limit: no number of rounds resolves it.
        self.assertIsNone(verdict.judge(ROUNDS, 10.5).need)
        # Too few for an interval: at least the rounds that give one, more when the extremes are wide.
        self.assertEqual(verdict.judge([1, 2, 3], 100).need, verdict.MIN_ROUNDS)
        self.assertEqual(verdict.judge([1, 2, 3, 4, 5], 3.5).need, 80)  # 5 x ((5 - 3) / 0.5)^2
        self.assertEqual(verdict.judge([7], 100).word, verdict.NOT_RESOLVED)

    def test_overall(self):
        M, X, N = verdict.MET, verdict.MISSED, verdict.NOT_RESOLVED
        for words, word in (([M, M], M), ([M, N], N), ([M, N, X], X), ([], N)):
            with self.subTest(words=words):
                self.assertEqual(verdict.overall(words), word)

    def test_lines_say_the_verdict_and_the_rounds(self):
        self.assertTrue(verdict.line("x", ROUNDS, 16, " ms").endswith(": MET"))
        self.assertTrue(verdict.line("x", ROUNDS, 5, " ms").endswith(": MISSED"))
        text = verdict.line("x", ROUNDS, 12, " ms", rounds="pairs")
        self.assertIn("not resolved", text)
        self.assertIn("about 180 pairs would resolve it", text)
        self.assertNotIn("MET", text)
        self.assertNotIn("MISSED", text)

    def test_filter_puts_the_verdict_in_place_of_the_judge_line(self):
        src = io.StringIO('round 1\nJUDGE {"what": "goal", "values": [1,2,3,4,5,6], "limit": 10, "unit": " ms"}\n'
                          'JUDGE {"what": "broken"\nlast\n')
        out = io.StringIO()
        verdict.filter_stream(src, out)
        lines = out.getvalue().splitlines()
        self.assertEqual(lines[0], "round 1")
        self.assertTrue(lines[1].startswith("goal: under 10.0 ms") and lines[1].endswith(": MET"), lines[1])
        self.assertIn("could not be judged", lines[2])
        self.assertEqual(lines[3], "last")


if __name__ == "__main__":
    unittest.main()
