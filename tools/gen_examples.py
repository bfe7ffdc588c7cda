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


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "demo.mid"), "wb") as f:
        f.write(demo_mid())


if __name__ == "__main__":
    main()
