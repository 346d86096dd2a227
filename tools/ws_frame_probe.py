#!/usr/bin/python3
"""Sends raw bytes over a WebSocket and reports what the server answers.

Usage: ws_frame_probe.py ws://127.0.0.1:PORT/ws FILE

Opens the connection with python3-websockets' own client handshake, writes
FILE's bytes (client frames, masked or not, as the test built them) as they
are, and reads the server's frames with python3-websockets' parser until the
server ends the connection. Prints one line per observation:

  text <text>            a text message
  pong <hex payload>     a pong
  close <code>           the server's close frame (code 1005 when it had none)
  parse-error <what>     a server frame python3-websockets refuses
  ended                  the server closed the TCP connection (end of stream or reset)
  timeout                nothing for 20 s: the server kept the connection open

The write runs on a thread of its own, so a server that stops reading after a
violation cannot hold the reader up.
"""
import socket
import sys
import threading
from urllib.parse import urlparse

from websockets.client import ClientConnection
from websockets.frames import OP_CLOSE, OP_PONG, OP_TEXT, Close
from websockets.http11 import Response
from websockets.uri import parse_uri

TIMEOUT = 20


def report(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main(url, path):
    with open(path, "rb") as f:
        payload = f.read()
    parts = urlparse(url)
    sock = socket.create_connection((parts.hostname, parts.port), timeout=TIMEOUT)
    client = ClientConnection(parse_uri(url), max_size=None)
    client.send_request(client.connect())
    for data in client.data_to_send():
        sock.sendall(data)

    def write():
        try:
            sock.sendall(payload)
        except OSError:
            pass  # the server failed the connection before taking it all

    opened = False
    refused = False
    while True:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            report("timeout")
            return 1
        except ConnectionResetError:
            data = b""
        if not data:
            if not opened:
                report("no-upgrade")
            else:
                report("ended")
            return 0
        client.receive_data(data)
        for event in client.events_received():
            if isinstance(event, Response):
                if client.handshake_exc is not None:
                    report("no-upgrade %s" % event.status_code)
                    return 1
                opened = True
                threading.Thread(target=write, daemon=True).start()
            elif event.opcode == OP_TEXT:
                report("text " + event.data.decode())
            elif event.opcode == OP_PONG:
                report("pong " + event.data.hex())
            elif event.opcode == OP_CLOSE:
                report("close %d" % Close.parse(event.data).code)
        if client.parser_exc is not None and not refused:
            refused = True
            report("parse-error %s" % client.parser_exc)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] in (["-h"], ["--help"]) else 2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
