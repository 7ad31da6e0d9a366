#include "support/hwp3_writer.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace korvix::fixtures {
namespace {

// Filler for every byte the reader must skip. Read as a code by mistake it is
// 0x5A5A, which no test expects in a text.
constexpr char kFill = 'Z';

void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutFill(std::string& out, size_t n) { out.append(n, kFill); }

// Bytes that follow the code of a control, before its data block and lists,
// for the controls that carry nothing but a fixed block.
size_t FixedTail(uint16_t code) {
  switch (code) {
    case 6:
      return 40;
    case 7:
      return 82;
    case 8:
      return 94;
    case 9:
      return 6;
    case 14:
      return 90;
    case 15:
      return 14;
    case 16:
      return 16;
    case 17:
      return 20;
    case 18:
    case 19:
    case 20:
    case 21:
      return 6;
    case 22:
      return 22;
    case 23:
      return 8;
    case 24:
    case 25:
      return 4;
    case 26:
      return 244;
    case 28:
      return 62;
    case 30:
    case 31:
      return 2;
    default:
      return 0;
  }
}

void AppendElement(std::string& out, const Hwp3Element& e) {
  PutU16(out, e.code);
  if (e.code >= 32) return;
  switch (e.code) {
    case 5:
    case 29:
      PutU32(out, static_cast<uint32_t>(e.length.value_or(static_cast<int32_t>(e.payload.size()))));
      PutFill(out, 2);
      out += e.payload;
      break;
    case 10: {
      const uint16_t n =
          e.cellCount.value_or(static_cast<uint16_t>(e.lists.empty() ? 0 : e.lists.size() - 1));
      PutFill(out, 84);
      PutU16(out, e.boxKind);
      PutU16(out, n);
      PutFill(out, 2);
      for (uint16_t i = 0; i < n; ++i) {
        const Hwp3CellRect rect = i < e.cells.size()
                                      ? e.cells[i]
                                      : Hwp3CellRect{static_cast<uint16_t>(1000 * (i % 60)),
                                                     static_cast<uint16_t>(1000 * (i / 60)), 1000, 1000};
        PutFill(out, 4);
        for (uint16_t v : {rect.x, rect.y, rect.width, rect.height}) PutU16(out, v);
        PutFill(out, 15);
      }
      break;
    }
    case 11: {
      PutFill(out, 6);
      PutU32(out, static_cast<uint32_t>(e.length.value_or(static_cast<int32_t>(e.payload.size()))));
      std::string block(344, kFill);
      block[70] = static_cast<char>(e.pictureKind);
      block.replace(79, 256, std::string(256, '\0'));
      block.replace(79, std::min<size_t>(e.pictureName.size(), 255), e.pictureName.substr(0, 255));
      out += block;
      out += e.payload;
      break;
    }
    case 16:
    case 17: {
      std::string block(FixedTail(e.code), kFill);
      if (e.code == 16) {
        block[14] = static_cast<char>(e.headerFooter);
      } else {
        block[14] = static_cast<char>(e.noteNumber & 0xFF);
        block[15] = static_cast<char>(e.noteNumber >> 8);
        block[16] = static_cast<char>(e.noteKind & 0xFF);
        block[17] = static_cast<char>(e.noteKind >> 8);
      }
      out += block;
      break;
    }
    default:
      PutFill(out, FixedTail(e.code));
      break;
  }
  for (const Hwp3List& list : e.lists) AppendHwp3List(out, list);
}

}  // namespace

std::string Hwp3Signature() {
  std::string s = "HWP Document File V3.00 ";
  for (char c : {'\x1A', '\x01', '\x02', '\x03', '\x04', '\x05'}) s.push_back(c);
  return s;
}

int Hwp3ElementSize(uint16_t code) {
  if (code >= 32) return 1;
  switch (code) {
    case 5:
    case 6:
    case 9:
    case 10:
    case 11:
    case 29:
      return 4;
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return 4;
    case 7:
      return 42;
    case 8:
      return 48;
    case 22:
      return 12;
    case 23:
      return 5;
    case 24:
    case 25:
      return 3;
    case 26:
      return 123;
    case 28:
      return 32;
    case 30:
    case 31:
      return 2;
    default:
      return 1;  // 0-4, 12, 13, 27
  }
}

Hwp3Element Hwp3Char(uint16_t code) {
  Hwp3Element e;
  e.code = code;
  return e;
}

Hwp3Element Hwp3Control(uint16_t code) { return Hwp3Char(code); }

Hwp3Element Hwp3Table(std::vector<Hwp3List> cells, Hwp3List final) {
  Hwp3Element e;
  e.code = 10;
  e.lists = std::move(cells);
  e.lists.push_back(std::move(final));
  return e;
}

Hwp3Element Hwp3Grid(std::vector<Hwp3CellRect> cells) {
  Hwp3Element e = Hwp3Table(std::vector<Hwp3List>(cells.size()));
  e.cells = std::move(cells);
  return e;
}

Hwp3Element Hwp3WithList(uint16_t code, Hwp3List list) {
  Hwp3Element e;
  e.code = code;
  e.lists.push_back(std::move(list));
  return e;
}

uint16_t Hwp3Code(char16_t ch) {
  if (ch >= 0xAC00 && ch <= 0xD7A3) {
    // Johab: 1 iiiii mmmmm fffff, with gaps in the vowel and final numbering.
    const int index = ch - 0xAC00;
    const int initial = index / 588, medial = (index % 588) / 28, final = index % 28;
    static constexpr std::array<uint8_t, 21> kMedial = {3,  4,  5,  6,  7,  10, 11, 12, 13, 14, 15,
                                                        18, 19, 20, 21, 22, 23, 26, 27, 28, 29};
    const int f = final == 0 ? 1 : (final <= 16 ? final + 1 : final + 2);
    return static_cast<uint16_t>(0x8000 | ((initial + 2) << 10) | (kMedial[medial] << 5) | f);
  }
  return static_cast<uint16_t>(ch);
}

std::vector<Hwp3Element> Hwp3Chars(std::u16string_view text) {
  std::vector<Hwp3Element> out;
  out.reserve(text.size());
  for (char16_t ch : text) out.push_back(Hwp3Char(Hwp3Code(ch)));
  return out;
}

Hwp3Paragraph Hwp3Para(std::u16string_view text) { return Hwp3Para(Hwp3Chars(text)); }

Hwp3Paragraph Hwp3Para(std::vector<Hwp3Element> elements) {
  Hwp3Paragraph p;
  p.elements = std::move(elements);
  return p;
}

void AppendHwp3Paragraph(std::string& out, const Hwp3Paragraph& p) {
  int positions = 0;
  for (const Hwp3Element& e : p.elements) positions += Hwp3ElementSize(e.code);
  const uint16_t count = p.charCount.value_or(static_cast<uint16_t>(positions));

  // Header: same-shape flag, character count, line count, character-shape flag, rest.
  PutU8(out, p.sameShape ? 1 : 0);
  PutU16(out, count);
  PutU16(out, p.lineCount);
  PutU8(out, p.charShapes ? 1 : 0);
  PutFill(out, kHwp3ParaHeaderSize - 6);
  if (!p.sameShape && count != 0) PutFill(out, kHwp3ParaShapeSize);
  PutFill(out, size_t{kHwp3LineRecordSize} * p.lineCount);
  if (p.charShapes) {
    // Alternate "a new shape record follows" (0) and "same as before" (1).
    for (uint16_t i = 0; i < count; ++i) {
      const bool record = i % 2 == 0;
      PutU8(out, record ? 0 : 1);
      if (record) PutFill(out, kHwp3CharShapeSize);
    }
  }
  for (const Hwp3Element& e : p.elements) AppendElement(out, e);
}

void AppendHwp3ListEnd(std::string& out) {
  // Same-shape flag 0 and count 0: the header is all the entry holds.
  PutU8(out, 0);
  PutU16(out, 0);
  PutU16(out, 0);
  PutU8(out, 0);
  PutFill(out, kHwp3ParaHeaderSize - 6);
}

void AppendHwp3List(std::string& out, const Hwp3List& list) {
  for (const Hwp3Paragraph& p : list) AppendHwp3Paragraph(out, p);
  AppendHwp3ListEnd(out);
}

void AppendHwp3Tables(std::string& out, const std::array<uint16_t, 7>& fontCounts, uint16_t styleCount) {
  for (uint16_t n : fontCounts) {
    PutU16(out, n);
    PutFill(out, size_t{40} * n);
  }
  PutU16(out, styleCount);
  PutFill(out, size_t{238} * styleCount);
}

std::string Hwp3Body(const Hwp3Document& doc) {
  std::string body;
  AppendHwp3Tables(body, doc.fontCounts, doc.styleCount);
  AppendHwp3List(body, doc.body);
  body += doc.trailer;
  return body;
}

std::string Hwp3File(const Hwp3Document& doc, std::string_view body) {
  std::string out = Hwp3Signature();
  std::string docInfo(kHwp3DocInfoSize, '\0');
  docInfo[96] = doc.encrypted ? 1 : 0;
  docInfo[124] = doc.compressed ? 1 : 0;
  docInfo[126] = static_cast<char>(doc.infoBlock.size() & 0xFF);
  docInfo[127] = static_cast<char>((doc.infoBlock.size() >> 8) & 0xFF);
  out += docInfo;
  for (const std::u16string& field : doc.summary) {
    std::string bytes;
    for (size_t i = 0; i < 56; ++i) PutU16(bytes, i < field.size() ? Hwp3Code(field[i]) : 0);
    out += bytes;
  }
  out += doc.infoBlock;
  if (doc.compressed) {
    out += RawDeflate(body);
  } else {
    out += body;
  }
  return out;
}

std::string BuildHwp3(const Hwp3Document& doc) { return Hwp3File(doc, Hwp3Body(doc)); }

size_t Hwp3BodyOffset(const Hwp3Document& doc) { return kHwp3InfoBlockOffset + doc.infoBlock.size(); }

size_t Hwp3ListOffset(const Hwp3Document& doc) {
  std::string tables;
  AppendHwp3Tables(tables, doc.fontCounts, doc.styleCount);
  return tables.size();
}

std::string RawDeflate(std::string_view data, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  std::string chunk(1 << 16, '\0');
  size_t offset = 0;
  int status = Z_OK;
  do {
    const size_t piece = std::min<size_t>(data.size() - offset, 1 << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    z.avail_in = static_cast<uInt>(piece);
    offset += piece;
    const int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_out = static_cast<uInt>(chunk.size());
      status = deflate(&z, flush);
      out.append(chunk.data(), chunk.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (offset < data.size() || status != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

}  // namespace korvix::fixtures
