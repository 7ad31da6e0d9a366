// korvix-text: the text of HWP documents on standard output or in files.
//
//   korvix-text [--raw] [-o DIR] FILE...
//
// Exit status: 0 when every file was read, 1 when any failed, 2 for a usage
// error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: korvix-text [OPTION]... FILE...\n"
    "Write the text of each HWP 3.0 or HWP 5.0 document FILE as UTF-8.\n"
    "\n"
    "  -o, --output-dir DIR  write DIR/NAME.txt for each FILE (NAME: its file name\n"
    "                        without the extension) instead of standard output\n"
    "      --raw             write the text exactly as read: paragraphs separated by\n"
    "                        CR (HWP 3.0) or CR LF (HWP 5.0), nothing added\n"
    "      --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "Without --raw every paragraph separator becomes \"\\n\" and a non-empty text\n"
    "ends with \"\\n\". A file that fails is reported on standard error as\n"
    "\"korvix-text: FILE: MESSAGE\" and the next file is read.\n"
    "Exit status: 0 when all files were read, 1 when any failed, 2 for a usage error.\n";

struct Options {
  bool raw = false;
  std::string outputDir;
  std::vector<std::string> files;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "korvix-text: %s\nTry 'korvix-text --help' for more information.\n", message.c_str());
  return 2;
}

// Line breaks as "\n" and a final "\n", unless raw.
std::string Format(const std::u16string& text, bool raw) {
  std::string utf8 = korvix::Utf16ToUtf8(text);
  if (raw || utf8.empty()) return utf8;
  std::string out;
  out.reserve(utf8.size() + 1);
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      out.push_back(utf8[i]);
    }
  }
  out.push_back('\n');
  return out;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool WriteStdout(const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

// Reads one file and writes its text; returns the failure message, or "" on success.
std::string Convert(const std::string& file, const Options& options, std::vector<std::string>& written) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "No such file";
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file";
  std::u16string text;
  korvix::LoadHwpText(file, text);
  const std::string bytes = Format(text, options.raw);
  if (options.outputDir.empty()) {
    if (!WriteStdout(bytes)) return "Cannot write to standard output";
    return "";
  }
  const std::string target = (fs::path(options.outputDir) / fs::path(file).stem()).string() + ".txt";
  for (const std::string& input : options.files) {
    if (SameFile(target, input)) return "Output " + target + " would overwrite an input file";
  }
  for (const std::string& earlier : written) {
    if (SameFile(target, earlier)) return "Output " + target + " was already written for another input";
  }
  korvix::TFileStream out(target, korvix::TFileMode::Create);
  out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  written.push_back(target);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool endOfOptions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
      options.files.push_back(arg);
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
    } else if (arg == "-o" || arg == "--output-dir") {
      if (i + 1 >= argc) return UsageError("option '" + arg + "' needs a directory");
      options.outputDir = argv[++i];
    } else if (arg.starts_with("--output-dir=")) {
      options.outputDir = arg.substr(13);
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (options.files.empty()) return UsageError("no input file");
  if (!options.outputDir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(options.outputDir, ec)) return UsageError(options.outputDir + ": not a directory");
  }

  int status = 0;
  std::vector<std::string> written;
  for (const std::string& file : options.files) {
    std::string message;
    try {
      message = Convert(file, options, written);
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (!message.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "korvix-text: %s: %s\n", file.c_str(), message.c_str());
      status = 1;
    }
  }
  return status;
}
