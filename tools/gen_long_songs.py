#!/usr/bin/env python3
"""Writes two long, dense General MIDI songs for bench/compare.

    tools/gen_long_songs.py [--hour] [DIR]      (default: the current folder)

long_dense.mid  about 369 s, up to some 50 melodic voices at once: two string
                and pad layers holding wide chords that overlap at the
                changes, two arpeggios, brass stabs, bass, a lead, drums.
long_wide.mid   about 428 s, some 24 voices: a pad, one arpeggio, bass, a lead
                and a counter line, drums.

--hour writes long_hour.mid instead: long_dense's sections nine times over in
other keys, an hour long, for the stream's memory benchmark (bench/stream_bench).

All are SMF format 1 at 480 ticks per quarter note, one track per channel
after a tempo track. The music is our own and made by rule: a chord
progression per section, sections that come back (transposed, at other
velocities, with other programs) as songs repeat themselves, tempo changes
between sections, pitch bends and controllers on some channels. The only
randomness is a generator seeded per song, so every run writes the same bytes.
"""

import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_examples import vlq  # noqa: E402  (the examples' variable-length numbers)

Q = 480          # ticks per quarter note
BAR = 4 * Q      # every section is in 4/4

# Event order at one tick: note-offs first, so a note struck again on the
# same key is not cut by its own earlier off; then controllers; then note-ons.
OFF, CTRL, ON = 0, 1, 2


def chunk(events):
    """events: (tick, order, bytes); returns the MTrk chunk."""
    data = bytearray()
    now = 0
    for tick, _, body in sorted(events, key=lambda e: (e[0], e[1])):
        data += vlq(tick - now) + body
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + bytes(data)


def meta_text(kind, text):
    raw = text.encode("ascii")
    return bytes([0xFF, kind]) + vlq(len(raw)) + raw


class Track:
    def __init__(self, channel, name):
        self.channel = channel
        self.events = [(0, CTRL, meta_text(0x03, name))]

    def note(self, tick, key, length, velocity):
        if not 0 <= key <= 127 or length <= 0:
            return
        velocity = max(1, min(127, velocity))
        self.events.append((tick, ON, bytes([0x90 | self.channel, key, velocity])))
        self.events.append((tick + length, OFF, bytes([0x80 | self.channel, key, 0])))

    def control(self, tick, number, value):
        self.events.append((tick, CTRL, bytes([0xB0 | self.channel, number, max(0, min(127, value))])))

    def program(self, tick, number):
        self.events.append((tick, CTRL, bytes([0xC0 | self.channel, number])))

    def bend(self, tick, value):
        value = max(0, min(16383, 8192 + value))
        self.events.append((tick, CTRL, bytes([0xE0 | self.channel, value & 0x7F, value >> 7])))


# Chords as intervals above a root (semitones); progressions as (root degree
# in semitones above the key, chord) per bar.
MAJ7, MIN7, DOM7, MAJ9, MIN9, SUS = (0, 4, 7, 11), (0, 3, 7, 10), (0, 4, 7, 10), (0, 4, 7, 11, 14), \
    (0, 3, 7, 10, 14), (0, 5, 7, 10)
PROGRESSIONS = {
    "A": [(0, MAJ7), (9, MIN7), (5, MAJ9), (7, DOM7)],
    "B": [(2, MIN9), (7, DOM7), (0, MAJ9), (9, MIN7), (5, MAJ7), (4, MIN7), (2, MIN7), (7, SUS)],
    "C": [(9, MIN9), (5, MAJ7), (0, MAJ7), (7, DOM7), (9, MIN7), (5, MAJ9), (2, MIN7), (7, SUS)],
    "D": [(5, MAJ9), (7, DOM7), (4, MIN7), (9, MIN9)],
}
# Lead motifs: (step in 8ths, scale degree offset in semitones, length in 8ths).
MOTIFS = {
    "A": [(0, 12, 2), (2, 16, 1), (3, 19, 1), (4, 21, 3), (8, 19, 2), (10, 16, 2), (12, 14, 4)],
    "B": [(0, 14, 3), (3, 17, 1), (4, 21, 2), (6, 24, 2), (8, 23, 4), (12, 19, 2), (14, 17, 2)],
    "C": [(0, 21, 4), (4, 19, 2), (6, 16, 2), (8, 17, 3), (11, 16, 1), (12, 12, 4)],
    "D": [(0, 24, 2), (2, 23, 2), (4, 21, 2), (6, 19, 2), (8, 21, 6), (14, 16, 2)],
}
SCALE = (0, 2, 4, 5, 7, 9, 11)


def fit_scale(key, pitch):
    """pitch moved down onto the nearest note of the major scale of key."""
    while (pitch - key) % 12 not in SCALE:
        pitch -= 1
    return pitch


class Song:
    def __init__(self, seed, layers):
        self.rng = random.Random(seed)
        self.layers = layers
        self.tempo = Track(0, "tempo")
        self.tempo.events.append((0, CTRL, b"\xff\x58\x04\x04\x02\x18\x08"))
        self.tracks = {}
        self.tick = 0
        self.seconds = 0.0

    def track(self, channel, name, program, volume, pan):
        if channel not in self.tracks:
            t = Track(channel, name)
            t.program(0, program)
            t.control(0, 7, volume)
            t.control(0, 10, pan)
            t.control(0, 91, 40)
            t.control(0, 101, 0)   # pitch-bend range: 2 semitones
            t.control(0, 100, 0)
            t.control(0, 6, 2)
            self.tracks[channel] = t
        return self.tracks[channel]

    def set_tempo(self, bpm):
        micros = round(60_000_000 / bpm)
        self.tempo.events.append((self.tick, CTRL, b"\xff\x51\x03" + micros.to_bytes(3, "big")))
        self.bpm = 60_000_000 / micros

    def section(self, name, bars, key, bpm, energy, programs):
        """bars bars of progression name in key, energy 0..1 scales the
        velocities and how many layers play."""
        self.set_tempo(bpm)
        start = self.tick
        progression = PROGRESSIONS[name]
        rng = self.rng
        layers = self.layers
        for bar in range(bars):
            t0 = start + bar * BAR
            degree, chord = progression[bar % len(progression)]
            root = key + degree
            accent = 1.0 if bar % 4 == 0 else 0.85
            vel = lambda base: int(base * (0.6 + 0.4 * energy) * accent)

            # Pads: wide voicings held a beat past the bar, so chords overlap.
            for index, (channel, spread, hold) in enumerate(layers["pads"]):
                pad = self.track(channel, f"pad {index + 1}", programs["pads"][index], 96, 40 + 48 * index)
                base = 48 + root % 12 - (12 if index else 0)
                keys = []
                for octave in range(spread):
                    keys += [base + 12 * octave + i for i in chord]
                for k in keys[: layers["pad_notes"][index]]:
                    pad.note(t0, k, BAR + hold, vel(70))
                # An expression swell over the bar.
                for step in range(4):
                    pad.control(t0 + step * Q, 11, 80 + 12 * step if bar % 2 == 0 else 116 - 12 * step)

            # Arpeggios: chord tones up and down, each note held for a while.
            for index, (channel, step_ticks, hold) in enumerate(layers["arps"]):
                arp = self.track(channel, f"arpeggio {index + 1}", programs["arps"][index], 84, 100 - 60 * index)
                tones = [60 + root % 12 + i + 12 * o for o in (0, 1) for i in chord]
                order = tones + tones[-2:0:-1]
                for i in range(BAR // step_ticks):
                    k = order[(i + bar) % len(order)] - 12 * index
                    arp.note(t0 + i * step_ticks, k, hold, vel(64 if i % 4 else 82))
                if energy > 0.7 and bar % 8 == 7:
                    arp.control(t0, 64, 127)        # sustain pedal over the turnaround
                    arp.control(t0 + BAR - 10, 64, 0)

            # Brass stabs on the off-beats.
            if layers.get("stabs") is not None and energy >= 0.5:
                channel = layers["stabs"]
                stab = self.track(channel, "brass", programs["stabs"], 90, 76)
                for beat in (1, 3) if bar % 2 else (1, 2, 3):
                    for i in chord:
                        stab.note(t0 + beat * Q + Q // 2, 60 + root % 12 + i, Q // 2, vel(88))

            # Bass: root and fifth in eighths, octave jumps.
            bass = self.track(layers["bass"], "bass", programs["bass"], 110, 64)
            pattern = (0, 0, 12, 0, 7, 0, 12, 7) if energy > 0.4 else (0, None, None, None, 7, None, None, None)
            for i, step in enumerate(pattern):
                if step is not None:
                    length = Q // 2 - 30 if energy > 0.4 else 2 * Q
                    bass.note(t0 + i * Q // 2, 28 + root % 12 + step, length, vel(100))

            # Lead: the section's motif over the chord, legato, with bends.
            if energy >= 0.3:
                lead = self.track(layers["lead"], "lead", programs["lead"], 100, 64)
                motif = MOTIFS[name]
                shift = 0 if bar % 2 == 0 else -3
                for step, offset, length in motif:
                    if bar % 4 == 3 and step >= 8:
                        break
                    k = fit_scale(key, 60 + key % 12 + offset + shift)
                    if bar % 4 == 2 and rng.random() < 0.3:
                        k = fit_scale(key, k + 2)      # a neighbour tone now and then
                    t = t0 + step * Q // 2
                    lead.note(t, k, length * Q // 2 + Q // 8, vel(96))
                    if length >= 3:
                        # scoop up into long notes, vibrato by modulation
                        for j in range(8):
                            lead.bend(t + j * 15, -2048 + 256 * j)
                        lead.bend(t + 120, 0)
                        lead.control(t + Q, 1, 40)
                        lead.control(t + length * Q // 2, 1, 0)
                if layers.get("counter") is not None:
                    counter = self.track(layers["counter"], "counter", programs["counter"], 80, 30)
                    for step, offset, length in motif[::2]:
                        k = fit_scale(key, 48 + key % 12 + offset - 5)
                        counter.note(t0 + step * Q // 2 + Q, k, length * Q // 2, vel(70))

            self.drums(t0, bar, bars, energy, vel)
        self.tick = start + bars * BAR
        self.seconds += bars * 4 * 60 / self.bpm

    def drums(self, t0, bar, bars, energy, vel):
        drums = self.track(9, "drums", 0, 110, 64)
        if bar == 0:
            drums.note(t0, 49, Q, vel(110))            # crash at each section
        if energy < 0.3:
            drums.note(t0, 36, Q // 4, vel(80))
            return
        for i in range(16):
            t = t0 + i * Q // 4
            if i % 8 == 0 or (energy > 0.6 and i in (10, 11)):
                drums.note(t, 36, Q // 4, vel(110))
            if i % 8 == 4:
                drums.note(t, 38, Q // 4, vel(105))
            if i % 2 == 0:
                drums.note(t, 42 if i % 8 != 6 else 46, Q // 4, vel(70 if i % 4 else 85))
            elif energy > 0.6:
                drums.note(t, 42, Q // 8, vel(50))
                if self.rng.random() < 0.1:
                    drums.note(t, 38, Q // 8, vel(40))   # ghost snare
        if energy > 0.5 and bar % 4 == 3:
            drums.note(t0 + 3 * Q, 51, Q, vel(90))
        if bar == bars - 1:
            for i, tom in enumerate((50, 48, 47, 45)):  # fill into the next section
                drums.note(t0 + 3 * Q + i * Q // 4, tom, Q // 4, vel(100))

    def outro(self, seconds, key, bpm):
        """One long chord on the pads, lasting seconds."""
        self.set_tempo(bpm)
        ticks = round(seconds * self.bpm / 60 * Q)
        for index, (channel, spread, _) in enumerate(self.layers["pads"]):
            pad = self.tracks[channel]
            for k in [48 + key % 12 - 12 * index + i + 12 * o for o in range(spread) for i in MAJ9]:
                pad.note(self.tick, k, ticks, 70)
            for step in range(8):
                pad.control(self.tick + step * ticks // 8, 11, 120 - 14 * step)
        self.tracks[self.layers["bass"]].note(self.tick, 28 + key % 12, ticks, 90)
        self.tracks[9].note(self.tick, 49, Q, 100)
        self.tick += ticks
        self.seconds += ticks / Q * 60 / self.bpm

    def smf(self):
        tracks = [self.tempo] + [self.tracks[c] for c in sorted(self.tracks)]
        header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), Q)
        return header + b"".join(chunk(t.events) for t in tracks)


def build(seed, layers, plan, programs, target_seconds, outro_bpm):
    """plan: (progression, bars, key, bpm, energy, program set) per section;
    the outro fills the song to target_seconds."""
    song = Song(seed, layers)
    for name, bars, key, bpm, energy, variant in plan:
        song.section(name, bars, key, bpm, energy, programs[variant])
    song.outro(target_seconds - song.seconds, plan[-1][2], outro_bpm)
    return song


def dense_parts():
    """long_dense's layers, programs and plan of sections."""
    layers = {
        "pads": [(0, 3, Q), (1, 2, Q)],      # (channel, octaves, hold past the bar)
        "pad_notes": [8, 6],
        "arps": [(2, Q // 4, 3 * Q // 2), (5, Q // 3, Q)],  # (channel, step, note length)
        "stabs": 6,
        "bass": 3,
        "lead": 4,
        "counter": 7,
    }
    programs = {
        "warm": {"pads": [48, 89], "arps": [4, 11], "stabs": 61, "bass": 33, "lead": 73, "counter": 71},
        "bright": {"pads": [49, 91], "arps": [6, 8], "stabs": 62, "bass": 38, "lead": 80, "counter": 68},
    }
    plan = [
        ("A", 8, 0, 116, 0.2, "warm"),
        ("A", 16, 0, 116, 0.6, "warm"),
        ("B", 16, 0, 116, 0.8, "warm"),
        ("C", 16, 0, 116, 1.0, "bright"),
        ("A", 16, 0, 116, 0.7, "warm"),
        ("D", 8, 0, 104, 0.4, "bright"),
        ("B", 16, 0, 116, 0.9, "warm"),
        ("C", 16, 0, 116, 1.0, "bright"),
        ("A", 16, 2, 120, 0.8, "warm"),
        ("B", 16, 2, 120, 1.0, "warm"),
        ("C", 8, 2, 120, 0.5, "bright"),
        ("A", 16, 0, 116, 0.9, "warm"),
        ("D", 8, 0, 104, 0.3, "warm"),
    ]
    return layers, programs, plan


def long_dense():
    layers, programs, plan = dense_parts()
    return build(1, layers, plan, programs, 369.0, 80)


def long_hour():
    """long_dense's sections nine times over, each round in another key, then
    its outro up to an hour: the stream's memory benchmark."""
    layers, programs, plan = dense_parts()
    rounds = [(name, bars, (key + 5 * r) % 12, bpm, energy, variant)
              for r in range(9) for name, bars, key, bpm, energy, variant in plan]
    return build(3, layers, rounds, programs, 3600.0, 80)


def long_wide():
    layers = {
        "pads": [(0, 2, Q // 2)],
        "pad_notes": [7],
        "arps": [(2, Q // 2, 3 * Q // 2)],
        "stabs": None,
        "bass": 3,
        "lead": 4,
        "counter": 5,
    }
    programs = {
        "soft": {"pads": [89], "arps": [46], "bass": 32, "lead": 74, "counter": 42},
        "full": {"pads": [50], "arps": [0], "bass": 34, "lead": 65, "counter": 70},
    }
    plan = [
        ("D", 8, 9, 100, 0.2, "soft"),
        ("A", 16, 9, 100, 0.5, "soft"),
        ("B", 16, 9, 100, 0.7, "soft"),
        ("C", 16, 9, 100, 0.9, "full"),
        ("A", 16, 9, 100, 0.6, "soft"),
        ("D", 8, 9, 92, 0.3, "full"),
        ("B", 16, 9, 100, 0.8, "full"),
        ("C", 16, 9, 100, 1.0, "full"),
        ("A", 16, 4, 104, 0.7, "soft"),
        ("D", 8, 4, 92, 0.4, "soft"),
        ("B", 16, 4, 104, 0.9, "full"),
        ("C", 16, 9, 100, 1.0, "full"),
        ("A", 8, 9, 100, 0.5, "soft"),
    ]
    return build(2, layers, plan, programs, 428.0, 72)


SONGS = {"long_dense": long_dense, "long_wide": long_wide}
# Written only when asked for (--hour).
HOUR_SONGS = {"long_hour": long_hour}


def write_all(folder, songs=None):
    """Writes every song of songs (default SONGS) into folder; returns {name: path}."""
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for name, make in (songs or SONGS).items():
        path = os.path.join(folder, name + ".mid")
        data = make().smf()
        # Rewrite only when the bytes differ, so a cached copy keeps its time.
        try:
            with open(path, "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".tmp", path)
        paths[name] = path
    return paths


if __name__ == "__main__":
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        print(__doc__.strip())
        sys.exit(0)
    hour = "--hour" in args
    args = [a for a in args if a != "--hour"]
    unknown = [a for a in args if a.startswith("-")]
    if unknown or len(args) > 1:
        sys.exit("gen_long_songs.py: unknown argument %s (usage: tools/gen_long_songs.py [--hour] [DIR])"
                 % " ".join(unknown or args[1:]))
    for name, path in write_all(args[0] if args else ".", HOUR_SONGS if hour else None).items():
        print(path)
