#!/usr/bin/env python3
"""A separate model of the NES rendering path, for golden test values.

Writes tests/fixtures/nes_song.mid (a one-track SMF that plays pulse voices of
all four duties, a pitch bend with a 12-semitone range, the triangle, noise
drums in both sequence modes, volume, expression, pan, cutoff and resonance
changes, a tempo change and a GM System On in the middle of sounding notes),
then renders it with a model written apart from the C++ renderer, in plain
Python floats (IEEE double; sine, cosine and powers correctly rounded, from
cr_reference.py, not from melkora's own functions): the frame
count, the SHA-256 of the rendered sample area and a few samples, which
nes_model_values.h holds for test_nes_render_e2e.

It models only what the song uses: one track, NES pulse as the melodic kind
(the song's pulse peak stays below FORCE_NES 8), TRIANGLE_PART 2 and DRUM_PART
9 (0-based), 32 pulse and 16 noise voices.

    python3 tests/support/nes_reference_model.py            # print the values
    python3 tests/support/nes_reference_model.py --check    # compare with the committed ones
    python3 tests/support/nes_reference_model.py --write    # rewrite nes_model_values.h and the fixture
    python3 tests/support/nes_reference_model.py --hand

--hand instead renders one pulse note (channel 1, note 69, velocity 127 for
480 ticks at division 480) and prints its first frames.
"""
import hashlib
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cr_reference as crm  # noqa: E402

RATE = 44100
TRIANGLE_PART = 2
DRUM_PART = 9
PSG_VOICES = 32
NES_NOISES = 16
NOISE_PERIODS = [4, 8, 16, 32, 64, 96, 128, 160, 202, 254, 380, 508, 762, 1016, 2034, 4068]
NES_PULSE, NES_TRIANGLE, NES_NOISE_DRUMS = 1, 2, 3


def wrap16(v):
    v &= 0xFFFF
    return v - 0x10000 if v >= 0x8000 else v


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

    e(0, 0xC0, 0)                      # ch1 25 %
    e(0, 0xB0, 10, 20)                 # ch1 pan left
    e(0, 0xB0, 101, 0), e(0, 0xB0, 100, 0), e(0, 0xB0, 6, 12)   # bend range 12
    e(0, 0xC1, 2)                      # ch2 50 %
    e(0, 0xB1, 7, 90), e(0, 0xB1, 11, 100)
    e(0, 0xB1, 74, 40), e(0, 0xB1, 71, 100)
    e(0, 0xB2, 10, 100)                # triangle channel pan
    e(0, 0xB9, 10, 64)
    e(0, 0x90, 60, 100)
    e(0, 0x91, 64, 90), e(0, 0x91, 67, 70)
    e(0, 0x92, 45, 127)                # triangle A
    e(0, 0x99, 36, 120)                # kick: noise period index 10
    e(24, 0x99, 36, 0)
    e(0, 0x99, 42, 80)                 # hat: noise note 49, index 1
    e(24, 0xE0, 0x00, 0x50)            # ch1 bend up (+3 semitones at range 12)
    e(0, 0x99, 42, 0)
    e(0, 0x99, 38, 100)                # snare: noise note 0
    e(0, 0x92, 52, 100)                # triangle B over A
    e(12, 0x82, 45, 0)                 # A off: the triangle falls silent
    e(12, 0x80, 60, 0)
    e(0, 0x90, 62, 127)
    e(0, 0x99, 40, 0)                  # key 40 releases key 38's voice
    e(0, 0xC9, 1)                      # drums to the short sequence
    e(0, 0x99, 49, 110)
    ev.append((0, [0xFF, 0x51, 3, 0x06, 0x1A, 0x80]))   # tempo 400000
    e(24, 0xC1, 3)                     # ch2 75 %, new notes only
    e(0, 0x81, 64, 0)
    e(0, 0x91, 72, 127)
    e(0, 0xE0, 0x00, 0x40)             # ch1 bend back to centre
    e(24, 0xB0, 11, 60)
    e(0, 0xB1, 10, 127)
    ev.append((24, [0xF0, 5, 0x7E, 0x7F, 0x09, 0x01, 0xF7]))   # GM System On mid-note
    e(0, 0x92, 57, 60)
    e(24, 0x99, 49, 0)
    e(0, 0x90, 62, 0)
    e(0, 0x91, 67, 0), e(0, 0x91, 72, 0)
    e(24, 0x92, 57, 0)
    e(48, 0x92, 52, 0)
    ev.append((0, [0xFF, 0x2F, 0]))
    return ev


def smf_bytes(events, division):
    body = []
    for delta, b in events:
        body += vlq(delta) + b
    head = b"MThd" + struct.pack(">IHHH", 6, 0, 1, division)
    return head + b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def hand_events():
    return [(0, [0x90, 69, 127]), (480, [0x80, 69, 0]), (0, [0xFF, 0x2F, 0])]


# ---- the model --------------------------------------------------------------

class Channel:
    pass


class Model:
    def __init__(self):
        self.rate = RATE
        self.ch = [Channel() for _ in range(16)]
        self.reset()
        self.pulse = [dict(phase=0, high=0, period=0, amp=0, nhigh=0, nperiod=0, namp=0, tag=0)
                      for _ in range(PSG_VOICES)]
        self.tri = dict(ends=[0] * 32, nends=[0] * 32, phase=0, amp=0, namp=0, tag=0)
        self.noise = [dict(period=0, phase=0, lfsr=0x8000, short=0, amp=0, tag=0) for _ in range(NES_NOISES)]
        self.pulse_active = self.pulse_peak = 0

    def reset(self):
        for c in self.ch:
            c.kind = NES_PULSE
            c.bank_msb = c.program = 0
            c.volume = c.expression = 127
            c.pan = c.resonance = c.cutoff = 64
            c.pitch_bend = 8192
            c.rpn = {(0, 0): 0x0200}
            c.nrpn = {}
            c.rpn_sel = [127, 127]
            c.nrpn_sel = [127, 127]
            c.x1 = c.x2 = c.y1 = c.y2 = 0
            c.frame_sum = 0
            self.update_filter(c)
        self.ch[DRUM_PART].kind = NES_NOISE_DRUMS
        self.ch[DRUM_PART].bank_msb = 127
        self.ch[TRIANGLE_PART].kind = NES_TRIANGLE
        self.filter_enabled = 1

    def update_filter(self, c):
        q = c.resonance * 8 / 127
        fc = 440 * crm.exp2((c.cutoff + 48 - 69) / 12)
        n = self.rate * 0.5
        fc = max(0.1 * n, min(0.9 * n, fc))
        w0 = 2 * math.pi * fc / self.rate
        alpha = crm.sin(w0) / (2 * q)
        c.a0, c.a1, c.a2 = 1 + alpha, -2 * crm.cos(w0), 1 - alpha
        c.b1 = 1 - crm.cos(w0)
        c.b0 = c.b2 = c.b1 / 2
        c.y1 = c.y2 = 0

    def period(self, c, note):
        bs = c.rpn.get((0, 0), 0) >> 8
        offset = (c.pitch_bend - 8192) * bs * 0.0001220703125
        f = 440 * crm.exp2((offset + note - 69) / 12)
        return int(self.rate / f) & 0xFFFFFFFF

    @staticmethod
    def duty(p, program):
        return [p >> 2, p >> 3, p >> 1, ((p * 3) & 0xFFFFFFFF) >> 2][program & 3]

    @staticmethod
    def tri_steps(p):
        q, r = p >> 5, p & 31
        return [(j + 1) * q + max(0, j + r - 31) for j in range(32)]

    # notes
    def pulse_note(self, chn, note, vel):
        tag = chn * 256 + note
        if vel == 0:
            for v in self.pulse:
                if v["tag"] == tag:
                    v.update(nhigh=0, nperiod=0, namp=0, tag=0)
                    self.pulse_active -= 1
                    return
            return
        for v in self.pulse:
            if v["tag"] == 0:
                p = self.period(self.ch[chn], note)
                v.update(nperiod=p, nhigh=self.duty(p, self.ch[chn].program), namp=vel >> 3, tag=tag)
                self.pulse_active += 1
                self.pulse_peak = max(self.pulse_peak, self.pulse_active)
                return

    def triangle_note(self, chn, note, vel):
        if vel == 0:
            self.tri["namp"] = 0
            return
        self.tri["nends"] = self.tri_steps(self.period(self.ch[chn], note))
        self.tri["namp"] = vel >> 3
        self.tri["tag"] = chn * 256 + note

    def noise_note(self, chn, note, vel):
        tag = chn * 256 + note
        if vel == 0:
            for v in self.noise:
                if v["tag"] == tag:
                    v.update(amp=0, tag=0)
                    return
            return
        for v in self.noise:
            if v["tag"] == 0:
                v.update(short=self.ch[chn].program, period=(self.rate // (1789000 // NOISE_PERIODS[note & 15])) & 0xFFFF,
                         amp=vel >> 3, tag=tag)
                return

    def dispatch(self, chn, key, vel):
        kind = self.ch[chn].kind
        if kind == NES_PULSE:
            self.pulse_note(chn, key, vel)
        elif kind == NES_TRIANGLE:
            self.triangle_note(chn, key, vel)
        elif kind == NES_NOISE_DRUMS:
            drum = {31: 0, 38: 0, 40: 0, 33: 10, 35: 10, 36: 10, 42: 49}
            for k in (44, 49, 51, 52, 55, 57, 59):
                drum[k] = k
            if key in drum:
                self.noise_note(chn, drum[key], vel)

    def message(self, b):
        status, chn = b[0] & 0xF0, b[0] & 15
        c = self.ch[chn]
        if status == 0x80:
            self.dispatch(chn, b[1], 0)
        elif status == 0x90:
            self.dispatch(chn, b[1], b[2])
        elif status == 0xB0:
            cc, v = b[1], b[2]
            if cc == 6 or cc == 38:
                for table, sel in ((c.rpn, c.rpn_sel), (c.nrpn, c.nrpn_sel)):
                    key = (sel[0] & 127, sel[1] & 127)
                    old = table.get(key, 0)
                    table[key] = (old & 0xFF) | (v << 8) if cc == 6 else (old & 0xFF00) | v
            elif cc == 7:
                c.volume = v
            elif cc == 10:
                c.pan = v & 127
            elif cc == 11:
                c.expression = v & 127
            elif cc == 71:
                c.resonance = 64 if v <= 64 else v & 127
                self.update_filter(c)
            elif cc == 74:
                c.cutoff = v & 127
                self.update_filter(c)
            elif cc == 101:
                c.rpn_sel[0] = v
            elif cc == 100:
                c.rpn_sel[1] = v
            elif cc == 99:
                c.nrpn_sel[0] = v
            elif cc == 98:
                c.nrpn_sel[1] = v
        elif status == 0xC0:
            c.program = b[1]
            if chn != TRIANGLE_PART:
                c.kind = NES_NOISE_DRUMS if c.kind in (3, 5) else NES_PULSE
        elif status == 0xE0:
            c.pitch_bend = (b[2] << 7) | b[1]
            if c.kind == NES_PULSE:
                for v in self.pulse:
                    if v["tag"] and v["tag"] >> 8 == chn:
                        p = self.period(c, v["tag"] & 0x7F)
                        v.update(nperiod=p, nhigh=self.duty(p, c.program))
            elif c.kind == NES_TRIANGLE:
                t = self.tri
                if t["tag"] and t["tag"] >> 8 == chn:
                    t["nends"] = self.tri_steps(self.period(c, t["tag"] & 0x7F))

    # rendering
    def render(self, frames, out):
        tri_steps = [j if j < 8 else 15 - j if j < 24 else j - 32 for j in range(32)]
        for _ in range(frames):
            nes = [c for c in self.ch if c.kind in (1, 2, 3)]
            for c in nes:
                c.frame_sum = 0
            for v in self.pulse:
                if not v["tag"]:
                    continue
                if v["phase"] < v["high"]:
                    c = self.ch[v["tag"] >> 8]
                    c.frame_sum = wrap16(c.frame_sum + (v["amp"] & 15) * 16)
                v["phase"] += 1
                if v["phase"] >= v["period"]:
                    v.update(high=v["nhigh"], period=v["nperiod"], amp=v["namp"], phase=0)
            t = self.tri
            if t["tag"]:
                j = next((j for j in range(32) if t["ends"][j] >= t["phase"]), 31)
                c = self.ch[t["tag"] >> 8]
                c.frame_sum = wrap16(c.frame_sum + tri_steps[j] * t["amp"])
                t["phase"] += 1
                if t["phase"] >= t["ends"][31]:
                    t.update(ends=list(t["nends"]), amp=t["namp"], phase=0)
            for v in self.noise:
                if not v["tag"]:
                    continue
                if v["lfsr"] & 1:
                    c = self.ch[v["tag"] >> 8]
                    c.frame_sum = wrap16(c.frame_sum + v["amp"] * 16)
                v["phase"] = (v["phase"] + 1) & 0xFFFF
                if v["phase"] >= v["period"]:
                    v["lfsr"] >>= 1
                    tap = 6 if v["short"] else 1
                    if (v["lfsr"] & 1) != ((v["lfsr"] >> tap) & 1):
                        v["lfsr"] |= 0x4000
                    v["phase"] = 0
            left = right = 0
            for c in nes:
                if self.filter_enabled:
                    x0 = c.frame_sum
                    y = (c.b1 * c.x1 + c.b0 * x0 + c.b2 * c.x2 - c.a1 * c.y1 - c.a2 * c.y2) / c.a0
                    c.x2, c.x1, c.y2 = c.x1, x0, c.y1
                    c.y1 = wrap16(int(y))
                    c.frame_sum = c.y1
                s = float(c.volume) * c.frame_sum / 127 * c.expression / 127
                g = c.pan * (math.pi / 2) / 127
                left = wrap16(left + int(crm.cos(g) * s))
                right = wrap16(right + int(crm.cos(g - math.pi / 2) * s))
            out.append((left, right))


def parse_track(data):
    """The events of the first track of a simple SMF: (delta, bytes)."""
    pos = 22
    end = 22 + struct.unpack(">I", data[18:22])[0]
    events = []
    while pos < end:
        delta = 0
        while True:
            b = data[pos]
            pos += 1
            delta = (delta << 7) | (b & 0x7F)
            if b < 0x80:
                break
        status = data[pos]
        if status == 0xFF:
            n = data[pos + 2]
            events.append((delta, list(data[pos:pos + 3 + n])))
            pos += 3 + n
        elif status == 0xF0:
            n = data[pos + 1]
            events.append((delta, list(data[pos:pos + 2 + n])))
            pos += 2 + n
        else:
            n = 2 if status & 0xF0 in (0xC0, 0xD0) else 3
            events.append((delta, list(data[pos:pos + n])))
            pos += n
    return events


def render_song(data):
    division = struct.unpack(">H", data[12:14])[0]
    model = Model()
    tempo = 500000
    out = []
    for delta, b in parse_track(data):
        model.render(int(((float(tempo) * delta) / division) / (1000000 / RATE)), out)
        if b[0] == 0xFF and b[1] == 0x51:
            tempo = (b[3] << 16) | (b[4] << 8) | b[5]
        elif b[0] == 0xF0 and b[2:7] == [0x7E, 0x7F, 0x09, 0x01, 0xF7]:
            model.reset()
        elif b[0] < 0xF0:
            model.message(b)
    assert model.pulse_peak <= 8, "the song must stay on NES pulse"
    return out


VALUES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nes_model_values.h")
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "nes_song.mid")


def values_header(data):
    out = render_song(data)
    raw = b"".join(struct.pack("<hh", l, r) for l, r in out)
    lines = [
        "// Written by tests/support/nes_reference_model.py --write; ctest's",
        "// nes_reference_model checks that this file and tests/fixtures/nes_song.mid",
        "// still match the model.",
        "#pragma once",
        "#include <cstdint>",
        "",
        "namespace nes_model {",
        "",
        "// tests/fixtures/nes_song.mid at 44100 Hz with TRIANGLE_PART 2: frames, the",
        "// SHA-256 of the rendered samples before normalisation, and a few frames.",
        "constexpr uint32_t kSongFrames = %d;" % len(out),
        'constexpr const char* kSongSha256 = "%s";' % hashlib.sha256(raw).hexdigest(),
        "struct Frame {",
        "    uint32_t index;",
        "    int16_t left, right;",
        "};",
        "constexpr Frame kSongFrameSamples[] = {%s};" %
        ", ".join("{%d, %d, %d}" % (i, out[i][0], out[i][1]) for i in (0, 1, 2, 1000, 20000, 40000, len(out) - 1)),
        "",
        "}  // namespace nes_model",
        "",
    ]
    return "\n".join(lines)


def main():
    if "--hand" in sys.argv:
        out = render_song(smf_bytes(hand_events(), 480))
        print(len(out), "frames")
        for i in list(range(0, 30)) + list(range(96, 106)):
            print(i, out[i])
        return 0
    data = smf_bytes(song_events(), 96)
    header = values_header(data)
    if "--write" in sys.argv:
        with open(VALUES, "w", encoding="utf-8") as f:
            f.write(header)
        with open(FIXTURE, "wb") as f:
            f.write(data)
        return 0
    if "--check" in sys.argv:
        ok = True
        if not os.path.exists(VALUES) or open(VALUES, encoding="utf-8").read() != header:
            print("tests/support/nes_model_values.h differs from the model, which computes:\n" + header)
            ok = False
        if open(FIXTURE, "rb").read() != data:
            print("tests/fixtures/nes_song.mid differs from the model's song")
            ok = False
        return 0 if ok else 1
    print(header)
    return 0


if __name__ == "__main__":
    sys.exit(main())
