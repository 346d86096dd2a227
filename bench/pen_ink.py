#!/usr/bin/python3
"""A pen stand-in for bench/pen_ink.sh: XTest presses and moves at 240 Hz
(strokes of 60 points with gaps) inside a canvas area of an X display, for
a given number of minutes. Every 10 s a probe presses at a fresh spot and
times the press until the screen's pixels there change (read back with
XGetImage from the root window, so any program is measured the same way
from outside); the resident memory of the drawing process is read from
/proc/PID/status at each probe. Prints one line a probe:
  probe SECONDS LATENCY_MS POINTS_SENT VMRSS_BYTES
and ends by itself. With --find it prints the area of the page on screen
(white: the longest white run across the middle row, and
down the column just inside the page's left edge; the longest such run,
text allowed) as LEFT TOP RIGHT BOTTOM.
  pen_ink.py DISPLAY PID LEFT TOP RIGHT BOTTOM MINUTES
  pen_ink.py DISPLAY --find WIDTH HEIGHT
"""
import ctypes
import random
import sys
import time

RATE_HZ = 240
POINTS_PER_STROKE = 60
GAP_S = 0.06
PROBE_EVERY_S = 2
PROBE_TIMEOUT_S = 2.0


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_uint8))]


def white_run(data, count):
    """The longest run of white among `count` BGRX pixels, allowing gaps of
    up to 40 other pixels (text on a page), as (first, last), or None."""
    best, start, last = None, None, None
    for i in range(count):
        if min(data[4 * i], data[4 * i + 1], data[4 * i + 2]) < 245:
            continue
        if start is None or i - last > 40:
            start = i
        last = i
        if best is None or last - start > best[1] - best[0]:
            best = (start, last)
    return best


def main():
    finding = len(sys.argv) == 5 and sys.argv[2] == "--find"
    if len(sys.argv) != 8 and not finding:
        sys.exit(__doc__)
    display_name = sys.argv[1].encode()

    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

    display = x11.XOpenDisplay(display_name)
    if not display:
        sys.exit("cannot open display %s" % sys.argv[1])
    root = x11.XDefaultRootWindow(display)

    def move(x, y):
        xtst.XTestFakeMotionEvent(display, -1, int(x), int(y), 0)
        x11.XFlush(display)

    def button(down):
        xtst.XTestFakeButtonEvent(display, 1, 1 if down else 0, 0)
        x11.XFlush(display)

    def pixels(x, y, w, h):
        image = x11.XGetImage(display, root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return b""
        data = bytes(image.contents.data[i] for i in range(w * h * 4))
        x11.XFree(image.contents.data)
        x11.XFree(image)
        return data

    if finding:
        width, height = int(sys.argv[3]), int(sys.argv[4])
        across = white_run(pixels(0, height // 2 + 5, width, 1), width)
        if not across:
            sys.exit("no page on screen")
        column = min(across[0] + 3, width - 1)
        down = white_run(pixels(column, 0, 1, height), height)
        if not down:
            sys.exit("no page on screen")
        print(across[0], down[0], across[1], down[1])
        return
    pid = int(sys.argv[2])
    left, top, right, bottom = (int(v) for v in sys.argv[3:7])
    minutes = float(sys.argv[7])

    def resident():
        try:
            with open("/proc/%d/status" % pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    rng = random.Random(20261214)
    # Probes go along a strip at the top of the area that strokes avoid.
    probe_x, probe_y = left + 10, top + 10
    stroke_top = top + 40
    start = time.monotonic()
    end = start + minutes * 60
    next_probe = start + 1
    sent = 0
    step = 1.0 / RATE_HZ
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_probe:
            next_probe += PROBE_EVERY_S
            x, y = probe_x, probe_y
            probe_x += 14
            if probe_x > right - 10:
                probe_x, probe_y = left + 10, probe_y + 14
            move(x, y)
            x11.XSync(display, 0)
            before = pixels(x - 2, y - 2, 5, 5)
            pressed = time.monotonic()
            button(True)
            latency = None
            while time.monotonic() - pressed < PROBE_TIMEOUT_S:
                after = pixels(x - 2, y - 2, 5, 5)
                if any(abs(a - b) > 60 for a, b in zip(before, after)):
                    latency = (time.monotonic() - pressed) * 1000
                    break
            button(False)
            print("probe %.1f %s %d %d" % (now - start, "%.2f" % latency if latency is not None else "timeout",
                                           sent, resident()), flush=True)
            continue
        # One stroke: a random walk of 60 points at 240 Hz.
        x = rng.uniform(left + 40, right - 40)
        y = rng.uniform(stroke_top + 40, bottom - 40)
        move(x, y)
        button(True)
        tick = time.monotonic()
        for _ in range(POINTS_PER_STROKE - 1):
            x = min(max(x + rng.uniform(-6, 6), left + 5), right - 5)
            y = min(max(y + rng.uniform(-6, 6), stroke_top + 5), bottom - 5)
            tick += step
            delay = tick - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            move(x, y)
        button(False)
        sent += POINTS_PER_STROKE
        time.sleep(GAP_S)


if __name__ == "__main__":
    main()
