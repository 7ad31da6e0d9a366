// korvix-text: the text of HWP documents, or their structure as JSON, Markdown
// or HTML, on standard output, as JSON Lines, or in files; many documents at
// once on several threads.
//
//   korvix-text [OPTION]... FILE...
//
// Exit status: 0 when every input was read, 1 when any failed, 2 for a usage
// error.
//
// How it runs: worker threads take the inputs in order (at most a bounded
// window ahead of the oldest unfinished one), read each document through a
// sink that converts its UTF-16 text to UTF-8 as it comes (or through the
// renderer of the output chosen with --to), and hand the bytes to the main
// thread, the only one that writes standard output and standard
// error. The main thread finishes the inputs strictly in input order, so the
// output is the same for any number of workers:
//   - plain text: the oldest input's text is written as it is decoded; a later
//     input's text waits in memory, at most kJobMemory per input (beyond that
//     its worker waits for its turn); with one worker the main thread does the
//     conversion (for --to json, md or html: renders the events the worker
//     records in pieces), overlapping the worker's reading;
//   - JSON Lines: a record needs to know whether the read succeeded, so each
//     input's escaped text is kept (in memory up to kJobMemory, then in an
//     anonymous temporary file) until its read ends;
//   - -o DIR: each worker writes a temporary file beside the final name; the
//     main thread renames it (or removes it) in input order.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/messages.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_items.h"
#include "render/render.h"
#include "tools/korvix_text/text_output.h"

namespace {

namespace fs = std::filesystem;
using korvix::TOutputKind;
using korvix::tools::JsonString;
using korvix::tools::kChunk;
using korvix::tools::TByteOut;
using korvix::tools::TJsonStringOut;
using korvix::tools::TUtf8Sink;
using korvix::tools::TWithoutFinalNewline;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "Usage: korvix-text [OPTION]... FILE...\n"
    "Write the text of each HWP 3.0, HWP 5.0, HWPX or HWPML document FILE as UTF-8.\n"
    "\n"
    "      --to KIND            what to write: text (the default); json (the document's\n"
    "                           structure, one JSON document per input and line); md\n"
    "                           (Markdown); html\n"
    "  -o, --output-dir DIR     write DIR/NAME.txt (.json, .md, .html) for each FILE\n"
    "                           (NAME: its file name without the extension) instead of\n"
    "                           standard output\n"
    "      --raw                write the text exactly as read: paragraphs separated by\n"
    "                           CR (HWP 3.0) or CR LF (HWP 5.0, HWPX, HWPML), nothing\n"
    "                           added\n"
    "      --jsonl              one JSON object per input and line on standard output:\n"
    "                           {\"path\": P, \"format\": F, \"text\": T} or {\"path\": P, \"error\": E};\n"
    "                           with --to json \"document\": {...} instead of \"text\",\n"
    "                           with --to md \"markdown\", with --to html \"html\"\n"
    "      --md-tables MODE     Markdown tables: auto (pipe tables where they can hold\n"
    "                           the table, else HTML), html, repeat or blank\n"
    "      --md-math MODE       Markdown equations: code (the default) or dollars\n"
    "      --no-headers-footers Markdown and HTML without page headers and footers\n"
    "      --images DIR         Markdown and HTML: write the documents' images to DIR\n"
    "      --files-from FILE    read more inputs from FILE (- for standard input), one\n"
    "                           per line\n"
    "  -0, --null               inputs in --files-from lists end with NUL, not newline\n"
    "  -r, --recursive          a directory stands for every .hwp, .hwpx and .hml file\n"
    "                           below it (any case), in byte-wise sorted order; symbolic\n"
    "                           links to directories are not followed\n"
    "  -j, --jobs N             read N documents at once (default: the usable cores)\n"
    "      --progress           show progress on standard error even when it is no\n"
    "                           terminal (a line every few seconds)\n"
    "      --no-progress        never show progress\n"
    "      --password-file FILE the password for protected documents: FILE's first line\n"
    "      --ask-password       ask for that password on the terminal (no echo)\n"
    "      --verbose            add the diagnostic detail to failure messages\n"
    "      --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Without --raw every paragraph separator becomes \"\\n\" and a non-empty text\n"
    "ends with \"\\n\". An input that fails is reported on standard error as\n"
    "\"korvix-text: FILE: MESSAGE\" and the next input is read; text it wrote to\n"
    "standard output before the failure stays (--to json: the document as far as it\n"
    "was read, with \"error\": MESSAGE). The output is the same for every N.\n"
    "Exit status: 0 when all inputs were read, 1 when any failed, 2 for a usage error.\n";

// Output an unfinished or waiting input may hold in memory.
constexpr size_t kJobMemory = 256 * 1024;
// Written pieces an input keeps for reuse.
constexpr size_t kSparePieces = 8;
// How far the workers may run ahead of the oldest unfinished input: enough
// inputs for many fast documents to pass a slow one, as long as the waiting
// ones hold no more than kWindowBytes in memory together.
constexpr uint64_t kWindowInputs = 8192;
constexpr size_t kWindowBytes = 32 << 20;

// ---------------------------------------------------------------------------
// Signals: SIGINT, SIGTERM, SIGHUP and SIGPIPE only set a flag; the main thread sees it
// within a tenth of a second, removes temporary files and ends by the signal.

std::atomic<int> gSignal{0};

extern "C" void OnSignal(int sig) { gSignal.store(sig); }

// SIGPIPE too: a closed output pipe ends the run as it would by default, but
// after the temporary files are removed.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write or read returns EINTR
  for (int sig : kStopSignals) ::sigaction(sig, &sa, nullptr);
}

// Ends the process by the signal received, as the default action would.
[[noreturn]] void DieBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Thrown through the reader when the run is being stopped; no std::exception,
// so that nothing on the way turns it into a document error.
struct TStopped {};

// ---------------------------------------------------------------------------
// Writing bytes.

// Writes all bytes to fd; false on an error. A signal that stops the run ends
// the attempt early.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR && gSignal.load() == 0) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A file descriptor owned for its lifetime.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~TFd() { Reset(); }
  int Get() const { return fd_; }
  // Closes now; false when close reports an error (a late write failure).
  bool Close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

class TFdOut : public TByteOut {
 public:
  explicit TFdOut(int fd) : fd_(fd) {}
  void Write(const char* data, size_t size) override {
    if (gSignal.load() != 0) throw TStopped{};
    if (!WriteAll(fd_, data, size)) throw korvix::Exception(korvix::kStreamWriteError, std::strerror(errno));
  }

 private:
  int fd_;
};

// A temporary file without a name (removed by the system when closed).
TFd AnonymousTempFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string folder = dir && *dir ? dir : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/korvix-text-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) throw korvix::Exception(korvix::kCannotCreateTemporary, folder + ": " + std::strerror(errno));
  return TFd(fd);
}

// Bytes kept until the read ends: in memory up to kJobMemory, then in an
// anonymous temporary file.
class TSpool : public TByteOut {
 public:
  void Write(const char* data, size_t size) override {
    if (gSignal.load() != 0) throw TStopped{};
    if (file_.Get() < 0 && memory_.size() + size <= kJobMemory) {
      memory_.append(data, size);
      return;
    }
    if (file_.Get() < 0) {
      file_ = AnonymousTempFile();
      Put(memory_.data(), memory_.size());
      std::string().swap(memory_);
    }
    Put(data, size);
  }
  size_t MemoryBytes() const { return memory_.size(); }
  // Writes everything kept to fd; false on a write error.
  bool CopyTo(int fd) {
    if (file_.Get() < 0) return WriteAll(fd, memory_.data(), memory_.size());
    std::vector<char> buffer(kChunk);
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_.Get(), buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR && gSignal.load() == 0) continue;
      if (n <= 0) return n == 0;
      if (!WriteAll(fd, buffer.data(), static_cast<size_t>(n))) return false;
      at += n;
    }
  }

 private:
  void Put(const char* data, size_t size) {
    if (!WriteAll(file_.Get(), data, size))
      throw korvix::Exception(korvix::kCannotWriteTemporary, std::strerror(errno));
  }
  std::string memory_;
  TFd file_;
};

// ---------------------------------------------------------------------------
// Options.

struct Options {
  TOutputKind to = TOutputKind::Text;
  korvix::TRenderOptions render;
  bool renderOptionGiven = false;  // a Markdown or HTML option
  bool raw = false;
  bool jsonl = false;
  bool recursive = false;
  bool nullSeparated = false;
  bool verbose = false;
  int progress = -1;  // -1: when standard error is a terminal, 0: never, 1: always
  unsigned jobs = 0;  // 0: the usable cores
  std::string outputDir;
  std::optional<std::string> passwordFile;
  bool askPassword = false;
  // Inputs in command-line order: a path, or (list) a --files-from list.
  struct Source {
    bool list = false;
    std::string name;
  };
  std::vector<Source> sources;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "korvix-text: %s\nTry 'korvix-text --help' for more information.\n", message.c_str());
  return 2;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Parses the command line; returns an exit status when the program should
// end at once (help, version, usage error).
std::optional<int> ParseArguments(int argc, char** argv, Options& options) {
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value of an option given as "--name VALUE", "--name=VALUE" or, for
    // short options, "-xVALUE".
    std::optional<std::string> value;
    const auto takes = [&](std::string_view shortName, std::string_view longName) -> bool {
      if ((!shortName.empty() && arg == shortName) || arg == longName) {
        if (i + 1 < argc) value = argv[++i];
        return true;
      }
      if (arg.size() > longName.size() && arg.starts_with(longName) && arg[longName.size()] == '=') {
        value = arg.substr(longName.size() + 1);
        return true;
      }
      if (!shortName.empty() && arg.size() > shortName.size() && arg.starts_with(shortName)) {
        value = arg.substr(shortName.size());
        return true;
      }
      return false;
    };
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.sources.push_back({false, arg});
    } else if (arg == "--") {
      endOfOptions = true;
    } else if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("korvix-text %s\n", KORVIX_VERSION);
      return 0;
    } else if (arg == "--raw") {
      options.raw = true;
    } else if (arg == "--jsonl") {
      options.jsonl = true;
    } else if (arg == "-r" || arg == "--recursive") {
      options.recursive = true;
    } else if (arg == "-0" || arg == "--null") {
      options.nullSeparated = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--progress") {
      options.progress = 1;
    } else if (arg == "--no-progress") {
      options.progress = 0;
    } else if (arg == "--ask-password") {
      options.askPassword = true;
    } else if (arg == "--no-headers-footers") {
      options.render.HeadersFooters = false;
      options.renderOptionGiven = true;
    } else if (takes("", "--to")) {
      const auto kind = value ? korvix::OutputKindFromName(*value) : std::nullopt;
      if (!kind) return UsageError("option '--to' needs text, json, md or html");
      options.to = *kind;
    } else if (takes("", "--md-tables")) {
      using T = korvix::TRenderOptions::TMdTables;
      const std::string v = value.value_or("");
      if (v == "auto") {
        options.render.MdTables = T::Auto;
      } else if (v == "html") {
        options.render.MdTables = T::Html;
      } else if (v == "repeat") {
        options.render.MdTables = T::Repeat;
      } else if (v == "blank") {
        options.render.MdTables = T::Blank;
      } else {
        return UsageError("option '--md-tables' needs auto, html, repeat or blank");
      }
      options.renderOptionGiven = true;
    } else if (takes("", "--md-math")) {
      const std::string v = value.value_or("");
      if (v == "code") {
        options.render.MdMath = korvix::TRenderOptions::TMdMath::Code;
      } else if (v == "dollars") {
        options.render.MdMath = korvix::TRenderOptions::TMdMath::Dollars;
      } else {
        return UsageError("option '--md-math' needs code or dollars");
      }
      options.renderOptionGiven = true;
    } else if (takes("", "--images")) {
      if (!value || value->empty()) return UsageError("option '" + arg + "' needs a directory");
      options.render.ImagesDir = *value;
      options.renderOptionGiven = true;
    } else if (takes("-o", "--output-dir")) {
      if (!value) return UsageError("option '" + arg + "' needs a directory");
      options.outputDir = *value;
    } else if (takes("", "--files-from")) {
      if (!value) return UsageError("option '" + arg + "' needs a file");
      options.sources.push_back({true, *value});
    } else if (takes("", "--password-file")) {
      if (!value) return UsageError("option '" + arg + "' needs a file");
      options.passwordFile = *value;
    } else if (takes("-j", "--jobs")) {
      if (!value) return UsageError("option '" + arg + "' needs a number");
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(value->c_str(), &end, 10);
      if (value->empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024 || (*value)[0] == '-')
        return UsageError("invalid number of jobs '" + *value + "' (1 to 1024)");
      options.jobs = static_cast<unsigned>(n);
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (options.sources.empty()) return UsageError("no input file");
  if (options.raw && options.to != TOutputKind::Text) return UsageError("--raw applies to --to text only");
  if (options.renderOptionGiven && options.to != TOutputKind::Markdown && options.to != TOutputKind::Html)
    return UsageError("--md-tables, --md-math, --no-headers-footers and --images apply to --to md and html");
  if (!options.render.ImagesDir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(options.render.ImagesDir, ec))
      return UsageError(options.render.ImagesDir + ": not a directory");
  }
  if (!options.outputDir.empty()) {
    if (options.jsonl) return UsageError("--jsonl writes to standard output and cannot be combined with -o");
    std::error_code ec;
    if (!fs::is_directory(options.outputDir, ec)) return UsageError(options.outputDir + ": not a directory");
  }
  if (options.passwordFile && options.askPassword)
    return UsageError("--password-file and --ask-password cannot be combined");
  if (options.jobs == 0) options.jobs = UsableCores();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Passwords.

// The first line of the file, without its line end.
std::optional<std::string> ReadPasswordFile(const std::string& name, std::string& error) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(name.c_str(), "rb"), std::fclose);
  if (!file) {
    error = name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  for (int c; (c = std::fgetc(file.get())) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (std::ferror(file.get())) {
    error = name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal of standard input, echo off; nullopt when interrupted
// or at the end of input. The prompt goes to that terminal too (standard
// error may be a log).
std::optional<std::string> AskPassword() {
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  const char* terminal = ::ttyname(STDIN_FILENO);
  TFd prompter(terminal ? ::open(terminal, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1);
  const int promptFd = prompter.Get() >= 0 ? prompter.Get() : STDERR_FILENO;
  const char prompt[] = "Password: ";
  WriteAll(promptFd, prompt, sizeof prompt - 1);
  std::string line;
  bool complete = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR && gSignal.load() == 0) continue;
    if (n <= 0) break;
    if (c == '\n') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (!complete) WriteAll(promptFd, "\n", 1);
  if (gSignal.load() != 0) DieBySignal(gSignal.load());
  if (!complete) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// ---------------------------------------------------------------------------
// Inputs: the paths of the command line and of --files-from lists, in order,
// with directories expanded under -r. Read lazily, so a list of any length
// costs no memory beyond the directory being walked.

bool HasDocumentExtension(std::string_view name) {
  const auto endsWith = [&](std::string_view ext) {
    if (name.size() < ext.size()) return false;
    for (size_t i = 0; i < ext.size(); ++i) {
      char c = name[name.size() - ext.size() + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != ext[i]) return false;
    }
    return true;
  };
  return endsWith(".hwp") || endsWith(".hwpx") || endsWith(".hml");
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// One input to read, or (error set) a failure of the enumeration itself.
struct TItem {
  std::string path;
  std::string error;
};

class TInputs {
 public:
  explicit TInputs(const Options& options) : options_(options) {}

  // Opens the --files-from lists; false (error set) when one cannot be opened.
  bool OpenLists(std::string& error) {
    for (const Options::Source& source : options_.sources) {
      if (!source.list) continue;
      std::FILE* file = source.name == "-" ? stdin : std::fopen(source.name.c_str(), "rb");
      if (!file) {
        error = source.name + ": " + std::strerror(errno);
        return false;
      }
      lists_.push_back(file);
    }
    return true;
  }
  ~TInputs() {
    for (std::FILE* f : lists_)
      if (f != stdin) std::fclose(f);
    std::free(line_);
  }
  TInputs(const TInputs&) = delete;
  TInputs& operator=(const TInputs&) = delete;

  // The next input; false after the last.
  bool Next(TItem& item) {
    item = {};
    for (;;) {
      if (!walk_.empty()) {
        if (WalkStep(item)) return true;
        continue;
      }
      if (list_ != nullptr) {
        errno = 0;
        const ssize_t n = ::getdelim(&line_, &lineCapacity_, options_.nullSeparated ? '\0' : '\n', list_);
        if (n < 0) {
          const bool failed = std::ferror(list_);
          const int error = errno;
          list_ = nullptr;
          if (failed) {
            item.path = listName_;
            item.error = std::strerror(error != 0 ? error : EIO);
            return true;
          }
          continue;
        }
        std::string entry(line_, static_cast<size_t>(n));
        if (!entry.empty() && entry.back() == (options_.nullSeparated ? '\0' : '\n')) entry.pop_back();
        if (entry.empty()) continue;
        if (TopLevel(std::move(entry), item)) return true;
        continue;
      }
      if (next_ >= options_.sources.size()) return false;
      const Options::Source& source = options_.sources[next_++];
      if (source.list) {
        list_ = lists_[listIndex_++];
        listName_ = source.name;
        continue;
      }
      if (TopLevel(source.name, item)) return true;
    }
  }

 private:
  struct Entry {
    std::string key;  // the name, with "/" after a directory's (the sort key)
    bool dir = false;
  };
  struct Level {
    std::string dir;
    std::vector<Entry> entries;
    size_t next = 0;
  };

  // An input as given: a directory under -r starts a walk; anything else is
  // read (and fails there if it is no file).
  bool TopLevel(std::string path, TItem& item) {
    struct stat st {};
    if (options_.recursive && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return Enter(std::move(path), item);
    item.path = std::move(path);
    return true;
  }

  // Lists a directory onto the walk; true (item set to the failure) when it
  // cannot be read.
  bool Enter(std::string dir, TItem& item) {
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
      item.path = std::move(dir);
      item.error = std::strerror(errno);
      return true;
    }
    Level level;
    level.dir = std::move(dir);
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(handle.get());
      if (e == nullptr) {
        if (errno != 0) {
          item.path = level.dir;
          item.error = std::strerror(errno);
          return true;
        }
        break;
      }
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // Follow a symbolic link only to see whether it names a regular file.
        struct stat st {};
        const std::string full = JoinPath(level.dir, name);
        if (type == DT_UNKNOWN && ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          type = DT_DIR;
        } else if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          type = DT_REG;
        } else {
          continue;
        }
      }
      if (type == DT_DIR) {
        level.entries.push_back({name + "/", true});
      } else if (type == DT_REG && HasDocumentExtension(name)) {
        level.entries.push_back({name, false});
      }
    }
    // Sorting names with "/" after directories gives the byte-wise order of
    // the whole paths in a depth-first walk.
    std::sort(level.entries.begin(), level.entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
    walk_.push_back(std::move(level));
    return false;
  }

  bool WalkStep(TItem& item) {
    Level& top = walk_.back();
    if (top.next >= top.entries.size()) {
      walk_.pop_back();
      return false;
    }
    const Entry& entry = top.entries[top.next++];
    if (!entry.dir) {
      item.path = JoinPath(top.dir, entry.key);
      return true;
    }
    return Enter(JoinPath(top.dir, entry.key.substr(0, entry.key.size() - 1)), item);
  }

  const Options& options_;
  size_t next_ = 0;
  std::vector<std::FILE*> lists_;
  size_t listIndex_ = 0;
  std::FILE* list_ = nullptr;
  std::string listName_;
  char* line_ = nullptr;
  size_t lineCapacity_ = 0;
  std::vector<Level> walk_;
};

// ---------------------------------------------------------------------------
// Jobs and the order of their output.

struct TFileId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const TFileId&) const = default;
};

std::optional<TFileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TFileId{st.st_dev, st.st_ino};
}

struct TJob {
  uint64_t seq = 0;
  std::string path;
  bool done = false;
  korvix::THwpFormat format = korvix::THwpFormat::None;
  std::string message;  // the failure, empty on success
  std::string detail;
  // Plain text: pieces waiting for the main thread.
  std::deque<std::string> pieces;
  size_t pieceBytes = 0;
  std::vector<std::string> spare;  // written pieces, for reuse
  // Plain text with one worker: the reader's UTF-16, converted by the main
  // thread while the worker reads on.
  std::deque<std::u16string> unitPieces;
  std::vector<std::u16string> spareUnits;
  // A structure output with one worker: the reader's events in recorded
  // pieces, rendered by the main thread.
  std::deque<std::unique_ptr<korvix::TEventRecorder>> eventPieces;
  std::vector<std::unique_ptr<korvix::TEventRecorder>> spareEvents;
  // The bytes of this input counted in the window's memory.
  size_t held = 0;
  // JSON Lines: the escaped text.
  std::unique_ptr<TSpool> spool;
  // -o DIR: the temporary file and its final name.
  std::string temp;
  std::string target;
};

class TRun;

// A renderer's bytes to one of the outputs here.
class TRenderOut final : public korvix::TByteSink {
 public:
  explicit TRenderOut(TByteOut& out) : out_(out) {}
  using korvix::TByteSink::Write;
  void Write(const char* data, size_t size) override { out_.Write(data, size); }

 private:
  TByteOut& out_;
};

// Plain text: hands the pieces to the main thread; waits while the input
// already holds kJobMemory that the main thread has not taken (which it takes
// only from the oldest unfinished input).
class TPieceOut : public TByteOut {
 public:
  TPieceOut(TRun& run, TJob& job) : run_(run), job_(job) {}
  void Write(const char* data, size_t size) override;

 private:
  TRun& run_;
  TJob& job_;
};

// One worker: hands the reader's UTF-16 on in pieces of kChunk bytes, for the
// main thread to convert (so that reading and converting overlap).
class TUnitsSink : public korvix::TTextSink {
 public:
  TUnitsSink(TRun& run, TJob& job) : run_(run), job_(job) { units_.reserve(kChunk / 2); }
  using TTextSink::Append;
  void Append(const char16_t* units, size_t count) override {
    while (count > 0) {
      const size_t take = std::min(count, kChunk / 2 - units_.size());
      units_.append(units, take);
      units += take;
      count -= take;
      if (units_.size() >= kChunk / 2) Flush();
    }
  }
  void Flush();

 private:
  TRun& run_;
  TJob& job_;
  std::u16string units_;
};

// One worker, a structure output: records the reader's events in pieces of
// about kChunk bytes and hands each to the main thread, which renders them
// (so that reading and rendering overlap, as TUnitsSink does for the text).
// The loader's Reserve hint is not passed on: a piece holds little.
class TEventPieces : public korvix::TDocumentSink {
 public:
  TEventPieces(TRun& run, TJob& job)
      : run_(run), job_(job), recorder_(std::make_unique<korvix::TEventRecorder>()) {
    recorder_->Reserve(kPieceUnits);
  }
  void BeginDocument(korvix::THwpFormat format) override { recorder_->BeginDocument(format); }
  void Metadata(const korvix::TMetadata& metadata) override { recorder_->Metadata(metadata); }
  void BeginSection() override { recorder_->BeginSection(); }
  void EndSection() override { recorder_->EndSection(); }
  void BeginParagraph(const korvix::TParagraphInfo& info) override { recorder_->BeginParagraph(info); }
  void Text(const char16_t* units, size_t count) override {
    recorder_->Text(units, count);
    if (recorder_->TextUnits() >= kChunk / 2) Flush();
  }
  // A piece's text: its buffer is reserved once, not grown by doubling.
  static constexpr size_t kPieceUnits = kChunk / 2 + 8192;
  void BeginLink(std::string_view url) override { recorder_->BeginLink(url); }
  void EndLink() override { recorder_->EndLink(); }
  void EndParagraph() override {
    recorder_->EndParagraph();
    if (++events_ >= kEvents) Flush();
  }
  void BeginTable(const korvix::TTableInfo& table) override { recorder_->BeginTable(table); }
  void BeginCell(const korvix::TCellInfo& cell) override {
    recorder_->BeginCell(cell);
    if (++events_ >= kEvents) Flush();
  }
  void EndCell() override { recorder_->EndCell(); }
  void EndTable() override { recorder_->EndTable(); }
  void BeginContainer(const korvix::TContainerInfo& container) override {
    recorder_->BeginContainer(container);
  }
  void EndContainer() override { recorder_->EndContainer(); }
  void Image(std::string_view name, std::string_view mediaType) override {
    recorder_->Image(name, mediaType);
  }
  void Equation(std::u16string_view script) override { recorder_->Equation(script); }
  void EndDocument() override { recorder_->EndDocument(); }
  // Hands on what is recorded.
  void Flush();

 private:
  // Events a piece holds at most (about 24 bytes each), so that its buffers
  // stay below the sizes malloc maps and unmaps afresh each time.
  static constexpr size_t kEvents = 1024;
  TRun& run_;
  TJob& job_;
  std::unique_ptr<korvix::TEventRecorder> recorder_;
  size_t events_ = 0;
};

class TRun {
 public:
  TRun(const Options& options, TInputs& inputs, korvix::TLoadOptions loadOptions)
      : options_(options), inputs_(inputs), loadOptions_(std::move(loadOptions)) {
    stdoutIsTerminal_ = ::isatty(STDOUT_FILENO) == 1;
    progressOnTerminal_ = ::isatty(STDERR_FILENO) == 1;
    umask_ = ::umask(0);
    ::umask(umask_);
    if (!options_.outputDir.empty()) {
      // Every input named on the command line is known now; a listed or
      // walked input joins when it is taken.
      for (const Options::Source& source : options_.sources)
        if (!source.list)
          if (auto id = IdOf(source.name)) inputIds_.insert(*id);
    }
  }

  int Execute() {
    // Only the main thread takes the stop signals.
    sigset_t stopSet, old;
    sigemptyset(&stopSet);
    for (int sig : kStopSignals) sigaddset(&stopSet, sig);
    ::pthread_sigmask(SIG_BLOCK, &stopSet, &old);
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < options_.jobs; ++i) workers.emplace_back([this] { Work(); });
    // The total for the progress line comes from a second pass over the
    // inputs, ahead of the workers (not for a list on standard input, which
    // can be read only once).
    std::thread counter;
    const bool stdinList = std::any_of(options_.sources.begin(), options_.sources.end(),
                                       [](const Options::Source& s) { return s.list && s.name == "-"; });
    if (options_.progress != 0 && (options_.progress > 0 || progressOnTerminal_) && !stdinList)
      counter = std::thread([this] { Count(); });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    start_ = Clock::now();
    lastProgress_ = start_;

    for (;;) {
      std::shared_ptr<TJob> job;
      {
        std::unique_lock lock(mu_);
        while (jobs_.empty() && !exhausted_) WaitMain(lock);
        if (jobs_.empty()) break;
        job = jobs_.front();
      }
      Finish(*job);
      {
        std::lock_guard lock(mu_);
        heldBytes_ -= job->held;
        jobs_.pop_front();
        ++head_;
        ++finished_;
        if (!job->message.empty()) ++failed_;
      }
      workerCv_.notify_all();
      Progress(false);
    }
    for (std::thread& t : workers) t.join();
    stopCounting_.store(true);
    if (counter.joinable()) counter.join();
    Progress(true);
    return failed_ > 0 ? 1 : 0;
  }

  // Called by TUnitsSink on the worker; takes the units (leaves them empty).
  void PutUnits(TJob& job, std::u16string& units) {
    const size_t size = units.size() * sizeof(char16_t);
    std::unique_lock lock(mu_);
    workerCv_.wait(lock,
                   [&] { return stopping_ || job.pieceBytes == 0 || job.pieceBytes + size <= kJobMemory; });
    if (stopping_) throw TStopped{};
    job.unitPieces.push_back(std::move(units));
    units.clear();
    if (!job.spareUnits.empty()) {
      units = std::move(job.spareUnits.back());
      job.spareUnits.pop_back();
      units.clear();
    }
    units.reserve(kChunk / 2);
    job.pieceBytes += size;
    heldBytes_ += size;
    mainCv_.notify_all();
  }

  // Called by TEventPieces on the worker; takes the recording and leaves an
  // empty one.
  void PutEvents(TJob& job, std::unique_ptr<korvix::TEventRecorder>& events) {
    const size_t size = events->MemoryBytes();
    std::unique_lock lock(mu_);
    workerCv_.wait(lock,
                   [&] { return stopping_ || job.pieceBytes == 0 || job.pieceBytes + size <= kJobMemory; });
    if (stopping_) throw TStopped{};
    job.eventPieces.push_back(std::move(events));
    if (!job.spareEvents.empty()) {
      events = std::move(job.spareEvents.back());
      job.spareEvents.pop_back();
      events->Clear();
    } else {
      events = std::make_unique<korvix::TEventRecorder>();
    }
    events->Reserve(TEventPieces::kPieceUnits);
    job.pieceBytes += size;
    heldBytes_ += size;
    mainCv_.notify_all();
  }

  // Called by TPieceOut on a worker.
  void Put(TJob& job, const char* data, size_t size) {
    std::unique_lock lock(mu_);
    workerCv_.wait(lock,
                   [&] { return stopping_ || job.pieceBytes == 0 || job.pieceBytes + size <= kJobMemory; });
    if (stopping_) throw TStopped{};
    // A string the main thread has written out, if any: its memory is
    // already in place (fresh pages cost a page fault and zeroing each).
    std::string piece;
    if (!job.spare.empty()) {
      piece = std::move(job.spare.back());
      job.spare.pop_back();
    }
    piece.assign(data, size);
    job.pieces.push_back(std::move(piece));
    job.pieceBytes += size;
    heldBytes_ += size;
    mainCv_.notify_all();
  }

 private:
  // Waits for news from the workers, at most a tenth of a second, so that
  // signals and progress are seen in time.
  void WaitMain(std::unique_lock<std::mutex>& lock) {
    mainCv_.wait_for(lock, std::chrono::milliseconds(100));
    if (gSignal.load() != 0) {
      lock.unlock();
      Stop();
    }
    if (ProgressDue()) {
      lock.unlock();
      Progress(false);
      lock.lock();
    }
  }

  bool ProgressDue() const { return ProgressShown() && Clock::now() - lastProgress_ >= ProgressInterval(); }

  [[noreturn]] void Stop() {
    std::vector<std::string> temps;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (const auto& job : jobs_)
        if (!job->temp.empty()) temps.push_back(job->temp);
    }
    workerCv_.notify_all();
    for (const std::string& temp : temps) ::unlink(temp.c_str());
    if (progressLine_) WriteAll(STDERR_FILENO, "\n", 1);
    DieBySignal(gSignal.load());
  }

  // The worker loop: take the next input (within the window ahead of the
  // oldest unfinished one), read it, mark it done.
  void Work() {
    for (;;) {
      std::shared_ptr<TJob> job = std::make_shared<TJob>();
      {
        std::unique_lock take(takeMu_);
        {
          std::unique_lock lock(mu_);
          workerCv_.wait(lock, [&] {
            return stopping_ || exhausted_ || nextSeq_ == head_ ||
                   (nextSeq_ < head_ + kWindowInputs && heldBytes_ < kWindowBytes);
          });
          if (stopping_ || exhausted_) return;
        }
        TItem item;
        const bool got = inputs_.Next(item);
        std::optional<TFileId> id;
        if (got && !options_.outputDir.empty() && item.error.empty()) id = IdOf(item.path);
        std::lock_guard lock(mu_);
        if (!got) {
          exhausted_ = true;
          mainCv_.notify_all();
          workerCv_.notify_all();
          return;
        }
        if (id) inputIds_.insert(*id);
        job->seq = nextSeq_++;
        job->path = std::move(item.path);
        if (!item.error.empty()) {
          job->message = std::move(item.error);
          job->done = true;
        }
        jobs_.push_back(job);
        mainCv_.notify_all();
      }
      if (job->done) continue;
      try {
        Read(*job);
      } catch (const TStopped&) {
        return;
      }
      std::lock_guard lock(mu_);
      job->done = true;
      if (job->spool) {
        job->held = job->spool->MemoryBytes();
        heldBytes_ += job->held;
      }
      mainCv_.notify_all();
    }
  }

  void Read(TJob& job) {
    struct stat st {};
    if (::stat(job.path.c_str(), &st) != 0) {
      job.message = korvix::kNoSuchFile;
    } else if (!S_ISREG(st.st_mode)) {
      job.message = S_ISDIR(st.st_mode) ? korvix::kIsADirectory : korvix::kNotARegularFile;
    }
    if (options_.to != TOutputKind::Text) {
      ReadRendered(job);
      return;
    }
    if (!job.message.empty()) return;
    Catching(job, [&] {
      if (options_.jsonl) {
        job.spool = std::make_unique<TSpool>();
        TUtf8Sink sink(*job.spool, options_.raw, true);
        job.format = korvix::LoadHwpDocument(job.path, sink, loadOptions_);
        sink.Finish();
      } else if (options_.outputDir.empty() && options_.jobs == 1) {
        TUnitsSink sink(*this, job);
        try {
          job.format = korvix::LoadHwpDocument(job.path, sink, loadOptions_);
        } catch (const std::exception&) {
          sink.Flush();  // the text read before the failure is written
          throw;
        }
        sink.Flush();
      } else if (options_.outputDir.empty()) {
        TPieceOut out(*this, job);
        TUtf8Sink sink(out, options_.raw, false);
        try {
          job.format = korvix::LoadHwpDocument(job.path, sink, loadOptions_);
        } catch (const std::exception&) {
          // The text read before the failure is written, ending in a line end.
          sink.FinishCut();
          throw;
        }
        sink.Finish();
      } else {
        job.target = (fs::path(options_.outputDir) / fs::path(job.path).stem()).string() + ".txt";
        TFd fd = CreateTemp(job);
        TFdOut out(fd.Get());
        TUtf8Sink sink(out, options_.raw, false);
        job.format = korvix::LoadHwpDocument(job.path, sink, loadOptions_);
        sink.Finish();
        if (!fd.Close()) throw korvix::Exception(korvix::kStreamWriteError, std::strerror(errno));
      }
      if (job.format == korvix::THwpFormat::None) job.message = korvix::kNoSuchFile;
    });
  }

  // Runs f; what it raises becomes the job's failure message (and detail).
  template <class F>
  static void Catching(TJob& job, F&& f) {
    try {
      f();
    } catch (const korvix::Exception& e) {
      job.message = e.what();
      job.detail = e.Detail();
    } catch (const std::bad_alloc&) {
      job.message = korvix::kOutOfMemory;
    } catch (const std::exception& e) {
      job.message = e.what();
    }
  }

  // The document through the renderer of --to: its output goes where the
  // text would. On standard output a failed input's output is ended by the
  // renderer's Abort (the JSON output: a valid document with "error"), also
  // for an input that cannot be opened, so that every input gives one
  // document there.
  // The renderer of --to for job's output; with --images it reads the
  // pictures' items from the input through items, which must outlive it.
  std::unique_ptr<korvix::TRenderer> MakeJobRenderer(const TJob& job, korvix::TByteSink& out,
                                                     std::unique_ptr<korvix::THwpItems>& items) {
    korvix::TRenderOptions render = options_.render;
    if (!render.ImagesDir.empty()) {
      items = std::make_unique<korvix::THwpItems>(job.path, loadOptions_.Password);
      render.Items = items.get();
    }
    return korvix::MakeRenderer(options_.to, out, render);
  }

  void ReadRendered(TJob& job) {
    std::unique_ptr<korvix::THwpItems> items;
    // Loads into a renderer over out and finishes it; false (the message
    // set) when the load failed.
    const auto render = [&](korvix::TByteSink& out, std::unique_ptr<korvix::TRenderer>& renderer) {
      Catching(job, [&] {
        renderer = MakeJobRenderer(job, out, items);
        job.format = korvix::LoadHwpDocument(job.path, *renderer, loadOptions_);
        if (job.format == korvix::THwpFormat::None) {
          job.message = korvix::kNoSuchFile;
        } else {
          renderer->Finish();
        }
      });
      return job.message.empty();
    };
    std::unique_ptr<korvix::TRenderer> renderer;
    if (options_.jsonl) {
      if (!job.message.empty()) return;
      job.spool = std::make_unique<TSpool>();
      if (options_.to == TOutputKind::Json) {
        TWithoutFinalNewline value(*job.spool);
        TRenderOut out(value);
        render(out, renderer);
      } else {
        TJsonStringOut value(*job.spool);
        TRenderOut out(value);
        if (render(out, renderer)) Catching(job, [&] { value.Finish(); });
      }
    } else if (!options_.outputDir.empty()) {
      if (!job.message.empty()) return;
      const char* extension = options_.to == TOutputKind::Json       ? ".json"
                              : options_.to == TOutputKind::Markdown ? ".md"
                                                                     : ".html";
      Catching(job, [&] {
        job.target = (fs::path(options_.outputDir) / fs::path(job.path).stem()).string() + extension;
        TFd fd = CreateTemp(job);
        TFdOut fdOut(fd.Get());
        TRenderOut out(fdOut);
        if (render(out, renderer) && !fd.Close())
          throw korvix::Exception(korvix::kStreamWriteError, std::strerror(errno));
      });
    } else if (options_.jobs == 1) {
      // The main thread renders (FinishRendered); a failure is its to end.
      if (!job.message.empty()) return;
      TEventPieces events(*this, job);
      Catching(job, [&] {
        job.format = korvix::LoadHwpDocument(job.path, events, loadOptions_);
        if (job.format == korvix::THwpFormat::None) job.message = korvix::kNoSuchFile;
      });
      events.Flush();
    } else {
      TPieceOut pieces(*this, job);
      TRenderOut out(pieces);
      if (!job.message.empty()) {
        Catching(job, [&] { renderer = MakeJobRenderer(job, out, items); });
      } else {
        render(out, renderer);
      }
      if (!job.message.empty() && renderer) {
        // The message stays the read's; a renderer that cannot end its output
        // leaves it as it is.
        try {
          renderer->Abort(job.message);
        } catch (const std::exception&) {
        }
      }
    }
  }

  // A new file beside the target, for the text until it is complete.
  TFd CreateTemp(TJob& job) {
    const fs::path target(job.target);
    // ".NAME.txt.XXXXXX" when that is a valid file name, else a short one.
    std::string leaf = "." + target.filename().string() + ".XXXXXX";
    if (leaf.size() > NAME_MAX) leaf = ".korvix-text.XXXXXX";
    std::string name = (target.parent_path() / leaf).string();
    std::lock_guard lock(mu_);  // so that Stop sees every temporary file
    if (stopping_) throw TStopped{};
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
      throw korvix::Exception(std::string(korvix::kUnableToCreateFile) + job.target + "\"",
                              std::strerror(errno));
    ::fchmod(fd, 0666 & ~umask_);
    job.temp = name;
    return TFd(fd);
  }

  // Writes what the oldest input produced (in input order); on the main thread.
  void Finish(TJob& job) {
    if (options_.jsonl) {
      WaitDone(job);
      std::string line = "{\"path\": " + JsonString(job.path);
      bool ok = true;
      if (job.message.empty()) {
        line += ", \"format\": \"";
        line += korvix::HwpFormatName(job.format);
        const char* end = "\"}\n";
        switch (options_.to) {
          case TOutputKind::Text:
            line += "\", \"text\": \"";
            break;
          case TOutputKind::Json:
            line += "\", \"document\": ";
            end = "}\n";
            break;
          case TOutputKind::Markdown:
            line += "\", \"markdown\": \"";
            break;
          case TOutputKind::Html:
            line += "\", \"html\": \"";
            break;
        }
        ok = WriteOut(line) && job.spool->CopyTo(STDOUT_FILENO) && WriteOut(end);
      } else {
        line += ", \"error\": " + JsonString(job.message) + "}\n";
        ok = WriteOut(line);
      }
      job.spool.reset();
      if (!ok && job.message.empty()) job.message = korvix::kCannotWriteStdout;
    } else if (options_.outputDir.empty() && options_.jobs == 1 && options_.to != TOutputKind::Text) {
      FinishRendered(job);
    } else if (options_.outputDir.empty() && options_.jobs == 1 && options_.to == TOutputKind::Text) {
      TStdoutOut out(*this);
      TUtf8Sink sink(out, options_.raw, false);
      Drain(job, job.unitPieces, job.spareUnits, [&](const std::u16string& piece) { sink.Append(piece); });
      // A text cut short by a failure ends in one line end.
      if (job.message.empty()) {
        sink.Finish();
      } else {
        sink.FinishCut();
      }
      if (!out.ok && job.message.empty()) job.message = korvix::kCannotWriteStdout;
    } else if (options_.outputDir.empty()) {
      bool ok = true;
      Drain(job, job.pieces, job.spare, [&](const std::string& piece) { ok = ok && WriteOut(piece); });
      if (!ok && job.message.empty()) job.message = korvix::kCannotWriteStdout;
    } else {
      WaitDone(job);
      if (job.message.empty()) job.message = Commit(job);
      if (!job.message.empty() && !job.temp.empty()) ::unlink(job.temp.c_str());
      std::lock_guard lock(mu_);
      job.temp.clear();
    }
    if (!job.message.empty()) Report(job);
  }

  // One worker, a structure output: renders the events the worker hands on
  // as they come, then ends the output as ReadRendered would.
  void FinishRendered(TJob& job) {
    TStdoutOut stdoutOut(*this);
    TRenderOut out(stdoutOut);
    std::unique_ptr<korvix::THwpItems> items;
    std::unique_ptr<korvix::TRenderer> renderer;
    TJob rendering;  // the renderer's own failure, if any
    Catching(rendering, [&] { renderer = MakeJobRenderer(job, out, items); });
    Drain(job, job.eventPieces, job.spareEvents, [&](const std::unique_ptr<korvix::TEventRecorder>& events) {
      if (renderer && rendering.message.empty()) Catching(rendering, [&] { events->Replay(*renderer); });
    });
    if (job.message.empty()) job.message = std::move(rendering.message);
    if (renderer && job.message.empty()) Catching(job, [&] { renderer->Finish(); });
    if (renderer && !job.message.empty()) {
      try {
        renderer->Abort(job.message);
      } catch (const std::exception&) {
      }
    }
    if (!stdoutOut.ok && job.message.empty()) job.message = korvix::kCannotWriteStdout;
  }

  // Hands the pieces a worker queues for job to consume, in order, until the
  // job is done and its queue empty; written pieces go back to spare for the
  // worker to reuse.
  template <class Piece, class Consume>
  void Drain(TJob& job, std::deque<Piece>& queue, std::vector<Piece>& spare, Consume consume) {
    for (;;) {
      std::deque<Piece> pieces;
      bool done = false;
      {
        std::unique_lock lock(mu_);
        while (queue.empty() && !job.done) WaitMain(lock);
        pieces.swap(queue);
        heldBytes_ -= job.pieceBytes;
        job.pieceBytes = 0;
        done = job.done;
      }
      workerCv_.notify_all();
      for (const Piece& piece : pieces) consume(piece);
      {
        std::lock_guard lock(mu_);
        for (Piece& piece : pieces)
          if (spare.size() < kSparePieces) spare.push_back(std::move(piece));
      }
      if (done && pieces.empty()) break;
    }
  }

  void WaitDone(TJob& job) {
    std::unique_lock lock(mu_);
    while (!job.done) WaitMain(lock);
  }

  // Puts a complete temporary file in place; the failure message, or "".
  std::string Commit(TJob& job) {
    if (auto id = IdOf(job.target)) {
      bool input = false;
      {
        std::lock_guard lock(mu_);
        input = inputIds_.contains(*id);
      }
      if (input) return "Output " + job.target + korvix::kOutputOverwritesInput;
      if (written_.contains(*id)) return "Output " + job.target + korvix::kOutputAlreadyWritten;
      // A document that is not among the inputs taken so far (a later entry
      // of a list, say) is never replaced either.
      if (korvix::DetectHwpFormat(job.target) != korvix::THwpFormat::None)
        return "Output " + job.target + korvix::kOutputOverwritesDocument;
    }
    if (::rename(job.temp.c_str(), job.target.c_str()) != 0)
      return std::string(korvix::kUnableToCreateFile) + job.target + "\"";
    if (auto id = IdOf(job.target)) written_.insert(*id);
    return "";
  }

  // Standard output for the main thread's own conversion; ok turns false at
  // the first failed write, after which nothing more is written.
  struct TStdoutOut : TByteOut {
    explicit TStdoutOut(TRun& run) : run(run) {}
    void Write(const char* data, size_t size) override { ok = ok && run.WriteOut({data, size}); }
    TRun& run;
    bool ok = true;
  };

  bool WriteOut(std::string_view bytes) {
    if (progressLine_ && stdoutIsTerminal_) {
      // The text goes to the terminal that shows the progress line.
      WriteAll(STDERR_FILENO, "\r\033[K", 4);
      progressLine_ = false;
    }
    if (WriteAll(STDOUT_FILENO, bytes.data(), bytes.size())) return true;
    if (gSignal.load() != 0) Stop();
    return false;
  }

  void Report(const TJob& job) {
    std::string line = "korvix-text: " + job.path + ": " + job.message;
    if (options_.verbose && !job.detail.empty()) line += " (" + job.detail + ")";
    line += "\n";
    if (progressLine_) {
      line = "\r\033[K" + line;
      progressLine_ = false;
    }
    WriteAll(STDERR_FILENO, line.data(), line.size());
  }

  void Count() {
    // Only lists that are regular files can be read twice (a pipe such as
    // "<(find ...)" would lose entries to this pass).
    for (const Options::Source& source : options_.sources) {
      struct stat st {};
      if (source.list && (::stat(source.name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return;
    }
    TInputs inputs(options_);
    std::string error;
    if (!inputs.OpenLists(error)) return;
    TItem item;
    uint64_t n = 0;
    while (!stopCounting_.load() && inputs.Next(item)) ++n;
    if (!stopCounting_.load()) counted_.store(n);
  }

  // ---- Progress on standard error.

  bool ProgressShown() const {
    if (options_.progress == 0) return false;
    if (options_.progress < 0 && !progressOnTerminal_) return false;
    return taken_ > 1;
  }
  Clock::duration ProgressInterval() const {
    return progressOnTerminal_ ? Clock::duration(std::chrono::milliseconds(200))
                               : Clock::duration(std::chrono::seconds(5));
  }

  void Progress(bool final) {
    {
      std::lock_guard lock(mu_);
      taken_ = nextSeq_;
      total_ = std::nullopt;
      if (exhausted_) {
        total_ = nextSeq_;
      } else if (counted_.load() != kNotCounted) {
        total_ = std::max<uint64_t>(counted_.load(), nextSeq_);
      }
    }
    if (!ProgressShown()) return;
    const auto now = Clock::now();
    if (!final && now - lastProgress_ < ProgressInterval()) return;
    lastProgress_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(finished_) / seconds : 0;
    char text[256];
    int n = 0;
    if (total_) {
      n = std::snprintf(text, sizeof text, "korvix-text: %llu/%llu files, %llu failed, %.1f files/s",
                        static_cast<unsigned long long>(finished_), static_cast<unsigned long long>(*total_),
                        static_cast<unsigned long long>(failed_), rate);
      if (!final && rate > 0) {
        const auto left =
            static_cast<unsigned long long>(static_cast<double>(*total_ - finished_) / rate + 0.5);
        n += std::snprintf(text + n, sizeof text - n, ", %llu:%02llu:%02llu left", left / 3600,
                           left / 60 % 60, left % 60);
      }
    } else {
      n = std::snprintf(text, sizeof text, "korvix-text: %llu files, %llu failed, %.1f files/s",
                        static_cast<unsigned long long>(finished_), static_cast<unsigned long long>(failed_),
                        rate);
    }
    std::string line(text, static_cast<size_t>(std::max(n, 0)));
    if (progressOnTerminal_) {
      line = "\r" + line + "\033[K";
      if (final) line += "\n";
      progressLine_ = !final;
    } else {
      line += "\n";
    }
    WriteAll(STDERR_FILENO, line.data(), line.size());
  }

  const Options& options_;
  TInputs& inputs_;
  const korvix::TLoadOptions loadOptions_;
  mode_t umask_ = 0;

  std::mutex takeMu_;  // one worker at a time takes the next input
  std::mutex mu_;      // everything below that workers touch
  std::condition_variable mainCv_, workerCv_;
  std::deque<std::shared_ptr<TJob>> jobs_;  // from the oldest unfinished input on
  uint64_t head_ = 0;                       // the number of the oldest unfinished input
  uint64_t nextSeq_ = 0;
  size_t heldBytes_ = 0;  // what finished and waiting inputs hold in memory
  bool exhausted_ = false;
  bool stopping_ = false;
  std::set<TFileId> inputIds_;

  // The main thread's own.
  std::set<TFileId> written_;
  uint64_t finished_ = 0;
  uint64_t failed_ = 0;
  bool progressOnTerminal_ = false;
  bool stdoutIsTerminal_ = false;
  bool progressLine_ = false;  // a progress line stands on the terminal
  Clock::time_point start_, lastProgress_;
  uint64_t taken_ = 0;
  std::optional<uint64_t> total_;
  static constexpr uint64_t kNotCounted = ~uint64_t{0};
  std::atomic<uint64_t> counted_{kNotCounted};
  std::atomic<bool> stopCounting_{false};
};

void TUnitsSink::Flush() {
  if (gSignal.load() != 0) throw TStopped{};
  if (!units_.empty()) run_.PutUnits(job_, units_);
}

void TEventPieces::Flush() {
  if (gSignal.load() != 0) throw TStopped{};
  events_ = 0;
  if (!recorder_->Empty()) run_.PutEvents(job_, recorder_);
}

void TPieceOut::Write(const char* data, size_t size) {
  if (gSignal.load() != 0) throw TStopped{};
  run_.Put(job_, data, size);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (auto status = ParseArguments(argc, argv, options)) return *status;
  // One document: one worker, and the document's sections on every core.
  // Several: the workers use the cores, and each document reads on its
  // worker alone.
  std::error_code ec;
  if (options.sources.size() == 1 && !options.sources[0].list &&
      !(options.recursive && fs::is_directory(options.sources[0].name, ec)))
    options.jobs = 1;

  InstallSignalHandlers();
  if (options.jobs > 1) {
    // With glibc's dynamic thresholds every worker's arena keeps its
    // high-water mark of large decode buffers (blocks up to 32 MiB come from
    // the heap once larger ones were freed), doubling the peak memory of a
    // long run. Fixed thresholds: blocks of 4 MiB and more are mapped and
    // returned when freed, and a heap is trimmed only when 4 MiB are free at
    // its top (trimming at glibc's 128 KiB costs a TLB shootdown across all
    // workers for many small documents).
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  }
  korvix::TLoadOptions loadOptions;
  if (options.jobs > 1) loadOptions.Threads = 1;
  if (options.passwordFile) {
    std::string error;
    loadOptions.Password = ReadPasswordFile(*options.passwordFile, error);
    if (!loadOptions.Password) return UsageError(error);
  } else if (options.askPassword) {
    if (::isatty(STDIN_FILENO) != 1) return UsageError("--ask-password needs a terminal on standard input");
    loadOptions.Password = AskPassword();
    if (!loadOptions.Password) return UsageError("no password given");
  }

  TInputs inputs(options);
  std::string error;
  if (!inputs.OpenLists(error)) return UsageError(error);
  TRun run(options, inputs, std::move(loadOptions));
  return run.Execute();
}
