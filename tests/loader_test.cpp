#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

class Loader : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& bytes) { return temp_.File(name, bytes); }
  // The message LoadHwpText raises, or "" when it returns; text receives its output.
  static std::string Run(const std::string& path, std::u16string& text) {
    text = u"previous";
    try {
      LoadHwpText(path, text);
    } catch (const Exception& e) {
      EXPECT_EQ(text, u"");
      return e.what();
    }
    return "";
  }
  const TTempDir temp_{"korvix-loader"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(Loader, AbsentFileAndDirectoryGiveEmptyText) {
  std::u16string text;
  EXPECT_EQ(Run((dir_ / "absent.hwp").string(), text), "");
  EXPECT_EQ(text, u"");
  EXPECT_EQ(Run(dir_.string(), text), "");
  EXPECT_EQ(text, u"");
}

TEST_F(Loader, Hwp3DocumentsAreReadPlainAndCompressed) {
  for (bool compressed : {false, true}) {
    Hwp3Document doc;
    doc.compressed = compressed;
    doc.body = {Hwp3Para(u"\uD55C\uAE00 text"), Hwp3Para(u"two")};
    const std::string bytes = BuildHwp3(doc);
    const std::string path = File("doc.hwp", bytes);
    std::u16string text;
    EXPECT_EQ(Run(path, text), "");
    EXPECT_EQ(text, u"\uD55C\uAE00 text\rtwo");
    EXPECT_EQ(ReadFileBytes(path), bytes) << "a document that was read is never modified";
  }
}

TEST_F(Loader, ShortFileAndBrokenBodyRaiseTheHwp3Error) {
  std::u16string text;
  EXPECT_EQ(Run(File("short.hwp", Hwp3Signature().substr(0, 29)), text), kReadError);
  // The extension plays no part, and an HWP 3.0 document that fails is not
  // handed on to another reader.
  const std::string full = BuildHwp3(Hwp3Document{});
  EXPECT_EQ(Run(File("cut.txt", full.substr(0, full.size() - 1)), text), kReadError);
}

TEST_F(Loader, OtherFilesAreNotHwp3) {
  THWPFile3 reader;
  EXPECT_FALSE(reader.LoadFromFile(File("plain.txt", std::string(4096, 'a'))));
  // A compound file (an HWP 5.0 document) is declined without an error.
  std::string compound = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  compound.resize(4096, '\0');
  EXPECT_FALSE(reader.LoadFromFile(File("v5.hwp", compound)));
  EXPECT_FALSE(reader.LoadFromFile((dir_ / "absent").string()));
}

TEST_F(Loader, UnreadableFileNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = File("locked.hwp", BuildHwp3(Hwp3Document{}));
  fs::permissions(path, fs::perms::none);
  std::u16string text;
  EXPECT_EQ(Run(path, text), "Unable to open file \"" + path + "\"");
}

TEST_F(Loader, Hwp3TextStreamsInBoundedPiecesAndUpToAFault) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    Hwp3Document doc;
    doc.compressed = compressed;
    for (int i = 0; i < 4000; ++i)
      doc.body.push_back(Hwp3Para(u"\uD55C\uAE00 paragraph " + std::u16string(80, u'x')));
    const std::string bytes = BuildHwp3(doc);
    const std::string path = File("big.hwp", bytes);
    std::u16string gathered;
    ASSERT_EQ(Run(path, gathered), "");

    TPieces sink;
    EXPECT_EQ(LoadHwpDocument(path, sink), THwpFormat::Hwp3);
    EXPECT_EQ(sink.text, gathered);
    EXPECT_GT(sink.pieces, 3u);
    EXPECT_LT(sink.largest, size_t{1} << 18);

    // The body cut short: the paragraphs read before the fault are delivered.
    Hwp3Document two;
    two.compressed = compressed;
    two.body = {Hwp3Para(u"one"), Hwp3Para(u"two")};
    const std::string full = BuildHwp3(two);
    TMemoryStream cut(compressed ? full.substr(0, full.size() - 2) : full.substr(0, full.size() - 10));
    TPieces partial;
    try {
      LoadHwpDocument(cut, partial);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
    EXPECT_EQ(partial.text, u"one\rtwo");
  }
}

// Every shared HWP 3.0 document gives exactly its expected text.
TEST(Hwp3Corpus, EveryDocumentGivesItsExpectedText) {
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / "hwp3";
  if (!fs::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  int documents = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path path = entry.path();
    const std::string name = path.filename().string();
    if (name.ends_with(".expected.txt")) continue;
    // A document whose text the full code table changes has its own expectation.
    fs::path expected = dir / (name + ".expected-allcodes.txt");
    if (!fs::exists(expected)) expected = dir / (name + ".expected.txt");
    if (!fs::exists(expected)) continue;
    ++documents;
    std::u16string text;
    try {
      LoadHwpText(path.string(), text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(Utf16ToUtf8(text) == ReadFileBytes(expected)) << name;
  }
  EXPECT_GT(documents, 0);
}

}  // namespace
}  // namespace korvix
