// korvix._korvix: the Python binding of korvix/korvix.h. Documents and
// containers are read with the GIL released, so threads read in parallel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvix/korvix.h"
#include "korvix_utf16.h"

namespace py = pybind11;

namespace {

PyObject* gError = nullptr;
PyObject* gProtectedFileError = nullptr;

// Raises the Python exception for a library error: OSError subclasses for
// the path kinds (errno, the library's message, the path), ValueError for a
// closed file or a bad argument, korvix.ProtectedFileError and korvix.Error
// for everything else; str() of the latter two is the library's message.
[[noreturn]] void RaisePython(const korvix::Error& e) {
  PyObject* type = nullptr;
  int code = 0;
  switch (e.Kind()) {
    case korvix::ErrorKind::NotFound:
      type = PyExc_FileNotFoundError;
      code = ENOENT;
      break;
    case korvix::ErrorKind::IsDirectory:
      type = PyExc_IsADirectoryError;
      code = EISDIR;
      break;
    case korvix::ErrorKind::NotDirectory:
      type = PyExc_NotADirectoryError;
      code = ENOTDIR;
      break;
    case korvix::ErrorKind::Closed:
    case korvix::ErrorKind::InvalidArgument:
      PyErr_SetString(PyExc_ValueError, e.what());
      throw py::error_already_set();
    case korvix::ErrorKind::ProtectedFile:
      type = gProtectedFileError;
      break;
    default:
      type = gError;
      break;
  }
  py::object path = e.Path().empty() ? py::object(py::none())
                                     : py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(
                                           e.Path().data(), static_cast<Py_ssize_t>(e.Path().size())));
  if (!path) throw py::error_already_set();
  // A message may quote a path that is not valid UTF-8: its bytes stay
  // recoverable as surrogates, as in os errors.
  py::object message = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "surrogateescape"));
  if (!message) throw py::error_already_set();
  py::object error;
  if (code != 0) {
    error = py::reinterpret_borrow<py::object>(type)(code, message, path);
  } else {
    error = py::reinterpret_borrow<py::object>(type)(message);
    error.attr("path") = path;
  }
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

// Runs f without the GIL; library errors become Python exceptions.
template <typename F>
auto WithoutGil(F&& f) -> decltype(f()) {
  std::optional<korvix::Error> failure;
  {
    py::gil_scoped_release release;
    try {
      return f();
    } catch (const korvix::Error& e) {
      failure.emplace(e);
    }
  }
  RaisePython(*failure);
}

// A path argument (str, bytes or os.PathLike) as the bytes the system takes.
std::optional<std::string> PathBytes(PyObject* source) {
  if (!PyUnicode_Check(source) && !PyBytes_Check(source) && !PyObject_HasAttrString(source, "__fspath__"))
    return std::nullopt;
  py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(source));
  if (!fspath) throw py::error_already_set();
  py::object encoded = fspath;
  if (PyUnicode_Check(fspath.ptr())) {
    encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(fspath.ptr()));
    if (!encoded) throw py::error_already_set();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) != 0) throw py::error_already_set();
  std::string path(data, static_cast<size_t>(size));
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return path;
}

// A source: a path, or a document's bytes held through the buffer protocol
// (bytes, bytearray, memoryview, mmap, ...) for as long as the object lives.
class TSource {
 public:
  explicit TSource(const py::handle& object) {
    PyObject* o = object.ptr();
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o) ||
        (!PyUnicode_Check(o) && PyObject_CheckBuffer(o))) {
      if (PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
      hasView_ = true;
      return;
    }
    auto path = PathBytes(o);
    if (!path)
      throw py::type_error(std::string("source must be a path (str or os.PathLike) or the document's bytes "
                                       "(bytes, bytearray, memoryview), not ") +
                           Py_TYPE(o)->tp_name);
    path_ = std::move(*path);
  }
  ~TSource() {
    if (hasView_) PyBuffer_Release(&view_);
  }
  TSource(const TSource&) = delete;
  TSource& operator=(const TSource&) = delete;

  bool IsPath() const { return !hasView_; }
  const std::string& Path() const { return path_; }
  const void* Data() const { return view_.buf; }
  size_t Size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool hasView_ = false;
  std::string path_;
};

korvix::ReadOptions Options(const std::optional<std::string>& password) {
  korvix::ReadOptions options;
  options.password = password;
  return options;
}

korvix::DocumentUtf16 Read(const py::handle& source, const std::optional<std::string>& password) {
  TSource input(source);
  const korvix::ReadOptions options = Options(password);
  return WithoutGil([&] {
    return input.IsPath() ? korvix::ExtractTextUtf16(input.Path(), options)
                          : korvix::ExtractTextUtf16FromMemory(input.Data(), input.Size(), options);
  });
}

py::str Text(const std::string& utf8) {
  PyObject* text = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// A str from the readers' UTF-16, every unpaired surrogate becoming U+FFFD
// (as in the library's UTF-8). Text without surrogates, the usual case, is
// handed over as it is.
py::str Text(const std::u16string& units) {
  const size_t n = units.size();
  // One pass finds the width and any surrogate: the OR of all units is below
  // 0x80 or 0x100 exactly when every unit is, which picks the compact kind
  // the interpreter requires.
  unsigned bits = 0;
  bool surrogates = false;
  for (const char16_t u : units) {
    bits |= u;
    surrogates |= (u & 0xF800) == 0xD800;
  }
  PyObject* text = nullptr;
  if (!surrogates) {
    const Py_UCS4 maxChar = bits < 0x80 ? 0x7F : bits < 0x100 ? 0xFF : 0xFFFF;
    text = PyUnicode_New(static_cast<Py_ssize_t>(n), maxChar);
    if (!text) throw py::error_already_set();
    if (PyUnicode_KIND(text) == PyUnicode_2BYTE_KIND) {
      std::memcpy(PyUnicode_DATA(text), units.data(), n * sizeof(char16_t));
    } else {
      auto* out = static_cast<Py_UCS1*>(PyUnicode_DATA(text));
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<Py_UCS1>(units[i]);
    }
  } else {
    std::u32string points;
    points.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const char16_t u = units[i];
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        points.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else {
        points.push_back((u & 0xF800) == 0xD800 ? U'\uFFFD' : u);
      }
    }
    text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, points.data(),
                                     static_cast<Py_ssize_t>(points.size()));
  }
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

// The document model as Python objects, built from its values as they come:
// dicts and lists, str, int and bool, equal to json.loads of the JSON output.
class TPyModel final : public korvix::ModelBuilder {
 public:
  void BeginObject() override { Open(PyDict_New()); }
  void EndObject() override { Close(); }
  void BeginArray() override { Open(PyList_New(0)); }
  void EndArray() override { Close(); }
  void Key(std::string_view key) override {
    // The model has a handful of keys: each str is made once.
    std::string name(key);
    auto it = keys_.find(name);
    if (it == keys_.end()) {
      PyObject* k = PyUnicode_InternFromString(name.c_str());
      if (!k) throw py::error_already_set();
      it = keys_.emplace(std::move(name), py::reinterpret_steal<py::object>(k)).first;
    }
    key_ = it->second;
  }
  void String(std::string_view utf8) override {
    Add(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict"));
  }
  void BeginString() override { units_.clear(); }
  void StringPiece(const char16_t* units, size_t count) override { units_.append(units, count); }
  void EndString() override;
  void Int(int64_t value) override { Add(PyLong_FromLongLong(value)); }
  void Bool(bool value) override { Add(PyBool_FromLong(value ? 1 : 0)); }

  py::object Result() { return root_; }

 private:
  void Open(PyObject* container) {
    if (!container) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(container);
    Add(held.inc_ref().ptr());
    open_.push_back(std::move(held));
  }
  void Close() { open_.pop_back(); }
  // Puts a new reference where the model is: the root, the open list, or the
  // open dict under the last key.
  void Add(PyObject* value) {
    if (!value) throw py::error_already_set();
    py::object v = py::reinterpret_steal<py::object>(value);
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    PyObject* top = open_.back().ptr();
    const int rc = PyList_Check(top) ? PyList_Append(top, v.ptr()) : PyDict_SetItem(top, key_.ptr(), v.ptr());
    if (rc != 0) throw py::error_already_set();
  }

  std::vector<py::object> open_;
  py::object root_;
  py::object key_;
  std::unordered_map<std::string, py::object> keys_;
  std::u16string units_;
};

void TPyModel::EndString() { Add(Text(units_).release().ptr()); }

// A stream path inside a container: str only.
std::string StreamPath(const py::handle& path) {
  if (!PyUnicode_Check(path.ptr()))
    throw py::type_error(std::string("a stream path must be str, not ") + Py_TYPE(path.ptr())->tp_name);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(path.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// The Python CompoundFile. The C++ object lives as long as the Python one, so
// close() in one thread while another reads is safe: the reader then meets a
// closed file.
class TPyCompoundFile {
 public:
  TPyCompoundFile(const py::handle& path, const std::string& mode) : mode_(mode) {
    if (mode != "r" && mode != "r+") throw py::value_error("mode must be 'r' or 'r+', not '" + mode + "'");
    auto bytes = PathBytes(path.ptr());
    if (!bytes)
      throw py::type_error(std::string("path must be str, bytes or os.PathLike, not ") +
                           Py_TYPE(path.ptr())->tp_name);
    path_ = py::reinterpret_borrow<py::object>(path);
    const auto m = mode == "r" ? korvix::CompoundFile::Mode::Read : korvix::CompoundFile::Mode::ReadWrite;
    file_ = WithoutGil([&] { return std::make_unique<korvix::CompoundFile>(*bytes, m); });
  }

  py::list ListDir(const py::handle& folder) {
    const std::string path = StreamPath(folder);
    const auto entries = WithoutGil([&] { return file_->List(path); });
    py::list names;
    for (const auto& e : entries) names.append(Text(e.isStorage ? e.name + "/" : e.name));
    return names;
  }

  py::iterator Walk() {
    const auto streams = WithoutGil([&] { return file_->Walk(); });
    py::list items;
    for (const auto& s : streams) items.append(py::make_tuple(Text(s.path), s.size));
    return py::iter(items);
  }

  bool Exists(const py::handle& path) {
    const std::string p = StreamPath(path);
    return WithoutGil([&] { return file_->Exists(p); });
  }

  py::bytes ReadStream(const py::handle& path) {
    const std::string p = StreamPath(path);
    const std::string bytes = WithoutGil([&] { return file_->Read(p); });
    return py::bytes(bytes);
  }

  void Write(const py::handle& path, const py::handle& data) {
    const std::string p = StreamPath(path);
    if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr()))
      throw py::type_error(std::string("data must be bytes-like, not ") + Py_TYPE(data.ptr())->tp_name);
    if (mode_ != "r+" && !file_->IsClosed()) {
      py::object unsupported = py::module_::import("io").attr("UnsupportedOperation");
      PyErr_SetString(unsupported.ptr(), "compound file opened with mode 'r' is not writable");
      throw py::error_already_set();
    }
    Py_buffer view{};
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> hold(&view, PyBuffer_Release);
    WithoutGil([&] { file_->Write(p, view.buf, static_cast<size_t>(view.len)); });
  }

  void Close() {
    WithoutGil([&] { file_->Commit(); });
  }

  void Discard() {
    WithoutGil([&] { file_->Discard(); });
  }

  TPyCompoundFile& Enter() {
    if (file_->IsClosed()) throw py::value_error("I/O operation on closed compound file");
    return *this;
  }

  bool Exit(const py::handle& type, const py::handle&, const py::handle&) {
    if (type.is_none())
      Close();
    else
      Discard();
    return false;
  }

  bool Closed() const { return file_->IsClosed(); }
  const std::string& Mode() const { return mode_; }
  py::object Path() const { return path_; }
  bool Modified() const { return file_->Modified(); }

  std::string Repr() const {
    const std::string state = file_->IsClosed() ? "closed " : "";
    return "<" + state + "korvix.CompoundFile " + py::repr(path_).cast<std::string>() + " mode='" + mode_ +
           "'>";
  }

 private:
  std::unique_ptr<korvix::CompoundFile> file_;
  std::string mode_;
  py::object path_;
};

korvix::ConvertOptions::Tables TablesOption(const std::string& name) {
  using T = korvix::ConvertOptions::Tables;
  if (name == "auto") return T::Auto;
  if (name == "html") return T::Html;
  if (name == "repeat") return T::Repeat;
  if (name == "blank") return T::Blank;
  throw py::value_error("tables must be 'auto', 'html', 'repeat' or 'blank', not '" + name + "'");
}

korvix::ConvertOptions::Math MathOption(const std::string& name) {
  if (name == "code") return korvix::ConvertOptions::Math::Code;
  if (name == "dollars") return korvix::ConvertOptions::Math::Dollars;
  throw py::value_error("math must be 'code' or 'dollars', not '" + name + "'");
}

// A folder argument for images_dir: str or os.PathLike, as bytes.
std::string FolderBytes(const py::handle& folder) {
  if (folder.is_none()) return {};
  auto bytes = PathBytes(folder.ptr());
  if (!bytes)
    throw py::type_error(std::string("images_dir must be a path (str or os.PathLike), not ") +
                         Py_TYPE(folder.ptr())->tp_name);
  return *bytes;
}

// (format, output) of a document as Markdown or HTML.
std::pair<std::string, std::string> Convert(const py::handle& source, korvix::Output output,
                                            const korvix::ConvertOptions& options) {
  TSource input(source);
  const korvix::Conversion result = WithoutGil([&] {
    return input.IsPath() ? korvix::Convert(input.Path(), output, options)
                          : korvix::ConvertFromMemory(input.Data(), input.Size(), output, options);
  });
  return {result.format, result.output};
}

}  // namespace

PYBIND11_MODULE(_korvix, m) {
  m.doc() = "Native part of the korvix package; import korvix instead.";
  m.attr("__version__") = korvix::Version();

  gError = PyErr_NewExceptionWithDoc(
      "korvix.Error",
      "A document or container the library cannot read or write.\n\n"
      "str(e) is the library's message verbatim (\"Bad File\", \"Read Error\", ...);\n"
      "e.path is the file or stream concerned, or None.",
      PyExc_Exception, nullptr);
  if (!gError) throw py::error_already_set();
  m.add_object("Error", py::handle(gError));
  gProtectedFileError = PyErr_NewExceptionWithDoc(
      "korvix.ProtectedFileError", "A document that needs a password which was not given (or was wrong).",
      gError, nullptr);
  if (!gProtectedFileError) throw py::error_already_set();
  m.add_object("ProtectedFileError", py::handle(gProtectedFileError));

  m.def(
      "extract",
      [](const py::handle& source, const std::optional<std::string>& password) {
        const korvix::DocumentUtf16 document = Read(source, password);
        return py::make_tuple(py::str(document.format), Text(document.text));
      },
      py::arg("source"), py::kw_only(), py::arg("password") = py::none(),
      "extract(source, *, password=None) -> tuple[str, str]\n\n"
      "Reads a document and returns (format, text): the format read (\"hwp3\",\n"
      "\"hwp5\", \"hwpx\", \"hwpml\") and the text as extract_text() gives it.");

  m.def(
      "extract_text",
      [](const py::handle& source, const std::optional<std::string>& password) {
        return Text(Read(source, password).text);
      },
      py::arg("source"), py::kw_only(), py::arg("password") = py::none(),
      "extract_text(source, *, password=None) -> str\n\n"
      "The text of a document. source is a path (str or os.PathLike) or the\n"
      "document's bytes (bytes, bytearray, memoryview or any contiguous buffer).\n"
      "Paragraphs are separated as the library separates them: CR for HWP 3.0,\n"
      "CR LF for HWP 5.0, HWPX and HWPML, nothing after the last one.\n\n"
      "Raises korvix.Error (str(e) is the library's message),\n"
      "korvix.ProtectedFileError for a document that needs a password,\n"
      "FileNotFoundError, IsADirectoryError, and TypeError for another kind of\n"
      "source. A bytes object is always the document, never a path.");

  m.def(
      "parse",
      [](const py::handle& source, const std::optional<std::string>& password) {
        TSource input(source);
        const korvix::ReadOptions options = Options(password);
        const korvix::RecordedModel model = WithoutGil([&] {
          return input.IsPath() ? korvix::RecordModel(input.Path(), options)
                                : korvix::RecordModelFromMemory(input.Data(), input.Size(), options);
        });
        TPyModel builder;
        model.Build(builder);
        return builder.Result();
      },
      py::arg("source"), py::kw_only(), py::arg("password") = py::none(),
      "parse(source, *, password=None) -> dict\n\n"
      "The document's structure as the JSON document model, in dicts and lists\n"
      "equal to json.loads() of `korvix-text --to json`: {\"format\": ...,\n"
      "\"metadata\": {...}, \"sections\": [{\"blocks\": [...]}, ...]}, each block a\n"
      "paragraph, table (rows, cols and the stored cells with their spans),\n"
      "container (header, footer, footnote, endnote, textbox, comment, ...), image\n"
      "or equation. The schema is installed as share/korvix/document.schema.json.\n"
      "source and the errors are as for extract_text(); the document is read with\n"
      "the GIL released.");

  m.def(
      "to_markdown",
      [](const py::handle& source, const std::optional<std::string>& password, const std::string& tables,
         const std::string& math, bool headersFooters, const py::handle& imagesDir) {
        korvix::ConvertOptions options;
        options.password = password;
        options.tables = TablesOption(tables);
        options.math = MathOption(math);
        options.headersFooters = headersFooters;
        options.imagesDir = FolderBytes(imagesDir);
        return Text(Convert(source, korvix::Output::Markdown, options).second);
      },
      py::arg("source"), py::kw_only(), py::arg("password") = py::none(), py::arg("tables") = "auto",
      py::arg("math") = "code", py::arg("headers_footers") = true, py::arg("images_dir") = py::none(),
      "to_markdown(source, *, password=None, tables='auto', math='code',\n"
      "            headers_footers=True, images_dir=None) -> str\n\n"
      "The document as GitHub-flavoured Markdown, as `korvix-text --to md` writes\n"
      "it. tables: 'auto' (pipe tables where they can hold the table, else HTML\n"
      "tables), 'html', 'repeat' or 'blank' (pipe tables, a merged cell's text\n"
      "repeated in, or left out of, the positions it covers); math: 'code' or\n"
      "'dollars'; images_dir: a folder the images are written to (else\n"
      "placeholders). source and the errors are as for extract_text().");

  m.def(
      "to_html",
      [](const py::handle& source, const std::optional<std::string>& password, bool headersFooters,
         const py::handle& imagesDir) {
        korvix::ConvertOptions options;
        options.password = password;
        options.headersFooters = headersFooters;
        options.imagesDir = FolderBytes(imagesDir);
        return Text(Convert(source, korvix::Output::Html, options).second);
      },
      py::arg("source"), py::kw_only(), py::arg("password") = py::none(), py::arg("headers_footers") = true,
      py::arg("images_dir") = py::none(),
      "to_html(source, *, password=None, headers_footers=True, images_dir=None) -> str\n\n"
      "The document as one standalone HTML5 document, as `korvix-text --to html`\n"
      "writes it. source and the errors are as for extract_text().");

  m.def(
      "_convert",
      [](const py::handle& source, const std::string& to) {
        const korvix::Output output = to == "md"     ? korvix::Output::Markdown
                                      : to == "html" ? korvix::Output::Html
                                                     : korvix::Output::Json;
        auto [format, text] = Convert(source, output, {});
        return py::make_tuple(py::str(format), Text(text));
      },
      py::arg("source"), py::arg("to"), "(format, output) for korvix.dask: 'json', 'md' or 'html'.");

  m.def(
      "detect",
      [](const py::handle& source) -> py::object {
        TSource input(source);
        const std::string format = WithoutGil([&] {
          return input.IsPath() ? korvix::DetectFormat(input.Path())
                                : korvix::DetectFormatFromMemory(input.Data(), input.Size());
        });
        if (format.empty()) return py::none();
        return py::str(format);
      },
      py::arg("source"),
      "detect(source) -> str | None\n\n"
      "The format of a document from its content alone: \"hwp3\", \"hwp5\" (a\n"
      "compound file with an HWP 5.0 FileHeader), \"hwpx\" (a ZIP package whose\n"
      "first entry is mimetype), \"hwpml\" (an XML document whose root element\n"
      "is HWPML), or None. source is as for extract_text().");

  py::class_<TPyCompoundFile>(m, "CompoundFile",
                              "CompoundFile(path, mode='r')\n\n"
                              "A compound file (OLE2 structured storage), such as an HWP 5.0\n"
                              "document. Paths inside it are '/'-separated and absolute\n"
                              "('BodyText/Section0' means '/BodyText/Section0'). mode 'r' reads;\n"
                              "'r+' also writes. Changes are committed by close() or by leaving a\n"
                              "with block normally: the container is completed in a temporary copy\n"
                              "beside the file, flushed to the disk and renamed over it, so a\n"
                              "failure leaves the original untouched. Leaving the block by an\n"
                              "exception, discard(), or dropping the object unclosed discards them.\n"
                              "Any use after close raises ValueError.")
      .def(py::init<const py::handle&, const std::string&>(), py::arg("path"), py::arg("mode") = "r")
      .def("listdir", &TPyCompoundFile::ListDir, py::arg("folder") = "/",
           "listdir(folder='/') -> list[str]\n\n"
           "The names in a storage, in the container's order; a storage's name\n"
           "ends in '/'. FileNotFoundError when there is no such storage,\n"
           "NotADirectoryError for a stream.")
      .def("walk", &TPyCompoundFile::Walk,
           "walk() -> Iterator[tuple[str, int]]\n\n"
           "(path, size) of every stream in the container, sorted by path.")
      .def("exists", &TPyCompoundFile::Exists, py::arg("path"),
           "exists(path) -> bool\n\nTrue when path names a stream or a storage.")
      .def("read", &TPyCompoundFile::ReadStream, py::arg("path"),
           "read(path) -> bytes\n\n"
           "A stream's bytes. FileNotFoundError when there is none,\n"
           "IsADirectoryError for a storage.")
      .def("write", &TPyCompoundFile::Write, py::arg("path"), py::arg("data"),
           "write(path, data) -> None\n\n"
           "Creates the stream or replaces its content with data (bytes-like);\n"
           "its storage must exist. Mode 'r+' only (io.UnsupportedOperation\n"
           "otherwise). The change is committed by close(). After a write that\n"
           "failed, close() raises korvix.Error and commits nothing.")
      .def("close", &TPyCompoundFile::Close,
           "close() -> None\n\n"
           "Commits the changes (if any) and closes the file. Calling it again\n"
           "does nothing.")
      .def("discard", &TPyCompoundFile::Discard,
           "discard() -> None\n\nDrops the changes and closes the file.")
      .def("__enter__", &TPyCompoundFile::Enter, py::return_value_policy::reference_internal,
           "The file itself; ValueError when it is closed.")
      .def("__exit__", &TPyCompoundFile::Exit,
           "close() when the block ends normally, discard() when it ends by an exception.")
      .def("__repr__", &TPyCompoundFile::Repr)
      .def_property_readonly("closed", &TPyCompoundFile::Closed, "True once closed.")
      .def_property_readonly("mode", &TPyCompoundFile::Mode, "'r' or 'r+'.")
      .def_property_readonly("path", &TPyCompoundFile::Path, "The path the file was opened with.")
      .def_property_readonly("modified", &TPyCompoundFile::Modified, "True when changes wait for close().");
}
