// Builds HWP 3.0 documents in memory for tests and benchmarks: the signature,
// the three header blocks, font and style tables, paragraph lists with shape,
// line and character-shape records, every text control and nested lists, with
// the body stored plain or raw-deflate compressed.
//
// The layout is written from the format's description, independently of the
// reader, so that a fault in the reader is not mirrored here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix::fixtures {

// Fixed layout of an HWP 3.0 file.
inline constexpr size_t kHwp3SignatureSize = 30;
inline constexpr size_t kHwp3DocInfoOffset = 30;
inline constexpr size_t kHwp3DocInfoSize = 128;
inline constexpr size_t kHwp3SummaryOffset = 158;
inline constexpr size_t kHwp3SummarySize = 1008;
inline constexpr size_t kHwp3InfoBlockOffset = 1166;
inline constexpr size_t kHwp3CompressionFlagOffset = 30 + 124;
inline constexpr size_t kHwp3InfoLengthOffset = 30 + 126;
inline constexpr size_t kHwp3ParaHeaderSize = 43;
inline constexpr size_t kHwp3ParaShapeSize = 187;
inline constexpr size_t kHwp3LineRecordSize = 14;
inline constexpr size_t kHwp3CharShapeSize = 31;

// The 30-byte signature.
std::string Hwp3Signature();

struct Hwp3Paragraph;
using Hwp3List = std::vector<Hwp3Paragraph>;

// A table cell's rectangle as its 27-byte record stores it (bytes 4-11).
struct Hwp3CellRect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
};

// Box kinds of control 10 and picture kinds of control 11.
inline constexpr uint16_t kHwp3BoxTable = 0;
inline constexpr uint16_t kHwp3BoxTextBox = 1;
inline constexpr uint16_t kHwp3BoxEquation = 2;
inline constexpr uint16_t kHwp3BoxButton = 3;
inline constexpr uint8_t kHwp3PictureLinked = 0;
inline constexpr uint8_t kHwp3PictureOle = 1;
inline constexpr uint8_t kHwp3PictureEmbedded = 2;
inline constexpr uint8_t kHwp3PictureDrawing = 3;

// One element of a paragraph's text: an ordinary character (code >= 32) or a
// control (code < 32) with the bytes and nested lists that follow it.
struct Hwp3Element {
  uint16_t code = 0;
  // Controls 5, 29 and 11: the data block that follows; its length is written
  // as L unless `length` overrides the value stored in the file.
  std::string payload;
  std::optional<int32_t> length;
  // Controls 10, 11, 15, 16, 17: the nested lists. For 10 they are the cells
  // followed by the final list; the stored cell count is lists.size() - 1
  // unless `cellCount` overrides it. The writer writes exactly these lists.
  std::vector<Hwp3List> lists;
  std::optional<uint16_t> cellCount;
  // Control 10: the box kind (byte 84 of its block) and one rectangle per
  // stored cell record; cells without one stand in rows of 60, each 1000
  // units wide and high.
  uint16_t boxKind = kHwp3BoxTable;
  std::vector<Hwp3CellRect> cells;
  // Control 11: the picture kind (byte 70 of its block) and file name (from byte 79).
  uint8_t pictureKind = kHwp3PictureEmbedded;
  std::string pictureName;
  // Control 16: 0 a header, 1 a footer (byte 14 of its block). Control 17: the
  // note's number and kind, 0 a footnote, 1 an endnote (bytes 14 and 16).
  uint8_t headerFooter = 0;
  uint16_t noteNumber = 0;
  uint16_t noteKind = 0;
};

struct Hwp3Paragraph {
  std::vector<Hwp3Element> elements;
  bool sameShape = false;  // false: a 187-byte paragraph shape record follows the header
  uint16_t lineCount = 1;
  bool charShapes = false;  // per-position character shape bytes follow the line records
  // The stored character count; default: the sum of the elements' sizes.
  std::optional<uint16_t> charCount;
};

struct Hwp3Document {
  Hwp3List body;  // the document's paragraph list (the writer adds its end)
  bool compressed = false;
  // The summary's nine fields of 56 codes (title, subject, author, date, two
  // keyword lines, three comment lines), and the password flag (byte 96 of
  // the document information).
  std::array<std::u16string, 9> summary;
  bool encrypted = false;
  std::string infoBlock;  // the information block after the summary
  std::array<uint16_t, 7> fontCounts{1, 1, 1, 1, 1, 1, 1};
  uint16_t styleCount = 1;
  std::string trailer;  // bytes after the body's paragraph list (never read)
};

// Positions an element occupies in the paragraph text.
int Hwp3ElementSize(uint16_t code);

// Text elements: an ordinary character, or a control with no lists.
Hwp3Element Hwp3Char(uint16_t code);
Hwp3Element Hwp3Control(uint16_t code);
// Control 10 (table or box): the cells, then the final list (the caption).
Hwp3Element Hwp3Table(std::vector<Hwp3List> cells, Hwp3List final = {});
// A table whose cell records hold these rectangles, one empty list each.
Hwp3Element Hwp3Grid(std::vector<Hwp3CellRect> cells);
// A control that carries one list (11, 15, 16 or 17).
Hwp3Element Hwp3WithList(uint16_t code, Hwp3List list);

// The HWP 3.0 code of a character: ASCII as itself, a precomposed Hangul
// syllable (U+AC00..U+D7A3) in its Johab form; other characters below 256 as
// themselves.
uint16_t Hwp3Code(char16_t ch);
// Elements for each character of text.
std::vector<Hwp3Element> Hwp3Chars(std::u16string_view text);
// A paragraph holding text.
Hwp3Paragraph Hwp3Para(std::u16string_view text);
// A paragraph from elements.
Hwp3Paragraph Hwp3Para(std::vector<Hwp3Element> elements);

// Appends one paragraph (header, records, text with its nested lists).
void AppendHwp3Paragraph(std::string& out, const Hwp3Paragraph& paragraph);
// Appends the header that ends a paragraph list.
void AppendHwp3ListEnd(std::string& out);
// Appends a paragraph list and its end.
void AppendHwp3List(std::string& out, const Hwp3List& list);
// Appends the seven font-name tables and the style table.
void AppendHwp3Tables(std::string& out, const std::array<uint16_t, 7>& fontCounts, uint16_t styleCount);

// The decoded body: tables, the body list with its end, the trailer.
std::string Hwp3Body(const Hwp3Document& doc);
// A whole file around a decoded body (deflated when doc.compressed; the body
// of doc is not used).
std::string Hwp3File(const Hwp3Document& doc, std::string_view body);
// The whole file of doc.
std::string BuildHwp3(const Hwp3Document& doc);

// Offset in the file where the body begins (after the information block).
size_t Hwp3BodyOffset(const Hwp3Document& doc);
// Offset in the decoded body where the body's paragraph list begins.
size_t Hwp3ListOffset(const Hwp3Document& doc);

// Raw deflate (no zlib header or trailer) of data.
std::string RawDeflate(std::string_view data, int level = 6);

}  // namespace korvix::fixtures
