#!/usr/bin/python3
"""An independent peer for the binary packet framing: reads the frames the library writes on the socket
passed as descriptor argv[1], checks header and body with its own decoder, then writes frames of its own,
in awkward pieces, followed by a header with a bad checksum and one with a foreign version.

Exit code 0 when every check held; the reason on stderr otherwise."""

import socket
import struct
import sys
import time

import crcmod.predefined

crc16_arc = crcmod.predefined.mkPredefinedCrcFun("crc-16")  # poly 0x8005 reflected, init 0, no xor: ARC


def fail(text):
    sys.stderr.write("binary_peer: " + text + "\n")
    sys.exit(1)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            fail("stream ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def header(total, major=0, minor=1, damage_crc=False):
    first = struct.pack("<IBB", total, major, minor)
    crc = crc16_arc(first) ^ (1 if damage_crc else 0)
    return first + struct.pack("<H", crc)


class Body:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            fail("body too short")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def scalar(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    def text(self):
        return self.take(self.scalar("Q")).decode("utf-8")

    def vector(self, fmt):
        return [self.scalar(fmt) for _ in range(self.scalar("Q"))]


def read_frame(sock):
    head = recv_exact(sock, 8)
    total, major, minor, crc = struct.unpack("<IBBH", head)
    if crc != crc16_arc(head[:6]):
        fail("header checksum %04x, expected %04x" % (crc, crc16_arc(head[:6])))
    if (major, minor) != (0, 1):
        fail("version %d.%d" % (major, minor))
    return Body(recv_exact(sock, total - 8))


def text_bytes(s):
    b = s.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


def main():
    sock = socket.socket(fileno=int(sys.argv[1]))
    sock.settimeout(10)

    # Frame 1: Int, String, Long, Double, Int vector, narrow variant Short, WString, Bool vector.
    b = read_frame(sock)
    got = (b.scalar("i"), b.text(), b.scalar("q"), b.scalar("d"), b.vector("i"))
    if got != (1, "abc", -2, 1.5, [3, 2, 1]):
        fail("frame 1 scalars: %r" % (got,))
    tag = b.scalar("B")
    if tag != 12 or b.scalar("h") != 2:
        fail("frame 1 variant")
    if b.text() != "\u00e4x" or b.vector("B") != [1, 0, 1]:
        fail("frame 1 wide text or bools")
    if b.pos != len(b.data):
        fail("frame 1 has %d bytes left" % (len(b.data) - b.pos))

    # Frame 2: a 40000-byte byte vector that spans several library buffers.
    b = read_frame(sock)
    data = b.take(b.scalar("Q"))
    if data != bytes(i % 251 for i in range(40000)) or b.pos != len(b.data):
        fail("frame 2 content")

    # Our frames: the same layout with other values, then a large one, written in pieces.
    body = (struct.pack("<i", 2) + text_bytes("python") + struct.pack("<qd", -3, 2.5) +
            struct.pack("<Q3i", 3, 1, 2, 3) + struct.pack("<Bh", 12, -7) + text_bytes("\u00f6y") +
            struct.pack("<Q3B", 3, 0, 1, 1))
    sock.sendall(header(8 + len(body)) + body)
    big = bytes((i * 7) % 256 for i in range(70000))
    frame = header(8 + 8 + len(big)) + struct.pack("<Q", len(big)) + big
    pieces = [frame[:3], frame[3:8]] + [frame[i:i + 4096] for i in range(8, len(frame), 4096)]
    for piece in pieces:
        sock.sendall(piece)
        time.sleep(0.002)
    sock.sendall(header(12, damage_crc=True))
    time.sleep(0.05)
    sock.sendall(header(12, minor=2))
    sock.close()


if __name__ == "__main__":
    main()
