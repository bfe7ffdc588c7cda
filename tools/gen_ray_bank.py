#!/usr/bin/env python3
"""Writes opna/ray_bank.inc, the 254 rows of ray_patch_bank, to standard output.

    python3 tools/gen_ray_bank.py > opna/ray_bank.inc

Entry 0 is fixed. Entries 1-253 are built from a handful of instrument
families (piano, organ, brass, strings, bass, bells, ...): each family gives
ranges for the carrier and the modulator envelopes, the modulation depth (the
modulators' TL) and the frequency multiples, and a fixed-seed generator of our
own picks values inside them, so the output never depends on the Python
version. Every 13th entry (13, 26, ..., 247) repeats the entry before it, the
way a sound module keeps one sound under two numbers: 19 repeats, 235
distinct patches.

The bank keeps the value ranges of the other built-in banks: DT2 0 and AM 0
everywhere, TL 0-89, KS 0-3, MUL 0-15, DT1 0-7; it uses every algorithm 0-7
and every feedback value 0-7. The script checks all of that before it prints.
"""

import sys

BANK_SIZE = 254
REPEAT_EVERY = 13          # entry 13k repeats entry 13k - 1
SEED = 0x52415942

# Carrier operators of each algorithm (the others are modulators).
CARRIERS = {0: {3}, 1: {3}, 2: {3}, 3: {3}, 4: {1, 3}, 5: {1, 2, 3}, 6: {1, 2, 3}, 7: {0, 1, 2, 3}}

# Entry 0: algorithm, feedback, then per operator AR DR SR RR SL TL KS MUL DT1 DT2 AM.
ENTRY_0 = (2, 7, [
    (31, 12, 4, 10, 1, 32, 0, 12, 0, 0, 0),
    (31, 2, 4, 6, 15, 58, 3, 15, 1, 0, 0),
    (31, 12, 4, 7, 0, 30, 0, 1, 0, 0, 0),
    (31, 5, 7, 7, 2, 0, 2, 3, 7, 0, 0),
])


class Rng:
    """xorshift32: a small generator whose sequence is fixed by the seed alone."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def between(self, lo, hi):
        return lo + self.next() % (hi - lo + 1)

    def pick(self, seq):
        return seq[self.next() % len(seq)]


# name, algorithms, feedback range,
# carrier (AR, DR, SR, RR, SL, TL) ranges, carrier multiples,
# modulator (AR, DR, SR, RR, SL, TL) ranges, modulator multiples, KS range.
FAMILIES = [
    ("piano", [4, 2, 3, 0], (3, 6),
     ((30, 31), (6, 10), (2, 5), (5, 8), (2, 5), (0, 4)), [1, 1, 2],
     ((28, 31), (8, 14), (2, 6), (6, 9), (2, 6), (24, 40)), [1, 2, 3, 7], (1, 2)),
    ("electric piano", [4, 5], (0, 4),
     ((31, 31), (5, 9), (2, 4), (5, 7), (2, 4), (0, 4)), [1, 1, 2],
     ((29, 31), (10, 16), (3, 6), (6, 9), (3, 8), (30, 45)), [1, 7, 14], (1, 2)),
    ("organ", [7, 6, 5], (0, 5),
     ((31, 31), (0, 0), (0, 0), (8, 11), (0, 0), (0, 10)), [0, 1, 2, 3, 4, 6, 8],
     ((31, 31), (0, 4), (0, 0), (8, 11), (0, 1), (30, 50)), [1, 2, 4], (0, 0)),
    ("brass", [0, 2, 3, 4], (4, 7),
     ((18, 24), (3, 6), (0, 2), (6, 8), (1, 3), (0, 4)), [1],
     ((16, 22), (2, 6), (0, 2), (6, 8), (1, 3), (20, 32)), [1, 1, 2], (0, 1)),
    ("strings", [4, 5, 6, 2], (0, 4),
     ((12, 17), (2, 4), (0, 1), (4, 6), (1, 2), (0, 5)), [1, 2],
     ((14, 18), (2, 5), (0, 1), (4, 6), (1, 3), (28, 40)), [1, 2, 3], (0, 1)),
    ("pad", [4, 5, 6, 7], (0, 3),
     ((10, 14), (1, 3), (0, 0), (3, 5), (0, 2), (0, 6)), [1, 2],
     ((10, 16), (1, 4), (0, 0), (3, 5), (0, 3), (30, 50)), [1, 2, 3, 4], (0, 0)),
    ("bass", [0, 1, 2, 3], (3, 7),
     ((31, 31), (8, 12), (2, 4), (8, 10), (2, 6), (0, 4)), [0, 1],
     ((31, 31), (10, 16), (2, 6), (8, 10), (2, 8), (18, 32)), [0, 1, 2], (0, 1)),
    ("guitar", [0, 2, 3, 4], (2, 6),
     ((31, 31), (10, 16), (4, 8), (7, 10), (3, 8), (0, 4)), [1, 2],
     ((31, 31), (12, 18), (4, 8), (7, 10), (3, 8), (22, 36)), [1, 2, 3], (1, 2)),
    ("bell", [4, 5, 7], (0, 3),
     ((31, 31), (4, 8), (2, 5), (3, 6), (4, 8), (0, 6)), [1, 2],
     ((31, 31), (5, 10), (2, 5), (3, 6), (4, 8), (22, 40)), [3, 5, 7, 9, 11, 13, 14], (1, 2)),
    ("lead", [0, 1, 2, 3, 4], (5, 7),
     ((26, 31), (0, 4), (0, 2), (7, 10), (0, 2), (0, 3)), [1],
     ((24, 31), (0, 6), (0, 2), (7, 10), (0, 3), (18, 30)), [1, 2, 3], (0, 1)),
    ("flute", [4, 6, 7], (0, 3),
     ((18, 24), (2, 5), (0, 1), (6, 8), (1, 2), (0, 6)), [1, 2],
     ((18, 24), (2, 5), (0, 1), (6, 8), (1, 3), (40, 60)), [1, 2, 3], (0, 1)),
    ("mallet", [4, 5], (0, 4),
     ((31, 31), (12, 18), (8, 12), (7, 9), (6, 12), (0, 4)), [1, 4],
     ((31, 31), (14, 20), (8, 12), (7, 9), (6, 12), (24, 38)), [1, 3, 4, 10], (1, 3)),
    ("effect", [0, 1, 3], (6, 7),
     ((24, 31), (2, 8), (0, 4), (4, 8), (1, 6), (0, 6)), [1, 2, 5],
     ((20, 31), (2, 10), (0, 6), (4, 8), (1, 8), (10, 24)), [5, 9, 11, 13, 15], (0, 3)),
    ("percussion", [0, 4, 5], (0, 7),
     ((31, 31), (16, 24), (10, 16), (10, 15), (10, 15), (0, 6)), [0, 1, 2],
     ((31, 31), (16, 24), (10, 16), (10, 15), (8, 15), (10, 30)), [1, 2, 6, 9, 15], (0, 2)),
]

DETUNES = [0, 1, 2, 3, 5, 6, 7]


def make_patch(rng, family):
    name, algorithms, fb_range, car_env, car_mul, mod_env, mod_mul, ks_range = family
    algorithm = rng.pick(algorithms)
    feedback = rng.between(*fb_range)
    detune = rng.pick(DETUNES)
    ops = []
    for k in range(4):
        carrier = k in CARRIERS[algorithm]
        env = car_env if carrier else mod_env
        ar, dr, sr, rr, sl, tl = (rng.between(lo, hi) for lo, hi in env)
        mul = rng.pick(car_mul if carrier else mod_mul)
        ks = rng.between(*ks_range)
        # Operators 0/1 detuned one way, 2/3 the other, as in the melodic bank.
        dt1 = detune if k < 2 else (detune ^ 4 if detune & 3 else 0)
        ops.append((ar, dr, sr, rr, sl, tl, ks, mul, dt1, 0, 0))
    return (algorithm, feedback, ops), name


def key(patch):
    algorithm, feedback, ops = patch
    return (algorithm, feedback, tuple(tuple(op) for op in ops))


def build():
    rng = Rng(SEED)
    patches = [ENTRY_0]
    names = ["entry 0"]
    seen = {key(ENTRY_0)}
    for i in range(1, BANK_SIZE):
        if i % REPEAT_EVERY == 0:
            patches.append(patches[i - 1])
            names.append(names[i - 1] + " (repeat of %d)" % (i - 1))
            continue
        family = FAMILIES[(i - 1) % len(FAMILIES)]
        while True:
            patch, name = make_patch(rng, family)
            if key(patch) not in seen:
                break
        seen.add(key(patch))
        patches.append(patch)
        names.append(name)
    return patches, names


def check(patches):
    assert len(patches) == BANK_SIZE
    assert len({key(p) for p in patches}) == 235
    assert {p[0] for p in patches} == set(range(8))
    assert {p[1] for p in patches} == set(range(8))
    for algorithm, feedback, ops in patches:
        assert 0 <= algorithm <= 7 and 0 <= feedback <= 7
        for k, (ar, dr, sr, rr, sl, tl, ks, mul, dt1, dt2, am) in enumerate(ops):
            assert ar <= 31 and dr <= 31 and sr <= 31 and rr <= 15 and sl <= 15
            assert tl <= 89 and ks <= 3 and mul <= 15 and dt1 <= 7 and dt2 == 0 and am == 0
            if k in CARRIERS[algorithm]:
                assert ar > 0, "every carrier must be audible"


def row(i, patch, name):
    algorithm, feedback, ops = patch
    cells = ", ".join("{" + ", ".join("%2d" % v for v in op) + "}" for op in ops)
    return "    {%d, %d, {%s}},  // %d: alg %d, %s" % (algorithm, feedback, cells, i, algorithm, name)


def main():
    patches, names = build()
    check(patches)
    out = ["// ray_patch_bank rows, generated by tools/gen_ray_bank.py; edit the script, not this file.",
           "// Per row: algorithm, feedback, then per operator AR DR SR RR SL TL KS MUL DT1 DT2 AM."]
    out += [row(i, p, n) for i, (p, n) in enumerate(zip(patches, names))]
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
