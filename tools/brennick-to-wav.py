#!/usr/bin/python3
"""Writes Brennick's packets from standard input into a WAV file.

usage: Brennick --display-id ID | /usr/bin/python3 tools/brennick-to-wav.py OUT.wav

A packet is a length L (4 bytes, big-endian) and L bytes of 48 kHz stereo
signed 16-bit little-endian frames. The file is finished at the end of the
input or on Ctrl-C; a cut-off last packet is dropped.
"""
import signal
import struct
import sys
import wave


def copy_packets(source, out):
    """Copies whole packets; returns the number of frame bytes written."""
    written = 0
    while True:
        header = source.read(4)
        if len(header) < 4:
            return written
        (length,) = struct.unpack(">I", header)
        frames = source.read(length)
        if len(frames) < length:
            return written
        frames = frames[: len(frames) - len(frames) % 4]
        out.writeframes(frames)
        written += len(frames)


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    # Ctrl-C reaches the whole pipeline; finish the file instead of dying.
    signal.signal(signal.SIGINT, lambda *_: sys.stdin.buffer.close())
    with wave.open(sys.argv[1], "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(48000)
        try:
            written = copy_packets(sys.stdin.buffer, out)
        except (ValueError, OSError):
            written = None
    print("%s: %s" % (sys.argv[1], "done" if written is None else "%d bytes of sound" % written), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
