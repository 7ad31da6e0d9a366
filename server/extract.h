// The one place where korvix-server turns a document's bytes into an answer:
// every endpoint asks Extract for a view of the document and only wraps what
// it returns (in JSON, in an HTTP response).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hwp/uhwpfile_events.h"

namespace korvix::server {

enum class TView {
  Text,             // korvix-text FILE: UTF-8, "\n" line ends, a final "\n" (no metadata)
  RawText,          // korvix-text --raw FILE: the separators as read, nothing added (no metadata)
  TextAndMetadata,  // the text as Text, and the metadata
  Html,             // an HTML document
  Xhtml,            // the same as XHTML (an XML document)
  Json,             // the document as JSON
  Markdown,         // the document as Markdown
  Metadata,         // nothing but the metadata
};

// "text", "json", "md", "html", "meta" (the names of /v1/extract?to=);
// nullopt for any other name.
std::optional<TView> ViewByName(std::string_view name);

struct TExtraction {
  THwpFormat Format = THwpFormat::None;
  std::string Content;  // the view's bytes (empty for Metadata)
  TMetadata Metadata;   // what the document records about itself (not for Text, RawText)
};

// Raised by Extract when the request's time is up or the server stops
// waiting for it.
class ECancelled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What may end an extraction early: a deadline, and a flag set from another
// thread (the server's shutdown grace has ended).
struct TCancel {
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* Stop = nullptr;
};

// Reads the document in bytes (the bytes are borrowed for the call) and
// renders the view. The document's sections are read on the calling thread
// (threads: TLoadOptions::Threads). Errors are raised as korvix::Exception
// (EProtectedFile for a password that is missing; "Wrong password" for a wrong
// one), ECancelled when cancel fires.
TExtraction Extract(std::string_view bytes, TView view, const std::optional<std::string>& password,
                    const TCancel& cancel = {}, int threads = 1);

// The format judged from the bytes alone.
THwpFormat DetectFormat(std::string_view bytes);

// The media type of a format: application/x-hwp (HWP 3.0),
// application/x-hwp-v5 (HWP 5.0), application/hwp+zip (HWPX),
// application/x-hwpml (HWPML), application/octet-stream for None.
const char* MediaType(THwpFormat format);

// The metadata as (key, values) pairs with the common key names
// (Content-Type, dc:title, dc:creator, ...), in a fixed order; a key the
// document does not record is left out. X-TIKA:Parsed-By is the only key
// with a list value.
struct TMetaEntry {
  std::string Key;
  std::vector<std::string> Values;
  bool List = false;  // written as a JSON array even with one value
};
std::vector<TMetaEntry> MetadataEntries(THwpFormat format, const TMetadata& metadata);

}  // namespace korvix::server
