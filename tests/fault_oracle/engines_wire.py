"""The engines of the oracle that speak their own wire protocol: PostgreSQL
and MariaDB (the real test servers, and spare servers of the oracle's own for
the SIGSTOP cells), Redis (the real test server), PostgreSQL through the SSH
test server, and the fakes of SQL Server, Cassandra, MongoDB and Vertica.
The interface is documented at the top of oracle.py. Each engine encodes its
own wrong-type and oversized messages here."""

import json
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

from oracle import Engine, Missing, draft_of, need_env, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")



def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


class FakeProcess:
    """A fake of tests/fakes that prints {"port": N} first and stops when its
    standard input closes (or is killed)."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        try:
            self.port = int(json.loads(line)["port"])
        except (ValueError, KeyError, TypeError):
            try:
                self.port = int(line.strip())
            except ValueError:
                self.stop()
                raise Missing("the fake %s printed no port: %r" % (os.path.basename(argv[1]), line))

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=3)
            except (subprocess.TimeoutExpired, OSError):
                self.proc.kill()
                self.proc.wait(timeout=10)


# ---------------------------------------------------------------- PostgreSQL

def pg_msg(kind, body):
    return kind + struct.pack("!I", len(body) + 4) + body


PG_READY = pg_msg(b"Z", b"I")


def pg_row_description(*names):
    body = struct.pack("!H", len(names))
    for n in names:
        body += n.encode() + b"\0" + struct.pack("!IhIhih", 0, 0, 25, -1, -1, 0)
    return pg_msg(b"T", body)


def pg_messages(data):
    """(type, start, end) of each whole message of a backend stream."""
    at = 0
    while at + 5 <= len(data):
        (length,) = struct.unpack("!I", data[at + 1:at + 5])
        end = at + 1 + length
        if end > len(data) or length < 4:
            return
        yield data[at:at + 1], at, end
        at = end


def pg_after_first_row(data):
    for kind, _, end in pg_messages(data):
        if kind == b"D":
            return end
    return None


class PostgresSpare:
    """A PostgreSQL server of the oracle's own, which it may stop (SIGSTOP)."""

    def __init__(self):
        need_env("CV_PG_SPARE")
        out = subprocess.run(["bash", os.environ["CV_PG_SPARE"], "start"], capture_output=True,
                             text=True, timeout=120)
        if out.returncode != 0:
            raise Missing("the spare PostgreSQL did not start: " + out.stderr.strip()[-300:])
        self.dir, port = out.stdout.split()
        self.port = int(port)

    def pids(self):
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            master = int(f.readline())
        return [master] + children_of(master)

    def pause(self):
        pids = self.pids()
        signal_all(pids[:1], signal.SIGSTOP)  # no new backend meanwhile
        signal_all(self.pids()[1:], signal.SIGSTOP)

    def resume(self):
        signal_all(self.pids(), signal.SIGCONT)

    def stop(self):
        try:
            self.resume()
        except OSError:
            pass
        subprocess.run(["bash", os.environ["CV_PG_SPARE"], "stop", self.dir], capture_output=True,
                       timeout=120)


# The statements of the counted cells note their marker in a table of the
# server's own, named for one run of the oracle.
TAG = "%06x" % random.randrange(1 << 24)


def run_client(argv, script, what):
    out = subprocess.run(argv, input=script, capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise RuntimeError("%s failed: %s" % (what, (out.stderr or out.stdout).strip()[-300:]))
    return out.stdout


class CountingServer(Engine):
    """A real server whose counted statements note their markers in a table
    of runs; query(case, sql) asks the server behind upstream(case) (the
    shared one for None)."""
    spare = None
    separator = "|"

    def stop(self):
        if self.spare is not None:
            self.spare.stop()
            self.spare = None
        try:
            self.query(None, self.drop_sql)
        except (RuntimeError, KeyError, subprocess.TimeoutExpired):
            pass

    def server_counts(self, case, markers):
        if not markers:
            return {}
        listed = ", ".join("'%s'" % m for m in markers)
        out = self.query(case, "select m, count(*) from %s where m in (%s) group by m;"
                         % (self.runs, listed))
        return {m: int(n) for m, n in (line.split(self.separator) for line in out.splitlines() if line)}


class PostgreSQL(CountingServer):
    name = "PostgreSQL"
    export_waits = True
    runs = "cv_oracle_runs_" + TAG
    note = "cv_oracle_note_" + TAG
    grid_table = "cv_oracle_grid_" + TAG
    begin_text = b"BEGIN"
    commit_text = b"COMMIT"
    # The server's own words for its statement time-out.
    own_words = [r"canceling statement due to statement timeout$"]

    def start(self):
        need_env("CV_PG_HOST", "CV_PG_PORT")
        self._install(self._main())

    def _main(self):
        return os.environ["CV_PG_HOST"], int(os.environ["CV_PG_PORT"])

    def _spare(self):
        if self.spare is None:
            self.spare = PostgresSpare()
            self._install(("127.0.0.1", self.spare.port))
        return self.spare

    def _server(self, case):
        return ("127.0.0.1", self._spare().port) if case.spare else self._main()

    def psql(self, server, script):
        return run_client(["psql", "-h", server[0], "-p", str(server[1]), "-U", "postgres", "-d", "postgres",
                           "-AtqX", "-v", "ON_ERROR_STOP=1"], script, "psql")

    def _install(self, server):
        self.psql(server, """
            create table if not exists {runs} (m text);
            create or replace function {note}(m text) returns text volatile language sql
              as $$ insert into {runs} values (m) returning m $$;
            create table if not exists {grid} (id int primary key, v text);
            insert into {grid} values (1, 'start') on conflict do nothing;
            create or replace function {note}_grid() returns trigger language plpgsql
              as $$ begin insert into {runs} values (new.v); return new; end $$;
            create or replace trigger {grid}_note after update on {grid}
              for each row execute function {note}_grid();
            """.format(runs=self.runs, note=self.note, grid=self.grid_table))

    drop_sql = ("drop table if exists {grid}, {runs}; drop function if exists {note}(text), {note}_grid();"
                .format(runs=runs, note=note, grid=grid_table))

    def query(self, case, sql):
        return self.psql(self._main() if case is None else self._server(case), sql)

    def sleepy_sql(self, marker, secs):
        # Of text only: a type new to the session would have its statement
        # parsed again after the types are read (not a second run).
        return "select %s('%s') || left(pg_sleep(%g)::text, 0) as m" % (self.note, marker, secs)

    def kill_running(self, case, marker):
        out = self.psql(self._server(case), "select pg_terminate_backend(pid) from pg_stat_activity "
                        "where query like '%%%s%%' and pid <> pg_backend_pid()" % marker)
        if "t" not in out.split():
            raise RuntimeError("no server session ran the statement of %s" % marker)

    def restart_server(self, case):
        subprocess.run(["bash", os.environ["CV_PG_SPARE"], "restart", self._spare().dir], check=True,
                       capture_output=True, timeout=120)

    def cancel_bytes(self):
        return struct.pack("!II", 16, 80877102)

    def explain_sql(self, marker):
        return self.marker_sql(marker)

    def grid(self, marker):
        return ({"kind": "table", "database": "postgres", "schema": "public", "name": self.grid_table},
                [{"op": "update", "key": [{"column": "id", "value": "1"}],
                  "values": [{"column": "v", "value": marker}]}])

    def upstream(self, case):
        if case.spare:
            return "127.0.0.1", self._spare().port
        return os.environ["CV_PG_HOST"], int(os.environ["CV_PG_PORT"])

    def config(self, port):
        return {"engine": "postgres", "host": "127.0.0.1", "port": port, "database": "postgres",
                "username": "postgres", "ssl_mode": "disable", "connect_timeout_secs": 10}

    def draft(self, port, case):
        return draft_of("pg", self.config(port))

    def marker_sql(self, marker):
        return "select %s('%s') as m" % (self.note, marker)

    def long_sql(self, marker):
        return ("select g, '%s' as m, repeat('x', 100) as pad from generate_series(1, 20000) g"
                % marker)

    @staticmethod
    def run_reply(reply):
        # A parse or describe is answered without a CommandComplete.
        return any(kind == b"C" for kind, _, _ in pg_messages(reply))

    def export_count_trigger(self, marker):
        # An export parses its statement (to learn its columns), then runs it
        # in a cursor: the cursor's declaration is the run.
        return "CURSOR FOR " + self.long_sql(marker)[:40]

    def slow_sql(self, marker):
        return ("select g, '%s' as m from generate_series(1, 20000) g, "
                "lateral (select pg_sleep(0.0005 + g * 0)) s" % marker)

    def payload(self, case):
        if case in ("inject_before", "inject_after"):
            return PG_READY
        if case == "inject_mid":
            return pg_msg(b"C", b"SELECT 1\0") + PG_READY
        if case == "oversize":
            # One text column, then a row that says it holds 1 GiB.
            return (pg_row_description("m") + b"D" + struct.pack("!IHI", 0x40000000, 1, 0x3FFFFFF0)
                    + b"x" * 65536)
        if case == "count_lie":
            # A row of 65535 values that holds none.
            return pg_row_description("m") + pg_msg(b"D", struct.pack("!H", 0xFFFF))
        return None

    def split(self, gathered):
        return pg_after_first_row(gathered)

    def pause(self):
        self._spare().pause()

    def resume(self):
        if self.spare is not None:
            self.spare.resume()


class PostgreSQLSsh(PostgreSQL):
    """PostgreSQL through an SSH route whose SSH leg passes the proxy: the
    stream is encrypted, so the fault lands on the next client chunk."""
    name = "PostgreSQL_SSH"
    cases = ("extra", "cut_open", "cut_close", "stall_before", "stall_before_cancel",
             "stall_release", "stall_mid", "stall_mid_cancel", "export_stall_cancel",
             # A lost reply cannot be aimed at the statement's record: the
             # server's own count judges the cells that end it from there.
             "server_kill", "deadline",
             # The spare server behind the route stopped, the SSH server alive.
             "sigstop_before", "sigstop_rows", "sigstop_cancel", "sigstop_export")

    def start(self):
        need_env("CV_PG_HOST", "CV_PG_PORT", "CV_SSHD1_PORT", "CV_SSH_USER", "CV_SSH_PASSWORD")
        self._install(self._main())

    def upstream(self, case):
        return "127.0.0.1", int(os.environ["CV_SSHD1_PORT"])

    def draft(self, port, case):
        server = self._server(case)
        config = PostgreSQL.config(self, server[1])
        config["host"] = server[0]
        config["ssh"] = {"host": {"host": "127.0.0.1", "port": port,
                                  "username": os.environ["CV_SSH_USER"],
                                  "auth": {"method": "password"}}, "jumps": []}
        return draft_of("pg-ssh", config, None,
                        [{"action": "set", "value": os.environ["CV_SSH_PASSWORD"]}])

    def trigger(self, marker):
        return None

    # The proxy sees only encrypted records: no message boundaries to find.
    split = Engine.split
    restart_server = None
    cancel_bytes = None


# ---------------------------------------------------------------- MariaDB

def my_packet(seq, body):
    return struct.pack("<I", len(body))[:3] + bytes([seq & 0xFF]) + body


def my_packets(data):
    """(seq, start, end) of each whole packet."""
    at = 0
    while at + 4 <= len(data):
        length = int.from_bytes(data[at:at + 3], "little")
        end = at + 4 + length
        if end > len(data):
            return
        yield data[at + 3], at, end
        at = end


MY_OK = b"\x00\x00\x00\x02\x00\x00\x00"          # OK: no rows, autocommit
MY_EOF_OK = b"\xfe\x00\x00\x02\x00\x00\x00"      # the OK that ends a result set


def my_mid(head):
    """An end-of-rows OK with the sequence number the next packet would have."""
    seq = 0
    for seq, _, _ in my_packets(head):
        pass
    return my_packet(seq + 1, MY_EOF_OK)


def my_after_first_rows(data):
    """The start of the third packet from the end: inside the rows of a long result."""
    starts = [start for _, start, _ in my_packets(data)]
    return starts[len(starts) // 2] if len(starts) > 6 else None


class MariaDBSpare:
    def __init__(self):
        need_env("CV_MARIADB_SPARE")
        out = subprocess.run(["bash", os.environ["CV_MARIADB_SPARE"], "start"], capture_output=True,
                             text=True, timeout=180)
        if out.returncode != 0:
            raise Missing("the spare MariaDB did not start: " + out.stderr.strip()[-300:])
        self.dir, port = out.stdout.split()
        self.port = int(port)

    def pid(self):
        with open(os.path.join(self.dir, "mysqld.pid")) as f:
            return int(f.read().strip())

    def pause(self):
        stop_process(self.pid())

    def resume(self):
        os.kill(self.pid(), signal.SIGCONT)

    def stop(self):
        try:
            self.resume()
        except OSError:
            pass
        subprocess.run(["bash", os.environ["CV_MARIADB_SPARE"], "stop", self.dir], capture_output=True,
                       timeout=120)


class MariaDB(CountingServer):
    """The plain (no TLS) MariaDB test server: the proxy cannot see into TLS."""
    name = "MariaDB"
    export_waits = True
    db = "cv_oracle_" + TAG
    runs = db + ".runs"
    drop_sql = "drop database if exists %s;" % db
    separator = "\t"
    begin_text = b"START TRANSACTION"
    commit_text = b"COMMIT"

    def start(self):
        need_env("CV_MARIADB_HOST", "CV_MARIADB_PLAIN_PORT", "CV_MARIADB_USER", "CV_MARIADB_PASSWORD")
        self._install(None)

    def _spare(self):
        if self.spare is None:
            self.spare = MariaDBSpare()
            self._install(self.spare)
        return self.spare

    def client(self, spare, script):
        if spare is None:
            argv = ["-h", os.environ["CV_MARIADB_HOST"], "-P", os.environ["CV_MARIADB_PLAIN_PORT"],
                    "-u", os.environ["CV_MARIADB_USER"], "-p" + os.environ["CV_MARIADB_PASSWORD"]]
        else:
            argv = ["-h", "127.0.0.1", "-P", str(spare.port), "-u", "cv_spare"]
        return run_client(["mariadb", "--no-defaults", "--protocol=tcp", "--ssl=0", "-N", "-B"] + argv,
                          script, "mariadb")

    def _server(self, case):
        return self._spare() if case.spare else None

    def _install(self, spare):
        self.client(spare, """
            create database if not exists {db};
            create table if not exists {db}.runs (m varchar(64));
            create table if not exists {db}.grid (id int primary key, v varchar(64));
            insert ignore into {db}.grid values (1, 'start');
            create trigger if not exists {db}.grid_note after update on {db}.grid
              for each row insert into {db}.runs values (new.v);
            DELIMITER //
            create function if not exists {db}.note(m varchar(64)) returns varchar(64)
              modifies sql data begin insert into {db}.runs values (m); return m; end//
            DELIMITER ;
            """.format(db=self.db))

    def query(self, case, sql):
        return self.client(None if case is None else self._server(case), sql)

    def sleepy_sql(self, marker, secs):
        return "select %s.note('%s') as m, sleep(%g) as s" % (self.db, marker, secs)

    def kill_running(self, case, marker):
        out = self.client(self._server(case), "select id from information_schema.processlist "
                          "where info like '%%%s%%' and id <> connection_id();" % marker)
        ids = out.split()
        if not ids:
            raise RuntimeError("no server session ran the statement of %s" % marker)
        self.client(self._server(case), "".join("kill %s;" % i for i in ids))

    def restart_server(self, case):
        subprocess.run(["bash", os.environ["CV_MARIADB_SPARE"], "restart", self._spare().dir], check=True,
                       capture_output=True, timeout=180)

    def cancel_bytes(self):
        return b"KILL QUERY"

    def explain_sql(self, marker):
        return self.marker_sql(marker)

    def grid(self, marker):
        return ({"kind": "table", "database": self.db, "schema": None, "name": "grid"},
                [{"op": "update", "key": [{"column": "id", "value": "1"}],
                  "values": [{"column": "v", "value": marker}]}])

    def upstream(self, case):
        if case.spare:
            return "127.0.0.1", self._spare().port
        return os.environ["CV_MARIADB_HOST"], int(os.environ["CV_MARIADB_PLAIN_PORT"])

    def draft(self, port, case):
        config = {"engine": "mariadb", "host": "127.0.0.1", "port": port, "database": "mysql",
                  "ssl_mode": "disable", "connect_timeout_secs": 10}
        if case.spare:
            return draft_of("maria", dict(config, username="cv_spare"))
        return draft_of("maria", dict(config, username=os.environ["CV_MARIADB_USER"]),
                        os.environ["CV_MARIADB_PASSWORD"])

    def marker_sql(self, marker):
        return "select %s.note('%s') as m" % (self.db, marker)

    def long_sql(self, marker):
        return "select seq, '%s' as m, repeat('x', 100) as pad from seq_1_to_20000" % marker

    def slow_sql(self, marker):
        return "select seq, '%s' as m, sleep(0.0005) as s from seq_1_to_20000" % marker

    def payload(self, case):
        if case == "inject_before":
            return my_packet(1, MY_OK)
        if case == "inject_mid":
            return my_mid
        if case == "inject_after":
            return my_packet(1, MY_OK)
        if case == "oversize":
            # A packet that says it is 16 MiB long, then 64 KiB of it.
            return b"\xff\xff\xff\x01" + b"\x01" + b"x" * 65536
        if case == "count_lie":
            # A result set that says it has 2^40 columns.
            return my_packet(1, b"\xfe" + (1 << 40).to_bytes(8, "little"))
        return None

    def split(self, gathered):
        return my_after_first_rows(gathered)

    def pause(self):
        self._spare().pause()

    def resume(self):
        if self.spare is not None:
            self.spare.resume()


# ---------------------------------------------------------------- Redis

REDIS_PUSH = b">3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$7\r\ncvstale\r\n"


def resp_after_first_element(data):
    """The end of the first element of an array reply of bulk strings."""
    head = data.find(b"\r\n")
    if not data.startswith(b"*") or head < 0:
        return None
    at = head + 2
    line = data.find(b"\r\n", at)
    if line < 0 or data[at:at + 1] != b"$":
        return None
    end = line + 2 + int(data[at + 1:line]) + 2
    return end if end < len(data) else None


class RedisSpare:
    """A Redis server of the oracle's own on a free loopback port, which it
    may stop (SIGSTOP)."""

    def __init__(self):
        binary = shutil.which("redis-server")
        if binary is None:
            raise Missing("redis-server is not installed")
        self.dir = tempfile.mkdtemp(prefix="cv-oracle-redis-")
        for _ in range(20):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                self.port = probe.getsockname()[1]
            self.proc = subprocess.Popen([binary, "--port", str(self.port), "--bind", "127.0.0.1",
                                          "--save", "", "--appendonly", "no", "--dir", self.dir],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            until = time.monotonic() + 10
            while time.monotonic() < until and self.proc.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                    return
                except OSError:
                    time.sleep(0.05)
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        raise Missing("the spare Redis did not start")

    def pause(self):
        stop_process(self.proc.pid)

    def resume(self):
        os.kill(self.proc.pid, signal.SIGCONT)

    def stop(self):
        try:
            self.resume()
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Redis(Engine):
    name = "Redis"
    # No statement export: its keys export has its own source. A reply comes
    # whole, so of the SIGSTOP cells only the one before the reply applies.
    cases = ("extra", "inject_before", "inject_mid", "inject_after", "cut_open", "cut_close",
             "stall_before", "stall_before_cancel", "stall_release", "stall_mid", "stall_mid_cancel",
             "oversize", "count_lie", "reply_lost", "console_reply_lost", "sigstop_before")
    spare = None
    # The connect time-out of its draft: a lost editor connection is opened
    # again by the next command.
    reopen_secs = 10

    def start(self):
        need_env("CV_REDIS_HOST", "CV_REDIS_PORT")

    def stop(self):
        if self.spare is not None:
            self.spare.stop()
            self.spare = None

    def _spare(self):
        if self.spare is None:
            self.spare = RedisSpare()
        return self.spare

    def pause(self):
        self._spare().pause()

    def resume(self):
        if self.spare is not None:
            self.spare.resume()

    def console(self, session, marker):
        return "keys_console", {"sessionId": session, "line": "ECHO %s" % marker, "confirmation": None}

    def key_read(self, run):
        """The key browser's read of one key's value, the key written first."""
        run.ok("keys_console", {"sessionId": run.session, "line": "SET cv:oracle:wait value",
                                "confirmation": {"acknowledged": True}})
        return "keys_value", {"sessionId": run.session,
                              "request": {"key": {"database": 0, "key": {"text": "cv:oracle:wait"}}, "count": 10}}

    def upstream(self, case):
        if case.spare:
            return "127.0.0.1", self._spare().port
        return os.environ["CV_REDIS_HOST"], int(os.environ["CV_REDIS_PORT"])

    def draft(self, port, case):
        return draft_of("redis", {"engine": "redis", "host": "127.0.0.1", "port": port, "database": "0",
                                  "username": "", "ssl_mode": "disable", "connect_timeout_secs": 10})

    def marker_sql(self, marker):
        return "ECHO %s" % marker

    def long_sql(self, marker):
        return ("EVAL \"local t = {} for i = 1, 20000 do t[i] = ARGV[1] .. string.rep('x', 100) end "
                "return t\" 0 %s" % marker)

    def payload(self, case):
        if case in ("inject_before", "inject_mid"):
            return REDIS_PUSH
        if case == "inject_after":
            return b"$7\r\ncvstale\r\n"
        if case == "oversize":
            # A bulk string that says it is 1 GiB long, then 64 KiB of it.
            return b"$1073741824\r\n" + b"x" * 65536
        if case == "count_lie":
            # An array that says it holds a billion elements.
            return b"*1073741824\r\n" + b"$3\r\nabc\r\n" * 1000
        return None

    def split(self, gathered):
        return resp_after_first_element(gathered)


# ---------------------------------------------------------------- scripted fakes

class MarkerPool:
    """Markers a scripted fake answers: it has no engine to echo a value."""

    def __init__(self, size=600):
        self.markers = ["cvmk%06d" % (i + 1) for i in range(size)]
        self.next = 0

    def take(self):
        m = self.markers[self.next % len(self.markers)]
        self.next += 1
        return m


class ScriptedFake(Engine):
    """A fake of tests/fakes answering from a JSON file (its script or model)
    that holds a reply for each marker of the pool."""
    fake = None
    fake_file = None          # the fake's program in tests/fakes
    file_flag = "--script"    # how it is given its JSON file
    kind = database = username = None
    marker_format = "SELECT '%s' AS m"
    long_text = "SELECT n FROM numbers(20000)"

    def file_contents(self):
        raise NotImplementedError

    def start(self):
        self.pool = MarkerPool()
        path = os.path.join(self.folder_for(self.kind), "data.json")
        with open(path, "w") as f:
            json.dump(self.file_contents(), f)
        self.fake = FakeProcess([sys.executable, os.path.join(FAKES, self.fake_file), "--password", "pw",
                                 self.file_flag, path])

    def draft(self, port, case):
        return draft_of(self.kind, {"engine": self.kind, "host": "127.0.0.1", "port": port,
                                    "database": self.database, "username": self.username,
                                    "ssl_mode": "disable", "connect_timeout_secs": 10}, "pw")

    def marker_sql(self, marker):
        return self.marker_format % marker

    def long_sql(self, marker):
        return self.long_text

    def long_trigger(self, marker):
        return self.long_text.encode()

    def new_marker(self):
        return self.pool.take()

    def upstream(self, case):
        return "127.0.0.1", self.fake.port

    def stop(self):
        if self.fake is not None:
            self.fake.stop()
            self.fake = None
        if getattr(self, "folder", None):
            shutil.rmtree(self.folder, ignore_errors=True)

    def folder_for(self, name):
        self.folder = tempfile.mkdtemp(prefix="cv-oracle-%s-" % name)
        return self.folder

    def fake_process(self):
        """The fake's process, which the waits' table may stop."""
        return self.fake.proc if self.fake is not None else None


# SQL Server (TDS)

def tds_packet(tokens, status=0x01, packet_id=1):
    return struct.pack(">BBHHBB", 0x04, status, 8 + len(tokens), 0, packet_id, 0) + tokens


TDS_DONE_FINAL = b"\xfd" + struct.pack("<HHQ", 0x0010, 0xC1, 1)  # DONE, count 1


def tds_after_first_packet(data):
    if len(data) < 8:
        return None
    (length,) = struct.unpack(">H", data[2:4])
    return length if length < len(data) else None


def tds_oversize():
    # One nvarchar(max) column, then a row whose chunk says it holds 2 GiB.
    name = "m".encode("utf-16-le")
    colmeta = (b"\x81" + struct.pack("<H", 1) + struct.pack("<IH", 0, 0x0001) + b"\xe7"
               + struct.pack("<H", 0xFFFF) + b"\x09\x04\xd0\x00\x34" + bytes([1]) + name)
    row = b"\xd1" + struct.pack("<Q", 0xFFFFFFFFFFFFFFFE) + struct.pack("<I", 0x7FFFFFFF) + b"x" * 4000
    return tds_packet(colmeta + row, status=0x00)


class SQLServer(ScriptedFake):
    name = "SQLServer"
    fake_file = "tds_fake.py"
    kind, database, username = "sqlserver", "master", "sa"

    def file_contents(self):
        return {self.marker_sql(m): {"columns": [["m", "nvarchar"]], "rows": [[m]]}
                for m in self.pool.markers}

    def trigger(self, marker):
        return marker.encode("utf-16-le")

    def long_trigger(self, marker):
        return self.long_text.encode("utf-16-le")

    def payload(self, case):
        if case in ("inject_before", "inject_mid", "inject_after"):
            return tds_packet(TDS_DONE_FINAL)
        if case == "oversize":
            return tds_oversize()
        if case == "count_lie":
            # A column list that says it has 65534 columns and describes one.
            colmeta = (b"\x81" + struct.pack("<H", 0xFFFE) + struct.pack("<IH", 0, 0x0001) + b"\x38"
                       + bytes([1]) + "m".encode("utf-16-le"))
            return tds_packet(colmeta, status=0x00)
        return None

    def split(self, gathered):
        return tds_after_first_packet(gathered)


# Vertica (the PostgreSQL framing)

VT_VARCHAR = 9


def vt_after_columns(rest):
    """The server's own reply up to its RowDescription (its layout is
    Vertica's, richer than PostgreSQL's), then `rest` in place of the rows."""
    def build(reply):
        for kind, _, end in pg_messages(reply):
            if kind == b"T":
                return reply[:end] + rest
        return rest
    return build


class Vertica(ScriptedFake):
    name = "Vertica"
    fake_file = "vertica_fake.py"
    kind, database, username = "vertica", "VMart", "dbadmin"

    def file_contents(self):
        return {self.marker_sql(m): {"columns": [["m", VT_VARCHAR]], "rows": [[m]]}
                for m in self.pool.markers}

    def payload(self, case):
        if case == "inject_before":
            return PG_READY
        if case == "inject_mid":
            return PG_READY
        if case == "inject_after":
            # A row after the reply's CommandComplete and ReadyForQuery.
            return pg_msg(b"D", struct.pack("!HI", 1, 7) + b"cvstale")
        if case == "oversize":
            # A row of 65535 values, the first saying it holds 1 GiB.
            return vt_after_columns(b"D" + struct.pack("!IH", 0x40000000, 0xFFFF)
                                    + struct.pack("!I", 0x3FFFFFF0) + b"x" * 65536)
        if case == "count_lie":
            # A whole reply whose row has more values than its one column.
            three = b"".join(struct.pack("!I", 2) + v for v in (b"v1", b"v2", b"v3"))
            return vt_after_columns(pg_msg(b"D", struct.pack("!H", 3) + three)
                                    + pg_msg(b"C", b"SELECT 1\0") + PG_READY)
        return None

    def whole(self, case):
        return case == "count_lie"

    def split(self, gathered):
        rows = [end for kind, _, end in pg_messages(gathered) if kind == b"D"]
        return rows[len(rows) // 2] if len(rows) > 2 else None


# Cassandra (CQL v4 frames)

def cql_frame(opcode, body, stream):
    return struct.pack(">BBhBI", 0x84, 0, stream, opcode, len(body)) + body


def cql_oversize():
    # ROWS metadata that expands: six million column specs in one frame (~36 MB).
    n = 6000000
    spec = b"\x00\x01c\x00\x0d"  # name "c", type varchar
    body = (struct.pack(">iii", 2, 0x0001, n) + b"\x00\x02ks\x00\x01t" + spec * n + struct.pack(">i", 0))
    return lambda reply: cql_frame(0x08, body, struct.unpack(">h", reply[2:4])[0] if len(reply) >= 4 else 0)


class Cassandra(ScriptedFake):
    name = "Cassandra"
    # One frame a reply: there is no middle of a reply between frames.
    cases = tuple(n for n in ("extra", "inject_before", "inject_after", "cut_open", "cut_close",
                              "stall_before", "stall_before_cancel", "stall_release", "stall_mid",
                              "stall_mid_cancel", "export_stall_cancel", "oversize", "count_lie",
                              "reply_lost", "export_reply_lost"))

    fake_file = "cql_fake.py"
    file_flag = "--model"
    kind, database, username = "cassandra", "oracle", "cassandra"
    marker_format = "SELECT v FROM oracle.marks WHERE k = '%s'"
    long_text = "SELECT id, name FROM oracle.big"

    def file_contents(self):
        return {"keyspaces": {"oracle": {"tables": {
            "marks": {"columns": [["k", "text"], ["v", "text"]], "partition_key": ["k"],
                      "rows": [{"k": m, "v": m} for m in self.pool.markers]},
            "big": {"columns": [["id", "int"], ["name", "text"]], "partition_key": ["id"],
                    "generate": 20000}}}}}

    def payload(self, case):
        if case == "inject_before":
            # A RESULT (Void) on a stream nobody used.
            return cql_frame(0x08, struct.pack(">i", 1), 0x3F11)
        if case == "inject_after":
            # An EVENT nobody registered for.
            return cql_frame(0x0C, b"\x00\x0dSCHEMA_CHANGE\x00\x07CREATED\x00\x08KEYSPACE\x00\x02ks", -1)
        if case == "oversize":
            return cql_oversize()
        if case == "count_lie":
            # ROWS of one column that say they hold 2^31-1 rows and hold none.
            body = struct.pack(">iii", 2, 0x0001, 1) + b"\x00\x02ks\x00\x01t\x00\x01c\x00\x0d" \
                + struct.pack(">i", 0x7FFFFFFF)
            return lambda reply: cql_frame(0x08, body, struct.unpack(">h", reply[2:4])[0] if len(reply) >= 4 else 0)
        return None

    def whole(self, case):
        # Both frames are whole: refused by their content, the stream stays in step.
        return case in ("oversize", "count_lie")


# MongoDB (OP_MSG; the legacy OP_REPLY as the wrong type)

def bson_doc(pairs):
    body = b""
    for key, value in pairs:
        k = key.encode() + b"\0"
        if isinstance(value, float):
            body += b"\x01" + k + struct.pack("<d", value)
        elif isinstance(value, int):
            body += b"\x10" + k + struct.pack("<i", value)
        else:
            v = value.encode() + b"\0"
            body += b"\x02" + k + struct.pack("<i", len(v)) + v
    return struct.pack("<i", len(body) + 5) + body + b"\0"


def mongo_response_to(reply):
    return struct.unpack("<i", reply[8:12])[0] if len(reply) >= 16 else 0


def mongo_op_reply(count=1):
    """A legacy OP_REPLY (opCode 1) answering the same request as the reply."""
    def build(reply):
        docs = bson_doc([("ok", 1.0), ("stale", "cvstale")])
        body = struct.pack("<iqii", 0, 0, 0, count) + docs
        return struct.pack("<iiii", 16 + len(body), 0x5151, mongo_response_to(reply), 1) + body
    return build


def mongo_oversize(reply):
    # An OP_MSG that says it is 2 GiB long, then 64 KiB.
    return struct.pack("<iiii", 0x7FFFFFF0, 0x5152, mongo_response_to(reply), 2013) + b"\0" * 65536


class MongoDB(ScriptedFake):
    name = "MongoDB"
    cases = ("extra", "inject_before", "inject_after", "cut_open", "cut_close", "stall_before",
             "stall_before_cancel", "stall_release", "stall_mid", "stall_mid_cancel",
             "export_stall_cancel", "oversize", "count_lie", "reply_lost", "export_reply_lost")
    seeded = False

    def start(self):
        self.pool = MarkerPool(200)
        folder = self.folder_for("mongo")
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"replica_set": None}, f)
        self.fake = FakeProcess(["/usr/bin/python3", os.path.join(FAKES, "mongo_fake.py"),
                                 os.path.join(folder, "config.json")])
        self.seeded = False

    def stop(self):
        if self.fake is not None:
            self.fake.proc.kill()
        ScriptedFake.stop(self)

    def draft(self, port, case):
        return draft_of("mongo", {"engine": "mongodb", "host": "127.0.0.1", "port": port,
                                  "database": "app", "username": "", "ssl_mode": "disable",
                                  "connect_timeout_secs": 10})

    def settle(self, run):
        """The marker documents and the long collection, once a fake."""
        if self.seeded:
            return
        # The fake checks each _id against the whole collection: few documents.
        batches = [", ".join("{ _id: '%s', v: '%s' }" % (m, m) for m in self.pool.markers),
                   ", ".join("{ _id: %d, name: 'row %d', pad: '%s' }" % (i, i, "x" * 100)
                             for i in range(3000))]
        for n, docs in enumerate(batches):
            reply, _ = run.run_sql("db.%s.insertMany([%s])" % ("marks" if n == 0 else "big", docs), 60)
            if reply is None or not reply.get("ok"):
                raise RuntimeError("seeding the fake failed: %s" % reply)
        self.seeded = True

    def marker_sql(self, marker):
        return "db.marks.find({ _id: '%s' })" % marker

    def long_sql(self, marker):
        return "db.big.find({ name: { $ne: '%s' } })" % marker

    def long_trigger(self, marker):
        return self.trigger(marker)

    def payload(self, case):
        if case == "inject_before":
            return mongo_op_reply()
        if case == "inject_after":
            return mongo_op_reply()
        if case == "oversize":
            return mongo_oversize
        if case == "count_lie":
            return mongo_op_reply(0x7FFFFFFF)
        return None


ENGINES = [PostgreSQL, PostgreSQLSsh, MariaDB, Redis, SQLServer, Cassandra, MongoDB, Vertica]
