// The structure an HWP 3.0 document reports: where each control's content
// stands among the paragraphs, the kinds of boxes, pictures and notes, the
// grid derived from the cells' rectangles, the metadata, and hostile tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"

namespace korvix {
namespace {

using namespace fixtures;

// The events as one line: P"text" (P+ for a continuation), T<rows>x<cols>{
// cells }, C<row>,<col>,<rowspan>,<colspan>{ blocks }, [kind#number blocks],
// I(name,type), E(script).
class TLog final : public TDocumentSink {
 public:
  void Metadata(const TMetadata& m) override { metadata = m; }
  void BeginParagraph(const TParagraphInfo& info) override {
    Add(info.Continuation ? "P+\"" : "P\"");
    text_.clear();
  }
  void Text(const char16_t* units, size_t count) override { text_.append(units, count); }
  void EndParagraph() override { log += Utf16ToUtf8(text_) + "\""; }
  void BeginTable(const TTableInfo& t) override {
    Add("T" + std::to_string(t.Rows) + "x" + std::to_string(t.Cols) + "{");
  }
  void EndTable() override { log += "}"; }
  void BeginCell(const TCellInfo& c) override {
    Add("C" + std::to_string(c.Row) + "," + std::to_string(c.Col) + "," + std::to_string(c.RowSpan) + "," +
        std::to_string(c.ColSpan) + "{");
  }
  void EndCell() override { log += "}"; }
  void BeginContainer(const TContainerInfo& c) override {
    Add(std::string("[") + ContainerKindName(c.Kind) + (c.Number ? "#" + std::to_string(c.Number) : ""));
  }
  void EndContainer() override { log += "]"; }
  void Image(std::string_view name, std::string_view type) override {
    Add("I(" + std::string(name) + "," + std::string(type) + ")");
  }
  void Equation(std::u16string_view script) override {
    Add("E(" + Utf16ToUtf8(std::u16string(script)) + ")");
  }

  std::string log;
  TMetadata metadata;

 private:
  void Add(const std::string& token) {
    if (!log.empty() && log.back() != '{') log += " ";
    log += token;
  }
  std::u16string text_;
};

// The events of a document, checked for their nesting; "error: MESSAGE" when
// the load fails.
std::string Events(const std::string& bytes, TMetadata* metadata = nullptr) {
  TMemoryStream stream(bytes);
  TLog log;
  TEventChecker checker(&log);
  THWPFile3 reader;
  try {
    if (!reader.LoadFromStream(stream, checker)) return "declined";
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
  EXPECT_TRUE(checker.Finished());
  if (metadata) *metadata = log.metadata;
  return log.log;
}

std::string Events(Hwp3List body) {
  Hwp3Document doc;
  doc.body = std::move(body);
  return Events(BuildHwp3(doc));
}

std::vector<Hwp3Element> Concat(std::vector<std::vector<Hwp3Element>> parts) {
  std::vector<Hwp3Element> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Hwp3Paragraph Between(std::vector<Hwp3Element> controls) {
  return Hwp3Para(Concat({Hwp3Chars(u"x"), std::move(controls), Hwp3Chars(u"y")}));
}

Hwp3Element Box(uint16_t kind, std::vector<Hwp3List> lists, Hwp3List caption = {}) {
  Hwp3Element e = Hwp3Table(std::move(lists), std::move(caption));
  e.boxKind = kind;
  return e;
}

Hwp3Element Picture(uint8_t kind, std::string name, Hwp3List caption) {
  Hwp3Element e = Hwp3WithList(11, std::move(caption));
  e.pictureKind = kind;
  e.pictureName = std::move(name);
  return e;
}

Hwp3Element Note(uint16_t kind, uint16_t number, Hwp3List list) {
  Hwp3Element e = Hwp3WithList(17, std::move(list));
  e.noteKind = kind;
  e.noteNumber = number;
  return e;
}

Hwp3Element HeaderFooter(uint8_t which, Hwp3List list) {
  Hwp3Element e = Hwp3WithList(16, std::move(list));
  e.headerFooter = which;
  return e;
}

const Hwp3Paragraph kEmpty = Hwp3Para({Hwp3Control(13)});

// A control's content follows the part of its paragraph before it; the text
// after it continues the paragraph.
TEST(Hwp3Structure, ControlContentStandsBetweenThePartsOfItsParagraph) {
  struct Case {
    const char* name;
    Hwp3Paragraph paragraph;
    std::string events;
  };
  const Case cases[] = {
      {"table and caption",
       Between({Hwp3Table({{Hwp3Para(u"c1")}, {Hwp3Para(u"c2"), Hwp3Para(u"c3")}}, {Hwp3Para(u"f")})}),
       R"(P"x" T1x2{C0,0,1,1{P"c1"} C0,1,1,1{P"c2" P"c3"}} [caption P"f"] P+"y")"},
      {"empty caption: its paragraph stays, with no container",
       Between({Hwp3Table({{Hwp3Para(u"c")}}, {kEmpty})}), R"(P"x" T1x1{C0,0,1,1{P"c"}} P"" P+"y")"},
      {"caption whose text comes in its second paragraph",
       Between({Hwp3Table({{}}, {kEmpty, Hwp3Para(u"f")})}),
       R"(P"x" T1x1{C0,0,1,1{}} [caption P"" P"f"] P+"y")"},
      {"caption that holds a table",
       Between({Hwp3Table({{}}, {Hwp3Para(Concat({{Hwp3Table({{Hwp3Para(u"in")}})}, Hwp3Chars(u"q")}))})}),
       R"(P"x" T1x1{C0,0,1,1{}} [caption P"" T1x1{C0,0,1,1{P"in"}} P+"q"] P+"y")"},
      {"text box", Between({Box(kHwp3BoxTextBox, {{Hwp3Para(u"in")}}, {kEmpty})}),
       R"(P"x" [textbox P"in"] P"" P+"y")"},
      {"button", Between({Box(kHwp3BoxButton, {{Hwp3Para(u"ok")}})}), R"(P"x" [textbox P"ok"] P+"y")"},
      {"equation: its script after the script's paragraphs",
       Between({Box(kHwp3BoxEquation, {{Hwp3Para(u"a over b"), Hwp3Para(u"c")}})}),
       "P\"x\" P\"a over b\" P\"c\" E(a over b\nc) P+\"y\""},
      {"embedded picture", Between({Picture(kHwp3PictureEmbedded, "E$$00000.JPG", {Hwp3Para(u"cap")})}),
       R"(P"x" I(E$$00000.JPG,image/jpeg) [caption P"cap"] P+"y")"},
      {"linked picture", Between({Picture(kHwp3PictureLinked, "C:\\IMG\\A.Gif", {})}),
       R"(P"x" I(C:\IMG\A.Gif,image/gif) P+"y")"},
      {"picture of an unknown type", Between({Picture(kHwp3PictureEmbedded, "E$$00001.XYZ", {})}),
       R"(P"x" I(E$$00001.XYZ,) P+"y")"},
      {"drawing and OLE object: no picture file",
       Between({Picture(kHwp3PictureDrawing, "", {Hwp3Para(u"d")}), Picture(kHwp3PictureOle, "0.OOO", {})}),
       R"(P"x" [caption P"d"] P+"y")"},
      {"hidden comment", Between({Hwp3WithList(15, {Hwp3Para(u"c")})}), R"(P"x" [comment P"c"] P+"y")"},
      {"header and footer", Between({HeaderFooter(0, {Hwp3Para(u"h")}), HeaderFooter(1, {Hwp3Para(u"f")})}),
       R"(P"x" [header P"h"] [footer P"f"] P+"y")"},
      {"footnote and endnote", Between({Note(0, 3, {Hwp3Para(u"n")}), Note(1, 7, {Hwp3Para(u"e")})}),
       R"(P"x" [footnote#3 P"n"] [endnote#7 P"e"] P+"y")"},
      {"control at the paragraph's start", Hwp3Para(Concat({{Hwp3WithList(15, {})}, Hwp3Chars(u"y")})),
       R"(P"" [comment] P+"y")"},
      {"no text after the control: no continuation",
       Hwp3Para({Hwp3Char('x'), Hwp3WithList(15, {Hwp3Para(u"c")}), Hwp3Control(6), Hwp3Control(13)}),
       R"(P"x" [comment P"c"])"},
      {"a tab continues the paragraph", Hwp3Para({Hwp3Char('x'), Hwp3WithList(15, {}), Hwp3Control(9)}),
       "P\"x\" [comment] P+\"\t\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Events({c.paragraph, Hwp3Para(u"z")}), c.events + R"( P"z")") << c.name;
}

// The grid from the cells' rectangles: lines at the leading edges and the far
// edge, edges up to 3 units apart as one, far edges to the nearest line.
TEST(Hwp3Structure, GridFromTheCellsRectangles) {
  struct Case {
    const char* name;
    std::vector<Hwp3CellRect> cells;
    std::string events;
  };
  const Case cases[] = {
      {"two by two",
       {{0, 0, 100, 50}, {100, 0, 100, 50}, {0, 50, 100, 50}, {100, 50, 100, 50}},
       "T2x2{C0,0,1,1{} C0,1,1,1{} C1,0,1,1{} C1,1,1,1{}}"},
      {"merged across",
       {{0, 0, 200, 50}, {0, 50, 100, 50}, {100, 50, 100, 50}},
       "T2x2{C0,0,1,2{} C1,0,1,1{} C1,1,1,1{}}"},
      {"merged down, stored out of order",
       {{100, 50, 100, 50}, {0, 0, 100, 100}, {100, 0, 100, 50}},
       "T2x2{C1,1,1,1{} C0,0,2,1{} C0,1,1,1{}}"},
      {"edges 1 to 3 units apart are one",
       {{0, 0, 101, 50}, {103, 0, 97, 50}, {0, 50, 102, 51}, {100, 52, 99, 49}},
       "T2x2{C0,0,1,1{} C0,1,1,1{} C1,0,1,1{} C1,1,1,1{}}"},
      {"edges 4 units apart are two",
       {{0, 0, 100, 50}, {100, 0, 100, 50}, {0, 50, 104, 50}, {104, 50, 96, 50}},
       "T2x3{C0,0,1,1{} C0,1,1,2{} C1,0,1,2{} C1,2,1,1{}}"},
      {"a cell short of a line reaches it, over the hole below it",
       {{0, 0, 100, 100}, {100, 0, 100, 40}, {100, 50, 100, 50}},
       "T2x2{C0,0,2,1{} C0,1,1,1{} C1,1,1,1{}}"},
      {"zero-size cells",
       {{0, 0, 0, 0}, {0, 0, 100, 100}, {500, 500, 0, 0}},
       "T2x2{C0,0,1,1{} C0,0,1,1{} C1,1,1,1{}}"},
      {"overlapping cells", {{0, 0, 100, 100}, {50, 50, 100, 100}}, "T2x2{C0,0,2,2{} C1,1,1,1{}}"},
      {"largest coordinates", {{0, 0, 1, 1}, {65535, 65535, 65535, 65535}}, "T2x2{C0,0,1,1{} C1,1,1,1{}}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Events({Hwp3Para({Hwp3Grid(c.cells)})}), "P\"\" " + c.events) << c.name;
}

TEST(Hwp3Structure, MetadataFromTheSummary) {
  Hwp3Document doc;
  doc.summary = {u"제목", u"", u"저자", u"", u"k1", u"", u"", u"c2", u"c3"};
  doc.encrypted = true;
  TMetadata m;
  Events(BuildHwp3(doc), &m);
  EXPECT_EQ(m.Title, "제목");
  EXPECT_FALSE(m.Subject.has_value());
  EXPECT_EQ(m.Author, "저자");
  EXPECT_FALSE(m.Created.has_value());
  EXPECT_EQ(m.Keywords, "k1");
  EXPECT_EQ(m.Comments, "c2\nc3");
  EXPECT_EQ(m.FormatVersion, "3.0");
  EXPECT_EQ(m.Sections, 1);
  EXPECT_EQ(m.Encrypted, true);

  // The date as the word processor writes it.
  const std::pair<std::u16string, std::optional<std::string>> dates[] = {
      {u"1996년 5월 20일 월요일, 13시 38분", "1996-05-20T13:38:00"},
      {u"1999년 9월 8일 수요일, 4시 46분", "1999-09-08T04:46:00"},
      {u"2011년 12월 28일 수요일 오후 11:29:17", "2011-12-28T23:29:17"},
      {u"2019년 4월 20일 토요일 오전 12:05:09", "2019-04-20T00:05:09"},
      {u"2003년 10월 17일", "2003-10-17"},
      {u"2003년 10월 17일 금요일 점심", "2003-10-17"},
      {u"1999년 13월 1일", std::nullopt},
      {u"어제", std::nullopt},
  };
  for (const auto& [date, iso] : dates) {
    doc.summary[3] = date;
    Events(BuildHwp3(doc), &m);
    EXPECT_EQ(m.Created, iso) << Utf16ToUtf8(date);
  }
  doc = {};
  Events(BuildHwp3(doc), &m);
  EXPECT_FALSE(m.Title.has_value());
  EXPECT_EQ(m.Encrypted, false);
}

// A table of 65535 cells, the most a record count holds, at scattered and
// extreme positions: every cell is reported inside the grid, in order.
TEST(Hwp3Structure, LargestTableWithScatteredCells) {
  std::vector<Hwp3CellRect> cells(65535);
  uint32_t state = 1;
  for (Hwp3CellRect& cell : cells) {
    state = state * 1103515245u + 12345u;
    cell = {static_cast<uint16_t>(state >> 16), static_cast<uint16_t>(state >> 3),
            static_cast<uint16_t>(state % 7 == 0 ? 65535 : state % 300), static_cast<uint16_t>(state % 5)};
  }
  Hwp3Document doc;
  doc.body = {Hwp3Para({Hwp3Grid(cells)})};
  struct TCheck final : TDocumentSink {
    void Text(const char16_t*, size_t) override {}
    void BeginTable(const TTableInfo& t) override { table = t; }
    void BeginCell(const TCellInfo& c) override {
      ++count;
      inside &= c.Row + c.RowSpan <= table.Rows && c.Col + c.ColSpan <= table.Cols;
    }
    TTableInfo table;
    size_t count = 0;
    bool inside = true;
  } check;
  TEventChecker checker(&check);
  TMemoryStream stream(BuildHwp3(doc));
  THWPFile3 reader;
  ASSERT_TRUE(reader.LoadFromStream(stream, checker));
  EXPECT_TRUE(checker.Finished());
  EXPECT_EQ(check.count, cells.size());
  EXPECT_TRUE(check.inside);

  // 65535 cells declared, the lists of only three present: the load runs
  // into the end of the data.
  Hwp3Element declared = Hwp3Grid({{0, 0, 10, 10}, {10, 0, 10, 10}, {20, 0, 10, 10}});
  declared.cellCount = 65535;
  EXPECT_EQ(Events({Hwp3Para({declared})}), std::string("error: ") + kReadError);
}

// An equation's script is bounded (its paragraphs keep all their text), so
// that gathering it never holds a document's text.
TEST(Hwp3Structure, EquationScriptIsBounded) {
  const std::u16string line(60000, u'a');
  Hwp3Document doc;
  doc.body = {Hwp3Para({Box(kHwp3BoxEquation, {{Hwp3Para(line), Hwp3Para(line)}})})};
  struct TScript final : TDocumentSink {
    void Text(const char16_t*, size_t count) override { units += count; }
    void Equation(std::u16string_view s) override { script = s; }
    size_t units = 0;
    std::u16string script;
  } sink;
  TMemoryStream stream(BuildHwp3(doc));
  THWPFile3 reader;
  ASSERT_TRUE(reader.LoadFromStream(stream, sink));
  EXPECT_EQ(sink.units, 2 * line.size());
  EXPECT_EQ(sink.script, line + u"\n" + line.substr(0, 65536 - line.size() - 1));
}

// Tables in cells of tables, depth deep counting the body's list; written
// flat, as the file lays them out.
std::string NestedTables(int depth) {
  Hwp3Document doc;
  std::string body;
  AppendHwp3Tables(body, doc.fontCounts, doc.styleCount);
  Hwp3Element table = Hwp3Grid({{0, 0, 10, 10}});
  table.lists.clear();  // the lists follow as the next levels
  table.cellCount = 1;
  for (int level = 1; level < depth; ++level) AppendHwp3Paragraph(body, Hwp3Para({Hwp3Char('a'), table}));
  AppendHwp3Paragraph(body, Hwp3Para(u"deep"));
  for (int level = 1; level < depth; ++level) {
    AppendHwp3ListEnd(body);  // the cell's list
    AppendHwp3ListEnd(body);  // the caption's
  }
  AppendHwp3ListEnd(body);
  return Hwp3File(doc, body);
}

TEST(Hwp3Structure, NestedTablesAreBoundedAndBalanced) {
  std::string expected;
  for (int level = 1; level < kMaxNestingDepth; ++level) expected += "P\"a\" T1x1{C0,0,1,1{";
  expected += "P\"deep\"";
  for (int level = 1; level < kMaxNestingDepth; ++level) expected += "}}";
  EXPECT_EQ(Events(NestedTables(kMaxNestingDepth)), expected);
  EXPECT_EQ(Events(NestedTables(kMaxNestingDepth + 1)), std::string("error: ") + kNestedTooDeeply);
  EXPECT_EQ(Events(NestedTables(5000)), std::string("error: ") + kNestedTooDeeply);
}

}  // namespace
}  // namespace korvix
