// The Markdown output (GitHub-flavoured): paragraph text escaped so that a
// GFM reader gives back exactly the text; the renderer itself is made by
// MakeMarkdownRenderer (render/render.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvix {

// Where text stands: its escapes differ.
enum class TMdPlace : uint8_t {
  Paragraph,  // LF a hard line break ("\" at the line's end)
  Heading,    // one line: LF a character reference, every "#" escaped
  Cell,       // a pipe-table cell: LF "<br>"
};

// Whether normalizing to NFC can change the character (it is no NFC
// character, it has a combining class, or it composes with the one before):
// readers that normalize their input (pandoc) would not give it back, so the
// Markdown output writes it as a numeric reference. Table in nfc_tables.cpp
// (render/gen_nfc_tables.py).
bool ChangedByNormalization(char32_t cp);

// Writes one paragraph's text, fed in pieces of whole code units, as
// Markdown that reads back as exactly that text:
//   - ASCII punctuation that can start markup is backslash-escaped: always
//     \ ` * _ [ ] < > & | ~ $ @; at a line's start # - + =; "." or ")" after
//     a line's leading digits; "." after "www"; ":" before a letter, digit
//     or _ + - / (no emoji shortcode, no autolinked scheme);
//   - a space is written as it is only between two other characters and
//     never after another plain space; otherwise as "&#32;" (readers fold and
//     strip plain spaces);
//   - tab, CR, the other C0 and C1 controls, DEL, U+FEFF and the characters
//     ChangedByNormalization as numeric references; NUL and unpaired surrogates as U+FFFD (no reader gives
//     back a NUL: the format replaces it, and UTF-8 cannot hold a lone
//     surrogate).
class TMarkdownText {
 public:
  // out: where the Markdown goes; prefix: what begins each new line inside
  // the text (block quote marks), borrowed.
  void Begin(std::string* out, const std::string* prefix, TMdPlace place);
  void Feed(std::u16string_view units);
  // Markup the caller writes inside the text ("[", "](url)", "<br>"):
  // solid when a character follows it on the line (it begins a link),
  // otherwise it ends the run of text like End() does.
  void Markup(std::string_view markup, bool solid);
  // The end of the text: what waits for a following unit is written.
  void End();

 private:
  class TWriter;
  void Resolve(TWriter& w, uint32_t next);
  size_t PlainRun(const char16_t* units, size_t i, size_t n) const;

  std::string* out_ = nullptr;
  const std::string* prefix_ = nullptr;
  TMdPlace place_ = TMdPlace::Paragraph;
  bool lineStart_ = true;  // nothing written on this line yet
  bool digits_ = false;    // the line so far is digits
  bool rawSpace_ = false;  // the last character written was a plain space
  char16_t pending_ = 0;   // ' ', '\n' or ':' waiting for the unit after it
  uint32_t recent_ = 0;    // the last three units, lower-cased ASCII, for "www."
};

}  // namespace korvix
