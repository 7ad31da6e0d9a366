// The embedded items of a document, read by the names the structure events
// give them, and the file names the outputs write them under.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/exception.h"
#include "base/stream.h"
#include "hwp/uhwpfile_items.h"
#include "render/images.h"
#include "storage/uvirtuallayer_zip.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kJpeg = "\xFF\xD8\xFF\xE0jpeg body";

std::optional<std::string> ReadItem(const std::string& document, std::string_view name,
                                    std::optional<std::string> password = std::nullopt) {
  TMemoryStream stream(document);
  THwpItems items(stream, std::move(password));
  std::string bytes;
  if (!items.Read(name, bytes)) return std::nullopt;
  return bytes;
}

// A BinData record of "/DocInfo": an embedded item, its compression bits.
std::string BinDataRecord(uint16_t id, uint16_t compression) {
  std::string payload;
  const auto u16 = [&](uint16_t v) {
    payload += static_cast<char>(v & 0xFF), payload += static_cast<char>(v >> 8);
  };
  u16(static_cast<uint16_t>(1 | compression << 4));
  u16(id);
  u16(3);
  payload += fixtures::Utf16Le(u"png");
  return fixtures::HwpRecord(0x12, 1, payload);
}

TEST(Items, Hwp5) {
  fixtures::THwp5Document doc;
  doc.flags = fixtures::kHwpFlagCompressed;
  doc.docInfo = fixtures::HwpDocInfo(1) + BinDataRecord(2, 2);
  doc.sections[0] = fixtures::HwpParagraph(u"x");
  doc.extraStreams = {{"BinData/BIN0001.png", fixtures::HwpCompress(kPng, fixtures::TTrailer::kNone)},
                      {"BinData/BIN0002.png", kPng},   // stored as its record says
                      {"BinData/BIN0003.jpg", kJpeg},  // stored against the flags: known by its bytes
                      {"BinData/BIN0004.dat", "\x03\x05 not deflate data"}};
  const std::string hwp = fixtures::BuildHwp5(doc);
  for (const char* name : {"BIN0001.png", "BinData/BIN0001.png", "/BinData/BIN0001.png"})
    EXPECT_EQ(ReadItem(hwp, name), kPng) << name;
  EXPECT_EQ(ReadItem(hwp, "BIN0002.png"), kPng);
  EXPECT_EQ(ReadItem(hwp, "BIN0003.jpg"), kJpeg);
  EXPECT_EQ(ReadItem(hwp, "BIN0009.png"), std::nullopt);
  EXPECT_EQ(ReadItem(hwp, ""), std::nullopt);
  EXPECT_THROW(ReadItem(hwp, "BIN0004.dat"), Exception);
  // Uncompressed documents keep their items as they are.
  doc.flags = 0;
  doc.extraStreams = {{"BinData/BIN0001.png", kPng}};
  EXPECT_EQ(ReadItem(fixtures::BuildHwp5(doc), "BIN0001.png"), kPng);
}

TEST(Items, HwpxAndHwpml) {
  fixtures::THwpxPackage package;
  package.sections = {fixtures::HwpxSection(fixtures::HwpxPara("x"))};
  package.extra = {{"BinData/image1.png", kPng, true}, {"BinData/image2.jpg", kJpeg, false}};
  const std::string hwpx = fixtures::BuildHwpx(package);
  EXPECT_EQ(ReadItem(hwpx, "BinData/image1.png"), kPng);
  EXPECT_EQ(ReadItem(hwpx, "/BinData/image2.jpg"), kJpeg);
  EXPECT_EQ(ReadItem(hwpx, "BinData/image3.png"), std::nullopt);

  // An entry the manifest lists as encrypted is decrypted with the password.
  const fixtures::TEncryptedPart part = fixtures::EncryptHwpxPart("BinData/secret.png", kPng, "pw", 1024, 7);
  fixtures::TZipEntry stored("BinData/secret.png", part.stored, false);
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><odf:manifest "
      "xmlns:odf=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">" +
      part.manifestEntry + "</odf:manifest>";
  const std::string locked = fixtures::BuildZip(
      {{"mimetype", "application/hwp+zip", false}, {"META-INF/manifest.xml", manifest}, stored});
  EXPECT_EQ(ReadItem(locked, "BinData/secret.png", "pw"), kPng);
  EXPECT_THROW(ReadItem(locked, "BinData/secret.png"), EProtectedFile);
  EXPECT_THROW(ReadItem(locked, "BinData/secret.png", "wrong"), Exception);

  const std::string hml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML Version=\"2.8\"><HEAD/><BODY/><TAIL><BINDATASTORAGE>"
      "<BINDATA Encoding=\"Base64\" Id=\"1\" Size=\"16\">" +
      fixtures::Base64(kPng).insert(8, "\r\n  ") + "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
  EXPECT_EQ(ReadItem(hml, "1"), kPng);
  EXPECT_EQ(ReadItem(hml, "BIN0001.png"), kPng);
  EXPECT_EQ(ReadItem(hml, "2"), std::nullopt);
}

TEST(Items, NamesAndTypes) {
  const struct {
    std::string_view name, stem;
  } names[] = {
      {"BinData/BIN0001.png", "BIN0001"},
      {"../../etc/passwd", "passwd"},
      {"a\\b\\..\\c.jpg", "c"},
      {".hidden", "_hidden"},
      {"", "image"},
      {"...", "image"},
      {"이미지 1.png", "__________1"},
      {"x/", "image"},
      {"a:b*c?.gif", "a_b_c_"},
  };
  for (const auto& n : names) {
    const std::string stem = SafeItemStem(n.name);
    EXPECT_EQ(stem, n.stem) << n.name;
    EXPECT_EQ(stem.find_first_of("/\\."), std::string::npos);
  }
  EXPECT_EQ(PathToUrl("dir/BIN 1.png"), "dir/BIN%201.png");
  EXPECT_EQ(PathToUrl("javascript:alert(1)"), "javascript%3Aalert%281%29");
  const struct {
    std::string bytes;
    const char* extension;
  } types[] = {{kPng, "png"},
               {kJpeg, "jpg"},
               {"GIF89a...", "gif"},
               {"BM" + std::string(20, '\0'), "bmp"},
               {std::string("\xD7\xCD\xC6\x9A", 4) + "wmf", "wmf"},
               {"<svg xmlns=\"...\"/>", "svg"},
               {"plain text", "bin"}};
  for (const auto& t : types) EXPECT_STREQ(SniffItemType(t.bytes).Extension, t.extension) << t.bytes;
}

// Every picture item of the corpus's HWP 5.0 documents and HWPX packages
// reads, and its bytes are of a kind the outputs know.
TEST(Items, Corpus) {
  const fs::path corpus(KORVIX_CORPUS_DIR);
  std::error_code ec;
  if (!fs::is_directory(corpus / "hwp5", ec)) GTEST_SKIP() << "corpus not present at " << corpus;
  int read = 0, known = 0;
  for (const char* folder : {"hwp5", "hwpx", "hwpml"}) {
    for (const auto& entry : fs::directory_iterator(corpus / folder)) {
      const fs::path path = entry.path();
      if (!fs::exists(path.string() + ".expected.txt")) continue;
      std::vector<std::string> names;
      if (std::string(folder) == "hwp5") {
        std::ifstream streams(path.string() + ".streams");
        for (std::string line; std::getline(streams, line);)
          if (line.starts_with("BinData/")) names.push_back(line.substr(0, line.find('\t')));
      } else if (std::string(folder) == "hwpml") {
        const std::string text = fixtures::ReadFileBytes(path);
        for (size_t at = text.find("<BINDATA "); at != std::string::npos;
             at = text.find("<BINDATA ", at + 1)) {
          const size_t id = text.find("Id=\"", at);
          if (id != std::string::npos) names.push_back(text.substr(id + 4, text.find('"', id + 4) - id - 4));
        }
      } else {
        TFileStream file(path.string(), TFileMode::OpenRead);
        TVirtualLayer_ZIP zip(&file);
        if (!zip.Initialize()) continue;
        for (const std::string& name : zip.EntryPaths())
          if (name.starts_with("/BinData/")) names.push_back(name.substr(1));
      }
      THwpItems items(path.string());
      for (const std::string& name : names) {
        std::string bytes;
        SCOPED_TRACE(path.filename().string() + " " + name);
        ASSERT_NO_THROW(EXPECT_TRUE(items.Read(name, bytes)));
        ++read;
        std::string extension = name.substr(name.rfind('.') + 1);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::string(folder) == "hwpml" || extension == "jpg" || extension == "jpeg" ||
            extension == "png" || extension == "gif" || extension == "bmp") {
          EXPECT_STRNE(SniffItemType(bytes).Extension, "bin");
          ++known;
        }
      }
    }
  }
  EXPECT_GT(read, 0);
  std::cout << "items read: " << read << ", pictures of a known type: " << known << "\n";
}

}  // namespace
}  // namespace korvix
