// A fresh temporary folder that is removed with everything in it when the
// owner goes out of scope, also when a test fails half-way.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvix::fixtures {

class TTempDir {
 public:
  // Creates TMPDIR/PREFIX-XXXXXX with a unique suffix; throws when it cannot.
  explicit TTempDir(std::string_view prefix = "korvix");
  // Removes the folder and its contents, first giving the owner access to
  // every folder inside so that a test that locked one does not leave it.
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Creates or replaces the file NAME in the folder with bytes; returns its path.
  std::string File(const std::filesystem::path& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvix::fixtures
