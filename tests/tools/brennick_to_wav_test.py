"""tools/brennick-to-wav.py fed by a stand-in for Brennick, ended as the README
tells the user to end it: a signal to the whole pipeline, at any moment.

usage: brennick_to_wav_test.py TOOLS_FOLDER
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

CONVERTER = None
PACKET = 3840  # 20 ms of 48 kHz stereo 16-bit frames, as Brennick sends

# Whole packets for ever, as fast as the pipe takes them; a signal ends it
# without a word.
WRITER = r"""
import signal, struct, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
packet = struct.pack(">I", %d) + bytes(range(256)) * 15
while True:
    sys.stdout.buffer.write(packet)
""" % PACKET


def wav_sizes(path):
    """The RIFF size, the data chunk's size and the file's size."""
    with open(path, "rb") as f:
        data = f.read()
    riff, = struct.unpack("<I", data[4:8])
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"data":
            return riff, size, len(data), at + 8
        at += 8 + size
    raise AssertionError("no data chunk in %s" % path)


class Converter(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.folder.name, "tone.wav")

    def tearDown(self):
        self.folder.cleanup()

    def pipeline(self):
        writer = subprocess.Popen([sys.executable, "-c", WRITER], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, process_group=0)
        converter = subprocess.Popen([sys.executable, CONVERTER, self.out], stdin=writer.stdout,
                                     stderr=subprocess.PIPE, process_group=writer.pid)
        writer.stdout.close()
        return writer, converter

    def wait_for_sound(self, converter, least):
        """Until the file holds `least` bytes past its header (a state, not a time)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(self.out) and os.path.getsize(self.out) > 44 + least:
                return
            self.assertIsNone(converter.poll(), "the converter ended by itself")
            time.sleep(0.01)
        self.fail("no sound reached the file")

    def check_finished(self, status, err):
        self.assertEqual(status, 0, err)
        self.assertNotIn("Traceback", err)
        lines = err.strip().splitlines()
        self.assertTrue(lines, "no closing line")
        said = re.fullmatch(re.escape(self.out) + r": (\d+) bytes of sound", lines[-1])
        self.assertIsNotNone(said, err)
        riff, data, whole, start = wav_sizes(self.out)
        self.assertEqual(riff, whole - 8)
        self.assertEqual(data, whole - start)
        self.assertEqual(data, int(said.group(1)))
        self.assertEqual(data % PACKET, 0, "a packet was cut")
        return data

    def test_a_signal_to_the_pipeline_finishes_the_file(self):
        # At once (often inside a read), and once sound flows (often inside a
        # write): either way the file is whole and the status 0.
        for number in (signal.SIGINT, signal.SIGTERM):
            for least in (0, 64 * PACKET):
                with self.subTest(signal=number.name, least=least):
                    self.out = os.path.join(self.folder.name, "%s-%d.wav" % (number.name, least))
                    writer, converter = self.pipeline()
                    self.wait_for_sound(converter, least)
                    os.killpg(writer.pid, number)
                    _, err = converter.communicate(timeout=60)
                    writer.wait(timeout=60)
                    data = self.check_finished(converter.returncode, err.decode())
                    self.assertGreaterEqual(data, least)

    def test_the_end_of_the_input_drops_a_cut_packet(self):
        whole = struct.pack(">I", PACKET) + b"\1" * PACKET
        cut = struct.pack(">I", PACKET) + b"\2" * 100
        run = subprocess.run([sys.executable, CONVERTER, self.out], input=whole * 3 + cut,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(self.check_finished(run.returncode, run.stderr.decode()), 3 * PACKET)

    def test_a_file_that_cannot_be_made_is_status_1(self):
        run = subprocess.run([sys.executable, CONVERTER, os.path.join(self.folder.name, "no", "such.wav")],
                             input=b"", stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertNotIn(b"Traceback", run.stderr)
        self.assertIn(b"No such file or directory", run.stderr)


if __name__ == "__main__":
    CONVERTER = os.path.join(sys.argv.pop(1), "brennick-to-wav.py")
    unittest.main()
