// trovix._zavio: the client library's calls for the Python package, one handle
// type and a few free functions. What a Python user sees (names, keywords,
// classes of errors) is made in the package's Python half; this half moves the
// data and gives the interpreter up while a call waits.
//
// A failing call becomes the exception the package's trovix.errors.error_for
// makes from the library's last error: its code and its text.
#include <zavio32.h>
#include <zavio32_errors.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The library's last error, taken on the thread that made the call.
struct ZavFailure {
  uint32_t code;
  std::string text;
};

ZavFailure LastFailure() {
  const uint32_t code = GetLastError();
  char text[2048] = {};
  ZavLastErrorTextGetA(text, sizeof text);
  size_t end = std::strlen(text);  // the texts end with a line break
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
  return {code, std::string(text, end)};
}

[[noreturn]] void Fail() { throw LastFailure(); }

// A closed handle is a caller's mistake, told the way Python's files tell it.
[[noreturn]] void Closed() { throw py::value_error("I/O operation on a closed trovix handle"); }

int32_t Milliseconds(std::optional<double> seconds, int32_t none) {
  if (!seconds) return none;
  if (*seconds < 0) throw py::value_error("a time-out is not negative");
  const double ms = *seconds * 1000.0;
  return ms >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(ms + 0.5);
}

// The text answer of a query with room for `size` bytes; grows on "buffer too small".
std::vector<char> QueryRaw(HZAV handle, const std::string& key, int32_t format) {
  int32_t size = 4096;
  for (;;) {
    std::vector<char> answer(static_cast<size_t>(size) + 2, '\0');
    TZavHandleQueryA query;
    ZavStructPrepare(&query, sizeof query);
    query.pszKey = key.c_str();
    query.pvResult = answer.data();
    query.iResultSize = size;
    query.iResultFormat = format;
    int32_t ok;
    {
      py::gil_scoped_release unlocked;
      ok = ZavHandleQueryA(handle, &query);
    }
    if (ok) return answer;
    const ZavFailure failure = LastFailure();
    if (failure.code != ZAV_E_RESULT_BUFFER_SMALL || size >= ZAV_TRANSFER_MAX) throw failure;
    size = size >= ZAV_TRANSFER_MAX / 4 ? ZAV_TRANSFER_MAX : size * 4;
  }
}

std::vector<std::string> TextList(const char* at, const char* end) {
  std::vector<std::string> names;
  while (at < end && *at) {
    const size_t length = strnlen(at, static_cast<size_t>(end - at));
    names.emplace_back(at, length);
    at += length + 1;
  }
  return names;
}

// A buffer the caller hands in: contiguous, and writable when it is to be filled.
struct Bytes {
  py::buffer_info info;
  char* data() const { return static_cast<char*>(info.ptr); }
  int64_t size() const { return info.size * info.itemsize; }
};

Bytes Contiguous(py::handle object, bool writable) {
  // buffer_info owns the view from here and deletes it, as pybind11's own request() does.
  auto* view = new Py_buffer();
  if (PyObject_GetBuffer(object.ptr(), view, PyBUF_FULL_RO) != 0) {
    delete view;
    PyErr_Clear();
    throw py::type_error(std::string("a pipe's data are an array or another buffer, not ") +
                         Py_TYPE(object.ptr())->tp_name);
  }
  py::buffer_info info(view);
  if (!PyBuffer_IsContiguous(view, 'C'))
    throw py::value_error("the array is not contiguous (numpy.ascontiguousarray makes one)");
  if (writable && view->readonly) throw py::value_error("the array is read-only");
  return {std::move(info)};
}

// One handle of the library. Calls on it may come from several Python threads:
// each holds the handle shared while it runs (the interpreter given up), and
// close takes it alone, so no call runs on a handle the library has let go.
class Handle {
 public:
  Handle(const std::string& name, uint32_t flags) : name_(name) {
    HZAV handle;
    {
      py::gil_scoped_release unlocked;
      handle = ZavHandleOpenA(name.c_str(), flags);
    }
    if (!handle) Fail();
    handle_ = handle;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_) ZavHandleClose(handle_);
  }

  void Close() {
    py::gil_scoped_release unlocked;
    std::unique_lock hold(lock_);
    if (!handle_) return;
    HZAV handle = handle_;
    handle_ = nullptr;
    if (!ZavHandleClose(handle)) {
      const ZavFailure failure = LastFailure();
      py::gil_scoped_acquire locked;
      throw failure;
    }
  }
  bool closed() const { return handle_ == nullptr; }

  // The element a pipe's arrays hold: the buffer formats that match it, its size,
  // and what a mismatch says.
  void Expect(const std::string& formats, int itemsize, const std::string& message) {
    formats_ = formats;
    itemsize_ = itemsize;
    mismatch_ = message;
  }
  void CheckElement(const py::buffer_info& info) const {
    if (formats_.empty()) return;
    std::string format = info.format;
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.erase(0, 1);
    if (info.itemsize != itemsize_ || format.size() != 1 || formats_.find(format[0]) == std::string::npos)
      throw py::type_error(mismatch_ + " (the array's elements: '" + info.format + "', " +
                           std::to_string(info.itemsize) + " bytes)");
  }
  int itemsize() const { return itemsize_; }
  const std::string& name() const { return name_; }

  // Runs `call` with the handle held shared and the interpreter given up.
  template <typename Call>
  auto With(Call call) {
    py::gil_scoped_release unlocked;
    std::shared_lock hold(lock_);
    if (!handle_) {
      py::gil_scoped_acquire locked;
      Closed();
    }
    return call(handle_);
  }
  // The same with the interpreter kept (quick calls that touch Python objects).
  HZAV Held() {
    if (!handle_) Closed();
    return handle_;
  }
  std::shared_mutex& lock() { return lock_; }

 private:
  std::string name_;
  HZAV handle_ = nullptr;
  std::shared_mutex lock_;
  std::string formats_, mismatch_;
  int itemsize_ = 1;
};

// A transfer that ended short by its time-out (or a failure after some bytes):
// the code is the library's, the count of what did move the caller's to use.
[[noreturn]] void ThrowShort(ZavFailure failure, int64_t count) {
  if (failure.code == 0) failure = ZavFailure{ZAV_W_TIMEOUT, "A time-out has occurred during the operation."};
  py::object error = py::module_::import("trovix.errors").attr("error_for")(failure.code, failure.text);
  error.attr("count") = count;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Fills `buffer` from the pipe: at least `minimum` bytes (all of it when none
// is given), each wait up to `wait`, the whole read up to `total`. Answers the
// bytes read; a read that got fewer than its minimum leaves them in the buffer
// and raises the time-out with their count.
int64_t ReadInto(Handle& self, py::handle buffer, std::optional<int64_t> minimum, std::optional<int64_t> maximum,
                 int32_t multiple, std::optional<double> wait, std::optional<double> total) {
  Bytes target = Contiguous(buffer, true);
  self.CheckElement(target.info);
  const int64_t room = maximum ? *maximum : target.size();
  if (room > target.size()) throw py::value_error("the array holds fewer bytes than the read asks for");
  const int64_t least = minimum ? *minimum : room;
  if (least < 0 || least > room) throw py::value_error("the least count of a read lies between 0 and its size");
  if (room > ZAV_TRANSFER_MAX)
    throw py::value_error("one read moves at most " + std::to_string(ZAV_TRANSFER_MAX) + " bytes");
  TZavBufferGetEx get;
  ZavStructPrepare(&get, sizeof get);
  get.iBytesGetMin = static_cast<int32_t>(least);
  get.iBytesGetMax = static_cast<int32_t>(room);
  get.iTimeWait = Milliseconds(wait, 20000);
  get.iTimeTotal = Milliseconds(total, 0);
  get.iBytesMultiple = multiple;
  char* data = target.data();
  std::optional<ZavFailure> failure;
  const int32_t got = self.With([&](HZAV handle) {
    // A read that ends by its time-out answers what it got and leaves the last error as it was.
    SetLastError(0);
    const int32_t n = ZavBufferGetEx(handle, &get, data);
    if (n < 0 || n < get.iBytesGetMin) failure = LastFailure();
    return n;
  });
  if (got < 0) throw *failure;
  if (got < least) ThrowShort(*failure, got);
  return got;
}

int64_t Write(Handle& self, py::handle buffer, int32_t multiple, std::optional<double> wait,
              std::optional<double> total) {
  Bytes source = Contiguous(buffer, false);
  self.CheckElement(source.info);
  const char* data = source.data();
  int64_t done = 0;
  // One call carries at most ZAV_TRANSFER_MAX bytes; larger arrays go in turns.
  while (done < source.size()) {
    const int64_t part = std::min<int64_t>(source.size() - done, ZAV_TRANSFER_MAX - ZAV_TRANSFER_MAX % multiple);
    TZavBufferPutEx put;
    ZavStructPrepare(&put, sizeof put);
    put.iBytesPut = static_cast<int32_t>(part);
    put.iTimeWait = Milliseconds(wait, 20000);
    put.iTimeTotal = Milliseconds(total, 0);
    put.iBytesMultiple = multiple;
    std::optional<ZavFailure> failure;
    const int32_t n = self.With([&](HZAV handle) {
      SetLastError(0);
      const int32_t moved = ZavBufferPutEx(handle, &put, data + done);
      if (moved < part) failure = LastFailure();
      return moved;
    });
    if (n < 0) throw *failure;
    done += n;
    if (n < part) ThrowShort(*failure, done);
  }
  return done;
}

py::object Query(Handle* self, const std::string& key, const std::string& kind) {
  auto run = [&](HZAV handle) -> py::object {
    if (kind == "int" || kind == "int64") {
      int64_t value = 0;
      int32_t ok;
      {
        py::gil_scoped_release unlocked;
        if (kind == "int") {
          int32_t small = 0;
          ok = ZavHandleQueryInt32A(handle, key.c_str(), &small);
          value = small;
        } else {
          ok = ZavHandleQueryInt64A(handle, key.c_str(), &value);
        }
      }
      if (!ok) Fail();
      return py::int_(value);
    }
    if (kind == "str") {
      const std::vector<char> answer = QueryRaw(handle, key, ZAV_FORMAT_TEXT);
      return py::str(answer.data(), strnlen(answer.data(), answer.size()));
    }
    if (kind == "list") {
      const std::vector<char> answer = QueryRaw(handle, key, ZAV_FORMAT_TEXT_LIST);
      return py::cast(TextList(answer.data(), answer.data() + answer.size()));
    }
    throw py::value_error("a query answers int, int64, str or list, not " + kind);
  };
  if (!self) return run(nullptr);
  Handle& handle = *self;
  std::shared_lock hold(handle.lock(), std::defer_lock);
  {
    py::gil_scoped_release unlocked;
    hold.lock();
  }
  return run(handle.Held());
}

// A query whose answer is bytes: `size` of them.
py::bytes QueryBytes(Handle& self, const std::string& key, int32_t size) {
  if (size <= 0 || size > ZAV_TRANSFER_MAX) throw py::value_error("a byte query asks for 1 to 32 MiB");
  std::string answer(static_cast<size_t>(size), '\0');
  TZavHandleQueryA query;
  ZavStructPrepare(&query, sizeof query);
  query.pszKey = key.c_str();
  query.pvResult = answer.data();
  query.iResultSize = size;
  query.iResultFormat = ZAV_FORMAT_BINARY;
  if (!self.With([&](HZAV handle) { return ZavHandleQueryA(handle, &query); })) Fail();
  return py::bytes(answer);
}

void Config(Handle* self, const std::string& key, std::optional<py::bytes> data) {
  std::string bytes = data ? std::string(*data) : std::string();
  TZavHandleQueryA config;
  ZavStructPrepare(&config, sizeof config);
  config.pszKey = key.c_str();
  config.pvResult = data ? bytes.data() : nullptr;
  config.iResultSize = static_cast<int32_t>(bytes.size());
  config.iResultFormat = ZAV_FORMAT_BINARY;
  int32_t ok;
  if (self) {
    ok = self->With([&](HZAV handle) { return ZavHandleConfigA(handle, &config); });
  } else {
    py::gil_scoped_release unlocked;
    ok = ZavHandleConfigA(nullptr, &config);
  }
  if (!ok) Fail();
}

// A module call; its warning, when the request was done in part, comes back as
// (code, text), else None.
py::object ModuleCall(int32_t (*call)(HZAV, const char*, int32_t, const char*), Handle* self, const std::string& what,
                      int32_t options, std::optional<std::vector<std::string>> targets) {
  std::string list;
  if (targets) {
    for (const std::string& target : *targets) list += target + '\0';
    list += '\0';
  }
  auto run = [&](HZAV handle) {
    SetLastError(0);
    const int32_t ok = call(handle, what.c_str(), options, targets ? list.data() : nullptr);
    return std::make_pair(ok, LastFailure());
  };
  std::pair<int32_t, ZavFailure> result;
  if (self) {
    result = self->With(run);
  } else {
    py::gil_scoped_release unlocked;
    result = run(nullptr);
  }
  if (!result.first) throw result.second;
  if (result.second.code == 0) return py::none();
  return py::make_tuple(result.second.code, result.second.text);
}

}  // namespace

PYBIND11_MODULE(_zavio, module) {
  module.doc() = "The client library's calls behind the trovix package.";

  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const ZavFailure& failure) {
      py::object error = py::module_::import("trovix.errors").attr("error_for")(failure.code, failure.text);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    }
  });

  module.attr("OPEN_READ") = ZAV_OPEN_READ;
  module.attr("OPEN_WRITE") = ZAV_OPEN_WRITE;
  module.attr("OPEN_CONTROL") = ZAV_OPEN_CONTROL;
  module.attr("OPEN_DISKIO") = ZAV_OPEN_DISKIO;
  module.attr("TRANSFER_MAX") = ZAV_TRANSFER_MAX;

  py::class_<Handle>(module, "Handle")
      .def(py::init<const std::string&, uint32_t>(), py::arg("name"), py::arg("flags"))
      .def("close", &Handle::Close)
      .def_property_readonly("closed", &Handle::closed)
      .def_property_readonly("name", &Handle::name)
      .def("expect", &Handle::Expect, py::arg("formats"), py::arg("itemsize"), py::arg("message"))
      .def("read_into", &ReadInto, py::arg("buffer"), py::arg("minimum") = py::none(),
           py::arg("maximum") = py::none(), py::arg("multiple") = 1, py::arg("wait") = py::none(),
           py::arg("total") = py::none())
      .def("write", &Write, py::arg("buffer"), py::arg("multiple") = 1, py::arg("wait") = py::none(),
           py::arg("total") = py::none())
      .def("line_get",
           [](Handle& self, int32_t size, std::optional<double> wait) -> py::object {
             // (text, whole): whole is False when a wait ended before the line did.
             std::vector<char> line(static_cast<size_t>(size) + 1, '\0');
             const int32_t wait_ms = Milliseconds(wait, 1000);
             const int32_t got = self.With(
                 [&](HZAV handle) { return ZavLineGetA(handle, size, line.data(), wait_ms); });
             if (got < 0) Fail();
             const size_t length = strnlen(line.data(), line.size());
             return py::make_tuple(py::str(line.data(), length), got > static_cast<int32_t>(length));
           },
           py::arg("size"), py::arg("wait") = py::none())
      .def("line_put",
           [](Handle& self, const std::string& line) {
             if (line.find('\0') != std::string::npos) throw py::value_error("a line holds no NUL");
             if (!self.With([&](HZAV handle) { return ZavLinePutA(handle, line.c_str()); })) Fail();
           })
      .def("input_avail",
           [](Handle& self) {
             const int32_t n = self.With([](HZAV handle) { return ZavInputAvail(handle); });
             if (n < 0) Fail();
             return n;
           })
      .def("output_space",
           [](Handle& self) {
             const int32_t n = self.With([](HZAV handle) { return ZavOutputSpace(handle); });
             if (n < 0) Fail();
             return n;
           })
      .def("input_flush",
           [](Handle& self, std::optional<double> total, std::optional<double> quiet) {
             // The bytes discarded; a pipe that did not go quiet within the time raises the time-out.
             int32_t discarded = 0;
             const int32_t total_ms = Milliseconds(total, 20000), quiet_ms = Milliseconds(quiet, 100);
             if (!self.With([&](HZAV handle) { return ZavInputFlushEx(handle, total_ms, quiet_ms, &discarded); }))
               Fail();
             return discarded;
           },
           py::arg("total") = py::none(), py::arg("quiet") = py::none())
      .def("output_empty",
           [](Handle& self) {
             if (!self.With([](HZAV handle) { return ZavOutputEmpty(handle); })) Fail();
           })
      .def("reset",
           [](Handle& self) {
             if (!self.With([](HZAV handle) { return ZavReset(handle); })) Fail();
           })
      .def("reinitialize",
           [](Handle& self) {
             if (!self.With([](HZAV handle) { return ZavReinitialize(handle); })) Fail();
           })
      .def("query_bytes", &QueryBytes, py::arg("key"), py::arg("size"))
      .def("disk_log",
           [](Handle& self, const std::string& files, int32_t flags, int64_t max_count, int32_t share_mode,
              int32_t creation, int32_t block_size, int32_t read_max, std::optional<double> wait) {
             TZavPipeDiskLogA log;
             ZavStructPrepare(&log, sizeof log);
             log.iFlags = flags;
             log.FileName = files.c_str();
             log.iShareMode = share_mode;
             log.iCreationDisposition = creation;
             log.iFlagsAndAttributes = 0x80;
             log.i64MaxCount = max_count;
             log.iBlockSize = block_size;
             TZavBufferGetEx read;
             ZavStructPrepare(&read, sizeof read);
             read.iBytesGetMin = 1;
             read.iBytesGetMax = read_max;
             read.iTimeWait = Milliseconds(wait, 1000);
             read.iBytesMultiple = 1;
             if (!self.With([&](HZAV handle) { return ZavPipeDiskLogA(handle, &log, &read); })) Fail();
           },
           py::arg("files"), py::arg("flags"), py::arg("max_count"), py::arg("share_mode"), py::arg("creation"),
           py::arg("block_size"), py::arg("read_max"), py::arg("wait") = py::none());

  module.def("query", &Query, py::arg("handle"), py::arg("key"), py::arg("kind"));
  module.def("config", &Config, py::arg("handle"), py::arg("key"), py::arg("data") = py::none());
  module.def(
      "module_install",
      [](Handle* self, const std::string& file, int32_t options, std::optional<std::vector<std::string>> targets) {
        return ModuleCall(&ZavModuleInstallA, self, file, options, targets);
      },
      py::arg("handle"), py::arg("file"), py::arg("options"), py::arg("targets") = py::none());
  module.def(
      "module_uninstall",
      [](Handle* self, const std::string& name, int32_t options, std::optional<std::vector<std::string>> targets) {
        return ModuleCall(&ZavModuleUninstallA, self, name, options, targets);
      },
      py::arg("handle"), py::arg("name"), py::arg("options"), py::arg("targets") = py::none());
  module.def("pipe_create", [](const std::string& text) {
    int32_t ok;
    {
      py::gil_scoped_release unlocked;
      ok = ZavComPipeCreateA(text.c_str());
    }
    if (!ok) Fail();
  });
  module.def("pipe_delete", [](const std::string& text) {
    int32_t ok;
    {
      py::gil_scoped_release unlocked;
      ok = ZavComPipeDeleteA(text.c_str());
    }
    if (!ok) Fail();
  });
  module.def("server_control", [](std::optional<std::string> server, const std::string& command) {
    int32_t ok;
    {
      py::gil_scoped_release unlocked;
      ok = ZavServerControlA(server ? server->c_str() : nullptr, command.c_str());
    }
    if (!ok) Fail();
  });
}
