#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus (tools/fuzz/seeds/) and its dictionary
(tools/fuzz/song.dict).

The seeds are small songs of our own: valid Standard MIDI Files of formats 0
and 1, a RAY file for each accepted signature, and one file per malformed
class the loaders must survive. Every seed stays below the fuzzer's -max_len.
Run it again after changing it and commit what it writes:

    tools/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")
DICT = os.path.join(HERE, "song.dict")
MAX_LEN = 8192  # the -max_len of run-fuzz.sh


# --- Standard MIDI File ------------------------------------------------------

def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.insert(0, 0x80 | (n & 0x7F))
        n >>= 7
    return bytes(out)


def header(fmt, tracks, division, length=6):
    return b"MThd" + struct.pack(">IHHH", length, fmt, tracks, division)


def chunk(body, tag=b"MTrk", length=None):
    return tag + struct.pack(">I", len(body) if length is None else length) + body


def smf(fmt, division, tracks):
    return header(fmt, len(tracks), division) + b"".join(chunk(t) for t in tracks)


def ev(delta, *data):
    return vlq(delta) + bytes(data)


def meta(delta, kind, data):
    return vlq(delta) + bytes([0xFF, kind]) + vlq(len(data)) + bytes(data)


def sysex(delta, body, status=0xF0):
    return vlq(delta) + bytes([status]) + vlq(len(body)) + bytes(body)


def tempo(delta, us):
    return meta(delta, 0x51, [(us >> 16) & 0xFF, (us >> 8) & 0xFF, us & 0xFF])


END = meta(0, 0x2F, [])
GS_RESET = [0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7]
GS_RHYTHM_PART_11 = [0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x02, 0x0F, 0xF7]
XG_ON = [0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7]
GM_ON = [0x7E, 0x7F, 0x09, 0x01, 0xF7]
GM2_ON = [0x7E, 0x7F, 0x09, 0x03, 0xF7]


def scale_track(channel=0, program=0, step=24):
    t = ev(0, 0xC0 | channel, program)
    t += ev(0, 0xB0 | channel, 7, 100) + ev(0, 0xB0 | channel, 10, 32) + ev(0, 0xB0 | channel, 11, 120)
    # Pitch-bend range of 12 semitones by RPN 0,0.
    t += ev(0, 0xB0 | channel, 101, 0) + ev(0, 0xB0 | channel, 100, 0) + ev(0, 0xB0 | channel, 6, 12)
    for i, note in enumerate([60, 62, 64, 65, 67, 69, 71, 72]):
        t += ev(0 if i == 0 else step, 0x90 | channel, note, 100)
        t += ev(step // 2, 0xE0 | channel, 0x00, 0x48)
        t += ev(step // 2, 0x80 | channel, note, 64)
    return t + END


def format0_song():
    t = tempo(0, 400000) + meta(0, 0x03, list(b"seed")) + sysex(0, GM_ON)
    t += scale_track()[:-len(END)]
    # Running status, key and channel pressure, a tempo change.
    t += ev(60, 0x91, 48, 90) + ev(0, 52, 90) + ev(0, 55, 90)
    t += ev(30, 0xA1, 48, 40) + ev(30, 0xD1, 70) + tempo(0, 600000)
    t += ev(120, 0x81, 48, 0) + ev(0, 52, 0) + ev(0, 55, 0)
    return smf(0, 96, [t + END])


def format1_song():
    conductor = tempo(0, 500000) + meta(0, 0x58, [4, 2, 24, 8]) + sysex(0, GS_RESET) + sysex(0, GS_RHYTHM_PART_11)
    conductor += tempo(960, 300000) + END
    melody = scale_track(0, 19)
    chords = ev(0, 0xC2, 48)
    for i in range(4):
        for n in (48, 52, 55, 59, 62, 65, 69, 72, 76, 79):
            chords += ev(0, 0x92, n + i, 80)
        chords += ev(240, 0x82, 48 + i, 0)
        for n in (52, 55, 59, 62, 65, 69, 72, 76, 79):
            chords += ev(0, 0x82, n + i, 0)
    chords += END
    drums = b""
    for i in range(16):
        drums += ev(0 if i == 0 else 60, 0x99, (35, 38, 42, 46, 49, 51)[i % 6], 110) + ev(30, 0x89, (35, 38, 42, 46, 49, 51)[i % 6], 0)
    drums += END
    triangle = ev(0, 0x93, 40, 100) + ev(480, 0x83, 40, 0) + END
    return smf(1, 480, [conductor, melody, chords, drums, triangle])


def module_modes_song():
    t = sysex(0, XG_ON) + ev(0, 0x90, 60, 100) + ev(120, 0x80, 60, 0)
    t += sysex(0, GM2_ON) + ev(0, 0xC0, 10) + ev(0, 0x90, 64, 100) + ev(120, 0x80, 64, 0)
    t += sysex(0, [0x00, 0x01, 0x02], status=0xF7) + ev(0, 0xF8) + ev(0, 0xFE)
    return smf(0, 480, [t + END])


# --- RAY ---------------------------------------------------------------------

def wait(n):
    out = b""
    while n >= 256:
        out += b"\xff"
        n -= 256
    return out + bytes([n])


def ray_voice(number, algorithm=4, feedback=5, level=(20, 127, 30, 127)):
    r = bytearray(52)
    r[0] = number
    r[1] = algorithm | feedback << 3
    for k in range(4):
        r[2 + k] = 31 - 28      # attack
        r[7 + k] = 31 - 10      # first decay
        r[12 + k] = 31 - 4      # second decay
        r[17 + k] = 15 - 7      # release
        r[23 + k] = 15 - 3      # sustain level
        r[28 + k] = level[k]
        r[33 + k] = k & 1       # key scale
        r[38 + k] = 1 + k       # multiple
        r[43 + k] = k           # detune
        r[48 + k] = k == 1      # amplitude modulation
    struct.pack_into("<H", r, 21, 9000)  # LFO frequency value
    r[27] = 100                          # PMS
    r[32] = 127                          # AMS
    return bytes(r)


def ssg_envelope(number, mixer=0, noise=0, shape=0, period=0, steps=((-1, 3), (2, 1)), end=17):
    out = bytes([number, mixer, noise, shape]) + struct.pack("<H", period)
    for level, duration in steps:
        out += bytes([level & 0xFF, duration])
    return out + bytes([end])


def ray_track(volume, voice, commands, ssg=False):
    head = bytearray(10)
    head[0] = volume
    head[1] = voice
    head[9] = 0xFF if ssg else 0x00
    return bytes(head) + commands


def fm_commands():
    c = bytes([135, 110, 143, 200, 137, 0xFB])      # volume, pan, detune -5
    c += bytes([48]) + wait(30) + bytes([128]) + wait(5)
    c += bytes([52]) + wait(20) + bytes([138]) + wait(30) + bytes([128]) + wait(0)
    c += bytes([133, 2, 55]) + wait(25) + bytes([127]) + wait(10)
    c += bytes([129, 0x30, 131, 1, 136, 2, 139, 3, 142, 4])      # Y command and skipped commands
    c += bytes([140, 1, 2, 3, 141, 9, 9, 2, 1, 1, 2, 2, 7])      # skipped, with their operands
    c += bytes([100, 0x55])                                     # an undefined command
    return c + bytes([60]) + wait(40) + bytes([128]) + wait(0) + bytes([255])


def ssg_commands():
    c = bytes([135, 15, 36]) + wait(20) + bytes([128]) + wait(5)
    c += bytes([134, 2, 40]) + wait(30) + bytes([127]) + wait(5)
    c += bytes([134, 9, 43]) + wait(10)                          # a voice with no record: the default
    return c + bytes([128]) + wait(0) + bytes([255])


def ray(signature, tracks, count_a=None, count_b=0, voices=b"", envelopes=b"", others=(0,) * 6,
        lengths=None, voice_size=None, envelope_size=None):
    n = len(tracks)
    h = bytearray(63)
    h[0:3] = signature
    struct.pack_into("<HH", h, 3, n if count_a is None else count_a, count_b)
    declared = lengths if lengths is not None else [len(t) for t in tracks]
    for i, length in enumerate(declared[:15]):
        struct.pack_into("<H", h, 11 + 2 * i, length)
    struct.pack_into("<H", h, 41, len(voices) if voice_size is None else voice_size)
    struct.pack_into("<H", h, 43, len(envelopes) if envelope_size is None else envelope_size)
    for i, size in enumerate(others):
        struct.pack_into("<H", h, 47 + 2 * i, size)
    return bytes(h) + voices + envelopes + bytes(sum(others)) + b"".join(tracks)


VOICES = ray_voice(1) + ray_voice(2, algorithm=7, level=(100, 110, 120, 127)) + ray_voice(2, algorithm=0)
ENVELOPES = (ssg_envelope(1) + ssg_envelope(2, mixer=2, noise=12, shape=0x0A, period=40, steps=())
             + ssg_envelope(3, mixer=1, noise=3, steps=((5, 2), (-3, 4), (1, 0)), end=16))


def ray_song(signature, track_count=4):
    tracks = []
    for i in range(track_count):
        if i % 2 == 0:
            tracks.append(ray_track(100 + i, 1 + i % 3, fm_commands()))
        else:
            tracks.append(ray_track(12, 1 + i % 3, ssg_commands(), ssg=True))
    return tracks


def ray_file(signature, track_count=4, **kw):
    tracks = ray_song(signature, track_count)
    return ray(signature, tracks, voices=VOICES, envelopes=ENVELOPES, others=(0, 3, 0, 0, 0, 1), **kw)


# --- The seeds ---------------------------------------------------------------

def note_beat():
    return ev(0, 0x90, 60, 100) + ev(480, 0x80, 60, 0)


def seeds():
    beat = note_beat()
    s = {}
    # Valid songs.
    s["smf0-scale.mid"] = format0_song()
    s["smf1-five-tracks.mid"] = format1_song()
    s["smf0-module-modes.mid"] = module_modes_song()
    s["ray-RAy.ray"] = ray_file(b"RAy")
    s["ray-Rin.ray"] = ray_file(b"Rin", track_count=2)
    s["ray-RiN.ray"] = ray_file(b"RiN", track_count=10)
    # "rin" with A <= 3 has 7 + B tracks.
    s["ray-rin.ray"] = ray(b"rin", ray_song(b"rin", 7), count_a=2, count_b=0, voices=VOICES, envelopes=ENVELOPES)

    # Malformed Standard MIDI Files, one per class.
    s["bad-empty.mid"] = b""
    s["bad-header-short.mid"] = b"MThd\x00\x00\x00\x06\x00\x00\x00"
    s["bad-header-length-7.mid"] = header(0, 1, 480, 7) + b"\x00" + chunk(beat)
    s["bad-format-2.mid"] = header(2, 1, 480) + chunk(beat)
    s["bad-smpte-division.mid"] = header(0, 1, 0xE728) + chunk(beat)
    s["bad-chunk-not-mtrk.mid"] = header(1, 2, 480) + chunk(beat) + chunk(beat, b"MTrx")
    s["bad-track-length-past-end.mid"] = header(0, 1, 480) + chunk(beat, length=len(beat) + 5000)
    s["bad-delta-vlq-past-end.mid"] = smf(0, 480, [beat + b"\x81\x80"])
    s["bad-delta-vlq-never-ends.mid"] = smf(0, 480, [beat + b"\x80" * 40])
    s["bad-sysex-length-past-end.mid"] = smf(0, 480, [beat + b"\x00\xf0\x87\xff\xff\x7f\x41\x10"])
    s["bad-sysex-length-never-ends.mid"] = smf(0, 480, [beat + b"\x00\xf0" + b"\xff" * 40])
    s["bad-meta-length-past-end.mid"] = smf(0, 480, [beat + b"\x00\xff\x01\x8f\xff\xff\x7fab"])
    s["bad-meta-length-never-ends.mid"] = smf(0, 480, [beat + b"\x00\xff\x51" + b"\x80" * 40])
    s["bad-data-before-status.mid"] = smf(0, 64, [b"\x00\x40\x90\x3c\x64\x40\x80\x3c\x00"])
    s["bad-257-tracks.mid"] = header(1, 257, 480) + chunk(b"\x00\xff\x2f\x00") * 257
    s["bad-tempo-0.mid"] = smf(0, 480, [b"\x00\xff\x51\x00" + beat + END])
    s["bad-division-0.mid"] = smf(0, 0, [beat + END])
    s["bad-channel-message-cut.mid"] = smf(0, 480, [beat + b"\x00\x90\x3c"])

    # Malformed RAY files, one per class.
    good = ray_song(b"RAy", 2)
    s["bad-ray-track-table-past-end.ray"] = ray_file(b"RAy")[:14]
    s["bad-ray-track-lengths-past-end.ray"] = ray(b"RAy", good, voices=VOICES, envelopes=ENVELOPES,
                                                  lengths=[len(good[0]), 60000])
    s["bad-ray-voice-area-past-end.ray"] = ray(b"RAy", good, voices=VOICES[:60], voice_size=52 * 40)
    s["bad-ray-envelope-area-past-end.ray"] = ray(b"RAy", good, voices=VOICES, envelopes=ENVELOPES[:9],
                                                  envelope_size=4000)
    s["bad-ray-envelope-no-terminator.ray"] = ray(
        b"RAy", [ray_track(12, 7, ssg_commands().replace(bytes([134, 2]), bytes([134, 7])), ssg=True)],
        envelopes=bytes([7, 1, 3, 0, 0, 0]) + bytes([1, 2]) * 6)
    s["bad-ray-11-tracks.ray"] = ray(b"RAy", ray_song(b"RAy", 11))
    s["bad-ray-end-not-last.ray"] = ray(b"RAy", [ray_track(100, 1, bytes([48, 10, 255, 48, 10, 128, 0]))])
    s["bad-ray-short-tracks.ray"] = ray(b"RiN", [bytes([48, 5, 128, 3]), b""])
    return s


DICTIONARY = [
    b"MThd", b"MTrk", b"\x00\x00\x00\x06", b"RAy", b"Rin", b"RiN", b"rin",
    b"\xff\x51\x03", b"\xff\x2f\x00", b"\xff\x51\x00", b"\xf0", b"\xf7", b"\xff\xff",
    bytes([0xF0, 0x0A] + GS_RESET), bytes([0xF0, 0x0A] + GS_RHYTHM_PART_11), bytes([0xF0, 0x08] + XG_ON),
    bytes([0xF0, 0x05] + GM_ON), bytes([0xF0, 0x05] + GM2_ON),
    b"\xb0\x65\x00\xb0\x64\x00\xb0\x06", b"\x90\x3c\x64", b"\x80\x3c\x00",
]


def main():
    os.makedirs(SEEDS, exist_ok=True)
    for name in os.listdir(SEEDS):
        os.remove(os.path.join(SEEDS, name))
    for name, data in sorted(seeds().items()):
        assert len(data) <= MAX_LEN, (name, len(data))
        with open(os.path.join(SEEDS, name), "wb") as f:
            f.write(data)
    with open(DICT, "w") as f:
        f.write("# Tokens of the song formats, for libFuzzer's -dict (written by make_seeds.py).\n")
        for i, token in enumerate(DICTIONARY):
            f.write('t%d="%s"\n' % (i, "".join("\\x%02x" % b for b in token)))


if __name__ == "__main__":
    main()
