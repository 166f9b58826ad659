#!/usr/bin/python3
"""WebSocket client (python3-websockets) for the server tests.

ws_client.py URI MODE [--ca FILE] [ARGS...]
  echo SIZE...   sends one binary message of each size (bytes i % 251), then the text message "dropped",
                 reads binary messages until as many bytes came back, reporting "MSG <len>" for each and
                 "SAME <bool>" for the whole; then closes with 1000 and reports "CLOSED"
  close CODE     sends the binary message "x", waits for the echo, closes with CODE, reports "CLOSED"
  drop           sends the binary message "x", waits for the echo, then drops the TCP connection
  wait-close     waits until the server closes; reports "CLOSED <code> <reason>"
Every step has a time limit; a failure is reported as "ERROR <text>". "OPEN" once connected.
"""
import asyncio
import ssl
import sys

import websockets


def report(text):
    print(text, flush=True)


def pattern(size):
    return bytes(i % 251 for i in range(size))


async def run(uri, mode, ca, args):
    context = None
    if uri.startswith("wss:"):
        context = ssl.create_default_context(cafile=ca)
    async with websockets.connect(uri, ssl=context, max_size=None, ping_interval=None,
                                  open_timeout=10, close_timeout=10) as ws:
        report("OPEN")
        if mode == "echo":
            sizes = [int(a) for a in args]
            sent = b"".join(pattern(s) for s in sizes)
            for s in sizes:
                await ws.send(pattern(s))
            await ws.send("dropped")
            got = b""
            while len(got) < len(sent):
                message = await asyncio.wait_for(ws.recv(), 10)
                report("MSG %d" % len(message))
                got += message
            report("SAME %s" % (got == sent))
            await ws.close(1000)
            report("CLOSED")
        elif mode == "close":
            await ws.send(b"x")
            await asyncio.wait_for(ws.recv(), 10)
            await ws.close(int(args[0]), "bye")
            report("CLOSED")
        elif mode == "drop":
            await ws.send(b"x")
            await asyncio.wait_for(ws.recv(), 10)
            ws.transport.abort()
            report("DROPPED")
        elif mode == "wait-close":
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed as e:
                report("CLOSED %d %s" % (e.code, e.reason))


def main():
    argv = sys.argv[1:]
    ca = None
    if "--ca" in argv:
        at = argv.index("--ca")
        ca = argv[at + 1]
        del argv[at:at + 2]
    try:
        asyncio.run(asyncio.wait_for(run(argv[0], argv[1], ca, argv[2:]), 30))
    except Exception as e:  # reported to the test, which decides
        report("ERROR %s: %s" % (type(e).__name__, e))


main()
