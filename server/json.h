// JSON and CSV of the answers: strings, and the metadata objects of the
// Tika-compatible endpoints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/extract.h"
#include "tools/korvix_text/text_output.h"

namespace korvix::server {

// A JSON string (with its quotes) for UTF-8 text.
inline std::string JsonQuote(std::string_view text) { return tools::JsonString(text); }

// {"X-TIKA:content": CONTENT, "Content-Type": ..., ...}: the content first
// when there is one, then every entry; a list entry as an array.
inline std::string MetadataJson(const std::vector<TMetaEntry>& entries, const std::string* content) {
  std::string out = "{";
  bool first = true;
  const auto key = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += JsonQuote(name);
    out += ": ";
  };
  if (content) {
    key("X-TIKA:content");
    out += JsonQuote(*content);
  }
  for (const TMetaEntry& entry : entries) {
    key(entry.Key);
    if (!entry.List && entry.Values.size() == 1) {
      out += JsonQuote(entry.Values[0]);
      continue;
    }
    out += "[";
    for (size_t i = 0; i < entry.Values.size(); ++i) {
      if (i > 0) out += ", ";
      out += JsonQuote(entry.Values[i]);
    }
    out += "]";
  }
  out += "}";
  return out;
}

// {"error": MESSAGE}
inline std::string MetadataJsonError(std::string_view message) {
  return "{\"error\": " + JsonQuote(message) + "}";
}

// One "KEY","VALUE" line per value, fields quoted with inner quotes doubled.
inline std::string MetadataCsv(const std::vector<TMetaEntry>& entries) {
  const auto field = [](std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  };
  std::string out;
  for (const TMetaEntry& entry : entries) {
    out += field(entry.Key);
    for (const std::string& value : entry.Values) out += "," + field(value);
    out += "\n";
  }
  return out;
}

}  // namespace korvix::server
