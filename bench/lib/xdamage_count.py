#!/usr/bin/env python3
# Counts what reaches the X server's screen from one window: the X DAMAGE extension's raw
# rectangles, grouped into updates (a group ends where the server says no more follow).
# Prints "<updates> <rectangles> <pixels>" (totals so far) on every line of input; ends at EOF.
# Usage: xdamage_count.py <window id>   (DISPLAY names the server)
import ctypes
import select
import sys

x11 = ctypes.CDLL("libX11.so.6")
damage = ctypes.CDLL("libXdamage.so.1")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XPending.argtypes = [ctypes.c_void_p]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
damage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
damage.XDamageCreate.restype = ctypes.c_ulong
damage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]


class DamageNotify(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("drawable", ctypes.c_ulong),
        ("damage", ctypes.c_ulong),
        ("level", ctypes.c_int),
        ("more", ctypes.c_int),
        ("timestamp", ctypes.c_ulong),
        ("x", ctypes.c_short),
        ("y", ctypes.c_short),
        ("width", ctypes.c_ushort),
        ("height", ctypes.c_ushort),
    ]


display = x11.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the display")
event_base, error_base = ctypes.c_int(), ctypes.c_int()
if not damage.XDamageQueryExtension(display, ctypes.byref(event_base), ctypes.byref(error_base)):
    sys.exit("the X server has no DAMAGE extension")
damage.XDamageCreate(display, int(sys.argv[1], 0), 0)  # XDamageReportRawRectangles
x11.XFlush(display)

event = ctypes.create_string_buffer(192)  # an XEvent
updates = rectangles = pixels = 0
connection = x11.XConnectionNumber(display)
print("0 0 0", flush=True)
while True:
    ready, _, _ = select.select([connection, sys.stdin], [], [])
    while x11.XPending(display):
        x11.XNextEvent(display, event)
        notify = DamageNotify.from_buffer(event)
        if notify.type != event_base.value:
            continue
        rectangles += 1
        pixels += notify.width * notify.height
        if not notify.more:
            updates += 1
    if sys.stdin in ready:
        if not sys.stdin.readline():
            break
        print(f"{updates} {rectangles} {pixels}", flush=True)
