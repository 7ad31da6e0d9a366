// The HWP 5.0 reader's structure events: what each kind of record becomes,
// where it is placed, the metadata, links, and hostile record sequences
// (events stay balanced, the text stays what the text output gives).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_hwp5struct.h"
#include "render/text.h"
#include "support/hwp5_builder.h"

namespace korvix {
namespace {

using namespace fixtures;

// The events as one line per block, nested by indentation: "P" paragraphs
// (with h=heading, s=style, their text, links as [url|text]), "T rows x
// cols", "C row,col span rows x cols (H for a header cell)", containers by
// name and number, images, equations.
class TTrace final : public TDocumentSink {
 public:
  void Metadata(const TMetadata& m) override {
    const auto put = [&](const char* key, const std::optional<std::string>& value) {
      if (value) out += std::string(key) + "=" + *value + "\n";
    };
    put("title", m.Title);
    put("subject", m.Subject);
    put("author", m.Author);
    put("keywords", m.Keywords);
    put("comments", m.Comments);
    put("last_saved_by", m.LastSavedBy);
    put("created", m.Created);
    put("modified", m.Modified);
    put("format_version", m.FormatVersion);
    if (m.Sections) out += "sections=" + std::to_string(*m.Sections) + "\n";
    if (m.Encrypted) out += std::string("encrypted=") + (*m.Encrypted ? "1" : "0") + "\n";
    if (m.Distribution) out += std::string("distribution=") + (*m.Distribution ? "1" : "0") + "\n";
  }
  void BeginSection() override { Line("S"), ++depth_; }
  void EndSection() override { --depth_; }
  void BeginParagraph(const TParagraphInfo& info) override {
    text_ = info.Continuation ? "P+" : "P";
    if (info.Heading) text_ += " h=" + std::to_string(info.Heading);
    if (!info.Style.empty()) text_ += " s=" + info.Style;
    text_ += ":";
  }
  void Text(const char16_t* units, size_t count) override {
    text_ += Utf16ToUtf8(std::u16string_view(units, count));
  }
  void BeginLink(std::string_view url) override { text_ += "[" + std::string(url) + "|"; }
  void EndLink() override { text_ += "]"; }
  void EndParagraph() override { Line(text_); }
  void BeginTable(const TTableInfo& t) override {
    Line("T " + std::to_string(t.Rows) + "x" + std::to_string(t.Cols));
    ++depth_;
  }
  void BeginCell(const TCellInfo& c) override {
    Line("C " + std::to_string(c.Row) + "," + std::to_string(c.Col) + " " + std::to_string(c.RowSpan) + "x" +
         std::to_string(c.ColSpan) + (c.Header ? " H" : ""));
    ++depth_;
  }
  void EndCell() override { --depth_; }
  void EndTable() override { --depth_; }
  void BeginContainer(const TContainerInfo& c) override {
    Line(std::string(ContainerKindName(c.Kind)) + (c.Number ? " " + std::to_string(c.Number) : ""));
    ++depth_;
  }
  void EndContainer() override { --depth_; }
  void Image(std::string_view name, std::string_view type) override {
    Line("image " + std::string(name) + " " + std::string(type));
  }
  void Equation(std::u16string_view script) override { Line("equation " + Utf16ToUtf8(script)); }

  std::string out;

 private:
  void Line(const std::string& line) { out += std::string(2 * depth_, ' ') + line + "\n"; }
  int depth_ = 0;
  std::string text_;
};

THwpCell Cell(uint16_t row, uint16_t col, uint16_t rowSpan, uint16_t colSpan,
              std::vector<std::u16string> paragraphs, bool header = false, std::string extra = {}) {
  THwpCell cell;
  cell.row = row, cell.col = col, cell.rowSpan = rowSpan, cell.colSpan = colSpan;
  cell.header = header;
  cell.paragraphs = std::move(paragraphs);
  cell.extra = std::move(extra);
  return cell;
}

THwp5Document Document(std::map<int, std::string> sections, std::string docInfoExtra = {},
                       uint32_t flags = 0) {
  THwp5Document document;
  document.flags = flags;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(sections.size())) + docInfoExtra;
  document.sections = std::move(sections);
  return document;
}

struct TOutcome {
  std::string trace;      // the events (without metadata unless asked)
  bool balanced = false;  // the checker saw every structure closed
  std::u16string text;    // the events through the text output
  std::u16string loaded;  // LoadHwpText's text
};

TOutcome Read(const std::string& bytes, int threads = 1, bool metadata = false) {
  TOutcome outcome;
  TTrace trace;
  struct TTee final : TDocumentSink {
    TDocumentSink& a;
    TDocumentSink& b;
    bool metadata;
    TTee(TDocumentSink& x, TDocumentSink& y, bool m) : a(x), b(y), metadata(m) {}
    void BeginDocument(THwpFormat f) override { a.BeginDocument(f), b.BeginDocument(f); }
    void Metadata(const TMetadata& m) override {
      if (metadata) a.Metadata(m);
    }
    void BeginSection() override { a.BeginSection(), b.BeginSection(); }
    void EndSection() override { a.EndSection(), b.EndSection(); }
    void BeginParagraph(const TParagraphInfo& i) override { a.BeginParagraph(i), b.BeginParagraph(i); }
    void Text(const char16_t* u, size_t n) override { a.Text(u, n), b.Text(u, n); }
    void BeginLink(std::string_view url) override { a.BeginLink(url); }
    void EndLink() override { a.EndLink(); }
    void EndParagraph() override { a.EndParagraph(), b.EndParagraph(); }
    void BeginTable(const TTableInfo& t) override { a.BeginTable(t); }
    void BeginCell(const TCellInfo& c) override { a.BeginCell(c); }
    void EndCell() override { a.EndCell(); }
    void EndTable() override { a.EndTable(); }
    void BeginContainer(const TContainerInfo& c) override { a.BeginContainer(c); }
    void EndContainer() override { a.EndContainer(); }
    void Image(std::string_view n, std::string_view m) override { a.Image(n, m); }
    void Equation(std::u16string_view s) override { a.Equation(s); }
  };
  TStringSink sink(outcome.text);
  TTextRender render(sink);
  TTee tee(trace, render, metadata);
  TEventChecker checker(&tee);
  TMemoryStream stream(bytes);
  TLoadOptions options;
  options.Threads = threads;
  LoadHwpDocument(stream, checker, options);
  outcome.balanced = checker.Finished();
  outcome.trace = trace.out;
  TMemoryStream again(bytes);
  TStringSink loaded(outcome.loaded);
  LoadHwpDocument(again, loaded, options);
  return outcome;
}

// ---- what the records become

TEST(Hwp5Structure, EveryKindOfBlockInPlace) {
  THwpTable table;
  table.rows = 2;
  table.cols = 2;
  table.repeatHeader = true;
  table.caption = {u"Table 1"};
  table.cells = {Cell(0, 0, 1, 2, {u"head"}, true), Cell(1, 0, 1, 1, {u"a", u"b"}),
                 Cell(1, 1, 1, 1, {u"c"}, true, HwpTableParagraph({u"inner"}, HwpCellLevel(0)))};
  // Shapes 0, 1: no heading; 2: outline level 1; 3: level 9 (past 1..7);
  // 4: level 6 in the properties alone.
  const std::string docInfo = HwpParaShapeRecord(0, 0) + HwpParaShapeRecord(0, 0) + HwpParaShapeRecord(1, 1) +
                              HwpParaShapeRecord(1, 6, 9) + HwpParaShapeRecord(1, 6) +
                              HwpStyleRecord(u"Normal") + HwpStyleRecord(u"", u"Outline 2") +
                              HwpBinDataRecord(1, u"png");
  const std::string section = HwpParagraph(u"Title", 0, 2, 1) + HwpParagraph(u"deep", 0, 3, 0) +
                              HwpParagraph(u"seven", 0, 4, 0) + HwpTableParagraph(table, 0, u"before ") +
                              HwpListControlParagraph(u"note here", "fn  ", {u"the note"}, 3) +
                              HwpListControlParagraph(u"", "head", {u"top"}) +
                              HwpListControlParagraph(u"", "tcmt", {u"hidden"}) +
                              HwpTextBoxParagraph({u"boxed"}) + HwpPictureParagraph(1) +
                              HwpEquationParagraph(u"x over y") + HwpParagraph(u"end");
  const TOutcome got = Read(BuildHwp5(Document({{0, section}}, docInfo)));
  EXPECT_TRUE(got.balanced);
  EXPECT_EQ(got.text, got.loaded);
  EXPECT_EQ(got.trace,
            "S\n"
            "  P h=2 s=Outline 2:Title\n"
            "  P s=Normal:deep\n"
            "  P h=7 s=Normal:seven\n"
            "  P s=Normal:before \n"
            "  T 2x2\n"
            "    caption\n"
            "      P s=Normal:Table 1\n"
            "    C 0,0 1x2 H\n"
            "      P s=Normal:head\n"
            "    C 1,0 1x1\n"
            "      P s=Normal:a\n"
            "      P s=Normal:b\n"
            "    C 1,1 1x1 H\n"
            "      P s=Normal:c\n"
            "      P s=Normal:\n"
            "      T 1x1\n"
            "        C 0,0 1x1\n"
            "          P s=Normal:inner\n"
            "  P s=Normal:note here\n"
            "  footnote 3\n"
            "    P s=Normal:the note\n"
            "  P s=Normal:\n"
            "  header\n"
            "    P s=Normal:top\n"
            "  P s=Normal:\n"
            "  comment\n"
            "    P s=Normal:hidden\n"
            "  P s=Normal:\n"
            "  textbox\n"
            "    P s=Normal:boxed\n"
            "  P s=Normal:\n"
            "  image BIN0001.png image/png\n"
            "  P s=Normal:\n"
            "  equation x over y\n"
            "  P s=Normal:end\n");
}

TEST(Hwp5Structure, HeaderCellsNeedTheTablesRepeatFlag) {
  THwpTable table;
  table.cells = {Cell(0, 0, 1, 1, {u"x"}, true)};
  const TOutcome got = Read(BuildHwp5(Document({{0, HwpTableParagraph(table)}})));
  EXPECT_EQ(got.trace, "S\n  P:\n  T 1x1\n    C 0,0 1x1\n      P:x\n");
}

TEST(Hwp5Structure, MetadataFromTheSummaryInformation) {
  // 2010-07-02T03:36:13Z and 2024-02-29T23:59:59Z as FILETIME.
  const std::string summary =
      HwpSummaryInformation({{2, u"제목"}, {4, u"author"}, {5, u""}, {8, u"editor"}},
                            {{12, 129225153735400000ull}, {13, 133537247990000000ull}, {11, 0}});
  THwp5Document document = Document({{0, HwpParagraph(u"a")}, {1, HwpParagraph(u"b")}});
  document.extraStreams.push_back({kHwpSummaryStream, summary});
  const TOutcome got = Read(BuildHwp5(document), 1, true);
  EXPECT_EQ(got.trace,
            "title=제목\nauthor=author\nlast_saved_by=editor\ncreated=2010-07-02T03:36:13Z\n"
            "modified=2024-02-29T23:59:59Z\nformat_version=5.0.3.0\nsections=2\nencrypted=0\ndistribution=0\n"
            "S\n  P:a\nS\n  P:b\n");
  // Without the stream, or with one that is no property set: the header's facts only.
  for (const std::string& bytes : {std::string(), std::string(100, 'x'), summary.substr(0, 60)}) {
    THwp5Document plain = Document({{0, HwpParagraph(u"a")}});
    if (!bytes.empty()) plain.extraStreams.push_back({kHwpSummaryStream, bytes});
    EXPECT_EQ(Read(BuildHwp5(plain), 1, true).trace,
              "format_version=5.0.3.0\nsections=1\nencrypted=0\ndistribution=0\nS\n  P:a\n");
  }
}

TEST(Hwp5Structure, HyperlinkFields) {
  struct TCase {
    const char* name;
    std::string records;
    const char* trace;
  };
  const std::vector<TCase> cases = {
      {"escapes removed, the rest of the command dropped",
       HwpLinkParagraph(u"see ", u"here", u".", u"http\\://a.kr/x\\?q=1\\;2;1;0;0;"),
       "S\n  P:see [http://a.kr/x?q=1;2|here].\n"},
      {"no control header: no link", HwpLinkParagraph(u"a", u"b", u"c", u"", 0, false), "S\n  P:abc\n"},
      {"a field inside the link",
       HwpParagraph(HwpControlChar(3, "%hlk") + u"x" + HwpControlChar(3, "%clk") + u"y" +
                    HwpControlChar(4, "%clk") + u"z" + HwpControlChar(4, "%hlk") + u"w") +
           HwpCtrlHeader("%hlk", 1, std::string("\0\0\0\0\0\x03\0u\0r\0l\0", 13)) +
           HwpCtrlHeader("%clk", 1, std::string(8, '\0')),
       "S\n  P:[url|xyz]w\n"},
      // The link's control header follows the picture's records: the
      // picture waits for the paragraph.
      {"target after an object",
       HwpParagraph(HwpControlChar(11, "gso ") + HwpControlChar(3, "%hlk") + u"t" +
                    HwpControlChar(4, "%hlk")) +
           HwpPictureControl(7) + HwpCtrlHeader("%hlk", 1, std::string("\0\0\0\0\0\x01\0u\0", 9)),
       "S\n  P:[u|t]\n  image  \n"},
  };
  for (const TCase& c : cases) {
    const TOutcome got = Read(BuildHwp5(Document({{0, c.records}})));
    EXPECT_EQ(got.trace, c.trace) << c.name;
    EXPECT_TRUE(got.balanced) << c.name;
    EXPECT_EQ(got.text, got.loaded) << c.name;
  }
}

TEST(Hwp5Structure, SectionsReadInParallelGiveTheSameEvents) {
  std::map<int, std::string> sections;
  for (int s = 0; s < 6; ++s) {
    std::string records;
    for (int p = 0; p < 300; ++p) {
      THwpTable table;
      table.caption = {u"cap"};
      table.cells = {Cell(0, 0, 1, 1, {u"cell " + Utf8ToUtf16(std::to_string(p))})};
      records += HwpParagraph(std::u16string(100, u'가')) + HwpTableParagraph(table) +
                 HwpLinkParagraph(u"", u"l", u"", u"u;") + HwpPictureParagraph(1);
    }
    sections[s] = records;
  }
  const std::string bytes = BuildHwp5(Document(sections, HwpBinDataRecord(1, u"jpg"), kHwpFlagCompressed));
  const TOutcome one = Read(bytes, 1);
  EXPECT_TRUE(one.balanced);
  EXPECT_EQ(one.text, one.loaded);
  for (int threads : {2, 4}) {
    const TOutcome many = Read(bytes, threads);
    EXPECT_TRUE(many.trace == one.trace) << threads << " threads";
    EXPECT_EQ(many.text, one.text);
  }
}

// ---- hostile records

TEST(Hwp5Structure, CellsAsStoredZeroSpansAsOne) {
  THwpTable table;
  table.rows = 2;
  table.cols = 2;
  table.cells = {Cell(5, 9, 0, 0, {u"outside"}), Cell(0, 0, 3, 3, {u"big"}), Cell(0, 0, 1, 1, {u"again"})};
  const TOutcome got = Read(BuildHwp5(Document({{0, HwpTableParagraph(table)}})));
  EXPECT_EQ(got.trace,
            "S\n  P:\n  T 2x2\n    C 5,9 1x1\n      P:outside\n    C 0,0 3x3\n      P:big\n"
            "    C 0,0 1x1\n      P:again\n");
}

// Tables nested far past the bound (500 deep): the structures stop at the bound, their
// paragraphs do not; a table without a grid record, a caption and nothing
// else, text outside any paragraph header, a paragraph directly under a
// table: events stay balanced and the text is the text output's.
TEST(Hwp5Structure, HostileNestingStaysBalanced) {
  std::string nested = HwpParagraph(u"core");
  // Each table takes two levels of the 10 bits a record has.
  for (int depth = 500; depth-- > 0;) {
    THwpTable table;
    table.cells = {Cell(0, 0, 1, 1, {u"d"}, false, nested)};
    nested = HwpTableParagraph(table, static_cast<uint16_t>(2 * depth));
  }
  THwpTable gridless;
  gridless.omitTableRecord = true;
  gridless.caption = {u"caption only"};
  gridless.cells = {Cell(0, 0, 1, 1, {u"cell"})};
  const std::vector<std::string> cases = {
      nested,
      HwpTableParagraph(gridless),
      HwpRecord(kHwpTagParaText, 0, Utf16Le(u"loose")) + HwpParagraph(u"x"),
      HwpParagraph(u"p") + HwpCtrlHeader("tbl ", 1) + HwpParagraph(u"under the table", 2) +
          HwpRecord(kHwpTagParaText, 2, Utf16Le(u"more")),
      HwpParagraph(u"p") + HwpCtrlHeader("tbl ", 1) + HwpRecord(kHwpTagTable, 2, std::string(8, '\x01')) +
          HwpParagraph(u"after the grid", 2) + HwpListHeader(2, 1) + HwpParagraph(u"late cell", 2),
      HwpParagraph(u"p") + HwpRecord(kHwpTagListHeader, 1, "") + HwpParagraph(u"in a list", 1) +
          HwpParagraph(u"nested", 2),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TOutcome got = Read(BuildHwp5(Document({{0, cases[i]}})));
    EXPECT_TRUE(got.balanced) << i;
    EXPECT_EQ(got.text, got.loaded) << i;
  }
  // 64 tables open at most.
  const std::string trace = Read(BuildHwp5(Document({{0, nested}}))).trace;
  size_t deepest = 0;
  for (size_t at = 0; (at = trace.find("T 1x1", at)) != std::string::npos; ++at) {
    const size_t line = trace.rfind('\n', at) + 1;
    deepest = std::max(deepest, at - line);
  }
  EXPECT_EQ(deepest, 2 + 4 * 63u);
}

// Random record soups of the tags the walk acts on, at random levels: the
// events are always balanced and give the text output's text, on one thread
// and on several.
TEST(Hwp5Structure, RandomRecordsStayBalanced) {
  std::mt19937 random(21);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  const std::vector<std::string> pieces = {
      HwpRecord(kHwpTagParaHeader, 0, std::string(22, '\0')),
      HwpRecord(kHwpTagParaText, 0,
                Utf16Le(u"t" + HwpControlChar(3, "%hlk") + u"L" + HwpControlChar(4, "%hlk"))),
      HwpRecord(kHwpTagParaText, 0, Utf16Le(u"plain")),
      HwpCtrlHeader("tbl ", 0),
      HwpCtrlHeader("gso ", 0),
      HwpCtrlHeader("fn  ", 0),
      HwpCtrlHeader("secd", 0),
      HwpCtrlHeader("eqed", 0),
      HwpCtrlHeader("%hlk", 0, std::string("\0\0\0\0\0\x01\0u\0", 9)),
      HwpListHeader(0, 1, 1u << 18, std::string(16, '\x01')),
      HwpRecord(kHwpTagTable, 0, std::string(12, '\x02')),
      HwpRecord(kHwpTagShapeComponent, 0, std::string(8, '\0')),
      HwpRecord(kHwpTagShapePicture, 0, std::string(80, '\0')),
      HwpRecord(kHwpTagEquationEdit, 0, std::string("\0\0\0\0\x02\0x\0y\0", 10)),
  };
  for (int round = 0; round < 300; ++round) {
    std::map<int, std::string> sections;
    for (int s = 0; s < 3; ++s) {
      std::string records;
      int level = 0;
      for (int r = 0; r < 200; ++r) {
        std::string piece = pieces[pick(pieces.size())];
        // Mostly one level deeper or the same, now and then back out.
        level = pick(8) == 0 ? static_cast<int>(pick(3))
                             : std::clamp(level + static_cast<int>(pick(3)) - 1, 0, 12);
        // Set the level bits (10..19) of the piece's header.
        piece[1] = static_cast<char>((piece[1] & 0x03) | ((level & 0x3F) << 2));
        piece[2] = static_cast<char>((piece[2] & 0xF0) | ((level >> 6) & 0x0F));
        records += piece;
      }
      sections[s] = records;
    }
    const std::string bytes = BuildHwp5(Document(sections));
    const TOutcome one = Read(bytes, 1);
    ASSERT_TRUE(one.balanced) << round;
    ASSERT_EQ(one.text, one.loaded) << round;
    ASSERT_TRUE(Read(bytes, 3).trace == one.trace) << round;
  }
}

// ---- the pieces

TEST(Hwp5Structure, FiletimesLinksAndMediaTypes) {
  EXPECT_EQ(FiletimeToIso8601(0), "");
  EXPECT_EQ(FiletimeToIso8601(116444736000000000ull), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FiletimeToIso8601(1), "1601-01-01T00:00:00Z");
  EXPECT_EQ(FiletimeToIso8601(133537247990000000ull), "2024-02-29T23:59:59Z");
  EXPECT_EQ(FiletimeToIso8601(~0ull), "");

  const auto target = [](std::u16string_view command) {
    std::string payload(5, '\0');
    payload += static_cast<char>(command.size()), payload += '\0';
    payload += Utf16Le(command);
    return HyperlinkTarget(TByteReader(payload.data(), payload.size()));
  };
  EXPECT_EQ(target(u"http\\://x.kr;1;0;0;"), "http://x.kr");
  EXPECT_EQ(target(u"http://x.kr"), "http://x.kr");
  EXPECT_EQ(target(u"a\\\\b\\"), "a\\b\\");
  EXPECT_EQ(target(u";rest"), "");
  EXPECT_EQ(HyperlinkTarget(TByteReader("\0\0", 2)), "");

  EXPECT_EQ(MediaTypeOfName("BIN0001.JPG"), "image/jpeg");
  EXPECT_EQ(MediaTypeOfName("BIN0002.OLE"), "");
  EXPECT_EQ(MediaTypeOfName("noext"), "");
  const std::string png = "\x89PNG\r\n\x1a\n....";
  EXPECT_EQ(MediaTypeOfBytes({reinterpret_cast<const uint8_t*>(png.data()), png.size()}), "image/png");
  EXPECT_EQ(MediaTypeOfBytes({}), "");
}

TEST(Hwp5Structure, BinItemNamesFollowTheContainer) {
  THwp5DocInfo info;
  for (const std::string& record :
       {HwpBinDataRecord(1, u"jpg"), HwpBinDataRecord(0x2A, u"PNG"), HwpBinDataRecord(3, u"")}) {
    TByteReader reader(record.data() + 4, record.size() - 4);
    info.Add(kHwpTagBinData, reader);
  }
  info.NameBinItems({"BIN0001.JPG", "BIN002A.PNG"});
  ASSERT_EQ(info.binItems.size(), 3u);
  EXPECT_EQ(info.binItems[0].name, "BIN0001.JPG");
  EXPECT_EQ(info.binItems[0].mediaType, "image/jpeg");
  EXPECT_EQ(info.binItems[1].name, "BIN002A.PNG");
  EXPECT_EQ(info.binItems[2].name, "BIN0003");
  EXPECT_EQ(info.binItems[2].mediaType, "");
}

}  // namespace
}  // namespace korvix
