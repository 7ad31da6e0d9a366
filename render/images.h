// The pictures of the Markdown and HTML outputs: with an images folder, each
// embedded item a document's pictures show is written there once, decoded,
// and the outputs refer to the file; without one they refer to the item's
// own name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvix {

class THwpItems;

// A path or item name as a relative URL: every byte but letters, digits and
// "-._~/" percent-encoded, so that no name can become a scheme ("javascript:")
// or leave the attribute or link it stands in.
std::string PathToUrl(std::string_view path);

// The last part of an item name (after "/" or "\"), without its extension,
// made a safe file name: ASCII letters, digits, "-" and "_" kept, anything
// else "_", at most 64 bytes, "image" when nothing is left. It can hold no
// separator and never begins with a dot.
std::string SafeItemStem(std::string_view name);

class TImageFiles {
 public:
  // dir: an existing folder; items: the document's items (borrowed).
  TImageFiles(std::string dir, THwpItems& items);

  // The path to refer to (dir + "/" + file) for the item named name, written
  // at its first request: file is SafeItemStem(name) with the extension of
  // the item's real type (by its bytes). An existing file is never replaced
  // (a file with the same bytes is taken as it is, otherwise "-2", "-3", ...
  // is added), and nothing is written outside dir. nullopt when the
  // document holds no such item or it cannot be decoded; a file that cannot
  // be written raises Exception "Unable to create file".
  std::optional<std::string> Store(std::string_view name);

 private:
  std::string dir_;
  THwpItems& items_;
  std::unordered_map<std::string, std::optional<std::string>> stored_;
};

}  // namespace korvix
