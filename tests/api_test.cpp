// The library interface korvix/korvix.h: documents from paths and memory,
// the error kinds, detection by content, the structure through a handler and
// the outputs, and compound-file sessions that commit by rename or leave the
// original alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "korvix/korvix.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

namespace {

namespace fs = std::filesystem;
using namespace korvix::fixtures;
using korvix::CompoundFile;
using korvix::ErrorKind;

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvix-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An HWP 5.0 document of two paragraphs, its text and its path.
  std::string Document(const std::string& name = "doc.hwp") {
    THwp5Document d;
    d.flags = kHwpFlagCompressed;
    d.docInfo = HwpDocInfo(1);
    d.sections[0] = HwpParagraph(u"첫 문단") + HwpParagraph(u"second");
    const fs::path path = dir_ / name;
    WriteFileBytes(path, BuildHwp5(d));
    return path.string();
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }

  template <typename F>
  static ErrorKind KindOf(F&& f, std::string* message = nullptr) {
    try {
      f();
    } catch (const korvix::Error& e) {
      if (message) *message = e.what();
      return e.Kind();
    }
    ADD_FAILURE() << "no korvix::Error";
    return ErrorKind::Document;
  }

  fs::path dir_;
};

TEST_F(Api, DocumentsFromPathsAndMemoryAgree) {
  const std::string path = Document();
  const korvix::Document fromPath = korvix::ExtractText(path);
  EXPECT_EQ(fromPath.format, "hwp5");
  EXPECT_EQ(fromPath.text, "첫 문단\r\nsecond");
  const std::string bytes = ReadFileBytes(path);
  const korvix::Document fromMemory = korvix::ExtractTextFromMemory(bytes.data(), bytes.size());
  EXPECT_EQ(fromMemory.format, fromPath.format);
  EXPECT_EQ(fromMemory.text, fromPath.text);
  EXPECT_EQ(korvix::DetectFormat(path), "hwp5");
  EXPECT_EQ(korvix::DetectFormatFromMemory(bytes.data(), bytes.size()), "hwp5");
}

// The events as a handler sees them, as one line each.
struct TLog : korvix::DocumentHandler {
  std::vector<std::string> events;
  std::string text;  // the open paragraph's
  void BeginDocument(const std::string& format) override { events.push_back("document " + format); }
  void BeginSection() override { events.push_back("section"); }
  void BeginParagraph(const korvix::ParagraphInfo&) override { text.clear(); }
  void Text(std::string_view utf8) override { text += utf8; }
  void EndParagraph() override { events.push_back("paragraph " + text); }
  void EndDocument() override { events.push_back("end"); }
};

TEST_F(Api, StructureThroughAHandlerAndAsJson) {
  const std::string path = Document();
  TLog log;
  EXPECT_EQ(korvix::Parse(path, log), "hwp5");
  // The paragraphs are the text's, whatever else a reader reports around them.
  std::vector<std::string> paragraphs;
  for (const std::string& e : log.events)
    if (e.rfind("paragraph ", 0) == 0) paragraphs.push_back(e.substr(10));
  EXPECT_EQ(paragraphs, (std::vector<std::string>{"첫 문단", "second"}));
  EXPECT_EQ(log.events.front(), "document hwp5");
  EXPECT_EQ(log.events.back(), "end");
  const std::string bytes = ReadFileBytes(path);
  TLog fromMemory;
  EXPECT_EQ(korvix::ParseFromMemory(bytes.data(), bytes.size(), fromMemory), "hwp5");
  EXPECT_EQ(fromMemory.events, log.events);

  // A handler's own exception passes through unchanged.
  struct TStop : korvix::DocumentHandler {
    void BeginParagraph(const korvix::ParagraphInfo&) override { throw std::out_of_range("enough"); }
  } stop;
  EXPECT_THROW(korvix::Parse(path, stop), std::out_of_range);
  EXPECT_EQ(KindOf([&] { korvix::Parse((dir_ / "missing.hwp").string(), log); }), ErrorKind::NotFound);

  // Outputs: the text is ExtractText's; the JSON is one model with the same paragraphs.
  const korvix::Conversion text = korvix::Convert(path, korvix::Output::Text);
  EXPECT_EQ(text.format, "hwp5");
  EXPECT_EQ(text.output, korvix::ExtractText(path).text);
  const korvix::Conversion json = korvix::Convert(path, korvix::Output::Json);
  EXPECT_EQ(json.format, "hwp5");
  ASSERT_EQ(json.output.back(), '\n');
  const nlohmann::json model = nlohmann::json::parse(json.output);
  EXPECT_EQ(model["format"], "hwp5");
  std::vector<std::string> texts;
  for (const auto& block : model["sections"][0]["blocks"])
    if (block["type"] == "paragraph") texts.push_back(block["text"]);
  EXPECT_EQ(texts, paragraphs);
  EXPECT_EQ(korvix::ConvertFromMemory(bytes.data(), bytes.size(), korvix::Output::Json).output, json.output);
  std::string message;
  EXPECT_EQ(KindOf([&] { korvix::ConvertFromMemory("short", 5, korvix::Output::Json); }, &message),
            ErrorKind::Document);
  EXPECT_EQ(message, "Read Error");
}

TEST_F(Api, ErrorKindsAndMessages) {
  std::string message;
  EXPECT_EQ(KindOf([&] { korvix::ExtractText((dir_ / "missing.hwp").string()); }, &message),
            ErrorKind::NotFound);
  EXPECT_EQ(message, "No such file");
  EXPECT_EQ(KindOf([&] { korvix::ExtractText(dir_.string()); }, &message), ErrorKind::IsDirectory);
  EXPECT_EQ(message, "Is a directory");
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(KindOf([&] { korvix::DetectFormat(fifo); }), ErrorKind::NotRegularFile);
  EXPECT_EQ(KindOf([&] { korvix::ExtractTextFromMemory("short", 5); }, &message), ErrorKind::Document);
  EXPECT_EQ(message, "Read Error");
  const std::string garbage(100, 'x');
  EXPECT_EQ(KindOf([&] { korvix::ExtractTextFromMemory(garbage.data(), garbage.size()); }, &message),
            ErrorKind::Document);
  EXPECT_EQ(message, "Bad File");
  EXPECT_EQ(KindOf([&] { korvix::ExtractTextFromMemory(nullptr, 0); }, &message), ErrorKind::Document);
  EXPECT_EQ(message, "Read Error");
}

TEST_F(Api, ProtectedPackagesNeedTheirPassword) {
  THwpxPackage package;
  package.sections = {HwpxSection(HwpxPara("secret text"))};
  package.password = "pw";
  const std::string bytes = BuildHwpx(package);
  std::string message;
  EXPECT_EQ(KindOf([&] { korvix::ExtractTextFromMemory(bytes.data(), bytes.size()); }, &message),
            ErrorKind::ProtectedFile);
  EXPECT_EQ(message, "Cannot work with protected file.");
  korvix::ReadOptions wrong;
  wrong.password = "wrong";
  EXPECT_EQ(KindOf([&] { korvix::ExtractTextFromMemory(bytes.data(), bytes.size(), wrong); }, &message),
            ErrorKind::ProtectedFile);
  EXPECT_EQ(message, "Wrong password");
  korvix::ReadOptions right;
  right.password = "pw";
  const korvix::Document document = korvix::ExtractTextFromMemory(bytes.data(), bytes.size(), right);
  EXPECT_EQ(document.format, "hwpx");
  EXPECT_EQ(document.text, "secret text");
  EXPECT_EQ(korvix::DetectFormatFromMemory(bytes.data(), bytes.size()), "hwpx");
}

TEST_F(Api, DetectionNeedsTheFormatsOwnMarks) {
  THwp5Document noHeader;
  noHeader.docInfo = HwpDocInfo(1);
  noHeader.omitFileHeader = true;
  THwp5Document otherHeader = noHeader;
  otherHeader.omitFileHeader = false;
  otherHeader.fileHeader = HwpFileHeader(0, 256, std::string_view("Some Other File\0", 16));
  const std::string zipNoMimetype = std::string("PK\3\4") + std::string(60, '\0');
  // The HWP 3.0 signature's text without the bytes that follow it: the HWP
  // 3.0 reader declines such a file, so it is no HWP 3.0 document.
  const std::string hwp3TextOnly = std::string("HWP Document File V3.00") + std::string(60, ' ');
  for (const std::string& bytes :
       {BuildHwp5(noHeader), BuildHwp5(otherHeader), zipNoMimetype, hwp3TextOnly, std::string()})
    EXPECT_EQ(korvix::DetectFormatFromMemory(bytes.data(), bytes.size()), "");
}

TEST_F(Api, CompoundFileCommitsByRenameAndDiscards) {
  const std::string path = Document();
  const std::string original = ReadFileBytes(path);
  const std::string big(100000, 'b');
  {
    CompoundFile cf(path, CompoundFile::Mode::ReadWrite);
    cf.Write("/BodyText/New", "small", 5);
    cf.Write("Big", big.data(), big.size());
    EXPECT_TRUE(cf.Modified());
    EXPECT_EQ(cf.Read("/Big"), big);
    EXPECT_EQ(ReadFileBytes(path), original);  // nothing reaches the file before Commit
    EXPECT_EQ(KindOf([&] { cf.Write("/Missing/X", "1", 1); }), ErrorKind::NotFound);
    EXPECT_EQ(KindOf([&] { cf.Write("/BodyText", "1", 1); }), ErrorKind::IsDirectory);
    EXPECT_EQ(KindOf([&] { cf.Write("/" + std::string(32, 'n'), "1", 1); }), ErrorKind::InvalidArgument);
    cf.Commit();
    EXPECT_TRUE(cf.IsClosed());
    EXPECT_EQ(KindOf([&] { cf.Read("/Big"); }), ErrorKind::Closed);
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"doc.hwp"});
  const std::string committed = ReadFileBytes(path);
  {
    CompoundFile cf(path);
    EXPECT_EQ(cf.Read("BodyText/New"), "small");
    EXPECT_EQ(cf.Read("/Big"), big);
    std::vector<std::string> streams;
    for (const auto& s : cf.Walk()) streams.push_back(s.path);
    EXPECT_EQ(streams, (std::vector<std::string>{"/Big", "/BodyText/New", "/BodyText/Section0", "/DocInfo",
                                                 "/FileHeader"}));
    EXPECT_EQ(KindOf([&] { cf.Write("/Big", "x", 1); }), ErrorKind::InvalidArgument);
    EXPECT_EQ(KindOf([&] { cf.List("/Big"); }), ErrorKind::NotDirectory);
    EXPECT_EQ(KindOf([&] { cf.Read("/Nope"); }), ErrorKind::NotFound);
  }
  EXPECT_EQ(korvix::ExtractText(path).text, "첫 문단\r\nsecond");
  {
    CompoundFile dropped(path, CompoundFile::Mode::ReadWrite);
    dropped.Write("/Big", "x", 1);
    CompoundFile discarded(path, CompoundFile::Mode::ReadWrite);
    discarded.Write("/Big", "y", 1);
    discarded.Discard();
  }
  EXPECT_EQ(ReadFileBytes(path), committed);
  EXPECT_EQ(Entries(), std::vector<std::string>{"doc.hwp"});
}

TEST_F(Api, WalkIsBoundedOnHostileDirectories) {
  // 300 storages, each inside the previous one: listed level by level, but a
  // walk stops with an error instead of building ever longer paths.
  const fs::path deep = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / "cfb" /
                        "storages-nested-300-deep";
  CompoundFile cf(deep.string());
  EXPECT_FALSE(cf.List("/").empty());
  std::string message;
  EXPECT_EQ(KindOf([&] { cf.Walk(); }, &message), ErrorKind::Document);
  EXPECT_EQ(message, "Storages nested too deeply");
}

TEST_F(Api, CompoundFileRefusesWhatIsNoContainer) {
  std::string message;
  WriteFileBytes(dir_ / "plain.txt", std::string(1000, 'x'));
  EXPECT_EQ(KindOf([&] { CompoundFile((dir_ / "plain.txt").string()); }, &message), ErrorKind::Document);
  EXPECT_EQ(message, "Not a compound file");
  EXPECT_EQ(KindOf([&] { CompoundFile((dir_ / "none").string()); }), ErrorKind::NotFound);
  EXPECT_EQ(KindOf([&] { CompoundFile(dir_.string()); }), ErrorKind::IsDirectory);
}

}  // namespace
