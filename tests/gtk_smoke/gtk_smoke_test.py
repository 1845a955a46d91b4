#!/usr/bin/env python3
"""The real GTK window under a private Xvfb server, driven through
WebKitWebDriver: the packaged page lists a SQLite connection seeded with
cvcall, connects, runs statements whose effect is read back from the file
and from the grid, leaves a grid edit unsaved (the window's close button
lets the page ask first: Cancel keeps it, and the page saves it), leaves
a New connection form half filled (the close asks, naming the form, and
Cancel keeps it), and then closes with a transaction open: the question comes up on the window's close
button, Cancel keeps the window, and Quit from the menu with "Roll back and
close" rolls back and ends the program. A second start on the same data
(over a private session bus) raises the running window and opens none.
On the way it checks that the menu bar takes the page's theme, and prints
the time from Run to the first painted rows of a 5,000-row select (a
figure to read, not a limit).

Usage: gtk_smoke_test.py CORVALITH CVCALL ARTIFACT_DIR
Screenshots go to ARTIFACT_DIR. A missing tool skips (exit 77), or fails
when CI=true."""

import base64
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CORVALITH, CVCALL, ARTIFACTS = sys.argv[1:4] if len(sys.argv) == 4 else (None, None, None)
TOOLS = {"Xvfb": "xvfb", "dbus-daemon": "dbus-daemon", "WebKitWebDriver": "webkit2gtk-driver", "sqlite3": "sqlite3",
         "import": "imagemagick", "xdotool": "xdotool"}
HERE = os.path.dirname(os.path.abspath(__file__))
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ESCAPE_KEY = "\ue00c"
DELETE_KEY = "\ue017"
ENTER_KEY = "\ue007"
F2_KEY = "\ue032"
F10_KEY = "\ue03a"
SHIFT_KEY = "\ue008"
CONTROL_KEY = "\ue009"
CONNECTION = "Smoke file"


class Failure(Exception):
    pass


def missing_tools():
    return [f"{tool} (Debian package {pkg})" for tool, pkg in TOOLS.items() if not shutil.which(tool)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, check, timeout=20.0, step=0.2):
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(step)


class Xvfb:
    def __init__(self):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24",
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class WebDriver:
    """Speaks the W3C WebDriver protocol to WebKitWebDriver."""

    def __init__(self, env, log):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=log, stderr=log)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        wait_until("WebKitWebDriver", self._ready, 20)

    def _ready(self):
        try:
            return self.request("GET", "/status").get("ready") is not None
        except (OSError, Failure):
            return False

    def request(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as e:
            raise Failure(f"{method} {path}: {e.read().decode(errors='replace')}") from None

    def start(self, binary, timeout=120):
        options = {"binary": binary, "args": ["--automation"]}
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": options}}}, timeout=timeout)
        self.session = value["sessionId"]

    def call(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def script(self, body, *args):
        return self.call("POST", "/execute/sync", {"script": body, "args": list(args)})

    def find(self, using, value):
        return self.call("POST", "/element", {"using": using, "value": value})[ELEMENT]

    def click(self, using, value):
        self.call("POST", f"/element/{self.find(using, value)}/click", {})

    def keys(self, *strokes):
        """Types to the focused element; a stroke is one key, or a tuple of
        keys held together."""
        actions = []
        for stroke in strokes:
            held = stroke if isinstance(stroke, tuple) else (stroke,)
            actions += [{"type": "keyDown", "value": k} for k in held]
            actions += [{"type": "keyUp", "value": k} for k in reversed(held)]
        self.call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", "/screenshot")))

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, Failure):
                pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def press_close_button(display, window):
    """What a window manager sends when the close button is pressed."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open the display " + display)
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.xclient.l[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


class SessionBus:
    """A private session bus that starts no services: the window's one-window
    name lives on it, and nothing else answers there."""

    def __init__(self, home):
        conf = os.path.join(home, "bus.conf")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={home}</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise Failure("the private session bus did not start")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Smoke:
    def __init__(self, home):
        self.home = home
        self.db = os.path.join(home, "smoke.db")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "NO_AT_BRIDGE": "1",
            "NO_COLOR": "1",
            "ASAN_OPTIONS": "detect_leaks=0",
            "UBSAN_OPTIONS": "print_stacktrace=1:suppressions=" + os.path.join(HERE, "ubsan.supp"),
        }
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.log_path = os.path.join(ARTIFACTS, "gtk_smoke.log")
        self.passed = 0
        self.failed = 0
        self.xvfb = None
        self.driver = None

    def sqlite(self, sql):
        return subprocess.run(["sqlite3", self.db, sql], check=True, capture_output=True,
                              text=True).stdout.strip()

    def seed(self):
        """The connection is saved by cvcall into the data folder the window uses."""
        self.sqlite("pragma user_version = 1;")
        data_dir = os.path.join(self.env["XDG_DATA_HOME"], "app.corvalith.desktop")
        draft = {"name": CONNECTION, "folder_id": None, "environment": "Local", "favorite": False,
                 "config": {"engine": "sqlite", "host": "", "port": 0, "database": self.db,
                            "username": "", "ssl_mode": "disable", "connect_timeout_secs": 10},
                 "password": {"action": "keep"}, "ssh_secrets": []}
        line = json.dumps({"command": "save_connection", "args": {"draft": draft}})
        out = subprocess.run([CVCALL, "--data-dir", data_dir, "--memory-secrets"], input=line + "\n",
                             capture_output=True, text=True, timeout=60, env=self.env)
        reply = json.loads(out.stdout.splitlines()[0]) if out.stdout else None
        if not reply or not reply.get("ok"):
            raise Failure(f"cvcall did not save the connection: {out.stdout} {out.stderr}")

    def shot(self, name):
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root",
                        os.path.join(ARTIFACTS, name + ".png")], check=False, timeout=30)

    def step(self, name, fn):
        if self.failed:
            return
        try:
            fn()
            self.passed += 1
            print(f"ok   {name}", flush=True)
        except Exception as e:  # every failure is reported the same way
            self.failed += 1
            print(f"FAIL {name}\n     {e}", flush=True)
            try:
                self.shot("gtk_smoke-failed")
                text = self.driver.script("return document.body.innerText") if self.driver else ""
                print("     page: " + " ".join(str(text).split())[:600], flush=True)
            except Exception:
                pass

    # Helpers on the page.

    def page_error(self):
        return self.driver.script(
            "return [...document.querySelectorAll('.error-view')].map(e => e.innerText).join(' | ')")

    def wait_page(self, what, condition, timeout=20):
        def check():
            if self.driver.script(f"return !!({condition})"):
                return True
            error = self.page_error()
            if error:
                raise Failure(f"the page shows an error while waiting for {what}: {error}")
            return False
        wait_until(what, check, timeout)

    def visible_editor(self):
        found = self.driver.script(
            "return [...document.querySelectorAll('.cm-content')].find(e => e.offsetParent !== null) || null")
        if not found:
            raise Failure("no editor is shown")
        return found[ELEMENT]

    def run_sql(self, sql, button="Run"):
        """Types the statement; clicks the button unless it is None."""
        editor = self.visible_editor()
        self.driver.call("POST", f"/element/{editor}/click", {})
        # Escape closes the completion list.
        self.driver.keys((CONTROL_KEY, "a"), DELETE_KEY, *sql, ESCAPE_KEY)
        typed = self.driver.script("return arguments[0].innerText", {ELEMENT: editor})
        if " ".join(typed.split()) != sql:
            raise Failure(f"the editor holds {typed!r}, not {sql!r}")
        if button:
            self.driver.click("xpath", f"//button[normalize-space(.)='{button}']")

    # The windows of the program on the display, by title.

    def windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Corvalith$"],
                             env={**self.env, "DISPLAY": self.xvfb.display}, capture_output=True, text=True)
        return [int(w) for w in out.stdout.split()]

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env={**self.env, "DISPLAY": self.xvfb.display}, check=True,
                       timeout=30)

    def pid_of(self, window):
        out = subprocess.run(["xdotool", "getwindowpid", str(window)],
                             env={**self.env, "DISPLAY": self.xvfb.display}, capture_output=True, text=True)
        return int(out.stdout.strip()) if out.stdout.strip() else None

    # The steps.

    def run(self):
        self.seed()
        self.bus = SessionBus(self.home)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.xvfb = Xvfb()
        self.env["DISPLAY"] = self.xvfb.display
        self.log = open(self.log_path, "w")
        self.driver = WebDriver(self.env, self.log)
        try:
            self.step("the window opens under WebDriver", lambda: self.driver.start(CORVALITH))
            self.step("the packaged page lists the seeded connection", self.lists_connection)
            self.step("a second start on the same data raises the window and opens no second one",
                      self.second_start_raises)
            self.step("a start from another session or in browser mode on the same data says it is in use, "
                      "ends and leaves the data as it was", self.other_start_refused)
            self.step("the menu bar takes the colours of the page's theme", self.menu_follows_theme)
            self.step("a script writes to the file and a select fills the grid", self.runs_queries)
            self.step("the close button asks while a grid edit is unsaved; Cancel keeps it and the page saves it",
                      self.unsaved_edit_asks)
            self.step("the close button asks while a connection form is half filled; Cancel keeps the form",
                      self.held_form_asks)
            self.step("the close button asks while a transaction is open; Cancel keeps it", self.close_cancelled)
            self.step("Quit from the menu rolls back and closes", self.quit_rolls_back)
        finally:
            self.driver.stop()
            self.xvfb.stop()
            self.bus.stop()
            self.log.close()
        if self.failed:
            with open(self.log_path) as f:
                print("log:\n" + "".join(f.readlines()[-30:]))
        print(f"screenshots in {ARTIFACTS}")
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed else 0

    def lists_connection(self):
        url = self.driver.call("GET", "/url")
        if not url.startswith("corvalith://app/"):
            raise Failure(f"the window shows {url}")
        self.wait_page("the connection list",
                       f"document.querySelector('.conn-list') && "
                       f"document.querySelector('.conn-list').innerText.includes('{CONNECTION}')")
        mode = self.driver.script("return window.corvalith && window.corvalith.mode")
        if mode == "browser":
            raise Failure("the page runs with the bridge of browser mode")

    def second_start_raises(self):
        before = self.windows()
        second = subprocess.run([CORVALITH], env=self.env, capture_output=True, text=True, timeout=60)
        if second.returncode != 0:
            raise Failure(f"the second start ended with {second.returncode}: {second.stderr[-500:]}")
        if "already running" not in second.stderr:
            raise Failure(f"the second start said nothing of the running window: {second.stderr[-500:]}")
        time.sleep(1)
        if self.windows() != before:
            raise Failure(f"windows before {before}, after {self.windows()}")
        with open(self.log_path) as f:
            if "a second start asked for the window" not in f.read():
                raise Failure("the running window was not asked to come to the front")

    def data_folder_state(self):
        """Every file of the data folder with its size and time, the lock aside."""
        folder = os.path.join(self.env["XDG_DATA_HOME"], "app.corvalith.desktop")
        state = {}
        for root, _, files in os.walk(folder):
            for name in files:
                if name == "instance.lock":
                    continue
                path = os.path.join(root, name)
                st = os.stat(path)
                state[os.path.relpath(path, folder)] = (st.st_size, st.st_mtime_ns)
        return state

    def other_start_refused(self):
        busy = "already running on this data folder, in another session or in browser mode"
        before = self.data_folder_state()
        main = self.windows()
        # Browser mode reaches no window: it says so and ends at once.
        served = subprocess.run([CORVALITH, "--serve"], env=self.env, capture_output=True, text=True, timeout=60)
        if served.returncode == 0 or busy not in served.stderr:
            raise Failure(f"browser mode on the same data: {served.returncode} {served.stderr[-500:]}")
        # A window on a bus the running one is not on: a message, and no page.
        other = SessionBus(os.path.join(self.home, "run"))
        try:
            proc = subprocess.Popen([CORVALITH], env={**self.env, "DBUS_SESSION_BUS_ADDRESS": other.address},
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            wait_until("the message of the second start", lambda: len(self.windows()) > len(main), 60)
            [dialog] = [w for w in self.windows() if w not in main]
            self.shot("gtk_smoke-data-folder-busy")
            press_close_button(self.xvfb.display, dialog)
            try:
                _, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise Failure("the second start did not end after its message")
            if proc.returncode == 0 or busy not in err:
                raise Failure(f"the second window's start: {proc.returncode} {err[-500:]}")
        finally:
            other.stop()
        if self.windows() != main:
            raise Failure(f"windows before {main}, after {self.windows()}")
        after = self.data_folder_state()
        if after != before:
            changed = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
            raise Failure(f"the refused starts changed the data folder: {changed}")

    def menu_colour(self):
        """The colour of the menu bar beside its last item, as ImageMagick names it."""
        [main] = self.windows()
        x, y, width, _ = self.geometry(main)
        out = subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", "-crop",
                              f"1x1+{x + width - 40}+{y + 10}", "-format", "%[hex:p{0,0}]", "info:"],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.strip()[:6].lower()

    def menu_follows_theme(self):
        # The page's colours of the menu bar: --bg-side of the dark and light themes.
        def near(found, wanted):
            # The toolkit may blend its own shading over the colour by a few steps.
            return len(found) == 6 and all(abs(int(found[i:i + 2], 16) - int(wanted[i:i + 2], 16)) <= 8 for i in (0, 2, 4))
        for theme, colour in (("light", "eeeff1"), ("dark", "202328")):
            self.driver.script(f"document.documentElement.dataset.theme = '{theme}'")
            try:
                wait_until(f"the {theme} menu bar", lambda: near(self.menu_colour(), colour), 10)
            except Failure:
                raise Failure(f"the menu bar is #{self.menu_colour()} with the {theme} page, not #{colour}") from None
            self.shot(f"gtk_smoke-menu-{theme}")

    def first_rows_timing(self):
        """Run → the first row of a new result painted, and the core's own time of its first page."""
        self.driver.script("document.querySelector('.editor-tab .cm-content').focus()")
        self.run_sql("select * from big", button=None)
        timing = self.driver.call("POST", "/execute/async", {"args": [], "script": """
            const done = arguments[0];
            const grid = () => [...document.querySelectorAll('.results .grid')].find((g) => g.offsetParent);
            const first = () => grid() && grid().querySelector('[role=row][aria-rowindex="2"]');
            const old = first();
            const t0 = performance.now();
            [...document.querySelectorAll('button')].find((b) => b.textContent === 'Run' && b.offsetParent).click();
            const check = () => {
              const row = first();
              if (!row || row === old || !row.textContent.includes('row 1')) return false;
              requestAnimationFrame(() => {
                const c = new MessageChannel();
                c.port1.onmessage = () => {
                  const reply = performance.getEntriesByName('cv:run_sql:reply').at(-1);
                  done({ painted: performance.now() - t0, core: reply ? reply.detail.core_ms : null });
                };
                c.port2.postMessage(0);
              });
              return true;
            };
            if (!check()) { const o = new MutationObserver(() => check() && o.disconnect()); o.observe(document.body, { childList: true, subtree: true }); }
        """})
        print(f"     first rows of 5,000 painted {timing['painted']:.0f} ms after Run "
              f"(the core's first page: {timing['core']} ms)", flush=True)

    def emoji_in_colour(self):
        """An emoji from the server is drawn with a colour font in the grid's own font."""
        self.run_sql("select char(128512, 127881) as emoji, char(2344, 2350, 2360, 2381, 2340, 2375) as hindi")
        self.wait_page("the emoji", "[...document.querySelectorAll('.g-cell')].some(c => c.textContent === '\\u{1F600}\\u{1F389}')")
        coloured = self.driver.script("""
            const cell = [...document.querySelectorAll('.g-cell')].find((c) => c.textContent === '\\u{1F600}\\u{1F389}');
            const canvas = document.createElement('canvas');
            canvas.width = 80; canvas.height = 40;
            const ctx = canvas.getContext('2d');
            ctx.font = getComputedStyle(cell).font.replace(/[\\d.]+px/, '28px');
            ctx.fillText('\\u{1F600}', 4, 32);
            const d = ctx.getImageData(0, 0, 80, 40).data;
            let n = 0;
            for (let i = 0; i < d.length; i += 4)
              if (d[i + 3] > 0 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) n++;
            return n;""")
        self.driver.screenshot(os.path.join(ARTIFACTS, "gtk_smoke-emoji.png"))
        if coloured <= 20:
            raise Failure(f"the emoji is drawn without colour ({coloured} coloured pixels): is fonts-noto-color-emoji installed?")

    def runs_queries(self):
        connected = ("document.body.innerText.includes('SQLite 3.') && "
                     "!document.body.innerText.includes('Connect from the connection list')")
        # The list is drawn again as the page's first calls return, which can
        # swallow a click that lands in between; a second one is harmless.
        for attempt in range(3):
            self.driver.click("css selector", f"[aria-label='{CONNECTION}, Local'] .conn-actions button.primary")
            try:
                self.wait_page("the connection", connected, 10)
                break
            except Failure:
                if attempt == 2:
                    raise
        self.driver.click("xpath", "//button[normalize-space(.)='New query']")
        self.wait_page("the editor", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")
        # Run takes the statement at the cursor, Run all the script.
        self.run_sql("create table smoke(x int); insert into smoke values (42)", "Run all")
        wait_until("the row in the file", lambda: self._rows() == "42")
        self.run_sql("select x * 2 as doubled from smoke")
        self.wait_page("the grid", "[...document.querySelectorAll('.g-cell')].some(c => c.textContent === '84')")
        self.sqlite("create table big as with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
                    "select i, 'row ' || i as name, i * 0.5 as half from n")
        for _ in range(3):
            self.first_rows_timing()
        self.emoji_in_colour()
        self.driver.screenshot(os.path.join(ARTIFACTS, "gtk_smoke-page.png"))
        self.shot("gtk_smoke-window")

    def _rows(self):
        try:
            return self.sqlite("select group_concat(x) from (select x from smoke order by x)")
        except subprocess.CalledProcessError:
            return None  # the table is not there yet, or the file is locked

    def open_transaction(self):
        self.driver.click("xpath", "//*[@aria-label='Transaction']//button[normalize-space(.)='Begin']")
        self.wait_page("the open transaction", "document.querySelector('.tx-state.tx-open')")
        self.run_sql("insert into smoke values (7)")
        # Uncommitted rows stay in the journal until the transaction ends.
        wait_until("the uncommitted insert", lambda: os.path.exists(self.db + "-journal")
                   or os.path.exists(self.db + "-wal"))

    def wait_dialog(self, main, menu=None):
        found = wait_until("the close question", lambda: [w for w in self.windows() if w not in (main, menu)], 10)
        return found[0]

    def geometry(self, window):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(window)],
                             env={**self.env, "DISPLAY": self.xvfb.display}, capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def choose_quit(self, main):
        """Opens the first menu with the mouse and picks its last item,
        Quit. Without a window manager the keyboard cannot reach a menu."""
        self.xdotool("mousemove", "--window", str(main), "30", "11", "click", "1")
        menu = wait_until("the menu", lambda: [w for w in self.windows() if w != main], 10)[0]
        time.sleep(0.3)  # placed and drawn
        self.shot("gtk_smoke-menu-open")
        x, y, width, height = self.geometry(menu)
        self.xdotool("mousemove", str(x + 30), str(y + height - 12), "click", "1")
        return menu

    def unsaved_edit_asks(self):
        """A grid edit waits in a data tab: the window's close button lets
        the page ask first, Cancel keeps the window, and the page then lists
        the tab with Save, which writes the row."""
        self.sqlite("create table kept(id integer primary key, name text); insert into kept values (1, 'before')")
        self.driver.click("css selector", ".explorer button[aria-label='Refresh']")
        main_row = "//*[contains(@class,'tree-row')][.//*[contains(@class,'tree-name') and text()='main']]"
        self.wait_page("the database", "[...document.querySelectorAll('.explorer .tree-name')].some(e => e.textContent === 'main')")
        if self.driver.script("return document.querySelector('.explorer [role=treeitem][aria-expanded=true]') === null"):
            self.driver.click("xpath", main_row)
        self.wait_page("the new table", "[...document.querySelectorAll('.explorer .tree-name')].some(e => e.textContent === 'kept')")
        # Shift+F10 opens the focused row's menu.
        self.driver.click("xpath", "//*[contains(@class,'tree-row')][.//*[contains(@class,'tree-name') and text()='kept']]")
        self.driver.keys((SHIFT_KEY, F10_KEY))
        self.driver.click("xpath", "//*[@role='menu']//button[normalize-space(.)='Open data']")
        self.wait_page("the rows", "[...document.querySelectorAll('.table-view .g-cell')].some(c => c.textContent === 'before')")
        self.driver.click("xpath", "//*[contains(@class,'table-view')]//*[contains(@class,'g-cell') and text()='before']")
        self.driver.keys(F2_KEY)
        self.wait_page("the cell's text box", "document.querySelector('.table-view .g-input')")
        # The box starts with its text selected: typing replaces it.
        self.driver.keys(*"after", ENTER_KEY)
        self.wait_page("the tab's mark", "document.querySelector('.tabbar .tab.on .dirty')")
        self.close_and_cancel("gtk_smoke-unsaved-question")
        self.wait_page("the page's list of unsaved tabs", "[...document.querySelectorAll('[role=dialog]')]"
                       ".some(d => d.textContent.includes('These tabs have changes that are not saved'))")
        if self._kept() != "before":
            raise Failure(f"the row was written before Save: {self._kept()}")
        self.driver.click("xpath", "//*[@role='dialog']//button[normalize-space(.)='Save']")
        try:
            wait_until("the saved row", lambda: self._kept() == "after", 15)
        except Failure:
            raise Failure(f"the row after Save: {self._kept()}") from None
        self.wait_page("the mark to go", "!document.querySelector('.tabbar .tab.on .dirty')")
        self.driver.click("xpath", "//*[@role='tab'][.//*[contains(@class,'tab-title') and text()='Query 1']]")
        self.wait_page("the editor in front", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")

    def held_form_asks(self):
        """A New connection dialog with a typed name holds only in the page:
        the window's close asks, and Cancel leaves the form as it was."""
        self.driver.click("xpath", "//nav[@aria-label='Views']//button[normalize-space(.)='Connections']")
        self.wait_page("the start view", "[...document.querySelectorAll('button')]"
                       ".some(b => b.textContent.trim() === 'New connection' && b.offsetParent !== null)")
        self.driver.script("[...document.querySelectorAll('button')]"
                           ".find(b => b.textContent.trim() === 'New connection' && b.offsetParent !== null).click()")
        self.wait_page("the engines", "document.querySelector('.engine-card')")
        self.driver.script("[...document.querySelectorAll('.engine-card')]"
                           ".find(c => c.querySelector('.engine-name').textContent.startsWith('SQLite')).click()")
        self.wait_page("the form", "document.querySelector('.modal .form-grid input')")
        self.driver.click("css selector", ".modal .form-grid input")
        self.driver.keys(*"halfFilled")
        self.wait_page("the typed name", "[...document.querySelectorAll('.modal input')].some(i => i.value === 'halfFilled')")
        self.close_and_cancel("gtk_smoke-held-form-question")
        self.wait_page("the form after Cancel", "[...document.querySelectorAll('.modal input')].some(i => i.value === 'halfFilled')", 5)
        self.driver.click("xpath", "//*[contains(@class,'modal-foot')]//button[normalize-space(.)='Cancel']")
        self.wait_page("the form to go", "!document.querySelector('.modal')")
        self.driver.click("xpath", "//nav[@aria-label='Views']//button[starts-with(normalize-space(.),'Workspace')]")
        self.wait_page("the editor in front", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")

    def close_and_cancel(self, shot):
        """Presses the window's close button, pictures the question and
        answers it with Escape; answers the main window."""
        [main] = self.windows()
        press_close_button(self.xvfb.display, main)
        dialog = self.wait_dialog(main)
        time.sleep(0.5)  # drawn before the picture is taken
        self.shot(shot)
        self.xdotool("windowfocus", "--sync", str(dialog))
        self.xdotool("key", "Escape")
        wait_until("the question to go", lambda: self.windows() == [main], 10)
        return main

    def _kept(self):
        try:
            return self.sqlite("select name from kept where id = 1")
        except subprocess.CalledProcessError:
            return None  # the file is locked while the page writes

    def close_cancelled(self):
        self.open_transaction()
        main = self.main = self.close_and_cancel("gtk_smoke-close-question")
        time.sleep(1)
        if self.windows() != [main]:
            raise Failure("the window closed after Cancel")
        state = self.driver.script("return document.querySelector('.tx-state').textContent")
        if state != "open":
            raise Failure(f"the transaction is {state} after Cancel")

    def quit_rolls_back(self):
        main = self.main
        pid = self.pid_of(main)
        self.xdotool("windowfocus", "--sync", str(main))
        menu = self.choose_quit(main)
        dialog = self.wait_dialog(main, menu)
        self.xdotool("windowfocus", "--sync", str(dialog))
        self.xdotool("key", "alt+r")
        if pid:
            wait_until("the program to end", lambda: not os.path.exists(f"/proc/{pid}"), 40)
        else:
            wait_until("the window to close", lambda: not self.windows(), 40)
        with open(self.log_path) as f:
            log = f.read()
        if "rolled back before closing" not in log:
            raise Failure("the log does not tell of the rollback")
        if self._rows() != "42":
            raise Failure(f"rows after the rollback: {self._rows()}")


def main():
    if not CORVALITH:
        print(__doc__)
        return 2
    missing = missing_tools()
    if missing:
        message = "missing tools: " + ", ".join(missing)
        if os.environ.get("CI") == "true":
            print("FAIL " + message)
            return 1
        print("skipped: " + message)
        return 77
    os.makedirs(ARTIFACTS, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="cv-gtk-smoke-") as home:
        try:
            return Smoke(home).run()
        except Failure as e:
            print(f"FAIL set-up: {e}")
            print("0 passed, 1 failed")
            return 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
