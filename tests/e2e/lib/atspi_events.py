# Listens on the desktop's accessibility bus (AT-SPI) as a screen reader does and prints each
# object event as one JSON line: its type, its source's role and name, and what it carries
# (the text of an announcement, of an insertion or of a new name; the name of a child added;
# for a "showing" change, whether its source's states say it shows).
# Prints {"ready": true} once listening. A line "apps" on its input prints {"apps": [names]},
# the applications on the bus. Ends on SIGTERM or when its input closes.
import json
import signal
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def text_of(value):
    if isinstance(value, str):
        return value
    if isinstance(value, Atspi.Accessible):
        try:
            return value.get_name()
        except GLib.Error:
            return None
    return None


def on_event(event):
    source = event.source
    try:
        role = source.get_role_name() if source else None
        name = source.get_name() if source else None
    except GLib.Error:
        role, name = None, None
    data = text_of(event.any_data) if event.type.startswith(("object:announcement", "object:text-changed",
                                                              "object:property-change", "object:children-changed:add")) else None
    heard = {"type": event.type, "role": role, "name": name, "data": data}
    if event.type == "object:state-changed:showing" and source:
        # A screen reader drops a "showing" whose source does not say it shows.
        try:
            heard["shows"] = source.get_state_set().contains(Atspi.StateType.SHOWING)
        except GLib.Error:
            heard["shows"] = None
    print(json.dumps(heard, ensure_ascii=False), flush=True)


def applications():
    desktop = Atspi.get_desktop(0)
    names = []
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        try:
            names.append(child.get_name() if child else None)
        except GLib.Error:
            names.append(None)
    return names


def on_input(loop):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "apps":
        print(json.dumps({"apps": applications()}, ensure_ascii=False), flush=True)
    return True


def main():
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:", "window:", "focus:"):
        listener.register(kind)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, lambda *_: on_input(loop))
    print(json.dumps({"ready": True}), flush=True)
    loop.run()


main()
