// Korvix: the plain text and the structure (paragraphs, tables with merged
// cells, notes, headers, text boxes, metadata) of HWP word-processor
// documents, and the compound files (OLE2 structured storage) that HWP 5.0
// documents live in.
//
// This is the library's one public header. It needs C++17 and nothing but
// the standard library. Texts are UTF-8; paths are the bytes the operating
// system takes (UTF-8 on Debian). Every function may throw korvix::Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(KORVIX_BUILDING_LIBRARY)
#define KORVIX_API __attribute__((visibility("default")))
#else
#define KORVIX_API
#endif

namespace korvix {

// The library's version, "MAJOR.MINOR.PATCH".
KORVIX_API const char* Version();

// What went wrong. Kinds may be added in later versions; treat an unknown
// kind as Document.
enum class ErrorKind : int {
  Document = 0,         // the content cannot be read; what() is the library's message
  ProtectedFile = 1,    // a password is needed and was not given, or is wrong
  NotFound = 2,         // no such file, or no such stream or storage in a compound file
  IsDirectory = 3,      // a folder (storage) where a file (stream) was expected
  NotDirectory = 4,     // a file (stream) where a folder (storage) was expected
  NotRegularFile = 5,   // a device, pipe or socket: never opened, as it could block
  Io = 6,               // reading or writing the operating system's files failed
  InvalidArgument = 7,  // a bad mode, name or argument
  Closed = 8,           // the compound file was closed
};

// The one exception type of the library: what() is the message to show the
// user, verbatim ("Bad File", "Cannot work with protected file.", ...).
class KORVIX_API Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, std::string path = {});
  ~Error() override;
  ErrorKind Kind() const noexcept { return kind_; }
  // The file or the stream path the error is about, when there is one.
  const std::string& Path() const noexcept { return path_; }

 private:
  ErrorKind kind_;
  std::string path_;
};

// Reading options. A password is used only by formats that can be encrypted
// (HWPX); a protected document read without one raises ErrorKind::ProtectedFile.
struct ReadOptions {
  std::optional<std::string> password;
};

// A document's text and the format it was read as.
struct Document {
  // "hwp3", "hwp5", "hwpx", "hwpml", ...: the reader that produced the text.
  // Later versions may read more formats and return other names.
  std::string format;
  // UTF-8. Paragraphs are separated as the format's reader separates them
  // (CR for HWP 3.0, CR LF for the others), with nothing after the last one.
  std::string text;
};

// Reads the document at path. A missing path raises NotFound, a folder
// IsDirectory, a device or pipe NotRegularFile; the file is only read.
KORVIX_API Document ExtractText(const std::string& path, const ReadOptions& options = {});
// Reads a document held in memory; the bytes are not copied and must stay
// unchanged during the call.
KORVIX_API Document ExtractTextFromMemory(const void* data, std::size_t size,
                                          const ReadOptions& options = {});

// The format of a document judged from its content alone: "hwp3" (the HWP 3.0
// signature), "hwp5" (a compound file with an HWP 5.0 "/FileHeader"), "hwpx"
// (a ZIP package whose first entry is "mimetype"), "hwpml" (an XML document
// whose root element, within its first 64 KiB, is HWPML), or "" for anything
// else.
// Path errors are raised as by ExtractText.
KORVIX_API std::string DetectFormat(const std::string& path);
KORVIX_API std::string DetectFormatFromMemory(const void* data, std::size_t size);

// ---- Document structure ----
//
// A document is read as a stream of events, in reading order: sections, each
// a list of blocks (paragraphs, tables, containers, pictures, equations). A
// table, container or object comes right after the paragraph that anchors
// it, so the paragraphs walked depth first are the paragraphs of the text.
// The JSON document model (Convert with Output::Json; its schema is installed
// as share/korvix/document.schema.json) is these events written down.
//
// Nesting:
//   document  := BeginDocument DocumentMetadata? section* EndDocument
//   section   := BeginSection block* EndSection
//   block     := paragraph | table | container | Image | Equation
//   paragraph := BeginParagraph (Text | BeginLink | EndLink)* EndParagraph
//   table     := BeginTable caption* cell* EndTable
//   caption   := BeginContainer(Caption) block* EndContainer
//   cell      := BeginCell block* EndCell
//   container := BeginContainer block* EndContainer

struct ParagraphInfo {
  int heading = 0;    // outline level 1..7 from the outline or heading shape; 0 for none
  std::string style;  // the paragraph style's name; empty for none
  // Text that resumes a paragraph after content read inside it (HWP 3.0
  // reads table cells in the middle of their paragraph); the text gets no
  // separator before it.
  bool continuation = false;
};

// The grid a table declares, as stored: it may be 0, and cells may lie
// outside it (the JSON model clips them to it). Never size anything from it.
struct TableInfo {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

// A stored cell: 0-based address and spans (at least 1) as stored.
struct CellInfo {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  std::uint32_t rowSpan = 1;
  std::uint32_t colSpan = 1;
  bool header = false;  // marked as a header (repeated title row) cell
};

// MasterPage: a master page's content where the text takes it in.
enum class ContainerKind : int { Header, Footer, Footnote, Endnote, TextBox, Comment, Caption, MasterPage };

struct ContainerInfo {
  ContainerKind kind = ContainerKind::TextBox;
  std::uint32_t number = 0;  // a note's number where the document gives it; 0 for none
};

// What the document records about itself; only what it has is set. Dates
// are ISO 8601.
struct Metadata {
  std::optional<std::string> title;
  std::optional<std::string> subject;
  std::optional<std::string> author;
  std::optional<std::string> keywords;
  std::optional<std::string> comments;
  std::optional<std::string> lastSavedBy;
  std::optional<std::string> created;
  std::optional<std::string> modified;
  std::optional<std::string> formatVersion;
  std::optional<std::int64_t> sections;
  std::optional<bool> encrypted;
  std::optional<bool> distribution;
};

// Receives a document's events; override what you need (every event does
// nothing by default). Texts are UTF-8, a paragraph's text in pieces (an
// unpaired surrogate of the document becomes U+FFFD). Events are delivered
// on the thread that called Parse.
class KORVIX_API DocumentHandler {
 public:
  virtual ~DocumentHandler();
  // First: "hwp3", "hwp5", "hwpx", ...
  virtual void BeginDocument(const std::string& format) { (void)format; }
  virtual void DocumentMetadata(const Metadata& metadata) { (void)metadata; }
  virtual void BeginSection() {}
  virtual void EndSection() {}
  virtual void BeginParagraph(const ParagraphInfo& info) { (void)info; }
  virtual void Text(std::string_view utf8) { (void)utf8; }
  // Around the text of a hyperlink, inside one paragraph.
  virtual void BeginLink(std::string_view url) { (void)url; }
  virtual void EndLink() {}
  virtual void EndParagraph() {}
  virtual void BeginTable(const TableInfo& table) { (void)table; }
  virtual void BeginCell(const CellInfo& cell) { (void)cell; }
  virtual void EndCell() {}
  virtual void EndTable() {}
  virtual void BeginContainer(const ContainerInfo& container) { (void)container; }
  virtual void EndContainer() {}
  // A picture: the embedded item it shows and its media type ("" if unknown).
  virtual void Image(std::string_view name, std::string_view mediaType) {
    (void)name;
    (void)mediaType;
  }
  // An equation: its script.
  virtual void Equation(std::string_view script) { (void)script; }
  // Last, after a read that succeeded.
  virtual void EndDocument() {}
};

// Reads the document at path, handing its events to handler as it goes, and
// returns the format read. Errors are raised as by ExtractText; the events
// delivered before an error stay delivered (EndDocument is not called). An
// exception thrown by the handler ends the read and passes through.
KORVIX_API std::string Parse(const std::string& path, DocumentHandler& handler,
                             const ReadOptions& options = {});
KORVIX_API std::string ParseFromMemory(const void* data, std::size_t size, DocumentHandler& handler,
                                       const ReadOptions& options = {});

// ---- Outputs ----

// Text: the text as ExtractText gives it. Json: the document model
// (share/korvix/document.schema.json), one line of compact JSON ending in
// "\n". Markdown (GitHub-flavoured) and Html (one standalone HTML5 document).
enum class Output : int { Text, Json, Markdown, Html };

struct ConvertOptions {
  std::optional<std::string> password;  // as in ReadOptions
  // Markdown tables: Auto writes a pipe table when the table has no merged
  // cell and no cell holding more than one paragraph, a nested table or an
  // object, else an HTML table; Html always HTML; Repeat and Blank always
  // pipe tables, a merged cell's text repeated in every position it covers
  // or those positions left empty.
  enum class Tables : int { Auto, Html, Repeat, Blank };
  Tables tables = Tables::Auto;
  // Markdown equations: an inline code span, or $...$.
  enum class Math : int { Code, Dollars };
  Math math = Math::Code;
  // Page headers and footers in Markdown and HTML.
  bool headersFooters = true;
  // Markdown and HTML: the folder the document's images are written to and
  // referenced from; empty for placeholders, nothing written.
  std::string imagesDir;
};

struct Conversion {
  std::string format;  // the format read, as in Document
  std::string output;  // UTF-8
};

// The document at path as the output asked for. A read that fails raises as
// ExtractText does, and nothing is returned.
KORVIX_API Conversion Convert(const std::string& path, Output output, const ConvertOptions& options = {});
KORVIX_API Conversion ConvertFromMemory(const void* data, std::size_t size, Output output,
                                        const ConvertOptions& options = {});

// A compound file. Paths inside it are "/"-separated UTF-8 and absolute
// ("BodyText/Section0" means "/BodyText/Section0"); "/" is the root storage.
//
// Opened ReadWrite, the file on disk is not touched until Commit(): the first
// Write copies it to a temporary file beside it, all writes go there, and
// Commit() finishes the container, flushes it to the disk and renames it over
// the original. A failure at any point leaves the original byte for byte as
// it was. Destroying or Discard()ing an uncommitted file drops the changes.
//
// One object may be used from several threads; its calls run one at a time.
class KORVIX_API CompoundFile {
 public:
  enum class Mode { Read, ReadWrite };

  struct Entry {
    std::string name;        // the name within its storage
    bool isStorage = false;  // a storage (folder) rather than a stream
    std::uint64_t size = 0;  // a stream's size in bytes; 0 for a storage
  };

  struct StreamInfo {
    std::string path;  // absolute path of the stream
    std::uint64_t size = 0;
  };

  // Raises NotFound, IsDirectory, Io, or Document ("Not a compound file").
  explicit CompoundFile(const std::string& path, Mode mode = Mode::Read);
  ~CompoundFile();
  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  const std::string& FilePath() const;
  Mode OpenMode() const;
  bool IsClosed() const;

  // The entries of a storage, in the container's order. Raises NotFound when
  // there is no such storage, NotDirectory for a stream.
  std::vector<Entry> List(const std::string& folder = "/") const;
  // Every stream below the root, sorted by path; each storage is visited once
  // even when damaged links reach it twice.
  std::vector<StreamInfo> Walk() const;
  // True when path names a stream or a storage.
  bool Exists(const std::string& path) const;
  // A stream's bytes. Raises NotFound, or IsDirectory for a storage.
  std::string Read(const std::string& path) const;
  // Creates the stream or replaces its content; its storage must exist.
  // ReadWrite only (InvalidArgument otherwise).
  void Write(const std::string& path, const void* data, std::size_t size);
  // True when writes are waiting for Commit().
  bool Modified() const;
  // Writes the changes back as described above (nothing to do when nothing
  // changed) and closes the file. After an error the file is closed too and
  // the original is unchanged.
  void Commit();
  // Drops pending changes and closes the file.
  void Discard();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvix
