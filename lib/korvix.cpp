// The library interface: korvix/korvix.h over the loader and the
// compound-file layer. Internal exceptions never leave this file; each becomes
// a korvix::Error with the same message.
#include "korvix/korvix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "base/exception.h"
#include "base/messages.h"
#include "base/sibling_temp.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_items.h"
#include "korvix_utf16.h"
#include "render/json.h"
#include "render/render.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {

const char* Version() { return KORVIX_VERSION; }

Error::Error(ErrorKind kind, const std::string& message, std::string path)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

Error::~Error() = default;

namespace {

// A read-only stream over borrowed bytes, so that a document in memory is
// read where it lies.
class TBorrowedStream : public TStream {
 public:
  TBorrowedStream(const void* data, size_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  int32_t Read(void* buffer, int32_t count) override {
    if (count <= 0 || position_ < 0 || static_cast<uint64_t>(position_) >= size_) return 0;
    const size_t n = std::min(static_cast<size_t>(count), size_ - static_cast<size_t>(position_));
    std::memcpy(buffer, data_ + position_, n);
    position_ += static_cast<int64_t>(n);
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0
                         : origin == TSeekOrigin::Current ? position_
                                                          : static_cast<int64_t>(size_);
    position_ = base + offset;
    return position_;
  }
  int64_t GetSize() override { return static_cast<int64_t>(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  int64_t position_ = 0;
};

// Runs f, turning the library's exceptions into Error of the given kind
// (EProtectedFile and "Wrong password" into ProtectedFile).
template <typename F>
auto Translate(ErrorKind kind, const std::string& path, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const EProtectedFile& e) {
    throw Error(ErrorKind::ProtectedFile, e.what(), path);
  } catch (const Exception& e) {
    // A wrong password is a protected file too: the caller asks again.
    const bool wrongPassword = std::strcmp(e.what(), kWrongPassword) == 0;
    throw Error(wrongPassword ? ErrorKind::ProtectedFile : kind, e.what(), path);
  }
}

// Raises the path errors: missing, a folder, not a regular file.
void RequireRegularFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (path.empty() || errno == ENOENT || errno == ENOTDIR)
      throw Error(ErrorKind::NotFound, kNoSuchFile, path);
    throw Error(ErrorKind::Io, std::string(kUnableToOpenFile) + path + "\"", path);
  }
  if (S_ISDIR(st.st_mode)) throw Error(ErrorKind::IsDirectory, kIsADirectory, path);
  if (!S_ISREG(st.st_mode)) throw Error(ErrorKind::NotRegularFile, kNotARegularFile, path);
}

std::unique_ptr<TFileStream> OpenForReading(const std::string& path) {
  RequireRegularFile(path);
  return Translate(ErrorKind::Io, path,
                   [&] { return std::make_unique<TFileStream>(path, TFileMode::OpenRead); });
}

DocumentUtf16 Load(TStream& stream, const ReadOptions& options, const std::string& path) {
  return Translate(ErrorKind::Document, path, [&] {
    TLoadOptions load;
    load.Password = options.password;
    DocumentUtf16 document;
    TStringSink sink(document.text);
    const char* name = HwpFormatName(LoadHwpDocument(stream, sink, load));
    document.format = name ? name : "";
    return document;
  });
}

Document ToUtf8(DocumentUtf16&& read) {
  Document document;
  document.format = std::move(read.format);
  document.text = Utf16ToUtf8(read.text);
  return document;
}

std::string FormatName(THwpFormat format) {
  const char* name = HwpFormatName(format);
  return name ? name : "";
}

}  // namespace

DocumentUtf16 ExtractTextUtf16(const std::string& path, const ReadOptions& options) {
  auto file = OpenForReading(path);
  return Load(*file, options, path);
}

DocumentUtf16 ExtractTextUtf16FromMemory(const void* data, std::size_t size, const ReadOptions& options) {
  TBorrowedStream stream(data, data ? size : 0);
  return Load(stream, options, {});
}

Document ExtractText(const std::string& path, const ReadOptions& options) {
  return ToUtf8(ExtractTextUtf16(path, options));
}

Document ExtractTextFromMemory(const void* data, std::size_t size, const ReadOptions& options) {
  return ToUtf8(ExtractTextUtf16FromMemory(data, size, options));
}

std::string DetectFormat(const std::string& path) {
  auto file = OpenForReading(path);
  return Translate(ErrorKind::Io, path, [&] { return FormatName(DetectHwpFormat(*file)); });
}

std::string DetectFormatFromMemory(const void* data, std::size_t size) {
  TBorrowedStream stream(data, data ? size : 0);
  return Translate(ErrorKind::Document, {}, [&] { return FormatName(DetectHwpFormat(stream)); });
}

// ---- Document structure ----

DocumentHandler::~DocumentHandler() = default;

namespace {

bool IsHighSurrogate(char16_t u) { return (u & 0xFC00) == 0xD800; }
bool IsLowSurrogate(char16_t u) { return (u & 0xFC00) == 0xDC00; }

// The structure events for a DocumentHandler: the texts in UTF-8, a
// surrogate pair split between two pieces joined, an unpaired half as
// U+FFFD.
class THandlerSink final : public TDocumentSink {
 public:
  explicit THandlerSink(DocumentHandler& handler) : h_(handler) {}

  void BeginDocument(THwpFormat format) override { h_.BeginDocument(FormatName(format)); }
  void Metadata(const TMetadata& m) override {
    korvix::Metadata out;
    out.title = m.Title;
    out.subject = m.Subject;
    out.author = m.Author;
    out.keywords = m.Keywords;
    out.comments = m.Comments;
    out.lastSavedBy = m.LastSavedBy;
    out.created = m.Created;
    out.modified = m.Modified;
    out.formatVersion = m.FormatVersion;
    out.sections = m.Sections;
    out.encrypted = m.Encrypted;
    out.distribution = m.Distribution;
    h_.DocumentMetadata(out);
  }
  void BeginSection() override { h_.BeginSection(); }
  void EndSection() override { h_.EndSection(); }
  void BeginParagraph(const TParagraphInfo& info) override {
    ParagraphInfo out;
    out.heading = info.Heading;
    out.style = info.Style;
    out.continuation = info.Continuation;
    h_.BeginParagraph(out);
  }
  void Text(const char16_t* units, size_t count) override {
    if (count == 0) return;
    utf8_.clear();
    if (high_ != 0) {
      if (IsLowSurrogate(units[0])) {
        const char16_t pair[2] = {high_, units[0]};
        utf8_ = Utf16ToUtf8(std::u16string_view(pair, 2));
        ++units;
        --count;
      } else {
        utf8_ = kReplacement;
      }
      high_ = 0;
    }
    if (count > 0 && IsHighSurrogate(units[count - 1])) {
      high_ = units[count - 1];
      --count;
    }
    utf8_ += Utf16ToUtf8(std::u16string_view(units, count));
    if (!utf8_.empty()) h_.Text(utf8_);
  }
  void BeginLink(std::string_view url) override {
    FlushHigh();
    h_.BeginLink(url);
  }
  void EndLink() override {
    FlushHigh();
    h_.EndLink();
  }
  void EndParagraph() override {
    FlushHigh();
    h_.EndParagraph();
  }
  void BeginTable(const TTableInfo& table) override {
    TableInfo out;
    out.rows = table.Rows;
    out.cols = table.Cols;
    h_.BeginTable(out);
  }
  void BeginCell(const TCellInfo& cell) override {
    CellInfo out;
    out.row = cell.Row;
    out.col = cell.Col;
    out.rowSpan = cell.RowSpan;
    out.colSpan = cell.ColSpan;
    out.header = cell.Header;
    h_.BeginCell(out);
  }
  void EndCell() override { h_.EndCell(); }
  void EndTable() override { h_.EndTable(); }
  void BeginContainer(const TContainerInfo& container) override {
    ContainerInfo out;
    out.kind = static_cast<ContainerKind>(container.Kind);
    out.number = container.Number;
    h_.BeginContainer(out);
  }
  void EndContainer() override { h_.EndContainer(); }
  void Image(std::string_view name, std::string_view mediaType) override { h_.Image(name, mediaType); }
  void Equation(std::u16string_view script) override { h_.Equation(Utf16ToUtf8(script)); }
  void EndDocument() override { h_.EndDocument(); }

 private:
  static constexpr const char* kReplacement = "\xEF\xBF\xBD";
  void FlushHigh() {
    if (high_ == 0) return;
    high_ = 0;
    h_.Text(kReplacement);
  }

  DocumentHandler& h_;
  char16_t high_ = 0;
  std::string utf8_;
};

static_assert(static_cast<int>(ContainerKind::MasterPage) == static_cast<int>(TContainerKind::MasterPage));

std::string ParseStream(TStream& stream, DocumentHandler& handler, const ReadOptions& options,
                        const std::string& path) {
  return Translate(ErrorKind::Document, path, [&] {
    TLoadOptions load;
    load.Password = options.password;
    THandlerSink sink(handler);
    return FormatName(LoadHwpDocument(stream, sink, load));
  });
}

// A renderer's refusal of events out of place, or an output not built: a
// document error like any other.
template <typename F>
auto TranslateAll(const std::string& path, F&& f) -> decltype(f()) {
  try {
    return Translate(ErrorKind::Document, path, f);
  } catch (const std::logic_error& e) {
    throw Error(ErrorKind::Document, e.what(), path);
  }
}

// items: the document's embedded items, read through a stream of their own
// (the readers may read the document's stream on other threads), for
// imagesDir; null without it.
Conversion ConvertStream(TStream& stream, Output output, const ConvertOptions& options,
                         const std::string& path, THwpItems* items) {
  ReadOptions read;
  read.password = options.password;
  if (output == Output::Text) {
    Document document = ToUtf8(Load(stream, read, path));
    return Conversion{std::move(document.format), std::move(document.text)};
  }
  return TranslateAll(path, [&] {
    TLoadOptions load;
    load.Password = options.password;
    TRenderOptions render;
    render.MdTables = static_cast<TRenderOptions::TMdTables>(options.tables);
    render.MdMath = static_cast<TRenderOptions::TMdMath>(options.math);
    render.HeadersFooters = options.headersFooters;
    render.ImagesDir = options.imagesDir;
    render.Items = items;
    const TOutputKind kind = output == Output::Json       ? TOutputKind::Json
                             : output == Output::Markdown ? TOutputKind::Markdown
                                                          : TOutputKind::Html;
    Conversion conversion;
    TStringByteSink sink(conversion.output);
    const auto renderer = MakeRenderer(kind, sink, render);
    conversion.format = FormatName(LoadHwpDocument(stream, *renderer, load));
    renderer->Finish();
    return conversion;
  });
}

static_assert(static_cast<int>(ConvertOptions::Tables::Blank) ==
              static_cast<int>(TRenderOptions::TMdTables::Blank));
static_assert(static_cast<int>(ConvertOptions::Math::Dollars) ==
              static_cast<int>(TRenderOptions::TMdMath::Dollars));

// The model's values for a ModelBuilder.
class TBuilderSink final : public TModelSink {
 public:
  explicit TBuilderSink(ModelBuilder& b) : b_(b) {}
  void BeginObject() override { b_.BeginObject(); }
  void EndObject() override { b_.EndObject(); }
  void BeginArray() override { b_.BeginArray(); }
  void EndArray() override { b_.EndArray(); }
  void Key(std::string_view key) override { b_.Key(key); }
  void String(std::string_view utf8) override { b_.String(utf8); }
  void BeginString() override { b_.BeginString(); }
  void StringPiece(const char16_t* units, size_t count) override { b_.StringPiece(units, count); }
  void EndString() override { b_.EndString(); }
  void Int(int64_t value) override { b_.Int(value); }
  void Bool(bool value) override { b_.Bool(value); }

 private:
  ModelBuilder& b_;
};

}  // namespace

std::string Parse(const std::string& path, DocumentHandler& handler, const ReadOptions& options) {
  auto file = OpenForReading(path);
  return ParseStream(*file, handler, options, path);
}

std::string ParseFromMemory(const void* data, std::size_t size, DocumentHandler& handler,
                            const ReadOptions& options) {
  TBorrowedStream stream(data, data ? size : 0);
  return ParseStream(stream, handler, options, {});
}

Conversion Convert(const std::string& path, Output output, const ConvertOptions& options) {
  auto file = OpenForReading(path);
  std::unique_ptr<THwpItems> items;
  if (!options.imagesDir.empty()) items = std::make_unique<THwpItems>(path, options.password);
  return ConvertStream(*file, output, options, path, items.get());
}

Conversion ConvertFromMemory(const void* data, std::size_t size, Output output,
                             const ConvertOptions& options) {
  TBorrowedStream stream(data, data ? size : 0);
  TBorrowedStream itemStream(data, data ? size : 0);
  std::unique_ptr<THwpItems> items;
  if (!options.imagesDir.empty()) items = std::make_unique<THwpItems>(itemStream, options.password);
  return ConvertStream(stream, output, options, {}, items.get());
}

struct RecordedModel::Impl {
  std::string format;
  TEventRecorder events;
};

RecordedModel::RecordedModel() : impl_(std::make_unique<Impl>()) {}
RecordedModel::~RecordedModel() = default;
RecordedModel::RecordedModel(RecordedModel&&) noexcept = default;
RecordedModel& RecordedModel::operator=(RecordedModel&&) noexcept = default;

const std::string& RecordedModel::Format() const { return impl_->format; }

void RecordedModel::Build(ModelBuilder& builder) const {
  TBuilderSink sink(builder);
  TModelWriter writer(sink);
  TranslateAll({}, [&] {
    impl_->events.Replay(writer);
    writer.Finish();
  });
}

namespace {

RecordedModel RecordStream(TStream& stream, const ReadOptions& options, const std::string& path) {
  RecordedModel model;
  RecordedModel::Impl& impl = model.Parts();
  Translate(ErrorKind::Document, path, [&] {
    TLoadOptions load;
    load.Password = options.password;
    impl.format = FormatName(LoadHwpDocument(stream, impl.events, load));
  });
  return model;
}

}  // namespace

RecordedModel RecordModel(const std::string& path, const ReadOptions& options) {
  auto file = OpenForReading(path);
  return RecordStream(*file, options, path);
}

RecordedModel RecordModelFromMemory(const void* data, std::size_t size, const ReadOptions& options) {
  TBorrowedStream stream(data, data ? size : 0);
  return RecordStream(stream, options, {});
}

// ---- Compound files ----

namespace {

constexpr int32_t kChunk = 1 << 20;
// Stream names are at most 31 UTF-16 units (the directory entry holds 32).
constexpr size_t kMaxStreamName = 31;

std::string Absolute(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : "/" + path;
}

// An open container: its file and the layer over it (destroyed first).
struct TContainer {
  std::unique_ptr<TFileStream> file;
  std::unique_ptr<TVirtualLayer_OLE> layer;

  void Open(const std::string& path, TFileMode mode, const std::string& reportedPath) {
    file = Translate(ErrorKind::Io, reportedPath, [&] { return std::make_unique<TFileStream>(path, mode); });
    layer = std::make_unique<TVirtualLayer_OLE>(file.get());
    const bool ok = Translate(ErrorKind::Document, reportedPath, [&] { return layer->Initialize(); });
    if (!ok) throw Error(ErrorKind::Document, kNotACompoundFile, reportedPath);
  }
  void Reset() {
    layer.reset();
    file.reset();
  }
};

// Bounds for walking a damaged or hostile directory: real containers nest
// storages a few levels deep; the paths returned are at most this many bytes.
constexpr size_t kMaxStorageDepth = 64;
constexpr size_t kMaxWalkBytes = size_t{256} << 20;

// Every stream below the root, depth first with an explicit stack; a storage
// reached twice (a looping child link) is walked once.
std::vector<CompoundFile::StreamInfo> CollectStreams(TVirtualLayer_OLE& layer) {
  std::vector<CompoundFile::StreamInfo> out;
  std::set<int32_t> seenFolders{0};
  std::vector<std::pair<std::string, size_t>> folders{{"/", 0}};
  size_t bytes = 0;
  while (!folders.empty()) {
    const auto [folder, depth] = std::move(folders.back());
    folders.pop_back();
    const auto list = layer.FindList(folder, "*");
    for (size_t i = 0; i < list->Count(); ++i) {
      const auto& item = (*list)[i];
      std::string path = folder + item.Name;
      bytes += path.size();
      if (bytes > kMaxWalkBytes) throw Error(ErrorKind::Document, kDirectoryTooLarge);
      if (item.IsFolder) {
        const int32_t index = layer.FindEntry(path);
        if (index < 0 || !seenFolders.insert(index).second) continue;
        if (depth + 1 > kMaxStorageDepth) throw Error(ErrorKind::Document, kStoragesTooDeep);
        folders.emplace_back(path + "/", depth + 1);
      } else {
        out.push_back({std::move(path), static_cast<std::uint64_t>(std::max<int64_t>(item.Size, 0))});
      }
    }
  }
  return out;
}

}  // namespace

struct CompoundFile::Impl {
  std::string path;
  Mode mode = Mode::Read;
  mutable std::mutex mutex;
  bool closed = false;
  // A write failed part-way: the copy cannot be trusted and is never committed.
  bool broken = false;
  TContainer container;
  // The temporary copy, made by the first write; the container then reads
  // and writes it instead of the original.
  std::unique_ptr<TSiblingTemp> temp;

  void RequireOpen() const {
    if (closed) throw Error(ErrorKind::Closed, kCompoundFileClosed, path);
  }
  uint8_t TypeOf(int32_t index) const {
    return container.layer->GetDirectory()[static_cast<size_t>(index)].ObjectType;
  }

  void MakeCopy() {
    auto copy = Translate(ErrorKind::Io, path, [&] { return std::make_unique<TSiblingTemp>(path); });
    Translate(ErrorKind::Io, path, [&] {
      TFileStream out(copy->Path(), TFileMode::Create);
      container.file->SetPosition(0);
      out.CopyFrom(*container.file, 0);
    });
    TContainer written;
    written.Open(copy->Path(), TFileMode::OpenReadWrite, path);
    container.Reset();
    container = std::move(written);
    temp = std::move(copy);
  }

  void Close() {
    container.Reset();
    temp.reset();
    closed = true;
  }
};

CompoundFile::CompoundFile(const std::string& path, Mode mode) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  impl_->mode = mode;
  RequireRegularFile(path);
  impl_->container.Open(path, TFileMode::OpenRead, path);
}

CompoundFile::~CompoundFile() = default;
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;

const std::string& CompoundFile::FilePath() const { return impl_->path; }
CompoundFile::Mode CompoundFile::OpenMode() const { return impl_->mode; }

bool CompoundFile::IsClosed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

std::vector<CompoundFile::Entry> CompoundFile::List(const std::string& folder) const {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireOpen();
  const std::string path = Absolute(folder);
  return Translate(ErrorKind::Document, impl_->path, [&] {
    TVirtualLayer_OLE& layer = *impl_->container.layer;
    const int32_t index = layer.FindEntry(path);
    if (index < 0) throw Error(ErrorKind::NotFound, kNoSuchStream, path);
    const uint8_t type = impl_->TypeOf(index);
    if (type != kObjectStorage && type != kObjectRoot)
      throw Error(ErrorKind::NotDirectory, kNotAStorage, path);
    std::vector<Entry> entries;
    const auto list = layer.FindList(path, "*");
    for (size_t i = 0; i < list->Count(); ++i) {
      const auto& item = (*list)[i];
      entries.push_back(
          {item.Name, item.IsFolder, static_cast<std::uint64_t>(std::max<int64_t>(item.Size, 0))});
    }
    return entries;
  });
}

std::vector<CompoundFile::StreamInfo> CompoundFile::Walk() const {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireOpen();
  return Translate(ErrorKind::Document, impl_->path, [&] {
    std::vector<StreamInfo> streams = CollectStreams(*impl_->container.layer);
    std::sort(streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    streams.erase(std::unique(streams.begin(), streams.end(),
                              [](const auto& a, const auto& b) { return a.path == b.path; }),
                  streams.end());
    return streams;
  });
}

bool CompoundFile::Exists(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireOpen();
  return impl_->container.layer->FindEntry(Absolute(path)) >= 0;
}

std::string CompoundFile::Read(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireOpen();
  const std::string stream = Absolute(path);
  return Translate(ErrorKind::Document, impl_->path, [&] {
    TVirtualLayer_OLE& layer = *impl_->container.layer;
    const int32_t index = layer.FindEntry(stream);
    if (index < 0) throw Error(ErrorKind::NotFound, kNoSuchStream, stream);
    if (impl_->TypeOf(index) != kObjectStream) throw Error(ErrorKind::IsDirectory, kIsAStorage, stream);
    auto s = layer.CreateStream(stream, kOpenRead);
    if (!s) throw Error(ErrorKind::Document, std::string(kUnableToOpenStream) + stream, stream);
    std::string bytes;
    // The declared size may be damaged; reserve no more than the file holds.
    const int64_t declared = s->GetSize();
    const int64_t available = impl_->container.file->GetSize();
    if (declared > 0) bytes.reserve(static_cast<size_t>(std::min(declared, available)));
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(kChunk, std::max<int64_t>(declared, 1))));
    while (true) {
      const int32_t n = s->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
      if (n <= 0) break;
      bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    return bytes;
  });
}

void CompoundFile::Write(const std::string& path, const void* data, std::size_t size) {
  std::lock_guard lock(impl_->mutex);
  impl_->RequireOpen();
  if (impl_->mode != Mode::ReadWrite) throw Error(ErrorKind::InvalidArgument, kOpenForReading, impl_->path);
  const std::string stream = Absolute(path);
  if (impl_->broken) throw Error(ErrorKind::Io, kChangesNotSaved, impl_->path);

  // Refusals that change nothing come before the copy is made.
  std::string folder, name;
  TVirtualLayer::SplitFileName(stream, folder, name);
  const size_t units = Utf8ToUtf16(name).size();
  if (units == 0 || units > kMaxStreamName) throw Error(ErrorKind::InvalidArgument, kBadStreamName, stream);
  {
    TVirtualLayer_OLE& layer = *impl_->container.layer;
    const int32_t index = layer.FindEntry(stream);
    if (index >= 0 && impl_->TypeOf(index) != kObjectStream)
      throw Error(ErrorKind::IsDirectory, kIsAStorage, stream);
    if (index < 0) {
      const int32_t parent = layer.FindEntry(folder);
      if (parent < 0) throw Error(ErrorKind::NotFound, kNoSuchStream, folder);
      const uint8_t type = impl_->TypeOf(parent);
      if (type != kObjectStorage && type != kObjectRoot)
        throw Error(ErrorKind::NotDirectory, kNotAStorage, folder);
    }
  }

  if (!impl_->temp) impl_->MakeCopy();
  try {
    Translate(ErrorKind::Io, impl_->path, [&] {
      auto s = impl_->container.layer->CreateStream(stream, kOpenCreate);
      if (!s) throw Error(ErrorKind::Document, std::string(kUnableToOpenStream) + stream, stream);
      const auto* bytes = static_cast<const char*>(data);
      size_t done = 0;
      while (done < size) {
        const size_t n = std::min(size - done, static_cast<size_t>(kChunk));
        s->WriteBuffer(bytes + done, static_cast<int64_t>(n));
        done += n;
      }
      s->Close();
    });
  } catch (...) {
    impl_->broken = true;
    throw;
  }
}

bool CompoundFile::Modified() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->closed && impl_->temp != nullptr;
}

void CompoundFile::Commit() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return;
  if (!impl_->temp) {
    impl_->Close();
    return;
  }
  try {
    if (impl_->broken) throw Error(ErrorKind::Io, kChangesNotSaved, impl_->path);
    Translate(ErrorKind::Io, impl_->path, [&] {
      impl_->container.layer->Close();
      impl_->container.file->Flush();
      impl_->container.Reset();
      impl_->temp->Commit();
    });
  } catch (...) {
    impl_->Close();
    throw;
  }
  impl_->Close();
}

void CompoundFile::Discard() {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->closed) impl_->Close();
}

}  // namespace korvix
