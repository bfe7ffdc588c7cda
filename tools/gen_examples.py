#!/usr/bin/env python3
"""Writes the bundled example songs under examples/.

Everything here is our own: a short tune written note by note. Run it from the
repository root (python3 tools/gen_examples.py); its output is committed, so
building and rendering the examples needs no Python.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "examples")


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: list of (tick, bytes); returns the MTrk chunk."""
    data = b""
    now = 0
    for tick, body in sorted(events, key=lambda e: e[0]):
        data += vlq(tick - now) + body
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


def smf(division, tracks):
    return b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), division) + b"".join(tracks)


def notes(channel, seq, start, step, length, velocity):
    """seq: note numbers (0 = rest), one per step."""
    events = []
    for i, n in enumerate(seq):
        if n == 0:
            continue
        t = start + i * step
        events.append((t, bytes([0x90 | channel, n, velocity])))
        events.append((t + length, bytes([0x80 | channel, n, 0])))
    return events


def demo_mid():
    q = 240  # ticks per quarter note
    tempo = [(0, b"\xff\x51\x03" + (428571).to_bytes(3, "big"))]  # 140 bpm
    melody = [76, 79, 81, 79, 76, 74, 72, 74, 76, 0, 76, 74, 72, 69, 72, 0,
              76, 79, 81, 84, 83, 81, 79, 76, 74, 76, 74, 72, 71, 72, 0, 0]
    bass = [45, 0, 52, 0, 43, 0, 50, 0, 48, 0, 55, 0, 45, 0, 52, 0,
            41, 0, 48, 0, 43, 0, 50, 0, 45, 0, 52, 0, 45, 45, 0, 0]
    lead = (tempo + [(0, b"\xc0\x02"), (0, b"\xb0\x07\x64"), (0, b"\xb0\x0a\x30")]
            + notes(0, melody, 0, q // 2, q // 2 - 20, 100))
    harmony = ([(0, b"\xc1\x01"), (0, b"\xb1\x07\x50"), (0, b"\xb1\x0a\x50")]
               + notes(1, [n - 5 if n else 0 for n in melody], q // 4, q // 2, q // 2 - 40, 70))
    low = [(0, b"\xb2\x07\x7f")] + notes(2, bass, 0, q // 2, q // 2 - 10, 110)
    kick_snare = [36, 42, 38, 42] * 8
    drums = notes(9, kick_snare, 0, q // 2, q // 4, 100)
    return smf(q, [track(lead), track(harmony), track(low), track(drums)])


# ---- RAY song ---------------------------------------------------------------
# Waits are hundredths of a second. An FM track sounds command c as note
# c + 12, an SSG track as note c + 24.

def ray_wait(n):
    """0xFF per 256, then the rest (a rest of 255 modulo 256 has no encoding)."""
    assert n % 256 != 255
    return b"\xff" * (n // 256) + bytes([n % 256])


def ray_track(volume, voice, ssg, commands):
    header = bytes([volume, voice, 0, 0, 0, 0, 0, 0, 0, 0xFF if ssg else 0])
    return header + commands + b"\xff"


def ray_voice(number, algorithm, feedback, ops, lfo=0, pms=0, ams=0):
    """ops: four dicts of AR DR SR RR SL level KS MUL DT1 AM; stored inverted."""
    r = bytearray(52)
    r[0] = number
    r[1] = (algorithm & 7) | (feedback & 7) << 3
    for k, o in enumerate(ops):
        r[2 + k] = 31 - o["AR"]
        r[7 + k] = 31 - o["DR"]
        r[12 + k] = 31 - o["SR"]
        r[17 + k] = 15 - o["RR"]
        r[23 + k] = 15 - o["SL"]
        r[28 + k] = o["level"]
        r[33 + k] = o["KS"]
        r[38 + k] = o["MUL"]
        r[43 + k] = o["DT1"]
        r[48 + k] = o["AM"]
    r[21:23] = struct.pack("<H", lfo)
    r[27] = pms
    r[32] = ams
    return bytes(r)


def ray_envelope(number, mode, noise, shape, hw_period, steps):
    """steps: (signed level change, duration in 20 ms units); ends with 17."""
    body = bytes([number, mode, noise, shape]) + struct.pack("<H", hw_period)
    for change, duration in steps:
        body += struct.pack("<bB", change, duration)
    return body + b"\x11"


def ray_file(voices, envelopes, tracks):
    header = bytearray(63)
    header[0:3] = b"RAy"
    header[3:5] = struct.pack("<H", len(tracks))
    for i, t in enumerate(tracks):
        header[11 + 2 * i:13 + 2 * i] = struct.pack("<H", len(t))
    header[41:43] = struct.pack("<H", len(voices))
    header[43:45] = struct.pack("<H", len(envelopes))
    return bytes(header) + voices + envelopes + b"".join(tracks)


def ray_phrase(seq, step, gate):
    """seq: command notes (None = rest); each note sounds for `gate` of `step`."""
    out = b""
    for c in seq:
        if c is None:
            out += b"\x7f" + ray_wait(step)
        else:
            out += bytes([c]) + ray_wait(gate) + b"\x80" + ray_wait(step - gate)
    return out


def demo_ray():
    step = 18  # an eighth note, 0.18 s
    bell = dict(AR=31, DR=8, SR=2, RR=6, SL=3, level=127, KS=1, MUL=1, DT1=0, AM=1)
    bell_mod = dict(bell, level=96, MUL=3, DT1=3, AM=0)
    voices = ray_voice(40, 4, 3, [bell_mod, bell, dict(bell_mod, MUL=7, level=80), bell],
                       lfo=9000, pms=70, ams=70)
    envelopes = (ray_envelope(1, 0, 0, 0, 0, [(0, 4), (-2, 3), (-2, 3), (-3, 6)])   # plucked tone
                 + ray_envelope(2, 1, 3, 9, 220, []))                              # noise burst, hardware decay
    melody = [64, 67, 69, 67, 64, 62, 60, 62, 64, None, 64, 62, 60, 57, 60, None,
              64, 67, 69, 72, 71, 69, 67, 64, 62, 64, 62, 60, 59, 60, None, None]
    bass = [33, None, 40, None, 31, None, 38, None, 36, None, 43, None, 33, None, 40, None] * 2
    arpeggio = [57, 60, 64, 60] * 8
    hats = [None, 40, None, 40] * 8
    lead = bytes([0x8F, 0x50]) + ray_phrase(melody, step, step - 3)
    low = bytes([0x8F, 0xB0, 0x89, 0xFE]) + ray_phrase(bass, step, step - 2)
    plucks = bytes([0x8F, 0x30, 0x85, 1]) + ray_phrase(arpeggio, step, step - 1)
    noise = bytes([0x8F, 0xC0]) + ray_phrase(hats, step, step // 2)
    tracks = [ray_track(118, 40, False, lead),    # in-file voice record 40
              ray_track(110, 0, False, low),      # built-in voice 0, detuned down
              ray_track(12, 9, True, plucks),     # voice 9 in the header, 1 from its first command
              ray_track(11, 2, True, noise)]
    return ray_file(voices, envelopes, tracks)


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "demo.mid"), "wb") as f:
        f.write(demo_mid())
    with open(os.path.join(OUT, "demo.ray"), "wb") as f:
        f.write(demo_ray())


if __name__ == "__main__":
    main()
