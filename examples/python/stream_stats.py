"""Streams a board pipe into one preallocated NumPy array, block after block, and
prints the statistics of what came. The simulated board's native source stands
for a converter: it fills "Cp4Out" with the bytes 0, 1, ... 255, 0, ... as fast
as they are read.
    python3 stream_stats.py [blocks] [board]      defaults: 16 and Zav0
"""
import sys
import time

import numpy

import trovix

blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 16
board_name = sys.argv[2] if len(sys.argv) > 2 else "Zav0"

with trovix.Board(board_name) as board:
    # Pipes are made while none of the board's pipes is open.
    board.create_pipe("Cp4Out", "byte", maxsize=1 << 20)
    try:
        board.query("ZavlPipeSource_sys Cp4Out")  # the board starts feeding it
        block = numpy.empty(65536, numpy.uint8)   # filled again by each read, never copied
        total = numpy.zeros(256, numpy.int64)
        breaks = 0
        previous = None
        with board.pipe("Cp4Out") as pipe:
            start = time.monotonic()
            for _ in range(blocks):
                pipe.read_into(block, timeout=30)
                total += numpy.bincount(block, minlength=256)
                steps = numpy.diff(block.astype(numpy.int16)) % 256
                breaks += int(numpy.count_nonzero(steps != 1))
                if previous is not None and block[0] != (previous + 1) % 256:
                    breaks += 1
                previous = int(block[-1])
            seconds = time.monotonic() - start
        count = int(total.sum())
        values = numpy.arange(256)
        mean = float((values * total).sum() / count)
        std = float(numpy.sqrt(((values - mean) ** 2 * total).sum() / count))
        print(f"read {count} bytes in {blocks} blocks of {block.size}")
        print(f"mean {mean:.2f}, std {std:.2f}, min {values[total > 0].min()}, max {values[total > 0].max()}")
        print("the pattern counts without a break" if breaks == 0 else f"{breaks} breaks in the pattern")
        print(f"{count / seconds / 1e6:.1f} MB/s")
    finally:
        board.delete_pipe("Cp4Out")
