#!/usr/bin/env python3
"""Reads a ticket hand-over block from /dev/shm on its own and checks it against what the test expects.

Usage: ticket_block_check.py NAME EXPECTED_JSON
EXPECTED_JSON holds "counter", "text" (the text field's units up to the first zero, as a string), "zeroText"
(true: all 256 bytes zero) and "ticket" (the KYRTicket members, or null for a length field of 0). Exits 0
when everything matches, 1 with the differences otherwise.
"""
import json
import mmap
import os
import stat
import struct
import sys

SIZE = 4360


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        value = struct.unpack_from("<" + fmt, self.data, self.at)[0]
        self.at += struct.calcsize("<" + fmt)
        return value

    def text(self):
        count = self.take("Q")
        value = self.data[self.at:self.at + count].decode("utf-8")
        self.at += count
        return value


def ticket(data):
    r = Reader(data)
    result = {
        "user": {"entity": r.take("i"), "environment": r.text(), "username": r.text()},
        "dnsName": r.text(),
        "groups": [r.take("i") for _ in range(r.take("Q"))],
        "sequenceNumber": r.take("i"),
        "expiration": r.take("q"),
        "useAD": r.take("B") == 1,
        "ticketHash": r.text(),
        "apiKey": r.text(),
        "mfa_required": r.take("B") == 1,
    }
    if r.at != len(data):
        raise ValueError("%d bytes past the record" % (len(data) - r.at))
    return result


def main():
    name, expected = sys.argv[1], json.loads(sys.argv[2])
    path = "/dev/shm/" + name
    problems = []
    info = os.stat(path)
    if stat.S_IMODE(info.st_mode) != 0o600:
        problems.append("mode %o" % stat.S_IMODE(info.st_mode))
    if info.st_uid != os.geteuid():
        problems.append("owner %d" % info.st_uid)
    if info.st_size != SIZE:
        problems.append("size %d" % info.st_size)
    with open(path, "rb") as f:
        block = mmap.mmap(f.fileno(), SIZE, access=mmap.ACCESS_READ)
        data = bytes(block)
        block.close()

    length, counter = struct.unpack_from("<ii", data, 4352)
    field = data[4096:4352]
    units = [struct.unpack_from("<H", field, 2 * k)[0] for k in range(128)]
    if 0 in units:
        units = units[:units.index(0)]
    text = struct.pack("<%dH" % len(units), *units).decode("utf-16-le")
    found = {
        "counter": counter,
        "text": text,
        "zeroText": field == bytes(256),
        "ticket": ticket(data[:length]) if 0 < length <= 4096 else None,
    }
    if length > 0 and any(data[length:4096]):
        problems.append("bytes after the ticket")
    for key, value in expected.items():
        if found.get(key) != value:
            problems.append("%s: found %r, expected %r" % (key, found.get(key), value))
    if problems:
        print("; ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
