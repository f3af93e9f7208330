"""The package against the started system: keys, pipes into NumPy arrays, the
console, modules, disk logging, and the exceptions bad input gets."""

import threading

import numpy
import pytest

import trovix
from trovix import errors

BOARD = "\\\\.\\Zav0"
KIB64 = 65536


@pytest.fixture(scope="module")
def source(system):
    """Cp4Out, a byte pipe the simulated board fills with 0, 1, ... 255, 0, ... as it is read."""
    with trovix.Board() as board:
        board.create_pipe("Cp4Out", "byte", maxsize=1 << 20)
        assert board.query("ZavlPipeSource_sys Cp4Out") == 1
    yield "Cp4Out"
    trovix.Board().delete_pipe("Cp4Out")


def counting(array):
    """Whether bytes go on by one each, wrapping at 256."""
    return bool(numpy.all(numpy.diff(array.astype(numpy.int16)) % 256 == 1))


def test_servers_boards_and_keys_answer_as_the_keys_do(system):
    assert trovix.servers() == ["\\\\."]
    assert trovix.boards() == ["Zav0"]
    with trovix.Server() as server:
        assert server.version == "8.00"
        assert server.query("ServerVersion") == 800
        assert server.query("IsRemote") == 0
        assert server.query("Transports") == ["ncalrpc"]
    with trovix.Board("Zav0") as board:
        for key, answer in [("ZavModel", "ZAV3000/2"), ("ZavSerial", "10001"), ("ZavName", "ZAV3000/2-16M"),
                            ("ZavOs", "ZAVL3000"), ("ZavlVersion", 310), ("ClientVersion", 741),
                            ("ZavlMemTotal", 16777216), ("ModuleSupport", 100), ("InfoSupport_sys", 200),
                            ("HandleName", BOARD)]:
            assert board.query(key) == answer, key
            assert type(board.query(key)) is type(answer), key
        assert board.query("ZavlVersion", kind=str) == "3.10"
        assert board.query("ZavIfType_sys") & 0xFF == 2  # PCI
        assert {"$SysIn", "$SysOut"} <= set(board.pipes())
        assert len(board.query_bytes("RamDump_sys [address=fff8] [bytes=10]", 16)) == 16
        assert (board.model, board.serial, board.os) == ("ZAV3000/2", "10001", "ZAVL3000")
    assert board.closed


@pytest.mark.parametrize("call, family, code, builtin", [
    (lambda: trovix.Board("Zav7"), errors.NotFoundError, 0xE2000002, LookupError),
    (lambda: trovix.Pipe(BOARD + "\\Cp9Out"), errors.NotFoundError, 0xE2000003, LookupError),
    (lambda: trovix.Pipe(BOARD + "\\$SysIn", "r"), errors.PipeError, None, None),
    (lambda: trovix.Board().query("NoSuchKey"), errors.QueryError, 0xE2000100, ValueError),
    (lambda: trovix.Board().query("RamDump_sys [address=1000000]", kind=str), errors.QueryError, None, ValueError),
    (lambda: trovix.Board().config("ZavlReload"), errors.WrongHandleError, 0xE200000B, TypeError),
])
def test_failures_raise_their_family_with_code_and_text(system, call, family, code, builtin):
    with pytest.raises(family) as raised:
        call()
    error = raised.value
    assert isinstance(error, errors.TrovixError)
    if builtin:
        assert isinstance(error, builtin)
    if code is not None:
        assert error.code == code
    assert str(error) == f"0x{error.code:08X} {error.text}" and error.text
    if code == 0xE2000002:
        assert str(error) == "0xE2000002 The target ZAV is not defined."


def test_read_into_fills_a_preallocated_array_from_a_streaming_pipe(system, source):
    with trovix.Board().pipe(source) as pipe:
        assert (pipe.type, pipe.dtype, pipe.maxsize) == ("byte", numpy.uint8, 1 << 20)
        array = numpy.zeros(KIB64, numpy.uint8)
        before = array.ctypes.data
        assert pipe.read_into(array, timeout=pipe_wait(system)) == KIB64
        assert array.ctypes.data == before and counting(array)
        # The next read goes on where this one ended; a count fills the array's start.
        last = int(array[-1])
        assert pipe.read_into(array, 100) == 100
        assert array[0] == (last + 1) % 256 and counting(array[:100])
        block = pipe.read(4096)
        assert block.dtype == numpy.uint8 and block.shape == (4096,) and counting(block)
        blocks = list(pipe.blocks(1000, count=3))
        assert [len(b) for b in blocks] == [1000] * 3
        assert counting(numpy.concatenate(blocks))
        assert pipe.available >= 0


def pipe_wait(system):
    return system.wait


def test_bad_input_gets_a_clear_exception(system, source):
    with trovix.Board().pipe(source) as pipe:
        with pytest.raises(TypeError, match="byte elements"):
            pipe.read_into(numpy.zeros(16, numpy.int16))
        with pytest.raises(TypeError, match="byte elements"):
            pipe.write(numpy.zeros(16, numpy.float64))
        with pytest.raises(ValueError, match="fewer bytes"):
            pipe.read_into(numpy.zeros(16, numpy.uint8), 17)
        with pytest.raises(ValueError):
            pipe.read_into(numpy.zeros(16, numpy.uint8), at_least=17)
        with pytest.raises(ValueError, match="not contiguous"):
            pipe.read_into(numpy.zeros(32, numpy.uint8)[::2])
        readonly = numpy.zeros(16, numpy.uint8)
        readonly.flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            pipe.read_into(readonly)
        with pytest.raises(TypeError):
            pipe.read_into([0] * 16)
        with pytest.raises(TypeError):
            pipe.read_into(numpy.zeros(16, numpy.uint8), timeout="soon")
        with pytest.raises(ValueError):
            pipe.read_into(numpy.zeros(16, numpy.uint8), timeout=-1)
        with pytest.raises(ValueError):
            pipe.read(-1)
        with pytest.raises(errors.BusyError):
            trovix.Board().pipe(source)  # one reader at a time
        with pytest.raises(errors.WrongHandleError):
            pipe.write(numpy.zeros(4, numpy.uint8))  # a read handle writes nothing
    for closed in (lambda: pipe.read_into(numpy.zeros(4, numpy.uint8)), lambda: pipe.read(4),
                   lambda: pipe.available, lambda: pipe.query("PipeWidth")):
        with pytest.raises(ValueError, match="closed"):
            closed()
    pipe.close()  # a second close does nothing
    for call in (lambda: trovix.Board(7), lambda: trovix.Pipe(BOARD + "\\Cp4Out", "x"),
                 lambda: trovix.Board().create_pipe("Cp6Out", "int24"), lambda: trovix.Board().query(5)):
        with pytest.raises((TypeError, ValueError)):
            call()


def test_a_wait_that_ends_raises_the_time_out_with_what_came(system):
    with trovix.Board() as board:
        board.create_pipe("Cp6Out", "float", maxsize=4096)
    try:
        with trovix.Board().pipe("Cp6Out") as pipe:
            assert pipe.dtype == numpy.float32
            array = numpy.zeros(8, numpy.float32)
            with pytest.raises(errors.TrovixTimeoutError) as raised:
                pipe.read_into(array, timeout=0.2, wait=0.1)
            assert isinstance(raised.value, TimeoutError) and raised.value.count == 0
            assert pipe.read_into(array, at_least=0, timeout=0.1) == 0
            assert list(pipe.blocks(4, timeout=0.1, wait=0.1)) == []

            # A call that waits gives the interpreter up: another thread runs meanwhile,
            # and abort() from it wakes the read.
            outcome = []

            def reader():
                try:
                    pipe.read_into(array, timeout=4 * system.wait)
                except errors.TrovixError as error:
                    outcome.append(error)

            thread = threading.Thread(target=reader)
            thread.start()
            with trovix.Board() as board:
                assert board.model == "ZAV3000/2"
            assert thread.is_alive()
            pipe.abort()
            thread.join(timeout=2 * system.wait)
            assert not thread.is_alive() and outcome
    finally:
        trovix.Board().delete_pipe("Cp6Out")


def test_words_written_into_the_board_come_back_through_a_command(system):
    """A word pipe into the board and a long pipe out of it, through FFT on the board."""
    with trovix.Board() as board:
        board.create_pipe("Cp7In", "word", maxsize=8192)
        board.create_pipe("Cp8Out", "long", maxsize=8192)
    try:
        with trovix.Board("Zav0", control=True) as board:
            assert board.install_module("C:\\ZCMDS3@0104@0152.zlm") is None or "ZCMDS3" in board.modules()
            assert "ZCMDS3" in board.modules()
        with trovix.Board() as board:
            assert board.query("IsModuleInstalled_sys ZCMDS3") == 1
        with trovix.Console() as console:
            assert console.command("FFT 4, 6, 0, Cp7In, Cp8Out", wait=0.5)[0] == "FFT 4, 6, 0, Cp7In, Cp8Out"
        with trovix.Board().pipe("Cp8Out") as spectra, trovix.Board().pipe("Cp7In", "w") as samples:
            assert samples.dtype == numpy.int16 and spectra.dtype == numpy.int32
            with pytest.raises(TypeError, match="word elements"):
                samples.write(numpy.zeros(64, numpy.int32))
            assert samples.write(numpy.full(64, 1000, numpy.int16)) == 64
            power = spectra.read(32, timeout=4 * system.wait)
            assert power[0] == 1000 * 1000 and not power[1:].any()  # a constant: all in term 0
    finally:
        with trovix.Board(control=True) as board:
            board.reset()
        trovix.Board().delete_pipe("Cp7In")
        trovix.Board().delete_pipe("Cp8Out")
    # Uninstalled: the server forgets it and the board unloads it.
    with trovix.Board(control=True) as board:
        assert board.uninstall_module("ZCMDS3") is None
        assert "ZCMDS3" not in board.modules()
    with trovix.Server() as server:
        assert server.query("IsModuleInstalled_sys ZCMDS3") == 0


def test_console_lines_in_and_out(system):
    with trovix.Board().console() as console:
        assert console.command("DISPLAY ENUM") == ["DISPLAY ENUM", "no tasks"]
        console.send("FOO")
        lines = list(console.lines())
        assert lines[0] == "FOO" and any("unknown command FOO" in line for line in lines)
        assert console.readline(wait=0.1) is None
    assert console.closed


def test_disk_logging_session(system, source):
    with trovix.Board() as board:
        with board.disk_log(source, "C:\\Trovix Data\\DiskLog\\PYTHON.BIN", max_count=1 << 20) as session:
            assert session.wait(timeout=4 * system.wait) == trovix.DiskLog.COMPLETED
            assert session.count == 1 << 20
    logged = numpy.fromfile(system.root / "drive_c" / "Trovix Data" / "DiskLog" / "PYTHON.BIN", numpy.uint8)
    assert logged.size == 1 << 20 and counting(logged)
