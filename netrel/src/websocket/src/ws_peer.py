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
Frames that the RAW server reads are reported on stdout as "FRAME opcode=<n> len=<n> mask=<hex>".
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


def report(text):
    print(text, flush=True)


async def lib_handler(ws, path=None):
    path = path or ws.path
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
    if path == "/forbidden":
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
        path = lines[0].split(" ")[1]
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
        writer.write(answer)
        await writer.drain()
        while True:
            opcode, mask, data = await read_frame(reader)
            report("FRAME opcode=%d len=%d mask=%s" % (opcode, len(data), mask.hex()))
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


async def main():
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
