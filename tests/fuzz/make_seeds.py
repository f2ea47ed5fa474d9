#!/usr/bin/env python3
"""Writes the fuzz seed inputs (seeds/<Name>/) and dictionaries (<Name>.dict) from scratch: tiny generated
WAVs, unit files, JSON descriptions, timelines, lyrics and chord lists. Run again after changing it; the
output is the same on every run."""

import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "seeds")


def write(target, name, data):
    folder = os.path.join(SEEDS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def tone(hz, count, rate, level=0.4):
    """A tone with two harmonics: something a pitch-mark search can lock onto."""
    out = []
    for i in range(count):
        t = i / rate
        v = level * (math.sin(2 * math.pi * hz * t) + 0.5 * math.sin(4 * math.pi * hz * t)) / 1.5
        out.append(v)
    return out


def hiss(count, seed=7):
    """Deterministic noise from a linear congruential generator."""
    out = []
    x = seed
    for _ in range(count):
        x = (1103515245 * x + 12345) & 0x7FFFFFFF
        out.append(((x >> 8) / float(1 << 22) - 0.5) * 0.3)
    return out


def chunk(tag, body):
    pad = b"\0" if len(body) & 1 else b""
    return tag + struct.pack("<I", len(body)) + body + pad


def wav(channels, rate, bits=16, tag=1, extensible=False, extra=b"", truncate=0):
    frames = len(channels[0])
    nch = len(channels)
    data = bytearray()
    for i in range(frames):
        for ch in channels:
            v = max(-1.0, min(0.99997, ch[i]))
            if tag == 3:
                data += struct.pack("<f", v)
            elif bits == 16:
                data += struct.pack("<h", int(round(v * 32767)))
            elif bits == 24:
                data += struct.pack("<i", int(round(v * 8388607)))[:3]
            else:
                data += struct.pack("<i", int(round(v * 2147483647)))
    block = nch * ((bits + 7) // 8)
    if extensible:
        fmt = struct.pack("<HHIIHHHHIH14s", 0xFFFE, nch, rate, rate * block, block, bits, 22, bits, 0, tag,
                          b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71")
    else:
        fmt = struct.pack("<HHIIHH", tag, nch, rate, rate * block, block, bits)
    body = b"WAVE" + chunk(b"fmt ", fmt) + extra + chunk(b"data", bytes(data))
    out = b"RIFF" + struct.pack("<I", len(body)) + body
    return out[: len(out) - truncate] if truncate else out


def files(*parts):
    """The folder targets' input: files introduced by "@@ <name>" lines."""
    out = b""
    for i, (name, content) in enumerate(parts):
        if isinstance(content, str):
            content = content.encode("utf-8")
        out += (b"\n" if i else b"") + b"@@ " + name.encode() + b"\n" + content
    return out


def vsbk(records):
    """A version 2 unit file: (index, int16 samples, int32 marks) per record."""
    out = b"VSBK" + struct.pack("<II", 2, len(records))
    for index, samples, marks in records:
        out += struct.pack("<iII", index, len(samples), len(marks))
        out += b"".join(struct.pack("<h", int(round(max(-1.0, min(0.99997, s)) * 32767))) for s in samples)
        out += b"".join(struct.pack("<i", m) for m in marks)
        out += b"\x7f" * len(marks)
    return out


def period_marks(hz, rate, count):
    marks = []
    m = rate / hz
    while m < count - 1:
        marks.append(int(round(m)))
        m += rate / hz
    return marks


# --- WAV reader ----------------------------------------------------------------------------------------------
rate = 8000
write("WavReader", "pcm16-mono.wav", wav([tone(220, 64, rate)], rate))
write("WavReader", "pcm24-stereo.wav", wav([tone(220, 48, rate), tone(330, 48, rate)], rate, bits=24))
write("WavReader", "pcm32.wav", wav([tone(440, 32, rate)], 44100, bits=32))
write("WavReader", "float32.wav", wav([tone(110, 32, rate)], 48000, bits=32, tag=3))
write("WavReader", "extensible-float.wav", wav([tone(110, 24, rate)], 48000, bits=32, tag=3, extensible=True))
write("WavReader", "list-before-data.wav", wav([tone(220, 40, rate)], rate, extra=chunk(b"LIST", b"INFOabc")))
write("WavReader", "truncated.wav", wav([tone(220, 40, rate)], rate, truncate=7))

# --- JSON reader ---------------------------------------------------------------------------------------------
write("JsonReader", "object.json", '{"format": "quillmora-bank-1", "name": "A \\"quoted\\" name\\n", "n": -1.5e3,'
      ' "ok": true, "no": false, "none": null, "list": [1, 2.5, [], {}], "dup": 1, "dup": "two"}')
write("JsonReader", "array.json", '[0, -0, 1e308, 1e-400, 2147483648, -2147483649, "\\u00e9\\t\\/", [[[[1]]]]]')
write("JsonReader", "manifest.json", '{"sampleRate": 44100, "units": [{"type": "V", "id": 0, "key": "AA",'
      ' "sourcePitch": 220, "start": 0, "sustainStart": 100, "sustainEnd": 900}]}')
write("JsonReader", "trailing.json", '{"a": [true, null]} trailing text')
write("JsonReader", "unterminated.json", '{"a": [1, 2, {"b": "c')

# --- bank folders ---------------------------------------------------------------------------------------------
voiced = wav([tone(220, 1200, rate)], rate)
voiced_high = wav([tone(330, 1000, rate)], rate)
noise = wav([hiss(600)], rate)
stereo = wav([tone(262, 900, rate), tone(262, 900, rate, 0.3)], rate)
bank = """{"format": "quillmora-bank-1", "name": "Seed", "description": "generated",
 "singers": [
  {"section": "Soprano", "id": "S1", "levelDb": -2, "license": "CC0", "attribution": "seed",
   "units": [{"file": "aa.wav", "pitchHz": 220, "phoneme": "AA", "dynamic": "f", "marks": [36, 72, 109, 145]},
             {"file": "iy.wav", "pitchHz": 330, "phoneme": "IY", "articulation": "attack", "variant": 1},
             {"file": "s.wav", "type": "fricative", "phoneme": "S"}]},
  {"section": "t", "id": "T1", "units": [{"file": "aa.wav", "pitchHz": 220, "phoneme": "AH",
             "loopStart": 100, "loopEnd": 900}, {"file": "s.wav", "type": "breath"}]}],
 "ensembles": [{"section": "alto", "units": [{"file": "ens.wav", "type": "ensemble", "pitchHz": 262,
             "phoneme": "OW"}]}]}"""
write("BankFolder", "bank-four-units", files(("bank.json", bank), ("aa.wav", voiced), ("iy.wav", voiced_high),
                                             ("s.wav", noise), ("ens.wav", stereo)))
write("BankFolder", "bank-json-only", files(("bank.json", '{"format": "quillmora-bank-1", "singers": []}')))
write("BankFolder", "bank-missing-unit", files(("bank.json", '{"format": "quillmora-bank-1", "singers": '
                                                '[{"section": "bass", "units": [{"file": "gone.wav"}]}]}')))
write("BankFolder", "bank-subfolder-unit", files(("bank.json", '{"format": "quillmora-bank-1", "singers": '
                                                  '[{"section": "b", "units": [{"file": "u/aa.wav", "pitchHz": 110,'
                                                  ' "phoneme": "AA"}]}]}'), ("u/aa.wav", wav([tone(110, 900, rate)], rate))))

# --- imported singer folders -------------------------------------------------------------------------------------
def singer(hz, rate=8000):
    count = 1600
    vowel = tone(hz, count, rate)
    records = [(0, vowel, period_marks(hz, rate, count)), (1, tone(hz * 1.26, count, rate),
               period_marks(hz * 1.26, rate, count)), (2, hiss(400), []), (3, hiss(300, 11), [])]
    manifest = ('{"sampleRate": %d, "license": "CC0", "sourceDataset": "Seed voices", "sourceDatasetCreator": '
                '"generator", "sourceDatasetUrl": "https://example.invalid/", "units": [\n'
                ' {"type": "V", "id": 0, "key": "AA", "sourcePitch": %g, "start": 0, "sustainStart": 200,'
                ' "sustainEnd": 1400},\n'
                ' {"type": "V", "id": 1, "key": "_IY", "sourcePitch": %g, "start": 0, "sustainStart": 300,'
                ' "sustainEnd": 1300},\n'
                ' {"type": "C", "id": 2, "key": "S"}, {"type": "BREATH", "id": 3, "key": "breath"}]}'
                % (rate, hz, hz * 1.26))
    return manifest, vsbk(records)


manifest, units = singer(180)
write("UnitBankImport", "singer", files(("manifest.json", manifest), ("units.bin", units)))
write("UnitBankImport", "named-binary", files(("manifest.json", manifest.replace('"units": [',
                                               '"binaryFile": "other.bin", "units": [')), ("other.bin", units)))
write("UnitBankImport", "no-vowels", files(("manifest.json", '{"units": [{"type": "C", "id": 0, "key": "S"}]}'),
                                           ("units.bin", vsbk([(0, hiss(200), [])]))))

manifest_high, units_high = singer(300)
write("BankDiscovery", "bank-json", files(("bank.json", bank), ("aa.wav", voiced), ("iy.wav", voiced_high),
                                          ("s.wav", noise), ("ens.wav", stereo)))
write("BankDiscovery", "one-singer", files(("manifest.json", manifest), ("units.bin", units)))
write("BankDiscovery", "two-singers", files(("a/manifest.json", manifest), ("a/units.bin", units),
                                            ("b/manifest.json", manifest_high), ("b/units.bin", units_high)))
write("BankDiscovery", "empty-folder", files(("readme.txt", "nothing here")))

# --- timelines ----------------------------------------------------------------------------------------------
timeline = ("QTL1 48000 192 144000\nL la mee soat\n"
            "E 0 0 4800 0 0 0 0 0 0 0\nE 17 4800 4800 0.8 0.9 350 1100 2600 0 0\n"
            "E 2 9600 38400 1 0.95 700 1200 2500 0 2\nE 0 48000 4800\nE 21 52800 4800 0.7 0.8\n"
            "E 9 57600 38400 1 0.9 300 2300 3000 1 2\nE 0 96000\nE 29 100800 4800 0.5\n"
            "E 10 105600 28800 1 0.9 450 800 2400\nE 37 134400 4800\nE 0 139200\n"
            "N 9600 38400 60 -12.5 0.8 5.5 30\nN 57600 38400 62 3 0.7\nN 105600 28800 64 0 0.9 0 0\n")
write("TimelineText", "three-syllables", timeline)
write("TimelineText", "typed-lines", "QTL1 44100 256 88200\nL hello\\nworld\nE 32 0 1000 1 1 0 0 0 1 1\n"
      "E 6 1000 20000 1 1 0 0 0 1 2\nE 17 21000 2000 1 1 0 0 0 1 3\nE 10 23000 40000 1 1 0 0 0 1 2\n"
      "N 1000 60000 67 0 1 0 0\n")
write("TimelineText", "no-header", "L words only\nE 4 0 100\nN 0 100 60\n")
write("TimelineText", "unsorted", "QTL1 16000 64 32000\nE 4 20000\nE 8 100\nE 0 30000\nN 20000 1000 70\n"
      "N 100 1000 72\n")
write("TimelineText", "bare-header", "QTL1\nE 2 0 10\n")

# --- articulation frames ---------------------------------------------------------------------------------------
def frame(f0, clarity, rms, loud, cents, f1, f2, f3, weights, tracts, phoneme, s, sh, vr, vd, note, tuning, event):
    return (struct.pack("<8f", f0, clarity, rms, loud, cents, f1, f2, f3) + struct.pack("<3f", *weights)
            + bytes(tracts) + bytes([phoneme]) + struct.pack("<4f", s, sh, vr, vd)
            + struct.pack("<hhi", note, tuning, event))


frames = [frame(220, 0.9, 0.2, 0.75, 3, 700, 1200, 2500, (1, 0, 0), (2, 2, 2), 2, 0, 0, 5.5, 20, 57, 300, 0),
          frame(0, 0, 0.05, 0.75, 0, 600, 1200, 2500, (1, 0, 0), (2, 2, 2), 29, 0.1, 0, 0, 0, -1, 0, 1),
          frame(330, 1, 0.1, 0.5, -8, 300, 2300, 3000, (0.5, 0.5, 0), (9, 10, 9), 15, 0, 0.1, 6, 40, 64, -800, 2)]
for f in frames:
    assert len(f) == 72
write("FrameImage", "one-frame", frames[0])
write("FrameImage", "three-frames", b"".join(frames))
write("FrameImage", "short", frames[1][:40])

# --- lyrics -----------------------------------------------------------------------------------------------------
write("Lyrics", "hymn", "Amazing grace, how sweet the sound\nthat saved a wretch like me.")
write("Lyrics", "brackets", "[HH AH L OW] world; sing [AA AA] oh!")
write("Lyrics", "plurals", "voices singing, hearts and hands / the river's flowing streams?")
write("Lyrics", "odd-words", "xyzzy rhythm queueing 123 don't A-men  ---")

# --- chord lists --------------------------------------------------------------------------------------------------
write("ChordList", "pop", "C G Am F")
write("ChordList", "separators", "Bb/D, Ebmaj7 - F7 | Gm,,Cm7")
write("ChordList", "qualities", "C#m7b5 D\u00f8 E\u00b0 Fsus F#sus2 Gaug Ab+ Ao Bdim7 Cadd9 D6 Em6 Fmaj9 Gm9 A9 B5 "
      "CM7 Dmin Emin7 Fdom7 Gm7-5 AM Bbmaj")
write("ChordList", "junk", "H C/ /E Cx C/C 7 m")

# --- stored timeline with its options -> performance -----------------------------------------------------------
write("TimelinePerformance", "estimated-key", "4 -1 0 1539260198 0.5 1 1 -2 2 0 0\n\n\n" + timeline)
write("TimelinePerformance", "typed-chords", "0 2 1 7 0.8 2 0.6 1 1.5 1 0\nDm G C Am\n\n" + timeline)
write("TimelinePerformance", "lyrics-applied", "11 -1 0 99 0.2 0 1 -1 2 0 1\n\nsing to me now\n" + timeline)
write("TimelinePerformance", "no-notes", "13 5 9 3 1 1 0 3 4 0 1\nC\nla\nQTL1 48000 192 48000\nE 4 0\n")

# --- vocal files (WAV, AIFF, FLAC, Ogg Vorbis), as the framework's readers open them ------------------------------
class MsbBits:
    """Bits packed most significant first, as FLAC writes them."""
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        for i in reversed(range(count)):
            self.bits.append((value >> i) & 1)

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)

    def bytes(self):
        self.align()
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


class LsbBits:
    """Bits packed least significant first, as Vorbis writes them."""
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        for i in range(count):
            self.bits.append((value >> i) & 1)

    def bytes(self):
        while len(self.bits) % 8:
            self.bits.append(0)
        return bytes(sum(self.bits[i + k] << k for k in range(8)) for i in range(0, len(self.bits), 8))


def crc(data, poly, width):
    top, mask, value = 1 << (width - 1), (1 << width) - 1, 0
    for b in data:
        value ^= b << (width - 8)
        for _ in range(8):
            value = ((value << 1) ^ poly) & mask if value & top else (value << 1) & mask
    return value


def flac(samples, rate, claimed=None, bits=16, padding=0):
    """A FLAC stream of one channel in verbatim frames of up to 256 samples."""
    info = MsbBits()
    block = 256
    info.put(16 if claimed is not None and not samples else block, 16)
    info.put(block, 16)
    info.put(0, 24)
    info.put(0, 24)
    info.put(rate, 20)
    info.put(0, 3)
    info.put(bits - 1, 5)
    info.put(len(samples) if claimed is None else claimed, 36)
    info.put(0, 128)
    last = 0 if padding else 0x80
    out = b"fLaC" + bytes([last]) + struct.pack(">I", 34)[1:] + info.bytes()
    if padding:
        out += bytes([0x81]) + struct.pack(">I", padding)[1:] + bytes(padding)
    for number, start in enumerate(range(0, len(samples), block)):
        part = samples[start:start + block]
        head = MsbBits()
        head.put(0x3FFE, 14)
        head.put(0, 2)
        head.put(6, 4)   # block size: 8 bits at the end of the header
        head.put(0, 4)   # rate: from the stream information
        head.put(0, 4)   # one channel
        head.put(0, 3)   # depth: from the stream information
        head.put(0, 1)
        head.put(number, 8)  # frame number (below 128: one byte of UTF-8)
        head.put(len(part) - 1, 8)
        header = head.bytes()
        header += bytes([crc(header, 0x07, 8)])
        sub = MsbBits()
        sub.put(0, 1)
        sub.put(1, 6)    # verbatim
        sub.put(0, 1)
        for v in part:
            sub.put(int(round(max(-1.0, min(0.99997, v)) * ((1 << (bits - 1)) - 1))) & ((1 << bits) - 1), bits)
        frame = header + sub.bytes()
        out += frame + struct.pack(">H", crc(frame, 0x8005, 16))
    return out


def extended80(value):
    """An IEEE 754 80-bit extended number, as AIFF stores its sample rate."""
    exponent = 16383 + int(math.floor(math.log2(value)))
    mantissa = int(value * (1 << 63) / (1 << (exponent - 16383)))
    return struct.pack(">HQ", exponent, mantissa)


def aiff(samples, rate, claimed=None, ssnd_claim=None, bits=16, channels=1, ssnd=True):
    data = b"".join(struct.pack(">h", int(round(max(-1.0, min(0.99997, v)) * 32767))) for v in samples)
    comm = struct.pack(">hIh", channels, len(samples) if claimed is None else claimed, bits) + extended80(rate)
    ssnd_body = struct.pack(">II", 0, 0) + data
    ssnd_size = len(ssnd_body) if ssnd_claim is None else ssnd_claim
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm
    if ssnd:
        body += b"SSND" + struct.pack(">I", ssnd_size) + ssnd_body
    return b"FORM" + struct.pack(">I", len(body)) + body


def ogg_page(packets, granule, sequence, first=False, last=False, serial=0x51554D52):
    table = b""
    body = b""
    for p in packets:
        n = len(p)
        while n >= 255:
            table += b"\xff"
            n -= 255
        table += bytes([n])
        body += p
    kind = (2 if first else 0) | (4 if last else 0)
    head = b"OggS" + struct.pack("<BBqIIIB", 0, kind, granule, serial, sequence, 0, len(table)) + table
    page = bytearray(head + body)
    page[22:26] = struct.pack("<I", crc(page, 0x04C11DB7, 32))
    return bytes(page)


def vorbis(rate, packets=20, claimed_last=None):
    """An Ogg Vorbis stream of one silent channel: the smallest setup a decoder accepts (one codebook, one floor
    of type 1 without partitions, one residue, one mapping, one mode of short blocks) and audio packets whose
    floor is unused. Every packet after the first gives 128 samples."""
    ident = b"\x01vorbis" + struct.pack("<IBIiiiBB", 0, 1, rate, 0, 0, 0, 0xB8, 1)
    vendor = b"quillmora seeds"
    comment = b"\x03vorbis" + struct.pack("<I", len(vendor)) + vendor + struct.pack("<I", 0) + b"\x01"
    b = LsbBits()
    b.put(0, 8)                      # one codebook
    b.put(0x564342, 24)
    b.put(1, 16)                     # dimensions
    b.put(2, 24)                     # entries
    b.put(0, 1)                      # not ordered
    b.put(0, 1)                      # not sparse
    b.put(0, 5)                      # length 1
    b.put(0, 5)                      # length 1
    b.put(0, 4)                      # no lookup
    b.put(0, 6); b.put(0, 16)        # one time-domain entry
    b.put(0, 6); b.put(1, 16)        # one floor, type 1
    b.put(0, 5)                      # no partitions
    b.put(0, 2)                      # multiplier 1
    b.put(7, 4)                      # range bits
    b.put(0, 6); b.put(0, 16)        # one residue, type 0
    b.put(0, 24); b.put(0, 24); b.put(0, 24)
    b.put(0, 6)                      # one classification
    b.put(0, 8)                      # its book
    b.put(0, 3); b.put(0, 1)         # no cascade
    b.put(0, 6); b.put(0, 16)        # one mapping, type 0
    b.put(0, 1); b.put(0, 1); b.put(0, 2)
    b.put(0, 8); b.put(0, 8); b.put(0, 8)
    b.put(0, 6)                      # one mode
    b.put(0, 1); b.put(0, 16); b.put(0, 16); b.put(0, 8)
    b.put(1, 1)                      # framing
    setup = b"\x05vorbis" + b.bytes()
    audio = [b"\x00"] * packets
    half = packets // 2
    out = ogg_page([ident], 0, 0, first=True)
    out += ogg_page([comment, setup], 0, 1)
    out += ogg_page(audio[:half], (half - 1) * 128, 2)
    total = (packets - 1) * 128 if claimed_last is None else claimed_last
    out += ogg_page(audio[half:], total, 3, last=True)
    return out


def float_wav(values, rate, pad=b""):
    data = b"".join(struct.pack("<f", v) for v in values) + pad
    fmt = struct.pack("<HHIIHH", 3, 1, rate, rate * 4, 4, 32)
    body = b"WAVE" + chunk(b"fmt ", fmt) + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def lying_wav(rate, claimed, data):
    """A 16-bit mono header whose data chunk claims `claimed` bytes, followed by `data`."""
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + chunk(b"fmt ", fmt) + b"data" + \
        struct.pack("<I", claimed) + data


sung = tone(220, 1600, 16000)
write("VocalFile", "tone.wav", wav([sung], 16000))
write("VocalFile", "stereo24.wav", wav([sung, tone(330, 1600, 16000)], 16000, bits=24))
write("VocalFile", "tone.aiff", aiff(sung, 16000))
write("VocalFile", "tone.flac", flac(sung, 16000))
write("VocalFile", "silence.ogg", vorbis(16000))
# Headers that lie about the length: once read as minutes of zeros and reported as success.
write("VocalFile", "liar-452k.flac", flac([], 452000, claimed=81400000, padding=2))
write("VocalFile", "liar-44k.flac", flac([], 44100, claimed=81400000, padding=2))
write("VocalFile", "liar-768k.wav", lying_wav(768000, 0xFFFFFFF0, b"\x10"))
write("VocalFile", "liar-48k.wav", lying_wav(48000, 0xFFFFFFF0, b"\x10" * 200))
write("VocalFile", "liar.aiff", aiff(sung[:100], 16000, claimed=8000000, ssnd_claim=0x7FFFFFF0))
write("VocalFile", "liar.ogg", vorbis(16000, claimed_last=100000000))
# Extensible files with many channels: the framework's reader types each channel as it opens the file, and past
# 128 the type left its enumeration. 128 channels are read; 248 (a fuzz finding) are refused before that reader.
write("VocalFile", "channels-128.wav", wav([[0.1]] * 128, 16000, extensible=True))
write("VocalFile", "channels-248.wav", wav([[0.1]] * 248, 16000, extensible=True))
# A fuzz finding (468 bytes): a FLAC header of 539 million samples whose decoder loses its way at once and, without
# reading on, gave 3 minutes of zeros at 284 kHz over 7 channels (seconds of work under the sanitizers).
write("VocalFile", "flac-lost-decoder.flac", bytes.fromhex(
    "664c6143000000524946463c01000057415645666d742028000000feff8000803e000000803e000001500016001000803e00"
    "000110001600100000003c0100005741564505766f72626973666d742028000000feff8000803e000000803e004149464600"
    "01100016001000000000000100000000001000800000aa00389b716461746100010000cd0c01000000717171717171717171"
    "717171717171cd0ccd0ccd0ccd0ccd0ccd0ccd0ccdcd0ccd0ccd0ccd0ccd0ccd0c310ccd0ccd0ccd0ccd0ccd0ccd0c494646"
    "3c01000057415645666d74202205766f726269730010524946d535000000574156012000000000000028000000feff800080"
    "3e000000803e000001100005766f726269731600100000003c0ccd0ccd0ccd0ccd0ccd0ccd0ccd0ccd0ccd0ccd0ccdcd0ccd"
    "0ccd0ccd0ccd0ccd0c310ccd0ccd0ccd0ccd0ccd0ccd0c4946463c00000000524946468100000100005741564566cd0ccd0c"
    "cd0ccdcd0ccd0ccd0ccd0ccd0ccd0c310ccd0ccd0ccd0ccd0ccd0ccd0c4946463c0000000052494646810000010000574156"
    "45666d742028000000feff8000803e000000803e00000110001600100000003c01000057415645666d742028000000feff80"
    "00803e000000803e0041494646000110000c"))
# AIFF headers without a sound chunk whose frames are under a byte (a fuzz finding: the framework's reader divided
# by it) or wider than its read buffer (it never moved on).
write("VocalFile", "aiff-0-bits.aiff", aiff([], 16000, claimed=100, bits=0, ssnd=False))
write("VocalFile", "aiff-400-bits.aiff", aiff([], 16000, claimed=100, bits=400, channels=128, ssnd=False))
# Samples that are not numbers (61 bytes).
write("VocalFile", "not-numbers.wav", float_wav([float("nan"), float("inf"), float("-inf"), 0.5], 48000, b"\0"))

# --- user choir files -----------------------------------------------------------------------------------------
choir = ('<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PELLAVINE_CHOIR name="Evening Choir" preset="3" '
         'variation="1" seed="-42"\r\n                 singerOffsets="7:1.5:-2;95:-3:4;">\r\n'
         '  <PARAM id="stagesize" value="0.75"/>\r\n  <PARAM id="leadx" value="-1.5"/>\r\n'
         '  <PARAM id="morph" value="0.0"/>\r\n</PELLAVINE_CHOIR>\r\n')
write("UserChoirFile", "evening.xml", choir)
write("UserChoirFile", "lower-case.xml", '<pellavine_choir><param id="density" value="1"/></pellavine_choir>')
# Once crashed, froze or overflowed the editor's stack as it built its CHOIR menu.
write("UserChoirFile", "not-utf8.xml", b'<pellavine_choir singerOffsets="e\xba"')
write("UserChoirFile", "instruction-loop.xml", '<PELLAVINE_CHOIR name="x"><?a?>t</PELLAVINE_CHOIR>')
write("UserChoirFile", "nested.xml", '<PELLAVINE_CHOIR name="deep">' + "<a>" * 5000)
write("UserChoirFile", "entity.xml", '<!DOCTYPE a [<!ENTITY e "xx">]><PELLAVINE_CHOIR name="&e;"/>')
write("UserChoirFile", "open-reference.xml", '<PELLAVINE_CHOIR name="x">&#x')

# --- voice-weight files ---------------------------------------------------------------------------------------
def qvw(header, data):
    text = header.encode("utf-8")
    return b"QLMRQVW1" + struct.pack("<I", len(text)) + text + data


floats = b"".join(struct.pack("<f", v) for v in [0.5, -1.0, 2.0, 3.5, 0.0, -0.0])
halves = struct.pack("<4H", 0x3C00, 0x0001, 0xFC00, 0x7E01)
write("WeightFile", "two-tensors.qvw", qvw('{"meta": {"rate": 16000, "names": ["a"]}, "tensors": ['
                                           '{"name": "w", "shape": [2, 3], "offset": 0},'
                                           '{"name": "h", "shape": [4], "dtype": "f16", "offset": 24}]}',
                                           floats + halves))
write("WeightFile", "empty-list.qvw", qvw('{"meta": null, "tensors": []}', b""))
write("WeightFile", "truncated.qvw", qvw('{"tensors": [{"name": "t", "shape": [100], "offset": 8}]}', floats))
# 600 entries over one block: once 943 MB from a 1 MB file (here a 4 kB block, the same shape of attack).
shared = ",".join('{"name": "t%d", "shape": [1024], "offset": 0}' % i for i in range(600))
write("WeightFile", "shared-block.qvw", qvw('{"tensors": [' + shared + ']}', bytes(4096)))

# --- saved state container ------------------------------------------------------------------------------------
def juce_base64(data):
    """The framework's memory-block form: the byte count, a dot, then its own 6-bit alphabet, low bits first."""
    table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"
    value = int.from_bytes(data, "little")
    chars = (len(data) * 8 + 5) // 6
    return "%d." % len(data) + "".join(table[(value >> (6 * i)) & 63] for i in range(chars))


def xml_attr(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(">", "&gt;") \
        .replace("\n", "&#10;")


def state_block(text):
    data = text.encode("utf-8")
    return b"VC2!" + struct.pack("<I", len(data)) + data + b"\0"


session = ('<QUILLMORA version="1" seed="-1" preset="3" variation="1" userChoir="Night &amp; Day" '
           'lyrics="la mee&#10;soat" chords="C G Am F" secondsPerChord="1.25" vocalFile="" studioVocal="" '
           'studioVocalStart="0" studioVocalTrim="-20959" bankFolder="" arrangement="6f68463458754beb" '
           'singerOffsets="%s"><PARAMS><PARAM id="conductor" value="0.800000011920929"/>'
           '<PARAM id="density" value="1.0"/></PARAMS>%s</QUILLMORA>')
declaration = '<?xml version="1.0" encoding="UTF-8"?>\n'
stored = ('<Timeline text="%s" hostStart="-480" lyricsOnly="0" frameSize="72" frames="%s"/>'
          % (xml_attr(timeline), juce_base64(zlib.compress(b"".join(frames), 6))))
whole = declaration + session % ("7:1.5:-2;", stored)
write("SavedState", "whole-session", state_block(whole))
write("SavedState", "no-timeline", state_block(declaration + session % ("3:0.5:0.25;95:-1:2;", "")))
write("SavedState", "cut-short", state_block(whole)[: 8 + len(whole) * 2 // 3])
write("SavedState", "bare-text", '<QUILLMORA lyrics="x" singerOffsets="96:1:1;-1:2:2;3:1;"><Timeline '
      'text="QTL1 48000 192 0" frames="4.AAAAAA" frameSize="72"/></QUILLMORA>')
write("SavedState", "instruction-loop", '<QUILLMORA name="x"><?a?>t</QUILLMORA>')
write("SavedState", "open-reference", state_block('<QUILLMORA lyrics="x"><PARAMS/>&#x4')[:-1])

# --- dictionaries -------------------------------------------------------------------------------------------------
def dictionary(name, words):
    """libFuzzer's format: one quoted entry a line, bytes outside printable ASCII (and \\ and ") escaped."""
    with open(os.path.join(HERE, name + ".dict"), "w", encoding="ascii") as f:
        for w in words:
            out = ""
            for b in (w if isinstance(w, bytes) else w.encode("utf-8")):
                c = chr(b)
                out += "\\x%02X" % b if b < 0x20 or b > 0x7E or c in '"\\' else c
            f.write('"' + out + '"\n')


json_words = ["{", "}", "[", "]", ":", ",", "true", "false", "null", "\\u0041", "\\\"", "1e308", "-0", "1e-400"]
bank_words = json_words + [
    "@@ ", "\n@@ ", "bank.json", "manifest.json", "units.bin", "a/", "RIFF", "WAVE", "fmt ", "data", "VSBK",
    "\"format\"", "\"quillmora-bank-1\"", "\"singers\"", "\"ensembles\"", "\"units\"", "\"section\"", "\"file\"",
    "\"pitchHz\"", "\"phoneme\"", "\"type\"", "\"vowel\"", "\"voiced\"", "\"ensemble\"", "\"breath\"",
    "\"loopStart\"", "\"loopEnd\"", "\"marks\"", "\"levelDb\"", "\"dynamic\"", "\"articulation\"", "\"variant\"",
    "\"sampleRate\"", "\"binaryFile\"", "\"sourcePitch\"", "\"sustainStart\"", "\"sustainEnd\"", "\"start\"",
    "\"id\"", "\"key\"", "\"V\"", "\"C\"", "\"BREATH\"", "\"AA\"", "\"S\"", "2147483647"]
timeline_words = ["QTL1 ", "\nL ", "\nE ", "\nN ", "\\n", "9223372036854775807", "-9223372036854775808",
                  "2147483647", "-2147483648", "1e38", "768000", "7200"]
dictionary("JsonReader", json_words)
dictionary("BankFolder", bank_words)
dictionary("UnitBankImport", bank_words)
dictionary("BankDiscovery", bank_words)
dictionary("TimelineText", timeline_words)
dictionary("TimelinePerformance", timeline_words + ["nan", "inf", "-1", "1e-7", "4294967295"])
dictionary("ChordList", ["m7b5", "maj7", "sus2", "sus4", "dim7", "add9", "maj9", "aug", "/", "#", "b", "\xf8",
                         "\xb0", "m9", "6", "5", "M7"])
dictionary("VocalFile", [b"RIFF", b"WAVE", b"fmt ", b"data", b"FORM", b"AIFF", b"COMM", b"SSND", b"fLaC", b"OggS",
                         b"\x01vorbis", b"\x03vorbis", b"\x05vorbis", b"\xff\xf8", b"\xff\xff\xff\xff",
                         b"\x00\x00\x00\x80", b"BCV"])
dictionary("UserChoirFile", ["<PELLAVINE_CHOIR", "</PELLAVINE_CHOIR>", "<PARAM", "/>", " id=\"", " value=\"",
                             " name=\"", " seed=\"", " preset=\"", " variation=\"", " singerOffsets=\"", "<?", "?>",
                             "<!DOCTYPE", "<!ENTITY", "<!--", "<![CDATA[", "&#x", "&amp;", "nan", "1e999",
                             b"\xc3\xa9", b"\xba", b"\xc0\xaf"])
dictionary("WeightFile", json_words + ["QLMRQVW1", "\"tensors\"", "\"meta\"", "\"name\"", "\"shape\"",
                                       "\"dtype\"", "\"f16\"", "\"offset\"", "4294967295", "1e19"])
