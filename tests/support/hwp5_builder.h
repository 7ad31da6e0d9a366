// Builds HWP 5.0 documents in code: records, paragraph text with controls,
// the file header, the document properties, compressed streams, and the whole
// compound file on top of the test suite's own container writer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix::fixtures {

// Record tags the reader knows, and a few it skips.
inline constexpr uint16_t kHwpTagDocumentProperties = 0x10;
inline constexpr uint16_t kHwpTagIdMappings = 0x11;
inline constexpr uint16_t kHwpTagParaHeader = 0x42;
inline constexpr uint16_t kHwpTagParaText = 0x43;
inline constexpr uint16_t kHwpTagParaCharShape = 0x44;
inline constexpr uint16_t kHwpTagBinData = 0x12;
inline constexpr uint16_t kHwpTagParaShape = 0x19;
inline constexpr uint16_t kHwpTagStyle = 0x1A;
inline constexpr uint16_t kHwpTagCtrlHeader = 0x47;
inline constexpr uint16_t kHwpTagListHeader = 0x48;
inline constexpr uint16_t kHwpTagShapeComponent = 0x4C;
inline constexpr uint16_t kHwpTagTable = 0x4D;
inline constexpr uint16_t kHwpTagShapeRectangle = 0x4F;
inline constexpr uint16_t kHwpTagShapePicture = 0x55;
inline constexpr uint16_t kHwpTagEquationEdit = 0x58;

inline constexpr uint32_t kHwpFlagCompressed = 1u << 0;
inline constexpr uint32_t kHwpFlagProtected = 1u << 1;

// UTF-16LE bytes of text.
std::string Utf16Le(std::u16string_view text);

// A record: header (tag in bits 0-9, level in bits 10-19, size in 20-31) and
// payload. Payloads of 0xFFF bytes or more take the 4-byte size form;
// forceLong uses it for any size.
std::string HwpRecord(uint16_t tag, uint16_t level, std::string_view payload, bool forceLong = false);
// A record whose size field claims claimedSize while only payload follows.
// claimedSize goes into the 4-byte form when it does not fit 12 bits.
std::string HwpRecordClaiming(uint16_t tag, uint16_t level, uint32_t claimedSize, std::string_view payload);

// An eight-unit control: code, six filler units, code again (as documents
// write them). The filler is visible letters so that a reader which fails to
// discard it shows them.
std::u16string Control8(char16_t code);

// A paragraph: paragraph header (with a plausible 22-byte payload naming
// paragraph shape `shape` and style `style`), its text record when text is
// not empty, and a character-shape record after it.
std::string HwpParagraph(std::u16string_view text, uint16_t level = 0, uint16_t shape = 1, uint8_t style = 0);

// An extended control in paragraph text (eight units: code, the control id,
// filler, code) and the control header record for it (the id, then rest).
std::u16string HwpControlChar(char16_t code, const char (&id)[5]);
std::string HwpCtrlHeader(const char (&id)[5], uint16_t level, std::string_view rest = {});
// A list header with a paragraph count, properties and what follows them.
std::string HwpListHeader(uint16_t level, uint16_t paragraphs, uint32_t properties = 0,
                          std::string_view rest = {});

// Records built for a given level: the paragraphs of a list (cell, note,
// text box) sit at the list's level.
struct THwpCell {
  uint16_t row = 0, col = 0, rowSpan = 1, colSpan = 1;
  bool header = false;  // the cell's title-cell flag
  std::vector<std::u16string> paragraphs;
  std::string extra;  // more records after the paragraphs (at the list's level)
};
struct THwpTable {
  uint16_t rows = 1, cols = 1;
  bool repeatHeader = false;  // the table's repeat-title-row flag
  std::vector<THwpCell> cells;
  std::vector<std::u16string> caption;  // caption paragraphs; none: no caption
  bool omitTableRecord = false;
};
// A paragraph holding a table control: paragraph (text before the control),
// control header, caption list, table record, then each cell's list header
// and paragraphs two levels below the paragraph.
std::string HwpTableParagraph(const THwpTable& table, uint16_t level = 0, std::u16string_view before = {});
// A one-row table of the given cells.
std::string HwpTableParagraph(const std::vector<std::u16string>& cells, uint16_t level = 0);
// The level of the records inside the cells of a table whose paragraph is at level.
constexpr uint16_t HwpCellLevel(uint16_t level) { return static_cast<uint16_t>(level + 2); }

// A paragraph (text, then the control) holding a control whose list of
// paragraphs follows: "head", "foot", "fn  ", "en  ", "tcmt". number goes
// after the id (notes).
std::string HwpListControlParagraph(std::u16string_view text, const char (&id)[5],
                                    const std::vector<std::u16string>& paragraphs, uint32_t number = 0,
                                    uint16_t level = 0);
// A drawing object: a rectangle with a text box of paragraphs, or a picture
// of bin data item binId (1-based).
std::string HwpTextBoxParagraph(const std::vector<std::u16string>& paragraphs, uint16_t level = 0);
std::string HwpPictureParagraph(uint16_t binId, uint16_t level = 0, std::u16string_view text = {});
// The picture's control records alone, for a paragraph at level.
std::string HwpPictureControl(uint16_t binId, uint16_t level = 0);
// An equation object with its script.
std::string HwpEquationParagraph(std::u16string_view script, uint16_t level = 0);
// A paragraph with a hyperlink field around linkText, whose command is
// command (stored as given, escapes included); withControl false leaves out
// the field's control header.
std::string HwpLinkParagraph(std::u16string_view before, std::u16string_view linkText,
                             std::u16string_view after, std::u16string_view command, uint16_t level = 0,
                             bool withControl = true);

// DocInfo records: a paragraph shape (heading kind 0 none / 1 outline, level
// 0..6 in the properties; fullLevel adds the trailing 0..9 level), a style,
// an embedded bin data item.
std::string HwpParaShapeRecord(uint32_t headingKind, uint32_t level, std::optional<uint32_t> fullLevel = {});
std::string HwpStyleRecord(std::u16string_view name, std::u16string_view englishName = {});
std::string HwpBinDataRecord(uint16_t id, std::u16string_view extension);

// A summary information property set: string properties (id 2 title, 3
// subject, 4 author, 5 keywords, 6 comments, 8 last saved by) and FILETIME
// ones (12 created, 13 modified).
std::string HwpSummaryInformation(const std::vector<std::pair<uint32_t, std::u16string>>& strings,
                                  const std::vector<std::pair<uint32_t, uint64_t>>& times = {});
inline constexpr const char* kHwpSummaryStream = "\005HwpSummaryInformation";

// A "/FileHeader" stream: signature, version, flags at offset 36; size bytes.
std::string HwpFileHeader(uint32_t flags, size_t size = 256, std::string_view signature = {});

// A "/DocInfo" stream: the document properties record carrying the section
// count, followed by a record the reader skips.
std::string HwpDocInfo(uint16_t sectionCount);

enum class TTrailer {
  kLength,     // raw deflate then the 4-byte decoded length
  kNone,       // raw deflate only, running to the last byte
  kSyncFlush,  // raw deflate ending in 00 00 FF FF 03 00, no length
};
// Raw-deflate data of decoded (window bits -15) with the chosen ending.
std::string HwpCompress(std::string_view decoded, TTrailer trailer = TTrailer::kLength, int level = 6);

struct THwp5Document {
  uint32_t flags = 0;                     // the header's flags; kHwpFlagCompressed makes streams compressed
  std::optional<std::string> fileHeader;  // default: HwpFileHeader(flags)
  std::optional<std::string> docInfo;     // decoded records; nullopt: no "/DocInfo" stream
  std::map<int, std::string> sections;    // section number -> decoded records
  TTrailer trailer = TTrailer::kLength;
  bool omitFileHeader = false;
  // More streams stored as they are (path without the leading slash).
  std::vector<std::pair<std::string, std::string>> extraStreams;
};

// The whole compound file. Compressed when flags has kHwpFlagCompressed.
std::string BuildHwp5(const THwp5Document& document);

// Writes bytes to a fresh file in the temporary folder; returns its path.
std::string WriteTempFile(std::string_view name, std::string_view bytes);

}  // namespace korvix::fixtures
