// korvix-cfb: the compound-file layer as a command-line tool.
//
//   korvix-cfb ls FILE [FOLDER] [MASK]   entries of a folder: d/-, size, name
//   korvix-cfb tree FILE                 every stream: PATH<TAB>SIZE<TAB>SHA256
//   korvix-cfb cat FILE PATH             a stream's bytes on standard output
//   korvix-cfb put FILE PATH             create or empty PATH, fill it from standard input
//   korvix-cfb new FILE                  write an empty container
//
// --verbose before the command adds the diagnostic detail of an error.
// Writes go to a temporary copy in the same folder, which replaces the
// original only after everything was written and flushed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/sibling_temp.h"
#include "base/stream.h"
#include "base/utf.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"

using namespace korvix;

namespace {

constexpr int kChunk = 1 << 20;

// Paths inside the container are absolute; "BodyText/Section0" means "/BodyText/Section0".
std::string Absolute(const std::string& path) {
  return !path.empty() && path.front() == '/' ? path : "/" + path;
}

int Usage() {
  std::fputs(
      "usage: korvix-cfb [--verbose] ls FILE [FOLDER] [MASK]\n"
      "       korvix-cfb [--verbose] tree FILE\n"
      "       korvix-cfb [--verbose] cat FILE PATH\n"
      "       korvix-cfb [--verbose] put FILE PATH   (data on standard input)\n"
      "       korvix-cfb [--verbose] new FILE\n",
      stderr);
  return 2;
}

bool gVerbose = false;

// "korvix-cfb: MESSAGE" on standard error; with --verbose the diagnostic
// detail of a library error follows.
void Report(const std::string& message, const std::exception& e) {
  std::string line = "korvix-cfb: " + message;
  if (const auto* k = dynamic_cast<const Exception*>(&e); gVerbose && k && !k->Detail().empty())
    line += " (" + k->Detail() + ")";
  std::fprintf(stderr, "%s\n", line.c_str());
}

class TSha256 {
 public:
  TSha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw Exception(kDigestUnavailable);
  }
  ~TSha256() { EVP_MD_CTX_free(ctx_); }
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(const void* data, size_t size) {
    if (EVP_DigestUpdate(ctx_, data, size) != 1) throw Exception(kDigestFailed);
  }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw Exception(kDigestFailed);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += hex[md[i] >> 4];
      out += hex[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string Escape(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct TOpenContainer {
  explicit TOpenContainer(const std::string& path) : file(path, TFileMode::OpenRead), layer(&file) {
    if (!layer.Initialize()) throw Exception(path + kNotACompoundFileSuffix);
  }
  TFileStream file;
  TVirtualLayer_OLE layer;
};

// Reads a whole stream through the layer, handing each chunk to sink.
template <typename Sink>
int64_t ReadStream(TVirtualLayer& layer, const std::string& path, Sink&& sink) {
  auto s = layer.CreateStream(path, kOpenRead);
  if (!s) throw Exception(kUnableToOpenStream + path);
  // One buffer for every stream: tree reads thousands of small ones.
  static std::vector<char> buf(kChunk);
  int64_t total = 0;
  while (true) {
    const int32_t n = s->Read(buf.data(), kChunk);
    if (n <= 0) break;
    sink(buf.data(), static_cast<size_t>(n));
    total += n;
  }
  return total;
}

int Ls(const std::string& file, const std::string& folder, const std::string& mask) {
  TOpenContainer c(file);
  const auto list = c.layer.FindList(folder, mask);
  for (size_t i = 0; i < list->Count(); ++i) {
    const auto& item = (*list)[i];
    std::printf("%c %lld %s\n", item.IsFolder ? 'd' : '-', static_cast<long long>(item.Size),
                item.Name.c_str());
  }
  return 0;
}

// Every stream below the root, by path. The walk goes from entry to entry
// with one growing path, so it costs the entries it visits plus the paths
// it keeps, whatever the depth. A child's path resolves as FindEntry would
// resolve it (component by component from its folder's entry), and a
// storage reached twice (a looping child link) is walked once
// (fuzz/regressions/cfb/storages-nested-300-deep).
// In a sound directory every entry is listed once. Sibling trees that share
// entries can list them once per tree, which costs the square of the
// entries; the walk stops (and says so) after four listings per entry.
std::vector<std::string> CollectStreams(const TVirtualLayer_OLE& layer, bool& stopped) {
  const auto& dir = layer.GetDirectory();
  std::vector<std::string> out;
  uint64_t budget = 4 * uint64_t{dir.size()} + 1024;
  stopped = false;
  std::vector<bool> walked(dir.size(), false);
  walked[0] = true;
  struct TFrame {
    std::vector<uint32_t> children;
    size_t next = 0;
    int32_t entry;
    size_t pathLength;
  };
  std::vector<TFrame> stack;
  std::string path = "/";
  stack.push_back({layer.Children(0), 0, 0, path.size()});
  std::vector<std::string> parts;
  while (!stack.empty()) {
    TFrame& top = stack.back();
    if (top.next == top.children.size()) {
      stack.pop_back();
      if (!stack.empty()) path.resize(stack.back().pathLength);
      continue;
    }
    const auto& e = dir[top.children[top.next++]];
    const std::string name = Utf16ToUtf8(e.GetName());
    path.resize(top.pathLength);
    path += name;
    if (e.ObjectType != kObjectStorage) {
      out.push_back(path);
      continue;
    }
    int32_t index = top.entry;
    TVirtualLayer::SplitPath(name, parts);
    for (size_t k = 0; k < parts.size() && index >= 0; ++k)
      index = layer.FindChild(index, Utf8ToUtf16(parts[k]));
    if (index < 0 || walked[static_cast<size_t>(index)]) continue;
    walked[static_cast<size_t>(index)] = true;
    path += '/';
    std::vector<uint32_t> children = layer.Children(index);
    if (children.size() > budget) {
      stopped = true;
      break;
    }
    budget -= children.size();
    stack.push_back({std::move(children), 0, index, path.size()});
  }
  return out;
}

// A stream that cannot be read is reported on standard error and left out;
// the others are listed, and the exit status is 1.
int Tree(const std::string& file) {
  TOpenContainer c(file);
  bool stopped = false;
  const std::vector<std::string> paths = CollectStreams(c.layer, stopped);
  // Listed in the order of the escaped paths, as the shared .streams files are.
  std::vector<std::pair<std::string, const std::string*>> rows;
  rows.reserve(paths.size());
  for (const std::string& path : paths) rows.emplace_back(Escape(path.substr(1)), &path);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  rows.erase(
      std::unique(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.first == b.first && *a.second == *b.second; }),
      rows.end());
  int status = 0;
  if (stopped) {
    std::fprintf(stderr,
                 "korvix-cfb: the directory lists entries in more than one folder; listing stopped\n");
    status = 1;
  }
  for (const auto& [shown, path] : rows) {
    try {
      TSha256 sha;
      const int64_t size = ReadStream(c.layer, *path, [&](const char* d, size_t n) { sha.Update(d, n); });
      std::printf("%s\t%lld\t%s\n", shown.c_str(), static_cast<long long>(size), sha.HexDigest().c_str());
    } catch (const Exception& e) {
      std::fflush(stdout);
      Report(shown + ": " + e.what(), e);
      status = 1;
    }
  }
  return status;
}

int Cat(const std::string& file, const std::string& path) {
  TOpenContainer c(file);
  ReadStream(c.layer, path, [](const char* d, size_t n) {
    if (std::fwrite(d, 1, n, stdout) != n) throw Exception(kUnableToWriteStdout);
  });
  if (std::fflush(stdout) != 0) throw Exception(kUnableToWriteStdout);
  return 0;
}

int New(const std::string& file) {
  TSiblingTemp temp(file);
  {
    TFileStream out(temp.Path(), TFileMode::Create);
    TVirtualLayer_OLE layer(&out);
    if (!layer.InitializeNew()) throw Exception(kUnableToCreateContainer);
    layer.Close();
    out.Flush();
  }
  temp.Commit();
  return 0;
}

int Put(const std::string& file, const std::string& path) {
  TSiblingTemp temp(file);
  {
    TFileStream in(file, TFileMode::OpenRead);
    TFileStream out(temp.Path(), TFileMode::Create);
    out.CopyFrom(in, 0);
  }
  {
    TFileStream out(temp.Path(), TFileMode::OpenReadWrite);
    TVirtualLayer_OLE layer(&out);
    if (!layer.Initialize()) throw Exception(file + kNotACompoundFileSuffix);
    auto stream = layer.CreateStream(path, kOpenCreate);
    if (!stream) throw Exception(kUnableToOpenStream + path);
    std::vector<char> buf(kChunk);
    while (true) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), stdin);
      if (n > 0) stream->WriteBuffer(buf.data(), static_cast<int64_t>(n));
      if (n < buf.size()) {
        if (std::ferror(stdin)) throw Exception(kUnableToReadStdin);
        break;
      }
    }
    stream->Close();
    layer.Close();
    out.Flush();
  }
  temp.Commit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--verbose") {
    gVerbose = true;
    --argc;
    ++argv;
  }
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const std::string file = argv[2];
  try {
    if (cmd == "ls" && argc <= 5)
      return Ls(file, argc > 3 ? Absolute(argv[3]) : "/", argc > 4 ? argv[4] : "*");
    if (cmd == "tree" && argc == 3) return Tree(file);
    if (cmd == "cat" && argc == 4) return Cat(file, Absolute(argv[3]));
    if (cmd == "put" && argc == 4) return Put(file, Absolute(argv[3]));
    if (cmd == "new" && argc == 3) return New(file);
    return Usage();
  } catch (const std::exception& e) {
    Report(e.what(), e);
    return 1;
  }
}
