#!/usr/bin/env python3
"""Writes proxy/assets/speaker.pt, the reference speaker the proxy sends to the speech model.

The file is a saved PyTorch tensor: 1,024 bfloat16 values (one dimension, offset 0, stride 1)
in the zip archive that torch.save writes, so the model loads it with torch.load like any other
speaker embedding. Only the standard library is used, and the output is the same on every run:
the values come from a fixed seed, the timestamps are zero and the serialization id is derived
from the tensor's bytes. The build compiles the file into the program (proxy/assets/CMakeLists.txt).

Usage: python3 scripts/make_speaker.py [output]   (default: proxy/assets/speaker.pt)
"""

import hashlib
import random
import struct
import sys
import zlib
from pathlib import Path

VALUES = 1024
SEED = 20240611
SIGMA = 0.05
ALIGNMENT = 64  # torch.save starts every record's data on a 64-byte boundary
ARCHIVE = "archive"  # the folder torch.save uses when writing to a file object

OUTPUT = Path(__file__).resolve().parent.parent / "proxy" / "assets" / "speaker.pt"


def bfloat16(x: float) -> int:
    """The bfloat16 bits of x: the float32 bits rounded to their upper half, ties to even."""
    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    return (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16


def embedding() -> bytes:
    # Small values around zero, like a real speaker embedding; a fixed seed keeps them stable.
    rng = random.Random(SEED)
    return b"".join(struct.pack("<H", bfloat16(rng.gauss(0.0, SIGMA))) for _ in range(VALUES))


class Pickler:
    """Just enough of pickle protocol 2 to describe a tensor the way torch.save does.

    The stdlib pickler cannot be used: the storage is a persistent id naming a torch class,
    and the result has to be byte-for-byte what torch writes (memoising every object).
    """

    def __init__(self):
        self.out = bytearray(b"\x80\x02")  # PROTO 2
        self.memo = 0

    def put(self):
        self.out += b"q" + bytes([self.memo])  # BINPUT
        self.memo += 1

    def op(self, code: bytes):
        self.out += code

    def global_(self, module: str, name: str):
        self.out += b"c" + f"{module}\n{name}\n".encode()
        self.put()

    def text(self, s: str):
        data = s.encode()
        self.out += b"X" + struct.pack("<I", len(data)) + data  # BINUNICODE
        self.put()

    def int_(self, n: int):
        if n < 0x100:
            self.out += b"K" + bytes([n])  # BININT1
        else:
            self.out += b"M" + struct.pack("<H", n)  # BININT2

    def stop(self) -> bytes:
        return bytes(self.out + b".")


def tensor_pickle() -> bytes:
    """_rebuild_tensor_v2(storage, 0, (1024,), (1,), False, OrderedDict())"""
    p = Pickler()
    p.global_("torch._utils", "_rebuild_tensor_v2")
    p.op(b"(")  # MARK: the arguments
    # The storage, as a persistent id: ('storage', BFloat16Storage, key '0', 'cpu', 1024)
    p.op(b"(")
    p.text("storage")
    p.global_("torch", "BFloat16Storage")
    p.text("0")
    p.text("cpu")
    p.int_(VALUES)
    p.op(b"t")  # TUPLE
    p.put()
    p.op(b"Q")  # BINPERSID
    p.int_(0)  # storage offset
    p.int_(VALUES)
    p.op(b"\x85")  # TUPLE1: size
    p.put()
    p.int_(1)
    p.op(b"\x85")  # TUPLE1: stride
    p.put()
    p.op(b"\x89")  # NEWFALSE: requires_grad
    p.global_("collections", "OrderedDict")
    p.op(b")")  # EMPTY_TUPLE
    p.op(b"R")  # REDUCE: backward hooks, an empty OrderedDict
    p.put()
    p.op(b"t")  # TUPLE: the arguments
    p.put()
    p.op(b"R")  # REDUCE: the tensor
    p.put()
    return p.stop()


def serialization_id(data: bytes) -> bytes:
    # 40 decimal digits, as torch writes them; derived from the data so that reruns agree.
    digest = hashlib.sha256(data).digest()
    hi, lo = struct.unpack("<QQ", digest[:16])
    return f"{hi:020d}{lo:020d}".encode()


def zip_archive(records) -> bytes:
    """A stored (uncompressed) zip laid out as torch.save writes it.

    Each local header carries the general-purpose flags 0x0808 (UTF-8 names, sizes in a data
    descriptor) with zero CRC, sizes, time and date; its extra field, tagged "FB", is padded
    with 'Z' so the record's data starts on a 64-byte boundary. A 16-byte data descriptor
    follows each record. The end of the archive is a zip64 end record, its locator and the
    classic end record, which torch always writes.
    """
    out = bytearray()
    central = bytearray()
    for name, data in records:
        name_bytes = f"{ARCHIVE}/{name}".encode()
        header_offset = len(out)
        start = header_offset + 30 + len(name_bytes) + 4
        padding = -start % ALIGNMENT
        extra = b"FB" + struct.pack("<H", padding) + b"Z" * padding
        crc = zlib.crc32(data)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 0, 0x0808, 0, 0, 0, 0, 0, 0,
                           len(name_bytes), len(extra))
        out += name_bytes + extra
        assert len(out) % ALIGNMENT == 0
        out += data
        out += struct.pack("<IIII", 0x08074B50, crc, len(data), len(data))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0, 0, 0x0808, 0, 0, 0, crc,
                               len(data), len(data), len(name_bytes), 0, 0, 0, 0, 0,
                               header_offset)
        central += name_bytes
    central_offset = len(out)
    out += central
    count = len(records)
    zip64_end_offset = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 0x002D, 0, 0, count, count,
                       len(central), central_offset)
    out += struct.pack("<IIQI", 0x07064B50, 0, zip64_end_offset, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central),
                       central_offset, 0)
    return bytes(out)


def speaker() -> bytes:
    pickle = tensor_pickle()
    data = embedding()
    records = [
        ("data.pkl", pickle),
        (".format_version", b"1"),
        (".storage_alignment", str(ALIGNMENT).encode()),
        ("byteorder", b"little"),
        ("data/0", data),
        ("version", b"3\n"),
        (".data/serialization_id", serialization_id(pickle + data)),
    ]
    return zip_archive(records)


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else OUTPUT
    archive = speaker()
    # The proxy and its tests expect exactly this size; a change here is a change of format.
    if len(archive) != 3625:
        sys.exit(f"speaker archive is {len(archive)} bytes, expected 3625")
    path.write_bytes(archive)
    print(f"{path}: {len(archive)} bytes")


if __name__ == "__main__":
    main()
