#!/usr/bin/python3
"""A hand-written peer for the connection handshake, speaking raw bytes over TCP on 127.0.0.1.

server CHUNKS...   listen; print "PORT <n>"; for each argument accept one channel, read one JSON message,
                   print "GOT <hex>", send the argument's chunks ("," separated hex, 50 ms apart; "-" sends
                   nothing) and wait until the other end closes.
server: "CLOSE" closes the channel at once.
call PORT REQUEST PACKET  connect, send the REQUEST bytes, print the answer as "GOT <hex>", then send the
                   PACKET bytes and print the answer packet likewise.
client PORT HEX [QUIET]  connect, send the bytes, print "GOT <hex>" with the answer (one JSON message, or
                   what arrived before the other end went quiet for QUIET seconds, 1 by default).
Every wait is bounded.
"""
import json
import socket
import sys
import time

TIMEOUT = 10.0


def read_message(sock, quiet=TIMEOUT):
    data = b""
    decoder = json.JSONDecoder()
    sock.settimeout(quiet)
    while True:
        try:
            chunk = sock.recv(4096)
        except (socket.timeout, ConnectionResetError):
            return data
        if not chunk:
            return data
        data += chunk
        try:
            decoder.raw_decode(data.decode("utf-8").lstrip())
            return data
        except ValueError:
            continue


def server(replies):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    listener.settimeout(TIMEOUT)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for reply in replies:
        conn, _ = listener.accept()
        with conn:
            print("GOT " + read_message(conn).hex(), flush=True)
            if reply == "CLOSE":
                continue
            if reply != "-":
                for i, chunk in enumerate(reply.split(",")):
                    if i:
                        time.sleep(0.05)
                    conn.sendall(bytes.fromhex(chunk))
            conn.settimeout(TIMEOUT)
            try:
                while conn.recv(4096):
                    pass
            except (socket.timeout, ConnectionResetError):
                pass
    print("DONE", flush=True)


def client(port, message, quiet):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(bytes.fromhex(message))
        print("GOT " + read_message(sock, quiet).hex(), flush=True)


def call(port, request, packet):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(bytes.fromhex(request))
        print("GOT " + read_message(sock).hex(), flush=True)
        sock.sendall(bytes.fromhex(packet))
        print("GOT " + read_message(sock).hex(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "server":
        server(sys.argv[2:])
    elif sys.argv[1] == "call":
        call(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    else:
        client(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 1.0)
