// The embedded items of a document (pictures and other binary data), read by
// the names the structure events give them (TDocumentSink::Image): HWP 5.0
// "/BinData/BIN%04X.ext" streams, HWPX package entries, HWPML BINDATA
// elements. A second, independent reading of the document: the readers stay
// one walk each, and only an output that writes the items opens them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/stream.h"

namespace korvix {

// What an item's first bytes say it is: its usual extension ("png") and
// media type ("image/png"); "bin" and "application/octet-stream" for bytes
// of no known kind.
struct TItemType {
  const char* Extension;
  const char* MediaType;
};
TItemType SniffItemType(std::string_view bytes);

class THwpItems {
 public:
  // The document in stream (borrowed, read from any position whenever an
  // item is asked for and left anywhere). password: for an HWPX package
  // whose entries are encrypted.
  explicit THwpItems(TStream& document, std::optional<std::string> password = std::nullopt);
  // The document in a file, opened at the first request.
  explicit THwpItems(std::string fileName, std::optional<std::string> password = std::nullopt);
  ~THwpItems();
  THwpItems(const THwpItems&) = delete;
  THwpItems& operator=(const THwpItems&) = delete;

  // The decoded bytes of the item the document calls name; false when it
  // holds none of that name (or is of a format without separate items).
  //   HWP 5.0: "BIN0001.png", "BinData/BIN0001.png" or "/BinData/BIN0001.png",
  //            inflated when the document (or its BinData record) says so;
  //   HWPX:    the package path ("BinData/image1.png"), decrypted when the
  //            manifest lists it;
  //   HWPML:   the BINDATA Id ("1"), or "BIN0001.png" for Id 1.
  // A damaged item, or one past the decoded-size bounds, raises Exception.
  bool Read(std::string_view name, std::string& bytes);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace korvix
