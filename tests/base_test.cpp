#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/stream.h"
#include "base/utf.h"
#include "support/temp_dir.h"

namespace korvix {
namespace {

// A source that claims more bytes than it can deliver.
class ShortSource : public TMemoryStream {
 public:
  explicit ShortSource(std::string_view bytes, int64_t claimed) : TMemoryStream(bytes), claimed_(claimed) {}
  int64_t GetSize() override { return claimed_; }

 private:
  int64_t claimed_;
};

TEST(StreamCopy, CountZeroCopiesWholeSourceFromStart) {
  TMemoryStream source(std::string(300000, 'x'));
  source.SetPosition(1234);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 300000);
  EXPECT_EQ(target.GetSize(), 300000);
}

TEST(StreamCopy, CopiesFromCurrentPosition) {
  TMemoryStream source(std::string("abcdef"));
  source.SetPosition(2);
  TMemoryStream target;
  target.CopyFrom(source, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(target.Memory()), 3), "cde");
}

TEST(StreamCopy, ShortSourceRaisesStreamReadError) {
  ShortSource source(std::string(200000, 'y'), 300000);
  TMemoryStream target;
  try {
    target.CopyFrom(source, 0);
    FAIL() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  // The first full chunk was copied before the short one failed.
  EXPECT_EQ(target.GetSize(), TStream::kCopyChunk);
}

TEST(MemoryStream, WritePastEndFillsWithZeros) {
  TMemoryStream s;
  s.SetPosition(3);
  s.Write("z", 1);
  ASSERT_EQ(s.GetSize(), 4);
  EXPECT_EQ(s.Memory()[0], 0);
  EXPECT_EQ(s.Memory()[3], 'z');
  s.SetPosition(2);
  s.Write("pqr", 3);  // overwrites inside, appends the rest
  ASSERT_EQ(s.GetSize(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 5), std::string("\0\0pqr", 5));
  char buf[8];
  EXPECT_EQ(s.Read(buf, 8), 0);  // at the end
  s.SetPosition(-5);
  EXPECT_EQ(s.Read(buf, 8), 0);  // before the start: nothing, no fault
}

TEST(FileStream, UnopenableFileNamesThePath) {
  const std::string path = "/nonexistent-dir/x.hwp";
  try {
    TFileStream f(path, TFileMode::OpenRead);
    FAIL() << "opened";
  } catch (const EStreamError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file \"/nonexistent-dir/x.hwp\"");
  }
}

TEST(FileStream, RoundTripAndExistence) {
  const fixtures::TTempDir dir("korvix-base");
  const auto path = (dir / "round-trip.bin").string();
  {
    TFileStream f(path, TFileMode::Create);
    f.WriteBuffer("hello", 5);
    EXPECT_EQ(f.GetSize(), 5);
  }
  EXPECT_TRUE(IsExistingFile(path));
  EXPECT_FALSE(IsExistingFile(std::filesystem::temp_directory_path().string()));
  EXPECT_FALSE(IsExistingFile(path + ".missing"));
  TFileStream f(path, TFileMode::OpenRead);
  char buf[8] = {};
  f.Seek(-2, TSeekOrigin::End);
  EXPECT_EQ(f.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
}

TEST(Utf, RoundTripsAllPlanes) {
  const std::u16string text = u"A\u00E9\uD55C\U0001F600";
  EXPECT_EQ(Utf16ToUtf8(text), "A\xC3\xA9\xED\x95\x9C\xF0\x9F\x98\x80");
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
}

TEST(Utf, LoneSurrogatesAndBadBytesBecomeReplacement) {
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xFFx"), (std::u16string{char16_t(0xFFFD), u'x'}));
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), (std::u16string(3, char16_t(0xFFFD))));  // encoded surrogate
  EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), (std::u16string(2, char16_t(0xFFFD))));      // cut sequence
}

TEST(ByteReader, NeverReadsPastTheEnd) {
  const uint8_t bytes[] = {0x34, 0x12, 0x78, 0x56, 0x34};
  TByteReader r(bytes, sizeof bytes);
  uint16_t a = 0;
  uint32_t b = 0;
  ASSERT_TRUE(r.ReadU16(a));
  EXPECT_EQ(a, 0x1234);
  EXPECT_FALSE(r.ReadU32(b));
  EXPECT_EQ(r.Position(), 2u);
  EXPECT_FALSE(r.Skip(10));
  EXPECT_TRUE(r.AtEnd());
}

}  // namespace
}  // namespace korvix
