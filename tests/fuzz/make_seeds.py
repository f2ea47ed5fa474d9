#!/usr/bin/env python3
"""Writes the fuzz seed inputs (seeds/<Name>/) and dictionaries (<Name>.dict) from scratch: tiny generated
WAVs, unit files, JSON descriptions, timelines, lyrics and chord lists. Run again after changing it; the
output is the same on every run."""

import math
import os
import struct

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

# --- dictionaries -------------------------------------------------------------------------------------------------
def dictionary(name, words):
    """libFuzzer's format: one quoted entry a line, bytes outside printable ASCII (and \\ and ") escaped."""
    with open(os.path.join(HERE, name + ".dict"), "w", encoding="ascii") as f:
        for w in words:
            out = ""
            for b in w.encode("utf-8"):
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
