#include "render/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/exception.h"
#include "hwp/uhwpfile_items.h"

namespace korvix {
namespace {

// Names tried for one item before giving up: "NAME.ext", "NAME-2.ext", ...
constexpr int kMaxNameTries = 1000;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether the regular file at path (not followed if it is a link) holds
// exactly bytes.
bool SameContent(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size();
  char buffer[1 << 16];
  size_t at = 0;
  while (same) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      same = n == 0 && at == bytes.size();
      break;
    }
    same = at + static_cast<size_t>(n) <= bytes.size() && std::memcmp(buffer, bytes.data() + at, n) == 0;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return same;
}

[[noreturn]] void CannotCreate(const std::string& path) {
  throw Exception(std::string(kUnableToCreateFile) + path + "\"", std::strerror(errno));
}

// A hidden temporary file in a folder, removed unless it was linked.
class TTempFile {
 public:
  explicit TTempFile(const std::string& dir) : path_(dir + "/.korvix-image-XXXXXX") {
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) path_.clear();
  }
  ~TTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Write(std::string_view bytes) {
    if (!WriteAll(fd_, bytes)) return false;
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Puts bytes at target unless a file is there; true when they are there now
// (written, or found identical), false when another file holds the name.
bool PlaceAt(TTempFile& temp, const std::string& target, std::string_view bytes) {
  if (temp.Ok()) {
    if (::link(temp.Path().c_str(), target.c_str()) == 0) return true;
    if (errno == EEXIST) return SameContent(target, bytes);
    if (errno != EPERM && errno != ENOTSUP && errno != EXDEV) CannotCreate(target);
  }
  // A file system without hard links: created exclusively in place.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return SameContent(target, bytes);
    CannotCreate(target);
  }
  const bool ok = WriteAll(fd, bytes);
  if (::close(fd) != 0 || !ok) {
    ::unlink(target.c_str());
    CannotCreate(target);
  }
  return true;
}

}  // namespace

std::string PathToUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url;
  url.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string SafeItemStem(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string stem;
  for (const char c : name) {
    if (stem.size() >= 64) break;
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem += keep ? c : '_';
  }
  if (stem.find_first_not_of('_') == std::string::npos) stem = "image";
  return stem;
}

TImageFiles::TImageFiles(std::string dir, THwpItems& items) : dir_(std::move(dir)), items_(items) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::optional<std::string> TImageFiles::Store(std::string_view name) {
  const std::string key(name);
  if (const auto it = stored_.find(key); it != stored_.end()) return it->second;
  std::optional<std::string>& result = stored_[key];
  std::string bytes;
  try {
    if (!items_.Read(name, bytes)) return result;
  } catch (const Exception&) {
    // A damaged item is shown by its name; the document's text still counts.
    return result;
  }
  const std::string stem = SafeItemStem(name);
  const std::string extension = SniffItemType(bytes).Extension;
  TTempFile temp(dir_);
  if (temp.Ok() && !temp.Write(bytes)) CannotCreate(temp.Path());
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string file = stem + (n > 1 ? "-" + std::to_string(n) : "") + "." + extension;
    const std::string target = dir_ + "/" + file;
    if (PlaceAt(temp, target, bytes)) {
      result = target;
      return result;
    }
  }
  errno = EEXIST;
  CannotCreate(dir_ + "/" + stem + "." + extension);
}

}  // namespace korvix
