"""Trovix from Python: servers, boards, pipes into NumPy arrays, the console,
modules and disk logging, over the client library zavio32.

    import trovix

    with trovix.Board("Zav0") as board:
        print(board.model)

Names: a board is "Zav0" on the local server or "\\\\NAME\\Zav0" on another;
a pipe is its name on the board ("Cp2Out", "$SysOut"). Times are in seconds.
Failures raise trovix.errors.TrovixError or one of its families.
"""

import re

import numpy

from . import _zavio
from .errors import (AccessDeniedError, BusyError, DiskIoError, ModuleError, NotFoundError, PipeError,
                     QueryError, ServerUnavailableError, TrovixError, TrovixTimeoutError, WrongHandleError)

__all__ = [
    "Server", "Board", "Pipe", "Console", "DiskLog", "servers", "boards", "LOCAL", "PIPE_DTYPES",
    "TrovixError", "NotFoundError", "BusyError", "AccessDeniedError", "ServerUnavailableError",
    "TrovixTimeoutError", "QueryError", "WrongHandleError", "PipeError", "ModuleError", "DiskIoError",
]

LOCAL = "\\\\."

# The NumPy element of each pipe type; a text pipe's bytes are uint8.
PIPE_DTYPES = {
    "byte": numpy.dtype(numpy.uint8),
    "word": numpy.dtype(numpy.int16),
    "long": numpy.dtype(numpy.int32),
    "float": numpy.dtype(numpy.float32),
    "double": numpy.dtype(numpy.float64),
    "text": numpy.dtype(numpy.uint8),
}
# The buffer formats each element matches (the struct module's letters).
_FORMATS = {"byte": "Bbc", "word": "h", "long": "il", "float": "f", "double": "d", "text": "Bbc"}
_WIDTHS = {1: "byte", 2: "word", 4: "long", 8: "double"}

# How each key answers (docs/keys.md): numbers, 64-bit numbers, text lists and
# bytes; every other key answers text. Keys that go to the board answer numbers
# unless listed here.
_NUMBER_KEYS = {
    "IsRemote", "LocalServerState_sys", "ServerStatus_sys", "ModuleInstallEnabled", "DiskLogEnabled",
    "DiskFeedEnabled", "ZavIfType_sys", "InfoSupport_sys", "ConfSupport_sys", "ModuleSupport",
    "IsModuleInstalled_sys", "Compatibility", "DriverVersion", "ServerVersion", "ClientVersion", "ZavlVersion",
    "ModuleIfVersion_sys", "PipeMaxSize", "PipeWidth", "PipeType", "PipeDirection", "ZavDiskIoStatus",
}
_INT64_KEYS = {"ZavDiskIoCount", "LocalSvcPtr_sys"}
_LIST_KEYS = {
    "ServerEnumerate", "Transports", "ZavEnumerate", "PipeEnumerate", "ModulesInstalled_sys", "ZavDiskIoShare",
    "ZavlEventLog", "ZavlModuleEnum", "ZavlModuleDependent",
}
_BYTE_KEYS = {"KnlStatistics_sys", "RamDump_sys", "ZavHardwareRead_sys"}
_BOARD_TEXT_KEYS = {"ZavlSymbol", "ZavlObjectQuery_sys"}
_QUERY_FORMAT = 0xE2000101


def _query(handle, key, kind):
    """Runs a query key, answering as the key does unless `kind` (int, str, list) says."""
    if not isinstance(key, str):
        raise TypeError(f"a key is a str, not {type(key).__name__}")
    word = key.split(" ", 1)[0]
    if kind is not None:
        kinds = {int: "int64" if word in _INT64_KEYS else "int", str: "str", list: "list"}
        if kind not in kinds:
            raise ValueError("kind is int, str or list")
        return _zavio.query(handle, key, kinds[kind])
    if word in _BYTE_KEYS:
        raise QueryError(_QUERY_FORMAT, f"{word} answers bytes: use query_bytes(key, size)")
    if word in _INT64_KEYS:
        return _zavio.query(handle, key, "int64")
    if word in _NUMBER_KEYS:
        return _zavio.query(handle, key, "int")
    if word in _LIST_KEYS:
        return _zavio.query(handle, key, "list")
    if word.startswith("Zavl") and word not in _BOARD_TEXT_KEYS:
        try:
            return _zavio.query(handle, key, "int")
        except QueryError as error:
            if error.code != _QUERY_FORMAT:
                raise
    return _zavio.query(handle, key, "str")


def _config(handle, key, data):
    if not isinstance(key, str):
        raise TypeError(f"a key is a str, not {type(key).__name__}")
    if data is not None and not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError("configuration data are bytes")
    _zavio.config(handle, key, None if data is None else bytes(data))


def _server_name(server):
    if not isinstance(server, str):
        raise TypeError(f"a server name is a str, not {type(server).__name__}")
    return server if server.startswith("\\\\") else "\\\\" + server


def _board_name(board, server):
    if not isinstance(board, str):
        raise TypeError(f"a board name is a str, not {type(board).__name__}")
    return board if board.startswith("\\\\") else _server_name(server) + "\\" + board


def servers(transport=None):
    """The servers that answer ("\\\\." is this computer's)."""
    key = "ServerEnumerate" + (f" [transport={transport}]" if transport else "")
    return _zavio.query(None, key, "list")


def boards(server=LOCAL):
    """The boards a server serves, by their names ("Zav0", ...)."""
    with Server(server) as handle:
        return handle.boards()


class _Handled:
    """What every handle object shares: closing, context management, keys."""

    _handle = None

    def close(self):
        """Closes the handle; a second close does nothing."""
        if self._handle is not None:
            self._handle.close()

    @property
    def closed(self):
        return self._handle is None or self._handle.closed

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @property
    def name(self):
        """The full name the handle was opened with."""
        return self._handle.name

    def query(self, key, *, kind=None):
        """Runs a query key (docs/keys.md): an int, str or list of str as the key answers,
        or as `kind` (int, str, list) asks."""
        return _query(self._handle, key, kind)

    def query_bytes(self, key, size):
        """A key that answers bytes ("RamDump_sys [address=0] [bytes=10]"): `size` of them."""
        return self._handle.query_bytes(key, size)

    def config(self, key, data=None):
        """Runs a configuration key, with its data (bytes) when it carries some."""
        _config(self._handle, key, data)


class Server(_Handled):
    """A server, "\\\\." (this computer's) or "\\\\NAME"."""

    def __init__(self, name=LOCAL):
        self._handle = _zavio.Handle(_server_name(name), _zavio.OPEN_CONTROL)

    def boards(self):
        return self.query("ZavEnumerate")

    @property
    def version(self):
        return self.query("ServerVersion", kind=str)

    def control(self, command):
        """A server control command ("ServerShutdown [force=true]", "ServiceRestart")."""
        _zavio.server_control(self.name, command)

    def install_module(self, file, *, targets=None, options=0):
        """Registers and installs a module file (.zlm) on the server for its boards (`targets`:
        board names, default every board of its ZAVL). Answers the warning (a TrovixError) of
        a request done in part, else None."""
        return _warning(_zavio.module_install(self._handle, file, options, targets))

    def uninstall_module(self, name, *, targets=None, options=0):
        return _warning(_zavio.module_uninstall(self._handle, name, options, targets))


def _warning(answer):
    if answer is None:
        return None
    from .errors import error_for
    return error_for(*answer)


class Board(_Handled):
    """A board, opened for queries (the default) or for control (control=True): resets,
    modules and board configuration keys need control, which holds the board's data
    access (its pipes do not open meanwhile)."""

    def __init__(self, name="Zav0", *, server=LOCAL, control=False):
        self._name = _board_name(name, server)
        self._handle = _zavio.Handle(self._name, _zavio.OPEN_WRITE if control else _zavio.OPEN_CONTROL)

    model = property(lambda self: self.query("ZavModel"), doc="The board's model, \"ZAV3000/2\".")
    serial = property(lambda self: self.query("ZavSerial"), doc="The serial number, as the board gives it (text).")
    series = property(lambda self: self.query("ZavSeries"))
    os = property(lambda self: self.query("ZavOs"), doc="The ZAVL family, \"ZAVL3000\".")
    zavl_version = property(lambda self: self.query("ZavlVersion"), doc="310 for ZAVL 3.10.")

    def pipes(self):
        """The board's pipes by name."""
        return self.query("PipeEnumerate")

    def pipe(self, name, mode="r"):
        """Opens one of the board's pipes: "r" reads a pipe from the board, "w" writes one into it,
        "q" asks its keys only."""
        return Pipe(self._name + "\\" + name, mode)

    def create_pipe(self, name, type="word", maxsize=65536, *, board_maxsize=None, blocking=None):
        """Makes a custom pipe ("Cp2In" to "Cp31In" into the board, "Cp2Out" to "Cp31Out" from it)
        of a type of PIPE_DTYPES, `maxsize` elements on the PC; the board's side as `board_maxsize`
        and `blocking` say. Make pipes while no pipe of the board is open."""
        if type not in PIPE_DTYPES:
            raise ValueError(f"a pipe's type is one of {', '.join(PIPE_DTYPES)}, not {type!r}")
        spec = f"type={type} maxsize={int(maxsize)}"
        board_side = []
        if board_maxsize is not None:
            board_side.append(f"maxsize={int(board_maxsize)}")
        if blocking is not None:
            board_side.append(f"blocking={int(blocking)}")
        if board_side:
            spec += " | " + " ".join(board_side)
        _zavio.pipe_create(f"{self._name}\\{name} [{spec}]")

    def delete_pipe(self, name):
        _zavio.pipe_delete(f"{self._name}\\{name}")

    def console(self):
        """The board's console: lines to "$SysIn", answers from "$SysOut"."""
        return Console(self._name)

    def modules(self):
        """The modules the board runs."""
        names, index = [], "0"
        while True:
            page = self.query(f"ZavlModuleEnum [{index}]")
            if page and page[-1].isdigit():
                names += page[:-1]
                index = page[-1]
            else:
                return names + page

    def install_module(self, file, *, options=0):
        """Installs a module file (.zlm, "C:\\..." in the system root) on the server and loads it
        on this board (needs control=True). Answers the warning of a request done in part
        (a TrovixError, such as the board not loading it), else None."""
        return _warning(_zavio.module_install(self._handle, file, options, None))

    def uninstall_module(self, name, *, options=0):
        return _warning(_zavio.module_uninstall(self._handle, name, options, None))

    def reset(self):
        """Resets the board's ZAVL: its running commands end (needs control=True)."""
        self._handle.reset()

    def reload(self):
        """Loads the board's ZAVL again (needs control=True)."""
        self._handle.reinitialize()

    def disk_log(self, pipe, file, *, max_count=0, in_server=True, append=False, mirror=False,
                 flush_first=False, block_size=0, share_read=True):
        """Starts logging a pipe from the board to a file ("C:\\Trovix Data\\DiskLog\\A.BIN"),
        or two with mirror=True ("A.BIN;B.BIN"): a DiskLog session, ended by closing it."""
        return DiskLog(self._name + "\\" + pipe, file, max_count=max_count, in_server=in_server, append=append,
                       mirror=mirror, flush_first=flush_first, block_size=block_size, share_read=share_read)


_ATTRIBUTE = re.compile(r"(\w+)=(\S+?)[\]\s|]")


_PIPE_MODES = {"r": _zavio.OPEN_READ, "w": _zavio.OPEN_WRITE, "q": _zavio.OPEN_CONTROL}


class Pipe(_Handled):
    """A board pipe opened for reading ("r"), writing ("w") or only its keys ("q", which
    reserves nothing). `dtype` is the NumPy element of
    its type; arrays read into or written from it must have it."""

    def __init__(self, name, mode="r"):
        if mode not in _PIPE_MODES:
            raise ValueError("a pipe opens for reading (\"r\"), writing (\"w\") or queries (\"q\")")
        if not isinstance(name, str):
            raise TypeError(f"a pipe name is a str, not {type(name).__name__}")
        self.mode = mode
        self._handle = _zavio.Handle(name, _PIPE_MODES[mode])
        try:
            attributes = dict(_ATTRIBUTE.findall(self.query("PipeAttribute") + "]"))
            width = self.query("PipeWidth")
            self.type = attributes.get("type", _WIDTHS.get(width, "byte")).lower()
            if self.type not in PIPE_DTYPES:
                self.type = _WIDTHS.get(width, "byte")
            self.maxsize = self.query("PipeMaxSize")
        except BaseException:
            self.close()
            raise
        self.dtype = PIPE_DTYPES[self.type]
        self._handle.expect(_FORMATS[self.type], self.dtype.itemsize,
                            f"the pipe {name.rsplit(chr(92), 1)[-1]} holds {self.type} elements ({self.dtype})")

    def __repr__(self):
        state = "closed" if self.closed else self.mode
        return f"<trovix.Pipe {self.name} {self.type} {state}>"

    # Reading.
    def read_into(self, array, count=None, *, timeout=None, at_least=None, wait=None):
        """Fills `array` (contiguous, writable, of the pipe's dtype) with the pipe's next
        elements, straight from the library: all of it, or its first `count`. Waits up to
        `timeout` seconds in all (None: no limit) and `wait` seconds (default 20) for each
        next piece; answers the elements read. Fewer than `at_least` (default: all asked)
        raise TrovixTimeoutError, whose `count` says how many did come into the array."""
        itemsize = self.dtype.itemsize
        try:
            got = self._handle.read_into(array, None if at_least is None else at_least * itemsize,
                                         None if count is None else count * itemsize, itemsize, wait, timeout)
        except TrovixTimeoutError as error:
            error.count //= itemsize  # the library counts bytes
            raise
        return got // itemsize

    def read(self, count, *, timeout=None, at_least=None, wait=None):
        """The pipe's next `count` elements as a new array (fewer when `at_least` allows)."""
        if not isinstance(count, int) or count < 0:
            raise ValueError("a count is an int, not negative")
        array = numpy.empty(count, self.dtype)
        got = self.read_into(array, timeout=timeout, at_least=at_least, wait=wait)
        return array if got == count else array[:got].copy()

    def blocks(self, size, *, count=None, timeout=None, wait=None):
        """Iterates over the pipe's data in new arrays of `size` elements: `count` of them
        (a wait that ends first raises), or until the pipe gives no whole block within
        `timeout` seconds; what that last block got comes as a shorter array."""
        done = 0
        while count is None or done < count:
            array = numpy.empty(size, self.dtype)
            try:
                self.read_into(array, timeout=timeout, wait=wait)
            except TrovixTimeoutError as error:
                if count is not None:
                    raise
                if error.count:
                    yield array[:error.count]
                return
            yield array
            done += 1

    def __iter__(self):
        """Text pipes: their lines. Binary pipes: blocks of 4096 elements."""
        if self.type == "text":
            return self.lines()
        return self.blocks(4096)

    def readline(self, *, wait=1.0, size=4096):
        """One line of a text pipe, without its CR; None when a wait of `wait` seconds
        for a next character ended first (what came stays in the pipe's past)."""
        text, whole = self._handle.line_get(size, wait)
        return text if whole or text else None

    def lines(self, *, wait=1.0):
        """The pipe's lines until it is quiet for `wait` seconds."""
        while True:
            line = self.readline(wait=wait)
            if line is None:
                return
            yield line

    @property
    def available(self):
        """Bytes waiting to be read in a pipe from the board."""
        return self._handle.input_avail()

    def discard(self, *, timeout=20.0, quiet=0.1):
        """Drops what a pipe from the board holds until it is quiet for `quiet` seconds;
        answers the bytes dropped."""
        return self._handle.input_flush(timeout, quiet)

    # Writing.
    def write(self, data, *, timeout=None, wait=None):
        """Writes an array of the pipe's dtype (or bytes, for a byte or text pipe); answers
        the elements written. A wait that ends first raises TrovixTimeoutError, whose
        `count` is the elements written."""
        if isinstance(data, (list, tuple)):
            data = numpy.asarray(data, self.dtype)
        itemsize = self.dtype.itemsize
        try:
            return self._handle.write(data, itemsize, wait, timeout) // itemsize
        except TrovixTimeoutError as error:
            error.count //= itemsize
            raise

    def write_line(self, line):
        """A line into a text pipe; the CR that ends it is added."""
        if not isinstance(line, str):
            raise TypeError(f"a line is a str, not {type(line).__name__}")
        self._handle.line_put(line)

    @property
    def space(self):
        """Bytes a pipe into the board takes now."""
        return self._handle.output_space()

    def drain(self):
        """Waits until the board took everything written."""
        self._handle.output_empty()

    def abort(self):
        """Wakes this handle's waiting read or write, which returns what it has."""
        _config(self._handle, "Abort", None)


class Console:
    """A board's console: send() a line, readline() or lines() of its answers, command()
    for both."""

    def __init__(self, board="Zav0", *, server=LOCAL):
        name = _board_name(board, server)
        # The answers first, so that nothing the board says is missed.
        self.output = Pipe(name + "\\$SysOut", "r")
        try:
            self.input = Pipe(name + "\\$SysIn", "w")
        except BaseException:
            self.output.close()
            raise

    def send(self, line):
        self.input.write_line(line)

    def readline(self, *, wait=1.0):
        return self.output.readline(wait=wait)

    def lines(self, *, wait=1.0):
        return self.output.lines(wait=wait)

    def command(self, line, *, wait=1.0):
        """Sends a line, answers the board's lines (its echo first) until it is quiet for `wait` s."""
        self.output.discard(quiet=0.05)
        self.send(line)
        return list(self.lines(wait=wait))

    def close(self):
        self.input.close()
        self.output.close()

    @property
    def closed(self):
        return self.input.closed

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()


class DiskLog(_Handled):
    """A disk logging session: what arrives in a pipe from the board goes into a file while it
    runs. `status` 0 completed, 1 running, 2 stopped by an error, 3 a file's error; `count` the
    bytes logged; close() ends it."""

    COMPLETED, RUNNING, ABORTED, FILE_ERROR = 0, 1, 2, 3

    def __init__(self, pipe, file, *, max_count=0, in_server=True, append=False, mirror=False,
                 flush_first=False, block_size=0, share_read=True):
        if not isinstance(file, str):
            raise TypeError(f"a file name is a str, not {type(file).__name__}")
        flags = ((0x01 if in_server else 0) | (0x02 if flush_first else 0) | (0x08 if mirror else 0)
                 | (0x10 if append else 0))
        self._handle = _zavio.Handle(pipe, _zavio.OPEN_DISKIO)
        try:
            self._handle.disk_log(file, flags, int(max_count), 1 if share_read else 0, 4 if append else 2,
                                  int(block_size), 65536)
        except BaseException:
            self.close()
            raise

    @property
    def status(self):
        return self.query("ZavDiskIoStatus [zavio]")

    @property
    def count(self):
        return self.query("ZavDiskIoCount [zavio]")

    def wait(self, timeout=None, *, poll=0.05):
        """Waits until the session is no longer running (or `timeout` s passed); answers
        the status. A session stopped by an error raises it."""
        import time
        end = None if timeout is None else time.monotonic() + timeout
        while (status := self.status) == self.RUNNING:
            if end is not None and time.monotonic() >= end:
                return status
            time.sleep(poll)
        if status >= self.ABORTED:
            text = self.query("ZavDiskIoStatus [zavio]", kind=str)
            raise DiskIoError(0xE2000356 if status == self.ABORTED else 0xE2000357, text)
        return status
