#!/usr/bin/python3
"""Reads and drives the Veltrane window through AT-SPI.

  atspi_window.py dump            one JSON line per accessible of the
                                  application's windows: role, name,
                                  description, showing, enabled, checked,
                                  text
  atspi_window.py press NAME      does the first action of the accessible
                                  named NAME (a showing one first)
  atspi_window.py settext NAME T  replaces the text of the editable NAME

Exits 2 when the application (or the accessible) is not found.
"""
import json
import sys

import pyatspi

# What a screen reader calls the application.
APPLICATION = "Veltrane"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == APPLICATION:
            return app
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    for index in range(node.childCount):
        yield from walk(node.getChildAtIndex(index), depth + 1)


def describe(node):
    states = node.getState()
    entry = {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "enabled": states.contains(pyatspi.STATE_SENSITIVE),
        "checked": states.contains(pyatspi.STATE_CHECKED),
    }
    try:
        text = node.queryText()
        entry["text"] = text.getText(0, -1)
    except NotImplementedError:
        pass
    return entry


def find(app, name, role=None):
    """The showing accessible named `name`, else a hidden one (a closed menu's item)."""
    hidden = None
    for node in walk(app):
        if node.name != name or (role and node.getRoleName() != role):
            continue
        if node.getState().contains(pyatspi.STATE_SHOWING):
            return node
        hidden = hidden or node
    return hidden


def main():
    app = application()
    if app is None:
        print("application not found", file=sys.stderr)
        return 2
    command = sys.argv[1]
    if command == "dump":
        for node in walk(app):
            print(json.dumps(describe(node), ensure_ascii=False))
        return 0
    node = find(app, sys.argv[2], "text" if command == "settext" else None)
    if node is None:
        print("not found: " + sys.argv[2], file=sys.stderr)
        return 2
    if command == "press":
        node.queryAction().doAction(0)
    elif command == "settext":
        node.queryEditableText().setTextContents(sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
