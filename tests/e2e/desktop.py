"""What a user or a screen reader has of the running program: its accessibility tree on the
AT-SPI bus, and X input events. Controls are found by role and name only."""

import re
import subprocess

from session import wait_for

pyatspi = None  # imported once the session's buses are in the environment


def use_buses():
    global pyatspi
    import pyatspi as module
    pyatspi = module


def matches(expected, name):
    if isinstance(expected, re.Pattern):
        return expected.search(name) is not None
    return name == expected


class ProgramEnded(RuntimeError):
    pass


class Desktop:
    def __init__(self, env, application_name="quarlo_downloader"):
        self.env = env
        self.application_name = application_name
        self.application = None

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *map(str, arguments)], env=self.env, check=True)

    def wait_for_application(self, timeout=60, process=None, describe=lambda: ""):
        def find():
            if process is not None and process.poll() is not None:
                raise ProgramEnded(f"the program ended (exit status {process.returncode}) before it reached the "
                                   f"accessibility bus ({describe()})")
            for application in pyatspi.Registry.getDesktop(0):
                if application is not None and application.name == self.application_name:
                    return application
            return None
        self.application = wait_for(find, timeout, "the program on the accessibility bus", interval=0.2)
        return self.application

    # --- the tree ---------------------------------------------------------------------------
    def nodes(self, node=None, showing_only=True):
        node = node or self.application
        stack = [node]
        while stack:
            current = stack.pop()
            try:
                children = list(current)
                states = current.getState()
            except Exception:  # a node that went away while we walked
                continue
            if current is not node and showing_only and not states.contains(pyatspi.STATE_SHOWING):
                continue
            yield current
            stack.extend(reversed([child for child in children if child is not None]))

    def all(self, role, name=None, within=None):
        found = []
        for node in self.nodes(within):
            try:
                if node.getRole() == role and (name is None or matches(name, node.name)):
                    found.append(node)
            except Exception:
                continue
        return found

    def find(self, role, name, timeout=20, within=None):
        return wait_for(lambda: (self.all(role, name, within) or [None])[0], timeout,
                        f"a showing {pyatspi.Role(role)} named {name!r}", interval=0.1)

    def gone(self, role, name, timeout=20):
        wait_for(lambda: not self.all(role, name), timeout, f"{name!r} to disappear", interval=0.1)

    def focus_window(self, title):
        """Gives the keyboard to the program's window, as a window manager does for a window that
        opens (the test's X server runs none)."""
        self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$", "windowfocus", "--sync")

    def focused(self):
        """The showing control that has the keyboard focus, or None. Qt reports the focus on the
        focus scopes around the control too (a page, say): the control is the last of them in the
        tree's order."""
        found = None
        for node in self.nodes():
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    found = node
            except Exception:
                continue
        return found

    def wait_focused(self, role, name, timeout=20):
        """Waits until the focus is on a showing control of this role and name, and returns it."""
        def on_it():
            node = self.focused()
            return node if node is not None and node.getRole() == role and matches(name, node.name) else None
        return wait_for(on_it, timeout, f"the focus on a showing {pyatspi.Role(role)} named {name!r}",
                        interval=0.1)

    def tab_to(self, role, name, limit=30, backwards=False):
        """Presses Tab (Shift+Tab) until the focus is on the control; every control it passes must
        be in view (the page scrolls the focused control into view)."""
        for _ in range(limit):
            self.key("shift+Tab" if backwards else "Tab")
            try:
                return self.wait_focused(role, name, timeout=0.6)
            except TimeoutError:
                node = self.focused()
                if node is None:
                    continue
                extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                window = self.frame().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                if extents.width > 0 and (extents.y < window.y or extents.y + extents.height > window.y + window.height):
                    raise AssertionError(f"the focus went to {node.getRoleName()} {node.name!r}, out of view")
        raise AssertionError(f"{limit} presses of Tab did not reach {name!r}")

    def texts(self, within=None):
        return [node.name for node in self.nodes(within) if node.getRole() == pyatspi.ROLE_LABEL]

    def unnamed_controls(self):
        """Showing buttons, text fields and dialogs without a name: a screen reader says nothing for them."""
        roles = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TEXT, pyatspi.ROLE_DIALOG, pyatspi.ROLE_ENTRY)
        return [f"{node.getRoleName()} in {node.parent.getRoleName() if node.parent else '-'}"
                for node in self.nodes() if node.getRole() in roles and not node.name.strip()]

    # --- input --------------------------------------------------------------------------------
    def centre(self, node):
        extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return extents.x + extents.width // 2, extents.y + extents.height // 2

    def click(self, node):
        # The page may still be moving from a wheel scroll: click where the control has come to rest.
        last = [None]

        def resting():
            now = self.centre(node)
            settled, last[0] = now == last[0], now
            return settled
        wait_for(resting, 10, "the control to come to rest", interval=0.15)
        x, y = self.centre(node)
        self.xdotool("mousemove", "--sync", x, y, "click", "1")

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)

    def enter_text(self, field, text):
        """Types into the field until it holds the text. xdotool types a character outside the
        keyboard map by remapping a spare key, and under load the program may read the key
        before the new map: such a character is lost or wrong. Then the field is cleared and
        the text typed again, more slowly."""
        for delay in (20, 80, 200):
            self.click(field)
            self.key("ctrl+a", "BackSpace")
            self.xdotool("type", "--delay", delay, text)
            try:
                wait_for(lambda: field.queryText().getText(0, -1) == text, 3, "the typed text", interval=0.1)
                return
            except TimeoutError:
                continue
        raise AssertionError(f"could not type {text!r}: the field holds {field.queryText().getText(0, -1)!r}")

    def key(self, *names):
        self.xdotool("key", *names)

    def frame(self):
        return self.find(pyatspi.ROLE_FRAME, re.compile("."))

    def scroll(self, down=True, clicks=5):
        """The mouse wheel over the page's left margin, where no text field takes it."""
        extents = self.frame().queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = extents.x + 40, extents.y + extents.height // 2
        # "mousemove --sync" waits for a motion, which never comes when the pointer is there
        # already (xdotool gives up after 15 s): a scroll repeated in place only clicks.
        if self.pointer() != (x, y):
            self.xdotool("mousemove", "--sync", x, y)
        self.xdotool("click", "--repeat", clicks, "--delay", "30", "5" if down else "4")

    def pointer(self):
        shown = subprocess.run(["xdotool", "getmouselocation", "--shell"], env=self.env, check=True,
                               capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in shown.splitlines() if "=" in line)
        return int(values.get("X", -1)), int(values.get("Y", -1))

    def find_scrolling(self, role, name, timeout=30, down=True):
        """Scrolls the page until the control is on screen (Qt hides scrolled-out items from the bus)."""
        def look():
            found = self.all(role, name)
            if found:
                return found[0]
            self.scroll(down)
            return None
        return wait_for(look, timeout, f"a {pyatspi.Role(role)} named {name!r} on the page", interval=0.2)

    def screenshot(self, path):
        """The program's window as it is on screen (the whole screen when it cannot be found)."""
        crop = []
        try:
            extents = self.application[0].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            crop = ["-crop", f"{extents.width}x{extents.height}+{extents.x}+{extents.y}", "+repage"]
        except Exception:
            pass
        subprocess.run(["import", "-window", "root", *crop, str(path)], env=self.env, check=True)
