#!/usr/bin/python3
"""An independent peer of the two JSON encodings, written with python3's own json module.

Usage: json_peer.py <json|rapidjson>, with the stream on descriptor 3. Reads two packets the library
wrote, checks their bytes, member values and member order, then writes each payload back by hand: the
first as one write with blanks, an extra member and ASCII escapes, the second one byte per write.
Exit status 0 when every check passed; reasons on stderr.
"""

import json
import re
import os
import socket
import sys
import time

EXPECTED = {
    "n": 3000000000,
    "text": "h\u00e9llo \u20ac \"q\"\n",
    "bytes": "AQID/w==",
    "d": 0.1,
    "ints": [1, -2, 3],
    "flag": True,
    "nested": {"x": 5, "label": "five"},
    "anys": ["s", 7, None],
}
INSERTION_ORDER = list(EXPECTED.keys())


def fail(reason):
    sys.stderr.write("json_peer: " + reason + "\n")
    sys.exit(1)


def main():
    encoding = sys.argv[1]
    sock = socket.socket(fileno=3)
    sock.settimeout(10)
    data = b""
    while data.count(b"\n") < 2:
        chunk = sock.recv(65536)
        if not chunk:
            fail("stream ended early")
        data += chunk
    lines = data.split(b"\n")[:2]
    for line in lines:
        if re.search(rb"\s", re.sub(rb'"(?:[^"\\]|\\.)*"', b'""', line)):
            fail("packet text is not compact: %r" % line)
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError:
            fail("packet text is not UTF-8")
        doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        if [k for k, _ in doc] != ["payload"]:
            fail("envelope members: %r" % [k for k, _ in doc])
        payload_pairs = doc[0][1]
        keys = [k for k, _ in payload_pairs]
        wanted = INSERTION_ORDER if encoding == "rapidjson" else sorted(INSERTION_ORDER)
        if keys != wanted:
            fail("member order %r, wanted %r" % (keys, wanted))
        payload = json.loads(text)["payload"]
        if payload != EXPECTED:
            fail("payload %r differs from %r" % (payload, EXPECTED))
        if type(payload["d"]) is not float or type(payload["n"]) is not int:
            fail("number kinds changed")

    answer = json.dumps({"extra": [1, {"}": "{"}], "payload": EXPECTED}, ensure_ascii=True)
    sock.sendall(b"  \n" + answer.encode("ascii") + b"\n")
    second = json.dumps({"payload": EXPECTED}, ensure_ascii=False).encode("utf-8")
    for i in range(len(second)):
        sock.sendall(second[i:i + 1])
        if i % 16 == 0:
            time.sleep(0.001)
    sock.sendall(b"\n")
    sock.shutdown(socket.SHUT_WR)
    # Wait for the library to close its end, so it reads everything before the peer goes.
    while sock.recv(1024):
        pass
    sys.exit(0)


if __name__ == "__main__":
    main()
