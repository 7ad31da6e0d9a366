#include "support/model_events.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf.h"

namespace korvix::fixtures {
namespace {

using nlohmann::json;

THwpFormat FormatOf(const json& model) {
  const std::string name = model.value("format", "hwp5");
  if (name == "hwp3") return THwpFormat::Hwp3;
  if (name == "hwpx") return THwpFormat::Hwpx;
  if (name == "hwpml") return THwpFormat::Hwpml;
  return THwpFormat::Hwp5;
}

TContainerKind KindOf(const std::string& type) {
  static const std::pair<const char*, TContainerKind> kKinds[] = {
      {"header", TContainerKind::Header},     {"footer", TContainerKind::Footer},
      {"footnote", TContainerKind::Footnote}, {"endnote", TContainerKind::Endnote},
      {"textbox", TContainerKind::TextBox},   {"comment", TContainerKind::Comment},
      {"caption", TContainerKind::Caption},   {"masterpage", TContainerKind::MasterPage}};
  for (const auto& [name, kind] : kKinds)
    if (type == name) return kind;
  throw std::invalid_argument("no block type " + type);
}

// The array under key, without a copy (a model may nest thousands deep).
const json& ListAt(const json& block, const char* key) {
  static const json kEmpty = json::array();
  const auto it = block.find(key);
  return it == block.end() ? kEmpty : *it;
}

// Text as events: links at their code-point offsets, pieces of the given size.
void ParagraphText(const json& block, TDocumentSink& sink) {
  std::u16string text;
  if (block.contains("text16")) {
    for (const json& unit : block["text16"]) text.push_back(static_cast<char16_t>(unit.get<int>()));
  } else {
    text = Utf8ToUtf16(block.value("text", ""));
  }
  const size_t piece = block.value("pieces", size_t{0});
  const auto put = [&](size_t from, size_t to) {
    while (from < to) {
      const size_t n = piece > 0 ? std::min(piece, to - from) : to - from;
      sink.Text(text.data() + from, n);
      from += n;
    }
  };
  // Code-point offsets to unit offsets.
  std::vector<size_t> unitAt;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i > 0 && i < text.size() && text[i] >= 0xDC00 && text[i] <= 0xDFFF && text[i - 1] >= 0xD800 &&
        text[i - 1] <= 0xDBFF)
      continue;
    unitAt.push_back(i);
  }
  const auto unit = [&](size_t cp) { return unitAt.at(std::min(cp, unitAt.size() - 1)); };
  size_t at = 0;
  for (const json& link : ListAt(block, "links")) {
    const size_t start = unit(link.at("start").get<size_t>());
    const size_t end = unit(link.at("end").get<size_t>());
    put(at, start);
    sink.BeginLink(link.at("url").get<std::string>());
    put(start, end);
    sink.EndLink();
    at = end;
  }
  put(at, text.size());
}

void Blocks(const json& blocks, TDocumentSink& sink) {
  for (const json& block : blocks) {
    const std::string type = block.at("type").get<std::string>();
    if (type == "paragraph") {
      TParagraphInfo info;
      info.Heading = block.value("heading", 0);
      info.Style = block.value("style", "");
      sink.BeginParagraph(info);
      ParagraphText(block, sink);
      sink.EndParagraph();
    } else if (type == "table") {
      sink.BeginTable({block.value("rows", 0u), block.value("cols", 0u)});
      if (block.contains("caption")) {
        sink.BeginContainer({TContainerKind::Caption, 0});
        Blocks(block["caption"], sink);
        sink.EndContainer();
      }
      for (const json& cell : ListAt(block, "cells")) {
        sink.BeginCell({cell.value("row", 0u), cell.value("col", 0u), cell.value("rowspan", 1u),
                        cell.value("colspan", 1u), cell.value("header", false)});
        Blocks(ListAt(cell, "blocks"), sink);
        sink.EndCell();
      }
      sink.EndTable();
    } else if (type == "image") {
      sink.Image(block.value("name", ""), block.value("media_type", ""));
    } else if (type == "equation") {
      sink.Equation(Utf8ToUtf16(block.value("script", "")));
    } else {
      sink.BeginContainer({KindOf(type), block.value("number", 0u)});
      Blocks(ListAt(block, "blocks"), sink);
      sink.EndContainer();
    }
  }
}

}  // namespace

void ReplayModel(const json& model, TDocumentSink& sink) {
  sink.BeginDocument(FormatOf(model));
  if (model.contains("metadata")) {
    const json& m = model["metadata"];
    TMetadata metadata;
    if (m.contains("title")) metadata.Title = m["title"].get<std::string>();
    if (m.contains("author")) metadata.Author = m["author"].get<std::string>();
    if (m.contains("subject")) metadata.Subject = m["subject"].get<std::string>();
    if (m.contains("keywords")) metadata.Keywords = m["keywords"].get<std::string>();
    sink.Metadata(metadata);
  }
  for (const json& section : ListAt(model, "sections")) {
    sink.BeginSection();
    Blocks(ListAt(section, "blocks"), sink);
    sink.EndSection();
  }
  sink.EndDocument();
}

void ReplayModel(std::string_view modelJson, TDocumentSink& sink) {
  ReplayModel(json::parse(modelJson), sink);
}

}  // namespace korvix::fixtures
