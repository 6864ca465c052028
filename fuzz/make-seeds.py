#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/ from the sample wire
traces (what the simulators answered), the sample files and the protocol's own examples.
A developer's tool: the seeds are kept in the repository, and scripts/fuzz.sh grows them.
Usage: fuzz/make-seeds.py (from anywhere)."""
import hashlib
import os
import re
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
TRACES = os.path.join(ROOT, "tests", "trace", "data")
SAMPLES = os.path.join(ROOT, "sim", "samples")


def put(target, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def trace_bytes(name, direction="rx"):
    """The bytes of one direction of a sample trace, in order."""
    out = bytearray()
    with open(os.path.join(TRACES, name)) as f:
        for line in f:
            m = re.match(r"\d+ (rx|tx) \S+ (\d+) ((?:[0-9a-f]{2} ?)+)", line)
            if m and m.group(1) == direction:
                out += bytes.fromhex(m.group(3))
    return bytes(out)


def status(word):
    return struct.pack("<I", word)


def block(data):
    return struct.pack("<H", len(data)) + data.ljust(48, b"\xa5")


def end_block():
    return struct.pack("<H", 0) + b"\xa5" * 48


# --- Base Station: listing (count byte, then a size record and a name record per file) -----
listing = trace_bytes("base_list.trace")
put("listing_fuzz", listing)
for cut in (1, 9, 59, len(listing) - 25):
    put("listing_fuzz", listing[:cut])
put("listing_fuzz", b"\x00")
for count in (1, 3, 128, 129, 255):
    recs = bytes([count])
    for i in range(min(count, 4)):
        name = ("file%d.bin" % i).encode()
        recs += struct.pack("<II", 0x6B22B75A, 100 * i) + struct.pack("<H", len(name)) + name.ljust(48, b"\0")
    put("listing_fuzz", recs)
odd_names = [b"../x", b"/etc/x", b"a\\b", b"C:x", b"x" * 48, b"\xe9t\xe9.txt", b""]
for name in odd_names:
    put("listing_fuzz", b"\x01" + struct.pack("<II", 0, 5) + struct.pack("<H", len(name)) + name.ljust(48, b"\0"))
put("listing_fuzz", b"\x01" + struct.pack("<II", 0, 5) + struct.pack("<H", 60) + b"n" * 48)

# --- Base Station: received blocks --------------------------------------------------------
imported = trace_bytes("base_import.trace")
listed = imported[: 1 + 58 * imported[0]] if imported else b""
blocks = imported[len(listed):]
if blocks and blocks[0] == 0x40:  # the acknowledgement of the export request
    blocks = blocks[1:]
put("receive_fuzz", blocks)
put("receive_fuzz", end_block())
put("receive_fuzz", block(b"hello") + end_block())
put("receive_fuzz", block(b"x" * 48) * 3 + block(b"tail") + end_block())
put("receive_fuzz", block(b"x" * 48) * 2)  # no end block
put("receive_fuzz", block(b"abc")[:30])
for bad in (49, 0xFFFF, 0x8000, 0x7FFF, 0x0031):
    put("receive_fuzz", block(b"ok") + struct.pack("<H", bad) + b"\xa5" * 48 + end_block())

# --- Base Station: transfer lists ----------------------------------------------------------
with open(os.path.join(SAMPLES, "software", "update.ftl"), "rb") as f:
    ftl = f.read()
put("transfer_list_fuzz", ftl)
put("transfer_list_fuzz", ftl.replace(b"\n", b"\r\n"))
put("transfer_list_fuzz", b"")
put("transfer_list_fuzz", b"\n\n\n")
put("transfer_list_fuzz", b"one.bin")
put("transfer_list_fuzz", b"a.bin\r\n\r\nb.bin\n\rc.bin\r")
put("transfer_list_fuzz", b"/dev/null\n/tmp\n/nonexistent/x\n")
put("transfer_list_fuzz", (b"n" * 300) + b"\n" + (b"m" * 48) + b"\n")
put("transfer_list_fuzz", b"\xe9t\xe9.bin\n\x00zero\n")

# --- Firmware images ----------------------------------------------------------------------
for name in sorted(os.listdir(os.path.join(SAMPLES, "firmware"))):
    with open(os.path.join(SAMPLES, "firmware", name), "rb") as f:
        image = f.read()
    put("firmware_image_fuzz", image)
    put("firmware_image_fuzz", image[:256])
    put("firmware_image_fuzz", image[:-3])


def record(rtype, data):
    body = bytes([len(data) + 1]) + data
    return bytes([rtype]) + body + bytes([~sum(body) & 0xFF])


def image(sec1, sec2, version=b"SEED 1.0", gap=b""):
    head = bytearray(256)
    head[0:4] = b"\xce\xfa\xef\xbe"
    head[6 : 6 + len(version)] = version
    s1 = b"".join(sec1)
    struct.pack_into("<HI", head, 166, len(sec1), 256 + len(s1) + len(gap))
    struct.pack_into("<H", head, 172, len(sec2))
    return bytes(head) + s1 + gap + b"".join(sec2)


put("firmware_image_fuzz", image([record(2, b"\x11" * 30)] * 3, [record(8, b"\0\0\0")]))
put("firmware_image_fuzz", image([], []))
put("firmware_image_fuzz", image([record(0, b"abc")], [record(2, b"de")], gap=b"\xff" * 7))
put("firmware_image_fuzz", image([record(3, b"bad type")], []))
put("firmware_image_fuzz", image([record(2, b"x")[:-1] + b"\0"], []))

# --- Wire traces --------------------------------------------------------------------------
for name in sorted(os.listdir(TRACES)):
    with open(os.path.join(TRACES, name), "rb") as f:
        text = f.read()
    put("trace_decoder_fuzz", text)
    lines = text.split(b"\n")
    put("trace_decoder_fuzz", b"\n".join(lines[: len(lines) // 2]))
    put("trace_decoder_fuzz", b"\n".join(lines[:1] + lines[len(lines) // 2 :]))
put("trace_decoder_fuzz", b"# orvel wire trace 1: microseconds\n1 rx /dev/x 3 24 02 bf\n")
put("trace_decoder_fuzz", b"1 dropped 5\n2 tx /dev/x 1 44 |D|\n")

# --- Link receiver: line bytes in ops of up to 32 bytes, with the caller's calls between ----
def link_ops(line, take_every=2):
    out = bytearray()
    n = 0
    for i in range(0, len(line), 32):
        piece = line[i : i + 32]
        out.append(len(piece) - 1)  # ops 0..31: that many line bytes + 1
        out += piece
        n += 1
        if n % take_every == 0:
            out.append(0xA0 | 31)  # take a message into a large buffer
    out.append(0xE0 | 2)  # two seconds pass, the timer runs
    out.append(0xA0 | 31)
    return bytes(out)


frames = trace_bytes("outstation_read_versions.trace")
put("link_receiver_fuzz", link_ops(frames))
put("link_receiver_fuzz", link_ops(frames[: len(frames) // 2], 1))
put("link_receiver_fuzz", link_ops(b"\x24\x02\xbf\x41"))
put("link_receiver_fuzz", link_ops(b"\x24\x02\xbf\x41" * 3) + b"\xff")
put("link_receiver_fuzz", bytes([0xC0 | 1, 20]) + link_ops(frames[:64]))  # queue a message
put("link_receiver_fuzz", link_ops(b"\x24\xaa\x24\xaa\xaa\x24\x05"))
tx_frames = trace_bytes("outstation_read_versions.trace", "tx")
put("link_receiver_fuzz", link_ops(tx_frames))


# --- Out Station transactions and boot loader: scenario byte, then chunks --------------------
def chunk(payload, message=False, delay=0):
    return bytes([(0x80 if message else 0) | delay, len(payload)]) + payload


version = bytearray(32)
version[2:5] = b"\x01\x05\x02"
version[10:17] = b"OS-MAIN"
version[22:27] = b"DSP-4"
version = bytes(version)
charger = b"\x05\0\0\0\0\0\x01\0"
put("outstation_fuzz", b"\x00" + chunk(version, True, 3))
put("outstation_fuzz", b"\x00" + chunk(version[:31], True))
put("outstation_fuzz", b"\x00" + chunk(b"\x01" + version[1:], True))
put("outstation_fuzz", b"\x00" + chunk(version[:10] + b"X" * 22, True))
put("outstation_fuzz", b"\x00" + chunk(version + b"\0" * 40, True) + chunk(version, True, 9))
put("outstation_fuzz", b"\x01" + chunk(charger, True, 2))
put("outstation_fuzz", b"\x01" + chunk(charger[:6] + b"\0\0", True))
put("outstation_fuzz", b"\x01" + chunk(charger[:5], True))
put("outstation_fuzz", b"\x02" + chunk(version, True) + chunk(version, True, 5))
put("outstation_fuzz", b"\x02" + chunk(b"", True))
put("outstation_fuzz", b"\x03" + chunk(b"U", delay=3) + chunk(b"V2.10+", delay=8))
put("outstation_fuzz", b"\x03" + chunk(b"\x07\x07U", delay=1) + chunk(b"V2.10+tail", delay=4))
put("outstation_fuzz", b"\x03" + chunk(b"U") + chunk(b"V2.10"))
put("outstation_fuzz", b"\x03" + chunk(b"U") + chunk(b"x" * 200) + chunk(b"+"))
put("outstation_fuzz", b"\x03" + chunk(b"U") + chunk(b"V\x002.10+"))
put("outstation_fuzz", b"\x04" + chunk(b"U", delay=3) + chunk(b"!", delay=6)
    + chunk(b"~", delay=8) + chunk(b"~", delay=9) + chunk(b"U", delay=20)
    + chunk(b"!", delay=25) + chunk(b"~~~", delay=30))
put("outstation_fuzz", b"\x04" + chunk(b"U") + chunk(b"-", delay=4))
put("outstation_fuzz", b"\x04" + chunk(b"U") + chunk(b"!", delay=4) + chunk(b"~", delay=6))
put("outstation_fuzz", b"\x04" + chunk(b"U!~~~U!~~", delay=2))
put("outstation_fuzz", b"\x04" + chunk(b"stray") + chunk(b"U", delay=2) + chunk(b"!~", delay=5))
