#!/usr/bin/python3
"""Writes Brennick's packets from standard input into a WAV file.

usage: Brennick --display-id ID | /usr/bin/python3 tools/brennick-to-wav.py OUT.wav

A packet is a length L (4 bytes, big-endian) and L bytes of 48 kHz stereo
signed 16-bit little-endian frames. The file is finished at the end of the
input, on Ctrl-C (SIGINT) or on SIGTERM; a cut-off last packet is dropped.
The last line on standard error says how much sound the file holds.

exit status: 0 the file is finished (also after Ctrl-C or SIGTERM);
1 the file or the input failed; 2 wrong arguments.
"""
import signal
import struct
import sys
import wave


class Stopped(Exception):
    """Ctrl-C or SIGTERM: the pipeline is ending."""


def stop(*_):
    raise Stopped()


STOPS = (signal.SIGINT, signal.SIGTERM)


def read(source, size):
    """A read that a stop may end; stops wait everywhere else, so a packet is
    written whole or not at all and the file's sizes match what it holds."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPS)
    try:
        return source.read(size)
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)


def copy_packets(source, out, progress):
    """Copies whole packets, adding the frame bytes written to progress[0]."""
    while True:
        header = read(source, 4)
        if len(header) < 4:
            return
        (length,) = struct.unpack(">I", header)
        frames = read(source, length)
        if len(frames) < length:
            return
        frames = frames[: len(frames) - len(frames) % 4]
        out.writeframes(frames)
        progress[0] += len(frames)


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    # Ctrl-C reaches the whole pipeline: finish the file instead of dying.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPS)
    for number in STOPS:
        signal.signal(number, stop)
    progress = [0]
    try:
        # Opened here: wave's own open leaves a broken object behind when it fails.
        with open(sys.argv[1], "wb") as file, wave.open(file, "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(48000)
            try:
                copy_packets(sys.stdin.buffer, out, progress)
            except Stopped:
                pass
    except OSError as error:
        print("%s: %s" % (sys.argv[1], error.strerror or error), file=sys.stderr)
        return 1
    print("%s: %d bytes of sound" % (sys.argv[1], progress[0]), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
