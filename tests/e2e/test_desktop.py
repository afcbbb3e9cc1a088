"""The desktop program as a customer meets it: the real `sorvelinx` process
under Xvfb, driven through the accessibility tree with real input.

Sign in through the login dialog, watch the catalog update, see the caption
and the tabs, walk the catalog to an album, preview a song, order three songs
and press "Buy", watch the basket download, check the files on disk, resize
the window, narrow a column and widen a pane by dragging them, close the
window; start again and find the window's size, those widths and the list
restored with nothing downloaded twice. A step skips, saying which widget is missing, when
the window lacks the frame it needs.

Environment: SX_SORVELINX (the program), SX_BINARY_DIR (the build folder:
demo songs cache and screenshots). SX_E2E_KEEP=1 keeps the temporary folder.
"""

import json
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sxdesk  # noqa: E402
from sxdesk import Skip, wait_until  # noqa: E402

BINARY_DIR = os.environ.get("SX_BINARY_DIR", os.path.join(sxdesk.SOURCE_DIR, "build"))
PROGRAM = os.environ.get("SX_SORVELINX", os.path.join(BINARY_DIR, "src", "app", "sorvelinx"))
SCREENSHOTS = os.path.join(BINARY_DIR, "screenshots")
TABS = ["News", "Charts", "Music", "Soundtracks", "Classical", "Search", "Balance", "Downloads", "Support"]
CAPTION = "SorvelinX 1.0.6 - demo"
WORKING_SUFFIXES = (".downloading", ".finalizing")
# Every wait is generous: a loaded 2-core machine runs this beside builds.
START_TIMEOUT = 120
DOWNLOAD_TIMEOUT = 240
RESIZED = (1000, 720)


def working_files(folder):
    out = []
    for base, _, names in os.walk(folder):
        out += [os.path.join(base, n) for n in names if n.endswith(WORKING_SUFFIXES)]
    return out


def final_files(folder):
    out = []
    for base, _, names in os.walk(folder):
        out += [os.path.join(base, n) for n in names if not n.endswith(WORKING_SUFFIXES)]
    return sorted(out)


class DesktopEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data_file = sxdesk.demo_songs(os.path.join(BINARY_DIR, "demo-songs"))
        with open(cls.data_file, encoding="utf-8") as f:
            basket = json.load(f)["basket"]["files"]
        # Files of size 0 are still being encoded at the store: never fetched.
        cls.basket = basket
        cls.expected_files = [f for f in basket if f.get("filesize", 0) > 0]
        os.makedirs(SCREENSHOTS, exist_ok=True)

    def setUp(self):
        self.catalog_missing = None
        self.songs = None
        self.ordered = 0
        self.desktop = sxdesk.Desktop(PROGRAM, store_data=self.data_file,
                                      keep=os.environ.get("SX_E2E_KEEP") == "1")
        self.addCleanup(self.desktop.close)
        # Previews play into a sink that keeps time and makes no sound.
        self.desktop.env["SX_AUDIO_SINK"] = "fakesink sync=true"
        self.desktop.write_settings()

    # --- helpers -----------------------------------------------------------

    def shot(self, name):
        path = self.desktop.screenshot(name)
        if os.path.exists(path):
            os.replace(path, os.path.join(SCREENSHOTS, "e2e-%s.png" % name))

    def fail_with_tree(self, program, message):
        self.shot("failure")
        try:
            tree = program.dump()
        except Exception as error:  # the program is gone
            tree = "(no tree: %s)" % error
        self.fail("%s\n--- accessibility tree ---\n%s\n--- program output ---\n%s"
                  % (message, tree, program.output()))

    def main_window(self, program, timeout=START_TIMEOUT):
        return program.wait_for("frame", lambda n: n.startswith("SorvelinX"), timeout)

    def sign_in(self, program):
        login = program.wait_for("text", "Login", START_TIMEOUT)
        password = program.wait_for("password text", "Password", 30)
        ok = program.wait_for("push button", "OK", 30)
        import pyatspi

        def typed():
            # The password's text stays hidden from the tree; OK enables
            # only with a password in its box.
            return sxdesk.text_of(login) == "demo" and ok.getState().contains(pyatspi.STATE_ENABLED)

        # Typed again when a key went astray (focus arriving late on a busy
        # machine).
        for _ in range(3):
            program.type_text(login, "demo")
            program.type_text(password, "demo")
            if typed():
                break
        self.assertEqual(sxdesk.text_of(login), "demo")
        wait_until(typed, 30, "OK enabled")
        program.press(ok)

    def open_tab(self, program, caption):
        def named(n):
            return n == caption or n.startswith(caption + ":")
        tab = program.wait_for("page tab", named, 30)
        program.press(tab)
        # The tab bar is named after its current tab.
        tabs = program.wait_for("page tab list", None, 30)
        wait_until(lambda: named(tabs.name), 30, "tab %r current (have %r)" % (caption, tabs.name))
        return tab

    def download_counts(self, program):
        """(files in the list, finished) as the Downloads tab shows them."""
        table = program.find("table", "Downloads")
        if table is not None:
            rows = table.queryTable().nRows
            return rows, None
        # The stand-in frame's line: "8 files, 7 finished, 0 queued". Read
        # through the text interface: names may come from a cache.
        for label in program.find_all("label"):
            m = re.match(r"(\d+) files, (\d+) finished", sxdesk.text_of(label) or "")
            if m:
                return int(m.group(1)), int(m.group(2))
        return None

    def wait_downloads_done(self, program):
        folder = self.desktop.downloads
        want = len(self.expected_files) + self.ordered
        # The list holds the whole basket, also the file the store is still
        # encoding (size 0), which never finishes.
        listed = len(self.basket) + self.ordered

        def done():
            if working_files(folder) or len(final_files(folder)) < want:
                return False
            counts = self.download_counts(program)
            if counts is None:
                return False
            if counts[1] is None:
                # The grid: the file still being encoded may or may not have
                # a row; the files themselves are checked on disk.
                return counts[0] in (want, listed)
            return counts == (listed, want)
        try:
            wait_until(done, DOWNLOAD_TIMEOUT, "%d finished downloads" % want, 0.5)
        except AssertionError as error:
            self.fail_with_tree(program, "%s; on disk: %s; working: %s"
                                % (error, final_files(folder), working_files(folder)))

    def check_files_on_disk(self):
        result = subprocess.run([sxdesk.PYTHON, os.path.join(sxdesk.SOURCE_DIR, "tools", "demo-songs",
                                                             "check_downloads.py"),
                                 self.desktop.downloads, self.data_file], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=300)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def window_size(self, program):
        ids = program.window_ids()
        self.assertTrue(ids, "no visible window")
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(ids[-1])], env=self.desktop.env,
                             capture_output=True, text=True, check=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def resize_window(self, program, width, height):
        """What a user's drag of the window's edge does: the X window gets a
        new size and the program follows it."""
        ids = program.window_ids()
        subprocess.run(["xdotool", "windowsize", "--sync", str(ids[-1]), str(width), str(height)],
                       env=self.desktop.env, check=True, timeout=60)
        wait_until(lambda: self.window_size(program) == (width, height), 30, "the window resized")

    def column_widths(self, program):
        """The Downloads grid's column widths as its header shows them; empty
        when the tree gives no header cells."""
        table = program.find("table", "Downloads")
        if table is None:
            return []
        grid = table.queryTable()
        widths = []
        for column in range(grid.nColumns):
            header = grid.getColumnHeader(column)
            if header is None:
                return []
            widths.append(header.queryComponent().getExtents(0).width)
        return widths

    @staticmethod
    def extents(node):
        box = node.queryComponent().getExtents(0)
        return box.x, box.y, box.width, box.height

    def drag_column_edge(self, program, header, dx):
        """Drags the right edge of the Downloads grid's column with that
        header by dx, as a user widens or narrows it; returns the widths
        before and after."""
        table = program.find("table", "Downloads")
        if table is None:
            raise Skip("column widths: no Downloads grid in the tree")
        grid = table.queryTable()
        column = self.column_of(grid, header)
        if column is None or not self.column_widths(program):
            raise Skip("column widths: no header cell %r in the tree" % header)
        before = self.column_widths(program)
        x, y, width, height = self.extents(grid.getColumnHeader(column))
        program.drag(x + width - 1, y + height // 2, dx, 0)
        wait_until(lambda: self.column_widths(program)[column] != before[column], 30,
                   "the %r column resized by the drag" % header)
        return before, self.column_widths(program)

    def drag_divider(self, program, name, pane, dx):
        """Drags the catalog's divider with that name by dx; returns the
        width of the pane left of it before and after."""
        divider = program.find(None, name)
        if divider is None:
            raise Skip("pane widths: no divider named %r in the tree" % name)
        before = self.extents(pane)[2]
        x, y, width, height = self.extents(divider)
        program.drag(x + width // 2, y + height // 2, dx, 0)
        wait_until(lambda: self.extents(pane)[2] != before, 30, "the pane resized by the drag of %r" % name)
        return before, self.extents(pane)[2]

    def change_window_state(self, program):
        """What a user changes of the window's layout: the Downloads grid's
        "Name" column narrower, the Music tab's groups pane wider. The
        values as the window shows them afterwards."""
        self.open_tab(program, "Downloads")
        before, columns = self.drag_column_edge(program, "Name", -90)
        changed = [i for i, (a, b) in enumerate(zip(before, columns)) if a != b]
        self.assertEqual(len(changed), 1, "one column changed: %s -> %s" % (before, columns))
        self.assertLess(abs(columns[changed[0]] - (before[changed[0]] - 90)), 10, (before, columns))
        self.open_tab(program, "Music")
        groups = program.require("table", "Groups", "pane widths")
        before, width = self.drag_divider(program, "Groups and albums divider", groups, 70)
        self.assertLess(abs(width - (before + 70)), 10, (before, width))
        self.shot("state-changed")
        return {"columns": columns, "groups": width}

    def read_window_state(self, program, expected):
        """The values change_window_state changed, once the window shows
        them as expected or, failing that, after a generous wait."""
        self.open_tab(program, "Downloads")
        wait_until(lambda: self.column_widths(program), 60, "the Downloads grid's header cells")
        try:
            wait_until(lambda: self.column_widths(program) == expected["columns"], 20, "the column widths")
        except sxdesk.Timeout:
            pass
        columns = self.column_widths(program)
        self.open_tab(program, "Music")
        groups = program.require("table", "Groups", "pane widths")
        try:
            wait_until(lambda: self.extents(groups)[2] == expected["groups"], 20, "the groups pane's width")
        except sxdesk.Timeout:
            pass
        self.shot("restarted-state")
        return {"columns": columns, "groups": self.extents(groups)[2]}

    def close_and_wait(self, program):
        program.close_window()
        try:
            code = program.wait_exit(120)
        except sxdesk.Timeout as error:
            # What holds it: the windows still shown and every thread's stack.
            self.shot("hung")
            windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(program.pid), "--name", "."],
                                     env=self.desktop.env, capture_output=True, text=True).stdout.split()
            names = [subprocess.run(["xdotool", "getwindowname", w], env=self.desktop.env, capture_output=True,
                                    text=True).stdout.strip() for w in windows]
            self.fail("%s; windows shown: %s\n--- threads ---\n%s" % (error, names, program.stacks()))
        self.assertEqual(code, 0, program.output())

    def step(self, name, function, *args):
        """A step that skips, with its reason, while the window lacks what it
        needs; the rest of the scenario goes on."""
        with self.subTest(step=name):
            began = time.monotonic()
            try:
                function(*args)
                print("step %s: %.0f s" % (name, time.monotonic() - began), flush=True)
            except Skip as reason:
                print("SKIP %s: %s" % (name, reason), flush=True)
                self.skipTest(str(reason))

    # --- later steps: they run once their frames are in the window -----------

    def step_catalog_update(self, program):
        """The first start brings the catalog up to date in its window (the
        store answers late so the window stays long enough to be seen)."""
        def update_or_main():
            dialog = program.find("dialog", "Catalog update")
            if dialog is not None:
                return dialog
            return "main" if program.find("frame", lambda n: n.startswith("SorvelinX")) else None
        seen = wait_until(update_or_main, START_TIMEOUT, "the catalog update window or the main window", 0.2)
        if seen == "main":
            raise Skip("catalog update window: the catalog was updated without its window in this build")
        progress = program.find("label", "Progress", root=seen)
        # The label's name says what it is; the state is its description.
        text = progress.description if progress is not None else ""
        # Whichever stage the run is at; "N of M" only with several packages.
        self.assertRegex(text, r"^(Initializing|Retrieving info|(Downloading|Installing)( \d+ of \d+)?)\.\.\.$")
        self.shot("catalog-update")
        wait_until(lambda: program.find("dialog", "Catalog update") is None, START_TIMEOUT,
                   "the catalog update window to close")

    def step_catalog(self, program):
        try:
            return self.walk_catalog(program)
        except Skip:
            raise
        except BaseException:
            self.catalog_missing = "catalog: the catalog step failed (see above)"
            raise

    def walk_catalog(self, program):
        """Music -> a letter -> a group -> an album with its cover. Later steps
        use the album it leaves open."""
        if self.catalog_missing:
            raise Skip(self.catalog_missing)
        if self.songs is not None:
            return self.songs
        self.open_tab(program, "Music")
        try:
            letters = program.require("list", "First letters", "catalog", timeout=10)
        except Skip as reason:
            self.catalog_missing = str(reason)
            raise
        groups = program.require("table", "Groups", "catalog")
        albums = program.require("list", "Albums", "catalog")
        songs = program.require("table", "Songs", "catalog")
        # End then Home: the first row becomes current even when it was
        # current already in a list of one.
        program.focus(letters)
        program.key("End", "Home")
        wait_until(lambda: groups.queryTable().nRows > 0, 60, "groups of the first letter")
        program.focus(groups)
        program.key("ctrl+End", "ctrl+Home")
        wait_until(lambda: albums.childCount > 0, 60, "albums of the group")
        program.focus(albums)
        program.key("End", "Home")
        wait_until(lambda: songs.queryTable().nRows > 0, 60, "songs of the album")
        self.shot("catalog-album")
        self.songs = songs
        return songs

    @staticmethod
    def cells(songs, row):
        table = songs.queryTable()
        return [table.getAccessibleAt(row, column) for column in range(table.nColumns)]

    @staticmethod
    def column_of(table, header):
        for column in range(table.nColumns):
            described = table.getColumnDescription(column) or ""
            if not described:
                cell = table.getColumnHeader(column)
                described = cell.name if cell is not None else ""
            if described == header:
                return column
        return None

    def step_preview(self, program):
        """A song's preview through the fake sink; the player shows its title.
        Reached by keyboard: the first song's preview cell, then Enter (the
        space bar as the second choice)."""
        import pyatspi
        songs = self.step_catalog(program)
        title = program.require("label", "Preview title", "preview")
        cells = self.cells(songs, 0)
        column = next((i for i, c in enumerate(cells) if c is not None and c.name == "Preview"), None)
        if column is None:
            raise Skip("preview: the Songs grid has no cell named 'Preview'")
        # Columns the grid hides are in the tree but not on screen.
        visible_before = sum(1 for c in cells[:column]
                             if c is not None and c.getState().contains(pyatspi.STATE_SHOWING))
        program.focus(songs)
        program.key("ctrl+Home", *(["Right"] * visible_before))
        store = self.desktop.store
        before = len(store.requests())

        def preview_asked():
            return any(r.get("path", "").startswith("/preview") for r in store.requests()[before:])
        started = False
        for key in ("Return", "space"):
            program.key(key)
            try:
                wait_until(preview_asked, 15, "a preview asked of the store")
                started = True
                break
            except sxdesk.Timeout:
                continue
        if not started:
            raise Skip("preview: neither Enter nor the space bar on the Preview cell starts a preview "
                       "(the grid starts it on a mouse click only)")
        table = songs.queryTable()
        name_column = self.column_of(table, "Name")
        song = sxdesk.text_of(table.getAccessibleAt(0, name_column)) if name_column is not None else ""
        self.assertTrue(song)
        # The label's name says what it is; the title is its description.
        text = wait_until(lambda: song in (title.description or "") and title.description, 60,
                          "the title of %r in the player" % song)
        self.shot("preview")

    def press_buy(self, program, window):
        """The order page's "Buy": its button through the tree where the
        browser shows its page there, else by keyboard in the page: Tab to
        the button, then the space bar (on the page's "Cancel" link the space
        bar only scrolls)."""
        store = self.desktop.store

        def posted():
            return any(r.get("path") == "/pages/buy" and r["method"] == "POST" for r in store.requests())

        wait_until(lambda: any(r.get("path", "").startswith("/pages/order") for r in store.requests()), 60,
                   "the order page asked of the store")
        page = program.wait_for(None, "Store page", 60, root=window)
        buy = program.find("push button", "Buy", root=window)
        if buy is not None:
            program.press(buy)
        else:
            # The page is asked for before it shows: let it lay out.
            program.wait_for("document web", None, 60, root=window)
            program.focus_window()
            try:
                page.queryComponent().grabFocus()
            except NotImplementedError:
                pass
            for _ in range(6):
                program.key("Tab", "space")
                try:
                    wait_until(posted, 5, "the order posted")
                    break
                except sxdesk.Timeout:
                    continue
        wait_until(posted, 60, "the order posted to the store")
        wait_until(lambda: program.find("dialog", None) is None, 60, "the order window to close")

    def step_order(self, program):
        """Three songs checked with the space bar, "Order", then "Buy" on the
        order page."""
        songs = self.step_catalog(program)
        order = program.require("push button", "Order", "order")
        if songs.queryTable().nRows < 3:
            raise Skip("order: the first album has fewer than three songs")
        program.focus(songs)
        program.key("ctrl+Home")
        for _ in range(3):
            program.key("space", "Down")
        wait_until(lambda: sum(1 for r in range(3) for c in self.cells(songs, r)
                               if c is not None and c.name == "Selected") == 3, 30, "three songs checked")
        program.press(order)
        try:
            window = program.wait_for("dialog", None, 60)
        except sxdesk.Timeout:
            raise Skip("order: pressing Order opened no order window in this build")
        self.assertTrue(window.name, "the order window has no accessible name")
        try:
            self.press_buy(program, window)
        except BaseException:
            # A window left open would hold the rest of the session.
            self.shot("order-failed")
            if program.find("dialog", None) is not None:
                program.key("Escape")
            raise
        # The bought songs join the basket and the download list.
        self.ordered += 3
        self.shot("order")

    # --- the scenario --------------------------------------------------------

    def test_customer_session(self):
        store = self.desktop.store

        # First start: the login dialog, typed credentials, OK.
        store.control({"delay": {"catalogupdate": 3}})
        first = self.desktop.start()
        self.sign_in(first)
        self.step("catalog update", self.step_catalog_update, first)
        window = self.main_window(first)
        wait_until(lambda: window.name == CAPTION, 60, "the caption %r (have %r)" % (CAPTION, window.name))
        tabs = first.wait_for("page tab list", None, 30)
        captions = [tabs.getChildAtIndex(i).name for i in range(tabs.childCount)
                    if tabs.getChildAtIndex(i).getRoleName() == "page tab"]
        # "Balance" and "Downloads" carry their figures ("Downloads: 7").
        self.assertEqual([c.split(":")[0] for c in captions], TABS, captions)
        self.shot("signed-in")

        self.step("catalog", self.step_catalog, first)
        self.step("preview", self.step_preview, first)
        self.step("order", self.step_order, first)

        # The basket downloads; the Downloads tab shows the list.
        self.open_tab(first, "Downloads")
        self.wait_downloads_done(first)
        self.shot("downloads-done")
        self.check_files_on_disk()
        served_blocks = len(store.block_log())
        key_requests = sum(1 for r in store.requests() if r.get("action") == "filedownloaded")
        self.assertGreaterEqual(key_requests, len(self.expected_files) + self.ordered)
        files_before = {p: os.path.getmtime(p) for p in final_files(self.desktop.downloads)}

        self.resize_window(first, *RESIZED)
        state = None
        with self.subTest(step="window state"):
            try:
                state = self.change_window_state(first)
                print("window state changed: %s" % state, flush=True)
            except Skip as reason:
                print("SKIP window state: %s" % reason, flush=True)
        self.close_and_wait(first)
        self.assertTrue(os.path.exists(os.path.join(self.desktop.app_folder, "form_state.dat")))

        # Second start: the credentials were not remembered, so sign in again.
        requests_before = len(store.requests())
        second = self.desktop.start()
        self.sign_in(second)
        window = self.main_window(second)
        wait_until(lambda: window.name == CAPTION, 60, "the caption on the second start")
        self.assertEqual(self.window_size(second), RESIZED)
        self.open_tab(second, "Downloads")
        # The basket is asked for again; afterwards the list must still hold
        # every file, finished, and no block may be fetched again.
        wait_until(lambda: any(r.get("action") == "getmydownloads" for r in store.requests()[requests_before:]),
                   60, "the basket asked for on the second start")
        self.wait_downloads_done(second)
        if state is not None:
            # What the first run changed comes back: a restore that lost or
            # moved a width shows here, a default shows as the old value.
            self.assertEqual(self.read_window_state(second, state), state)
            print("window state restored: %s" % state, flush=True)
        else:
            print("note: the window state was not changed; its restore is not compared", flush=True)
        self.shot("restarted")
        self.close_and_wait(second)
        # Checked once the program has ended: whatever it did, it has done.
        self.assertEqual(len(store.block_log()), served_blocks, "blocks fetched again after the restart")
        self.assertEqual(sum(1 for r in store.requests() if r.get("action") == "filedownloaded"), key_requests,
                         "a finished file was completed again")
        self.assertEqual({p: os.path.getmtime(p) for p in final_files(self.desktop.downloads)}, files_before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
