#!/usr/bin/env python3
"""Writes the seed corpus of h2_client_fuzz (client/h2_codec_fuzz.cpp): server halves of HTTP/2
sessions, one file each, in the target's input form: a shape byte, then segments separated by
"NEXT", each opening with its repeat count.

    fuzz/h2_client_seeds.py [DIR]     (DIR defaults to fuzz/corpus/h2_client_fuzz)
"""
import os
import struct
import sys

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20
MARKER = b"NEXT"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


SERVER_START = settings((3, 100)) + frame(SETTINGS, ACK, 0)  # 3: SETTINGS_MAX_CONCURRENT_STREAMS


def hpack_int(value, prefix_bits, first):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    return bytes(out + [value])


def hpack_str(s):
    return hpack_int(len(s), 7, 0) + s


def literal(name, value, indexed=False):
    """A header with a new name; `indexed` adds it to the dynamic table (index 62 when newest)."""
    return (b"\x40" if indexed else b"\x00") + hpack_str(name) + hpack_str(value)


def status(code):
    static = {200: b"\x88", 204: b"\x89", 206: b"\x8a", 304: b"\x8b", 400: b"\x8c", 404: b"\x8d", 500: b"\x8e"}
    return static.get(code) or b"\x08" + hpack_str(b"%03d" % code)  # name from static entry 8


def head(stream, block, end_stream=False):
    return frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, block)


def data(stream, payload, end_stream=False):
    return frame(DATA, END_STREAM if end_stream else 0, stream, payload)


def reply(stream, body=b"audio"):
    return head(stream, status(200) + literal(b"content-type", b"audio/mpeg")) + data(stream, body, True)


def shape(streams=1, slow=False, read_size=2, body=0, leaves=False):
    """read_size indexes {13, 512, 4096, 32 KiB}; body: 0 none, 1 in memory, 2 streamed."""
    return bytes([(streams - 1) | (4 if slow else 0) | (read_size << 3) | (body << 5) | (0x80 if leaves else 0)])


def times(n, segment):
    """A segment sent `n` times (1 to 256)."""
    return (n, segment)


def seeds():
    yield "basic", shape(), [SERVER_START + reply(1, b"hello")]
    yield "interim", shape(slow=True), [
        SERVER_START + head(1, status(103) + literal(b"link", b"</a.css>; rel=preload")) + head(1, status(100))
        + reply(1)]
    yield "trailers", shape(read_size=0), [
        SERVER_START + head(1, status(200)) + data(1, b"audio")
        + head(1, literal(b"x-checksum", b"abc123"), end_stream=True)]
    yield "rst_stream", shape(), [SERVER_START + head(1, status(200)) + data(1, b"au")
                                  + frame(RST_STREAM, 0, 1, struct.pack(">I", 2))]
    yield "refused", shape(body=2), [SERVER_START + frame(RST_STREAM, 0, 1, struct.pack(">I", 7))]
    yield "goaway", shape(), [SERVER_START + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0))]
    yield "goaway_after_reply", shape(body=1), [
        SERVER_START + frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0)) + reply(1)]
    yield "three_streams", shape(streams=3, read_size=3), [SERVER_START, reply(5) + reply(1) + reply(3)]
    yield "padded_and_control", shape(streams=2, read_size=0), [
        SERVER_START + frame(PING, 0, 0, b"12345678") + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)),
        frame(HEADERS, END_HEADERS | PADDED | PRIORITY_FLAG, 1, b"\x03" + struct.pack(">IB", 0, 15) + status(200)
              + b"\0\0\0") + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 7))
        + frame(DATA, PADDED | END_STREAM, 1, b"\x02ok\0\0") + reply(3)]
    yield "continuation", shape(), [
        SERVER_START + frame(HEADERS, 0, 1, status(200)) + frame(CONTINUATION, 0, 1, literal(b"server", b"m"))
        + frame(CONTINUATION, END_HEADERS, 1, literal(b"x-a", b"b")) + data(1, b"", True)]
    yield "bad_status", shape(), [SERVER_START + head(1, status(99), end_stream=True)]
    yield "browser_leaves", shape(leaves=True), [SERVER_START + head(1, status(200)) + data(1, b"a" * 100),
                                                 data(1, b"b" * 100, True)]
    # The browser leaves while its interim heads hold the session's reader.
    yield "browser_leaves_held", shape(slow=True, leaves=True), [SERVER_START + head(1, status(103)) * 3 + reply(1)]
    # A slow browser lets the stream fill its window.
    yield "window_fill", shape(slow=True, read_size=0), [
        SERVER_START + head(1, status(200)), times(256, data(1, b"w" * 250)), data(1, b"", True)]
    # Interim heads faster than a slow browser takes them, and past the allowance all heads share.
    yield "interim_flood", shape(slow=True), [
        SERVER_START, times(256, head(1, status(103) + literal(b"link", b"</a.css>; rel=preload"))), reply(1)]
    # A 2000-byte header added to the table, then named again by one byte each, far past the
    # allowance; CONTINUATION frames are few, as nghttp2 takes only a handful after HEADERS.
    big = literal(b"x-big", b"a" * 2000, indexed=True)
    yield "head_flood", shape(), [
        SERVER_START + frame(HEADERS, 0, 1, status(200) + big + b"\xbe" * 8)
        + frame(CONTINUATION, 0, 1, b"\xbe" * 300) + frame(CONTINUATION, END_HEADERS, 1, b"\xbe" * 300)
        + data(1, b"", True)]
    yield "trailer_flood", shape(), [
        SERVER_START + head(1, status(200)) + data(1, b"audio") + frame(HEADERS, END_STREAM, 1, big + b"\xbe" * 8)
        + frame(CONTINUATION, 0, 1, b"\xbe" * 300) + frame(CONTINUATION, END_HEADERS, 1, b"\xbe" * 300)]


def main():
    root = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "corpus", "h2_client_fuzz")
    os.makedirs(out, exist_ok=True)
    for name, first, segments in seeds():
        segments = [s if isinstance(s, tuple) else times(1, s) for s in segments]
        body = MARKER.join(bytes([n - 1]) + s for n, s in segments)
        with open(os.path.join(out, name), "wb") as f:
            f.write(first + body)


if __name__ == "__main__":
    main()
