// The JSON output of the structure events: the model of every block kind,
// grids clipped and completed, texts escaped, streaming, and a valid
// document after a failure at any point.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>

#include "render/json.h"
#include "render/render.h"
#include "support/model_scripts.h"

namespace korvix {
namespace {

using fixtures::TEventScript;
using nlohmann::json;

// The output of the first count steps, ended by Finish() or Abort(message).
std::string Render(const TEventScript& script, size_t count = SIZE_MAX, const char* abort = nullptr) {
  std::string out;
  TStringByteSink sink(out);
  auto renderer = MakeRenderer(TOutputKind::Json, sink);
  script.Play(*renderer, count);
  if (abort) {
    renderer->Abort(abort);
  } else {
    renderer->Finish();
  }
  return out;
}

json P(const std::string& text) { return {{"type", "paragraph"}, {"text", text}}; }
json Cell(int row, int col, int rowSpan, int colSpan, json blocks) {
  return {{"row", row}, {"col", col}, {"rowspan", rowSpan}, {"colspan", colSpan}, {"blocks", blocks}};
}
json Box(const std::string& type, const std::string& text) { return {{"type", type}, {"blocks", {P(text)}}}; }

TEST(JsonModel, EveryBlockKind) {
  json headerA = Cell(0, 0, 1, 1, {P("A")});
  headerA["header"] = true;
  json headerB = Cell(0, 1, 1, 2, {P("B+C")});
  headerB["header"] = true;
  const json nested = {{"type", "table"},
                       {"rows", 1},
                       {"cols", 2},
                       {"cells", {Cell(0, 0, 1, 1, {P("n1")}), Cell(0, 1, 1, 1, {P("n2")})}}};
  json footnote = Box("footnote", "a footnote");
  footnote["number"] = 1;
  json endnote = Box("endnote", "an endnote");
  endnote["number"] = 2;
  const json expected = {
      {"format", "hwp5"},
      {"metadata",
       {{"title", "연간 보고서"},
        {"subject", "subject"},
        {"author", "author"},
        {"keywords", "a, b"},
        {"comments", "comments"},
        {"last_saved_by", "editor"},
        {"created", "2024-03-05T09:30:00Z"},
        {"modified", "2024-03-06T10:00:00"},
        {"format_version", "5.1.0.1"},
        {"sections", 3},
        {"encrypted", false},
        {"distribution", false}}},
      {"sections",
       {{{"blocks",
          {{{"type", "paragraph"}, {"heading", 1}, {"style", "개요 1"}, {"text", "제목"}},
           {{"type", "paragraph"},
            {"style", "본문"},
            {"text", "go \U0001F600 here, there"},
            {"links",
             {{{"start", 3}, {"end", 9}, {"url", "https://example.com/a?b=1&c=\"2\""}},
              {{"start", 11}, {"end", 16}, {"url", "mailto:x@example.com"}}}}},
           P("before the table"),
           {{"type", "table"},
            {"rows", 3},
            {"cols", 3},
            {"caption", {P("Table 1")}},
            {"cells",
             {headerA, headerB, Cell(2, 0, 1, 1, {P("x"), P("y")}), Cell(1, 0, 1, 1, {nested}),
              Cell(1, 1, 2, 2, {P("merged")})}}},
           P("notes here"),
           footnote,
           endnote,
           Box("footnote", "unnumbered"),
           Box("header", "page header"),
           Box("footer", "page footer"),
           Box("textbox", "in a box"),
           Box("comment", "a memo"),
           {{"type", "masterpage"}, {"blocks", json::array()}},
           P("a picture"),
           {{"type", "image"}, {"name", "BinData/image1.png"}, {"media_type", "image/png"}},
           Box("caption", "Figure 1"),
           {{"type", "equation"}, {"script", "{a+b} over 2"}},
           P("")}}},
        {{"blocks", json::array()}},
        {{"blocks", {P("last")}}}}}};
  const json got = json::parse(Render(fixtures::EveryBlockScript()));
  EXPECT_EQ(got, expected) << got.dump(1);
}

// The exact bytes: compact, keys in the model's order, one line.
TEST(JsonModel, CompactOutputInTheModelsKeyOrder) {
  struct TCase {
    TEventScript script;
    const char* abort;
    std::string expected;
  };
  TEventScript none("none");
  TEventScript empty("empty");
  empty.Document(THwpFormat::Hwp3).EndDocument();
  TEventScript small("small");
  small.Document(THwpFormat::Hwpx)
      .Section()
      .Paragraph({2, "S", false})
      .Link("u")
      .Text(u"ab")
      .EndLink()
      .EndParagraph()
      .Table(0, 1)
      .Cell(0, 0, 1, 1, true)
      .EndCell()
      .EndTable()
      .EndSection()
      .EndDocument();
  TEventScript cut("cut");
  cut.Document(THwpFormat::Hwp5).Section().Table(2, 2).Cell(0, 0).Paragraph().Link("u").Text(u"ab");
  const TCase cases[] = {
      {none, nullptr, "{\"metadata\":{},\"sections\":[]}\n"},
      {none, "Bad File", "{\"metadata\":{},\"sections\":[],\"error\":\"Bad File\"}\n"},
      {empty, nullptr, "{\"format\":\"hwp3\",\"metadata\":{},\"sections\":[]}\n"},
      {empty, "late", "{\"format\":\"hwp3\",\"metadata\":{},\"sections\":[]}\n"},
      {small, nullptr,
       "{\"format\":\"hwpx\",\"metadata\":{},\"sections\":[{\"blocks\":[{\"type\":\"paragraph\",\"heading\":"
       "2,"
       "\"style\":\"S\",\"text\":\"ab\",\"links\":[{\"start\":0,\"end\":2,\"url\":\"u\"}]},{\"type\":"
       "\"table\","
       "\"cells\":[{\"row\":0,\"col\":0,\"rowspan\":1,\"colspan\":1,\"header\":true,\"blocks\":[]}],\"rows\":"
       "1,"
       "\"cols\":1}]}]}\n"},
      {cut, "Read \"Error\"",
       "{\"format\":\"hwp5\",\"metadata\":{},\"sections\":[{\"blocks\":[{\"type\":\"table\",\"rows\":2,"
       "\"cols\":2,"
       "\"cells\":[{\"row\":0,\"col\":0,\"rowspan\":1,\"colspan\":1,\"blocks\":[{\"type\":\"paragraph\","
       "\"text\":"
       "\"ab\",\"links\":[{\"start\":0,\"end\":2,\"url\":\"u\"}]}]}]}]}],\"error\":\"Read "
       "\\\"Error\\\"\"}\n"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Render(c.script, SIZE_MAX, c.abort), c.expected) << c.script.Name();
}

TEST(JsonModel, GridsAreClippedToTheDeclaredGridOrTakenFromTheCells) {
  const json got = json::parse(Render(fixtures::HostileGridScript()));
  const auto table = [](json rows, json cols, json cells) {
    return json{{"type", "table"}, {"rows", rows}, {"cols", cols}, {"cells", cells}};
  };
  const uint64_t far = 2 * uint64_t{0xFFFFFFFF};
  json captioned = table(1, 1, json::array());
  captioned["caption"] = {P("one"), P("two")};
  const json expected = {
      table(2, 2, {Cell(1, 1, 1, 1, {P("far")}), Cell(1, 0, 1, 2, {P("wide")})}),
      table(5, 2, {Cell(0, 0, 1, 1, json::array()), Cell(3, 1, 2, 1, json::array())}),
      table(5, 3, {Cell(4, 2, 1, 1, json::array())}),
      table(2, 2, json::array()),
      table(0, 0, json::array()),
      table(65535, 65535, {Cell(65534, 65534, 1, 1, {P("corner")})}),
      table(far, far,
            {json{{"row", 0xFFFFFFFF},
                  {"col", 0xFFFFFFFF},
                  {"rowspan", 0xFFFFFFFF},
                  {"colspan", 0xFFFFFFFF},
                  {"blocks", json::array()}}}),
      table(1, 1, {Cell(0, 0, 1, 1, json::array()), Cell(0, 0, 1, 1, json::array())}),
      captioned,
  };
  EXPECT_EQ(got["sections"][0]["blocks"], expected) << got.dump(1);
}

TEST(JsonModel, TextsAreEscapedAndUnpairedSurrogatesReplaced) {
  const std::string out = Render(fixtures::HostileTextScript());
  // U+2028 and U+2029 are escaped: the output is also valid JavaScript.
  EXPECT_EQ(out.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(out.find("\\u2028"), std::string::npos);
  const json got = json::parse(out);
  EXPECT_EQ(got["metadata"], json({{"title", "bad \uFFFD\uFFFD title"}, {"modified", "2024-13-45"}}));
  const json& blocks = got["sections"][0]["blocks"];
  EXPECT_EQ(blocks[0]["text"],
            std::string("quote \" backslash \\ tab \t nul ") + '\0' + " bell \a line\u2028para\u2029 end");
  const json second = {{"type", "paragraph"},
                       {"heading", 7},
                       {"style", "bad \uFFFD\uFFFD style"},
                       {"text", "a\U0001F600b\uFFFDc\uFFFD\uFFFD"},
                       {"links", {{{"start", 6}, {"end", 7}, {"url", "http://x/\u2028\uFFFD\uFFFD\uFFFD"}}}}};
  EXPECT_EQ(blocks[1], second);
  EXPECT_EQ(blocks[2], json({{"type", "image"}, {"name", "\uFFFDname"}, {"media_type", ""}}));
  EXPECT_EQ(blocks[3], json({{"type", "equation"}, {"script", "x\uFFFDy"}}));
}

// Random texts of every kind of unit, cut into random pieces with links at
// random places: the same bytes as the text in one piece, link offsets
// counted in code points.
TEST(JsonModel, HowTheTextIsCutChangesNothing) {
  std::mt19937 random(7);
  const char16_t alphabet[] = {u'a',   u'"',   u'\\',  u'\n',  0x01,   0x7F,
                               0xAC00, 0x2028, 0xD83D, 0xDE00, 0xDC00, 0xFFFF};
  for (int round = 0; round < 40; ++round) {
    std::u16string text(1 + random() % 20000, u'a');
    for (char16_t& u : text) u = alphabet[random() % std::size(alphabet)];
    TEventScript whole("whole"), cut("cut");
    whole.Document(THwpFormat::Hwp5)
        .Section()
        .Paragraph()
        .Text(text)
        .EndParagraph()
        .EndSection()
        .EndDocument();
    cut.Document(THwpFormat::Hwp5).Section().Paragraph();
    std::vector<std::pair<size_t, size_t>> links;  // unit offsets
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::min<size_t>(text.size() - at, 1 + random() % 5000);
      const bool link = random() % 3 == 0;
      if (link) cut.Link("l");
      cut.Text(std::u16string_view(text).substr(at, n));
      if (link) {
        cut.EndLink();
        links.push_back({at, at + n});
      }
      at += n;
    }
    cut.EndParagraph().EndSection().EndDocument();
    const json a = json::parse(Render(whole));
    const json b = json::parse(Render(cut));
    ASSERT_EQ(a["sections"][0]["blocks"][0]["text"], b["sections"][0]["blocks"][0]["text"]);
    // Code points before a unit offset: every unit but the low half of a pair.
    const auto points = [&](size_t units) {
      size_t n = 0;
      for (size_t i = 0; i < units; ++i)
        n += !(i > 0 && (text[i] & 0xFC00) == 0xDC00 && (text[i - 1] & 0xFC00) == 0xD800);
      return n;
    };
    const json& got = b["sections"][0]["blocks"][0];
    ASSERT_EQ(got.contains("links"), !links.empty());
    for (size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(got["links"][i]["start"], points(links[i].first));
      EXPECT_EQ(got["links"][i]["end"], points(links[i].second));
    }
  }
}

// A read that fails after any event: the output is one valid document with
// the error and every paragraph begun so far.
TEST(JsonModel, AbortAfterAnyEventLeavesOneValidDocument) {
  struct TCount final : TDocumentSink {
    size_t paragraphs = 0;
    void BeginParagraph(const TParagraphInfo&) override { ++paragraphs; }
    void Text(const char16_t*, size_t) override {}
  };
  std::vector<TEventScript> scripts = fixtures::ModelScripts();
  scripts.back() = fixtures::DeepNestingScript(12);
  for (const TEventScript& script : scripts) {
    for (size_t k = 0; k <= script.Size(); ++k) {
      const std::string out = Render(script, k, "stopped");
      json doc;
      ASSERT_NO_THROW(doc = json::parse(out)) << script.Name() << " after " << k << " events:\n" << out;
      ASSERT_EQ(out.back(), '\n');
      const bool ended = k == script.Size();
      EXPECT_EQ(doc.contains("error"), !ended) << script.Name() << " " << k;
      TCount count;
      script.Play(count, k);
      size_t found = 0;
      const std::function<void(const json&)> walk = [&](const json& v) {
        if (v.is_object() && v.value("type", "") == "paragraph") ++found;
        if (v.is_structured())
          for (const json& child : v) walk(child);
      };
      walk(doc);
      EXPECT_EQ(found, count.paragraphs) << script.Name() << " after " << k << " events";
    }
  }
}

// A renderer fed events out of their place refuses them before writing
// anything, so that the output still ends as a valid document.
TEST(JsonModel, EventsOutOfPlaceAreRefused) {
  const auto start = [](const char* name) {
    TEventScript s(name);
    s.Document(THwpFormat::Hwp5).Section();
    return s;
  };
  std::vector<TEventScript> bad;
  bad.push_back(start("text outside a paragraph").Text(u"x"));
  bad.push_back(start("cell outside a table").Cell(0, 0));
  bad.push_back(start("paragraph in a table").Table(1, 1).Paragraph());
  bad.push_back(
      start("caption after cells").Table(1, 1).Cell(0, 0).EndCell().Container(TContainerKind::Caption));
  bad.push_back(start("metadata after a section").EndSection().Metadata({}));
  bad.push_back(start("section in a section").Section());
  bad.push_back(start("link in a link").Paragraph().Link("a").Link("b"));
  bad.push_back(start("open link at paragraph end").Paragraph().Link("a").EndParagraph());
  bad.push_back(start("end of the wrong structure").Container(TContainerKind::Footnote).EndCell());
  bad.push_back(start("document end inside a section").EndDocument());
  bad.push_back(start("image after the end").EndSection().EndDocument().Image("a", "b"));
  TEventScript twice("document twice");
  twice.Document(THwpFormat::Hwp3).Document(THwpFormat::Hwp3);
  bad.push_back(twice);
  for (const TEventScript& script : bad) {
    std::string out;
    TStringByteSink sink(out);
    auto renderer = MakeRenderer(TOutputKind::Json, sink);
    script.Play(*renderer, script.Size() - 1);
    EXPECT_THROW(script.Play(*renderer), std::logic_error) << script.Name();
    renderer->Abort("refused");
    EXPECT_NO_THROW(json::parse(out)) << script.Name() << ": " << out;
  }
}

// The output is written as the text comes, in bounded pieces: a paragraph of
// 16 MiB of text is never held.
TEST(JsonModel, TextStreamsInBoundedPieces) {
  struct TWatch final : TByteSink {
    size_t bytes = 0, largest = 0;
    void Write(const char* data, size_t size) override {
      (void)data;
      bytes += size;
      largest = std::max(largest, size);
    }
  } watch;
  auto renderer = MakeRenderer(TOutputKind::Json, watch);
  renderer->BeginDocument(THwpFormat::Hwp5);
  renderer->BeginSection();
  renderer->BeginParagraph({});
  const std::u16string piece(4096, u'가');
  for (int i = 0; i < 2048; ++i) renderer->Text(piece.data(), piece.size());
  EXPECT_GT(watch.bytes, size_t{23} << 20);  // written before the paragraph ends
  renderer->EndParagraph();
  renderer->EndSection();
  renderer->EndDocument();
  renderer->Finish();
  EXPECT_LE(watch.largest, size_t{96} << 10);
}

}  // namespace
}  // namespace korvix
