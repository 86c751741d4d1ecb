"""Goal verdicts for every benchmark: one rule, so a noisy machine cannot pass or fail a build.

A goal is a limit on one figure taken over several rounds (a per-round difference or ratio, or a
side's own figure). Its verdict reads the 95% interval of the figure's median (the order statistics
the binomial distribution puts around it, which assumes nothing of the figure's distribution):

  MET           the interval lies wholly on the goal's side of the limit;
  MISSED        it lies wholly on the other side;
  not resolved  it lies across the limit (or there are too few rounds for an interval): the line
                says about how many rounds would resolve it, from this run's spread, as the
                interval's half-width shrinks about as 1/sqrt(rounds).

The limit is a fixed figure, or one derived from an anchor's median measured in the same run; it is
never widened by the spread, so more noise gives "not resolved", never an easier limit.

Python benchmarks import this module (`import verdict`, from bench/). The C++ benchmarks print a line
"JUDGE {json}" with the same arguments as line() and their wrapper pipes their output through
`python3 bench/verdict.py`, which prints every other line as it comes and the verdict in its place.
"""
import json
import math
import sys
from collections import namedtuple

CONFIDENCE = 0.95
# The fewest rounds whose median has a 95% interval: all of them on one side of the median has a
# chance of 0.5^6 = 1.6% with six, and 0.5^5 = 3.1% (over 2.5%) with five.
MIN_ROUNDS = 6
# Below this many rounds the interval spans nearly all of them and does not yet shrink as
# 1/sqrt(rounds): a rounds estimate from it runs high (two to five times, resampling 80 rounds of
# bench/folders), so it is marked rough.
ROUGH_BELOW = 15

MET, MISSED, NOT_RESOLVED = "MET", "MISSED", "not resolved"
UNDER, OVER = "under", "over"  # the goal: the figure below the limit, or above it

Verdict = namedtuple("Verdict", "word median low high rounds need")
# word: MET, MISSED or NOT_RESOLVED; low, high: the interval (None with too few rounds for one);
# need: for NOT_RESOLVED, about how many rounds would resolve it (None when no number would: the
# median sits on the limit).


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def median_interval(values, confidence=CONFIDENCE):
    """(median, low, high): the distribution-free interval of the median, with low and high None when
    there are too few values for one."""
    v = sorted(values)
    n = len(v)
    if n == 0:
        raise ValueError("no values to judge")
    tail = (1 - confidence) / 2
    # k: the most values that may fall below the interval with a chance of `tail` at most.
    k, below = 0, 0.0
    for j in range(n):
        p = math.comb(n, j) / 2 ** n
        if below + p > tail:
            break
        below += p
        k = j + 1
    if k < 1:
        return median(v), None, None
    return median(v), v[k - 1], v[n - k]


def rounds_to_resolve(n, mid, low, high, limit):
    """About how many rounds would bring the interval clear of the limit, from this one's half-width
    on the limit's side (which shrinks as 1/sqrt(rounds)); None when the median sits on the limit."""
    distance = abs(limit - mid)
    if distance == 0:
        return None
    half = (high - mid) if limit > mid else (mid - low)
    return max(MIN_ROUNDS, n + 1, math.ceil(n * (half / distance) ** 2))


def judge(values, limit, goal=UNDER):
    """The verdict on the figure's rounds against limit (goal UNDER: the figure should be below it)."""
    if goal not in (UNDER, OVER):
        raise ValueError(f"a goal is {UNDER!r} or {OVER!r}, not {goal!r}")
    values = list(values)
    mid, low, high = median_interval(values)
    n = len(values)
    if low is None:
        # No interval yet: the extremes stand in for its width to size the estimate.
        need = MIN_ROUNDS if n < 2 else rounds_to_resolve(n, mid, min(values), max(values), limit)
        return Verdict(NOT_RESOLVED, mid, None, None, n, None if need is None else max(MIN_ROUNDS, need))
    good_side = high < limit if goal == UNDER else low > limit
    bad_side = low > limit if goal == UNDER else high < limit
    if good_side:
        return Verdict(MET, mid, low, high, n, None)
    if bad_side:
        return Verdict(MISSED, mid, low, high, n, None)
    return Verdict(NOT_RESOLVED, mid, low, high, n, rounds_to_resolve(n, mid, low, high, limit))


def overall(words):
    """Several goals' verdicts as one: MISSED when any is, MET when all are, else not resolved."""
    words = list(words)
    if MISSED in words:
        return MISSED
    return MET if words and all(w == MET for w in words) else NOT_RESOLVED


def line(what, values, limit, unit="", goal=UNDER, digits=1, note="", rounds="rounds"):
    """One goal's line: the figure, its interval, the limit and the verdict (with the rounds that would
    resolve it when it is not resolved). `note` says where the limit comes from; `rounds` names a round
    (pairs, runs)."""
    v = judge(values, limit, goal)
    f = lambda x: f"{x:.{digits}f}{unit}"
    side = "under" if goal == UNDER else "over"
    head = f"{what}: {side} {f(limit)}{f' ({note})' if note else ''}; median {f(v.median)}"
    if v.low is None:
        head += f" over {v.rounds} {rounds}, too few for a 95% interval of the median (it takes {MIN_ROUNDS})"
    else:
        head += f", 95% interval of the median {f(v.low)} to {f(v.high)} over {v.rounds} {rounds}"
    if v.word != NOT_RESOLVED:
        return f"{head}: {v.word}"
    if v.need is None:
        return f"{head}: {NOT_RESOLVED} (its median sits on the limit: no number of {rounds} would resolve it)"
    rough = f"; rough, from fewer than {ROUGH_BELOW}" if v.rounds < ROUGH_BELOW else ""
    where = "the interval lies across the limit" if v.low is not None else "no interval yet"
    return (f"{head}: {NOT_RESOLVED} ({where}; about {v.need} {rounds} would resolve it, "
            f"as its half-width shrinks as 1/sqrt({rounds}){rough})")


def filter_stream(src, out):
    """Copies src to out line by line, putting each "JUDGE {json}" line's verdict in its place."""
    for text in iter(src.readline, ""):
        if text.startswith("JUDGE "):
            try:
                args = json.loads(text[len("JUDGE "):])
                text = line(args.pop("what"), args.pop("values"), args.pop("limit"), **args) + "\n"
            except (ValueError, KeyError, TypeError) as e:
                text = f"a goal's figures could not be judged ({e}): {text}"
        out.write(text)
        out.flush()


if __name__ == "__main__":
    filter_stream(sys.stdin, sys.stdout)
