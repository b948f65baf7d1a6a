#!/usr/bin/env python3
"""Writes the binary seed corpora of the ZIP and Deflate64 fuzz targets once.

The archives are written field by field, so that every compression method the reader
takes is present (stored, Deflate, Deflate64, bzip2, LZMA, XZ, Zstandard), along with
the ways real files go wrong. The Deflate64 streams come from a small greedy encoder
below that uses the format's own codes (lengths past 258, distances past 32 KiB), and
from the 7-Zip-written test fixture. Needs the zstd command for the Zstandard entry.
"""
import bz2
import lzma
import os
import random
import shutil
import struct
import subprocess
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "tests", "data", "documents", "deflate64.docx")

STORED, DEFLATE, DEFLATE64, BZIP2, LZMA, ZSTD, XZ = 0, 8, 9, 12, 14, 93, 95
NEEDED_VERSION = {STORED: 10, DEFLATE: 20, DEFLATE64: 21, BZIP2: 46, LZMA: 63, ZSTD: 63, XZ: 63}


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.used = 0

    def bits(self, value, count):
        for i in range(count):
            self._push((value >> i) & 1)

    def code(self, value, count):
        for i in range(count - 1, -1, -1):
            self._push((value >> i) & 1)

    def align(self):
        while self.used:
            self._push(0)

    def _push(self, bit):
        if self.used == 0:
            self.out.append(0)
        self.out[-1] |= bit << self.used
        self.used = (self.used + 1) % 8

    def take(self):
        self.align()
        return bytes(self.out)


LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
               99, 115, 131, 163, 195, 227]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4
DISTANCE_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769,
                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153]
DISTANCE_EXTRA = [0, 0, 0, 0] + [n for n in range(1, 15) for _ in (0, 1)]
MAX_MATCH = 3 + 0xFFFF
WINDOW = 1 << 16


def fixed_symbol(w, symbol):
    if symbol < 144:
        w.code(0x30 + symbol, 8)
    elif symbol < 256:
        w.code(0x190 + symbol - 144, 9)
    elif symbol < 280:
        w.code(symbol - 256, 7)
    else:
        w.code(0xC0 + symbol - 280, 8)


def fixed_match(w, length, distance):
    if length >= 258:
        # Deflate64's code 285: three plus sixteen extra bits.
        fixed_symbol(w, 285)
        w.bits(length - 3, 16)
    else:
        code = max(c for c in range(28) if LENGTH_BASE[c] <= length)
        fixed_symbol(w, 257 + code)
        w.bits(length - LENGTH_BASE[code], LENGTH_EXTRA[code])
    code = max(c for c in range(32) if DISTANCE_BASE[c] <= distance)
    w.code(code, 5)
    w.bits(distance - DISTANCE_BASE[code], DISTANCE_EXTRA[code])


def fixed_block(w, data, history=b"", last=True):
    """A fixed-Huffman block of `data`, whose matches may reach into `history`."""
    w.bits(1 if last else 0, 1)
    w.bits(1, 2)
    whole = history + data
    recent = {}
    for i in range(max(0, len(history) - WINDOW), len(history) - 2):
        recent[whole[i:i + 3]] = i
    i = len(history)
    while i < len(whole):
        key = whole[i:i + 3]
        j = recent.get(key)
        length = 0
        if j is not None and len(key) == 3 and i - j <= WINDOW:
            while (i + length < len(whole) and length < MAX_MATCH
                   and whole[j + length] == whole[i + length]):
                length += 1
        if length >= 3:
            fixed_match(w, length, i - j)
            for k in range(i, min(i + length, len(whole) - 2)):
                recent[whole[k:k + 3]] = k
            i += length
        else:
            fixed_symbol(w, whole[i])
            if len(key) == 3:
                recent[key] = i
            i += 1
    fixed_symbol(w, 256)


def stored_block(w, data, last=False):
    w.bits(1 if last else 0, 1)
    w.bits(0, 2)
    w.align()
    w.bits(len(data), 16)
    w.bits(~len(data) & 0xFFFF, 16)
    w.out += data


def deflate64(data):
    w = BitWriter()
    fixed_block(w, data)
    return w.take()


def deflate64_bomb(matches):
    """One literal, then matches of the longest length at distance one."""
    w = BitWriter()
    w.bits(1, 1)
    w.bits(1, 2)
    fixed_symbol(w, ord("<"))
    for _ in range(matches):
        fixed_match(w, MAX_MATCH, 1)
    fixed_symbol(w, 256)
    return w.take()


def raw_deflate(data, level=9):
    compressor = zlib.compressobj(level, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def zip_lzma(data):
    # The ZIP form: the LZMA SDK version, the size of the properties, the properties, then
    # the raw stream with its end marker.
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16}]
    properties = lzma._encode_filter_properties(filters[0])
    body = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    return bytes([9, 20]) + struct.pack("<H", len(properties)) + properties + body


def zstd(data):
    return subprocess.run(["zstd", "-q", "-c", "-19"], input=data, capture_output=True,
                          check=True).stdout


COMPRESSORS = {
    STORED: lambda d: d,
    DEFLATE: raw_deflate,
    DEFLATE64: deflate64,
    BZIP2: lambda d: bz2.compress(d, 9),
    LZMA: zip_lzma,
    XZ: lambda d: lzma.compress(d, format=lzma.FORMAT_XZ),
    ZSTD: zstd,
}


class Entry:
    def __init__(self, name, content, method=DEFLATE, flags=0, raw=None, declared_size=None):
        self.name = name.encode()
        self.content = content
        self.method = method
        self.flags = flags | (2 if method == LZMA else 0)
        self.data = raw if raw is not None else COMPRESSORS[method](content)
        self.crc = zlib.crc32(content)
        self.size = len(content) if declared_size is None else declared_size


def build_zip(entries, zip64=False, comment=b""):
    out = bytearray()
    central = bytearray()
    for e in entries:
        offset = len(out)
        version = 45 if zip64 else NEEDED_VERSION.get(e.method, 20)
        sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(e.data), e.size)
        local_extra = struct.pack("<HHQQ", 1, 16, e.size, len(e.data)) if zip64 else b""
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, version, e.flags, e.method, 0x6000,
                           0x5A21, e.crc, sizes[0], sizes[1], len(e.name), len(local_extra))
        out += e.name + local_extra + e.data
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, e.size, len(e.data), offset)
            central_offset = 0xFFFFFFFF
        else:
            extra = b""
            central_offset = offset
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, version, e.flags,
                               e.method, 0x6000, 0x5A21, e.crc, sizes[0], sizes[1], len(e.name),
                               len(extra), 0, 0, 0, 0o100644 << 16, central_offset)
        central += e.name + extra
    directory = len(out)
    out += central
    if zip64:
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, len(entries),
                           len(entries), len(central), directory)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                           0xFFFFFFFF, len(comment))
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries),
                           len(central), directory, len(comment))
    return bytes(out + comment)


def word_document(paragraphs):
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
            f"<w:body>{body}</w:body></w:document>").encode()


def open_document(paragraphs):
    body = "".join(f"<text:p>{p}</text:p>" for p in paragraphs)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content '
            'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
            'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">'
            f"<office:body><office:text><text:h>Minutes</text:h>{body}"
            "</office:text></office:body></office:document-content>").encode()


def docx(document, method=DEFLATE, **options):
    return [Entry("[Content_Types].xml", b'<?xml version="1.0"?><Types/>', STORED),
            Entry("word/document.xml", document, method, **options),
            Entry("word/styles.xml", b"<w:styles/>", method)]


def odt(content, method=DEFLATE, **options):
    return [Entry("mimetype", b"application/vnd.oasis.opendocument.text", STORED),
            Entry("content.xml", content, method, **options),
            Entry("styles.xml", b"<office:document-styles/>", method)]


def far_reaching_text():
    # A block of some 40 KB twice over (distance code 30), and a long run (length code 285).
    rng = random.Random(7)
    words = ["kettle", "harbour", "ledger", "orchard", "lantern", "meadow", "quarry", "tundra"]
    block = " ".join(rng.choice(words) for _ in range(5500))
    return [block, "z" * 4000, block, "caf\u00e9 \u00e0 la cr\u00e8me"]


def zip_corpus():
    rng = random.Random(3)
    notes = [f"Item {i}: {rng.choice(['ready', 'late', 'café', 'naïve'])} &amp; done"
             for i in range(60)]
    document = word_document(notes)
    content = open_document(notes)
    corpus = {}
    for method, label in [(STORED, "stored"), (DEFLATE, "deflate"), (BZIP2, "bzip2"),
                          (LZMA, "lzma"), (XZ, "xz"), (ZSTD, "zstd"), (DEFLATE64, "deflate64")]:
        corpus[f"docx_{label}.docx"] = build_zip(docx(document, method))
        corpus[f"odt_{label}.odt"] = build_zip(odt(content, method))
    far = word_document(far_reaching_text())
    corpus["docx_deflate64_far.docx"] = build_zip(docx(far, DEFLATE64))
    corpus["docx_deflate64_zip64.docx"] = build_zip(docx(document, DEFLATE64), zip64=True)
    corpus["odt_deflate_zip64.odt"] = build_zip(odt(content, DEFLATE), zip64=True)
    with open(FIXTURE, "rb") as f:
        corpus["docx_deflate64_7zip.docx"] = f.read()

    good = build_zip(docx(document))
    corpus["truncated.docx"] = good[: len(good) * 3 // 5]
    broken = bytearray(good)
    at = good.find(b"word/document.xml") + len("word/document.xml") + 40
    broken[at] ^= 0x55
    corpus["corrupt_data.docx"] = bytes(broken)
    bad_crc = docx(document)
    bad_crc[1].crc ^= 1
    corpus["bad_crc.docx"] = build_zip(bad_crc)
    corpus["bad_crc_deflate64.docx"] = build_zip(
        [Entry("word/document.xml", document, DEFLATE64, raw=deflate64(document + b" "))])
    corpus["lying_size.odt"] = build_zip(odt(content, declared_size=10))
    corpus["lying_size_deflate64.odt"] = build_zip(odt(content, DEFLATE64, declared_size=10))
    corpus["encrypted.docx"] = build_zip(docx(document, STORED, flags=1))
    corpus["not_utf8.odt"] = build_zip(odt(content.replace(b"Minutes", b"Min\xc3\x28tes")))
    corpus["utf16.docx"] = build_zip(docx(document.decode().encode("utf-16")))
    # Method 77 is no compression method at all.
    corpus["unknown_method.odt"] = build_zip([Entry("content.xml", content, 77, raw=content)])
    corpus["no_such_entry.zip"] = build_zip([Entry("readme.txt", b"Not a document.")])
    corpus["comment_after_directory.odt"] = build_zip(odt(content), comment=b"Minutes of May")
    # A comment that holds the end record's signature hides the real one.
    corpus["end_signature_in_comment.odt"] = build_zip(odt(content), comment=b"PK\x05\x06 x" * 8)
    directory_past_end = bytearray(build_zip(odt(content)))
    struct.pack_into("<I", directory_past_end, len(directory_past_end) - 6, 0x7FFFFFF0)
    corpus["directory_past_end.odt"] = bytes(directory_past_end)
    zeros = b"\0" * (4 << 20)
    corpus["bomb_deflate.docx"] = build_zip(docx(zeros, declared_size=100))
    corpus["bomb_bzip2.odt"] = build_zip(odt(zeros, BZIP2))
    corpus["bomb_deflate64.docx"] = build_zip(
        [Entry("word/document.xml", b"<", DEFLATE64, raw=deflate64_bomb(400))])
    return corpus


def deflate64_corpus():
    corpus = {}
    with open(FIXTURE, "rb") as f:
        fixture = f.read()
    # The central directory has the sizes; the local header may leave them to a descriptor.
    info = zipfile.ZipFile(FIXTURE).getinfo("word/document.xml")
    local = info.header_offset
    start = local + 30 + sum(struct.unpack_from("<HH", fixture, local + 26))
    sevenzip = fixture[start:start + info.compress_size]
    corpus["dynamic_7zip.bin"] = sevenzip
    text = "\n".join(far_reaching_text()).encode()
    corpus["fixed_far.bin"] = deflate64(text)
    w = BitWriter()
    head = text[:1500]
    stored_block(w, head)
    fixed_block(w, text[1500:9000], head)
    corpus["stored_then_fixed.bin"] = w.take()
    # Plain Deflate without matches of 258 means the same in Deflate64.
    rng = random.Random(5)
    corpus["plain_deflate_dynamic.bin"] = raw_deflate(
        open_document([f"Row {rng.randrange(1000)}: {rng.random():.6f}" for _ in range(80)]))
    corpus["plain_deflate_fixed.bin"] = raw_deflate(b"abcabcabc hello hello hello world", 1)
    corpus["empty_stored.bin"] = bytes([1, 0, 0, 0xFF, 0xFF])
    corpus["truncated.bin"] = sevenzip[: len(sevenzip) // 2]
    corpus["block_type_3.bin"] = b"\x07"
    corpus["stored_length_mismatch.bin"] = b"\x01\x05\x00\x00\x00hello"
    corpus["distance_before_start.bin"] = b"\x03\x02\x00"
    corpus["bomb.bin"] = deflate64_bomb(1000)
    return corpus


def write(folder, corpus):
    target = os.path.join(HERE, folder)
    os.makedirs(target, exist_ok=True)
    for name, data in corpus.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if shutil.which("zstd") is None:
        raise SystemExit("needs the zstd command")
    write("zip_corpus", zip_corpus())
    write("deflate64_corpus", deflate64_corpus())
