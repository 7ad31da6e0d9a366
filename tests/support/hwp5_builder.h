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
inline constexpr uint16_t kHwpTagCtrlHeader = 0x47;
inline constexpr uint16_t kHwpTagListHeader = 0x48;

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

// A paragraph: paragraph header (with a plausible 22-byte payload), its text
// record when text is not empty, and a character-shape record after it.
std::string HwpParagraph(std::u16string_view text, uint16_t level = 0);

// A table control inside a paragraph: the paragraph carrying the control
// character, then a control header, a list header and the cells' paragraphs
// one level deeper.
std::string HwpTableParagraph(const std::vector<std::u16string>& cells, uint16_t level = 0);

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
