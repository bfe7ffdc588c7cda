#!/usr/bin/env python3
"""A separate model of a RAY song from file to WAV, for golden test values.

Builds the four-track RAY song of test_ray_e2e (two FM tracks, one playing
the song's own voice record with LFO pitch and amplitude modulation, one a
built-in voice with detune; an SSG track with a software envelope and one
with a hardware envelope and noise; rests, ties, an undefined command and a
register write), writes it to tests/fixtures/ray_song.ray, and plays it from
those bytes through a model of the RAY interpreter, the timeline's RAY loop,
the FM voices (fm_reference_model.py) with their LFO, the SSG voices, the
unfiltered mix, the normalisation and the WAV file, written from the format's
definitions in plain Python floats (IEEE double; the functions correctly
rounded, from cr_reference.py).

    python3 tests/support/ray_reference_model.py           # print the values
    python3 tests/support/ray_reference_model.py --write   # rewrite fixture and values
    python3 tests/support/ray_reference_model.py --check   # compare with the committed ones
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cr_reference as crm  # noqa: E402
import fm_reference_model as fmm  # noqa: E402

PI = fmm.PI
trunc, wrap16 = fmm.trunc, fmm.wrap16
FM, SSG = 4, 6
SOURCE = fmm.SOURCE
VALUES = os.path.join(HERE, "ray_model_values.h")
FIXTURE = os.path.join(SOURCE, "tests", "fixtures", "ray_song.ray")


# ---- building the song ------------------------------------------------------

def le16(v):
    return [v & 0xFF, (v >> 8) & 0xFF]


def wait(v):
    out = []
    while v >= 256:
        out.append(0xFF)
        v -= 256
    return out + [v]


class Track:
    def __init__(self, volume, voice, ssg=False):
        self.header = [volume, voice] + [0] * 7 + [0xFF if ssg else 0]
        self.commands = []

    def note(self, c, w):
        self.commands += [c] + wait(w)
        return self

    def key_off(self, w):
        self.commands += [128] + wait(w)
        return self

    def rest(self, v):
        self.commands += [127] + wait(v)
        return self

    def tie(self, v):
        self.commands += [138] + wait(v)
        return self

    def raw(self, *b):
        self.commands += list(b)
        return self

    def bytes(self):
        return self.header + self.commands


def voice_record(number, algorithm, feedback, ops, lfo, pms, ams):
    """ops: per operator (AR, DR, SR, RR, SL, level, KS, MUL, DT1, AM); inverted fields stored inverted."""
    r = [0] * 52
    r[0] = number
    r[1] = (algorithm & 7) | (feedback & 7) << 3
    for k, (ar, dr, sr, rr, sl, level, ks, mul, dt1, am) in enumerate(ops):
        r[2 + k], r[7 + k], r[12 + k], r[17 + k] = 31 - ar, 31 - dr, 31 - sr, 15 - rr
        r[23 + k], r[28 + k], r[33 + k], r[38 + k], r[43 + k], r[48 + k] = 15 - sl, level, ks, mul, dt1, am
    r[21:23] = le16(lfo)
    r[27], r[32] = pms, ams
    return r


def envelope_record(number, mode, noise, shape, hw_period, steps):
    r = [number, mode, noise, shape] + le16(hw_period)
    for change, duration in steps:
        r += [change & 0xFF, duration]
    return r + [17]


def golden_song():
    ops = [(31, 6, 2, 7, 4, 118, 1, 1 + 2 * k, 3, 1) for k in range(4)]
    ops[0] = (31, 6, 2, 7, 4, 90, 1, 1, 3, 1)
    voices = voice_record(20, 5, 4, ops, 12000, 80, 127)
    envelopes = (envelope_record(1, 0, 0, 0, 0, [(0, 3), (-2, 2), (-3, 2), (-4, 5)]) +
                 envelope_record(2, 2, 8, 10, 40, []))
    other = [0, 0, 7, 0, 0, 0]

    lead = Track(112, 20).raw(143, 90)
    for c in (60, 64, 67, 72, 67, 64):
        lead.note(c, 15).key_off(5)
    lead.raw(100, 0x33).rest(20).note(60, 30).tie(10).key_off(20).raw(255)

    bass = Track(100, 3).raw(137, 5, 143, 20)
    for c in (36, 43, 41, 36):
        bass.note(c, 30).key_off(10)
    bass.raw(135, 70).note(31, 40).key_off(0).raw(255)

    plucks = Track(13, 1, True).raw(143, 100, 129, 0x07)
    for c in (48, 52, 55, 60, 55, 52, 48, 43):
        plucks.note(c, 18).key_off(2)
    plucks.raw(255)

    noise = Track(12, 2, True).raw(143, 40).rest(10)
    for c in (50, 50, 62, 50):
        noise.note(c, 25).key_off(15)
    noise.raw(255)

    tracks = [t.bytes() for t in (lead, bass, plucks, noise)]
    head = [0] * 63
    head[0:3] = list(b"RAy")
    head[3:5] = le16(len(tracks))
    for i, t in enumerate(tracks):
        head[11 + 2 * i: 13 + 2 * i] = le16(len(t))
    head[41:43] = le16(len(voices))
    head[43:45] = le16(len(envelopes))
    for k in range(6):
        head[47 + 2 * k: 49 + 2 * k] = le16(other[k])
    out = head + voices + envelopes + [0] * sum(other)
    for t in tracks:
        out += t
    return bytes(out)


# ---- SSG voices ---------------------------------------------------------------

SSG_DAC = [0] + [trunc(255 * crm.sqrt2_pow(j - 15)) for j in range(1, 16)]
assert SSG_DAC == [0, 1, 2, 3, 5, 7, 11, 15, 22, 31, 45, 63, 90, 127, 180, 255]
DEFAULT_ENVELOPE = bytes([0, 0, 0, 0, 0, 17])


class SsgVoice:
    def __init__(self):
        self.tag = 0
        self.phase = self.high = self.period = self.next_high = self.next_period = 0


class Ssg:
    def __init__(self, rate):
        self.rate = rate
        self.voices = [SsgVoice() for _ in range(64)]
        self.active = self.peak = 0

    def release(self, v):
        v.next_high = v.next_period = 0
        v.tag = 0
        v.hw_next_level = v.hw_next_rising = v.hw_next_hold = 0
        self.active -= 1

    def note(self, ch, channel, record, note, velocity):
        tag = ch * 256 + (note & 0x7F)
        if velocity == 0:
            for v in self.voices:
                if v.tag == tag:
                    v.next_high = v.next_period = 0
                    v.tag = 0
                    self.active -= 1
                    return
            return
        if channel.polyphonic == 0:
            for v in self.voices:
                if v.tag != 0 and v.tag >> 8 == ch:
                    self.release(v)
                    break
        free = [v for v in self.voices if v.tag == 0]
        if not free:
            return
        v = free[0]
        v.velocity = velocity
        v.tag = tag
        p = trunc(self.rate / channel.frequency(note & 0x7F)) & 0xFFFFFFFF
        v.next_period, v.next_high = p, p >> 1
        v.mixer = {0: 1, 1: 2, 2: 3}.get(record[0], 0)
        v.record = record
        v.sw_countdown = 0
        v.sw_step = 5
        v.sw_level = velocity
        v.lfsr = 114262
        v.noise_phase = 0
        if record[1] != 0:
            v.noise_period = trunc(record[1] / 125000 * self.rate) & 0xFFFFFFFF
        else:
            v.mixer = {0: 1, 1: 0, 2: 1}.get(record[0], v.mixer)
        v.hw_on, v.sw_on = 1, 0
        h = record[3] | record[4] << 8
        if h != 0:
            v.hw_period = trunc(h * 0.000128 * self.rate) & 0xFFFF
        else:
            v.hw_on, v.sw_on = 0, 1
        v.envelope_frames = 0
        v.hw_hold = v.hw_alternate = 0
        s = record[2] & 15
        v.hw_rising = v.hw_next_hold = v.hw_next_level = 0
        if s == 0:
            v.sw_on = 1
        elif s in (1, 2, 3, 9):
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 0, 1, 0
        elif s in (4, 5, 6, 7, 15):
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 1, 1, 0
        elif s == 8:
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 0, 0, 15
        elif s == 10:
            v.hw_alternate, v.hw_rising, v.hw_next_hold, v.hw_next_level = 1, 0, 0, 0
        elif s == 11:
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 0, 1, 15
        elif s == 12:
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 1, 0, 0
        elif s == 13:
            v.hw_rising, v.hw_next_hold, v.hw_next_level = 1, 1, 15
        elif s == 14:
            v.hw_alternate, v.hw_rising, v.hw_next_hold, v.hw_next_level = 1, 1, 0, 15
        v.hw_next_rising = v.hw_rising
        v.hw_level = 0
        self.active += 1
        self.peak = max(self.peak, self.active)

    def render_frame(self, channels):
        for v in self.voices:
            if v.tag == 0:
                continue
            v.envelope_frames += 1
            b = 0
            if v.mixer & 1:
                b = 1 if v.phase < v.high else 0
                v.phase += 1
                if v.phase >= v.period:
                    v.high, v.period, v.phase = v.next_high, v.next_period, 0
            if v.mixer & 2:
                b += v.lfsr & 1
                v.noise_phase += 1
                if v.noise_phase >= v.noise_period:
                    v.lfsr >>= 1
                    if (v.lfsr & 1) == ((v.lfsr >> 3) & 1):
                        v.lfsr |= 0x10000
                    v.noise_phase = 0
            if v.sw_on:
                if v.sw_countdown != 0:
                    v.sw_countdown -= 1
                else:
                    change = v.record[v.sw_step]
                    if change not in (16, 17):
                        t = (v.sw_level + change) & 0xFF
                        v.sw_level = 0 if t >= 128 else min(t, 15)
                        d = (v.record[v.sw_step + 1] * self.rate * 20 // 1000) & 0xFFFFFFFF
                        v.sw_step += 2
                        v.sw_countdown = d - 1 if d > 0 else 0
                m = v.sw_level
            elif v.hw_on:
                assert v.hw_period != 0
                if not v.hw_hold:
                    f = v.envelope_frames % v.hw_period
                    g = f * 15 // v.hw_period
                    if v.hw_rising == 0:
                        g = 15 - g
                    v.hw_level = g
                    if f == 0:
                        if v.hw_alternate:
                            v.hw_next_level = g
                            v.hw_next_rising = 1 - v.hw_rising
                        v.hw_level, v.hw_rising, v.hw_hold = v.hw_next_level, v.hw_next_rising, v.hw_next_hold
                m = v.hw_level
            else:
                m = 0
            i = (b * m) & 0xFFFF
            if v.mixer == 3:
                i >>= 1
            i &= 15
            c = channels[v.tag >> 8]
            c.frame_sum = wrap16(c.frame_sum + trunc(SSG_DAC[i] * v.velocity / 15 / 2.5))


# ---- the RAY interpreter and timeline ---------------------------------------------

def word(data, at):
    return data[at] | data[at + 1] << 8


class Song:
    def __init__(self, data, rate):
        self.data = data
        self.rate = rate
        self.fm = fmm.Fm(rate)
        self.ssg = Ssg(rate)
        self.channels = [fmm.Channel(FM, rate) for _ in range(16)]
        self.messages = []
        a, b = word(data, 3), word(data, 5)
        if data[0:3] == b"rin" and a <= 3:
            a = 7
        self.n = a + b
        assert self.n <= 10
        lengths = [word(data, 11 + 2 * i) for i in range(self.n)]
        self.remaining = list(lengths)
        self.total = sum(lengths)
        self.pending = [0] * self.n
        self.delta_sum = [0] * 10
        self.voice_area = (63, word(data, 41))
        self.envelope_area = (63 + word(data, 41), word(data, 43))
        start = 63 + sum(word(data, at) for at in (41, 43, 47, 49, 51, 53, 55, 57))
        self.cursor = []
        for i in range(self.n):
            self.cursor.append(start if i == 0 else self.cursor[i - 1] + lengths[i - 1])
        self.track_volume = [0] * 10
        self.last_note = [0] * 10
        for i in range(self.n):
            at = self.cursor[i]
            c = self.channels[i]
            c.volume = c.expression = 127
            c.kind = SSG if data[at + 9] == 0xFF else FM
            c.polyphonic = 0
            c.resonance = 127
            c.program = data[at + 1]
            self.track_volume[i] = data[at]
            if lengths[i] > 10:
                self.cursor[i] += 10
                self.remaining[i] -= 10
                self.total -= 10

    def byte(self, t):
        b = self.data[self.cursor[t]]
        self.cursor[t] += 1
        self.remaining[t] -= 1
        self.total -= 1
        return b

    def value(self, t):
        v = 0
        b = self.byte(t)
        while b == 0xFF:
            v += 256
            b = self.byte(t)
        return v + b

    def envelope(self, number):
        at, size = self.envelope_area
        pos = 0
        while pos < size:
            if self.data[at + pos] == number:
                return self.data[at + pos + 1:]
            pos += 6
            while self.data[at + pos] not in (16, 17):
                pos += 2
            pos += 1
        return DEFAULT_ENVELOPE

    def apply_voice(self, number, slot, volume):
        at, size = self.voice_area
        v = self.fm.voices[slot]
        for r in range(size // 52):
            rec = self.data[at + 52 * r: at + 52 * r + 52]
            if rec[0] != number:
                continue
            self.fm.set_algorithm(v, rec[1] & 7, (rec[1] >> 3) & 7)
            for k in range(4):
                level = rec[28 + k]
                if v.status & (0x10 << k):
                    level = max(0, level + volume - 127)
                tl = (127 - level) & 0xFF
                self.fm.setup_operator(v, k, (31 - rec[2 + k]) & 0xFF, (31 - rec[7 + k]) & 0xFF,
                                       (31 - rec[12 + k]) & 0xFF, (15 - rec[17 + k]) & 0xFF,
                                       (15 - rec[23 + k]) & 0xFF, tl, rec[33 + k], rec[38 + k], rec[43 + k], 0,
                                       rec[48 + k])
            lfo = ((word(rec, 21) * 7) >> 14) & 0xFF
            assert lfo < 8
            self.fm.lfo_omega = 2 * PI * fmm.LFO_HZ[lfo]
            v.pm_depth = fmm.PMS_CENTS[((rec[27] & 0x7F) * 2 // 127) & 7]
            v.am_depth = fmm.AMS_DB[((rec[32] & 0x7F) * 2 // 127) & 3]

    def dispatch(self, t, note, velocity, record):
        c = self.channels[t]
        if c.kind == FM:
            return self.fm.note(t, c, 0, record, note, velocity)
        self.ssg.note(t, c, record, note, velocity)
        return None

    def command(self, t):
        c = self.byte(t)
        ch = self.channels[t]
        if c <= 96:
            n = (c + (12 if ch.kind == FM else 24)) & 0xFF
            self.last_note[t] = n
            patch = fmm.RAY_BANK[ch.program] if ch.kind == FM else self.envelope(ch.program)
            slot = self.dispatch(t, n, self.track_volume[t], patch)
            if ch.kind == FM and slot is not None:
                self.apply_voice(ch.program, slot, self.track_volume[t])
            w = self.value(t)
            self.pending[t] = w
            self.delta_sum[t] += w
        elif c in (127, 138):
            w = self.value(t)
            self.pending[t] += w
            self.delta_sum[t] += w
        elif c == 128:
            self.dispatch(t, self.last_note[t], 0, None)
            w = self.value(t)
            self.pending[t] = w
            self.delta_sum[t] += w
        elif c in (129, 130):
            self.messages.append("Y %X, %X" % (c, self.byte(t)))
        elif c in (131, 136, 139, 142):
            self.byte(t)
        elif c in (133, 134):
            ch.program = self.byte(t)
        elif c == 135:
            self.track_volume[t] = self.byte(t)
        elif c == 137:
            d = self.byte(t)
            d = d - 256 if d >= 128 else d
            ch.pitch_bend = (d * 100 + 8192) & 0xFFFF
        elif c == 140:
            for _ in range(3):
                self.byte(t)
        elif c == 141:
            self.byte(t), self.byte(t)
            for _ in range(2 * self.byte(t) + 1):
                self.byte(t)
        elif c == 143:
            ch.pan = self.byte(t) >> 1
        elif c == 255:
            self.cursor[t] = None
        else:
            self.messages.append("undefined %02X, %02X" % (c, self.byte(t)))

    def render(self, frames, out):
        for _ in range(frames):
            for c in self.channels:
                if c.kind in (4, 5, 6):
                    c.frame_sum = 0
            self.fm.render_voices(self.channels)
            self.ssg.render_frame(self.channels)
            frame = [0, 0]
            for c in self.channels:
                if c.kind in (4, 5, 6):
                    c.mix(frame, filtered=False)
            out.append(frame)

    def play(self):
        out = []
        if self.total == 0:
            return out
        t = 0
        while True:
            self.command(t)
            live = [i for i in range(self.n) if self.remaining[i] != 0]
            if live:
                t = min(live, key=lambda i: (self.pending[i], i))
                d = self.pending[t]
            else:
                d = 0
            self.render(trunc(self.rate * d / 100) & 0xFFFFFFFF, out)
            for i in live:
                self.pending[i] -= d
            if self.total == 0:
                return out


def wav_file(frames, rate):
    peak = max((abs(s) for f in frames for s in f), default=0)
    factor = 32767 // peak if peak else 0
    if factor >= 1:
        frames = [[s * factor for s in f] for f in frames]
    data = b"".join(struct.pack("<hh", l, r) for l, r in frames)
    header = (b"RIFF" + struct.pack("<I", len(data) + 36) + b"WAVE" + b"fmt " +
              struct.pack("<IHHIIHH", 16, 1, 2, rate, rate * 4, 4, 16) + b"data" + struct.pack("<I", len(data)))
    return header + data, peak, factor


# ---- output ----------------------------------------------------------------------

def values_header(song):
    rate = 44100
    s = Song(song, rate)
    frames = s.play()
    raw = b"".join(struct.pack("<hh", l, r) for l, r in frames)
    wav, peak, factor = wav_file(frames, rate)
    lines = [
        "// Written by tests/support/ray_reference_model.py --write; ctest's",
        "// ray_reference_model checks that this file and tests/fixtures/ray_song.ray",
        "// still match the model.",
        "#pragma once",
        "#include <cstdint>",
        "",
        "namespace ray_model {",
        "",
        "// tests/fixtures/ray_song.ray at 44100 Hz: frames, voice peaks, the SHA-256 of",
        "// the rendered samples before normalisation, the peak and the applied factor,",
        "// and the SHA-256 of the whole WAV file the program writes.",
        "constexpr uint32_t kFrames = %d;" % len(frames),
        "constexpr int kFmPeak = %d;" % s.fm.peak,
        "constexpr int kSsgPeak = %d;" % s.ssg.peak,
        'constexpr const char* kSamplesSha256 = "%s";' % hashlib.sha256(raw).hexdigest(),
        "constexpr int kPeak = %d;" % peak,
        "constexpr int kFactor = %d;" % factor,
        'constexpr const char* kWavSha256 = "%s";' % hashlib.sha256(wav).hexdigest(),
        'constexpr const char* kDeltaSums = "%s";' % "".join("%d " % d for d in s.delta_sum),
        "",
        "}  // namespace ray_model",
        "",
    ]
    return "\n".join(lines)


def main():
    song = golden_song()
    header = values_header(song)
    if "--write" in sys.argv:
        with open(VALUES, "w", encoding="utf-8") as f:
            f.write(header)
        with open(FIXTURE, "wb") as f:
            f.write(song)
        return 0
    if "--check" in sys.argv:
        ok = True
        if not os.path.exists(VALUES) or open(VALUES, encoding="utf-8").read() != header:
            print("tests/support/ray_model_values.h differs from the model; it computes:\n" + header)
            ok = False
        if not os.path.exists(FIXTURE) or open(FIXTURE, "rb").read() != song:
            print("tests/fixtures/ray_song.ray differs from the model's song")
            ok = False
        return 0 if ok else 1
    print(header)
    return 0


if __name__ == "__main__":
    sys.exit(main())
