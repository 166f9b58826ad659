"""An independent check of the json wire: this peer writes and reads two authentication calls by hand and
must agree byte for byte with the generated stub (it serves it) and the generated skeleton (it calls it).

Usage: json_wire_test.py <folder of services_auth_peer>
"""

import os
import re
import socket
import subprocess
import sys
import unittest

PEER = None
TIMEOUT = 20
TRACE = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"

HELLO = b'{"dorvi":"1.5","request":{"encoding":["json","rapidjson"],"resource":""}}'
HELLO_JSON_ONLY = b'{"dorvi":"1.5","request":{"encoding":["json"],"resource":""}}'
CHOSEN = b'{"dorvi":"1.5","result":{"encoding":"json"}}'

# A default ticket but for mfa_required, members in byte order of their names, nested user likewise.
TICKET_MFA = (b'{"apiKey":"","dnsName":"","expiration":0,"groups":[],"mfa_required":true,"sequenceNumber":0,'
              b'"ticketHash":"","useAD":false,"user":{"entity":0,"environment":"","username":""}}')


def invoke(handler, method, object_id, trace, arguments):
    """A two-way call by name (envelope type 0x9C) with its arguments and the trace group."""
    return (b'{"payload":{"Dispatch":{"invokeS":{"completionHandlerId":%d,"methodName":"%s","objectId":%d},'
            b'"type":156},"TelemetryContext":{"traceparent":"%s"},%s}}\n'
            % (handler, method.encode(), object_id, trace.encode(), arguments))


def result(handler, value):
    """The answer to a call (envelope type 0x52) with its "returnValue"."""
    return b'{"payload":{"Dispatch":{"result":{"completionHandlerId":%d},"type":82},"returnValue":%s}}\n' % (
        handler, value)


IS_MFA_ENABLED_ARGS = b'"ticket":' + TICKET_MFA
LOGIN_ARGS = b'"dnsName":"kyr.example","environment":"env","password":"pw","username":"alice"'
LOGIN_TICKET = (b'{"apiKey":"","dnsName":"kyr.example","expiration":2199023255552,"groups":[1,2,3],'
                b'"mfa_required":true,"sequenceNumber":0,"ticketHash":"hash:pw","useAD":false,'
                b'"user":{"entity":42,"environment":"env","username":"alice"}}')


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection ended")
        self.buffer += data

    def handshake(self):
        """One handshake message: a JSON object without a line end, complete when its braces close."""
        while True:
            depth, in_text, escaped = 0, False, False
            for k, c in enumerate(self.buffer):
                ch = chr(c)
                if in_text:
                    escaped = not escaped and ch == "\\"
                    if ch == '"' and not escaped:
                        in_text = False
                elif ch == '"':
                    in_text = True
                elif ch == "{":
                    depth += 1
                elif ch == "}":
                    depth -= 1
                    if depth == 0:
                        message, self.buffer = self.buffer[:k + 1], self.buffer[k + 1:]
                        return message
            self._more()

    def line(self):
        while b"\n" not in self.buffer:
            self._more()
        k = self.buffer.index(b"\n") + 1
        message, self.buffer = self.buffer[:k], self.buffer[k:]
        return message


class JsonWire(unittest.TestCase):
    def test_the_generated_skeleton_answers_hand_written_calls(self):
        server = subprocess.Popen([PEER, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            line = server.stdout.readline().decode()
            found = re.match(r"OBJECT tcp://[^:]+:(\d+)\?(\d+)", line)
            self.assertIsNotNone(found, line)
            port, object_id = int(found.group(1)), int(found.group(2))
            with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
                reader = Reader(sock)
                sock.sendall(HELLO_JSON_ONLY)
                self.assertEqual(reader.handshake(), CHOSEN)
                sock.sendall(invoke(5, "IsMFAEnabled", object_id, TRACE, IS_MFA_ENABLED_ARGS))
                self.assertEqual(reader.line(), result(5, b"true"))
                sock.sendall(invoke(6, "Login", object_id, "", LOGIN_ARGS))
                self.assertEqual(reader.line(), result(6, LOGIN_TICKET))
        finally:
            server.stdin.close()
            code = server.wait(timeout=TIMEOUT)
            server.stdout.close()
        self.assertEqual(code, 0)

    def test_the_generated_stub_writes_and_reads_what_this_peer_expects(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            listener.settimeout(TIMEOUT)
            object_id = 7
            caller = subprocess.Popen(
                [PEER, "--call", "tcp://127.0.0.1:%d?%d" % (listener.getsockname()[1], object_id)],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                sock, _ = listener.accept()
                with sock:
                    sock.settimeout(TIMEOUT)
                    reader = Reader(sock)
                    self.assertEqual(reader.handshake(), HELLO)
                    sock.sendall(CHOSEN)
                    for method, arguments, answer in (("IsMFAEnabled", IS_MFA_ENABLED_ARGS, b"true"),
                                                      ("Login", LOGIN_ARGS, LOGIN_TICKET)):
                        request = reader.line()
                        # The completion handler id is the caller's own counter; everything else is fixed.
                        handler = re.search(rb'"completionHandlerId":(\d+)', request)
                        self.assertIsNotNone(handler, request)
                        handler = int(handler.group(1))
                        self.assertEqual(request, invoke(handler, method, object_id, "", arguments))
                        sock.sendall(result(handler, answer))
                    output, _ = caller.communicate(timeout=TIMEOUT)
            finally:
                if caller.poll() is None:
                    caller.kill()
                    caller.wait()
                caller.stdout.close()
            self.assertEqual(output.decode().splitlines(), ["RESULT true", "RESULT 42 alice hash:pw"])
            self.assertEqual(caller.returncode, 0)


if __name__ == "__main__":
    PEER = os.path.join(sys.argv.pop(1), "services_auth_peer")
    unittest.main()
