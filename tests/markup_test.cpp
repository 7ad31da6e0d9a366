// The Markdown and HTML outputs over hand-made documents (the JSON model of
// tests/support/model_events.h): the form of tables, notes, headers and
// footers, equations, pictures, the options, hostile tables and a load that
// fails half-way. tests/readback/ reads both outputs back with real readers.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "hwp/uhwpfile_items.h"
#include "korvix/korvix.h"
#include "render/markdown.h"
#include "render/render.h"
#include "support/hwp5_builder.h"
#include "support/model_events.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

using nlohmann::json;
using TMdTables = TRenderOptions::TMdTables;

std::string Render(TOutputKind kind, const json& model, const TRenderOptions& options = {}) {
  std::string out;
  TStringByteSink sink(out);
  auto renderer = MakeRenderer(kind, sink, options);
  TEventChecker checker(renderer.get());
  fixtures::ReplayModel(model, checker);
  renderer->Finish();
  return out;
}
std::string Md(const json& model, const TRenderOptions& options = {}) {
  return Render(TOutputKind::Markdown, model, options);
}
std::string Html(const json& model, const TRenderOptions& options = {}) {
  return Render(TOutputKind::Html, model, options);
}
// The part of an HTML document inside its body.
std::string Body(const std::string& html) {
  const size_t begin = html.find("<body>\n");
  const size_t end = html.rfind("</body>");
  return begin == std::string::npos || end == std::string::npos ? html
                                                                : html.substr(begin + 7, end - begin - 7);
}

json Para(std::string text) { return {{"type", "paragraph"}, {"text", std::move(text)}}; }
json Doc(json blocks) { return {{"format", "hwp5"}, {"sections", {{{"blocks", std::move(blocks)}}}}}; }
json Cell(int row, int col, json blocks, int rowspan = 1, int colspan = 1) {
  return {
      {"row", row}, {"col", col}, {"rowspan", rowspan}, {"colspan", colspan}, {"blocks", std::move(blocks)}};
}
json Table(int rows, int cols, json cells) {
  return {{"type", "table"}, {"rows", rows}, {"cols", cols}, {"cells", std::move(cells)}};
}
json Grid2x2() {
  return Table(
      2, 2,
      {Cell(0, 0, {Para("a")}), Cell(0, 1, {Para("b")}), Cell(1, 0, {Para("c")}), Cell(1, 1, {Para("d")})});
}
json Merged() {
  return Table(2, 2, {Cell(0, 0, {Para("m")}, 2, 1), Cell(0, 1, {Para("b")}), Cell(1, 1, {Para("d")})});
}

TEST(MarkdownText, Escapes) {
  const struct {
    std::u16string text;
    std::string markdown;
  } cases[] = {
      {u"a  b", "a &#32;b"},
      {u" lead", "&#32;lead"},
      {u"trail ", "trail&#32;"},
      {u"1. x 2. y", "1\\. x 2. y"},
      {u"# - + = #", "\\# - + = #"},
      {u"*_`[]<>&|~$@\\", "\\*\\_\\`\\[\\]\\<\\>\\&\\|\\~\\$\\@\\\\"},
      {u"a\nb", "a\\\nb"},
      {u"end\n", "end&#10;"},
      {u"http://x www.y :smile: 10:30 a: b", "http\\://x www\\.y \\:smile: 10\\:30 a: b"},
      {u"\t\r\x01\x7f\x85\xfeff", "&#x9;&#xD;&#x1;&#x7F;&#x85;&#xFEFF;"},
      {std::u16string(u"a\0b", 3) + u"\xd800",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {u"\xf967 e\x0301", "&#xF967; e&#x301;"},
      {u"\xd55c\xae00 \x4e0d", "\xED\x95\x9C\xEA\xB8\x80 \xE4\xB8\x8D"},
  };
  for (const auto& c : cases) {
    std::string out;
    const std::string prefix;
    TMarkdownText text;
    text.Begin(&out, &prefix, TMdPlace::Paragraph);
    // Fed one unit at a time as well as whole: the result is the same.
    text.Feed(c.text);
    text.End();
    std::string byUnit;
    text.Begin(&byUnit, &prefix, TMdPlace::Paragraph);
    for (char16_t u : c.text) text.Feed(std::u16string_view(&u, 1));
    text.End();
    EXPECT_EQ(out, c.markdown);
    EXPECT_EQ(byUnit, c.markdown);
  }
}

TEST(Markdown, TableForms) {
  const json nested = Table(1, 2, {Cell(0, 0, {Para("x"), Grid2x2()}), Cell(0, 1, {Para("y")})});
  const json twoParagraphs = Table(1, 1, {Cell(0, 0, {Para("p"), Para("q")})});
  const json picture = Table(1, 1, {Cell(0, 0, {Para("p"), {{"type", "image"}, {"name", "a.png"}}})});
  const json noted = Table(1, 1, {Cell(0, 0, {Para("p"), {{"type", "footnote"}, {"blocks", {Para("n")}}}})});
  const struct {
    json table;
    TMdTables option;
    std::string start;  // how the table's block begins
  } cases[] = {
      {Grid2x2(), TMdTables::Auto, "| a | b |\n| --- | --- |\n| c | d |\n"},
      {noted, TMdTables::Auto, "| p[^1] |\n| --- |\n"},
      {Merged(), TMdTables::Auto, "<table>\n<tr><td rowspan=\"2\"><p>m</p></td><td><p>b</p></td></tr>"},
      {twoParagraphs, TMdTables::Auto, "<table>\n<tr><td><p>p</p>\n<p>q</p></td></tr>"},
      {nested, TMdTables::Auto, "<table>\n<tr><td><p>x</p>\n<table>\n<tr><td><p>a</p></td>"},
      {picture, TMdTables::Auto, "<table>\n<tr><td><p>p</p>\n<img src=\"a.png\" alt=\"image\"></td>"},
      {Grid2x2(), TMdTables::Html, "<table>\n<tr><td><p>a</p></td><td><p>b</p></td></tr>"},
      {Merged(), TMdTables::Repeat, "| m | b |\n| --- | --- |\n| m | d |\n"},
      {Merged(), TMdTables::Blank, "| m | b |\n| --- | --- |\n|  | d |\n"},
      {twoParagraphs, TMdTables::Blank, "| p<br>q |\n| --- |\n"},
      {nested, TMdTables::Repeat,
       "| "
       "x<br><table><tr><td><p>a</p></td><td><p>b</p></td></tr><tr><td><p>c</p></td><td><p>d</p></td></tr></"
       "table> | y "
       "|\n"},
  };
  for (const auto& c : cases) {
    TRenderOptions options;
    options.MdTables = c.option;
    const std::string md = Md(Doc({Para("before"), c.table}), options);
    EXPECT_EQ(md.substr(0, 8), "before\n\n");
    EXPECT_EQ(md.substr(8, c.start.size()), c.start) << md;
  }
}

TEST(Markdown, NotesHeadersFooters) {
  const json footnote = {{"type", "footnote"}, {"number", 1}, {"blocks", {Para("note A"), Para("more")}}};
  const json endnote = {{"type", "endnote"}, {"number", 1}, {"blocks", {Para("note B")}}};
  const json model = {
      {"format", "hwp5"},
      {"sections",
       {{{"blocks",
          {{{"type", "header"}, {"blocks", {Para("head")}}},
           Para("one"),
           footnote,
           {{"type", "footer"}, {"blocks", {Para("foot")}}},
           Para("two")}}},
        {{"blocks",
          {Para("three"), footnote, endnote, {{"type", "textbox"}, {"blocks", {Para("box\nline")}}}}}}}}};
  EXPECT_EQ(Md(model),
            "<!-- header -->\n\nhead\n\none[^1]\n\ntwo\n\n<!-- footer -->\n\nfoot\n\nthree[^2][^3]\n\n"
            "> box\\\n> line\n\n"
            "[^1]: note A\n\n    more\n\n[^2]: note A\n\n    more\n\n[^3]: note B\n");
  TRenderOptions options;
  options.HeadersFooters = false;
  EXPECT_TRUE(Md(model, options).starts_with("one[^1]\n\ntwo\n\nthree[^2][^3]\n\n> box"));
  const std::string html = Body(Html(model));
  EXPECT_NE(
      html.find(
          "<section>\n<header>\n<p>head</p>\n</header>\n<p>one</p>\n<aside class=\"footnote\" "
          "data-number=\"1\">\n<p>note A</p>\n<p>more</p>\n</aside>\n<p>two</p>\n<footer>\n<p>foot</p>\n"
          "</footer>\n</section>\n"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("<aside class=\"endnote\" data-number=\"1\">"), std::string::npos);
  EXPECT_EQ(Body(Html(model, options)).find("head"), std::string::npos);
}

TEST(Markdown, EquationsAndLinks) {
  const json model = Doc({{{"type", "equation"}, {"script", "a `b` c"}},
                          {{"type", "equation"}, {"script", " x over y "}},
                          {{"type", "paragraph"},
                           {"text", "see here or there"},
                           {"links",
                            {{{"start", 4}, {"end", 8}, {"url", "https://e.x/a b(c)"}},
                             {{"start", 12}, {"end", 17}, {"url", "javascript:alert(1)"}}}}}});
  EXPECT_EQ(Md(model), "``a `b` c``\n\n`  x over y  `\n\nsee [here](<https://e.x/a%20b(c)>) or there\n");
  TRenderOptions options;
  options.MdMath = TRenderOptions::TMdMath::Dollars;
  EXPECT_TRUE(Md(model, options).starts_with("$a `b` c$\n\n$x over y$\n\n"));
  EXPECT_NE(Body(Html(model)).find("<p>see <a href=\"https://e.x/a%20b(c)\">here</a> or there</p>"),
            std::string::npos);
}

TEST(Html, Document) {
  json model = Doc({{{"type", "table"},
                     {"rows", 2},
                     {"cols", 2},
                     {"caption", {Para("cap")}},
                     {"cells",
                      {{{"row", 0}, {"col", 0}, {"header", true}, {"blocks", {Para("h")}}},
                       {{"row", 1}, {"col", 1}, {"blocks", {Para("<b>")}}}}}}});
  model["metadata"] = {{"title", "T & <t>"}, {"author", "\"A\""}};
  const std::string html = Html(model);
  EXPECT_EQ(html.substr(0, 40), "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n");
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<title>T &amp; &lt;t&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"author\" content=\"&quot;A&quot;\">"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(Body(html),
            "<section>\n<table>\n<caption><p>cap</p></caption>\n"
            "<tr><th><p>h</p></th><td class=\"fill\"></td></tr>\n"
            "<tr><td class=\"fill\"></td><td><p>&lt;b&gt;</p></td></tr>\n</table>\n</section>\n");
  EXPECT_NE(Html(Doc({Para("x")})).find("<title>Document</title>"), std::string::npos);
}

// Grids far beyond their cells, overlapping cells and deep nesting end in
// output in proportion to the input, with every text kept.
TEST(MarkupBounds, HostileTables) {
  const json sparse =
      Table(65535, 65535, {Cell(0, 0, {Para("first")}), Cell(60000, 60000, {Para("last")}, 9, 9)});
  const json overlapping = Table(2, 2,
                                 {Cell(0, 0, {Para("a")}, 2, 2), Cell(0, 0, {Para("same place")}),
                                  Cell(1, 1, {Para("covered")}), Cell(7, 9, {Para("outside")})});
  json deep = Para("innermost");
  for (int i = 0; i < 200; ++i) {  // past the nesting bound (64), within a test stack under ASan
    json cell = {{"row", 0}, {"col", 0}, {"blocks", json::array({Para("level"), std::move(deep)})}};
    deep = Table(1, 1, json::array({std::move(cell)}));
  }
  json wide = json::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(Cell(i / 100, i % 100, json::array()));
  const struct {
    json table;
    std::vector<std::string> texts;
  } cases[] = {
      {sparse, {"first", "last"}},
      {overlapping, {"a", "same place", "covered", "outside"}},
      {std::move(deep), {"innermost"}},
      {Table(1000, 100, std::move(wide)), {}},
  };
  for (const auto& c : cases) {
    const json model = Doc({c.table});
    std::vector<std::string> outputs = {Html(model)};
    for (TMdTables option : {TMdTables::Auto, TMdTables::Repeat}) {
      TRenderOptions options;
      options.MdTables = option;
      outputs.push_back(Md(model, options));
    }
    for (const std::string& out : outputs) {
      EXPECT_LT(out.size(), 4'000'000u);
      for (const std::string& text : c.texts) EXPECT_NE(out.find(text), std::string::npos) << text;
    }
  }
}

// A load that fails half-way: what was read is written, every structure
// closed, the notes at the end.
TEST(MarkupBounds, AbortClosesEverything) {
  for (TOutputKind kind : {TOutputKind::Markdown, TOutputKind::Html}) {
    std::string out;
    TStringByteSink sink(out);
    auto renderer = MakeRenderer(kind, sink);
    renderer->BeginDocument(THwpFormat::Hwp5);
    renderer->BeginSection();
    renderer->BeginParagraph({});
    renderer->Text(u"anchor");
    renderer->EndParagraph();
    renderer->BeginContainer({TContainerKind::Footnote, 1});
    renderer->BeginParagraph({});
    renderer->Text(u"in note");
    renderer->EndParagraph();
    renderer->EndContainer();
    renderer->BeginTable({3, 3});
    renderer->BeginCell({0, 0, 1, 1, false});
    renderer->BeginParagraph({});
    renderer->Text(u"cut ");
    renderer->BeginLink("https://x.y");
    renderer->Text(u"off\xd800");
    renderer->Abort("Damaged stream");
    if (kind == TOutputKind::Markdown) {
      EXPECT_EQ(
          out,
          "anchor[^1]\n\n| cut [off\xEF\xBF\xBD](<https://x.y>) |  |  |\n| --- | --- | --- |\n|  |  |  |\n"
          "|  |  |  |\n\n[^1]: in note\n");
    } else {
      EXPECT_NE(out.find("<td><p>cut <a href=\"https://x.y\">off\xEF\xBF\xBD</a></p></td>"),
                std::string::npos)
          << out;
      EXPECT_TRUE(out.ends_with("</table>\n</section>\n</body>\n</html>\n"));
    }
  }
}

// Pictures: the placeholder names the item; with a folder each item is
// written once, decoded, named by its bytes, never over another file.
TEST(MarkupImages, WrittenOnce) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');
  fixtures::THwp5Document doc;
  doc.flags = fixtures::kHwpFlagCompressed;
  doc.docInfo = fixtures::HwpDocInfo(1);
  doc.sections[0] = fixtures::HwpParagraph(u"x");
  doc.extraStreams = {{"BinData/BIN0001.bmp", fixtures::HwpCompress(png, fixtures::TTrailer::kNone)}};
  fixtures::TTempDir dir("korvix-images");
  const std::string path = dir.File("doc.hwp", fixtures::BuildHwp5(doc));
  std::filesystem::create_directory(dir / "img");
  fixtures::WriteFileBytes(dir / "img" / "BIN0001.png", "another picture");

  const json model = Doc({{{"type", "image"}, {"name", "BIN0001.bmp"}},
                          {{"type", "image"}, {"name", "BIN0001.bmp"}},
                          {{"type", "image"}, {"name", "BIN0009.png"}}});
  EXPECT_EQ(Md(model), "![image](<BIN0001.bmp>)\n\n![image](<BIN0001.bmp>)\n\n![image](<BIN0009.png>)\n");
  THwpItems items(path);
  TRenderOptions options;
  options.ImagesDir = (dir / "img").string();
  options.Items = &items;
  const std::string ref = options.ImagesDir + "/BIN0001-2.png";
  EXPECT_EQ(Md(model, options), "![](<" + ref + ">)\n\n![](<" + ref + ">)\n\n![image](<BIN0009.png>)\n");
  EXPECT_EQ(fixtures::ReadFileBytes(ref), png);
  EXPECT_EQ(fixtures::ReadFileBytes(dir / "img" / "BIN0001.png"), "another picture");
  // A second run finds its own files and writes nothing new.
  EXPECT_NE(Html(model, options).find("<img src=\"" + ref + "\" alt=\"\">"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "img"), {}), 2);
}

// A document's pictures from korvix-text (two inputs at once, whose items
// have one name and other bytes) and from the library, in their folder.
TEST(MarkupImages, CommandLineAndLibrary) {
  const auto document = [](std::string_view bytes) {
    fixtures::THwp5Document doc;
    doc.flags = fixtures::kHwpFlagCompressed;
    doc.docInfo = fixtures::HwpDocInfo(1) + fixtures::HwpBinDataRecord(1, u"bmp");
    doc.sections[0] = fixtures::HwpParagraph(u"before") + fixtures::HwpPictureParagraph(1);
    doc.extraStreams = {{"BinData/BIN0001.bmp", fixtures::HwpCompress(bytes, fixtures::TTrailer::kNone)}};
    return fixtures::BuildHwp5(doc);
  };
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "one";
  const std::string gif = "GIF89a two";
  fixtures::TTempDir dir("korvix-images");
  const std::string a = dir.File("a.hwp", document(png));
  const std::string b = dir.File("b.hwp", document(gif));
  std::filesystem::create_directory(dir / "img");
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_directory(dir / "capture");
  const std::string img = (dir / "img").string();
  const auto run = fixtures::RunProgram(
      std::string(KORVIX_TOOLS_DIR) + "/korvix-text",
      {"--to", "md", "-j", "2", "-o", (dir / "out").string(), "--images", img, a, b}, dir / "capture");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first = fixtures::ReadFileBytes(dir / "out" / "a.md");
  const std::string second = fixtures::ReadFileBytes(dir / "out" / "b.md");
  EXPECT_NE(first.find("![](<" + img + "/BIN0001.png>)"), std::string::npos) << first;
  EXPECT_NE(second.find("![](<" + img + "/BIN0001.gif>)"), std::string::npos) << second;
  EXPECT_EQ(fixtures::ReadFileBytes(dir / "img" / "BIN0001.png"), png);
  EXPECT_EQ(fixtures::ReadFileBytes(dir / "img" / "BIN0001.gif"), gif);

  ConvertOptions options;
  options.imagesDir = img;
  const std::string bytes = fixtures::ReadFileBytes(b);
  for (const Conversion& c : {Convert(a, Output::Html, options),
                              ConvertFromMemory(bytes.data(), bytes.size(), Output::Html, options)})
    EXPECT_NE(c.output.find("<img src=\"" + img + "/BIN0001."), std::string::npos) << c.output;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "img"), {}), 2);
}

}  // namespace
}  // namespace korvix
