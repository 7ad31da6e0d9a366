// Replacing a file safely: the new content is written to a temporary file
// beside the target and renamed over it only when complete, so a failure
// leaves the original untouched.
#pragma once

#include <string>

namespace korvix {

// A temporary file beside target, removed unless committed. Commit gives it
// the target's permission bits (or the umask's defaults for a new target),
// renames it over the target and flushes the folder entry, so the rename
// itself reaches the disk. Failures raise Exception.
class TSiblingTemp {
 public:
  explicit TSiblingTemp(const std::string& target);
  ~TSiblingTemp();
  TSiblingTemp(const TSiblingTemp&) = delete;
  TSiblingTemp& operator=(const TSiblingTemp&) = delete;

  const std::string& Path() const { return path_; }
  void Commit();

 private:
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace korvix
