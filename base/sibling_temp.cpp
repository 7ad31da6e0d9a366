#include "base/sibling_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/exception.h"

namespace korvix {

TSiblingTemp::TSiblingTemp(const std::string& target) : target_(target) {
  std::string pattern = target + ".korvix-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw Exception(kUnableToCreateFile + pattern + "\"");
  ::close(fd);
  path_ = name.data();
}

TSiblingTemp::~TSiblingTemp() {
  if (!committed_) ::unlink(path_.c_str());
}

void TSiblingTemp::Commit() {
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    ::chmod(path_.c_str(), st.st_mode & 07777);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path_.c_str(), 0666 & ~mask);
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) throw Exception(kUnableToReplaceFile + target_ + "\"");
  committed_ = true;
  const size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace korvix
