#!/usr/bin/python3
"""A hand-written handshake peer on 127.0.0.1 that answers with prepared messages: redirects, refusals,
acceptances, or silence.

redirect_peer.py [--tls CERT KEY] [--together N] ANSWER...
redirect_peer.py --full SECONDS
redirect_peer.py --ws ANSWER
  Listens, prints "PORT <n>", then for each ANSWER accepts one channel, reads one JSON message, prints
  "GOT <hex>" and sends the ANSWER text with "{port}" replaced by its own port; "SILENT" sends nothing.
  The channel stays open until the other end closes it. With --together N the first N channels are
  accepted and read before any of them is answered (callers racing each other). With --tls the channels
  speak TLS with the given certificate and key. Prints "DONE" at the end. Every wait is bounded.
  With --full the listen queue is filled at once, so that further connects get no answer from the system,
  and emptied after SECONDS; the channels are accepted and closed without a word.
  With --ws the peer is a WebSocket server: every connection's first message is printed as "GOT <hex>"
  and answered with ANSWER in a binary frame; later messages are ignored.
"""
import json
import socket
import ssl
import sys
import threading
import time

TIMEOUT = 10.0


def read_message(sock):
    data = b""
    decoder = json.JSONDecoder()
    sock.settimeout(TIMEOUT)
    while True:
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, OSError):
            return data
        if not chunk:
            return data
        data += chunk
        try:
            decoder.raw_decode(data.decode("utf-8").lstrip())
            return data
        except ValueError:
            continue


def drain(conn):
    conn.settimeout(TIMEOUT)
    try:
        while conn.recv(4096):
            pass
    except (socket.timeout, OSError):
        pass
    conn.close()


def full(seconds):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.1)
    print("PORT %d" % port, flush=True)
    time.sleep(seconds)
    listener.settimeout(0.2)
    end = time.time() + TIMEOUT
    while time.time() < end:
        try:
            conn, _ = listener.accept()
            conn.close()
        except socket.timeout:
            pass
    print("DONE", flush=True)


def websocket(answer):
    import asyncio
    import websockets

    async def serve(ws, path=None):
        try:
            message = await asyncio.wait_for(ws.recv(), TIMEOUT)
            data = message if isinstance(message, bytes) else message.encode("utf-8")
            print("GOT " + data.hex(), flush=True)
            await ws.send(answer.encode("utf-8"))
            async for _ in ws:
                pass
        except Exception:
            pass

    async def run():
        async with websockets.serve(serve, "127.0.0.1", 0) as server:
            port = next(iter(server.sockets)).getsockname()[1]
            print("PORT %d" % port, flush=True)
            await asyncio.sleep(TIMEOUT * 3)

    asyncio.run(run())


def main(args):
    if args and args[0] == "--ws":
        websocket(args[1])
        return
    if args and args[0] == "--full":
        full(float(args[1]))
        return
    context = None
    together = 1
    while args and args[0].startswith("--"):
        if args[0] == "--tls":
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args[1], args[2])
            args = args[3:]
        elif args[0] == "--together":
            together = int(args[1])
            args = args[2:]
        else:
            raise SystemExit("unknown option " + args[0])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(TIMEOUT)
    port = listener.getsockname()[1]
    print("PORT %d" % port, flush=True)
    answers = list(args)
    drains = []
    while answers:
        batch = answers[:together]
        answers = answers[together:]
        together = 1
        accepted = []
        try:
            for _ in batch:
                conn, _ = listener.accept()
                if context is not None:
                    conn.settimeout(TIMEOUT)
                    conn = context.wrap_socket(conn, server_side=True)
                accepted.append(conn)
                print("GOT " + read_message(conn).hex(), flush=True)
        except (socket.timeout, OSError, ssl.SSLError) as e:
            print("FAILED %s" % e, flush=True)
            break
        for conn, answer in zip(accepted, batch):
            if answer != "SILENT":
                try:
                    conn.sendall(answer.replace("{port}", str(port)).encode("utf-8"))
                except OSError:
                    pass
            t = threading.Thread(target=drain, args=(conn,), daemon=True)
            t.start()
            drains.append(t)
        if together == 1 and len(batch) == 1:
            # one channel at a time: the next is accepted once this one has ended
            drains[-1].join(TIMEOUT)
    for t in drains:
        t.join(TIMEOUT)
    print("DONE", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
