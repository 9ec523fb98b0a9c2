"""Measuring a recorded tone: its pitch, its level and its strongest false
tone, in numpy.

The same method as the renderer's own figures (tone_analysis.cpp): a
Blackman-Harris window of seven terms, whose side lobes all lie below
-180 dB, so that nothing a tone leaks outside its main lobe can pass for a
false tone; the pitch is the maximum of the windowed spectrum, found
between the FFT's bins by a golden-section search on the spectrum itself.
With a few seconds of samples that pins a 15 kHz tone to well within a
hundredth of a hertz.
"""

import math
from dataclasses import dataclass

import numpy as np

# Half the width of the window's main lobe, in bins, with a margin.
LOBE_BINS = 9.0

_TERMS = (0.27105140069342, 0.43329793923448, 0.21812299954311, 0.06592544638803,
          0.01081174209837, 0.00077658482522, 0.00001388721735)


def blackman_harris7(n):
    phase = 2.0 * np.pi * np.arange(n) / n
    return sum((-1.0) ** k * a * np.cos(k * phase) for k, a in enumerate(_TERMS))


def db(ratio):
    return 20.0 * math.log10(ratio) if ratio > 0 else -math.inf


@dataclass
class Tone:
    hz: float          # the fundamental's frequency
    amplitude: float   # its amplitude: 1.0 is a full-scale sine
    rms: float         # of the whole window
    false_db: float    # the strongest other tone below the limit, re the fundamental
    false_hz: float

    @property
    def level_dbfs(self):
        """The fundamental's level: 0 dBFS is a full-scale sine."""
        return db(self.amplitude)


class _Windowed:
    def __init__(self, x):
        x = np.asarray(x, dtype=np.float64)
        window = blackman_harris7(len(x))
        self.x = x * window
        self.gain = window.sum()
        self.n = len(x)
        self.amplitude = 2.0 * np.abs(np.fft.rfft(self.x)) / self.gain

    def amplitude_at(self, bin_):
        """The windowed spectrum's amplitude at any frequency, in bins."""
        turn = np.exp(-2j * np.pi * bin_ * (np.arange(self.n) / self.n))
        return 2.0 * abs(np.dot(self.x, turn)) / self.gain

    def refine(self, bin_):
        """The spectrum's maximum within a bin of `bin_`: the main lobe has a
        single peak there."""
        golden = (math.sqrt(5.0) - 1.0) / 2.0
        lo, hi = bin_ - 1.0, bin_ + 1.0
        a, b = hi - golden * (hi - lo), lo + golden * (hi - lo)
        fa, fb = self.amplitude_at(a), self.amplitude_at(b)
        while hi - lo > 1e-7:
            if fa < fb:
                lo, a, fa = a, b, fb
                b = lo + golden * (hi - lo)
                fb = self.amplitude_at(b)
            else:
                hi, b, fb = b, a, fa
                a = hi - golden * (hi - lo)
                fa = self.amplitude_at(a)
        return 0.5 * (lo + hi)


def _interpolated_height(amplitude, k):
    """A peak's height between bins, from a parabola through the decibels of
    the bin and its neighbours."""
    if k == 0 or k + 1 >= len(amplitude) or amplitude[k] <= 0:
        return amplitude[k]
    tiny = np.finfo(np.float64).tiny
    l, c, r = (20.0 * np.log10(max(v, tiny)) for v in amplitude[k - 1:k + 2])
    bend = l - 2.0 * c + r
    if bend >= 0:
        return amplitude[k]
    offset = 0.5 * (l - r) / bend
    return 10.0 ** ((c - 0.25 * (l - r) * offset) / 20.0)


def analyse(x, rate, expected_hz, limit_hz=20000.0):
    """The tone in samples `x` at `rate`, whose fundamental lies near
    `expected_hz` (within a few bins). False tones are looked for below
    `limit_hz`, leaving out DC and every harmonic of the fundamental, each
    with its main lobe."""
    w = _Windowed(x)
    bin_hz = rate / w.n
    bins = len(w.amplitude)
    expected = expected_hz / bin_hz
    lo = max(1, int(expected - LOBE_BINS))
    hi = min(bins, int(expected + LOBE_BINS) + 1)
    peak = lo + int(np.argmax(w.amplitude[lo:hi]))
    fundamental = w.refine(float(peak))

    excluded = np.zeros(bins, dtype=bool)

    def exclude(centre):
        excluded[max(0, math.ceil(centre - LOBE_BINS)):min(bins, math.floor(centre + LOBE_BINS) + 1)] = True

    exclude(0.0)
    h = fundamental
    while h < bins:
        exclude(h)
        h += fundamental
    top = min(bins, int(limit_hz / bin_hz))
    candidates = np.where(excluded[:top], -1.0, w.amplitude[:top])
    k = int(np.argmax(candidates)) if top > 0 else 0
    amplitude = w.amplitude_at(fundamental)
    if top == 0 or candidates[k] <= 0:
        false_db, false_hz = -math.inf, 0.0
    else:
        false_db, false_hz = db(_interpolated_height(w.amplitude, k) / amplitude), k * bin_hz
    rms = float(np.sqrt(np.mean(np.square(np.asarray(x, dtype=np.float64)))))
    return Tone(fundamental * bin_hz, amplitude, rms, false_db, false_hz)


def pitch(x, rate, expected_hz=None):
    """The frequency of the strongest tone in `x` (or of the one near
    `expected_hz`)."""
    if expected_hz is None:
        w = _Windowed(x)
        expected_hz = (1 + int(np.argmax(w.amplitude[1:]))) * rate / w.n
    return analyse(x, rate, expected_hz, limit_hz=0).hz


def rms_blocks(x, block):
    """The RMS of each whole block of `block` samples."""
    count = len(x) // block
    blocks = np.asarray(x[:count * block], dtype=np.float64).reshape(count, block)
    return np.sqrt(np.mean(np.square(blocks), axis=1))


def silent_gaps(x, shortest=8):
    """Where a tone drops out: the runs of at least `shortest` samples of
    exact zero, as (start, length). A stream that runs dry is filled with
    zeros by the server; a sounding tone is never exactly zero for long."""
    zero = np.concatenate(([0], (np.asarray(x) == 0).astype(np.int8), [0]))
    edges = np.diff(zero)
    starts = np.flatnonzero(edges == 1)
    lengths = np.flatnonzero(edges == -1) - starts
    return [(int(a), int(n)) for a, n in zip(starts, lengths) if n >= shortest]
