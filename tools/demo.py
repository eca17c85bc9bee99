"""`make demo`: runs examples/walkthrough.py against a MongoDB-wire server of its own.

Starts the test suite's embedded FerretDB on a free loopback port with its data in a
temporary folder, points the walkthrough's MONGODB_* settings at it, runs the walkthrough
with the working folder "demo-output" of the repository (replacing the previous run's), and
stops the server at the end, also when the walkthrough fails or the run is interrupted.
Exits with the walkthrough's exit code.
"""
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "demo-output"
MARK = ".walkthrough"  # the walkthrough leaves it in the folders it works in


def _terminated(signum, frame):
    raise KeyboardInterrupt  # leave through the same clean-up as Ctrl-C


def _fresh_output() -> None:
    if OUTPUT.exists():
        if not (OUTPUT / MARK).exists() and any(OUTPUT.iterdir()):
            sys.exit(f"demo: {OUTPUT} holds files the walkthrough did not write; move them away first")
        shutil.rmtree(OUTPUT)


def main() -> int:
    sys.path.insert(0, str(ROOT))
    from tests.services import ferretdb_server

    signal.signal(signal.SIGTERM, _terminated)
    _fresh_output()
    try:
        print("demo: starting the MongoDB-wire server (FerretDB) ...", flush=True)
        with ferretdb_server() as server:
            print(f"demo: server at {server.host}:{server.port}", flush=True)
            env = dict(os.environ, MONGODB_HOSTNAME=server.host, MONGODB_PORT=str(server.port))
            env.pop("MONGODB_USERNAME", None)
            env.pop("MONGODB_PASSWORD", None)
            walkthrough = subprocess.Popen(
                [sys.executable, str(ROOT / "examples" / "walkthrough.py"), "--workdir", str(OUTPUT)], env=env)
            try:
                code = walkthrough.wait()
            finally:  # the walkthrough ends before its server does
                if walkthrough.poll() is None:
                    walkthrough.terminate()
                    try:
                        walkthrough.wait(30)
                    except subprocess.TimeoutExpired:
                        walkthrough.kill()
                        walkthrough.wait()
        print("demo: server stopped", flush=True)
        return code
    except KeyboardInterrupt:
        print("\ndemo: interrupted; server stopped", file=sys.stderr)
        return 130

if __name__ == "__main__":
    sys.exit(main())
