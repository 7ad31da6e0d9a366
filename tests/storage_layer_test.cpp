// The routed operations of TVirtualLayer and the layer stream, over a small
// recording layer that keeps its files in memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {
namespace {

// Implements the primitives that TVirtualLayer's public operations call, so a test can see how a
// call was routed as well as what it returned. Contents live in files, while open_ keeps a path
// and a position for each opened handle.
class TRecordingLayer : public TVirtualLayer {
 public:
  TRecordingLayer() : TVirtualLayer(nullptr) {}

  std::map<std::string, std::string> files;  // "/name" -> bytes (one folder level)
  // Only open, list and delete are logged, with the path exactly as the primitive received it.
  std::vector<std::string> calls;
  // Holds the byte counts asked for, not the counts delivered.
  std::vector<int64_t> reads;
  int closes = 0;

  // Create mode makes the file or empties an existing one. In other modes a missing file gives 0,
  // which is free to mean failure because handles start at 1.
  int32_t DoOpenFile(const std::string& path, int32_t mode) override {
    calls.push_back("open " + path);
    if (mode == kOpenCreate)
      files[path].clear();
    else if (!files.count(path))
      return 0;
    open_.push_back({path, 0});
    // The handle is the new length of open_, so it is the index plus one. Entries are not removed
    // on close, which keeps older handles valid and their numbers unused.
    return static_cast<int32_t>(open_.size());
  }
  // The handle is ignored: closing the same one twice would count twice, which is what lets the
  // tests notice it.
  bool DoCloseFile(int32_t) override {
    ++closes;
    return true;
  }
  std::unique_ptr<TVirtualLayer_FolderList> DoFindList(const std::string& path,
                                                       const std::string& mask) override {
    calls.push_back("list " + path + " " + mask);
    auto list = std::make_unique<TVirtualLayer_FolderList>(path);
    // The map is sorted, so items come out in name order. Only the root has contents, and a mask
    // is either "*" or an exact name without its leading slash.
    for (const auto& [name, data] : files)
      if (path == "/" && (mask == "*" || mask == name.substr(1)))
        list->Add(
            std::make_unique<TVirtualLayer_Item>(name.substr(1), static_cast<int64_t>(data.size()), false));
    return list;
  }
  int64_t DoSeek(int32_t h, uint16_t origin, int64_t offset) override {
    // Handle 0 turns into a huge index here, and at() then throws instead of touching another
    // file's entry.
    auto& f = open_.at(static_cast<size_t>(h - 1));
    // Origin 0 counts from the start, 1 from the current position, and other values from the end.
    const int64_t base = origin == 0 ? 0 : origin == 1 ? f.pos : static_cast<int64_t>(files[f.path].size());
    return f.pos = base + offset;
  }
  int64_t DoRead(int32_t h, void* buffer, int64_t count) override {
    reads.push_back(count);
    auto& f = open_.at(static_cast<size_t>(h - 1));
    const std::string& d = files[f.path];
    // A read near the end is cut to what is left: with 2049 bytes and position 2048, a request for
    // 1024 gives 1.
    const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, static_cast<int64_t>(d.size()) - f.pos));
    std::copy_n(d.data() + f.pos, n, static_cast<char*>(buffer));
    f.pos += n;
    return n;
  }
  int64_t DoWrite(int32_t h, const void* buffer, int64_t count) override {
    auto& f = open_.at(static_cast<size_t>(h - 1));
    std::string& d = files[f.path];
    // Writing past the end grows the file first, filling a gap with zero bytes, so that replace
    // has its whole range available.
    if (static_cast<int64_t>(d.size()) < f.pos + count) d.resize(static_cast<size_t>(f.pos + count));
    d.replace(static_cast<size_t>(f.pos), static_cast<size_t>(count), static_cast<const char*>(buffer),
              static_cast<size_t>(count));
    f.pos += count;
    return count;
  }
  int64_t DoGetSize(int32_t h) override {
    return static_cast<int64_t>(files[open_.at(static_cast<size_t>(h - 1)).path].size());
  }
  bool DoSetSize(int32_t, int64_t) override { return false; }
  bool DoDeleteFile(const std::string& path) override {
    calls.push_back("delete " + path);
    return files.erase(path) > 0;
  }
  int64_t DoFreeSpace(const std::string&) override { return 0; }
  bool DoFlush() override { return true; }
  bool DoMakeFolder(const std::string&) override { return false; }
  bool DoRemoveFolder(const std::string&) override { return false; }

 private:
  // Stores the path rather than a reference to the bytes, so each operation sees the file's
  // current contents.
  struct Open {
    std::string path;
    int64_t pos;
  };
  std::vector<Open> open_;
};

// OpenFile hands its path on as it is, whereas FindList normalizes "x/./y" to "/x/y/" first.
// FileExists becomes a listing of the folder with the name as mask.
TEST(VirtualLayer, PrimitivesSeePathsAsRouted) {
  TRecordingLayer layer;
  layer.files["/a"] = "x";
  EXPECT_EQ(layer.OpenFile("a//b/./", kOpenRead), nullptr);  // passed on unchanged
  EXPECT_TRUE(layer.FileExists("/a"));
  // The trailing slash leaves no name to look for; the answer is false and the log below shows no
  // primitive call for it.
  EXPECT_FALSE(layer.FileExists("/a/"));
  layer.FindList("x/./y", "*");
  EXPECT_EQ(layer.calls, (std::vector<std::string>{"open a//b/./", "list / a", "list /x/y/ *"}));
}

TEST(VirtualLayer, CopyFileContentsMovesKilobyteBlocks) {
  TRecordingLayer layer;
  layer.files["/empty"] = "";
  // 2049 is two blocks of 1024 plus one byte, so the last read has to ask for exactly 1.
  layer.files["/src"] = std::string(2049, 'q');
  EXPECT_TRUE(layer.CopyFileContents("/empty", "/t0"));
  EXPECT_EQ(layer.files.at("/t0"), "");
  EXPECT_TRUE(layer.CopyFileContents("/src", "/t1"));
  EXPECT_EQ(layer.files.at("/t1"), layer.files.at("/src"));
  // The empty file copied earlier adds no entry, so no read is issued for zero bytes.
  EXPECT_EQ(layer.reads, (std::vector<int64_t>{1024, 1024, 1}));
  EXPECT_FALSE(layer.CopyFileContents("/missing", "/t2"));
  // The source is opened before the target, so a failed copy leaves no empty file behind.
  EXPECT_EQ(layer.files.count("/t2"), 0u);
  // Two successful copies closed two handles each; the failed one had none to close.
  EXPECT_EQ(layer.closes, 4);
  EXPECT_TRUE(layer.MoveFile("/t1", "/t3"));
  EXPECT_EQ(layer.files.count("/t1"), 0u);
}

TEST(VirtualLayer, StreamClosesItsHandleOnce) {
  TRecordingLayer layer;
  layer.files["/f"] = "0123456789";
  {
    auto s = layer.CreateStream("/f", kOpenRead);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->GetSize(), 10);
    EXPECT_EQ(s->GetPosition(), 0);
    EXPECT_EQ(s->Seek(-1, TSeekOrigin::End), 9);
    // The typed arguments select the overload with a 32-bit offset and a numeric origin. Origin 1
    // is relative, so 9 - 3 = 6.
    EXPECT_EQ(s->Seek(int32_t{-3}, uint16_t{1}), 6);
  }
  // Leaving the block destroyed the stream, and that alone closed the handle.
  EXPECT_EQ(layer.closes, 1);
  EXPECT_EQ(layer.CreateStream("/none", kOpenRead), nullptr);
  EXPECT_EQ(layer.closes, 1);
}

TEST(VirtualLayer, MountedLayerAnswersBelowItsFolder) {
  TRecordingLayer top;
  auto sub = std::make_unique<TRecordingLayer>();
  // Mount takes ownership of the layer, so a plain pointer is kept for inspecting it afterwards.
  TRecordingLayer* inner = sub.get();
  inner->files["/x"] = "inner";
  top.Mount("/m", std::move(sub));
  auto h = top.OpenFile("/m/x", kOpenRead);
  ASSERT_TRUE(h);
  // The handle names the layer that opened the file, not the one that was asked.
  EXPECT_EQ(h->Layer, inner);
  top.CloseFile(std::move(h));
  // The mount prefix is removed on the way down, so "/m/x" arrives as "/x".
  EXPECT_EQ(inner->calls.back(), "open /x");

  auto root = top.FindList("/", "*");
  // The top layer has no files, so the single item is the mount point itself, shown as a folder.
  ASSERT_EQ(root->Count(), 1u);
  EXPECT_EQ((*root)[0].Name, "m");
  EXPECT_TRUE((*root)[0].IsFolder);
  auto below = top.FindList("/m", "*");
  // The path is given as seen from the top layer, although the items come from the inner layer's
  // root.
  EXPECT_EQ(below->Path, "/m/");
  ASSERT_EQ(below->Count(), 2u);
  EXPECT_EQ((*below)[0].Name, "..");  // a mounted layer lists its way up first
  EXPECT_EQ((*below)[1].Name, "x");
  EXPECT_TRUE(top.FileExists("/m/x"));
  EXPECT_EQ(inner->FullPath(), "/m/");
}

// Hidden is false between two true flags, so the expected text also shows that an unset flag
// leaves no gap or extra comma.
class TAttributes : public TVirtualLayer_Attributes {
 public:
  bool IsReadOnly() const override { return true; }
  bool IsHidden() const override { return false; }
  bool IsSystemFile() const override { return true; }
  double LastModification() const override { return 25569.5; }  // 1970-01-01 12:00
};

class TAttributedItem : public TVirtualLayer_Item {
 public:
  TAttributedItem() : TVirtualLayer_Item("f", 1, false) { attributes_ = std::make_unique<TAttributes>(); }
};

TEST(VirtualLayer, ItemDescription) {
  std::string plain = "keep";
  TVirtualLayer_Item("f", 1, false).GetDescription(plain);
  // An item without attributes must leave the caller's string as it was.
  EXPECT_EQ(plain, "keep");
  std::string text;
  TAttributedItem().GetDescription(text);
  // Only the start and the final line break are checked, which leaves the format of the date open.
  EXPECT_EQ(text.rfind("Regular attributes: Read Only,System file\r\nLast modification: ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

}  // namespace
}  // namespace korvix
