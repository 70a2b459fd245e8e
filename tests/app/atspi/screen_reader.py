#!/usr/bin/python3
"""The screen reader's side of the AT-SPI tests: a pyatspi client on the test's private bus that
listens to what the program under test sends and reads its tree, as a screen reader does.

  screen_reader.py PID

Commands come on standard input, one JSON object a line; each gets one JSON line back:

  {"cmd": "hello"}              -> {"ok": true} once the listeners are registered
  {"cmd": "sync", "token": T}   -> {"events": [...]} every event that came from the program since the
                                   last sync, once the name change to T (the program's sync marker)
                                   has arrived, so that nothing sent before it is missing
  {"cmd": "tree"}               -> {"nodes": [...]} the shown nodes of the program, parents first
  {"cmd": "quit"}

An event: type, detail1, detail2, and its source's role, name, description and states. A node:
depth, role, name, description, states, how many relations it has (a label that names a control or
a dialog has one), and value/min/max when it has a value."""

import json
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402

import pyatspi  # noqa: E402

PID = int(sys.argv[1])
SYNC_PREFIX = "atspi-sync-"
EVENTS = [
    "object:state-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:property-change:accessible-value",
    "focus:",
]

events = []
seen_tokens = {}  # token -> how many events had come before it
pending = None  # (token, timeout source id)


def reply(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def states_of(node):
    try:
        return sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    except Exception:
        return []


def relations_of(node):
    try:
        return len(node.getRelationSet())
    except Exception:
        return 0


def describe(node):
    try:
        return {
            "role": node.getRoleName(),
            "name": node.name or "",
            "description": node.description or "",
            "states": states_of(node),
            "relations": relations_of(node),
        }
    except Exception:
        return {"role": "gone", "name": "", "description": "", "states": [], "relations": 0}


def from_program(event):
    try:
        app = event.host_application
        return app is None or app.get_process_id() == PID
    except Exception:
        return True


def on_event(event):
    global pending
    if not from_program(event):
        return
    source = event.source
    if event.type.startswith("object:property-change:accessible-name"):
        try:
            source.clear_cache()
            name = source.name or ""
        except Exception:
            name = ""
        if name.startswith(SYNC_PREFIX):
            seen_tokens[name] = len(events)
            if pending and pending[0] == name:
                GLib.source_remove(pending[1])
                pending = None
                flush(name)
            return
    record = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2}
    record.update(describe(source))
    events.append(record)


def flush(token):
    """The events that came before the token; the later ones wait for the next sync."""
    global events
    cut = seen_tokens.pop(token)
    out, events = events[:cut], events[cut:]
    for t in seen_tokens:
        seen_tokens[t] = max(0, seen_tokens[t] - cut)
    reply({"events": out})


def program():
    desktop = pyatspi.Registry.getDesktop(0)
    for k in range(desktop.childCount):
        a = desktop.getChildAtIndex(k)
        try:
            if a is not None and a.get_process_id() == PID:
                return a
        except Exception:
            continue
    return None


def tree():
    app = program()
    if app is None:
        return []
    app.clear_cache()
    out = []

    def walk(node, depth):
        info = describe(node)
        if depth > 0 and "showing" not in info["states"]:
            return
        info["depth"] = depth
        try:
            v = node.queryValue()
            info["value"] = v.currentValue
            info["min"] = v.minimumValue
            info["max"] = v.maximumValue
        except Exception:
            pass
        out.append(info)
        if depth > 80:
            return
        try:
            n = node.childCount
        except Exception:
            return
        for k in range(n):
            try:
                c = node.getChildAtIndex(k)
            except Exception:
                continue
            if c is not None:
                walk(c, depth + 1)

    walk(app, 0)
    return out


def sync_timed_out(token):
    global pending
    pending = None
    reply({"error": "the program's sync marker %s never arrived" % token})
    return False


buffered = b""


def on_input(source, condition):
    global buffered
    data = os.read(sys.stdin.fileno(), 65536)
    if not data:
        pyatspi.Registry.stop()
        return False
    buffered += data
    while b"\n" in buffered:
        line, buffered = buffered.split(b"\n", 1)
        if not run(line.decode("utf-8", "replace")):
            return False
    return True


def run(line):
    """Runs one command; false when the reader is to stop."""
    global pending
    try:
        cmd = json.loads(line)
    except ValueError:
        reply({"error": "not JSON: " + line.strip()})
        return True
    what = cmd.get("cmd")
    if what == "hello":
        reply({"ok": True})
    elif what == "sync":
        token = cmd["token"]
        if token in seen_tokens:
            flush(token)
        else:
            pending = (token, GLib.timeout_add_seconds(int(cmd.get("timeout", 60)), sync_timed_out, token))
    elif what == "tree":
        reply({"nodes": tree()})
    elif what == "quit":
        reply({"ok": True})
        pyatspi.Registry.stop()
        return False
    else:
        reply({"error": "unknown command " + str(what)})
    return True


def main():
    pyatspi.Registry.registerEventListener(on_event, *EVENTS)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    pyatspi.Registry.start()


if __name__ == "__main__":
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    main()
