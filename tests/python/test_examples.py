"""The programs of examples/python and the first program of docs/python.md, run
as a user runs them: by the interpreter, against the started system."""

import os
import re
import subprocess
import sys

import pytest

from conftest import SOURCE

EXAMPLES = SOURCE / "examples" / "python"


def run(system, *arguments, cwd=None):
    done = subprocess.run([sys.executable, *map(str, arguments)], capture_output=True, text=True, cwd=cwd,
                          timeout=8 * system.wait)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


def test_first_program_of_the_guide_prints_the_model(system, tmp_path):
    guide = (SOURCE / "docs" / "python.md").read_text()
    program = re.search(r"## A first program\n.*?```python\n(.*?)```", guide, re.S).group(1)
    assert len(program.strip().splitlines()) <= 5
    (tmp_path / "first.py").write_text(program)
    assert run(system, tmp_path / "first.py") == "ZAV3000/2\n"


def test_list_boards(system):
    output = run(system, EXAMPLES / "list_boards.py")
    assert "server \\\\.\n  board Zav0: model ZAV3000/2, serial 10001\n" in output
    assert "    pipe $SysIn (input to ZAV), text\n" in output
    assert "    pipe $SysOut (output from ZAV), text\n" in output


def test_stream_statistics(system):
    output = run(system, EXAMPLES / "stream_stats.py", 8)
    assert "read 524288 bytes in 8 blocks of 65536\n" in output
    assert "mean 127.50, std 73.90, min 0, max 255\n" in output
    assert "the pattern counts without a break\n" in output


def test_sine_and_its_spectrum_in_a_picture(system, tmp_path):
    picture = tmp_path / "sine.png"
    output = run(system, EXAMPLES / "sine_spectrum.py", picture)
    assert "signal: 2048 samples, -8000 to 8000\n" in output
    # 16 samples a period in 256-point spectra: the sine's bin is 16.
    assert "spectrum: peak in bin 16 of 128 (expected 16)\n" in output
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and picture.stat().st_size > 10000
    # The pipes went, the module stays on the board.
    import trovix
    with trovix.Board() as board:
        assert not {"Cp2In", "Cp3Out", "Cp5Out"} & set(board.pipes())
        assert "ZCMDS3" in board.modules()
