#!/usr/bin/env python3
"""A separate model of the FM voices and their rendering, for golden test values.

Written from the program's definitions in plain Python floats (IEEE double;
sine, cosine, powers and logarithms correctly rounded, from cr_reference.py,
not from melkora's own functions): key on and off with both velocity
modes and the single-voice rule, operator set-up, envelopes, algorithms,
feedback, fine and coarse detune (DT1, DT2), the LFO with pitch and amplitude
modulation, the pitch-bend retune, the channel filter and the stereo mix.
ray_reference_model.py builds on it.

It computes two kinds of values:

- tests/fixtures/fm_song.mid, which it writes: a one-track SMF with ten
  melodic notes at once (so the counting pass hands the rendering pass to FM)
  and FM drums on channel 10. It uses melodic programs of every algorithm in
  the melodic bank, two notes of one key on one channel, a 12-semitone bend
  range with bends under sounding notes, volume, expression, pan, cutoff and
  resonance, a tempo change, FM drum keys of all nine drum patches plus a
  dropped key, and one note that is never released. The song is modelled for
  what it uses: one track, GM mode, no triangle channel, DRUM_PART 9, FM for
  melodic channels in the rendering pass, no LFO (lfo_omega stays 0 in MIDI
  songs).
- the renderer scenes of test_render_fm (render_scene): all three banks, both
  velocity modes, key offs, 1 ms cuts on a single-voice channel, pitch bends,
  and with the LFO on, pitch and amplitude modulation and every DT2 ratio; at
  low rates segments of no frames, which take their end level.

    python3 tests/support/fm_reference_model.py                  # print the values
    python3 tests/support/fm_reference_model.py --check          # compare with the committed ones
    python3 tests/support/fm_reference_model.py --write --slow   # rewrite fm_model_values.h and the fixture
"""
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cr_reference as crm  # noqa: E402

RATE = 44100
PI = 3.141592653589793
FM, FM_DRUMS = 4, 5

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def wrap16(v):
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


def wrap32s(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v >= 0x80000000 else v


def trunc(x):
    """Truncation toward zero as a 64-bit integer (NaN / out of range: INT64_MIN)."""
    if not (-9223372036854775808.0 <= x < 9223372036854775808.0):
        return -9223372036854775808
    return int(x)


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return out


# ---- the song -------------------------------------------------------------

def song_events():
    """(delta ticks, event bytes) at division 96."""
    ev = []

    def e(delta, *b):
        ev.append((delta, list(b)))

    # Programs: 0 (alg 4), 24 (alg 2), 41 (alg 4 fb 4), 35 (alg 0), 57 (alg 6),
    # 32 (alg 1), 47 (alg 3), 100 -> 27 (alg 2), 18 (alg 0 fb 5).
    for ch, prog in enumerate([0, 24, 41, 35, 57, 32, 47, 100, 18]):
        e(0, 0xC0 | ch, prog)
    e(0, 0xB1, 101, 0), e(0, 0xB1, 100, 0), e(0, 0xB1, 6, 12)   # ch2 bend range 12
    e(0, 0xB2, 10, 0)                  # ch3 hard left
    e(0, 0xB3, 10, 127)                # ch4 hard right
    e(0, 0xB4, 7, 90)                  # ch5 volume
    e(0, 0xB5, 11, 70)                 # ch6 expression
    e(0, 0xB6, 74, 30), e(0, 0xB6, 71, 100)   # ch7 dark and resonant
    e(0, 0xB7, 74, 127)                # ch8 wide open
    # Ten notes at once on channels 1-9 (channel 1 holds two).
    for ch, note, vel in [(0, 60, 100), (0, 64, 90), (1, 67, 110), (2, 72, 80), (3, 36, 127),
                          (4, 55, 70), (5, 79, 100), (6, 48, 120), (7, 84, 60), (8, 43, 100)]:
        e(0, 0x90 | ch, note, vel)
    e(0, 0x99, 36, 120)                # kick: drum patch 1
    e(24, 0x99, 42, 80)                # closed hat: 6
    e(12, 0xE1, 0x00, 0x50)            # ch2 bend up under its note
    e(12, 0x99, 38, 100)               # snare: 3
    e(0, 0x89, 42, 0)
    e(12, 0xE1, 0x7F, 0x7F)            # full bend up
    e(0, 0x99, 37, 100)                # dropped key (but volume back to 127)
    e(12, 0x90, 60, 100)               # ch1 note 60 again: a second slot
    e(0, 0x99, 46, 90)                 # open hat: 5
    e(12, 0x80, 60, 0)                 # releases the lower slot
    e(0, 0xE1, 0x00, 0x40)             # ch2 back to centre
    e(0, 0x99, 49, 100)                # crash: 7
    ev.append((12, [0xFF, 0x51, 3, 0x06, 0x1A, 0x80]))   # tempo 400000
    e(0, 0x99, 35, 127)                # 0
    e(0, 0x99, 40, 90)                 # 2
    e(0, 0x94, 55, 0)                  # ch5 note on with velocity 0: off
    e(12, 0x99, 45, 100)               # tom: 4
    e(0, 0x99, 71, 100)                # whistle: 8
    e(0, 0xE3, 0x00, 0x30)             # ch4 bend down (range 2)
    e(12, 0x82, 72, 0), e(0, 0x83, 36, 0), e(0, 0x85, 79, 0)
    e(0, 0x99, 36, 0), e(0, 0x99, 38, 0), e(0, 0x99, 46, 0), e(0, 0x99, 49, 0)
    e(0, 0xB6, 74, 90)                 # ch7 filter opens under its note
    e(24, 0x80, 64, 0), e(0, 0x80, 60, 0), e(0, 0x86, 48, 0), e(0, 0x87, 84, 0)
    e(0, 0x99, 35, 0), e(0, 0x99, 40, 0), e(0, 0x99, 45, 0), e(0, 0x99, 71, 0)
    e(36, 0x81, 67, 0), e(0, 0x88, 43, 0)
    e(48, 0x89, 36, 0)                 # last event; ch4's note 36 is never released
    ev.append((0, [0xFF, 0x2F, 0]))
    return ev


def smf_bytes(events, division):
    body = []
    for delta, b in events:
        body += vlq(delta) + b
    return (b"MThd" + struct.pack(">IHHH", 6, 0, 1, division) +
            b"MTrk" + struct.pack(">I", len(body)) + bytes(body))


# ---- banks ------------------------------------------------------------------

def row_numbers(line):
    line = line.split("//")[0].strip()
    if not line.startswith("{"):
        return None
    nums = [int(x) for x in line.replace("{", " ").replace("}", " ").replace(",", " ").split()]
    assert len(nums) == 46
    return nums


def bank_from_source(name):
    """The rows of one bank in opna/fm_banks.cpp (or the file it includes)."""
    text = open(os.path.join(SOURCE, "opna", "fm_banks.cpp"), encoding="utf-8").read()
    start = text.index(name + "[")
    body = text[text.index("{", start) + 1:]
    rows = []
    for line in body.splitlines():
        if line.startswith("#include"):
            inc = line.split('"')[1]
            body_lines = open(os.path.join(SOURCE, inc), encoding="utf-8").read().splitlines()
            rows += [r for r in (row_numbers(l) for l in body_lines) if r]
            continue
        line = line.split("//")[0].strip()
        if line.startswith("};"):
            break
        if not line.startswith("{"):
            continue
        nums = [int(x) for x in line.replace("{", " ").replace("}", " ").replace(",", " ").split()]
        assert len(nums) == 46
        rows.append(nums)
    return rows


MELODIC = bank_from_source("fm_melodic_bank")
DRUMS = bank_from_source("fm_drum_bank")
assert len(MELODIC) == 73 and len(DRUMS) == 9

FM_DRUM_MAP = {34: 0, 35: 0, 36: 1, 40: 2, 38: 3, 70: 3, 41: 4, 43: 4, 45: 4, 47: 4, 48: 4, 50: 4,
               46: 5, 42: 6, 44: 6, 51: 6, 59: 6, 49: 7, 52: 7, 53: 7, 54: 7, 55: 7, 57: 7, 71: 8, 72: 8}

DT2 = [1.0, 1.41, 1.57, 1.73]
DT1 = [
    [0, 0, 0, 0, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.053, 0.106, 0.106, 0.106, 0.106,
     0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264, 0.264, 0.317, 0.317, 0.370, 0.423, 0.423, 0.423, 0.423],
    [0.053, 0.053, 0.053, 0.053, 0.106, 0.106, 0.106, 0.106, 0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264,
     0.264, 0.317, 0.317, 0.370, 0.423, 0.423, 0.476, 0.529, 0.582, 0.635, 0.688, 0.741, 0.846, 0.846, 0.846, 0.846],
    [0.106, 0.106, 0.106, 0.106, 0.106, 0.159, 0.159, 0.159, 0.212, 0.212, 0.212, 0.264, 0.264, 0.317, 0.317, 0.370,
     0.423, 0.423, 0.476, 0.529, 0.582, 0.635, 0.688, 0.741, 0.846, 0.899, 1.005, 1.058, 1.164, 1.164, 1.164, 1.164],
]


# ---- channels ---------------------------------------------------------------

class Channel:
    def __init__(self, kind, rate=RATE):
        self.kind = kind
        self.rate = rate
        self.program = 0
        self.volume = 127
        self.expression = 127
        self.pan = 64
        self.resonance = 64
        self.cutoff = 64
        self.pitch_bend = 8192
        self.polyphonic = 1
        self.rpn = (127, 127)
        self.rpn00 = 0x0200
        self.x1 = self.x2 = self.y1 = self.y2 = 0
        self.frame_sum = 0
        self.update_filter()

    def update_filter(self):
        q = self.resonance * 8 / 127
        fc = 440 * crm.exp2((self.cutoff + 48 - 69) / 12)
        n = self.rate * 0.5
        fc = max(0.1 * n, min(0.9 * n, fc))
        w0 = 2 * PI * fc / self.rate
        alpha = crm.sin(w0) / (2 * q)
        self.a0 = 1 + alpha
        self.a1 = -2 * crm.cos(w0)
        self.a2 = 1 - alpha
        self.b1 = 1 - crm.cos(w0)
        self.b0 = self.b2 = self.b1 / 2
        self.y1 = self.y2 = 0

    def frequency(self, note):
        offset = (self.pitch_bend - 8192) * (self.rpn00 >> 8) * 0.0001220703125
        return 440 * crm.exp2((offset + note - 69) / 12)

    def mix(self, frame, filtered=True):
        if filtered:
            x0 = self.frame_sum
            y = (self.b1 * self.x1 + self.b0 * x0 + self.b2 * self.x2 - self.a1 * self.y1 - self.a2 * self.y2) / self.a0
            self.x2, self.x1, self.y2 = self.x1, x0, self.y1
            self.y1 = wrap16(trunc(y))
            self.frame_sum = self.y1
        s = self.volume * self.frame_sum / 127 * self.expression / 127
        g = self.pan * (PI / 2) / 127
        frame[0] = wrap16(frame[0] + trunc(crm.cos(g) * s))
        frame[1] = wrap16(frame[1] + trunc(crm.cos(g - PI / 2) * s))


# ---- FM voices --------------------------------------------------------------

# LFO rate (Hz), PMS depth (cents) and AMS depth (dB) by register value; a
# RAY voice record selects them.
LFO_HZ = [3.98, 5.56, 6.02, 6.37, 6.88, 9.63, 48.1, 72.2]
AMS_DB = [0, 1.4, 5.9, 11.8]
PMS_CENTS = [0, 3.4, 6.7, 10, 14, 20, 40, 80]


class Op:
    pass


class Voice:
    def __init__(self):
        self.tag = 0
        self.status = 0
        self.clock = 0
        self.release_start = 0
        self.phase_offset = 0
        self.velocity = 0
        self.key_code = 0
        self.frequency = 0.0
        # Written only by a RAY voice record; kept by key on and by freeing.
        self.am_depth = 0.0
        self.pm_depth = 0.0
        self.ops = [Op() for _ in range(4)]


class Fm:
    """The FM voice pool of one song: key on and off, operator set-up, rendering."""

    def __init__(self, rate=RATE):
        self.rate = rate
        self.voices = [Voice() for _ in range(64)]
        self.lfo_omega = 0.0
        self.lfo_clock = 0
        self.active = 0
        self.peak = 0

    def frames_of(self, e):
        return trunc(crm.exp2(e / 4) / 1000 * self.rate) & 0xFFFFFFFF

    def key_off(self, tag):
        for v in self.voices:
            if v.tag == tag and v.status & 0x0F == 0:
                v.status |= 1
                v.release_start = v.clock
                return

    def note(self, ch, channel, linear, patch, note, velocity):
        """Returns the slot index taken, or None."""
        note &= 0x7F
        vel = velocity & 0x7F
        tag = ch * 256 + note
        if vel == 0:
            self.key_off(tag)
            return None
        if channel.polyphonic == 0:
            mine = [v for v in self.voices if v.tag != 0 and v.tag >> 8 == ch]
            for v in mine:
                for k in range(4):
                    if v.status & (0x10 << k):
                        v.ops[k].release = trunc(self.rate * 0.001) & 0xFFFFFFFF
            for v in mine:
                if v.status & 0x0F == 0:
                    v.status |= 1
                    v.release_start = v.clock
                    break
        free = [i for i, v in enumerate(self.voices) if v.tag == 0]
        if not free:
            return None
        slot = free[0]
        v = self.voices[slot]
        v.frequency = channel.frequency(note)
        block = int((note - 1) / 12) - 1
        f = trunc(crm.exp2(20) * v.frequency * 144 / 8000000 / crm.exp2(block - 1))
        f11, f10, f9, f8 = ((f >> b) & 1 for b in (10, 9, 8, 7))
        n4 = f11
        n3 = 1 if (f11 and (f10 or f9 or f8)) or (not f11 and f10 and f9 and f8) else 0
        assert 0 <= block <= 7, "the songs keep to notes 13-108"
        v.key_code = 4 * block + 2 * n4 + n3
        v.status = 0
        v.release_start = v.clock = v.phase_offset = 0
        v.tag = tag
        v.velocity = vel if linear else 127
        self.active += 1
        self.peak = max(self.peak, self.active)
        self.set_algorithm(v, patch[0], patch[1])
        for k in range(4):
            p = list(patch[2 + 11 * k: 13 + 11 * k])
            if not linear and v.status & (0x10 << k):
                p[5] = (p[5] + 127 - vel) & 0xFF
            p[5] = min(p[5], 127)
            self.setup_operator(v, k, *p)
        return slot

    def set_algorithm(self, v, alg, fb):
        v.algorithm = alg
        v.feedback_scale = PI / 16 * crm.exp2(fb - 1) if 1 <= fb <= 7 else 0.0
        v.status = {4: 0xA0, 5: 0xE0, 6: 0xE0, 7: 0xF0}.get(alg, 0x80)

    def setup_operator(self, v, k, AR, DR, SR, RR, SL, TL, KS, MUL, D1, D2, AM):
        o = v.ops[k]
        rks = trunc(v.key_code / crm.exp2(3 - (KS & 3)))
        o.ar = min(AR, 31)
        o.attack = self.frames_of(64 - min(2 * o.ar + rks, 63) - 14)
        o.dr = DR
        o.decay = self.frames_of(64 - min(2 * min(DR, 31) + rks, 63) + 1)
        o.sr = SR
        o.sustain = self.frames_of(64 - min(2 * min(SR, 31) + rks, 63) + 1)
        o.release = self.frames_of(64 - min(4 * min(RR, 15) + 2 + rks, 63) + 1)
        sl = min(SL, 15)
        o.sl = -93.0 if sl == 15 else -3.0 * sl
        o.tl = -0.75 * TL
        assert D2 <= 3, "DT2 has four ratios"
        o.mul, o.dt1, o.dt2, o.am = MUL, D1, D2, 1 if AM else 0
        o.output = o.previous = o.level = 0.0
        o.state = 0
        o.start = 0

    def retune(self, ch, channel):
        for v in self.voices:
            if v.tag != 0 and v.tag >> 8 == ch:
                f = channel.frequency(v.tag & 0x7F)
                v.phase_offset = wrap32s(trunc(float(v.phase_offset + v.clock) * v.frequency / f - v.clock))
                v.frequency = f

    def envelope(self, v, k):
        o = v.ops[k]
        t = v.clock
        if v.status & 0x0F:
            o.state = 3
            o.start = t
        if o.state == 0:
            if o.ar == 0:
                return 0.0
            if o.attack == 0:   # a segment of no frames takes its end level
                level = crm.exp10(o.tl / 20)
            else:
                level = crm.exp10(((o.tl + 96) * crm.log(t + 1) / crm.log(o.attack + 1) - 96) / 20)
            level = min(max(level, 0.0), 1.0)
            if t >= o.attack:
                o.state, o.start = 1, t + 1
            o.level = level
            return level
        if o.state == 1:
            d = (t - o.start) & 0xFFFFFFFF
            if not o.dr:
                db = o.tl
            elif o.decay == 0:
                db = o.tl + o.sl
            else:
                db = o.tl + max(0.0, d / o.decay) * o.sl
            if db < o.tl + o.sl or d >= o.decay:
                o.state, o.start = 2, t + 1
            level = min(max(crm.exp10(db / 20), 0.0), 1.0)
            o.level = level
            return level
        if o.state == 2:
            g = crm.exp10((o.sl + o.tl) / 20)
            if o.sr == 0:
                level = min(max(g, 0.0), 1.0)
            elif o.sustain == 0:
                level = 0.0
            else:
                level = max(0.0, 1 - ((t - o.start) & 0xFFFFFFFF) / o.sustain) * g
            o.level = level
            return level
        d = (t - v.release_start) & 0xFFFFFFFF
        if d > o.release:
            v.status &= ~(0x10 << k)
            return 0.0
        if o.release == 0:
            return 0.0
        return (1 - d / o.release) * o.level

    def op(self, v, k, m):
        o = v.ops[k]
        lfo = crm.sin(self.lfo_clock / self.rate * self.lfo_omega)
        mul = 0.5 if o.mul == 0 else o.mul
        f = v.frequency * mul * DT2[o.dt2] + (crm.exp2(v.pm_depth / 1200) - 1) * v.frequency * lfo
        if o.dt1 & 3:
            d = DT1[(o.dt1 & 3) - 1][v.key_code]
            f = f - d if o.dt1 & 4 else f + d
        angle = float(v.clock + v.phase_offset) * (2 * PI) / self.rate * f + m
        s = crm.sin(angle)
        e = self.envelope(v, k)
        out = (5 * s + o.previous) * e / 6 if k == 0 and m != 0 else s * e
        o.previous = s
        if o.am:
            out = out * crm.exp10(lfo * v.am_depth / 20)
        o.output = out
        return out

    def voice_output(self, v):
        M = 4 * PI
        x0 = v.ops[0].output * v.feedback_scale
        op = lambda k, m: self.op(v, k, m)
        a = v.algorithm
        if a == 1:
            return op(3, M * op(2, M * (op(0, x0) + op(1, 0))))
        if a == 2:
            return op(3, M * (op(0, x0) + op(2, M * op(1, 0))))
        if a == 3:
            return op(3, M * (op(1, M * op(0, x0)) + op(2, 0)))
        if a == 4:
            return (op(1, M * op(0, x0)) + op(3, M * op(2, 0))) * 0.5
        if a == 5:
            n = M * op(0, x0)
            return (op(1, n) + op(2, n) + op(3, n)) / 3
        if a == 6:
            return (op(1, M * op(0, x0)) + op(2, 0) + op(3, 0)) / 3
        if a == 7:
            return (op(0, x0) + op(1, 0) + op(2, 0) + op(3, 0)) * 0.25
        return op(3, M * op(2, M * op(1, M * op(0, x0))))

    def render_voices(self, channels):
        """One frame of the FM voices into the channels' frame_sum; frees finished voices."""
        for v in self.voices:
            if v.tag == 0:
                continue
            y = self.voice_output(v)
            c = channels[v.tag >> 8]
            c.frame_sum = wrap16(c.frame_sum + wrap32s(trunc(y * 255 * v.velocity / 127)))
            if v.status & 0xF0:
                v.clock += 1
            else:
                v.tag = v.status = v.release_start = v.clock = v.phase_offset = v.velocity = 0
                self.active -= 1
        self.lfo_clock += 1


# ---- the song through the model ---------------------------------------------

class Model:
    def __init__(self):
        self.channels = [Channel(FM) for _ in range(16)]
        self.channels[9].kind = FM_DRUMS
        self.fm = Fm()

    def message(self, b):
        kind, ch = b[0] & 0xF0, b[0] & 15
        c = self.channels[ch]
        if kind in (0x80, 0x90):
            vel = 0 if kind == 0x80 else b[2]
            if c.kind == FM_DRUMS:
                c.volume = 127
                if b[1] in FM_DRUM_MAP:
                    self.fm.note(ch, c, 1, DRUMS[FM_DRUM_MAP[b[1]]], b[1], vel)
            else:
                self.fm.note(ch, c, 1, MELODIC[c.program % 73], b[1], vel)
        elif kind == 0xB0:
            cc, v = b[1], b[2]
            if cc == 7:
                c.volume = v
            elif cc == 10:
                c.pan = v & 0x7F
            elif cc == 11:
                c.expression = v & 0x7F
            elif cc == 71:
                c.resonance = 64 if v <= 64 else v & 0x7F
                c.update_filter()
            elif cc == 74:
                c.cutoff = v & 0x7F
                c.update_filter()
            elif cc == 101:
                c.rpn = (v, c.rpn[1])
            elif cc == 100:
                c.rpn = (c.rpn[0], v)
            elif cc == 6 and c.rpn == (0, 0):
                c.rpn00 = (c.rpn00 & 0xFF) | v << 8
        elif kind == 0xC0:
            c.program = b[1]   # GM: a melodic channel stays FM, the drum channel FM drums
        elif kind == 0xE0:
            c.pitch_bend = (b[2] << 7) | b[1]
            if c.kind == FM:
                self.fm.retune(ch, c)

    def render(self, frames, out):
        for _ in range(frames):
            for c in self.channels:
                c.frame_sum = 0
            self.fm.render_voices(self.channels)
            frame = [0, 0]
            for c in self.channels:
                c.mix(frame)
            out.append(tuple(frame))


def render_song(events, division):
    model = Model()
    tempo = 500000
    out = []
    for delta, b in events:
        frames = trunc(((tempo * delta) / division) / (1000000 / RATE)) & 0xFFFFFFFF
        model.render(frames, out)
        if b[0] == 0xFF:
            if b[1] == 0x51:
                tempo = (b[3] << 16) | (b[4] << 8) | b[5]
        else:
            model.message(b)
    return out, model.fm.peak


# ---- the renderer's scene -----------------------------------------------------

RAY_BANK = bank_from_source("ray_patch_bank")
assert len(RAY_BANK) == 254


def fnv1a(h, data):
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def render_scene(rate, lfo):
    """The scene of test_render_fm's render_scene, frame for frame."""
    fm = Fm(rate)
    channels = [Channel(FM, rate) for _ in range(16)]
    channels[9].kind = FM_DRUMS
    filtered = not lfo
    channels[5].polyphonic = 0
    channels[3].pan = 0
    channels[4].pan = 127
    channels[6].volume = 90
    if lfo:
        fm.lfo_omega = 2 * PI * 6.02
    frames = rate // 10
    h = 0xcbf29ce484222325
    step = 0
    for chunk in range(30):
        for _ in range(3):
            ch = step % 16
            note = 24 + (step * 7) % 72
            velocity = 40 + (step * 13) % 88
            if step % 3 == 0:
                patch = MELODIC[step % 73]
            elif step % 3 == 1:
                patch = RAY_BANK[(step * 5) % 254]
            else:
                patch = DRUMS[step % 9]
            patch = list(patch)
            if lfo and step % 4 == 0:
                for k in range(4):
                    patch[2 + 11 * k + 9] = (step // 4) % 4   # DT2
                    patch[2 + 11 * k + 10] = 1                # AM
            slot = fm.note(ch, channels[ch], step % 2, patch, note, velocity)
            if slot is not None and lfo:
                fm.voices[slot].pm_depth = (step % 8) * 10.0
                fm.voices[slot].am_depth = ((step // 2) % 4) * 2.95
            if step % 5 == 2:
                old = 24 + ((step - 2) * 7) % 72
                fm.note((step - 2) % 16, channels[(step - 2) % 16], 1, None, old, 0)
            step += 1
        c = channels[chunk % 16]
        c.pitch_bend = (chunk * 2731) % 16384
        fm.retune(chunk % 16, c)
        raw = bytearray()
        for _ in range(frames):
            for c in channels:
                c.frame_sum = 0
            fm.render_voices(channels)
            frame = [0, 0]
            for c in channels:
                c.mix(frame, filtered)
            raw += struct.pack("<hh", frame[0], frame[1])
        h = fnv1a(h, raw)
    return fnv1a(h, bytes([fm.active, fm.peak]))


# ---- output -------------------------------------------------------------------

VALUES = os.path.join(HERE, "fm_model_values.h")
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "fm_song.mid")
# The scenes (rate, LFO on) in the order of the header; the 44100 Hz ones take
# about 20 s each here and are recomputed only with --slow.
SCENES = [(44100, False, "kScene44100", True), (44100, True, "kScene44100Lfo", True),
          (7000, False, "kScene7000", False), (500, True, "kScene500Lfo", False)]


def values_header(scene_values):
    events = song_events()
    out, peak = render_song(events, 96)
    raw = b"".join(struct.pack("<hh", l, r) for l, r in out)
    lines = [
        "// Written by tests/support/fm_reference_model.py --write --slow; ctest's",
        "// fm_reference_model checks that this file and tests/fixtures/fm_song.mid",
        "// still match the model (all but the two slow scenes, which only --slow",
        "// recomputes).",
        "#pragma once",
        "#include <cstdint>",
        "",
        "namespace fm_model {",
        "",
        "// tests/fixtures/fm_song.mid at 44100 Hz: frames, FM voice peak, SHA-256 of",
        "// the rendered samples before normalisation, and a few frames.",
        "constexpr uint32_t kSongFrames = %d;" % len(out),
        "constexpr int kSongFmPeak = %d;" % peak,
        'constexpr const char* kSongSha256 = "%s";' % hashlib.sha256(raw).hexdigest(),
        "struct Frame {",
        "    uint32_t index;",
        "    int16_t left, right;",
        "};",
        "constexpr Frame kSongFrameSamples[] = {%s};" %
        ", ".join("{%d, %d, %d}" % (i, out[i][0], out[i][1]) for i in (0, 1, 100, 1000, 5000, 20000)),
        "",
        "// test_render_fm's render_scene(rate, lfo): FNV-1a of its frames and pool",
        "// counters.",
    ]
    for rate, lfo, name, _ in SCENES:
        lines.append("constexpr uint64_t %s = 0x%016xull;   // render_scene(%d, %s)" %
                     (name, scene_values[name], rate, "true" if lfo else "false"))
    lines += ["", "}  // namespace fm_model", ""]
    return "\n".join(lines), smf_bytes(events, 96)



def committed_scene(name):
    text = open(VALUES, encoding="utf-8").read()
    at = text.index(name + " ")
    return int(text[text.index("0x", at) + 2:text.index("ull", at)], 16)


def main():
    slow = "--slow" in sys.argv
    scene_values = {}
    for rate, lfo, name, is_slow in SCENES:
        scene_values[name] = render_scene(rate, lfo) if slow or not is_slow else committed_scene(name)
    header, song = values_header(scene_values)
    if "--write" in sys.argv:
        with open(VALUES, "w", encoding="utf-8") as f:
            f.write(header)
        with open(FIXTURE, "wb") as f:
            f.write(song)
        return 0
    if "--check" in sys.argv:
        ok = True
        if open(VALUES, encoding="utf-8").read() != header:
            print("tests/support/fm_model_values.h differs from the model, which computes:\n" + header)
            ok = False
        if open(FIXTURE, "rb").read() != song:
            print("tests/fixtures/fm_song.mid differs from the model's song")
            ok = False
        return 0 if ok else 1
    print(header)
    return 0


if __name__ == "__main__":
    sys.exit(main())
