#include "support/hwp5_builder.h"

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace korvix::fixtures {
namespace {

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t RecordHeader(uint16_t tag, uint16_t level, uint32_t size) {
  return (static_cast<uint32_t>(tag) & 0x3FF) | ((static_cast<uint32_t>(level) & 0x3FF) << 10) | (size << 20);
}

}  // namespace

std::string Utf16Le(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) PutU16(out, static_cast<uint16_t>(c));
  return out;
}

std::string HwpRecord(uint16_t tag, uint16_t level, std::string_view payload, bool forceLong) {
  std::string out;
  out.reserve(payload.size() + 8);
  if (forceLong || payload.size() >= 0xFFF) {
    PutU32(out, RecordHeader(tag, level, 0xFFF));
    PutU32(out, static_cast<uint32_t>(payload.size()));
  } else {
    PutU32(out, RecordHeader(tag, level, static_cast<uint32_t>(payload.size())));
  }
  out.append(payload);
  return out;
}

std::string HwpRecordClaiming(uint16_t tag, uint16_t level, uint32_t claimedSize, std::string_view payload) {
  std::string out;
  if (claimedSize >= 0xFFF) {
    PutU32(out, RecordHeader(tag, level, 0xFFF));
    PutU32(out, claimedSize);
  } else {
    PutU32(out, RecordHeader(tag, level, claimedSize));
  }
  out.append(payload);
  return out;
}

std::u16string Control8(char16_t code) {
  std::u16string out;
  out.push_back(code);
  out.append(u"QRSTUV");
  out.push_back(code);
  return out;
}

std::string HwpParagraph(std::u16string_view text, uint16_t level, uint16_t shape, uint8_t style) {
  // Paragraph header: character count, control mask, shape ids, ... (22 bytes).
  std::string header;
  PutU32(header, static_cast<uint32_t>(text.size()));
  PutU32(header, 0);
  PutU16(header, shape);
  header.push_back(static_cast<char>(style));
  header.push_back(0);
  PutU16(header, 1);
  PutU16(header, 0);
  PutU16(header, 0);
  PutU32(header, 0);
  std::string out = HwpRecord(kHwpTagParaHeader, level, header);
  if (!text.empty()) out += HwpRecord(kHwpTagParaText, level + 1, Utf16Le(text));
  std::string charShape;
  PutU32(charShape, 0);
  PutU32(charShape, 0);
  out += HwpRecord(kHwpTagParaCharShape, level + 1, charShape);
  return out;
}

namespace {

// The id's bytes as the file stores them (the last character first).
std::string IdBytes(const char (&id)[5]) { return {id[3], id[2], id[1], id[0]}; }

// The text of a paragraph that ends with a control and the paragraph mark.
std::u16string WithControl(std::u16string_view text, char16_t code, const char (&id)[5]) {
  return std::u16string(text) + HwpControlChar(code, id) + u"\r";
}

std::string ParagraphsAt(const std::vector<std::u16string>& paragraphs, uint16_t level) {
  std::string out;
  for (const std::u16string& p : paragraphs) out += HwpParagraph(p + u"\r", level);
  return out;
}

}  // namespace

std::u16string HwpControlChar(char16_t code, const char (&id)[5]) {
  std::u16string out;
  out.push_back(code);
  const std::string bytes = IdBytes(id);
  out.push_back(
      static_cast<char16_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8)));
  out.push_back(
      static_cast<char16_t>(static_cast<uint8_t>(bytes[2]) | (static_cast<uint8_t>(bytes[3]) << 8)));
  out.append(u"QRST");
  out.push_back(code);
  return out;
}

std::string HwpCtrlHeader(const char (&id)[5], uint16_t level, std::string_view rest) {
  return HwpRecord(kHwpTagCtrlHeader, level, IdBytes(id) + std::string(rest));
}

std::string HwpListHeader(uint16_t level, uint16_t paragraphs, uint32_t properties, std::string_view rest) {
  std::string payload;
  PutU16(payload, paragraphs);
  PutU16(payload, 0);
  PutU32(payload, properties);
  payload.append(rest);
  return HwpRecord(kHwpTagListHeader, level, payload);
}

std::string HwpTableParagraph(const THwpTable& table, uint16_t level, std::u16string_view before) {
  std::string out = HwpParagraph(WithControl(before, 11, "tbl "), level);
  // Common object properties after the id (placement, size, margins, ...).
  out += HwpCtrlHeader("tbl ", level + 1, std::string(40, '\0'));
  const uint16_t inner = HwpCellLevel(level);
  if (!table.caption.empty()) {
    // Caption: list header, then direction, width, gap, full width.
    out += HwpListHeader(inner, static_cast<uint16_t>(table.caption.size()), 0, std::string(14, '\0'));
    out += ParagraphsAt(table.caption, inner);
  }
  if (!table.omitTableRecord) {
    std::string record;
    PutU32(record, table.repeatHeader ? 1u << 2 : 0);
    PutU16(record, table.rows);
    PutU16(record, table.cols);
    PutU16(record, 0);                                                      // cell spacing
    record.append(8, '\0');                                                 // inner margins
    for (uint16_t r = 0; r < table.rows && r < 64; ++r) PutU16(record, 1);  // cells per row
    PutU16(record, 1);                                                      // border fill
    out += HwpRecord(kHwpTagTable, inner, record);
  }
  for (const THwpCell& cell : table.cells) {
    std::string rest;
    PutU16(rest, cell.col);
    PutU16(rest, cell.row);
    PutU16(rest, cell.colSpan);
    PutU16(rest, cell.rowSpan);
    rest.append(18, '\0');  // width, height, margins, border fill
    out += HwpListHeader(inner, static_cast<uint16_t>(cell.paragraphs.size()),
                         0x20 | (cell.header ? 1u << 18 : 0), rest);
    out += ParagraphsAt(cell.paragraphs, inner);
    out += cell.extra;
  }
  return out;
}

std::string HwpTableParagraph(const std::vector<std::u16string>& cells, uint16_t level) {
  THwpTable table;
  table.cols = static_cast<uint16_t>(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    THwpCell cell;
    cell.col = static_cast<uint16_t>(i);
    cell.paragraphs = {cells[i]};
    table.cells.push_back(cell);
  }
  return HwpTableParagraph(table, level);
}

std::string HwpListControlParagraph(std::u16string_view text, const char (&id)[5],
                                    const std::vector<std::u16string>& paragraphs, uint32_t number,
                                    uint16_t level) {
  const std::string_view name(id, 4);
  const char16_t code = name == "head" || name == "foot" ? 16 : name == "tcmt" ? 15 : 17;
  std::string out = HwpParagraph(WithControl(text, code, id), level);
  std::string rest;
  PutU32(rest, number);
  rest.append(8, '\0');
  out += HwpCtrlHeader(id, level + 1, rest);
  out += HwpListHeader(level + 2, static_cast<uint16_t>(paragraphs.size()), 0, std::string(8, '\0'));
  out += ParagraphsAt(paragraphs, level + 2);
  return out;
}

std::string HwpTextBoxParagraph(const std::vector<std::u16string>& paragraphs, uint16_t level) {
  std::string out = HwpParagraph(WithControl(u"", 11, "gso "), level);
  out += HwpCtrlHeader("gso ", level + 1, std::string(40, '\0'));
  out +=
      HwpRecord(kHwpTagShapeComponent, level + 2, IdBytes("$rec") + IdBytes("$rec") + std::string(40, '\0'));
  out += HwpListHeader(level + 3, static_cast<uint16_t>(paragraphs.size()), 0, std::string(12, '\0'));
  out += ParagraphsAt(paragraphs, level + 3);
  out += HwpRecord(kHwpTagShapeRectangle, level + 3, std::string(33, '\0'));
  return out;
}

std::string HwpPictureParagraph(uint16_t binId, uint16_t level, std::u16string_view text) {
  return HwpParagraph(WithControl(text, 11, "gso "), level) + HwpPictureControl(binId, level);
}

std::string HwpPictureControl(uint16_t binId, uint16_t level) {
  std::string out = HwpCtrlHeader("gso ", level + 1, std::string(40, '\0'));
  out +=
      HwpRecord(kHwpTagShapeComponent, level + 2, IdBytes("$pic") + IdBytes("$pic") + std::string(40, '\0'));
  // Border (12 bytes), corners (32), crop (16), margins (8), brightness,
  // contrast, effect, then the bin data id.
  std::string picture(71, '\0');
  PutU16(picture, binId);
  picture.append(9, '\0');
  out += HwpRecord(kHwpTagShapePicture, level + 3, picture);
  return out;
}

std::string HwpEquationParagraph(std::u16string_view script, uint16_t level) {
  std::string out = HwpParagraph(WithControl(u"", 11, "eqed"), level);
  out += HwpCtrlHeader("eqed", level + 1, std::string(40, '\0'));
  std::string record;
  PutU32(record, 0);
  PutU16(record, static_cast<uint16_t>(script.size()));
  record += Utf16Le(script);
  PutU32(record, 1000);
  record.append(6, '\0');
  out += HwpRecord(kHwpTagEquationEdit, level + 2, record);
  return out;
}

std::string HwpLinkParagraph(std::u16string_view before, std::u16string_view linkText,
                             std::u16string_view after, std::u16string_view command, uint16_t level,
                             bool withControl) {
  const std::u16string text = std::u16string(before) + HwpControlChar(3, "%hlk") + std::u16string(linkText) +
                              HwpControlChar(4, "%hlk") + std::u16string(after) + u"\r";
  std::string out = HwpParagraph(text, level);
  if (withControl) {
    std::string rest;
    PutU32(rest, 0x9000);
    rest.push_back(0);
    PutU16(rest, static_cast<uint16_t>(command.size()));
    rest += Utf16Le(command);
    PutU32(rest, 1);
    out += HwpCtrlHeader("%hlk", level + 1, rest);
  }
  return out;
}

std::string HwpParaShapeRecord(uint32_t headingKind, uint32_t level, std::optional<uint32_t> fullLevel) {
  std::string record;
  PutU32(record, (headingKind & 3) << 23 | (level & 7) << 25);
  record.append(50, '\0');
  if (fullLevel) PutU32(record, *fullLevel);
  return HwpRecord(kHwpTagParaShape, 1, record);
}

std::string HwpStyleRecord(std::u16string_view name, std::u16string_view englishName) {
  std::string record;
  PutU16(record, static_cast<uint16_t>(name.size()));
  record += Utf16Le(name);
  PutU16(record, static_cast<uint16_t>(englishName.size()));
  record += Utf16Le(englishName);
  record.append(8, '\0');
  return HwpRecord(kHwpTagStyle, 1, record);
}

std::string HwpBinDataRecord(uint16_t id, std::u16string_view extension) {
  std::string record;
  PutU16(record, 1);  // embedded, compressed as the document
  PutU16(record, id);
  PutU16(record, static_cast<uint16_t>(extension.size()));
  record += Utf16Le(extension);
  return HwpRecord(kHwpTagBinData, 1, record);
}

std::string HwpSummaryInformation(const std::vector<std::pair<uint32_t, std::u16string>>& strings,
                                  const std::vector<std::pair<uint32_t, uint64_t>>& times) {
  // Properties: the code page (UTF-16), then the strings and times.
  std::vector<std::pair<uint32_t, std::string>> values;
  std::string codepage;
  PutU32(codepage, 2);
  PutU16(codepage, 1200);
  PutU16(codepage, 0);
  values.push_back({1, codepage});
  for (const auto& [id, text] : strings) {
    std::string value;
    PutU32(value, 0x1F);
    PutU32(value, static_cast<uint32_t>(text.size() + 1));
    value += Utf16Le(text);
    value.append(2, '\0');
    while (value.size() % 4) value.push_back('\0');
    values.push_back({id, value});
  }
  for (const auto& [id, filetime] : times) {
    std::string value;
    PutU32(value, 0x40);
    PutU32(value, static_cast<uint32_t>(filetime));
    PutU32(value, static_cast<uint32_t>(filetime >> 32));
    values.push_back({id, value});
  }
  std::string set;
  size_t at = 8 + 8 * values.size();
  std::string list;
  std::string data;
  for (const auto& [id, value] : values) {
    PutU32(list, id);
    PutU32(list, static_cast<uint32_t>(at + data.size()));
    data += value;
  }
  PutU32(set, static_cast<uint32_t>(at + data.size()));
  PutU32(set, static_cast<uint32_t>(values.size()));
  set += list + data;
  std::string out;
  PutU16(out, 0xFFFE);
  PutU16(out, 0);
  PutU32(out, 0x00020006);
  out.append(16, '\0');
  PutU32(out, 1);
  out.append(16, '\x11');  // format id
  PutU32(out, 48);
  return out + set;
}

std::string HwpFileHeader(uint32_t flags, size_t size, std::string_view signature) {
  std::string out(std::max<size_t>(size, 40), '\0');
  const std::string_view sig = signature.empty() ? std::string_view("HWP Document File\0", 18) : signature;
  out.replace(0, std::min<size_t>(sig.size(), 32), sig.substr(0, 32));
  out[32] = 0x00;  // version 5.0.3.0
  out[33] = 0x03;
  out[34] = 0x00;
  out[35] = 0x05;
  for (int i = 0; i < 4; ++i) out[36 + i] = static_cast<char>((flags >> (8 * i)) & 0xFF);
  out.resize(size);
  return out;
}

std::string HwpDocInfo(uint16_t sectionCount) {
  std::string properties;
  PutU16(properties, sectionCount);
  for (int i = 0; i < 6; ++i) PutU16(properties, 1);
  PutU32(properties, 0);
  PutU32(properties, 0);
  PutU32(properties, 0);
  std::string mappings(72, '\0');
  return HwpRecord(kHwpTagDocumentProperties, 0, properties) + HwpRecord(kHwpTagIdMappings, 0, mappings);
}

std::string HwpCompress(std::string_view decoded, TTrailer trailer, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, static_cast<uLong>(decoded.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(decoded.data()));
  z.avail_in = static_cast<uInt>(decoded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (trailer == TTrailer::kSyncFlush) {
    // Sync flush (ends in the empty stored block 00 00 FF FF), then an empty
    // final fixed block (03 00).
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) throw std::runtime_error("deflate");
  }
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  if (trailer == TTrailer::kLength) PutU32(out, static_cast<uint32_t>(decoded.size()));
  return out;
}

std::string BuildHwp5(const THwp5Document& document) {
  const bool compressed = (document.flags & kHwpFlagCompressed) != 0;
  auto encode = [&](const std::string& decoded) {
    return compressed ? HwpCompress(decoded, document.trailer) : decoded;
  };
  std::vector<CfbStream> streams;
  if (!document.omitFileHeader) {
    streams.push_back(
        {"FileHeader", document.fileHeader ? *document.fileHeader : HwpFileHeader(document.flags)});
  }
  if (document.docInfo) streams.push_back({"DocInfo", encode(*document.docInfo)});
  for (const auto& [number, records] : document.sections) {
    streams.push_back({"BodyText/Section" + std::to_string(number), encode(records)});
  }
  for (const auto& [path, data] : document.extraStreams) streams.push_back({path, data});
  return BuildCfb(streams);
}

std::string WriteTempFile(std::string_view name, std::string_view bytes) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "korvix-hwp5-tests";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / (std::to_string(getpid()) + "-" + std::string(name));
  WriteFileBytes(path, bytes);
  return path.string();
}

}  // namespace korvix::fixtures
