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

std::string HwpParagraph(std::u16string_view text, uint16_t level) {
  // Paragraph header: character count, control mask, shape ids, ... (22 bytes).
  std::string header;
  PutU32(header, static_cast<uint32_t>(text.size()));
  PutU32(header, 0);
  PutU16(header, 1);
  header.push_back(0);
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

std::string HwpTableParagraph(const std::vector<std::u16string>& cells, uint16_t level) {
  std::u16string text = Control8(11);
  text.push_back(13);
  std::string out = HwpParagraph(text, level);
  out += HwpRecord(kHwpTagCtrlHeader, level + 1,
                   std::string("lbt ") + std::string(4, '\0') + std::string(36, 'c'));
  for (const std::u16string& cell : cells) {
    out += HwpRecord(kHwpTagListHeader, level + 2, std::string(34, 'L'));
    out += HwpParagraph(cell, level + 2);
  }
  return out;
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
