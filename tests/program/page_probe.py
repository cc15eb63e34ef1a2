#!/usr/bin/python3
"""Reads the launcher's page through the accessibility bus, as a screen reader would.

    page_probe.py center ID   the element's centre on the screen, as "X Y"
    page_probe.py text ID     the element's text (for a button, its accessible name)
    page_probe.py focused ID  succeeds when the element has the keyboard focus
    page_probe.py holds ID TEXT  succeeds when the element or a node inside it carries TEXT

ID is the element's id attribute in the page. Exits 1 when the launcher or the element is not
there (a hidden element is not in the tree), so callers can poll.
"""
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP = "com.quillfen.marrowgate"


def find(node, element_id, depth=0):
    # The page is a few dozen nodes deep at most; the bound guards against a cyclic tree.
    if node is None or depth > 64:
        return None
    try:
        if (node.get_attributes() or {}).get("id") == element_id:
            return node
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return None
    for child in children:
        hit = find(child, element_id, depth + 1)
        if hit is not None:
            return hit
    return None


def launcher_element(element_id):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == APP:
            hit = find(app, element_id)
            if hit is not None:
                return hit
    return None


def text_of(node):
    if "Text" in node.get_interfaces():
        value = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        # Buttons carry their words as their name; their text holds only object placeholders.
        if value.strip("\ufffc \n"):
            return value.strip()
    return (node.get_name() or "").strip()


def holds(node, text, depth=0):
    # A container's own text can lag behind a list the page has just rebuilt; the nodes inside it
    # are read fresh.
    if node is None or depth > 64:
        return False
    try:
        if text in text_of(node):
            return True
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except GLib.Error:
        return False
    return any(holds(child, text, depth + 1) for child in children)


def main():
    # The library's own limit on a call is short (0.8 s once an application has been known for a
    # while), and the web view answers from another process that a busy machine may not run for
    # seconds. The callers' waits bound the time.
    Atspi.set_timeout(30000, -1)
    what = sys.argv[1] if len(sys.argv) > 1 else ""
    wanted = {"center": 3, "text": 3, "focused": 3, "holds": 4}
    if wanted.get(what) != len(sys.argv):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    element_id = sys.argv[2]
    node = launcher_element(element_id)
    if node is None:
        return 1
    if what == "center":
        box = node.get_extents(Atspi.CoordType.SCREEN)
        if box.width <= 0 or box.height <= 0:
            return 1
        print(box.x + box.width // 2, box.y + box.height // 2)
    elif what == "holds":
        return 0 if holds(node, sys.argv[3]) else 1
    elif what == "focused":
        return 0 if node.get_state_set().contains(Atspi.StateType.FOCUSED) else 1
    else:
        print(text_of(node))
    return 0


if __name__ == "__main__":
    sys.exit(main())
