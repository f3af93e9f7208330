"""One system for the whole session: the run script on the build at hand
(TROVIX_BUILD_DIR, default build), in a root of its own, stopped at the end.

The client library reads its root as it loads, so TROVIX_ROOT is set here and
the system started before any test module imports trovix.
"""

import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TROVIX_BUILD_DIR", SOURCE / "build")).resolve()
BIN = BUILD / "bin"
# The end-to-end tests' wait, longer under a sanitizer's slowdown.
WAIT_S = int(os.environ.get("TROVIX_E2E_TIMEOUT_MS", "30000")) / 1000

ROOT = pathlib.Path(tempfile.mkdtemp(prefix="trvx-py."))
os.chmod(ROOT, 0o755)
os.environ["TROVIX_ROOT"] = str(ROOT)

# In the address-sanitizer build the processes of the system report into files of a folder
# read at the end, as the other end-to-end tests' children do.
REPORTS = None
if os.environ.get("TROVIX_PYTHON_SANITIZED") == "1":
    REPORTS = pathlib.Path(tempfile.mkdtemp(prefix="trvx-san."))


def _system_environment():
    environment = dict(os.environ)
    environment.pop("LD_PRELOAD", None)  # the system's programs carry their own run time
    environment.update(TROVIX_RUN_NO_BUILD="1", TROVIX_BUILD_DIR=str(BUILD),
                       TROVIX_RUN_BOARD_WAIT_S=str(max(int(WAIT_S), 1)))
    if REPORTS is not None:
        asan = environment.get("ASAN_OPTIONS", "")
        # The leak check is off for the interpreter alone.
        asan = asan.removesuffix(":detect_leaks=0").removesuffix("detect_leaks=0")
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            current = asan if name == "ASAN_OPTIONS" else environment.get(name, "")
            environment[name] = ":".join(filter(None, [current, f"log_path={REPORTS}/report",
                                                       "print_suppressions=0"]))
        environment["LSAN_OPTIONS"] = ":".join(filter(None, [environment.get("LSAN_OPTIONS", ""),
                                                             "print_suppressions=0"]))
    return environment


class System:
    """The started system: its root, its build's programs, and a way to run them."""

    root = ROOT
    bin = BIN
    source = SOURCE
    wait = WAIT_S

    def __init__(self):
        self.log = open(ROOT.parent / (ROOT.name + ".run.log"), "w+b")
        self.script = subprocess.Popen([str(SOURCE / "scripts" / "run")], stdout=self.log,
                                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                       env=_system_environment())

    def output(self):
        self.log.flush()
        return (ROOT.parent / (ROOT.name + ".run.log")).read_text(errors="replace")

    def wait_up(self):
        end = time.monotonic() + 2 * WAIT_S
        while "Trovix runs." not in self.output():
            if self.script.poll() is not None or time.monotonic() > end:
                pytest.exit("the run script did not start the system:\n" + self.output(), returncode=1)
            time.sleep(0.2)
        # The module file where the examples and tests install it from: C:\ of the root.
        shutil.copy(BIN / "ZCMDS3@0104@0152.zlm", ROOT / "drive_c" / "ZCMDS3@0104@0152.zlm")
        # Under a sanitizer's slowdown the board may still be starting when the script's own wait ends.
        import trovix
        end = time.monotonic() + WAIT_S
        while True:
            try:
                with trovix.Board("Zav0"):
                    return
            except trovix.NotFoundError:
                if time.monotonic() > end:
                    pytest.exit("Zav0 did not open:\n" + self.output(), returncode=1)
                time.sleep(0.2)

    def run(self, program, *arguments, timeout=None):
        """A program of the build folder, or any command; its output and status."""
        path = str(BIN / program) if "/" not in program else program
        return subprocess.run([path, *arguments], capture_output=True, text=True,
                              timeout=timeout or 4 * WAIT_S, env=dict(os.environ, TROVIX_ROOT=str(ROOT)))

    def stop(self):
        self.script.send_signal(signal.SIGTERM)
        try:
            self.script.wait(timeout=2 * WAIT_S)
        except subprocess.TimeoutExpired:
            self.script.kill()
            self.script.wait()
        self.log.close()


STARTED = None


def pytest_sessionstart(session):
    # Before the test modules are collected: the library, loaded as they import trovix,
    # finds the root the run script set up.
    global STARTED
    STARTED = System()
    try:
        STARTED.wait_up()
    except BaseException:
        STARTED.stop()
        STARTED = None
        raise


@pytest.fixture(scope="session")
def system():
    return STARTED


def pytest_sessionfinish(session, exitstatus):
    if STARTED is not None:
        STARTED.stop()
    if REPORTS is not None:
        reports = sorted(REPORTS.iterdir())
        for report in reports:
            print(f"\na process of the system reported ({report.name}):\n{report.read_text(errors='replace')}")
        shutil.rmtree(REPORTS, ignore_errors=True)
        if reports:
            session.exitstatus = 1
    (ROOT.parent / (ROOT.name + ".run.log")).unlink(missing_ok=True)
    # The root goes once this process has ended: the library looks at it as it unloads.
    subprocess.Popen(["sh", "-c", 'while kill -0 "$0" 2>/dev/null; do sleep 0.1; done; rm -rf "$1"',
                      str(os.getpid()), str(ROOT)], start_new_session=True, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
