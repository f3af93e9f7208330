"""read_into of the Python package beside the C client (build/bin/pipe_read_rate),
on the same streaming board pipe in the same run: the board's native source
fills "Cp4Out" as fast as it is read. For 64 KiB and 1 MiB blocks it reads
`--bytes` after a warm-up, C and Python in turn, `--repetitions` times, and
prints each rate's median and Python's share of C's.

Runs a system of its own (the run script on the build, in an empty root under
/tmp removed at the end), as the other system benchmarks do:
    PYTHONPATH=build/python /usr/bin/python3 bench/python/read_into_bench.py [--repetitions 5]
"""
import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TROVIX_BUILD_DIR", SOURCE / "build")).resolve()
PIPE = "\\\\.\\Zav0\\Cp4Out"

ROOT = pathlib.Path(tempfile.mkdtemp(prefix="trvx-bench."))
os.environ["TROVIX_ROOT"] = str(ROOT)  # before the library loads

import numpy  # noqa: E402

trovix = None  # imported once the system runs: the library reads the root as it loads


def start_system():
    log = open(ROOT.parent / (ROOT.name + ".log"), "w+b")
    environment = dict(os.environ, TROVIX_RUN_NO_BUILD="1", TROVIX_BUILD_DIR=str(BUILD))
    script = subprocess.Popen([str(SOURCE / "scripts" / "run")], stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, env=environment)
    end = time.monotonic() + 120
    while b"Trovix runs." not in (ROOT.parent / (ROOT.name + ".log")).read_bytes():
        if script.poll() is not None or time.monotonic() > end:
            sys.exit("the system did not start:\n" + (ROOT.parent / (ROOT.name + ".log")).read_text())
        time.sleep(0.2)
    global trovix
    import trovix
    while True:  # the board may still be starting
        try:
            trovix.Board().close()
            return script, log
        except trovix.NotFoundError:
            if time.monotonic() > end:
                raise
            time.sleep(0.2)


def python_rate(block, blocks, warm=8):
    array = numpy.empty(block, numpy.uint8)
    with trovix.Pipe(PIPE) as pipe:
        for _ in range(warm):
            pipe.read_into(array)
        start = time.perf_counter()
        for _ in range(blocks):
            pipe.read_into(array)
        return block * blocks / (time.perf_counter() - start)


def c_rate(block, blocks):
    done = subprocess.run([str(BUILD / "bin" / "pipe_read_rate"), PIPE, str(block), str(blocks)],
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--bytes", type=int, default=256 << 20, help="bytes read per figure")
    options = parser.parse_args()
    script, log = start_system()
    try:
        with trovix.Board() as board:
            board.create_pipe("Cp4Out", "byte", maxsize=4 << 20)
            board.query("ZavlPipeSource_sys Cp4Out")
        print(f"{'block':>8} {'C client MB/s':>14} {'read_into MB/s':>15} {'Python/C':>9}")
        for block in (64 << 10, 1 << 20):
            blocks = max(options.bytes // block, 16)
            c_rates, python_rates = [], []
            for repetition in range(options.repetitions):
                # In turn, the order swapped each time: neither always runs first.
                turns = [(c_rates, c_rate), (python_rates, python_rate)]
                for rates, measure in turns if repetition % 2 == 0 else reversed(turns):
                    rates.append(measure(block, blocks))
            c, python = statistics.median(c_rates), statistics.median(python_rates)
            print(f"{block >> 10:>6} KiB {c / 1e6:>14.0f} {python / 1e6:>15.0f} {python / c:>8.1%}")
            print(f"{'':>9} C {', '.join(f'{r / 1e6:.0f}' for r in c_rates)};"
                  f" Python {', '.join(f'{r / 1e6:.0f}' for r in python_rates)}")
    finally:
        script.send_signal(signal.SIGTERM)
        script.wait()
        log.close()
        (ROOT.parent / (ROOT.name + ".log")).unlink(missing_ok=True)
        # The root goes once this process has ended: the library looks at it as it unloads.
        subprocess.Popen(["sh", "-c", 'while kill -0 "$0" 2>/dev/null; do sleep 0.1; done; rm -rf "$1"',
                          str(os.getpid()), str(ROOT)], start_new_session=True, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
