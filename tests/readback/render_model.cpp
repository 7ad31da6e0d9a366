// korvix_render_model: renders a document for the read-back tests.
//
//   korvix_render_model (--model FILE.json | --document FILE) [--to md|html|model]
//                       [--md-tables=html|repeat|blank] [--md-math=dollars]
//                       [--no-headers-footers] [--images DIR]
//
// --model replays a hand-made document in the JSON model (see
// tests/support/model_events.h); --document loads a real one. --to model
// writes the events as the JSON model (kept in memory: for tests only).
// --images reads the pictures' items from the --document.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_items.h"
#include "render/render.h"
#include "support/model_events.h"
#include "support/test_io.h"

namespace {

using nlohmann::json;

class TStdout final : public korvix::TByteSink {
 public:
  void Write(const char* data, size_t size) override { std::fwrite(data, 1, size, stdout); }
};

// The events as the JSON model, built in memory.
class TModelBuilder final : public korvix::TDocumentSink {
 public:
  void BeginDocument(korvix::THwpFormat format) override {
    model_["format"] = korvix::HwpFormatName(format) ? korvix::HwpFormatName(format) : "";
    model_["sections"] = json::array();
  }
  void Metadata(const korvix::TMetadata& m) override {
    json& out = model_["metadata"];
    out = json::object();
    if (m.Title) out["title"] = *m.Title;
    if (m.Author) out["author"] = *m.Author;
  }
  void BeginSection() override {
    model_["sections"].push_back({{"blocks", json::array()}});
    stack_ = {&model_["sections"].back()["blocks"]};
  }
  void BeginParagraph(const korvix::TParagraphInfo& info) override {
    json p = {{"type", "paragraph"}, {"text", ""}};
    if (info.Heading > 0) p["heading"] = info.Heading;
    stack_.back()->push_back(p);
    text_.clear();
    links_ = json::array();
  }
  void Text(const char16_t* units, size_t count) override { text_.append(units, count); }
  void BeginLink(std::string_view url) override {
    linkStart_ = CodePoints();
    url_ = url;
  }
  void EndLink() override { links_.push_back({{"start", linkStart_}, {"end", CodePoints()}, {"url", url_}}); }
  void EndParagraph() override {
    json& p = stack_.back()->back();
    p["text"] = korvix::Utf16ToUtf8(text_);
    if (!links_.empty()) p["links"] = links_;
  }
  void BeginTable(const korvix::TTableInfo& t) override {
    stack_.back()->push_back(
        {{"type", "table"}, {"rows", t.Rows}, {"cols", t.Cols}, {"cells", json::array()}});
    tables_.push_back(&stack_.back()->back());
    tableBegun_ = true;
  }
  void BeginCell(const korvix::TCellInfo& c) override {
    tableBegun_ = false;
    json cell = {{"row", c.Row},
                 {"col", c.Col},
                 {"rowspan", c.RowSpan},
                 {"colspan", c.ColSpan},
                 {"blocks", json::array()}};
    if (c.Header) cell["header"] = true;
    (*tables_.back())["cells"].push_back(cell);
    stack_.push_back(&(*tables_.back())["cells"].back()["blocks"]);
  }
  void EndCell() override { stack_.pop_back(); }
  void EndTable() override { tables_.pop_back(); }
  void BeginContainer(const korvix::TContainerInfo& c) override {
    const bool tableCaption = tableBegun_ && c.Kind == korvix::TContainerKind::Caption;
    tableBegun_ = false;
    if (tableCaption) {
      (*tables_.back())["caption"] = json::array();
      stack_.push_back(&(*tables_.back())["caption"]);
      return;
    }
    json block = {{"type", korvix::ContainerKindName(c.Kind)}, {"blocks", json::array()}};
    if (c.Number > 0) block["number"] = c.Number;
    stack_.back()->push_back(block);
    stack_.push_back(&stack_.back()->back()["blocks"]);
  }
  void EndContainer() override { stack_.pop_back(); }
  void Image(std::string_view name, std::string_view type) override {
    stack_.back()->push_back({{"type", "image"}, {"name", name}, {"media_type", type}});
  }
  void Equation(std::u16string_view script) override {
    stack_.back()->push_back({{"type", "equation"}, {"script", korvix::Utf16ToUtf8(script)}});
  }
  const json& Model() const { return model_; }

 private:
  size_t CodePoints() const {
    size_t n = 0;
    for (char16_t u : text_) n += (u < 0xDC00 || u > 0xDFFF) ? 1 : 0;
    return n;
  }
  json model_ = json::object();
  std::vector<json*> stack_;
  std::vector<json*> tables_;
  std::u16string text_;
  json links_ = json::array();
  size_t linkStart_ = 0;
  bool tableBegun_ = false;  // a table began and nothing in it yet
  std::string url_;
};

int Usage() {
  std::fputs("usage: korvix_render_model (--model FILE | --document FILE) [--to md|html|model] [options]\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, document, to = "md";
  korvix::TRenderOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--model") {
      model = value();
    } else if (arg == "--document") {
      document = value();
    } else if (arg == "--to") {
      to = value();
    } else if (arg == "--md-tables=html") {
      options.MdTables = korvix::TRenderOptions::TMdTables::Html;
    } else if (arg == "--md-tables=repeat") {
      options.MdTables = korvix::TRenderOptions::TMdTables::Repeat;
    } else if (arg == "--md-tables=blank") {
      options.MdTables = korvix::TRenderOptions::TMdTables::Blank;
    } else if (arg == "--md-math=dollars") {
      options.MdMath = korvix::TRenderOptions::TMdMath::Dollars;
    } else if (arg == "--no-headers-footers") {
      options.HeadersFooters = false;
    } else if (arg == "--images") {
      options.ImagesDir = value();
    } else {
      return Usage();
    }
  }
  if (model.empty() == document.empty()) return Usage();
  try {
    std::unique_ptr<korvix::THwpItems> items;
    if (!document.empty()) items = std::make_unique<korvix::THwpItems>(document);
    options.Items = items.get();
    TStdout out;
    TModelBuilder builder;
    std::unique_ptr<korvix::TRenderer> renderer;
    korvix::TDocumentSink* sink = &builder;
    if (to != "model") {
      const auto kind = korvix::OutputKindFromName(to);
      if (!kind) return Usage();
      renderer = korvix::MakeRenderer(*kind, out, options);
      sink = renderer.get();
    }
    korvix::TEventChecker checker(sink);
    if (!model.empty()) {
      korvix::fixtures::ReplayModel(std::string_view(korvix::fixtures::ReadFileBytes(model)), checker);
    } else {
      korvix::TLoadOptions load;
      if (korvix::LoadHwpDocument(document, checker, load) == korvix::THwpFormat::None) {
        std::fprintf(stderr, "%s: not a document\n", document.c_str());
        return 1;
      }
    }
    if (renderer) {
      renderer->Finish();
    } else {
      std::cout << builder.Model().dump() << "\n";
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", (model.empty() ? document : model).c_str(), e.what());
    return 1;
  }
  return 0;
}
