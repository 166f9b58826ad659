#!/usr/bin/python3
"""WebSocket peer for the channel tests, on 127.0.0.1 (TLS when --cert and --key are given).

Two servers, their ports printed as "LIB <port>" and "RAW <port>":
  LIB (python3-websockets), by path:
    /echo              binary messages echoed, text ignored
    /text-then-binary  a text message, then the binary message "after-text", then echo
    /ping              a ping with payload "ping-payload-42"; "pong-ok" once the matching pong came
    /server-close      after half a second the binary message "bye", then a close with 1000
    /forbidden         the opening request answered with 403 Forbidden
  RAW (our own framing, to see and shape the wire), by path:
    /with-message      the 101 answer and the binary message "early-bird" in one write
    /mute              the 101 answer, then nothing: frames are read and reported, never answered
    /masks             every frame answered with a binary message holding its 4-byte masking key
    /silent            the opening request is never answered
    /raw/<hex>         the 101 answer, and 0.2 s later the given bytes as they are (a frame to refuse)
    /raw-now/<hex>     the 101 answer and the given bytes in one write
    /ping-when-told    the 101 answer, then nothing is read until "GO" arrives on stdin; then a ping
                       with a 125-byte payload, and half a second later every frame is read: the pong is
                       reported as "PONG same=<bool>", and at the client's Close the binary payload
                       bytes read in all as "TOTAL data=<n>"
    /read-when-told    the 101 answer, then nothing is read until "GO" arrives on stdin; then every frame
                       is read, and after each binary frame the payload bytes read so far are reported
                       as "READ data=<n>"
Frames that the RAW server reads are reported on stdout as "FRAME opcode=<n> len=<n> mask=<hex>", a Close
frame with " code=<n>" added. Paths are routed without their query.
"""
import argparse
import asyncio
import base64
import hashlib
import http
import ssl
import struct
import sys

import websockets

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


GO = None
PING_PAYLOAD = bytes(65 + i % 26 for i in range(125))  # the largest payload of a control frame


def report(text):
    print(text, flush=True)


def route(path):
    return path.split("?", 1)[0]


async def lib_handler(ws, path=None):
    path = route(path or ws.path)
    try:
        if path == "/text-then-binary":
            await ws.send("text-dropped")
            await ws.send(b"after-text")
        elif path == "/ping":
            waiter = await ws.ping(b"ping-payload-42")
            try:
                await asyncio.wait_for(waiter, 5)
                await ws.send(b"pong-ok")
            except asyncio.TimeoutError:
                await ws.send(b"pong-missing")
        elif path == "/server-close":
            # Not at once: a channel that ends before its registration returns is not what this shows.
            await asyncio.sleep(0.5)
            await ws.send(b"bye")
            await ws.close(1000, "done")
            return
        async for message in ws:
            if isinstance(message, bytes):
                await ws.send(message)
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    report("LIBCLOSED code=%s reason=%s" % (ws.close_code, ws.close_reason))


async def process_request(path, headers):
    if route(path) == "/forbidden":
        return (http.HTTPStatus.FORBIDDEN, [], b"no\n")
    return None


def server_frame(payload, opcode=2):
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 126]) + struct.pack("!H", n)
    else:
        head = bytes([0x80 | opcode, 127]) + struct.pack("!Q", n)
    return head + payload


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", await reader.readexactly(2))[0]
    elif n == 127:
        n = struct.unpack("!Q", await reader.readexactly(8))[0]
    mask = await reader.readexactly(4) if b1 & 0x80 else b""
    data = await reader.readexactly(n)
    if mask:
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return b0 & 0x0F, mask, data


async def raw_handler(reader, writer):
    try:
        request = await reader.readuntil(b"\r\n\r\n")
        lines = request.decode("latin-1").split("\r\n")
        path = route(lines[0].split(" ")[1])
        key = ""
        for line in lines[1:]:
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        report("REQUEST %s key=%s" % (path, key))
        if path == "/silent":
            await reader.read()
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode()
        if path == "/with-message":
            answer += server_frame(b"early-bird")
        if path.startswith("/raw-now/"):
            answer += bytes.fromhex(path[len("/raw-now/"):])
        writer.write(answer)
        await writer.drain()
        if path.startswith("/raw/"):
            # Not with the answer: the channel is to be open and registered when the bytes come.
            await asyncio.sleep(0.2)
            writer.write(bytes.fromhex(path[len("/raw/"):]))
            await writer.drain()
        if path == "/ping-when-told":
            await ping_when_told(reader, writer)
            return
        if path == "/read-when-told":
            await read_when_told(reader, writer)
            return
        while True:
            opcode, mask, data = await read_frame(reader)
            report("FRAME opcode=%d len=%d mask=%s%s" % (opcode, len(data), mask.hex(), close_code(opcode, data)))
            if path == "/mute":
                continue
            if opcode == 8:
                writer.write(server_frame(data[:2], 8))
                await writer.drain()
                break
            if path == "/masks":
                writer.write(server_frame(mask))
            else:
                writer.write(server_frame(data))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def close_code(opcode, data):
    return " code=%d" % struct.unpack("!H", data[:2])[0] if opcode == 8 and len(data) >= 2 else ""


async def ping_when_told(reader, writer):
    try:
        await asyncio.wait_for(GO.wait(), 20)
    except asyncio.TimeoutError:
        report("NO-GO")
        return
    writer.write(server_frame(PING_PAYLOAD, 9))
    await writer.drain()
    report("PINGED")
    # Time for the client to read the ping and queue its pong while its output is still full.
    await asyncio.sleep(0.5)
    total = 0
    while True:
        opcode, mask, data = await read_frame(reader)
        if opcode == 2:
            total += len(data)
        elif opcode == 10:
            report("PONG same=%s" % (data == PING_PAYLOAD))
        elif opcode == 8:
            report("TOTAL data=%d%s" % (total, close_code(opcode, data)))
            writer.write(server_frame(data[:2], 8))
            await writer.drain()
            return


async def read_when_told(reader, writer):
    try:
        await asyncio.wait_for(GO.wait(), 20)
    except asyncio.TimeoutError:
        report("NO-GO")
        return
    total = 0
    while True:
        opcode, mask, data = await read_frame(reader)
        if opcode == 2:
            total += len(data)
            report("READ data=%d" % total)
        elif opcode == 8:
            writer.write(server_frame(data[:2], 8))
            await writer.drain()
            return


def read_commands():
    line = sys.stdin.readline()
    if not line:
        asyncio.get_running_loop().remove_reader(sys.stdin.fileno())
    elif line.strip() == "GO":
        GO.set()


async def main():
    global GO
    GO = asyncio.Event()
    asyncio.get_running_loop().add_reader(sys.stdin.fileno(), read_commands)
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    lib = await websockets.serve(lib_handler, "127.0.0.1", 0, ssl=context, process_request=process_request,
                                 max_size=None, compression=None)
    raw = await asyncio.start_server(raw_handler, "127.0.0.1", 0, ssl=context)
    report("LIB %d" % lib.sockets[0].getsockname()[1])
    report("RAW %d" % raw.sockets[0].getsockname()[1])
    await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
