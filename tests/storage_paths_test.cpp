// Path helpers of the virtual layer and the name masks of the container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {
namespace {

// Results begin and end with a slash, and ".." at the root has no effect: "/../x" gives "/x/". The
// rows also pin less obvious results, such as "/a/./b/./c", where the second "." stays.
TEST(VirtualLayerPaths, NormalizePath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"a", "/a/"},
      {"/", "/"},
      {"/BodyText", "/BodyText/"},
      {"/a/./b/./c", "/a/b/./c/"},
      {"/a/b/../c", "/a/c/"},
      {"/a/b/../../c", "/a/b/c/"},
      {"/../x", "/x/"},
      {"/a/..", "/"},
      {"/a//b", "/a//b/"},
      {"/a//b/../c", "/a/c/"},
  };
  for (const auto& c : cases) EXPECT_EQ(TVirtualLayer::NormalizePath(c.in), c.out) << "path " << c.in;
}

// The folder keeps its final slash. Without any slash the whole input counts as folder and the
// name is empty, as "abc" shows.
TEST(VirtualLayerPaths, SplitFileName) {
  const struct {
    const char* in;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/FileHeader", "/", "FileHeader"},
      {"/BodyText/Section0", "/BodyText/", "Section0"},
      {"/BodyText/", "/BodyText/", ""},
      {"abc", "abc", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string folder, name;
    TVirtualLayer::SplitFileName(c.in, folder, name);
    EXPECT_EQ(folder, c.folder) << "path " << c.in;
    EXPECT_EQ(name, c.name) << "path " << c.in;
  }
}

TEST(VirtualLayerPaths, SplitPath) {
  const struct {
    const char* in;
    std::vector<std::string> parts;
  } cases[] = {
      {"/BodyText/Section0", {"BodyText", "Section0"}},
      {"a//b/", {"a", "b"}},
      {"/a", {"a"}},
      {"/", {}},
  };
  for (const auto& c : cases) {
    // The old element must disappear, which shows that SplitPath clears the vector instead of
    // appending to it.
    std::vector<std::string> parts{"stale"};
    TVirtualLayer::SplitPath(c.in, parts);
    EXPECT_EQ(parts, c.parts) << "path " << c.in;
  }
}

// Matching is case sensitive, and "?" works in the name as well as in the mask. "a*b" accepts
// "axxb" but not "abb", because the star ends at the first "b" and one character is left over. A
// lone "*" matches an empty name, yet "*a" does not match "a".
TEST(MaskFile, Matches) {
  const struct {
    const char* mask;
    const char* name;
    bool match;
  } cases[] = {
      {"*", "anything", true},
      {"*", "", true},
      {"*.*", "a.b", true},
      {"*.*", "FileHeader", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "abb", false},
      {"*a", "a", false},
      {"*.txt", ".txt", false},
      {"abc", "a?c", true},
      {"ABC", "abc", false},
      {"?", "", false},
      {"", "", true},
      {"", "a", false},
      {"FileHeader", "FileHeader", true},
      {"Section?", "Section0", true},
      {"Section?", "Section10", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TMaskFile(c.mask).Matches(c.name), c.match)
        << "mask '" << c.mask << "' name '" << c.name << "'";
}

}  // namespace
}  // namespace korvix
