// HWPML documents: the shared corpus's expectations, then small documents
// built here for the encodings, the text rules, the structure events and the
// hostile cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

// ---- The corpus ----

TEST(HwpmlCorpus, EveryDocumentGivesItsExpectedResult) {
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / "hwpml";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  std::vector<fs::path> documents;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".hml") documents.push_back(entry.path());
  std::sort(documents.begin(), documents.end());
  int checked = 0;
  for (const fs::path& document : documents) {
    const fs::path expectedText = document.string() + ".expected.txt";
    const fs::path expectedError = document.string() + ".expected-error";
    std::string expected;
    if (fs::exists(expectedError)) {
      expected = "error: " + fixtures::ReadFileBytes(expectedError);
      while (expected.back() == '\n' || expected.back() == '\r') expected.pop_back();
    } else if (fs::exists(expectedText)) {
      expected = fixtures::ReadFileBytes(expectedText);
    } else {
      continue;
    }
    ++checked;
    std::string result;
    try {
      std::u16string text;
      LoadHwpText(document.string(), text);
      result = Utf16ToUtf8(text);
    } catch (const std::exception& e) {
      result = std::string("error: ") + e.what();
    }
    EXPECT_TRUE(result == expected) << document.filename() << ": got " << result.substr(0, 120);
    // Detection names the documents read, and not those of another root.
    const THwpFormat detected = DetectHwpFormat(document.string());
    if (!expected.starts_with("error: ")) {
      EXPECT_EQ(detected, THwpFormat::Hwpml) << document.filename();
    } else if (expected == std::string("error: ") + kNotHwpmlDocument) {
      EXPECT_EQ(detected, THwpFormat::None) << document.filename();
    }
  }
  EXPECT_GT(checked, 0);
}

// ---- Small documents ----

// The events as a compact trace: sections [s ...], paragraphs (text) with
// links <url|text>, tables [table RxC ...], cells [cell r,c RSxCS ...] (h:
// a header cell), containers [KIND ...], {image NAME TYPE}, {eq SCRIPT}.
class TTrace final : public TDocumentSink {
 public:
  void Metadata(const TMetadata& m) override { metadata = m; }
  void BeginSection() override { out += "[s "; }
  void EndSection() override { out += "]"; }
  void BeginParagraph(const TParagraphInfo& info) override {
    out += "(";
    if (info.Heading) out += "h" + std::to_string(info.Heading) + ":";
    if (!info.Style.empty() && showStyles) out += info.Style + ":";
  }
  void Text(const char16_t* units, size_t count) override { out += Utf16ToUtf8({units, count}); }
  void BeginLink(std::string_view url) override { out += "<" + std::string(url) + "|"; }
  void EndLink() override { out += ">"; }
  void EndParagraph() override { out += ")"; }
  void BeginTable(const TTableInfo& t) override {
    out += "[table " + std::to_string(t.Rows) + "x" + std::to_string(t.Cols) + " ";
  }
  void BeginCell(const TCellInfo& c) override {
    out += "[cell " + std::to_string(c.Row) + "," + std::to_string(c.Col) + " " + std::to_string(c.RowSpan) +
           "x" + std::to_string(c.ColSpan) + (c.Header ? "h " : " ");
  }
  void EndCell() override { out += "]"; }
  void EndTable() override { out += "]"; }
  void BeginContainer(const TContainerInfo& c) override {
    out +=
        std::string("[") + ContainerKindName(c.Kind) + (c.Number ? " " + std::to_string(c.Number) : "") + " ";
  }
  void EndContainer() override { out += "]"; }
  void Image(std::string_view name, std::string_view type) override {
    out += "{image " + std::string(name) + " " + std::string(type) + "}";
  }
  void Equation(std::u16string_view script) override { out += "{eq " + Utf16ToUtf8(script) + "}"; }

  std::string out;
  std::optional<TMetadata> metadata;
  bool showStyles = false;
};

struct TOutcome {
  std::string text;   // UTF-8, through the text path
  std::string trace;  // the events
  std::string error;  // the message, if the load failed
  THwpFormat format = THwpFormat::None;
  std::optional<TMetadata> metadata;
};

TOutcome Read(const std::string& bytes, bool styles = false) {
  TOutcome outcome;
  try {
    TMemoryStream stream(bytes);
    std::u16string text;
    TStringSink sink(text);
    outcome.format = LoadHwpDocument(stream, sink);
    outcome.text = Utf16ToUtf8(text);
  } catch (const Exception& e) {
    outcome.error = e.what();
  }
  TTrace trace;
  trace.showStyles = styles;
  TEventChecker checker(&trace);
  try {
    TMemoryStream stream(bytes);
    LoadHwpDocument(stream, checker);
    EXPECT_TRUE(checker.Finished());
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), outcome.error);
  }
  outcome.trace = trace.out;
  outcome.metadata = trace.metadata;
  return outcome;
}

std::string Doc(const std::string& body, const std::string& head = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><HWPML Version=\"2.8\"><HEAD "
         "SecCnt=\"1\">" +
         head + "</HEAD><BODY><SECTION Id=\"0\">" + body + "</SECTION></BODY><TAIL></TAIL></HWPML>";
}

std::string P(const std::string& inner) { return "<P><TEXT>" + inner + "</TEXT></P>"; }
std::string Char(const std::string& text) { return "<CHAR>" + text + "</CHAR>"; }

std::string Utf16(const std::string& utf8, bool bigEndian) {
  std::string out;
  for (char16_t u : Utf8ToUtf16(utf8)) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(Hwpml, EncodingsFromTheMarkTheFirstBytesOrTheDeclaration) {
  const std::string body = "<HWPML><BODY><SECTION>" + P(Char("가A")) + "</SECTION></BODY></HWPML>";
  const std::string decl16 = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  const std::string decl8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  const std::string bomLE = "\xFF\xFE", bomBE = "\xFE\xFF";
  struct TCase {
    const char* what;
    std::string bytes;
    std::string result;  // the text, or the error
  } cases[] = {
      {"UTF-8, declared", decl8 + body, "가A"},
      {"UTF-8, no declaration", body, "가A"},
      {"UTF-8 mark", "\xEF\xBB\xBF" + decl8 + body, "가A"},
      {"UTF-16LE mark", bomLE + Utf16(decl16 + body, false), "가A"},
      {"UTF-16BE mark", bomBE + Utf16(decl16 + body, true), "가A"},
      {"UTF-16LE, no mark", Utf16(decl16 + body, false), "가A"},
      {"UTF-16BE, no mark", Utf16(decl16 + body, true), "가A"},
      {"EUC-KR",
       "<?xml version=\"1.0\" encoding=\"EUC-KR\"?><HWPML><BODY><SECTION><P><TEXT><CHAR>\xC7\xD1\xB1\xDB" +
           std::string("</CHAR></TEXT></P></SECTION></BODY></HWPML>"),
       "한글"},
      {"CP949 syllable under a ks_c_5601-1987 label",
       "<?xml version=\"1.0\" encoding=\"ks_c_5601-1987\"?><HWPML><BODY><SECTION><P><TEXT><CHAR>\x8C\x63"
       "</CHAR></TEXT></P></SECTION></BODY></HWPML>",
       "똠"},
      // The mark decides, whatever the declaration says.
      {"UTF-8 mark, EUC-KR declared",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"EUC-KR\"?>" + body.substr(0), "가A"},
      {"UTF-16LE mark, UTF-8 declared", bomLE + Utf16(decl8 + body, false), "가A"},
      {"UTF-16LE of odd length", bomLE + Utf16(decl16 + body, false) + "<", "Damaged document"},
      {"bytes EUC-KR cannot decode",
       "<?xml version=\"1.0\" encoding=\"EUC-KR\"?><HWPML><BODY><SECTION><P><TEXT><CHAR>\xC7\x20"
       "</CHAR></TEXT></P></SECTION></BODY></HWPML>",
       "Damaged document"},
      {"bytes UTF-8 cannot decode",
       decl8 + "<HWPML><BODY><SECTION>" + P(Char("\xC3\x28")) + "</SECTION></BODY></HWPML>",
       "Damaged document"},
      {"an encoding the reader does not know", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>" + body,
       "Damaged document"},
  };
  for (const TCase& c : cases) {
    const TOutcome got = Read(c.bytes);
    EXPECT_EQ(got.error.empty() ? got.text : got.error, c.result) << c.what;
    if (got.error.empty()) {
      EXPECT_EQ(got.format, THwpFormat::Hwpml) << c.what;
      TMemoryStream stream(c.bytes);
      EXPECT_EQ(DetectHwpFormat(stream), THwpFormat::Hwpml) << c.what;
    }
  }
}

TEST(Hwpml, ParagraphTextRules) {
  struct TCase {
    const char* what;
    std::string body;
    std::string text;
  } cases[] = {
      {"line ends in character data are dropped", P(Char("a\r\nb\nc\rd&#13;e")), "abcde"},
      {"tab, hyphens and spaces", P(Char("a<TAB/>b<HYPEN/>c<HYPHEN/>d<NBSPACE/>e<FWSPACE/>f")),
       "a\tb-c-d e f"},
      {"other elements in CHAR give nothing, their content neither",
       P(Char("a<LINEBREAK/>b<TITLEMARK>x<TAB/></TITLEMARK>c<MARKPENBEGIN/>d<MARKPENEND/>")), "abcd"},
      {"text outside CHAR is no text",
       "<P>p<TEXT>t<SECDEF>s</SECDEF>" + Char("a") + "u<EQUATION><SCRIPT>x+1</SCRIPT></EQUATION></TEXT></P>",
       "a"},
      {"a field's text stays in line",
       P(Char("a") + "<FIELDBEGIN Type=\"ClickHere\"/>" + Char("b") + "<FIELDEND Type=\"ClickHere\"/>" +
         Char("c")),
       "abc"},
      {"empty paragraphs before any unit add no separator",
       P("") + P(Char("")) + P(Char("a")) + P("") + P(Char("b")), "a\r\n\r\nb"},
      {"a paragraph's own text before the paragraphs nested in it",
       P(Char("a") + "<TABLE RowCount=\"1\" ColCount=\"1\"><ROW><CELL><PARALIST>" + P(Char("c")) +
         "</PARALIST></CELL></ROW></TABLE>" + Char("b")) +
           P(Char("d")),
       "ab\r\nc\r\nd"},
      {"nested paragraphs depth first",
       P(Char("1") + "<HEADER><PARALIST>" +
         P(Char("2") + "<FOOTNOTE><PARALIST>" + P(Char("3")) + "</PARALIST></FOOTNOTE>") + P(Char("4")) +
         "</PARALIST></HEADER>" + "<RECTANGLE><DRAWINGOBJECT><DRAWTEXT><PARALIST>" + P(Char("5")) +
         "</PARALIST></DRAWTEXT></DRAWINGOBJECT></RECTANGLE>"),
       "1\r\n2\r\n3\r\n4\r\n5"},
      {"a caption comes where its object begins",
       P("<RECTANGLE><DRAWINGOBJECT><DRAWTEXT><PARALIST>" + P(Char("box")) +
         "</PARALIST></DRAWTEXT></DRAWINGOBJECT><SHAPEOBJECT><CAPTION><PARALIST>" + P(Char("cap")) +
         "</PARALIST></CAPTION></SHAPEOBJECT></RECTANGLE>"),
       "cap\r\nbox"},
  };
  for (const TCase& c : cases) {
    const TOutcome got = Read(Doc(c.body));
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.text, c.text) << c.what;
  }
}

TEST(Hwpml, OnlySectionsOfTheBodyGiveText) {
  const std::string doc = "<HWPML><HEAD><DOCSUMMARY><TITLE>t</TITLE></DOCSUMMARY></HEAD>" + P(Char("stray")) +
                          "<BODY>" + P(Char("in body")) + "<SECTION>" + P(Char("a")) +
                          "</SECTION><OTHER><SECTION>" + P(Char("nested")) + "</SECTION></OTHER><SECTION>" +
                          P(Char("b")) + "</SECTION></BODY><TAIL><SECTION>" + P(Char("tail")) +
                          "</SECTION></TAIL></HWPML>";
  const TOutcome got = Read(doc);
  EXPECT_EQ(got.text, "a\r\nb");
  EXPECT_EQ(got.trace, "[s (a)][s (b)]");
  // Sections are joined by CR LF once any unit precedes, as paragraphs are.
  EXPECT_EQ(Read("<HWPML><BODY><SECTION>" + P("") + "</SECTION><SECTION>" + P(Char("x")) +
                 "</SECTION><SECTION/><SECTION>" + P(Char("y")) + "</SECTION></BODY></HWPML>")
                .text,
            "x\r\n\r\ny");
}

TEST(Hwpml, StructureEvents) {
  struct TCase {
    const char* what;
    std::string body;
    std::string trace;
  } cases[] = {
      {"a table: grid, addresses and spans as stored, defaults 0 and 1, a zero span taken as 1, header cells",
       P(Char("t") +
         "<TABLE RowCount=\"2\" ColCount=\"3\"><ROW><CELL RowAddr=\"0\" ColAddr=\"0\" RowSpan=\"2\" "
         "ColSpan=\"1\" Header=\"true\"><PARALIST>" +
         P(Char("a")) + P(Char("b")) + "</PARALIST></CELL><CELL ColAddr=\"1\" ColSpan=\"0\"><PARALIST>" +
         P("") + "</PARALIST></CELL><CELL/></ROW><ROW><CELL RowAddr=\"1\" ColAddr=\"7\"/></ROW></TABLE>"),
       "[s (t)[table 2x3 [cell 0,0 2x1h (a)(b)][cell 0,1 1x1 ()][cell 0,0 1x1 ][cell 1,7 1x1 ]]]"},
      {"a table's caption first, and a nested table inside a cell after the cell's paragraph",
       P("<TABLE RowCount=\"1\" ColCount=\"1\"><SHAPEOBJECT/><ROW><CELL><PARALIST>" +
         P(Char("c") + "<TABLE RowCount=\"1\" ColCount=\"1\"><ROW><CELL><PARALIST>" + P(Char("inner")) +
           "</PARALIST></CELL></ROW></TABLE>") +
         "</PARALIST></CELL></ROW><CAPTION><PARALIST>" + P(Char("cap")) + "</PARALIST></CAPTION></TABLE>"),
       "[s ()[table 1x1 [caption (cap)][cell 0,0 1x1 (c)[table 1x1 [cell 0,0 1x1 (inner)]]]]]"},
      {"two captions of one table make its one caption",
       P("<TABLE><SHAPEOBJECT><CAPTION><PARALIST>" + P(Char("1")) +
         "</PARALIST></CAPTION></SHAPEOBJECT><ROW><CELL/>"
         "</ROW><CAPTION><PARALIST>" +
         P(Char("2")) + "</PARALIST></CAPTION></TABLE>"),
       "[s ()[table 0x0 [caption (1)(2)][cell 0,0 1x1 ]]]"},
      {"containers of every kind",
       P("<HEADER><PARALIST>" + P(Char("h")) + "</PARALIST></HEADER><FOOTER><PARALIST>" + P(Char("f")) +
         "</PARALIST></FOOTER><FOOTNOTE Number=\"3\"><PARALIST>" + P(Char("n")) +
         "</PARALIST></FOOTNOTE><ENDNOTE><PARALIST>" + P(Char("e")) +
         "</PARALIST></ENDNOTE><HIDDENCOMMENT><PARALIST>" + P(Char("m")) + "</PARALIST></HIDDENCOMMENT>") +
           P("<SECDEF><MASTERPAGE><PARALIST>" + P(Char("mp")) + "</PARALIST></MASTERPAGE></SECDEF>"),
       "[s ()[header (h)][footer (f)][footnote 3 (n)][endnote (e)][comment (m)]()[masterpage (mp)]]"},
      {"a text box with its caption, a picture, an equation, a link",
       P(Char("x") + "<FIELDBEGIN Type=\"Hyperlink\" Command=\"http\\://example.com/a\\;b;1;0;0;\"/>" +
         Char("ln") + "<FIELDBEGIN Type=\"ClickHere\"/>" + Char("k") + "<FIELDEND/>" +
         "<FIELDEND Type=\"Hyperlink\"/>" + Char("y") + "<ELLIPSE><SHAPEOBJECT><CAPTION><PARALIST>" +
         P(Char("c")) + "</PARALIST></CAPTION></SHAPEOBJECT><DRAWINGOBJECT><DRAWTEXT><PARALIST>" +
         P(Char("in")) +
         "</PARALIST></DRAWTEXT></DRAWINGOBJECT></ELLIPSE><PICTURE><SHAPEOBJECT/><IMAGE BinItem=\"2\"/>"
         "<FILLBRUSH><IMAGE BinItem=\"1\"/></FILLBRUSH></PICTURE><PICTURE><IMAGE BinItem=\"1\"/></PICTURE>"
         "<PICTURE><IMAGE BinItem=\"9\"/></PICTURE>"
         "<EQUATION><SHAPEOBJECT><SHAPECOMMENT>c</SHAPECOMMENT></SHAPEOBJECT><SCRIPT>a over b\n#c</SCRIPT>"
         "</EQUATION>"),
       "[s (x<http://example.com/a;b|lnk>y)[caption (c)][textbox (in)]{image BIN0002.jpg image/jpeg}"
       "{image C:\\pic.GIF image/gif}{image  }"
       "{eq a over b\n#c}]"},
      {"a link left open ends with its paragraph; a link in a nested paragraph",
       P(Char("a") + "<FIELDBEGIN Type=\"Hyperlink\" Command=\"u;\"/>" + Char("b") +
         "<TABLE><ROW><CELL><PARALIST>" +
         P("<FIELDBEGIN Type=\"Hyperlink\" Command=\"v\"/>" + Char("c") + "<FIELDEND/>" + Char("d")) +
         "</PARALIST></CELL></ROW></TABLE>" + Char("e")),
       "[s (a<u|be>)[table 0x0 [cell 0,0 1x1 (<v|c>d)]]]"},
      {"content of a table outside its cells ends the table and follows it",
       P("<TABLE RowCount=\"2\" ColCount=\"1\"><ROW><CELL/></ROW>" + P(Char("stray")) +
         "<ROW><CELL RowAddr=\"1\"/></ROW></TABLE>"),
       "[s ()[table 2x1 [cell 0,0 1x1 ]](stray)[table 2x1 [cell 1,0 1x1 ]]]"},
      {"a cell outside a table is no cell", P("<CELL><PARALIST>" + P(Char("c")) + "</PARALIST></CELL>"),
       "[s ()(c)]"},
  };
  const std::string head =
      "<MAPPINGTABLE><BINDATALIST><BINITEM Type=\"Link\" APath=\"C:\\pic.GIF\"/><BINITEM BinData=\"2\" "
      "Format=\"JPG\" "
      "Type=\"Embedding\"/></BINDATALIST></MAPPINGTABLE>";
  for (const TCase& c : cases) {
    const TOutcome got = Read(Doc(c.body, head));
    EXPECT_EQ(got.error, "") << c.what;
    EXPECT_EQ(got.trace, c.trace) << c.what;
  }
}

TEST(Hwpml, StylesHeadingsAndMetadataFromTheHead) {
  const std::string head =
      "<DOCSUMMARY><TITLE>제목</TITLE><SUBJECT>s</SUBJECT><AUTHOR>a</AUTHOR><DATE>2001년 8월 17일 금요일 "
      "오후 "
      "3:05:09</DATE><KEYWORDS>k</KEYWORDS><COMMENTS>c</COMMENTS></DOCSUMMARY><MAPPINGTABLE><PARASHAPELIST>"
      "<PARASHAPE Id=\"0\" HeadingType=\"None\" Level=\"0\"/><PARASHAPE Id=\"1\" HeadingType=\"Outline\" "
      "Level=\"2\"/></PARASHAPELIST><STYLELIST><STYLE Id=\"0\" Name=\"바탕글\"/><STYLE Id=\"1\" Name=\"개요 "
      "3\"/>"
      "</STYLELIST></MAPPINGTABLE>";
  const TOutcome got = Read(Doc("<P ParaShape=\"1\" Style=\"1\"><TEXT>" + Char("a") +
                                    "</TEXT></P><P ParaShape=\"0\" Style=\"0\"/><P Style=\"9\"/>",
                                head),
                            true);
  EXPECT_EQ(got.trace, "[s (h3:개요 3:a)(바탕글:)()]");
  ASSERT_TRUE(got.metadata);
  const TMetadata& m = *got.metadata;
  EXPECT_EQ(m.Title.value_or(""), "제목");
  EXPECT_EQ(m.Subject.value_or(""), "s");
  EXPECT_EQ(m.Author.value_or(""), "a");
  EXPECT_EQ(m.Keywords.value_or(""), "k");
  EXPECT_EQ(m.Comments.value_or(""), "c");
  EXPECT_EQ(m.Created.value_or(""), "2001-08-17T15:05:09");
  EXPECT_EQ(m.FormatVersion.value_or(""), "2.8");
  EXPECT_EQ(m.Sections.value_or(0), 1);

  const auto created = [](const std::string& date) {
    const TOutcome got = Read(Doc("", "<DOCSUMMARY><DATE>" + date + "</DATE></DOCSUMMARY>"));
    return got.metadata ? got.metadata->Created.value_or("-") : "-";
  };
  EXPECT_EQ(created("2001년 8월 17일"), "2001-08-17");
  EXPECT_EQ(created("2024년 12월 1일 오전 12:30"), "2024-12-01T00:30:00");
  EXPECT_EQ(created("2024-03-05T09:30:00Z"), "2024-03-05T09:30:00Z");
  EXPECT_EQ(created("어제"), "-");
  EXPECT_EQ(created("2024년 13월 1일"), "-");
}

TEST(Hwpml, RootAndWellFormedness) {
  struct TCase {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"another root", "<?xml version=\"1.0\"?><hwpml><BODY/></hwpml>", "Not an HWPML document"},
      {"a namespace on the root", "<?xml version=\"1.0\"?><HWPML xmlns=\"urn:x\"><BODY/></HWPML>",
       "Not an HWPML document"},
      {"an XHTML page", "<?xml version=\"1.0\"?><html><body><p>x</p></body></html>", "Not an HWPML document"},
      {"not well-formed", Doc(P(Char("a"))).substr(0, 120), "Damaged document"},
      {"text after the root", Doc("") + "x", "Damaged document"},
      {"an undeclared entity", Doc(P(Char("&x;"))), "Damaged document"},
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE HWPML [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
       "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
       "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><HWPML><BODY>"
       "<SECTION>" +
           P(Char("&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;")) + "</SECTION></BODY></HWPML>",
       "Damaged document"},
      {"an external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE HWPML [<!ENTITY x SYSTEM "
       "\"file:///etc/passwd\">]><HWPML><BODY><SECTION>" +
           P(Char("&x;")) + "</SECTION></BODY></HWPML>",
       "Damaged document"},
      {"a document type alone", "<?xml version=\"1.0\"?><!DOCTYPE HWPML SYSTEM \"hwpml.dtd\"><HWPML/>",
       "Damaged document"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Read(c.bytes).error, c.error) << c.what;
  // A whole document shorter than the HWP 3.0 signature is still read.
  EXPECT_EQ(Read("<HWPML/>").format, THwpFormat::Hwpml);
  EXPECT_EQ(Read("<HWPML/>").error, "");
}

TEST(Hwpml, BoundsOnNestingAndHeldStructure) {
  std::string elements = "<HWPML><BODY><SECTION>";
  for (int i = 0; i < 100000; ++i) elements += "<A>";
  EXPECT_EQ(Read(elements).error, "Damaged document");
  std::string paragraphs = "<HWPML><BODY><SECTION>";
  for (int i = 0; i < 100000; ++i) paragraphs += "<P>";
  EXPECT_EQ(Read(paragraphs).error, kNestedTooDeeply);
  // Tables in cells as deep as the bound allows are read.
  std::string tables;
  for (int i = 0; i < kMaxNestingDepth - 1; ++i) tables += "<P><TEXT><TABLE><ROW><CELL><PARALIST>";
  tables += P(Char("deep"));
  for (int i = 0; i < kMaxNestingDepth - 1; ++i) tables += "</PARALIST></CELL></ROW></TABLE></TEXT></P>";
  const TOutcome got = Read(Doc(tables));
  EXPECT_EQ(got.error, "");
  EXPECT_TRUE(got.text.ends_with("deep"));
  // What one paragraph holds until it ends is bounded (4 Mi events, about
  // 100 MiB), not only by the document's size.
  std::string many = "<P><TEXT><HEADER><PARALIST>";
  for (int i = 0; i < (1 << 22); ++i) many += "<P/>";
  EXPECT_EQ(Read(Doc(many + "</PARALIST></HEADER></TEXT></P>")).error, kDamagedDocument);
}

// A document whose one character node holds `units` ASCII letters, made as
// it is read.
class TBigTextStream final : public TStream {
 public:
  explicit TBigTextStream(int64_t units)
      : head_("<HWPML><BODY><SECTION><P><TEXT><CHAR>"),
        tail_("</CHAR></TEXT></P></SECTION></BODY></HWPML>"),
        size_(static_cast<int64_t>(head_.size() + tail_.size()) + units) {}
  int32_t Read(void* buffer, int32_t count) override {
    auto* out = static_cast<char*>(buffer);
    int32_t done = 0;
    const auto textEnd = size_ - static_cast<int64_t>(tail_.size());
    while (done < count && position_ < size_) {
      if (position_ < static_cast<int64_t>(head_.size())) {
        out[done++] = head_[static_cast<size_t>(position_++)];
      } else if (position_ < textEnd) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(count - done, textEnd - position_));
        std::memset(out + done, 'a', static_cast<size_t>(n));
        done += n;
        position_ += n;
      } else {
        out[done++] = tail_[static_cast<size_t>(position_++ - textEnd)];
      }
    }
    return done;
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::Beginning ? offset
                : origin == TSeekOrigin::End     ? size_ + offset
                                                 : position_ + offset;
    return position_;
  }

 private:
  std::string head_, tail_;
  int64_t size_;
  int64_t position_ = 0;
};

struct TCountingSink final : TTextSink {
  void Append(const char16_t*, size_t count) override {
    units += count;
    largest = std::max(largest, count);
  }
  uint64_t units = 0;
  size_t largest = 0;
};

TEST(Hwpml, HugeTextNodeStreamsUpToTheTextBound) {
  TBigTextStream stream(int64_t{1} << 30);
  TCountingSink sink;
  try {
    LoadHwpDocument(stream, sink);
    ADD_FAILURE() << "read a text past the bound";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kTextTooLarge);
  }
  // Handed on in pieces as it came, not gathered.
  EXPECT_GT(sink.units, uint64_t{1} << 28);
  EXPECT_LE(sink.largest, size_t{1} << 20);
}

TEST(Hwpml, HtmlPageNamedHmlIsRefusedAsBefore) {
  fixtures::TTempDir dir;
  const fs::path page = dir.File(
      "page.hml", "<!DOCTYPE html>\n<html><head><title>x</title></head><body><p>text</p></body></html>\n");
  std::u16string text;
  try {
    LoadHwpText(page.string(), text);
    ADD_FAILURE() << "read an HTML page";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), kBadFile);
  }
  EXPECT_EQ(DetectHwpFormat(page.string()), THwpFormat::None);
  // An XML document of another kind is no HWPML either.
  fixtures::WriteFileBytes(page, "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  EXPECT_EQ(DetectHwpFormat(page.string()), THwpFormat::None);
}

}  // namespace
}  // namespace korvix
