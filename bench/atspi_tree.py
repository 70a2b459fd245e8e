#!/usr/bin/python3
"""What a screen reader reads of the running desktop program over AT-SPI (pyatspi), and a few
presses to walk it. Run it on the program's session bus (bench/atspi_session.sh sets one up).

  atspi_tree.py count LABEL        one line: shown nodes / unnamed buttons / unnamed inputs /
                                   focusable unnamed fillers / other unnamed stops / zero-sized
                                   stops (then labels, focusable fillers and all nodes, with the
                                   hidden pages the shell keeps)
  atspi_tree.py modal TITLE        with a dialog open: the buttons in the tree, and how many of them
                                   lie outside the dialog (the label TITLE marks it)
  atspi_tree.py dump               the tree, one node a line; flags: S shown, F focusable,
                                   E enabled, C checked, X selected
  atspi_tree.py faults             the nodes counted as faults, one a line
  atspi_tree.py focused            the node that holds the focus
  atspi_tree.py press NAME         the action of the shown node named NAME (or starting "NAME, ");
                                   a control of that name out of view (under a pinned bar) takes
                                   the focus first, which scrolls it into view, as Tab would
  atspi_tree.py type NAME TEXT     TEXT into the shown field named NAME
  atspi_tree.py wait NAME [SECS]   until a shown node is named NAME (or starting with it)

A walk, by hand (not part of the test suite; release build, one terminal each):

  bench/atspi_session.sh build/release/bin /tmp/atspi 41
  . /tmp/atspi/env; T=bench/atspi_tree.py
  $T count Auth
  $T type Email ada@example.com; $T type Password "correct horse 42"; $T press "CREATE ACCOUNT"
  $T type "Verification code" CODE      (CODE from /tmp/atspi/server/outbox/*.eml)
  $T type "Your name" Ada; $T press BALANCED; $T press "ENTER TAVIX"; ... $T wait Overview
  $T press Rules; $T count Rules        (likewise "Focus timer", Profile, Managed, Shield)
  $T press Profile; $T press "Sign out"; $T modal "Sign out?"; $T press CANCEL

Only the application whose name holds "tavix" is read. Each read starts with a cleared cache, so
the tree is the one the program gives now. Run it as bench/atspi_tree.py (the system python3, which
has pyatspi), with the environment bench/atspi_session.sh writes."""

import sys
import time

import pyatspi

BUTTONS = {
    pyatspi.ROLE_PUSH_BUTTON,
    pyatspi.ROLE_TOGGLE_BUTTON,
    pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_PAGE_TAB,
    pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_LINK,
}
INPUTS = {
    pyatspi.ROLE_TEXT,
    pyatspi.ROLE_ENTRY,
    pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_SPIN_BUTTON,
    pyatspi.ROLE_COMBO_BOX,
    pyatspi.ROLE_SLIDER,
}
FILLERS = {pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL, pyatspi.ROLE_UNKNOWN, pyatspi.ROLE_INVALID}
WINDOWS = {pyatspi.ROLE_APPLICATION, pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_DIALOG}


def app():
    desktop = pyatspi.Registry.getDesktop(0)
    for a in desktop:
        if a is not None and "tavix" in (a.name or "").lower():
            # What this process read before is forgotten, so the tree is the one shown now.
            a.clear_cache()
            return a
    sys.exit("no tavix application on the accessibility bus")


def walk(root, depth=0):
    """Every node under root, with its depth, parents before children."""
    out = [(root, depth)]
    if depth > 80:
        return out
    try:
        n = root.childCount
    except Exception:
        return out
    for k in range(n):
        try:
            c = root.getChildAtIndex(k)
        except Exception:
            continue
        if c is not None:
            out.extend(walk(c, depth + 1))
    return out


def info(node):
    try:
        states = node.getState()
        return {
            "role": node.getRole(),
            "role_name": node.getRoleName(),
            "name": (node.name or "").strip(),
            "showing": states.contains(pyatspi.STATE_SHOWING),
            "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
            "enabled": states.contains(pyatspi.STATE_ENABLED) or states.contains(pyatspi.STATE_SENSITIVE),
            "checked": states.contains(pyatspi.STATE_CHECKED),
            "selected": states.contains(pyatspi.STATE_SELECTED),
            "focused": states.contains(pyatspi.STATE_FOCUSED),
            "size": size_of(node),
        }
    except Exception:
        return None


def size_of(node):
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return (box.width, box.height)
    except Exception:
        return None


def nodes():
    return [(n, d, i) for n, d in walk(app()) for i in [info(n)] if i is not None]


def fault_kinds(i):
    """The faults of one node as the counts name them."""
    kinds = []
    if not i["showing"]:
        return kinds
    # A stop the keyboard lands on that has no area: the reader names something nobody sees.
    if i["focusable"] and i["enabled"] and i["size"] is not None and min(i["size"]) <= 0:
        kinds.append("zero-sized stop")
    if i["name"]:
        return kinds
    if i["role"] in BUTTONS:
        kinds.append("unnamed button")
    elif i["role"] in INPUTS:
        kinds.append("unnamed input")
    elif i["focusable"] and i["role"] in FILLERS:
        kinds.append("focusable unnamed filler")
    elif i["focusable"] and i["role"] not in WINDOWS:
        kinds.append("other unnamed stop")
    return kinds


def count(label):
    all_nodes = nodes()
    shown = [i for _, _, i in all_nodes if i["showing"]]
    buttons = sum(1 for i in shown if "unnamed button" in fault_kinds(i))
    inputs = sum(1 for i in shown if "unnamed input" in fault_kinds(i))
    fillers = sum(1 for i in shown if "focusable unnamed filler" in fault_kinds(i))
    others = sum(1 for i in shown if "other unnamed stop" in fault_kinds(i))
    zero = sum(1 for i in shown if "zero-sized stop" in fault_kinds(i))
    labels = sum(1 for i in shown if i["role"] == pyatspi.ROLE_LABEL)
    focusable_fillers = sum(1 for i in shown if i["focusable"] and i["role"] in FILLERS)
    print(f"{label}: {len(shown)}/{buttons}/{inputs}/{fillers}/{others}/{zero}"
          f"  (labels {labels}, focusable fillers {focusable_fillers}, all nodes {len(all_nodes)})")


def describe(i, depth=0):
    flags = "".join(f for f, on in (("S", i["showing"]), ("F", i["focusable"]), ("E", i["enabled"]),
                                    ("C", i["checked"]), ("X", i["selected"])) if on)
    size = f" {i['size'][0]}x{i['size'][1]}" if i["size"] else ""
    return f"{'  ' * depth}{i['role_name']} \"{i['name']}\" [{flags}]{size}"


def dump():
    for _, d, i in nodes():
        print(describe(i, d))


def faults():
    for _, _, i in nodes():
        for k in fault_kinds(i):
            print(f"{k}: {describe(i)}")


def focused():
    for _, _, i in nodes():
        if i["showing"] and i["focused"]:
            print(describe(i))
            return
    sys.exit("nothing holds the focus")


def subtree(node):
    return {id_of(n) for n, _ in walk(node)}


def id_of(node):
    # The object path names a node on the bus.
    try:
        return node.path
    except AttributeError:
        return repr(node)


def modal(title):
    all_nodes = nodes()
    marks = [n for n, _, i in all_nodes if i["showing"] and i["name"] == title]
    if not marks:
        sys.exit(f'no shown node named "{title}"')
    # The dialog: the nearest ancestor of its title that holds a button.
    dialog = marks[0]
    while dialog.parent is not None:
        dialog = dialog.parent
        if any(info(n) and info(n)["role"] in BUTTONS for n, _ in walk(dialog)[1:]):
            break
    inside = subtree(dialog)
    buttons = [(n, i) for n, _, i in all_nodes if i["role"] in BUTTONS]
    page = [(n, i) for n, i in buttons if id_of(n) not in inside]
    print(f"dialog \"{title}\": {len(buttons)} buttons in the tree, {len(page)} of them the page's")
    for _, i in page:
        print("  page's: " + describe(i))


def find(name, wanted=None, shown=True):
    for n, _, i in nodes():
        if i["showing"] != shown or (wanted and i["role"] not in wanted):
            continue
        if not shown and not (i["focusable"] and i["enabled"]):
            continue
        if i["name"] == name or i["name"].startswith(name + ", "):
            return n
    return None


def bring_into_view(name):
    """A control of that name that is not showing (out of its scroll area's view) takes the focus,
    which scrolls it into view; then it is found shown."""
    for wanted in (BUTTONS, None):
        n = find(name, wanted, shown=False)
        if n is None:
            continue
        try:
            n.queryComponent().grabFocus()
        except Exception:
            continue
        time.sleep(0.4)
        return find(name, BUTTONS) or find(name)
    return None


def press(name):
    # A button of that name before any other node (a label may read the same).
    n = find(name, BUTTONS) or find(name) or bring_into_view(name)
    if n is None:
        sys.exit(f'no shown node named "{name}"')
    action = n.queryAction()
    if action.nActions < 1:
        sys.exit(f'"{name}" has no action')
    action.doAction(0)


def type_text(name, text):
    n = find(name, INPUTS)
    if n is None:
        sys.exit(f'no shown field named "{name}"')
    n.queryEditableText().setTextContents(text)


def wait(name, secs):
    end = time.monotonic() + secs
    while time.monotonic() < end:
        try:
            if any(i["showing"] and (i["name"] == name or i["name"].startswith(name))
                   for _, _, i in nodes()):
                return
        except SystemExit:
            pass  # the program is not on the bus yet
        time.sleep(0.2)
    sys.exit(f'"{name}" never showed')


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    cmd, args = argv[1], argv[2:]
    if cmd == "count" and len(args) == 1:
        count(args[0])
    elif cmd == "modal" and len(args) == 1:
        modal(args[0])
    elif cmd == "dump":
        dump()
    elif cmd == "faults":
        faults()
    elif cmd == "focused":
        focused()
    elif cmd == "press" and len(args) == 1:
        press(args[0])
    elif cmd == "type" and len(args) == 2:
        type_text(args[0], args[1])
    elif cmd == "wait" and args:
        wait(args[0], float(args[1]) if len(args) > 1 else 10)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
