#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_pool.h"
#include "support/cfb_writer.h"
#include "support/deflate_bombs.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

using namespace fixtures;

std::string U8(const std::u16string& text) { return Utf16ToUtf8(text); }

// Text of one section's records, fed straight into the reader's buffer.
std::string SectionText(const std::string& records) {
  THWPFile5 reader;
  reader.SectionData().Write(records.data(), static_cast<int32_t>(records.size()));
  return U8(reader.ReadSectionText());
}

int SectionCount(const std::string& records) {
  THWPFile5 reader;
  reader.DocInfoData().Write(records.data(), static_cast<int32_t>(records.size()));
  return reader.ReadSectionCount();
}

// Loads a document through LoadHwpText; returns the text as UTF-8, or
// "error: MESSAGE".
std::string Load(const std::string& bytes) {
  const TTempDir dir("korvix-hwp5");
  const std::string path = dir.File("test.hwp", bytes);
  std::u16string text;
  try {
    LoadHwpText(path, text);
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
  return U8(text);
}

std::string Load(const THwp5Document& document) { return Load(BuildHwp5(document)); }

THwp5Document Document(uint32_t flags, int count, std::map<int, std::string> sections) {
  THwp5Document document;
  document.flags = flags;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(count));
  document.sections = std::move(sections);
  return document;
}

// ---- paragraph text and the record walk ----

struct ControlCase {
  char16_t code;
  bool eightUnits;
  const char* output;
};

TEST(Hwp5Text, EveryControlCharacterByTable) {
  std::vector<ControlCase> cases;
  for (char16_t c : {0, 10, 13, 25, 26, 27, 28, 29}) cases.push_back({c, false, ""});
  cases.push_back({24, false, "-"});
  cases.push_back({30, false, " "});
  cases.push_back({31, false, " "});
  cases.push_back({9, true, "\t"});
  for (char16_t c : {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) {
    cases.push_back({c, true, ""});
  }
  ASSERT_EQ(cases.size(), 32u);
  for (const ControlCase& c : cases) {
    std::u16string text = u"A";
    if (c.eightUnits) {
      text += Control8(c.code);
    } else {
      text.push_back(c.code);
    }
    text += u"BC";
    EXPECT_EQ(SectionText(HwpParagraph(text)), std::string("A") + c.output + "BC") << "code " << int(c.code);
  }
}

TEST(Hwp5Text, UnitsFromSpaceUpPassUnchangedSurrogatesIncluded) {
  const std::u16string text = u"\u0020\u007f\uac00\uffff\U0001F600\U00020000";
  THWPFile5 reader;
  const std::string records = HwpParagraph(text);
  reader.SectionData().Write(records.data(), static_cast<int32_t>(records.size()));
  EXPECT_EQ(reader.ReadSectionText(), text);
}

TEST(Hwp5Text, LineBreakInsideParagraphJoinsTheLetters) {
  EXPECT_EQ(SectionText(HwpParagraph(u"A\nB")), "AB");
}

TEST(Hwp5Text, ParagraphSeparatorsAndEmptyParagraphs) {
  struct Case {
    std::vector<std::u16string> paragraphs;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{u"A", u"B", u"", u"C"}, "A\r\nB\r\n\r\nC"},
      {{u"", u"", u"A"}, "A"},          // empty paragraphs at the start leave no trace
      {{u"A", u"", u""}, "A\r\n\r\n"},  // trailing empty paragraphs do
      {{u"\r", u"A\r"}, "A"},           // a paragraph of only its end mark counts as empty
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::string records;
    for (const auto& p : c.paragraphs) records += HwpParagraph(p);
    EXPECT_EQ(SectionText(records), c.expected);
  }
}

TEST(Hwp5Text, NestedParagraphsContributeWhereTheyStand) {
  const std::string records =
      HwpParagraph(u"before") + HwpTableParagraph({u"c1", u"c2"}) + HwpParagraph(u"after");
  EXPECT_EQ(SectionText(records), "before\r\n\r\nc1\r\nc2\r\nafter");
}

TEST(Hwp5Text, LongSizeFormTakesTheFollowingFourBytes) {
  // A short payload in the long form, then a payload too large for 12 bits.
  const std::string big(5000, 'x');
  const std::string records = HwpRecord(kHwpTagParaHeader, 0, "", true) +
                              HwpRecord(kHwpTagParaText, 1, Utf16Le(u"AB"), true) + HwpRecord(0x50, 1, big) +
                              HwpParagraph(u"C");
  EXPECT_EQ(SectionText(records), "AB\r\nC");
}

TEST(Hwp5Text, OddPayloadSizeNeverReadsIntoTheNextRecord) {
  // A text record of 5 bytes: two units and a stray byte, then a paragraph.
  std::string text = Utf16Le(u"AB") + "Z";
  const std::string records = HwpRecord(kHwpTagParaText, 0, text) + HwpParagraph(u"C");
  EXPECT_EQ(SectionText(records), "AB\r\nC");
  // An eight-unit control cut short by its payload: the rest is not taken
  // from the following record header.
  const std::string cut = Utf16Le(u"A\t");
  EXPECT_EQ(SectionText(HwpRecord(kHwpTagParaText, 0, cut) + HwpParagraph(u"C")), "A\t\r\nC");
}

TEST(Hwp5Text, RecordsCutOffOrOversizedEndTheWalk) {
  const std::string good = HwpParagraph(u"A");
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {"three header bytes", std::string("\x43\x00\x20", 3)},
      {"long form without its size",
       HwpRecordClaiming(kHwpTagParaText, 0, 0xFFF, "").substr(0, 4) + "\x01\x02"},
      {"payload past the end", HwpRecordClaiming(kHwpTagParaText, 0, 100, Utf16Le(u"XYZ"))},
      {"claims 2^31 bytes", HwpRecordClaiming(kHwpTagParaText, 0, 0x80000000u, HwpParagraph(u"X"))},
      {"claims 2^32-1 bytes", HwpRecordClaiming(kHwpTagParaHeader, 0, 0xFFFFFFFFu, HwpParagraph(u"X"))},
      {"paragraph header past the end", HwpRecordClaiming(kHwpTagParaHeader, 0, 40, "abc")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SectionText(good + c.tail), "A") << c.name;
  }
}

TEST(Hwp5Text, SectionCountFromDocumentProperties) {
  struct Case {
    const char* name;
    std::string records;
    int expected;
  };
  const std::vector<Case> cases = {
      {"first record", HwpDocInfo(7), 7},
      {"after other records",
       HwpRecord(0x15, 0, "abcdef") + HwpRecord(0x11, 0, std::string(5000, 'q')) + HwpDocInfo(3), 3},
      {"largest", HwpDocInfo(65535), 65535},
      {"none", HwpRecord(0x11, 0, "abcd"), 0},
      {"empty stream", "", 0},
      {"properties record too short", HwpRecord(kHwpTagDocumentProperties, 0, "x") + HwpDocInfo(5), 0},
      {"properties cut off", HwpRecordClaiming(kHwpTagDocumentProperties, 0, 26, "\x05\x00"), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SectionCount(c.records), c.expected) << c.name;
}

// ---- whole documents ----

TEST(Hwp5Document, CompressedAndNotGiveTheSameText) {
  const std::map<int, std::string> sections = {
      {0, HwpParagraph(u"첫 문단") + HwpParagraph(u"second")},
      {1, HwpParagraph(u"third") + HwpTableParagraph({u"cell"})},
  };
  for (uint32_t flags : {0u, kHwpFlagCompressed}) {
    EXPECT_EQ(Load(Document(flags, 2, sections)), "첫 문단\r\nsecond\r\nthird\r\n\r\ncell") << flags;
  }
}

TEST(Hwp5Document, CompressedStreamEndings) {
  // The producer's ending reads as a length of 262143 when taken for a trailer.
  const std::string sync = HwpCompress(HwpParagraph(u"x"), TTrailer::kSyncFlush);
  ASSERT_GE(sync.size(), 6u);
  EXPECT_EQ(sync.substr(sync.size() - 6), std::string("\x00\x00\xff\xff\x03\x00", 6));

  const std::map<int, std::string> sections = {
      {0, HwpParagraph(u"A") + HwpParagraph(std::u16string(200000, u'b'))}, {1, HwpParagraph(u"C")}};
  const std::string expected = "A\r\n" + std::string(200000, 'b') + "\r\nC";
  for (TTrailer trailer : {TTrailer::kLength, TTrailer::kNone, TTrailer::kSyncFlush}) {
    THwp5Document document = Document(kHwpFlagCompressed, 2, sections);
    document.trailer = trailer;
    EXPECT_EQ(Load(document), expected) << static_cast<int>(trailer);
  }
}

TEST(Hwp5Document, SectionLoop) {
  struct Case {
    const char* name;
    int count;
    bool docInfo;
    std::map<int, std::string> sections;
    const char* expected;
  };
  const std::string a = HwpParagraph(u"A"), b = HwpParagraph(u"B"), c = HwpParagraph(u"C");
  const std::vector<Case> cases = {
      {"count 0 still reads section 0", 0, true, {{0, a}, {1, b}}, "A"},
      {"no DocInfo reads section 0", 0, false, {{0, a}, {1, b}}, "A"},
      {"missing middle section adds nothing", 3, true, {{0, a}, {2, c}}, "A\r\nC"},
      {"missing section 0", 2, true, {{1, b}}, "B"},
      {"beyond the count not read", 2, true, {{0, a}, {1, b}, {2, c}}, "A\r\nB"},
      {"empty section after text still separates", 3, true, {{0, a}, {1, ""}, {2, c}}, "A\r\n\r\nC"},
      {"empty first section leaves no trace", 2, true, {{0, ""}, {1, b}}, "B"},
      {"large count without streams", 65535, true, {{0, a}, {1, b}}, "A\r\nB"},
      {"sections numbered past ten", 12, true, {{0, a}, {11, c}}, "A\r\nC"},
  };
  for (const Case& cs : cases) {
    THwp5Document document = Document(0, cs.count, cs.sections);
    if (!cs.docInfo) document.docInfo.reset();
    EXPECT_EQ(Load(document), cs.expected) << cs.name;
  }
}

TEST(Hwp5Document, DocInfoWithoutPropertiesRecord) {
  THwp5Document document = Document(0, 0, {{0, HwpParagraph(u"A")}, {1, HwpParagraph(u"B")}});
  document.docInfo = HwpRecord(0x11, 0, "abcd");
  EXPECT_EQ(Load(document), "A");
}

TEST(Hwp5Document, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    THwp5Document document;
    const char* expected;
  };
  auto with = [](auto change) {
    THwp5Document d = Document(0, 1, {{0, HwpParagraph(u"A")}});
    change(d);
    return d;
  };
  const std::vector<Case> cases = {
      {"no FileHeader", with([](THwp5Document& d) { d.omitFileHeader = true; }), "error: Bad File"},
      {"short FileHeader", with([](THwp5Document& d) { d.fileHeader = HwpFileHeader(0, 255); }),
       "error: Read Error"},
      {"short header with bad signature",
       with([](THwp5Document& d) { d.fileHeader = HwpFileHeader(kHwpFlagProtected, 100, "Not a document"); }),
       "error: Read Error"},
      {"18th signature byte not zero",
       with([](THwp5Document& d) { d.fileHeader = HwpFileHeader(0, 256, "HWP Document File!"); }),
       "error: Bad Header"},
      {"bad signature before protection", with([](THwp5Document& d) {
         d.fileHeader = HwpFileHeader(kHwpFlagProtected, 256, "HWP Document Filf");
       }),
       "error: Bad Header"},
      {"protected", with([](THwp5Document& d) { d.flags = kHwpFlagProtected; }),
       "error: Cannot work with protected file."},
      {"protected and compressed",
       with([](THwp5Document& d) { d.flags = kHwpFlagProtected | kHwpFlagCompressed; }),
       "error: Cannot work with protected file."},
      {"protected with broken streams", with([](THwp5Document& d) {
         d.flags = kHwpFlagProtected | kHwpFlagCompressed;
         d.trailer = TTrailer::kNone;
         d.sections[0] = "not deflate";
       }),
       "error: Cannot work with protected file."},
      {"longer FileHeader", with([](THwp5Document& d) { d.fileHeader = HwpFileHeader(0, 1000); }), "A"},
      {"other flag bits ignored", with([](THwp5Document& d) { d.fileHeader = HwpFileHeader(0xFFFFFFFCu); }),
       "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.document), c.expected) << c.name;
}

TEST(Hwp5Document, CompressedStreamFaultsAreRaised) {
  THwp5Document document = Document(kHwpFlagCompressed, 1, {{0, HwpParagraph(u"A")}});
  // Undecodable section stream: the document cannot be read.
  THwp5Document broken = document;
  broken.flags = 0;  // store the streams as they are, then mark the header compressed
  broken.fileHeader = HwpFileHeader(kHwpFlagCompressed);
  broken.docInfo = HwpCompress(HwpDocInfo(1));
  broken.sections = {{0, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)}};
  EXPECT_EQ(Load(broken), "error: data error");
}

TEST(Hwp5Document, SectionsAreOpenedInOrderSoTheFirstFaultIsReported) {
  // Section 0 holds damaged deflate data. Section 1 sits in the mini stream
  // with a mini chain that loops on itself and a size larger than the whole
  // mini stream, which the layer reports as soon as the stream is opened.
  auto build = [](const std::string& section0) {
    std::vector<CfbStream> streams = {
        {"FileHeader", HwpFileHeader(kHwpFlagCompressed)},
        {"DocInfo", HwpCompress(HwpDocInfo(2))},
        {"BodyText/Section0", section0},
        {"BodyText/Section1", HwpCompress(HwpParagraph(u"B"))},
    };
    CfbImage image = BuildCfbImage(streams);
    const CfbEntryInfo& entry = image.entries.at("BodyText/Section1");
    image.PatchU32(image.MiniFatEntryOffset(entry.chain[0]), entry.chain[0]);
    image.PatchU32(image.EntryOffset(entry.index) + cfbdir::kSize, 4000);
    return image.bytes;
  };
  const std::string badDeflate = std::string(8, '\xff') + std::string("\x00\x00\x00\x01", 4);
  // Alone, section 1 fails in the layer with its own message.
  EXPECT_EQ(Load(build(HwpCompress(HwpParagraph(u"A")))), "error: Damaged stream");
  EXPECT_EQ(Load(build(badDeflate)), "error: data error");
}

TEST(Hwp5Document, FlagsReadFromTheHeader) {
  THWPFile5 reader;
  EXPECT_FALSE(reader.IsCompressed());
  EXPECT_FALSE(reader.IsProtected());
  const TTempDir dir("korvix-hwp5");
  const std::string path =
      dir.File("test.hwp", BuildHwp5(Document(kHwpFlagCompressed, 1, {{0, HwpParagraph(u"A")}})));
  ASSERT_TRUE(reader.LoadFromFile(path));
  EXPECT_TRUE(reader.IsCompressed());
  EXPECT_FALSE(reader.IsProtected());
  EXPECT_EQ(U8(reader.Text()), "A");
}

TEST(Hwp5Document, LoadFromStreamReadsInMemoryBytes) {
  TMemoryStream stream(BuildHwp5(Document(0, 2, {{0, HwpParagraph(u"A")}, {1, HwpParagraph(u"B")}})));
  THWPFile5 reader;
  ASSERT_TRUE(reader.LoadFromStream(stream));
  EXPECT_EQ(U8(reader.Text()), "A\r\nB");
  // A second load starts afresh.
  TMemoryStream other(BuildHwp5(Document(0, 1, {{0, HwpParagraph(u"C")}})));
  ASSERT_TRUE(reader.LoadFromStream(other));
  EXPECT_EQ(U8(reader.Text()), "C");
}

TEST(Hwp5Document, MissingFileOrDirectoryIsDeclined) {
  THWPFile5 reader;
  EXPECT_FALSE(reader.LoadFromFile("/nonexistent/korvix/none.hwp"));
  EXPECT_FALSE(reader.LoadFromFile(std::filesystem::temp_directory_path().string()));
}

TEST(Hwp5Document, ReadingLeavesTheFileUnchanged) {
  const std::string bytes = BuildHwp5(Document(kHwpFlagCompressed, 1, {{0, HwpParagraph(u"A")}}));
  const TTempDir dir("korvix-hwp5");
  const std::string path = dir.File("test.hwp", bytes);
  THWPFile5 reader;
  ASSERT_TRUE(reader.LoadFromFile(path));
  EXPECT_EQ(ReadFileBytes(path), bytes);
}

// ---- the loader ----

TEST(Hwp5Loader, Outcomes) {
  std::u16string text = u"stale";
  LoadHwpText("/nonexistent/korvix/none.hwp", text);
  EXPECT_EQ(text, u"");
  text = u"stale";
  LoadHwpText(std::filesystem::temp_directory_path().string(), text);
  EXPECT_EQ(text, u"");

  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  Hwp3Document hwp3;
  hwp3.body = {Hwp3Para(u"three"), Hwp3Para(u"lines")};
  std::string hwp3Broken = BuildHwp3(hwp3);
  hwp3Broken.resize(Hwp3BodyOffset(hwp3) + 10);  // body cut off in its font tables
  const std::vector<Case> cases = {
      {"under 30 bytes", std::string(29, 'x'), "error: Read Error"},
      {"under 30 bytes of a compound file",
       BuildHwp5(Document(0, 1, {{0, HwpParagraph(u"A")}})).substr(0, 29), "error: Read Error"},
      {"HWP 3.0 document", BuildHwp3(hwp3), "three\rlines"},
      {"HWP 3.0 error is not handed to HWP 5.0", hwp3Broken, "error: Read Error"},
      {"HWP 5.0 document", BuildHwp5(Document(kHwpFlagCompressed, 1, {{0, HwpParagraph(u"A")}})), "A"},
      {"empty file", "", "error: Read Error"},
      {"not a compound file", std::string(4096, 'z'), "error: Bad File"},
      {"compound file without FileHeader", BuildCfb({{"Other", "data"}}), "error: Bad File"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.bytes), c.expected) << c.name;
}

// ---- streaming and parallel sections ----

// The outcome of one load through a sink with the given thread count: the
// text delivered, then "error: MESSAGE" when the load raised.
std::string StreamLoad(const std::string& bytes, int threads) {
  TMemoryStream stream(bytes);
  THWPFile5 reader;
  reader.SetThreads(threads);
  TPieces sink;
  try {
    reader.LoadFromStream(stream, sink);
  } catch (const Exception& e) {
    return U8(sink.text) + "|error: " + e.what();
  }
  EXPECT_TRUE(reader.Text().empty()) << "a sink load gathers nothing itself";
  return U8(sink.text);
}

// Sections of many shapes: empty, missing, tables, long runs, some larger
// than the read-ahead grace so that later ones finish first.
std::map<int, std::string> ManySections(int count) {
  std::map<int, std::string> sections;
  for (int i = 0; i < count; ++i) {
    if (i % 7 == 3) continue;  // missing
    std::string records;
    if (i % 5 != 1) {
      const int paragraphs = i % 4 == 0 ? 2000 : 3;
      for (int p = 0; p < paragraphs; ++p) {
        records +=
            HwpParagraph(u"s" + Utf8ToUtf16(std::to_string(i)) + u" p" + Utf8ToUtf16(std::to_string(p)) +
                         std::u16string(p % 3 == 0 ? 300 : 10, u'가'));
      }
      if (i % 3 == 0) records += HwpTableParagraph({u"c1", u"", u"c3"});
    }
    sections[i] = records;
  }
  return sections;
}

TEST(Hwp5Parallel, SectionsInParallelGiveTheSequentialText) {
  for (uint32_t flags : {0u, kHwpFlagCompressed}) {
    SCOPED_TRACE(flags);
    const std::string bytes = BuildHwp5(Document(flags, 40, ManySections(40)));
    const std::string sequential = StreamLoad(bytes, 1);
    EXPECT_EQ(sequential, Load(bytes));
    for (int threads : {2, 3, 8}) EXPECT_EQ(StreamLoad(bytes, threads), sequential) << threads << " threads";
  }
}

TEST(Hwp5Parallel, SinkReceivesSectionsAsTheyComeInBoundedPieces) {
  const std::string bytes = BuildHwp5(Document(kHwpFlagCompressed, 12, ManySections(12)));
  for (int threads : {1, 4}) {
    TMemoryStream stream(bytes);
    THWPFile5 reader;
    reader.SetThreads(threads);
    TPieces sink;
    reader.LoadFromStream(stream, sink);
    EXPECT_EQ(U8(sink.text), Load(bytes));
    EXPECT_GT(sink.pieces, 10u);
    // No piece is more than one section's text.
    EXPECT_LT(sink.largest, sink.text.size() / 3);
  }
}

// A section is walked as it inflates, in pieces of 128 KiB: every record
// split by a piece's end (in its header, its long size or its payload), and
// every ending of the walk, gives what the walk over the whole buffer gives.
TEST(Hwp5Parallel, RecordsSplitAcrossDecodedPiecesReadAsWhole) {
  constexpr size_t kPiece = 131072;
  const std::vector<std::string> tails = {
      HwpParagraph(u"after"),
      HwpRecord(kHwpTagParaText, 0, Utf16Le(u"long form"), true) + HwpParagraph(u"C"),
      HwpRecord(kHwpTagParaText, 0, Utf16Le(std::u16string(150000, u'w'))) + HwpParagraph(u"D"),
      HwpRecordClaiming(kHwpTagParaText, 0, 0x80000000u, HwpParagraph(u"X")),
      HwpRecordClaiming(kHwpTagParaText, 0, 100, Utf16Le(u"XYZ")),
      std::string("\x43\x00\x20", 3),
  };
  for (size_t split = 0; split < 12; ++split) {
    for (size_t t = 0; t < tails.size(); ++t) {
      // A skipped record that ends `split` bytes before the piece boundary.
      const std::string head = HwpParagraph(u"head");
      const size_t filler = kPiece - split - head.size() - 8;
      const std::string records = head + HwpRecord(0x50, 0, std::string(filler, 'f'), true) + tails[t];
      const std::string expected = SectionText(records);
      for (uint32_t flags : {0u, kHwpFlagCompressed}) {
        EXPECT_EQ(Load(Document(flags, 1, {{0, records}})), expected) << "split " << split << " tail " << t;
      }
    }
  }
}

// A section inflated on a second thread beside its walk (the threshold
// lowered to every stream) gives exactly what one thread gives: the text to a
// gathering string and to a sink, the events, and the same error after the
// same text, for good, cut-off, faulty and oversized sections.
TEST(Hwp5Pipelined, InflatingBesideTheWalkChangesNothing) {
  if (UsableCores() < 2) GTEST_SKIP() << "one usable core: sections are never inflated beside the walk";
  std::string big;
  for (int p = 0; p < 3000; ++p) big += HwpParagraph(u"문단 " + Utf8ToUtf16(std::to_string(p)) + u" text");
  const std::string packed = HwpCompress(big);
  const std::string badDeflate = std::string(8, '\xff') + std::string("\x00\x00\x00\x01", 4);
  const std::vector<std::pair<const char*, std::string>> thirds = {
      {"good", packed},
      {"cut off", packed.substr(0, packed.size() / 2)},
      {"deflate fault", badDeflate},
      {"bomb", ZeroBomb(HwpParagraph(u"bomb"), 200, "")},
  };
  // Text and events as one string each, with the error after what came before it.
  struct TTrace : TDocumentSink {
    std::string log;
    void BeginSection() override { log += "<s"; }
    void EndSection() override { log += ">"; }
    void BeginParagraph(const TParagraphInfo&) override { log += "<p"; }
    void EndParagraph() override { log += ">"; }
    void Text(const char16_t* units, size_t count) override { log += U8(std::u16string(units, count)); }
  };
  for (const auto& [name, third] : thirds) {
    SCOPED_TRACE(name);
    const std::string bytes = BuildCfb({{"FileHeader", HwpFileHeader(kHwpFlagCompressed)},
                                        {"DocInfo", HwpCompress(HwpDocInfo(3))},
                                        {"BodyText/Section0", packed},
                                        {"BodyText/Section1", packed},
                                        {"BodyText/Section2", third}});
    auto run = [&](int64_t threshold, int kind) {
      TMemoryStream stream(bytes);
      THWPFile5 reader;
      // A small document is read on one thread when the count is left to
      // the reader; 1 also keeps the inflate on the calling thread.
      reader.SetThreads(threshold == 0 ? 0 : 1);
      reader.SetPipelineThreshold(threshold);
      TPieces pieces;
      TTrace trace;
      std::string error;
      try {
        if (kind == 0) reader.LoadFromStream(stream);
        if (kind == 1) reader.LoadFromStream(stream, pieces);
        if (kind == 2) reader.LoadFromStream(stream, static_cast<TDocumentSink&>(trace));
      } catch (const Exception& e) {
        error = std::string("|error: ") + e.what();
      }
      return U8(reader.Text()) + U8(pieces.text) + trace.log + error;
    };
    for (int kind : {0, 1, 2}) EXPECT_EQ(run(0, kind), run(int64_t{1} << 40, kind)) << "kind " << kind;
  }
}

// The first failing section in document order reports, whatever finishes
// first; the sections before it are delivered, nothing after it.
TEST(Hwp5Parallel, TheFirstFailingSectionReportsAndThoseBeforeItAreDelivered) {
  const std::string badDeflate = std::string(8, '\xff') + std::string("\x00\x00\x00\x01", 4);
  // 200 MiB of zeros in a few hundred KiB: out of proportion, and slow to
  // reach, so a later, quick fault would finish first.
  const std::string bomb = ZeroBomb(HwpParagraph(u"bomb"), 200, "");
  struct TCase {
    const char* name;
    std::map<int, std::string> faults;  // section -> stored stream
    int first;                          // the section that must report
    const char* message;
  };
  const std::vector<TCase> cases = {
      {"deflate fault first", {{2, badDeflate}, {5, badDeflate}}, 2, "data error"},
      {"slow bomb before a quick fault", {{1, bomb}, {6, badDeflate}}, 1, kDecodedOutOfProportion},
      {"quick fault before a slow bomb", {{4, badDeflate}, {5, bomb}}, 4, "data error"},
      {"in section 0", {{0, badDeflate}, {3, bomb}}, 0, "data error"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CfbStream> streams = {{"FileHeader", HwpFileHeader(kHwpFlagCompressed)},
                                      {"DocInfo", HwpCompress(HwpDocInfo(8))}};
    std::u16string before;
    for (int i = 0; i < 8; ++i) {
      const std::string records = HwpParagraph(u"section " + Utf8ToUtf16(std::to_string(i)));
      const auto fault = c.faults.find(i);
      streams.push_back({"BodyText/Section" + std::to_string(i),
                         fault != c.faults.end() ? fault->second : HwpCompress(records)});
      if (i < c.first) before += (i > 0 ? u"\r\n" : u"") + (u"section " + Utf8ToUtf16(std::to_string(i)));
    }
    const std::string bytes = BuildCfb(streams);
    const std::string expected = U8(before) + "|error: " + c.message;
    for (int threads : {1, 2, 8}) EXPECT_EQ(StreamLoad(bytes, threads), expected) << threads << " threads";
  }
}

// Loads on several threads at once share the process's section threads:
// each gets its own text or its own first error, also when the loads that
// fail leave section work behind.
TEST(Hwp5Parallel, ConcurrentLoadsShareTheSectionThreads) {
  const std::string good = BuildHwp5(Document(kHwpFlagCompressed, 24, ManySections(24)));
  const std::string expected = StreamLoad(good, 1);
  std::vector<CfbStream> streams = {{"FileHeader", HwpFileHeader(kHwpFlagCompressed)},
                                    {"DocInfo", HwpCompress(HwpDocInfo(6))}};
  for (int i = 0; i < 6; ++i) {
    std::string records;
    for (int p = 0; p < 400; ++p) records += HwpParagraph(std::u16string(200, u'나'));
    streams.push_back(
        {"BodyText/Section" + std::to_string(i),
         i == 2 ? std::string(8, '\xff') + std::string("\x00\x00\x00\x01", 4) : HwpCompress(records)});
  }
  const std::string bad = BuildCfb(streams);
  const std::string badExpected = StreamLoad(bad, 1);
  ASSERT_NE(badExpected.find("|error: "), std::string::npos);
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> loads;
  for (size_t t = 0; t < outcomes.size(); ++t) {
    loads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        const bool failing = (t + round) % 3 == 0;
        const std::string got = StreamLoad(failing ? bad : good, round % 2 ? 0 : 8);
        if (got != (failing ? badExpected : expected))
          outcomes[t] = "round " + std::to_string(round) + " differs";
      }
    });
  }
  for (std::thread& load : loads) load.join();
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, "");
}

// A child made by fork has none of its parent's threads; its loads start
// threads of their own instead of waiting for threads that do not exist.
TEST(Hwp5Parallel, ForkedChildLoadsInParallel) {
  const std::string bytes = BuildHwp5(Document(kHwpFlagCompressed, 12, ManySections(12)));
  const std::string expected = StreamLoad(bytes, 1);
  ASSERT_EQ(StreamLoad(bytes, 4), expected);  // the parent's threads exist
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(30);  // a load that waits for ever fails the test instead of hanging it
    _exit(StreamLoad(bytes, 4) == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace korvix
