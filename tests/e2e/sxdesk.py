"""Drives the real desktop program `sorvelinx` from outside, as a customer
would, through the accessibility tree.

A `Desktop` is one private world for the program: a temporary home folder
(HOME, XDG_*), an Xvfb display, a private D-Bus session bus (the AT-SPI bus
is started on it), and the demo store on a free port of 127.0.0.1. Everything
it starts it stops again, also when a test fails. `Program` is one run of
`sorvelinx` in it.

Widgets are found by accessible role and name (`find`, `wait_for`), never by
pixel coordinates. Input is real: AT-SPI actions ("press", "click") on the
widget, and keys typed by xdotool into the focused widget.

Standard library, python3-pyatspi (imported only once the private buses
exist: it connects to the bus of the environment on first use), xdotool,
imagemagick's `import`, Xvfb and dbus-daemon.
"""

import base64
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PYTHON = "/usr/bin/python3"
SCREEN = "1280x1024x24"
APP_NAME = "SorvelinX"


class Skip(Exception):
    """A step needs a widget that this build of the program does not have."""


class Timeout(AssertionError):
    pass


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls predicate until it gives a true value, which is returned; fails
    after timeout seconds naming what was awaited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def _kill_group(process, grace=10):
    """Stops a process started with its own session, with its children."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


def encode_credentials(login, password):
    """The settings file's Credentials value, as the program writes it."""
    return base64.b64encode(zlib.compress(("%s\t%s" % (login, password)).encode("utf-16-le"))).decode("ascii")


# --------------------------------------------------------------------------
# The demo store


class DemoStore:
    """tools/demo-store on a free port; stops when its standard input closes,
    so it never outlives us."""

    def __init__(self, data_file=None, log_path=None):
        args = [PYTHON, os.path.join(SOURCE_DIR, "tools", "demo-store", "demo_store.py"), "--port", "0",
                "--exit-on-stdin-eof"]
        if data_file:
            args += ["--data", data_file]
        self._log = open(log_path or os.devnull, "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._log,
                                        start_new_session=True)
        line = self.process.stdout.readline().decode("ascii", "replace").split()
        if len(line) != 2 or line[0] != "PORT":
            self.stop()
            raise RuntimeError("the demo store did not start (%r)" % line)
        self.port = int(line[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get_json(self, path):
        with urllib.request.urlopen(self.url(path), timeout=60) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def control(self, config):
        request = urllib.request.Request(self.url("/_control/config"), data=json.dumps(config).encode("utf-8"),
                                         method="POST")
        with urllib.request.urlopen(request, timeout=60) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def requests(self):
        """Every request received, in order."""
        return self.get_json("/_control/requests")

    def block_log(self):
        """The file blocks served: {"id", "start", "end", "session", "outcome"}."""
        return self.get_json("/fileserver/log")

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                _kill_group(self.process)
        self._log.close()


def demo_songs(out_dir):
    """The demo's songs (made once, then cached) and their data description."""
    subprocess.run([PYTHON, os.path.join(SOURCE_DIR, "tools", "demo-songs", "make_demo.py"), "--out", out_dir,
                    "--quiet"], check=True, stdin=subprocess.DEVNULL)
    return os.path.join(out_dir, "demo-data.json")


# --------------------------------------------------------------------------
# X11: the close button's message, without a window manager


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_close_request(display, window_id):
    """Sends WM_DELETE_WINDOW to a top-level window: what a window manager
    does when the user presses the title bar's close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode("ascii"))
    if not dpy:
        raise RuntimeError("cannot open display %s" % display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window_id
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# --------------------------------------------------------------------------
# The world the program runs in


class Desktop:
    """Temporary home, Xvfb, private session bus with AT-SPI, demo store."""

    def __init__(self, binary, store_data=None, keep=False, artifacts=None):
        self.binary = binary
        self.root = tempfile.mkdtemp(prefix="sx-e2e-")
        self.keep = keep
        self.artifacts = artifacts or os.path.join(self.root, "artifacts")
        os.makedirs(self.artifacts, exist_ok=True)
        self.home = os.path.join(self.root, "home")
        self.downloads = os.path.join(self.root, "Music", "SorvelinX") + os.sep
        self.env = dict(os.environ)
        runtime = os.path.join(self.root, "run")
        for folder in (self.home, runtime, self.downloads):
            os.makedirs(folder, mode=0o700, exist_ok=True)
        self.env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "QT_QPA_PLATFORM": "xcb",
            "QT_ACCESSIBILITY": "1",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "NO_AT_BRIDGE": "0",
            "LC_ALL": "C.UTF-8",
        })
        for name in ("WAYLAND_DISPLAY", "SESSION_MANAGER", "AT_SPI_BUS_ADDRESS"):
            self.env.pop(name, None)
        self.app_folder = os.path.join(self.env["XDG_DATA_HOME"], APP_NAME)
        self._xvfb = self._bus = self._atspi = None
        self.store = None
        self.programs = []
        try:
            self._start_display()
            self._start_bus()
            self.store = DemoStore(store_data, os.path.join(self.artifacts, "store.log"))
        except BaseException:
            self.close()
            raise

    # The display and the buses

    def _start_display(self):
        read_fd, write_fd = os.pipe()
        self._xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN, "-nolisten",
                                       "tcp", "-noreset"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        self._bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=self.env, start_new_session=True)
        address = self._bus.stdout.readline().decode("ascii").strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # The accessibility bus and its registry, ours to stop.
        self._atspi = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       env=self.env, start_new_session=True)
        # pyatspi talks to the bus of this process's environment, the one it
        # saw first: one Desktop at a time per process for the tree.
        if "pyatspi" in sys.modules:
            raise RuntimeError("the accessibility tree is bound to an earlier Desktop's bus")
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            os.environ[name] = self.env[name]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        wait_until(self._bus_has_a11y, 30, "the accessibility bus")

    def _bus_has_a11y(self):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                 "org.a11y.Bus.GetAddress"], env=self.env, capture_output=True, text=True)
        return result.returncode == 0 and "unix:" in result.stdout

    # Settings

    def write_settings(self, login=None, password=None, extra=None):
        """The settings file the login dialog reads: this store, the download
        folder under our temporary root; credentials only when given."""
        os.makedirs(self.app_folder, exist_ok=True)
        lines = ["DownloadFolder=" + self.downloads, "Host=127.0.0.1", "Port=%d" % self.store.port]
        if login is not None:
            lines.append("Credentials=" + encode_credentials(login, password))
        for key, value in (extra or {}).items():
            lines.append("%s=%s" % (key, value))
        with open(os.path.join(self.app_folder, "settings.txt"), "w", encoding="utf-8", newline="") as f:
            f.write("".join(line + "\r\n" for line in lines))

    # Programs

    def start(self, *args, extra_env=None):
        program = Program(self, list(args), extra_env or {})
        self.programs.append(program)
        return program

    def screenshot(self, name):
        """The whole screen as artifacts/<name>.png; returns the path."""
        path = os.path.join(self.artifacts, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=False, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return path

    def close(self):
        for program in self.programs:
            program.kill()
        if self.store:
            self.store.stop()
        for process in (self._atspi, self._bus, self._xvfb):
            _kill_group(process)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Program:
    """One run of sorvelinx in a Desktop."""

    def __init__(self, desktop, args, extra_env):
        self.desktop = desktop
        env = dict(desktop.env)
        env.update(extra_env)
        index = len(desktop.programs) + 1
        self.output_path = os.path.join(desktop.artifacts, "sorvelinx-%d.out" % index)
        self._output = open(self.output_path, "wb")
        self.process = subprocess.Popen([desktop.binary] + args, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self._output, stderr=subprocess.STDOUT, start_new_session=True)
        self._app = None

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def output(self):
        with open(self.output_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    # The accessibility tree

    def app(self, timeout=60):
        """The program's accessible application (found by process id)."""
        import pyatspi

        def find():
            if not self.running():
                raise AssertionError("sorvelinx ended with %s:\n%s" % (self.process.returncode, self.output()))
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == self.pid:
                        return app
                except Exception:  # an application going away while we look
                    continue
            return None

        if self._app is None:
            self._app = wait_until(find, timeout, "sorvelinx in the accessibility tree", 0.25)
        return self._app

    def find(self, role=None, name=None, root=None, showing=True):
        """The first widget (depth first) with the role ("push button",
        "label", ...) and the accessible name; None when there is none."""
        found = self.find_all(role, name, root, showing, first=True)
        return found[0] if found else None

    def find_all(self, role=None, name=None, root=None, showing=True, first=False):
        import pyatspi
        out = []

        def visit(node, depth):
            if node is None or depth > 60:
                return
            try:
                shown = node.getState().contains(pyatspi.STATE_SHOWING)
                if showing and depth > 0 and not shown:
                    return  # nothing under a hidden widget (another tab's page) shows either
                ok = ((role is None or node.getRoleName() == role)
                      and (name is None or (name(node.name) if callable(name) else node.name == name)))
                if ok and (shown or not showing):
                    out.append(node)
                    if first:
                        return
                count = node.childCount
            except Exception:  # the widget went away under us
                return
            for i in range(count):
                if first and out:
                    return
                try:
                    child = node.getChildAtIndex(i)
                except Exception:
                    continue
                visit(child, depth + 1)

        visit(root if root is not None else self.app(), 0)
        return out

    def wait_for(self, role=None, name=None, timeout=60, root=None):
        """Polls the tree until the widget shows."""
        what = "%s %r" % (role or "widget", name)
        return wait_until(lambda: self.find(role, name, root), timeout, what, 0.25)

    def wait_text(self, node_getter, predicate, timeout, what):
        """Polls a widget's text until predicate(text) holds; returns the text."""
        def check():
            node = node_getter()
            text = text_of(node) if node is not None else None
            return text if text is not None and predicate(text) else None
        return wait_until(check, timeout, what, 0.25)

    def require(self, role, name, step, timeout=20):
        """The widget the step needs, or Skip when this build lacks it."""
        try:
            return self.wait_for(role, name, timeout)
        except Timeout:
            raise Skip("%s: no %s named %r in the window yet" % (step, role, name))

    def dump(self, root=None, limit=4000):
        """The tree as indented text (for failure messages)."""
        lines = []

        def visit(node, depth):
            if node is None or len(lines) > limit:
                return
            try:
                lines.append("%s%s %r" % ("  " * depth, node.getRoleName(), node.name))
                for i in range(node.childCount):
                    visit(node.getChildAtIndex(i), depth + 1)
            except Exception:
                return

        visit(root if root is not None else self.app(), 0)
        return "\n".join(lines)

    # Input

    def press(self, node):
        """The widget's own action: "press" for buttons, "click"/"activate"
        otherwise (what a screen reader user triggers)."""
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        for wanted in ("press", "click", "activate", "Press", "SetFocus"):
            if wanted in names:
                action.doAction(names.index(wanted))
                return
        raise AssertionError("%r has no press action (it has %s)" % (node.name, names))

    def focus(self, node, timeout=20, max_tabs=300):
        """Keyboard focus to the widget: the tree's own request where the
        widget takes it (edits, buttons), else the Tab key pressed until the
        focus arrives, as a keyboard user reaches it."""
        import pyatspi

        def focused():
            return node.getState().contains(pyatspi.STATE_FOCUSED)

        self.focus_window()
        try:
            if node.queryComponent().grabFocus():
                wait_until(focused, timeout, "focus on %r" % node.name)
                return
        except (NotImplementedError, Timeout):
            pass
        for _ in range(max_tabs):
            if focused():
                return
            # Grids take Tab from cell to cell before they let the focus go.
            self.key("Tab")
            try:
                wait_until(focused, 0.15, "focus", 0.03)
                return
            except Timeout:
                continue
        raise Timeout("%r not reached by the Tab key in %d presses" % (node.name, max_tabs))

    def window_ids(self):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid)], env=self.desktop.env,
                                capture_output=True, text=True)
        return [int(w) for w in result.stdout.split()]

    def focus_window(self):
        """X input focus to the program's visible window (there is no window
        manager to give it)."""
        ids = self.window_ids()
        if ids:
            subprocess.run(["xdotool", "windowfocus", "--sync", str(ids[-1])], env=self.desktop.env,
                           capture_output=True, timeout=30)

    def type_text(self, node, text):
        """Focuses the widget and types the text key by key."""
        self.focus(node)
        self.key("ctrl+a", "BackSpace")
        subprocess.run(["xdotool", "type", "--delay", "20", "--", text], env=self.desktop.env, check=True,
                       timeout=60)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "20"] + list(keys), env=self.desktop.env, check=True,
                       timeout=60)

    def drag(self, x, y, dx, dy, steps=5):
        """A left-button drag from the screen point (x, y) by (dx, dy), in
        steps as a hand moves: what a user does to a divider or to a column's
        edge."""
        self.focus_window()
        command = ["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"]
        for i in range(1, steps + 1):
            command += ["mousemove", "--sync", str(x + dx * i // steps), str(y + dy * i // steps)]
        command += ["mouseup", "1"]
        subprocess.run(command, env=self.desktop.env, check=True, timeout=60)

    def close_window(self, title_prefix=APP_NAME):
        """The main window's close button: WM_DELETE_WINDOW to it. Only to
        it: xdotool's search matches any of its conditions unless told --all,
        and closing a dialog of the program as well would hide from the test
        a dialog that holds the window open."""
        result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid), "--name",
                                 "^" + title_prefix], env=self.desktop.env, capture_output=True, text=True)
        ids = [int(w) for w in result.stdout.split()]
        if not ids:
            raise AssertionError("no window of sorvelinx to close")
        for window in ids:
            send_close_request(self.desktop.display, window)

    def wait_exit(self, timeout=120):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("sorvelinx did not end within %d s" % timeout)

    def stacks(self):
        """Every thread's stack of the running program (to say why it hangs)."""
        try:
            result = subprocess.run(["gdb", "-p", str(self.pid), "-batch", "-ex", "thread apply all bt 25"],
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
            return result.stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            return "(no stacks: %s)" % error

    def kill(self, sig=signal.SIGKILL):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, sig)
            except ProcessLookupError:
                pass
            if sig == signal.SIGKILL:
                self.process.wait()
        if self.process.poll() is not None and not self._output.closed:
            self._output.close()


def text_of(node):
    """A label's or an edit's text (the Text interface), else its name."""
    try:
        text = node.queryText()
        return text.getText(0, text.characterCount)
    except NotImplementedError:
        return node.name
    except Exception:
        return node.name
