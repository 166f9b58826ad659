#!/usr/bin/python3
"""A WebSocket-over-TLS front for a plain tcp listener on 127.0.0.1, for the two-process tests.

wss_bridge.py CERT KEY TARGET_PORT
  Serves wss on 127.0.0.1 (port printed as "PORT <n>"); every WebSocket connection gets its own tcp
  connection to 127.0.0.1:TARGET_PORT, and bytes are relayed both ways: binary messages go out as
  they are, what the tcp side sends comes back as binary messages. Either side's end ends the other.
  The bridge ends when its standard input ends.
"""
import asyncio
import ssl
import sys

import websockets


async def relay(ws, path=None):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", TARGET_PORT)
    except OSError:
        await ws.close(1011, "target unreachable")
        return

    async def upstream():
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    writer.write(message)
                    await writer.drain()
        except websockets.ConnectionClosed:
            pass
        finally:
            writer.close()

    async def downstream():
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                await ws.send(data)
        except (websockets.ConnectionClosed, ConnectionError):
            pass
        finally:
            await ws.close()

    await asyncio.gather(upstream(), downstream())


async def main(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = await websockets.serve(relay, "127.0.0.1", 0, ssl=context, max_size=None, compression=None)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()
    await server.wait_closed()


if __name__ == "__main__":
    TARGET_PORT = int(sys.argv[3])
    asyncio.run(main(sys.argv[1], sys.argv[2]))
