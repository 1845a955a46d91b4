#!/usr/bin/env python3
"""Pending work × the ways the program ends, in the real window under Xvfb.

Each cell starts the program on a data folder of its own, leaves one piece
of work pending (text in an editor tab with a connection, without one, or
opened from a file and edited; an open transaction; a restore through psql,
a backup through pg_dump, an export to CSV, an import from CSV, an export
to Excel caught while it packs), ends the program one way (the window's
close button, Quit from the menu, SIGTERM, SIGKILL, a second start on the same data,
a crash of the page's process, Open… over the editor's tab) or reloads the
page in the window,
and judges only what is left after the next start: the data folder (the
typed text), the user's folder (the chosen file whole or absent, no hidden
partial file), the server (what the restore left), the process table (no
client tool outlives the program) and what the window asked or the next
start said. A cell passes when nothing was lost, or the window asked first
and the user chose, or the next start says what was stopped.

The PostgreSQL rows need the test services (CV_PG_HOST, CV_PG_PORT);
without them they skip, or fail under CI=true.

Usage: close_table.py CORVALITH CVCALL ARTIFACT_DIR
(CLOSE_TABLE_PART=editors, dumps or transfers runs one part of the rows.)"""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gtk_smoke_test as g  # noqa: E402  (the harness of the window)

Failure = g.Failure
TOOLS = ("psql", "pg_dump", "pg_restore", "pg_dumpall", "mariadb", "mariadb-dump", "mysql", "mysqldump", "sqlite3")
PG = (os.environ.get("CV_PG_HOST"), os.environ.get("CV_PG_PORT"))


def psql(database, sql, timeout=60):
    return subprocess.run(["psql", "-h", PG[0], "-p", PG[1], "-U", "postgres", "-d", database, "-qAtX",
                           "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True, text=True, timeout=timeout)


def descendants(pid):
    """Every process under `pid`, by pid, with its command name."""
    children = {}
    for status in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(status) as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        children.setdefault(int(fields[1]), []).append((int(status.split("/")[2]), name, fields[0]))
    out, todo = {}, [pid]
    while todo:
        for child, name, state in children.get(todo.pop(), []):
            if state != "Z":
                out[child] = name
                todo.append(child)
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Cell(g.Smoke):
    """One run of one cell: its own data folder, the shared display and bus."""

    def __init__(self, root, name, xvfb, bus):
        home = os.path.join(root, name)
        os.makedirs(home)
        super().__init__(home)
        self.name = name
        self.log_path = os.path.join(g.ARTIFACTS, f"close-{name}.log")
        self.log = open(self.log_path, "w")
        self.xvfb = xvfb
        self.env["DISPLAY"] = xvfb.display
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.asked = 0
        self.pid = None
        self.tools = {}
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "app.corvalith.desktop")
        self.files = os.path.join(home, "files")
        os.makedirs(self.files)

    def save_connection(self, name, config):
        draft = {"name": name, "folder_id": None, "environment": "Local", "favorite": False,
                 "config": {"host": "", "port": 0, "username": "", "ssl_mode": "disable",
                            "connect_timeout_secs": 10, **config},
                 "password": {"action": "keep"}, "ssh_secrets": []}
        self.cvcall("save_connection", {"draft": draft})

    def cvcall(self, command, args):
        line = json.dumps({"command": command, "args": args})
        out = subprocess.run([g.CVCALL, "--data-dir", self.data_dir, "--memory-secrets"], input=line + "\n",
                             capture_output=True, text=True, timeout=60, env=self.env)
        reply = json.loads(out.stdout.splitlines()[0]) if out.stdout else None
        if not reply or not reply.get("ok"):
            raise Failure(f"cvcall {command}: {out.stdout} {out.stderr}")
        return reply.get("value")

    def start(self):
        for attempt in (1, 2):
            self.driver = g.WebDriver(self.env, self.log)
            try:
                self.driver.start(g.CORVALITH, timeout=60)
                break
            except (OSError, Failure) as e:
                launched = [p for p, n in descendants(self.driver.proc.pid).items() if n == "corvalith"]
                why = self.stuck_start(launched, e)
                self.end_driver()
                # WebKitWebDriver picks the inspector port by binding and
                # closing it; on a loaded machine another process can take
                # it first: the driver then waits on a stranger, or the
                # program's own bind fails and the stranger is gone by the
                # time we look. Those are started again, once: a program
                # that listens and still makes no session is a fault, and
                # one that never listens fails the second start too.
                if attempt == 2 or why not in ("port taken", "the program does not listen on its inspector port"):
                    raise Failure(f"no WebDriver session: {why} ({type(e).__name__}: {e})") from None
                print(f"note: {self.name}: the WebDriver session did not start ({why}); started again", flush=True)
        self.lists_connection()
        [main] = wait_until_one(self)
        self.main = main
        self.pid = self.pid_of(main)

    def connect(self, name):
        for attempt in range(3):
            self.driver.click("css selector", f"[aria-label='{name}, Local'] .conn-actions button.primary")
            try:
                self.wait_page("the connection", "document.body.innerText.includes('SQLite 3.') && "
                               "!document.body.innerText.includes('Connect from the connection list')", 10)
                return
            except Failure:
                if attempt == 2:
                    raise

    def new_query(self, text):
        self.driver.click("xpath", "//button[normalize-space(.)='New query']")
        self.wait_page("the editor", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")
        self.run_sql(text, button=None)

    def open_file(self, path):
        """Open… in the editor's toolbar, and the path typed into the toolkit's own file chooser."""
        self.driver.click("xpath", "//*[contains(@class,'editor-tab') and not(ancestor::*[@hidden])]"
                                   "//button[normalize-space(.)='Open…']")
        chooser = g.wait_until("the file chooser", lambda: [w for w in self.windows_of_program() if w != self.main
                                                          and w not in self.windows()], 15)[0]
        time.sleep(0.5)
        self.xdotool("windowfocus", "--sync", str(chooser))
        self.xdotool("key", "ctrl+l")
        self.xdotool("type", "--delay", "20", path)
        # The first Return may only close the completion below the field;
        # Alt+O is the Open button's own key.
        for key in ("Return", "Return", "alt+o", "alt+o"):
            time.sleep(0.5)
            self.xdotool("windowfocus", "--sync", str(chooser))
            self.xdotool("key", key)
            try:
                g.wait_until("the chooser to go", lambda: chooser not in self.windows_of_program(), 3)
                break
            except Failure:
                pass
        else:
            raise Failure("the file chooser stays open")
        name = os.path.basename(path)
        self.wait_page("the opened file's tab", "[...document.querySelectorAll('.tabbar .tab-title')]"
                       f".some(t => t.textContent === '{name}')")

    def windows_of_program(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.pid), "--name", "."],
                             env=self.env, capture_output=True, text=True)
        return [int(w) for w in out.stdout.split()]

    def invoke(self, command, args):
        """Starts a command through the page's own bridge and does not wait for it."""
        self.driver.script("window.__cvJob = window.corvalith.invoke(arguments[0], arguments[1])"
                           ".then(v => ({ok: v}), e => ({error: String(e && e.message || e)}));", command, args)

    def job_reply(self):
        """The started command's reply, or "running"."""
        return self.driver.call("POST", "/execute/async", {"args": [], "script":
                                "Promise.race([window.__cvJob, new Promise(r => setTimeout(() => r('running'), 500))])"
                                ".then(arguments[0])"})

    def wait_job(self, what, check, timeout=30):
        try:
            g.wait_until(what, check, timeout)
        except Failure:
            raise Failure(f"timed out waiting for {what}; the command answered {self.job_reply()}") from None

    def session_id(self):
        return self.driver.script("""
            const s = [...document.querySelectorAll('[data-session-id]')].map(e => e.dataset.sessionId)[0];
            return s || null;""")

    def note_tools(self):
        self.tools = {pid: name for pid, name in descendants(self.pid).items() if name in TOOLS}

    def answer_questions(self, until, timeout=40):
        """Answers every question the window asks with its accepting button,
        until `until()` holds."""
        end = time.monotonic() + timeout
        while not until():
            dialogs = [w for w in self.windows() if w != self.main]
            if dialogs:
                self.asked += 1
                time.sleep(0.4)
                self.shot(f"close-{self.name}-question-{self.asked}")
                self.xdotool("windowfocus", "--sync", str(dialogs[0]))
                # Discard and close, Stop and close, Roll back and close.
                for key in ("alt+d", "alt+s", "alt+r"):
                    self.xdotool("key", key)
                wait_until_gone(self, dialogs[0])
            if time.monotonic() > end:
                raise Failure("the program did not end")
            time.sleep(0.2)

    def ended(self):
        return self.pid is None or not alive(self.pid)

    def stuck_start(self, launched, error):
        """Why a launched program made no WebDriver session; its threads go to the artifacts."""
        if not launched:
            return "the program did not start"
        pid = launched[0]
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            port = env.get(b"WEBKIT_INSPECTOR_SERVER", b"").decode().rsplit(":", 1)[-1]
        except OSError:
            return "the program ended"
        listeners = subprocess.run(["ss", "-ltnpH", f"sport = :{port}"], capture_output=True, text=True).stdout
        with open(os.path.join(g.ARTIFACTS, f"close-{self.name}-stuck-start.txt"), "a") as f:
            f.write(f"{type(error).__name__}: {error}\ninspector port {port}:\n{listeners}\n")
            if shutil.which("gdb"):
                try:
                    f.write(subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "thread apply all bt 12"],
                                           capture_output=True, text=True, timeout=90).stdout)
                except subprocess.TimeoutExpired:
                    f.write("gdb did not finish\n")
        if f"pid={pid}," in listeners:
            return "the program listens on its inspector port but made no session"
        if listeners.strip():
            return "port taken"
        return "the program does not listen on its inspector port"

    def end_driver(self):
        """Ends the driver and every program it launched (stopping the driver leaves them running)."""
        if getattr(self, "driver", None):
            launched = descendants(self.driver.proc.pid)
            self.driver.stop()
            self.driver = None
            for p in launched:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass

    def stop(self):
        if getattr(self, "spent_driver", None):
            self.spent_driver.stop()
        self.end_driver()
        if self.pid and alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.log.close()

    def collect_notices(self, within=3.0):
        """The notices the page shows in its first seconds."""
        seen = []
        end = time.monotonic() + within
        while time.monotonic() < end:
            for n in self.driver.script("return [...document.querySelectorAll('.notice-toast')].map(n => n.textContent)"):
                if n not in seen:
                    seen.append(n)
            time.sleep(0.3)
        return seen

    def store_text(self):
        """Everything the data folder's stores hold, as text, read while no program runs."""
        out = []
        for path in glob.glob(os.path.join(self.data_dir, "**", "*.db"), recursive=True) + \
                glob.glob(os.path.join(self.data_dir, "**", "*.sqlite*"), recursive=True):
            if path.endswith(("-wal", "-shm", "-journal")):
                continue
            dump = subprocess.run(["sqlite3", path, ".dump"], capture_output=True, text=True)
            out.append(dump.stdout)
        return "\n".join(out)


def wait_until_one(cell):
    return g.wait_until("the window", lambda: cell.windows()[:1] if len(cell.windows()) == 1 else None, 60)


def wait_until_gone(cell, window):
    g.wait_until("the question to go", lambda: window not in cell.windows(), 10)


# ---- the rows: set up pending work, then judge after the next start ----

MARK = "kept_after_the_end"


class EditorConnected:
    name = "editor text in a tab with a connection"
    needs_pg = False

    def setup(self, c):
        c.connect(g.CONNECTION)
        c.new_query(f"select '{MARK}'")

    def judge(self, c, col):
        if c.asked or MARK in c.store_snapshot:
            return None
        if col.keeps_running and c.driver and c.driver.script(
                "return [...document.querySelectorAll('.cm-content')].some(e => e.textContent.includes(arguments[0]))"
                " || !!document.querySelector('[role=dialog]')", MARK):
            return None
        return "the typed text is gone and nothing asked"


class EditorAlone(EditorConnected):
    name = "editor text in a tab without a connection"

    def setup(self, c):
        c.new_query(f"select '{MARK}'")


class EditorFromFile(EditorConnected):
    name = "a tab opened from a file and edited"

    def setup(self, c):
        path = os.path.join(c.files, "monthly.sql")
        with open(path, "w") as f:
            f.write("select 1")
        c.connect(g.CONNECTION)
        c.driver.click("xpath", "//button[normalize-space(.)='New query']")
        c.wait_page("the editor", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")
        c.open_file(path)
        c.run_sql(f"select '{MARK}'", button=None)
        c.wait_page("the unsaved mark", "document.querySelector('.tabbar .tab.on .dirty')")


class EditorTypedAtTheEnd(EditorConnected):
    name = "editor text whose last keys were typed just before the end"
    # The ways the program ends; a reload of the page, as in any browser,
    # drops the keys still on their way to the page it leaves.
    columns = ("CloseButton", "QuitMenu", "Sigterm", "SecondStart", "PageCrash")

    def setup(self, c):
        c.new_query("select 1 --")
        # Typed as a user types, through the display, and ended at once: the
        # last keys may still be on their way to the page.
        c.xdotool("windowfocus", "--sync", str(c.main))
        c.xdotool("key", "End")
        c.xdotool("type", "--delay", "12", f" {MARK}")


class OpenTransaction:
    name = "an open transaction"
    needs_pg = False

    def setup(self, c):
        c.sqlite("create table if not exists kept(x int)")
        c.connect(g.CONNECTION)
        c.driver.click("xpath", "//button[normalize-space(.)='New query']")
        c.wait_page("the editor", "[...document.querySelectorAll('.cm-content')].some(e => e.offsetParent !== null)")
        # The tab's own session, whose engine offers transactions, opens with its first run.
        c.run_sql("select 1", button="Run")
        c.wait_page("the transaction buttons", "document.querySelector('.tx-group')")
        c.driver.click("xpath", "//*[@aria-label='Transaction']//button[normalize-space(.)='Begin']")
        c.wait_page("the open transaction", "document.querySelector('.tx-state.tx-open')")
        c.run_sql("insert into kept values (7)", button="Run")
        g.wait_until("the uncommitted insert", lambda: os.path.exists(c.db + "-journal") or os.path.exists(c.db + "-wal"))

    def judge(self, c, col):
        if c.asked:
            return None
        if any("transaction" in n for n in c.after_notices):
            return None
        if col.keeps_running and c.driver and \
                c.driver.script("return document.querySelector('.tx-state')?.textContent") == "open":
            return None
        return "the transaction's insert went unasked and unsaid"


class Restore:
    name = "a restore through psql"
    needs_pg = True
    part = "dumps"

    def setup(self, c):
        db = c.pg_db
        script = os.path.join(c.files, "slow.sql")
        with open(script, "w") as f:
            f.write("create table first_half(x int);\ninsert into first_half values (1);\n"
                    "select pg_sleep(30);\ncreate table second_half(x int);\n")
        c.invoke("restore_database", {"sessionId": page_session(c), "path": script,
                                      "options": {"content": "all", "clean": False, "no_owner": False,
                                                  "single_transaction": False, "database": db},
                                      "jobId": "close-restore",
                                      "confirmation": {"acknowledged": True, "typed_name": db}})
        c.wait_job("psql to run", lambda: any(n == "psql" for n in descendants(c.pid).values()), 20)
        g.wait_until("the first half", lambda: psql(db, "select count(*) from first_half").stdout.strip() == "1", 20)
        c.note_tools()

    def judge(self, c, col):
        second = psql(c.pg_db, "select to_regclass('second_half') is not null").stdout.strip()
        if second == "t":
            return None  # it ran to its end: nothing lost
        if col.keeps_running and c.tools and all(alive(p) for p in c.tools):
            return None
        if any("restore" in n and "stopped" in n for n in c.after_notices):
            return None
        if c.asked and col.asks:
            return None
        return "the restore stopped half way and nothing says so"


class Backup:
    name = "a backup through pg_dump"
    needs_pg = True
    part = "dumps"

    def setup(self, c):
        db = c.pg_db
        psql(db, "create table locked(x int)")
        # pg_dump waits for this lock: a backup kept running by the server.
        hold_lock(c, db, "locked")
        c.target = os.path.join(c.files, "shop.sql")
        c.invoke("backup_database", {"sessionId": page_session(c), "options": {
            "format": "plain", "content": "all", "clean": False, "no_owner": False, "single_transaction": True,
            "database": db, "schemas": [], "tables": [], "events": False, "routines": True, "triggers": True,
            "compress": False, "replace": False},
                                     "path": c.target, "jobId": "close-backup"})
        c.wait_job("pg_dump to run", lambda: any(n == "pg_dump" for n in descendants(c.pid).values()), 20)
        c.note_tools()

    def judge(self, c, col):
        left = [f for f in os.listdir(c.files) if f.startswith(".") and f.endswith(".partial")]
        if left and not col.keeps_running:
            return f"a hidden partial file is left: {left}"
        if os.path.exists(c.target) and "PostgreSQL database dump complete" not in open(c.target).read():
            return "the chosen file is there but not whole"
        if col.keeps_running and c.tools and all(alive(p) for p in c.tools):
            return None
        if any("backup" in n and "stopped" in n for n in c.after_notices):
            return None
        if c.asked and col.asks:
            return None
        return "the backup stopped and nothing says so"


class Export:
    name = "an export to CSV"
    needs_pg = True
    part = "transfers"

    def setup(self, c):
        c.target = os.path.join(c.files, "orders.csv")
        # The server keeps the export running: its one row comes after the sleep.
        c.invoke("export_data", {"sessionId": page_session(c), "source": {
            "type": "query", "sql": "select pg_sleep(30) as slept, 1 as n"}, "format": "csv", "options": None,
            "path": c.target, "jobId": "close-export", "replace": False})
        # However the export reads it (a cursor's FETCH shows as itself), the sleep waits on the server.
        c.wait_job("the export's statement", lambda: psql(c.pg_db, "select count(*) from pg_stat_activity "
                   "where wait_event = 'PgSleep' and datname = current_database()").stdout.strip() == "1")

    def judge(self, c, col):
        left = [f for f in os.listdir(c.files) if f.startswith(".") and f.endswith(".partial")]
        if left and not col.keeps_running:
            return f"a hidden partial file is left: {left}"
        if os.path.exists(c.target) and "slept" not in open(c.target).read():
            return "the chosen file is there but not whole"
        if col.keeps_running:
            return None
        if any("export" in n and "stopped" in n for n in c.after_notices):
            return None
        if c.asked and col.asks:
            return None
        return "the export stopped and nothing says so"


class Import:
    name = "an import from CSV"
    needs_pg = True
    part = "transfers"

    def setup(self, c):
        db = c.pg_db
        psql(db, "create table landing(x int)")
        source = os.path.join(c.files, "rows.csv")
        with open(source, "w") as f:
            f.write("x\n" + "".join(f"{i}\n" for i in range(100)))
        # The import's inserts wait for this lock: an import kept running by the server.
        hold_lock(c, db, "landing")
        c.invoke("import_data", {"sessionId": page_session(c),
                                 "object": {"kind": "table", "database": db, "schema": "public", "name": "landing"},
                                 "source": {"type": "csv", "path": source, "options": {}},
                                 "mapping": [{"column": "x", "field": 0, "key": None}], "options": None,
                                 "jobId": "close-import", "confirmation": {"acknowledged": True, "typed_name": None}})
        c.wait_job("the import to wait on the lock", lambda: psql(db, "select count(*) from pg_stat_activity "
                   "where wait_event_type = 'Lock' and datname = current_database()").stdout.strip() != "0")

    def judge(self, c, col):
        if col.keeps_running:
            return None
        if any("import" in n and "stopped" in n for n in c.after_notices):
            return None
        if c.asked and col.asks:
            return None
        return "the import stopped and nothing says so"


class ExcelExport:
    name = "an export to Excel (.xlsx)"
    needs_pg = True
    part = "transfers"

    def setup(self, c):
        c.target = os.path.join(c.files, "orders.xlsx")
        # Enough rows that the workbook's packing, which no stop of the library interrupts,
        # takes seconds: the end comes while it packs.
        c.invoke("export_data", {"sessionId": page_session(c), "source": {
            "type": "query", "sql": "select g as n, md5(g::text) as a, md5((g * 7)::text) as b "
                                    "from generate_series(1, 300000) g"}, "format": "xlsx", "options": None,
            "path": c.target, "jobId": "close-export-xlsx", "replace": False})
        c.wait_job("the workbook's packing", lambda: any(n == PACKER for n in descendants(c.pid).values()), 120)
        c.tools = {pid: name for pid, name in descendants(c.pid).items() if name == PACKER}

    def judge(self, c, col):
        if col.keeps_running:
            # The program runs on, and so does its export: judged once it is written.
            try:
                g.wait_until("the workbook", lambda: os.path.exists(c.target), 120)
            except Failure:
                pass
        left = [f for f in os.listdir(c.files) if f != "orders.xlsx"]
        if left:
            return f"files beside the chosen one are left: {left}"
        if os.path.exists(c.target):
            read = subprocess.run(["python3", "-c", "import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                                   "is not None)", c.target], capture_output=True)
            return None if read.returncode == 0 else "the chosen file is there but not whole"
        if any("export" in n and "stopped" in n for n in c.after_notices):
            return None
        if c.asked and col.asks and not col.keeps_running:
            return None
        return "the export stopped and nothing says so"


# The name the workbook's packing child goes by in the process table.
PACKER = "cv-xlsx-pack"


def hold_lock(c, db, table):
    """Another session holds `table` for a minute: work on it waits at the server."""
    c.locker = subprocess.Popen(["psql", "-h", PG[0], "-p", PG[1], "-U", "postgres", "-d", db, "-qAtX", "-c",
                                 f"begin; lock table {table} in access exclusive mode; select pg_sleep(60);"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    g.wait_until("the lock", lambda: psql(db, "select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                 f"where c.relname = '{table}' and l.mode = 'AccessExclusiveLock' and l.granted").stdout.strip() == "1",
                 10)


def page_session(c):
    """A session the page opens on the server connection through its own bridge."""
    sid = c.driver.call("POST", "/execute/async", {"args": [], "script": """
        const done = arguments[0];
        (async () => {
          const list = await window.corvalith.invoke('list_connections', {});
          const conn = (list.connections || list).find((x) => x.name === 'Smoke server');
          const s = await window.corvalith.invoke('connect', { connectionId: conn.id, database: null });
          done(s.session_id);
        })().catch((e) => done('error: ' + (e && e.message || e)));"""})
    if not sid or sid.startswith("error"):
        raise Failure(f"no session on the server: {sid}")
    return sid


# ---- the columns: how the program ends ----

class CloseButton:
    name = "the close button"
    asks = True
    keeps_running = False

    def end(self, c):
        g.press_close_button(c.xvfb.display, c.main)
        c.answer_questions(c.ended)


class QuitMenu(CloseButton):
    name = "Quit from the menu"

    def end(self, c):
        c.xdotool("windowfocus", "--sync", str(c.main))
        menu = c.choose_quit(c.main)
        c.main_menu = menu
        c.answer_questions(c.ended)


class Sigterm(CloseButton):
    name = "SIGTERM"
    asks = False

    def end(self, c):
        os.kill(c.pid, signal.SIGTERM)
        g.wait_until("the program to end", c.ended, 30)


class Sigkill(CloseButton):
    """Killed outright: nothing of the program runs at its end, so only the jobs' rows apply
    (an editor's text typed since the last store is the kill's to take)."""
    name = "SIGKILL"
    asks = False
    rows = (Restore, Backup, Export, Import, ExcelExport)

    def end(self, c):
        os.kill(c.pid, signal.SIGKILL)
        g.wait_until("the program to end", c.ended, 30)
        # What holds the tools' group notices the end at once; a tool still there after
        # a few seconds outlived the program.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and any(alive(p) for p in c.tools):
            time.sleep(0.05)


class SecondStart:
    name = "a second start on the same data"
    asks = False
    keeps_running = True

    def end(self, c):
        second = subprocess.run([g.CORVALITH], env=c.env, capture_output=True, text=True, timeout=60)
        if second.returncode != 0 or "already running" not in second.stderr:
            raise Failure(f"the second start: {second.returncode} {second.stderr[-300:]}")
        time.sleep(1)
        if c.windows() != [c.main]:
            raise Failure(f"a second window opened: {c.windows()}")


class PageCrash:
    name = "a crash of the page"
    asks = False
    keeps_running = True

    def end(self, c):
        web = [p for p, n in descendants(c.pid).items() if n.startswith("WebKitWebProces")]
        if not web:
            raise Failure("no web process under the program")
        for p in web:
            os.kill(p, signal.SIGKILL)
        # The driver's session ends with the page; the log and the data
        # folder say what the reloaded page was given and that it took it.
        c.driver.session = None
        c.spent_driver, c.driver = c.driver, None
        said = "the reloaded page says: "

        def notice():
            with open(c.log_path) as f:
                lines = [line for line in f if said in line]
            return lines[-1].split(said, 1)[1].strip() if lines else None
        c.crash_notice = g.wait_until("the crash notice", notice, 20)
        g.wait_until("the reloaded page to show it", lambda: c.cvcall("get_ui_state", {"key": "start_notices"}) == [], 30)


class OpenOver:
    """Open… with the tab in front: only the editor rows have a tab to open over."""
    name = "Open… over the tab"
    asks = True
    keeps_running = True
    rows = (EditorConnected, EditorAlone, EditorFromFile)

    def end(self, c):
        path = os.path.join(c.files, "other.sql")
        with open(path, "w") as f:
            f.write("select 'from the other file'")
        c.open_file(path)


class PageReload:
    """A reload of the page in the window (what a reload key or the page's own Reload does)."""
    name = "a reload of the page"
    asks = True
    keeps_running = True

    def end(self, c):
        c.driver.script("window.__cvBeforeReload = true; setTimeout(() => location.reload(), 0);")
        # The page may ask before it goes (its own question, answered with Leave), and the
        # window's page comes back in the same program.
        g.wait_until("the reloaded page", lambda: self._reloaded(c), 40)
        c.wait_page("the reloaded workspace", "document.querySelector('.appbar')", 30)

    def _reloaded(self, c):
        try:
            return c.driver.script("return !window.__cvBeforeReload && document.readyState === 'complete'")
        except Exception:
            dialogs = [w for w in c.windows() if w != c.main]
            if dialogs:
                c.asked += 1
                c.xdotool("windowfocus", "--sync", str(dialogs[0]))
                c.xdotool("key", "Return")
            return False


ROWS = [EditorConnected(), EditorAlone(), EditorFromFile(), OpenTransaction(), Restore(), Backup(), Export(),
        Import(), ExcelExport(), EditorTypedAtTheEnd()]
COLUMNS = [CloseButton(), QuitMenu(), Sigterm(), SecondStart(), PageCrash(), OpenOver(), PageReload(), Sigkill()]


def run_cell(root, xvfb, bus, r, row, k, col, number):
    c = Cell(root, f"r{r}c{k}", xvfb, bus)
    try:
        c.seed()
        if row.needs_pg:
            c.pg_db = f"cv_close_{os.getpid()}_{number}"
            made = psql("postgres", f"create database {c.pg_db}")
            if made.returncode != 0:
                raise Failure(f"cannot make the database: {made.stderr}")
            c.save_connection("Smoke server", {"engine": "postgres", "host": PG[0], "port": int(PG[1]),
                                               "database": c.pg_db, "username": "postgres"})
        c.start()
        try:
            row.setup(c)
        except Exception as e:
            try:
                c.shot(f"close-{c.name}-failed")
                e.page = " ".join(str(c.driver.script("return document.body.innerText")).split())[:500]
            except Exception:
                pass
            raise
        if isinstance(col, PageCrash):
            # What a crash can keep: text typed more than a second before it,
            # with room for the write to be stored on a loaded machine.
            time.sleep(2.5)
        col.end(c)
        if not col.keeps_running:
            if c.driver:
                c.driver.stop()
                c.driver = None
            late = [f"{n} ({p})" for p, n in c.tools.items() if alive(p)]
            if late:
                return f"{', '.join(late)} outlived the program"
            c.store_snapshot = c.store_text()
            c.start()
            # The page has taken what the start has to tell once the core
            # holds no notices for it; only then are its first seconds counted.
            g.wait_until("the page to take the start's notices",
                         lambda: c.cvcall("get_ui_state", {"key": "start_notices"}) in ([], None), 60)
            c.after_notices = c.collect_notices()
        else:
            c.after_notices = c.collect_notices() if c.driver else [c.crash_notice]
            c.store_snapshot = c.store_text()
        verdict = row.judge(c, col)
        if isinstance(col, PageCrash) and not any("page stopped" in n for n in c.after_notices):
            verdict = verdict or "the reloaded page says nothing of the crash"
        return verdict
    finally:
        if getattr(c, "locker", None):
            c.locker.kill()
        c.stop()
        if row.needs_pg and getattr(c, "pg_db", None):
            psql("postgres", f"drop database if exists {c.pg_db} with (force)")


def main():
    if not g.CORVALITH:
        print(__doc__)
        return 2
    missing = g.missing_tools()
    ci = os.environ.get("CI") == "true"
    if missing:
        print(("FAIL " if ci else "skipped: ") + "missing tools: " + ", ".join(missing))
        return 1 if ci else 77
    # The table runs in three parts side by side (ctest's entries): the rows
    # that need no server, the restore and backup rows, and the transfers.
    part = os.environ.get("CLOSE_TABLE_PART")
    rows = [r for r in ROWS if part is None or getattr(r, "part", "editors") == part]
    if not all(PG) and any(getattr(r, "needs_pg", False) for r in rows):
        if ci:
            print("FAIL the PostgreSQL rows need the test services (CV_PG_HOST)")
            return 1
        print("the PostgreSQL rows skip: no test services")
        rows = [r for r in rows if not r.needs_pg]
    only = os.environ.get("CLOSE_TABLE_ONLY")  # "r,c" pairs, for a developer's run
    os.makedirs(g.ARTIFACTS, exist_ok=True)
    failed = passed = 0
    with tempfile.TemporaryDirectory(prefix="cv-close-table-") as root:
        bus = g.SessionBus(root)
        xvfb = g.Xvfb()
        try:
            number = 0
            for row in rows:
                r = ROWS.index(row)  # the cell's name is the same in either half
                for k, col in enumerate(COLUMNS):
                    number += 1
                    if only and f"{r},{k}" not in only.split():
                        continue
                    if getattr(col, "rows", None) and type(row) not in col.rows:
                        continue
                    if getattr(row, "columns", None) and type(col).__name__ not in row.columns:
                        continue
                    started = time.monotonic()
                    try:
                        verdict = run_cell(root, xvfb, bus, r, row, k, col, number)
                    except Exception as e:  # a cell that cannot be run fails as itself
                        verdict = f"{type(e).__name__}: {e}"
                        if getattr(e, "page", None):
                            verdict += "\n     page: " + e.page
                    took = time.monotonic() - started
                    if verdict:
                        failed += 1
                        print(f"FAIL {row.name} × {col.name} ({took:.1f} s)\n     {verdict}", flush=True)
                    else:
                        passed += 1
                        print(f"ok   {row.name} × {col.name} ({took:.1f} s)", flush=True)
        finally:
            xvfb.stop()
            bus.stop()
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
