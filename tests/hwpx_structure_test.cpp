// The structure an HWPX package reports: paragraph styles and outline levels,
// tables (grids, addresses, spans, header cells, captions, nesting), notes,
// headers, boxes, comments, master pages, pictures, equations, hyperlinks and
// metadata; damaged structure still gives well-nested events, in bounded
// memory, and sections read side by side give the same events.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "fuzz/fuzz_targets.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_hwpx.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

namespace korvix {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// The events as one line: p#LEVEL[STYLE]"text <url>linked</> text", tables
// "tbl RxC{...}", cells "cell R,C RSxCS{...}" ("h" after a header cell's
// spans), containers "KIND N{...}", "img(name;type)", "eq(script)"; sections
// "S{...}". Metadata is left out.
class TTrace final : public TDocumentSink {
 public:
  void BeginSection() override { out += "S{"; }
  void EndSection() override { Close(); }
  void BeginParagraph(const TParagraphInfo& info) override {
    Token("p");
    if (info.Heading) out += "#" + std::to_string(info.Heading);
    if (!info.Style.empty()) out += "[" + info.Style + "]";
    out += '"';
  }
  void Text(const char16_t* units, size_t count) override {
    out += Utf16ToUtf8(std::u16string(units, count));
  }
  void BeginLink(std::string_view url) override { out += "<" + std::string(url) + ">"; }
  void EndLink() override { out += "</>"; }
  void EndParagraph() override { out += '"'; }
  void BeginTable(const TTableInfo& t) override {
    Open("tbl " + std::to_string(t.Rows) + "x" + std::to_string(t.Cols) + "{");
  }
  void EndTable() override { Close(); }
  void BeginCell(const TCellInfo& c) override {
    Open("cell " + std::to_string(c.Row) + "," + std::to_string(c.Col) + " " + std::to_string(c.RowSpan) +
         "x" + std::to_string(c.ColSpan) + (c.Header ? "h" : "") + "{");
  }
  void EndCell() override { Close(); }
  void BeginContainer(const TContainerInfo& c) override {
    Open(std::string(ContainerKindName(c.Kind)) + (c.Number ? " " + std::to_string(c.Number) : "") + "{");
  }
  void EndContainer() override { Close(); }
  void Image(std::string_view name, std::string_view type) override {
    Token("img(" + std::string(name) + ";" + std::string(type) + ")");
  }
  void Equation(std::u16string_view script) override {
    Token("eq(" + Utf16ToUtf8(std::u16string(script)) + ")");
  }
  void Metadata(const TMetadata& m) override { metadata = m; }

  std::string out;
  TMetadata metadata;

 private:
  void Token(const std::string& t) {
    if (!out.empty() && out.back() != '{') out += ' ';
    out += t;
  }
  void Open(const std::string& t) { Token(t); }
  void Close() { out += '}'; }
};

struct TLoaded {
  std::string trace;
  std::string error;
  TMetadata metadata;
};

// The events of a package, checked for their nesting on the way.
TLoaded Events(const std::string& bytes, int threads = 1,
               std::optional<std::string> password = std::nullopt) {
  TLoaded loaded;
  TTrace trace;
  TEventChecker checker(&trace);
  TMemoryStream stream(bytes);
  TLoadOptions options;
  options.Threads = threads;
  options.Password = std::move(password);
  try {
    EXPECT_EQ(LoadHwpDocument(stream, checker, options), THwpFormat::Hwpx);
    EXPECT_TRUE(checker.Finished());
  } catch (const Exception& e) {
    loaded.error = e.what();
  } catch (const std::logic_error& e) {
    ADD_FAILURE() << e.what();
  }
  loaded.trace = trace.out;
  loaded.metadata = trace.metadata;
  return loaded;
}

THwpxPackage WithHeader(const std::string& body) {
  THwpxPackage package;
  package.header = HwpxHeader(
      "<hh:paraProperties><hh:paraPr id=\"0\"><hh:heading type=\"NONE\" idRef=\"0\" level=\"0\"/></hh:paraPr>"
      "<hh:paraPr id=\"1\"><hh:heading type=\"OUTLINE\" idRef=\"0\" level=\"2\"/></hh:paraPr>"
      "<hh:paraPr id=\"2\"><hh:heading type=\"NUMBER\" idRef=\"1\" level=\"1\"/></hh:paraPr>"
      "<hh:paraPr id=\"3\"><hh:heading type=\"OUTLINE\" idRef=\"0\" level=\"7\"/></hh:paraPr>"
      "</hh:paraProperties><hh:styles><hh:style id=\"0\" type=\"PARA\" name=\"바탕글\" engName=\"Normal\"/>"
      "<hh:style id=\"3\" type=\"PARA\" name=\"개요 3\" paraPrIDRef=\"1\"/>"
      "<hh:style id=\"4\" type=\"PARA\" name=\"\" engName=\"Body\"/></hh:styles>");
  package.items = {{"image1", "BinData/image1.png", "image/png"},
                   {"image2", "BinData/image2.jpg", "image/jpg"}};
  package.sections = {HwpxSection(body)};
  return package;
}

// In one paragraph's run: <hp:p><hp:run>inner</hp:run></hp:p>.
std::string InRun(const std::string& inner) { return "<hp:p><hp:run>" + inner + "</hp:run></hp:p>"; }
std::string Cell(const std::string& address, const std::string& body, const std::string& attributes = "") {
  return "<hp:tc" + attributes + "><hp:subList>" + body + "</hp:subList>" + address + "</hp:tc>";
}
std::string Address(int row, int col, int rowSpan = 1, int colSpan = 1) {
  return "<hp:cellAddr colAddr=\"" + std::to_string(col) + "\" rowAddr=\"" + std::to_string(row) +
         "\"/><hp:cellSpan colSpan=\"" + std::to_string(colSpan) + "\" rowSpan=\"" + std::to_string(rowSpan) +
         "\"/>";
}
std::string Link(const std::string& id, const std::string& command) {
  return "<hp:ctrl><hp:fieldBegin id=\"" + id +
         "\" type=\"HYPERLINK\"><hp:parameters><hp:integerParam name=\"Prop\">0</hp:integerParam>"
         "<hp:stringParam name=\"Command\">" +
         command + "</hp:stringParam></hp:parameters></hp:fieldBegin></hp:ctrl>";
}
std::string Img(const std::string& ref) {
  return "<hc:img xmlns:hc=\"http://www.hancom.co.kr/hwpml/2011/core\" binaryItemIDRef=\"" + ref + "\"/>";
}
std::string LinkEnd(const std::string& id) {
  return "<hp:ctrl><hp:fieldEnd beginIDRef=\"" + id + "\"/></hp:ctrl>";
}

struct TCase {
  const char* what;
  std::string body;
  std::string expected;  // inside the section
};

TEST(HwpxStructure, EachConstructAsEvents) {
  const std::string t = "<hp:t>";
  const std::vector<TCase> cases = {
      {"styles and outline levels (OUTLINE 0..6 only)",
       "<hp:p paraPrIDRef=\"1\" styleIDRef=\"3\"><hp:run><hp:t>H</hp:t></hp:run></hp:p>"
       "<hp:p paraPrIDRef=\"2\" styleIDRef=\"0\"><hp:run><hp:t>n</hp:t></hp:run></hp:p>"
       "<hp:p paraPrIDRef=\"3\" styleIDRef=\"9\"><hp:run><hp:t>x</hp:t></hp:run></hp:p>"
       "<hp:p styleIDRef=\"4\"><hp:run><hp:t>e</hp:t></hp:run></hp:p>",
       "p#3[개요 3]\"H\" p[바탕글]\"n\" p\"x\" p[Body]\"e\""},
      {"a table after its paragraph's own text; caption first; addresses, spans, repeated header cells",
       InRun("<hp:t>before</hp:t><hp:tbl rowCnt=\"2\" colCnt=\"2\" repeatHeader=\"1\"><hp:tr>" +
             Cell(Address(0, 0, 1, 2), HwpxPara("a"), " header=\"1\"") + "</hp:tr><hp:tr>" +
             Cell(Address(1, 1), HwpxPara("b") + HwpxPara("c")) + "</hp:tr><hp:caption><hp:subList>" +
             HwpxPara("cap") + "</hp:subList></hp:caption></hp:tbl><hp:t>after</hp:t>") +
           HwpxPara("next"),
       "p\"beforeafter\" tbl 2x2{caption{p\"cap\"} cell 0,0 1x2h{p\"a\"} cell 1,1 1x1{p\"b\" p\"c\"}} "
       "p\"next\""},
      {"header cells of a table whose header does not repeat are not marked",
       InRun("<hp:tbl rowCnt=\"1\" colCnt=\"1\" repeatHeader=\"0\"><hp:tr>" +
             Cell(Address(0, 0), "", " header=\"1\"") + "</hp:tr></hp:tbl>"),
       "p\"\" tbl 1x1{cell 0,0 1x1{}}"},
      {"nested tables; cells without addresses stand where their rows put them",
       InRun("<hp:tbl rowCnt=\"1\" colCnt=\"2\"><hp:tr>" + Cell("", HwpxPara("x")) +
             Cell("", InRun("<hp:t>y</hp:t><hp:tbl rowCnt=\"1\" colCnt=\"1\"><hp:tr>" +
                            Cell(Address(0, 0), HwpxPara("z")) + "</hp:tr></hp:tbl>")) +
             "</hp:tr></hp:tbl>"),
       "p\"\" tbl 1x2{cell 0,0 1x1{p\"x\"} cell 0,1 1x1{p\"y\" tbl 1x1{cell 0,0 1x1{p\"z\"}}}}"},
      {"addresses as stored: out of the grid, overlapping; zero spans count 1",
       InRun("<hp:tbl rowCnt=\"1\" colCnt=\"1\"><hp:tr>" + Cell(Address(5, 9, 0, 0), "") +
             Cell(Address(0, 0, 3, 1), "") + Cell(Address(0, 0), "") + "</hp:tr></hp:tbl>"),
       "p\"\" tbl 1x1{cell 5,9 1x1{} cell 0,0 3x1{} cell 0,0 1x1{}}"},
      {"headers, footers, notes, comments, memos",
       InRun(
           t + "body</hp:t><hp:ctrl><hp:header><hp:subList>" + HwpxPara("h") +
           "</hp:subList></hp:header></hp:ctrl><hp:ctrl><hp:footer><hp:subList>" + HwpxPara("f") +
           "</hp:subList></hp:footer></hp:ctrl><hp:ctrl><hp:footNote number=\"2\"><hp:subList>" +
           HwpxPara("fn") +
           "</hp:subList></hp:footNote></hp:ctrl><hp:ctrl><hp:endNote number=\"1\"><hp:subList>" +
           HwpxPara("en") + "</hp:subList></hp:endNote></hp:ctrl><hp:ctrl><hp:hiddenComment><hp:subList>" +
           HwpxPara("hc") +
           "</hp:subList></hp:hiddenComment></hp:ctrl><hp:ctrl><hp:fieldBegin type=\"MEMO\" "
           "id=\"5\"><hp:parameters><hp:stringParam name=\"Command\">MEMO/1</hp:stringParam></hp:parameters>"
           "<hp:subList>" +
           HwpxPara("memo") + "</hp:subList></hp:fieldBegin></hp:ctrl><hp:t>!</hp:t>" + LinkEnd("5")),
       "p\"body!\" header{p\"h\"} footer{p\"f\"} footnote 2{p\"fn\"} endnote 1{p\"en\"} comment{p\"hc\"} "
       "comment{p\"memo\"}"},
      {"a box's caption before its text",
       InRun("<hp:rect><hp:drawText><hp:subList>" + HwpxPara("box") +
             "</hp:subList></hp:drawText><hp:caption>" + HwpxPara("cap") + "</hp:caption></hp:rect>"),
       "p\"\" caption{p\"cap\"} textbox{p\"box\"}"},
      {"pictures by their package item, captions in front of them; equations with their script",
       InRun("<hp:pic>" + Img("image1") + "<hp:caption><hp:subList>" + HwpxPara("fig") +
             "</hp:subList></hp:caption></hp:pic><hp:pic>" + Img("nowhere") + "</hp:pic><hp:pic>" +
             Img("image2") +
             "</hp:pic><hp:pic/><hp:equation><hp:script>a over b&#10;+1</hp:script><hp:caption>" +
             HwpxPara("eq") + "</hp:caption></hp:equation><hp:t>(1)</hp:t>"),
       "p\"(1)\" caption{p\"fig\"} img(BinData/image1.png;image/png) img(nowhere;) "
       "img(BinData/image2.jpg;image/jpeg) img(;) caption{p\"eq\"} eq(a over b\n+1)"},
      {"hyperlinks: the command's URL, escapes removed; open links end with their paragraph",
       InRun(t + "see </hp:t>" + Link("7", "http\\://x.org/a\\;b;1;0;0;") + t + "here</hp:t>" + LinkEnd("7") +
             t + " now</hp:t>" + Link("8", "?#123;0;1;0;") + t + "toc</hp:t>") +
           InRun(Link("9", "mailto:a@b") + LinkEnd("other") + t + "x</hp:t>" + LinkEnd("9")),
       "p\"see <http://x.org/a;b>here</> now<?#123>toc</>\" p\"<mailto:a@b>x</>\""},
      {"content in a table outside its cells, and cells outside a table, stay well nested",
       InRun("<hp:tbl rowCnt=\"1\" colCnt=\"2\"><hp:tr>" + Cell(Address(0, 0), HwpxPara("a")) + "</hp:tr>" +
             HwpxPara("stray") + "<hp:tr>" + Cell(Address(0, 1), HwpxPara("b")) + "</hp:tr></hp:tbl>") +
           "<hp:tc><hp:subList>" + HwpxPara("loose") + "</hp:subList></hp:tc>",
       "p\"\" tbl 1x2{cell 0,0 1x1{p\"a\"}} p\"stray\" tbl 1x2{cell 0,1 1x1{p\"b\"}} p\"loose\""},
  };
  for (const TCase& c : cases) {
    const TLoaded loaded = Events(BuildHwpx(WithHeader(c.body)));
    EXPECT_EQ(loaded.error, "") << c.what;
    EXPECT_EQ(loaded.trace, "S{" + c.expected + "}") << c.what;
  }
}

// A paragraph whose own text passes the length up to which it is held goes
// out as it comes: a link open at that point, and links after it, still end
// where the fields say; what it holds still follows it.
TEST(HwpxStructure, LongParagraphsStreamWithTheirLinks) {
  const std::string a(1100000, 'a');
  const std::string t = "<hp:t>";
  const std::string body =
      InRun(t + "x</hp:t>" + Link("1", "u1") + t + a + "</hp:t><hp:tbl rowCnt=\"1\" colCnt=\"1\">" +
            Cell(Address(0, 0), HwpxPara("c")) + "</hp:tbl>" + t + "b</hp:t>" + LinkEnd("1") + t +
            "z</hp:t>" + Link("2", "u2") + t + "y</hp:t>" + LinkEnd("2"));
  EXPECT_EQ(Events(BuildHwpx(WithHeader(body))).trace,
            "S{p\"x<u1>" + a + "b</>z<u2>y</>\" tbl 1x1{cell 0,0 1x1{p\"c\"}}}");
}

TEST(HwpxStructure, MasterPagesAreContainersWhereTheTextTakesThem) {
  THwpxPackage package;
  package.masterPages = {
      {"masterpage0",
       HwpxMasterPage(HwpxPara("m") + InRun("<hp:tbl rowCnt=\"1\" colCnt=\"1\">" +
                                            Cell(Address(0, 0), HwpxPara("mc")) + "</hp:tbl>"))}};
  const std::string first =
      "<hp:p><hp:run><hp:secPr><hp:masterPage "
      "idRef=\"masterpage0\"/></hp:secPr><hp:t>first</hp:t></hp:run></hp:p>";
  package.sections = {HwpxSection(first + HwpxPara("body")), HwpxSection(first)};
  const std::string page = "masterpage{p\"m\" p\"\" tbl 1x1{cell 0,0 1x1{p\"mc\"}}}";
  EXPECT_EQ(Events(BuildHwpx(package)).trace,
            "S{p\"first\" " + page + " p\"body\"}S{p\"first\" " + page + "}");
}

TEST(HwpxStructure, Metadata) {
  THwpxPackage package = WithHeader("<hp:p styleIDRef=\"0\"><hp:run><hp:t>x</hp:t></hp:run></hp:p>");
  package.metadata = "<opf:title> 제목 </opf:title><opf:language>ko</opf:language>" +
                     HwpxMeta("creator", "a") + HwpxMeta("subject", "") + HwpxMeta("description", "d") +
                     HwpxMeta("keyword", "k") + HwpxMeta("lastsaveby", "s") +
                     HwpxMeta("CreatedDate", "2011-07-08T07:07:45Z") +
                     HwpxMeta("ModifiedDate", "2011년 7월 8일") + HwpxMeta("date", "2011년 7월 8일");
  package.version =
      "<?xml version=\"1.0\"?><hv:HCFVersion xmlns:hv=\"http://www.hancom.co.kr/hwpml/2011/version\" "
      "tagetApplication=\"WORDPROCESSOR\" major=\"5\" minor=\"1\" micro=\"0\" buildNumber=\"1\"/>";
  package.sections.push_back(HwpxSection(HwpxPara("y")));
  const TMetadata m = Events(BuildHwpx(package)).metadata;
  EXPECT_EQ(m.Title, "제목");
  EXPECT_EQ(m.Author, "a");
  EXPECT_EQ(m.Subject, std::nullopt);
  EXPECT_EQ(m.Comments, "d");
  EXPECT_EQ(m.Keywords, "k");
  EXPECT_EQ(m.LastSavedBy, "s");
  EXPECT_EQ(m.Created, "2011-07-08T07:07:45Z");
  EXPECT_EQ(m.Modified, std::nullopt);  // not a date
  EXPECT_EQ(m.FormatVersion, "5.1.0.1");
  EXPECT_EQ(m.Sections, 2);
  EXPECT_EQ(m.Encrypted, std::nullopt);

  package.password = "pw";
  const TLoaded locked = Events(BuildHwpx(package), 1, "pw");
  EXPECT_EQ(locked.error, "");
  EXPECT_EQ(locked.trace, "S{p[바탕글]\"x\"}S{p\"y\"}") << "the header is read through the password too";
  EXPECT_EQ(locked.metadata.Encrypted, true);
}

// Sections read side by side are recorded on their workers and replayed in
// order: the same events as one thread, also when a recording goes out in
// many pieces and when a section fails.
TEST(HwpxStructure, SectionsOnThreadsGiveTheSameEvents) {
  std::vector<std::string> bodies;
  for (int s = 0; s < 9; ++s) {
    std::string body;
    for (int i = 0; i < (s == 4 ? 40000 : 50); ++i)
      body += InRun("<hp:t>s" + std::to_string(s) + "p" + std::to_string(i) +
                    "</hp:t><hp:tbl rowCnt=\"1\" colCnt=\"1\">" + Cell(Address(0, i), HwpxPara("c")) +
                    "</hp:tbl>");
    bodies.push_back(HwpxSection(body));
  }
  const auto load = [&](int threads) {
    THwpxPackage package = WithHeader("");
    package.sections = bodies;
    const TLoaded loaded = Events(BuildHwpx(package), threads);
    return loaded.trace + "|" + loaded.error;
  };
  const std::string one = load(1);
  EXPECT_EQ(load(4), one);
  bodies[6] = HwpxSection(InRun("<hp:tbl>" + Cell(Address(0, 0), HwpxPara("broken"))));
  const std::string failing = load(1);
  EXPECT_TRUE(failing.ends_with("|Damaged section 6"));
  EXPECT_EQ(load(4), failing);
}

// The same document saved as HWPX and as HWP 5.0 (the corpus's pairs) gives
// the same events apart from the metadata and the pictures' names: each
// format names its binary items its own way (BinData/image1.png in a
// package, BIN0001.png in a compound file).
TEST(HwpxStructure, PairsWithHwp5GiveTheSameModel) {
  const fs::path corpus(KORVIX_CORPUS_DIR);
  std::error_code ec;
  if (!fs::is_regular_file(corpus / "hwpx" / "PAIRS.tsv", ec)) GTEST_SKIP() << "no corpus at " << corpus;
  const auto trace = [](const fs::path& path) {
    TTrace events;
    TEventChecker checker(&events);
    LoadHwpDocument(path.string(), checker);
    EXPECT_TRUE(checker.Finished()) << path;
    std::string out;
    for (size_t at = 0; at < events.out.size();) {
      const size_t image = events.out.find("img(", at);
      if (image == std::string::npos) {
        out += events.out.substr(at);
        break;
      }
      const size_t semicolon = events.out.find(';', image);
      out += events.out.substr(at, image - at) + "img(";
      at = semicolon;
    }
    return out;
  };
  std::istringstream pairs(ReadFileBytes(corpus / "hwpx" / "PAIRS.tsv"));
  std::string line;
  size_t compared = 0;
  while (std::getline(pairs, line)) {
    const size_t tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos || line.starts_with("hwpx\t")) continue;
    const std::string hwpx = line.substr(0, tab), hwp5 = line.substr(tab + 1);
    EXPECT_EQ(trace(corpus / "hwpx" / hwpx), trace(corpus / "hwp5" / hwp5)) << hwpx;
    ++compared;
  }
  EXPECT_GT(compared, 0u);
}

int64_t PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

// A million empty cells in one table, and tables nested as deep as the XML
// bound lets them: well-nested events, memory in proportion to the input.
TEST(HwpxStructure, HostileTablesStayBounded) {
  struct TCount final : TDocumentSink {
    size_t cells = 0, tables = 0;
    void Text(const char16_t*, size_t) override {}
    void BeginCell(const TCellInfo&) override { ++cells; }
    void BeginTable(const TTableInfo&) override { ++tables; }
  };
  const auto load = [](const std::string& body, TCount& count) {
    TEventChecker checker(&count);
    const std::string bytes = BuildHwpx(WithHeader(body));
    TMemoryStream stream(bytes);
    std::string error;
    try {
      LoadHwpDocument(stream, checker);
      EXPECT_TRUE(checker.Finished());
    } catch (const Exception& e) {
      error = e.what();
    }
    return error;
  };
  std::string cells;
  cells.reserve(9 << 20);
  for (int i = 0; i < 1000000; ++i) cells += "<hp:tc/>";
  TCount many;
  const int64_t before = PeakRssBytes();
  EXPECT_EQ(load(InRun("<hp:tbl rowCnt=\"65535\" colCnt=\"65535\">" + cells + "</hp:tbl>"), many), "");
  EXPECT_EQ(many.cells, 1000000u);
  EXPECT_LT(PeakRssBytes() - before, int64_t{160} << 20);

  // Each level is hp:p, hp:run, hp:tbl, hp:tc, hp:subList: 204 levels fit
  // under the root; one more is damage.
  const auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<hp:p><hp:run><hp:tbl><hp:tc><hp:subList>";
      close = "</hp:subList></hp:tc></hp:tbl></hp:run></hp:p>" + close;
    }
    return open + HwpxPara("deep") + close;
  };
  TCount deep;
  EXPECT_EQ(load(nested(204), deep), "");
  EXPECT_EQ(deep.tables, 204u);
  TCount deeper;
  EXPECT_EQ(load(nested(205), deeper), "Damaged section 0");
}

// Every saved HWPX fuzz finding gives well-nested events (or fails between
// events), on one thread and on two.
TEST(HwpxStructure, FuzzFindingsGiveWellNestedEvents) {
  const fs::path folder = fs::path(__FILE__).parent_path().parent_path() / "fuzz" / "regressions" / "hwpx";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) GTEST_SKIP() << "no fuzz findings at " << folder;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string bytes = ReadFileBytes(entry.path());
    // As the fuzz target reads it: a package, or one section's XML.
    if (!bytes.starts_with(std::string_view("PK\x03\x04", 4))) bytes = fuzz::StoredHwpx(bytes);
    for (int threads : {1, 2}) {
      TEventChecker checker;
      TMemoryStream stream(bytes);
      TLoadOptions options;
      options.Threads = threads;
      try {
        LoadHwpDocument(stream, checker, options);
        EXPECT_TRUE(checker.Finished()) << entry.path().filename();
      } catch (const Exception&) {
      } catch (const std::logic_error& e) {
        ADD_FAILURE() << entry.path().filename() << ": " << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace korvix
