"""The errors of the client library as exceptions.

Every failure of a call is a TrovixError carrying the library's code and the
system's text; str() of one is both, "0xE2000002 The target ZAV is not
defined.". A family a caller would catch has a class of its own, also a
subclass of the built-in exception Python code already catches for it.
"""

__all__ = [
    "TrovixError", "NotFoundError", "BusyError", "AccessDeniedError", "ServerUnavailableError",
    "TrovixTimeoutError", "QueryError", "WrongHandleError", "PipeError", "ModuleError", "DiskIoError", "error_for",
]


class TrovixError(Exception):
    """A call of the client library failed: `code` is its code, `text` the system's text."""

    def __init__(self, code, text):
        super().__init__(code, text)
        self.code = code
        self.text = text

    def __str__(self):
        return f"0x{self.code:08X} {self.text}"


class NotFoundError(TrovixError, LookupError):
    """A name the library cannot read, or a server, board or pipe it does not know."""


class BusyError(TrovixError):
    """Reserved by another handle, in use, or too many handles: try again later."""


class AccessDeniedError(TrovixError, PermissionError):
    """The caller may not do this (install modules, control the server, write the file)."""


class ServerUnavailableError(TrovixError, ConnectionError):
    """No server answers, or the board or its ZAVL stopped answering."""


class TrovixTimeoutError(TrovixError, TimeoutError):
    """A wait ended first. `count` says what a read or write did move before it: that data is kept."""

    count = 0


class QueryError(TrovixError, ValueError):
    """A query or configuration key, or its options, that the handle does not take."""


class WrongHandleError(TrovixError, TypeError):
    """A handle of another kind than the call needs: a board opened for queries asked to
    control it, a read handle asked to write, no handle where one is needed."""


class PipeError(TrovixError):
    """A pipe that cannot be made, deleted or opened this way."""


class ModuleError(TrovixError):
    """A module that cannot be installed, loaded, uninstalled or unloaded."""


class DiskIoError(TrovixError, OSError):
    """A disk logging or feeding session that cannot start or stopped by an error."""


def _codes(*codes):
    return {0xE2000000 | code for code in codes}


# The library's codes by family; a code of none of them is a plain TrovixError.
_FAMILIES = [
    (TrovixTimeoutError, {0xA2000101}),
    (NotFoundError, _codes(0x01, 0x02, 0x03, 0x2C) | {2, 3}),
    (BusyError, _codes(0x04, 0x05, 0x06, 0x08, 0x2B, 0x30, 0x31, 0x25E)),
    (AccessDeniedError, _codes(0x141, 0x152, 0x350) | {5}),
    (ServerUnavailableError, _codes(0x1F, 0x22, 0x25, 0x26, 0x27, 0x32, 0x33, 0x34, 0x36) | {1722, 1753}),
    (QueryError, _codes(0x0E, 0x100, 0x101, 0x102, 0x104, 0x105, 0x106, 0x107, 0x130, 0x131, 0x132, 0x133)),
    (WrongHandleError, _codes(0x07, 0x09, 0x0B, 0x1D)),
    (PipeError, _codes(0x12, 0x13, 0x14, 0x16, 0x17, 0x23, 0x24, 0x28)),
    (ModuleError, _codes(0x140, *range(0x142, 0x147)) | {0xA2000000 | code for code in range(0x103, 0x109)}),
    (DiskIoError, _codes(*range(0x351, 0x35E))),
]
_BY_CODE = {code: family for family, codes in _FAMILIES for code in codes}


def error_for(code, text):
    """The exception for a code of the library and its text."""
    error = _BY_CODE.get(code, TrovixError)(code, text)
    return error
