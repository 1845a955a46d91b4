"""The engines of the oracle that speak their own wire protocol: PostgreSQL
and MariaDB (the real test servers, and spare servers of the oracle's own for
the SIGSTOP cells), Redis (the real test server), PostgreSQL through the SSH
test server, and the fakes of SQL Server, Cassandra, MongoDB and Vertica.
The interface is documented at the top of oracle.py. Each engine encodes its
own wrong-type and oversized messages here."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time

from oracle import Engine, Missing, draft_of, need_env

HERE = os.path.dirname(os.path.abspath(__file__))
FAKES = os.path.join(os.path.dirname(HERE), "fakes")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class PostgreSQL(Engine):
    name = "PostgreSQL"
    spare = None

    def start(self):
        need_env("CV_PG_HOST", "CV_PG_PORT")

    def _spare(self):
        if self.spare is None:
            self.spare = PostgresSpare()
        return self.spare

    def stop(self):
        if self.spare is not None:
            self.spare.stop()
            self.spare = None

    def upstream(self, case):
        if case.sigstop:
            return "127.0.0.1", self._spare().port
        return os.environ["CV_PG_HOST"], int(os.environ["CV_PG_PORT"])

    def config(self, port):
        return {"engine": "postgres", "host": "127.0.0.1", "port": port, "database": "postgres",
                "username": "postgres", "ssl_mode": "disable", "connect_timeout_secs": 10}

    def draft(self, port, case):
        return draft_of("pg", self.config(port))

    def marker_sql(self, marker):
        return "select '%s' as m" % marker

    def long_sql(self, marker):
        return ("select g, '%s' as m, repeat('x', 100) as pad from generate_series(1, 20000) g"
                % marker)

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
             "stall_mid", "stall_mid_cancel", "export_stall_cancel")

    def start(self):
        need_env("CV_PG_HOST", "CV_PG_PORT", "CV_SSHD1_PORT", "CV_SSH_USER", "CV_SSH_PASSWORD")

    def upstream(self, case):
        return "127.0.0.1", int(os.environ["CV_SSHD1_PORT"])

    def draft(self, port, case):
        config = PostgreSQL.config(self, int(os.environ["CV_PG_PORT"]))
        config["host"] = os.environ["CV_PG_HOST"]
        config["ssh"] = {"host": {"host": "127.0.0.1", "port": port,
                                  "username": os.environ["CV_SSH_USER"],
                                  "auth": {"method": "password"}}, "jumps": []}
        return draft_of("pg-ssh", config, None,
                        [{"action": "set", "value": os.environ["CV_SSH_PASSWORD"]}])

    def trigger(self, marker):
        return None

    pause = None
    resume = None


ENGINES = [PostgreSQL, PostgreSQLSsh]
