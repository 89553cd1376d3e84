#!/usr/bin/python3
# Another program on the Wayland desktop, as a launcher is: it shows a window of its own
# (app_id "other-program", titled "Another program") and, for each line "token" on its
# standard input, asks the compositor for a launching token (xdg-activation) the way GTK's
# launchers do for the program they start, and prints "token <token>". A compositor grants
# one only for the user's recent input in this program's window: it says "key <name>" for
# each key pressed in it, and "shown" once the window is mapped. It ends when its input ends.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

GLib.set_prgname("other-program")
Gtk.init([])
window = Gtk.Window(title="Another program")
window.set_default_size(500, 300)
window.connect("map-event", lambda *_: print("shown", flush=True) or False)
window.connect("key-press-event", lambda _, event: print("key", Gdk.keyval_name(event.keyval), flush=True) or False)
window.show_all()

program = sys.argv[1] if len(sys.argv) > 1 else "/bin/true"


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "token":
        context = Gdk.Display.get_default().get_app_launch_context()
        info = Gio.AppInfo.create_from_commandline(program, "program", Gio.AppInfoCreateFlags.SUPPORTS_STARTUP_NOTIFICATION)
        print("token", context.get_startup_notify_id(info, []) or "", flush=True)
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_input)
Gtk.main()
