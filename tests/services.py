"""Real database servers for tests, started on demand once per session.

Each fixture starts its server on a free 127.0.0.1 port with all state in a temporary
folder, and stops it and removes the folder at the end of the session:

- ``mongo_server``: a MongoDB-speaking server (our embedded FerretDB build in
  tools/ferretdb, SQLite backend), yields ``MongoServer(host, port, uri)``; the same server
  outside pytest: ``with ferretdb_server() as server: ...``;
- ``mariadb_server`` and ``postgres_server``: yield ``SqlServer(host, port, user,
  password, database)`` for a non-administrator account that owns ``database``.

MariaDB and PostgreSQL come from Debian; when missing they are installed with apt-get
(root only).
"""

from __future__ import annotations

import contextlib
import fcntl
import glob
import hashlib
import os
import secrets
import shlex
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

HOST = "127.0.0.1"
FERRETDB_SRC = Path(__file__).resolve().parent.parent / "tools" / "ferretdb"
CACHE_DIR = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvalis"
START_TIMEOUT = 60.0
STOP_TIMEOUT = 30.0


@dataclass(frozen=True)
class MongoServer:
    host: str
    port: int

    @property
    def uri(self) -> str:
        return f"mongodb://{self.host}:{self.port}/"


@dataclass(frozen=True)
class SqlServer:
    host: str
    port: int
    user: str
    password: str
    database: str


# --- helpers -----------------------------------------------------------------------

def _free_port() -> int:
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def _tail(path: Path, lines: int = 30) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


def _log_note(log: Path | None) -> str:
    return f"\n{log}:\n{_tail(log)}" if log else ""


def _run(cmd, what: str, timeout: float, log: Path | None = None, **kw) -> None:
    """Run a command; fail with its output (and the server log) when it fails or hangs."""
    try:
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired:
        raise RuntimeError(f"{what}: no result after {timeout:g} s{_log_note(log)}") from None
    if res.returncode != 0:
        raise RuntimeError(
            f"{what} failed (exit {res.returncode}):\n{res.stdout}{res.stderr}{_log_note(log)}")


def _wait_until(ready, what: str, log: Path, proc: subprocess.Popen | None = None,
                timeout: float = START_TIMEOUT) -> None:
    """Poll ``ready()`` until it returns true; fail with the server log otherwise."""
    deadline = time.monotonic() + timeout
    while True:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what} exited with code {proc.returncode}:\n{_tail(log)}")
        with contextlib.suppress(Exception):
            if ready():
                return
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} not ready after {timeout:g} s:\n{_tail(log)}")
        time.sleep(0.2)


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _find(name: str, *extra_dirs: str) -> str | None:
    path = os.pathsep.join([os.environ.get("PATH", ""), *extra_dirs])
    return shutil.which(name, path=path)


@contextlib.contextmanager
def _workdir(prefix: str):
    path = Path(tempfile.mkdtemp(prefix=f"orvalis-{prefix}-"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def _locked(name: str):
    """Serialise slow one-time steps (installs, builds) between parallel sessions."""
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    with open(CACHE_DIR / f"{name}.lock", "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def _apt_install(*packages: str) -> None:
    """Install Debian packages without starting their services (there is no init)."""
    if os.geteuid() != 0:
        raise RuntimeError(f"{', '.join(packages)} not installed, and installing needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    policy = Path("/usr/sbin/policy-rc.d")
    own_policy = not policy.exists()
    if own_policy:  # tells invoke-rc.d not to start services during the install
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
    try:
        _run(["apt-get", "update"], "apt-get update", 600, env=env)
        _run(["apt-get", "install", "-y", "--no-install-recommends", *packages],
             f"apt-get install {' '.join(packages)}", 900, env=env)
    finally:
        if own_policy:
            policy.unlink(missing_ok=True)


# --- MongoDB (FerretDB) ------------------------------------------------------------

def _ferretdb_binary() -> Path:
    digest = hashlib.sha256()
    for name in ("go.mod", "go.sum", "main.go"):
        digest.update((FERRETDB_SRC / name).read_bytes())
    binary = CACHE_DIR / f"ferretdb-{digest.hexdigest()[:16]}"
    if binary.exists():
        return binary
    go = _find("go", "/usr/local/go/bin")
    if go is None:
        raise RuntimeError("the Go toolchain (go) is needed to build tools/ferretdb")
    with _locked("ferretdb-build"):
        if not binary.exists():
            tmp = binary.with_suffix(f".tmp{os.getpid()}")
            _run([go, "build", "-buildvcs=false", "-o", str(tmp), "."],
                 "building tools/ferretdb", 900, cwd=FERRETDB_SRC)
            os.replace(tmp, binary)
    return binary


@contextlib.contextmanager
def ferretdb_server():
    """Runs our FerretDB build on a free loopback port with its SQLite data in a temporary
    folder; yields a ``MongoServer`` once the server answers a ping, and stops the server and
    removes the folder when the block ends, however it ends. Scripts use it as well as the
    ``mongo_server`` fixture."""
    import pymongo

    binary = _ferretdb_binary()
    with _workdir("mongo") as tmp:
        port, log = _free_port(), tmp / "ferretdb.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                [binary, "-listen-addr", f"{HOST}:{port}", "-sqlite-dir", tmp / "data"],
                stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                start_new_session=True)
        try:
            server = MongoServer(HOST, port)

            def ping():
                with pymongo.MongoClient(server.uri, serverSelectionTimeoutMS=1000) as c:
                    return c.admin.command("ping")["ok"] == 1

            _wait_until(ping, "FerretDB", log, proc)
            yield server
        finally:
            _stop(proc)


@pytest.fixture(scope="session")
def mongo_server():
    with ferretdb_server() as server:
        yield server


# --- MariaDB -----------------------------------------------------------------------

@pytest.fixture(scope="session")
def mariadb_server():
    sbin = ("/usr/sbin", "/usr/bin")
    if _find("mariadbd", *sbin) is None:
        with _locked("apt"):
            if _find("mariadbd", *sbin) is None:
                _apt_install("mariadb-server", "mariadb-client")
    mariadbd = _find("mariadbd", *sbin)
    if mariadbd is None:
        raise RuntimeError("mariadbd still missing after installing mariadb-server")

    with _workdir("mariadb") as tmp:
        datadir, sock, log = tmp / "data", tmp / "mysqld.sock", tmp / "mariadbd.log"
        _run([_find("mariadb-install-db", *sbin), "--no-defaults", f"--datadir={datadir}",
              "--user=root", "--auth-root-authentication-method=socket", "--skip-test-db"],
             "mariadb-install-db", 120)
        port = _free_port()
        proc = subprocess.Popen(
            [mariadbd, "--no-defaults", f"--datadir={datadir}", f"--socket={sock}",
             f"--port={port}", f"--bind-address={HOST}", f"--pid-file={tmp / 'mariadbd.pid'}",
             f"--log-error={log}", "--skip-name-resolve", "--user=root"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            start_new_session=True)
        try:
            # root logs in through the socket (unix_socket auth as the OS root user)
            client = [_find("mariadb", *sbin), "--no-defaults", f"--socket={sock}", "-uroot"]
            _wait_until(lambda: subprocess.run([*client, "-e", "select 1"],
                                               capture_output=True).returncode == 0,
                        "mariadbd", log, proc)
            server = SqlServer(HOST, port, "orvalis", secrets.token_hex(16), "orvalis_test")
            sql = (f"CREATE DATABASE `{server.database}`;"
                   f"CREATE USER '{server.user}'@'{HOST}' IDENTIFIED BY '{server.password}';"
                   f"GRANT ALL ON `{server.database}`.* TO '{server.user}'@'{HOST}';")
            _run(client, "creating the MariaDB test database and user", 30, input=sql)
            yield server
        finally:
            _stop(proc)


# --- PostgreSQL --------------------------------------------------------------------

def _postgres_bin() -> Path | None:
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"),
                   key=lambda p: int(Path(p).parts[-3]))
    return Path(found[-1]).parent if found else None


@pytest.fixture(scope="session")
def postgres_server():
    if _postgres_bin() is None:
        with _locked("apt"):
            if _postgres_bin() is None:
                _apt_install("postgresql")
    bindir = _postgres_bin()
    if bindir is None:
        raise RuntimeError("initdb still missing after installing postgresql")

    # PostgreSQL refuses to run as root: run its programs as the postgres user.
    as_pg = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    with _workdir("postgres") as tmp:
        if as_pg:
            shutil.chown(tmp, "postgres", "postgres")
        datadir, log, port = tmp / "data", tmp / "postgres.log", _free_port()
        server = SqlServer(HOST, port, "orvalis", secrets.token_hex(16), "orvalis_test")
        pwfile = tmp / "pw"  # a password for the superuser too, so TCP never trusts
        pwfile.write_text(secrets.token_hex(16))
        if as_pg:
            shutil.chown(pwfile, "postgres", "postgres")
        _run([*as_pg, bindir / "initdb", "-D", datadir, "-U", "postgres", "-E", "UTF8",
              "--auth-local=trust", "--auth-host=scram-sha-256", f"--pwfile={pwfile}"],
             "initdb", 120, cwd=tmp)
        pwfile.unlink()
        pg_ctl = [*as_pg, bindir / "pg_ctl", "-D", datadir]
        opts = f"-p {port} -k {shlex.quote(str(tmp))} -c listen_addresses={HOST}"
        try:
            _run([*pg_ctl, "-l", log, "-o", opts, "-w", "-t", str(int(START_TIMEOUT)), "start"],
                 "starting PostgreSQL", START_TIMEOUT + 10, log=log, cwd=tmp)
            sql = (f"CREATE ROLE {server.user} LOGIN PASSWORD '{server.password}';\n"
                   f"CREATE DATABASE {server.database} OWNER {server.user};\n")
            _run([*as_pg, bindir / "psql", "-h", tmp, "-p", str(port), "-U", "postgres",
                  "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-q"],
                 "creating the PostgreSQL test database and user", 30, input=sql, cwd=tmp)
            yield server
        finally:
            subprocess.run([*pg_ctl, "-m", "fast", "-w", "-t", str(int(STOP_TIMEOUT)), "stop"],
                           capture_output=True, cwd=tmp, timeout=STOP_TIMEOUT + 10)
