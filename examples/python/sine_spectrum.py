"""A picture of what a board sends: SINEWAVE makes a sine on the board, which
this program reads, sends through FFT on the board and reads back as power
spectra; then it saves the signal and its mean spectrum as a PNG.
    python3 sine_spectrum.py [picture] [module file] [board]
      defaults: sine_spectrum.png, C:\\ZCMDS3@0104@0152.zlm and Zav0
The commands are in the module ZCMDS3: a board that runs it already uses it as
it is, else the file is installed (which needs the right to install modules).
C:\\ is the folder $TROVIX_ROOT/drive_c; the build's module file is
build/bin/ZCMDS3@0104@0152.zlm.
"""
import sys

import matplotlib

matplotlib.use("Agg")  # a file, no window
import matplotlib.pyplot as pyplot
import numpy

import trovix

picture = sys.argv[1] if len(sys.argv) > 1 else "sine_spectrum.png"
module = sys.argv[2] if len(sys.argv) > 2 else "C:\\ZCMDS3@0104@0152.zlm"
board_name = sys.argv[3] if len(sys.argv) > 3 else "Zav0"

PERIOD = 16      # samples of one period of the sine
AMPLITUDE = 8000
BITS = 8         # 2^8 = 256-point spectra, 128 terms each
POINTS = 1 << BITS
SPECTRA = 8

# The module on the board (the control handle holds the board: closed before pipes open).
with trovix.Board(board_name, control=True) as board:
    if "ZCMDS3" not in board.modules():
        warning = board.install_module(module)
        if warning is not None:
            sys.exit(f"{board_name} did not load ZCMDS3: {warning}")

with trovix.Board(board_name) as board:
    board.create_pipe("Cp5Out", "word")   # the sine, from the board
    board.create_pipe("Cp2In", "word")    # samples into FFT
    board.create_pipe("Cp3Out", "long")   # its power spectra
try:
    with trovix.Console(board_name) as console:
        # SINEWAVE peak, period, output; FFT mode 4 (power), 2^BITS points, window 1 (Hann), input, output.
        for line in (f"SINEWAVE {AMPLITUDE}, {PERIOD}, Cp5Out", f"FFT 4, {BITS}, 1, Cp2In, Cp3Out"):
            console.send(line)
    with trovix.Board(board_name) as board, board.pipe("Cp5Out") as sine, board.pipe("Cp2In", "w") as samples, \
            board.pipe("Cp3Out") as spectra:
        signal = sine.read(POINTS * SPECTRA, timeout=30)
        samples.write(signal, timeout=30)
        power = numpy.empty((SPECTRA, POINTS // 2), spectra.dtype)
        spectra.read_into(power, timeout=30)   # all spectra, into the 2-D array's rows
finally:
    with trovix.Board(board_name, control=True) as board:
        board.reset()                      # ends the commands, so the pipes may go
    with trovix.Board(board_name) as board:
        for pipe in ("Cp5Out", "Cp2In", "Cp3Out"):
            board.delete_pipe(pipe)

mean = power.mean(axis=0)
peak = int(mean[1:].argmax()) + 1
print(f"signal: {signal.size} samples, {signal.min()} to {signal.max()}")
print(f"spectrum: peak in bin {peak} of {POINTS // 2} (expected {POINTS // PERIOD})")

figure, (top, bottom) = pyplot.subplots(2, 1, figsize=(8, 6), constrained_layout=True)
top.plot(numpy.arange(4 * PERIOD), signal[:4 * PERIOD], marker=".")
top.set(title=f"SINEWAVE on {board_name}: {AMPLITUDE} peak, {PERIOD} samples a period",
        xlabel="sample", ylabel="value")
bottom.semilogy(numpy.arange(POINTS // 2), numpy.maximum(mean, 1))
bottom.axvline(peak, color="tab:red", linestyle=":")
bottom.set(title=f"FFT on {board_name}: mean power of {SPECTRA} spectra of {POINTS} points (Hann)",
           xlabel="bin (sample rate / 256)", ylabel="power")
figure.savefig(picture, dpi=80)
print(f"saved {picture}")
