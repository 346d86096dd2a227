#!/usr/bin/python3
"""Waits until part of the X screen turns black, as the benchmark's last page
is, inside a window's rectangle: prints the milliseconds since the epoch
when it first saw it, or exits 1 after the deadline. Reads the screen
through Xlib's XGetImage (ctypes, no third-party module).

    screen_black.py DEADLINE_SECONDS X Y WIDTH HEIGHT
"""
import ctypes
import ctypes.util
import sys
import time


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def main():
    deadline = time.monotonic() + float(sys.argv[1])
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XFree.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    root = x11.XDefaultRootWindow(display)
    left, top, width, height = (int(v) for v in sys.argv[2:6])
    # A band across the middle of the window, where both programs show a page.
    band_y, band_h = top + height // 2 - 20, 40
    while time.monotonic() < deadline:
        image = x11.XGetImage(display, root, left, band_y, width, band_h, 0xFFFFFFFF, 2)  # ZPixmap
        if image:
            row_bytes = image.contents.bytes_per_line
            data = ctypes.string_at(image.contents.data, row_bytes * band_h)
            x11.XFree(ctypes.cast(image.contents.data, ctypes.c_void_p))
            x11.XFree(ctypes.cast(image, ctypes.c_void_p))
            dark = 0
            for y in range(0, band_h, 4):
                row = data[y * row_bytes:(y + 1) * row_bytes]
                for x in range(0, width * 4, 16):
                    if row[x] < 24 and row[x + 1] < 24 and row[x + 2] < 24:
                        dark += 1
            # Black over a fifth of the band: the last page is on screen.
            if dark * 5 >= (band_h // 4) * (width // 4):
                print(int(time.time() * 1000))
                return
        time.sleep(0.02)
    sys.exit(1)


main()
