#!/usr/bin/env python3
"""The development run end to end: scripts/with-standin with the real stand-in service and, in
place of the application, a small program that ends as the application does (0 on SIGTERM, SIGINT
and SIGHUP, except one ignored when it started) and notes how it ended.

Needs KORVI_SOURCE_DIR, KORVI_STANDIN_SERVICE (the stand-in's program) and KORVI_STANDIN_KEY (the
key it takes), as CTest gives them."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SOURCE = pathlib.Path(os.environ["KORVI_SOURCE_DIR"])
STANDIN = os.environ["KORVI_STANDIN_SERVICE"]
KEY = os.environ["KORVI_STANDIN_KEY"]
SCRIPT = SOURCE / "scripts" / "with-standin"
DEADLINE = 30.0

FAKE_APP = r"""
import os, signal, sys, time
record = sys.argv[1]
def note(text):
    with open(record, "a") as f:
        f.write(text + "\n")
def on_signal(number, frame):
    note(f"ended by signal {number}")
    sys.exit(0)
for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    if signal.getsignal(number) != signal.SIG_IGN:
        signal.signal(number, on_signal)
note(f"started {os.getpid()}")
while not os.path.exists(record + ".quit"):
    time.sleep(0.05)
sys.exit(int(open(record + ".quit").read()))
"""


def eventually(check, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    return check()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    """True while the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def pids_of(argument):
    """The processes whose command line has this argument."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if argument.encode() in (entry / "cmdline").read_bytes().split(b"\0"):
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


class Run:
    """One development run in a session of its own, as a terminal would start it."""

    def __init__(self, dir, name, port, standin_args=()):
        self.name = name
        self.port = port
        self.record = dir / f"{name}.app"
        self.out_path = dir / f"{name}.out"
        self.err_path = dir / f"{name}.err"
        self.tmp = dir / f"{name}.tmp"  # the script's own temporary files
        self.tmp.mkdir()
        app = dir / "app.py"
        app.write_text(FAKE_APP)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen(
                [str(SCRIPT), STANDIN, "--port", str(port), *standin_args, "--", sys.executable, str(app),
                 str(self.record)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                env={**os.environ, "TMPDIR": str(self.tmp)})

    def app_notes(self):
        return self.record.read_text().splitlines() if self.record.exists() else []

    def app_pid(self):
        started = [n for n in self.app_notes() if n.startswith("started ")]
        return int(started[0].split()[1]) if started else None

    def wait_ready(self):
        return eventually(lambda: self.app_pid() and listening(self.port))

    def wait_exit(self):
        return self.process.wait(timeout=DEADLINE)

    def output(self):
        return self.out_path.read_text() + self.err_path.read_text()

    def quit_app(self, status):
        pathlib.Path(str(self.record) + ".quit").write_text(str(status))

    def end(self):
        self.process.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def kill(self):
        """Ends whatever of the run is left (the script's children run in process groups of their own)."""
        left = [-self.process.pid, *pids_of(str(self.record))]
        left += [pid for pid in pids_of(str(self.port)) if pid != self.process.pid]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()


class Api:
    """The stand-in's documents-sync API, as the application calls it."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}/api/documents-sync/v1/"

    def call(self, method, path, body=None):
        request = urllib.request.Request(self.base + path, method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Authorization": f"Bearer {KEY}", "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            text = answer.read()
            return json.loads(text) if text else None

    def tree(self):
        tree = self.call("GET", "tree")
        return {"folders": tree["folders"], "files": tree["files"]}

    def upload(self, name, content):
        target = self.call("POST", "uploads", {"name": name, "size": len(content)})
        urllib.request.urlopen(urllib.request.Request(target["url"], method="PUT", data=content), timeout=10).close()
        return target["token"]

    def add_file(self, name, content):
        return self.call("POST", "files", {"folder_id": None, "upload_token": self.upload(name, content)})["file"]

    def update_file(self, file, content):
        token = self.upload(file["name"], content)
        return self.call("PUT", f"files/{file['id']}/content",
                         {"base_version": file["version"], "upload_token": token})["file"]

    def content(self, file):
        request = urllib.request.Request(self.base + f"files/{file['id']}/content?version={file['version']}",
                                         headers={"Authorization": f"Bearer {KEY}"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read()


def by_name(tree, name):
    return next(f for f in tree["files"] if f["name"] == name)


class DevRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="korvi-dev-run-")
        self.dir = pathlib.Path(self.tmp.name)
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()
        self.tmp.cleanup()

    def start(self, name, port=None, standin_args=()):
        run = Run(self.dir, name, port or free_port(), standin_args)
        self.runs.append(run)
        return run

    def test_ending_the_run_ends_the_application_and_the_standin(self):
        cases = [
            ("SIGTERM to the script", False, signal.SIGTERM),
            ("Ctrl+C in its terminal", True, signal.SIGINT),
            ("its terminal closed", True, signal.SIGHUP),
        ]
        for what, to_group, number in cases:
            with self.subTest(what):
                run = self.start(what.split()[0])
                self.assertTrue(run.wait_ready(), run.output())
                app = run.app_pid()
                if to_group:
                    os.killpg(run.process.pid, number)
                else:
                    run.process.send_signal(number)
                status = run.wait_exit()
                self.assertFalse(alive(app), "the application still runs")
                self.assertFalse(listening(run.port), "the stand-in still listens")
                self.assertEqual(status, 128 + number, run.output())
                # Told once, by the script: a second signal would cut the application's quitting short.
                self.assertEqual([n for n in run.app_notes() if n.startswith("ended")],
                                 [f"ended by signal {signal.SIGTERM.value}"])

    def test_a_run_killed_outright_ends_the_application_and_the_standin(self):
        # SIGKILL, as an IDE's stop button or the OOM killer sends it: no trap of the script runs.
        workspace = self.dir / "workspace"
        kept = ("--workspace", str(workspace))
        run = self.start("killed", standin_args=kept)
        self.assertTrue(run.wait_ready(), run.output())
        app = run.app_pid()
        standin = [pid for pid in pids_of(str(run.port)) if pid not in (run.process.pid, app)]
        self.assertEqual(len(standin), 1, standin)
        api = Api(run.port)
        api.add_file("Mine.txt", b"my own file\n")
        left = api.tree()
        run.process.kill()
        self.assertEqual(run.wait_exit(), -signal.SIGKILL)
        self.assertTrue(eventually(lambda: not alive(app) and not any(map(alive, standin)), timeout=5),
                        "the application or the stand-in still runs")
        self.assertEqual([n for n in run.app_notes() if n.startswith("ended")],
                         [f"ended by signal {signal.SIGTERM.value}"])
        self.assertEqual(list(run.tmp.iterdir()), [], "the script left its temporary files")

        again = self.start("after-the-kill", port=run.port, standin_args=kept)
        self.assertTrue(again.wait_ready(), again.output())
        self.assertEqual(Api(again.port).tree(), left)
        self.assertEqual(again.end(), 128 + signal.SIGTERM, again.output())

    def test_either_side_ending_by_itself_ends_the_other(self):
        run = self.start("app-quits")
        self.assertTrue(run.wait_ready(), run.output())
        run.quit_app(3)
        self.assertEqual(run.wait_exit(), 3, run.output())
        self.assertFalse(listening(run.port))

        run = self.start("standin-dies")
        self.assertTrue(run.wait_ready(), run.output())
        app = run.app_pid()
        for pid in pids_of(str(run.port)):
            if pid not in (run.process.pid, app):
                os.kill(pid, signal.SIGKILL)
        self.assertNotEqual(run.wait_exit(), 0, run.output())
        self.assertFalse(alive(app), "the application still runs against a dead service")
        self.assertIn("stand-in service ended", run.output())

    def test_a_second_run_beside_a_running_one_says_once_why_it_does_not_start(self):
        first = self.start("first")
        self.assertTrue(first.wait_ready(), first.output())
        second = self.start("second", port=first.port)
        self.assertNotEqual(second.wait_exit(), 0, second.output())
        lines = second.output().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f"127.0.0.1:{first.port} is in use", lines[0])
        self.assertEqual(second.app_notes(), [], "the second run started the application")
        self.assertTrue(alive(first.app_pid()) and listening(first.port))

    def test_the_workspace_is_kept_between_runs_until_one_starts_it_afresh(self):
        workspace = self.dir / "workspace"
        kept = ("--workspace", str(workspace))
        first = self.start("kept-first", standin_args=kept)
        self.assertTrue(first.wait_ready(), first.output())
        api = Api(first.port)
        seeded = api.tree()
        api.update_file(by_name(seeded, "Notes.md"), b"# Notes\n\nmy edit\n")
        api.add_file("Mine.txt", b"my own file\n")
        left = api.tree()
        self.assertEqual(first.end(), 128 + signal.SIGTERM, first.output())

        second = self.start("kept-second", standin_args=kept)
        self.assertTrue(second.wait_ready(), second.output())
        api = Api(second.port)
        self.assertEqual(api.tree(), left)
        self.assertEqual(api.content(by_name(left, "Notes.md")), b"# Notes\n\nmy edit\n")
        self.assertEqual(api.content(by_name(left, "Mine.txt")), b"my own file\n")

        beside = self.start("kept-beside", standin_args=kept)
        self.assertNotEqual(beside.wait_exit(), 0, beside.output())
        lines = beside.output().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f"the workspace in {workspace} is in use", lines[0])
        self.assertEqual(beside.app_notes(), [])
        self.assertEqual(second.end(), 128 + signal.SIGTERM, second.output())

        fresh = self.start("kept-fresh", standin_args=(*kept, "--fresh"))
        self.assertTrue(fresh.wait_ready(), fresh.output())
        self.assertEqual(Api(fresh.port).tree(), seeded)


if __name__ == "__main__":
    unittest.main(verbosity=2)
