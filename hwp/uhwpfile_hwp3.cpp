#include "hwp/uhwpfile_hwp3.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_hwp3codes.h"
#include "hwp/uhwpfile_inflate.h"

namespace korvix {
namespace {

constexpr uint8_t kSignature[30] = {'H', 'W', 'P', ' ', 'D', 'o', 'c', 'u', 'm', 'e', 'n', 't', ' ', 'F', 'i',
                                    'l', 'e', ' ', 'V', '3', '.', '0', '0', ' ', 0x1A, 1, 2, 3, 4, 5};

constexpr int32_t kSkipBlock = 65536;

// Header block reads: exactly count bytes or "Read Error".
void ReadBlock(TStream& stream, void* buffer, int32_t count) {
  if (stream.Read(buffer, count) != count) throw Exception(kReadError);
}

// Consumes n bytes of the stream by reading them in blocks; stops at the end
// of the data. Never seeks, so it works on any stream.
void SkipBytes(TStream& stream, int64_t n) {
  if (n <= 0) return;
  std::vector<uint8_t> scratch(static_cast<size_t>(std::min<int64_t>(n, kSkipBlock)));
  while (n > 0) {
    const int32_t piece = static_cast<int32_t>(std::min<int64_t>(n, kSkipBlock));
    const int32_t got = stream.Read(scratch.data(), piece);
    if (got < piece) return;
    n -= got;
  }
}

// Each HWP 3.0 code as a UTF-16 code unit, looked up instead of computed per code.
const char16_t* CodeTable() {
  static const std::unique_ptr<char16_t[]> table = [] {
    auto t = std::make_unique<char16_t[]>(65536);
    for (uint32_t c = 0; c < 65536; ++c) {
      t[c] = c < 256 ? static_cast<char16_t>(c) : static_cast<char16_t>(Hwp3CharToUnicode(static_cast<uint16_t>(c)));
    }
    return t;
  }();
  return table.get();
}

}  // namespace

// Buffered reading of the body. Reads from the source in blocks, but never
// asks the source for bytes beyond those the walk is known to consume
// (Promise), unless the source is plain data: a decompression stream can
// then never report damage that lies past the end of what the document
// needs.
class THWP3BodyReader {
 public:
  static constexpr size_t kCapacity = 65536;

  THWP3BodyReader(TStream& source, bool greedy, int64_t maxBytes)
      : source_(source), greedy_(greedy), maxBytes_(maxBytes), buffer_(kCapacity) {}

  // At least n more bytes will be consumed, if the data has them.
  void Promise(int64_t n) { promised_ = std::max(promised_, n); }

  // A short read (the data has ended) yields 0.
  uint8_t ReadU8() {
    if (Ensure(1) < 1) return Drain(), 0;
    const uint8_t v = buffer_[pos_];
    Consume(1);
    return v;
  }
  uint16_t ReadU16() {
    if (end_ - pos_ < 2 && Ensure(2) < 2) return Drain(), 0;
    const uint16_t v = LoadU16LE(buffer_.data() + pos_);
    Consume(2);
    return v;
  }
  int32_t ReadI32() {
    if (Ensure(4) < 4) return Drain(), 0;
    const auto v = static_cast<int32_t>(LoadU32LE(buffer_.data() + pos_));
    Consume(4);
    return v;
  }
  // Exactly n bytes (n <= kCapacity) or false.
  bool ReadExact(void* out, size_t n) {
    if (Ensure(n) < n) return Drain(), false;
    std::memcpy(out, buffer_.data() + pos_, n);
    Consume(n);
    return true;
  }
  // Consumes n bytes, or what is left of the data when fewer remain.
  void Skip(int64_t n) {
    if (n <= 0) return;
    const auto take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(end_ - pos_)));
    Consume(take);
    n -= static_cast<int64_t>(take);
    promised_ = std::max<int64_t>(0, promised_ - n);
    if (n == 0) return;
    while (n > 0 && !atEnd_) {
      // The buffer is empty here: read the skipped bytes straight into it.
      const auto piece = static_cast<int32_t>(std::min<int64_t>(n, kCapacity));
      const int32_t got = Pull(buffer_.data(), piece);
      if (got < piece) atEnd_ = true;
      n -= got;
    }
    pos_ = end_ = 0;
  }

 private:
  void Consume(size_t n) {
    pos_ += n;
    promised_ = std::max<int64_t>(0, promised_ - static_cast<int64_t>(n));
  }
  int32_t Pull(uint8_t* out, int32_t count) {
    const int32_t got = std::max(source_.Read(out, count), 0);
    pulled_ += got;
    if (pulled_ > maxBytes_) throw Exception(kDecodedTooLarge);
    return got;
  }
  // A short read consumes the rest of the data.
  void Drain() { Consume(end_ - pos_); }
  // Makes n bytes available if the data holds them; returns what is available.
  size_t Ensure(size_t n) {
    size_t avail = end_ - pos_;
    if (avail >= n || atEnd_) return avail;
    if (pos_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, avail);
      pos_ = 0;
      end_ = avail;
    }
    size_t want = greedy_ ? kCapacity : std::clamp<size_t>(static_cast<size_t>(std::min<int64_t>(promised_, kCapacity)), n, kCapacity);
    const auto request = static_cast<int32_t>(want - avail);
    const int32_t got = Pull(buffer_.data() + end_, request);
    if (got < request) atEnd_ = true;
    end_ += static_cast<size_t>(got);
    return end_ - pos_;
  }

  TStream& source_;
  const bool greedy_;
  const int64_t maxBytes_;
  int64_t pulled_ = 0;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t promised_ = 0;  // bytes from pos_ on that the walk will consume
  bool atEnd_ = false;
};

void THWPFile3::Reset() {
  CodeStream.Clear();
  pendingCount_ = 0;
  std::memset(Signature, 0, sizeof Signature);
  std::memset(DocInfo, 0, sizeof DocInfo);
  std::memset(DocSummary, 0, sizeof DocSummary);
  text_.clear();
}

bool THWPFile3::LoadFromFile(const std::string& fileName) {
  Reset();
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadFromStream(file);
}

bool THWPFile3::LoadFromStream(TStream& stream) {
  Reset();
  ReadBlock(stream, Signature, sizeof Signature);
  if (std::memcmp(Signature, kSignature, sizeof kSignature) != 0) return false;
  ReadBlock(stream, DocInfo, sizeof DocInfo);
  ReadBlock(stream, DocSummary, sizeof DocSummary);
  SkipBytes(stream, LoadU16LE(DocInfo + 126));

  std::unique_ptr<TUnzlibStream> unzip;
  if (IsCompressed()) unzip = std::make_unique<TUnzlibStream>(stream, true);
  // A plain body is the file itself; a decoded one is bounded.
  THWP3BodyReader reader(unzip ? *unzip : stream, !unzip, unzip ? kMaxDecodedBytes : INT64_MAX);

  for (int table = 0; table < 7; ++table) {
    reader.Promise(2);
    reader.Skip(int64_t{40} * reader.ReadU16());
  }
  reader.Promise(2);
  reader.Skip(int64_t{238} * reader.ReadU16());

  ReadParagraphList(reader, 1);
  FlushCodes();
  text_ = BuildText();
  return true;
}

void THWPFile3::FlushCodes() {
  if (CodeCount() > kMaxTextUnits) throw Exception(kTextTooLarge);
  if (pendingCount_ == 0) return;
  uint8_t bytes[kPendingCodes * 2];
  for (size_t i = 0; i < pendingCount_; ++i) StoreU16LE(bytes + 2 * i, pending_[i]);
  CodeStream.WriteBuffer(bytes, static_cast<int64_t>(pendingCount_ * 2));
  pendingCount_ = 0;
}

void THWPFile3::ReadParagraphList(THWP3BodyReader& reader, int depth) {
  if (depth > kMaxNestingDepth) throw Exception(kNestedTooDeeply);
  for (;;) {
    reader.Promise(sizeof ParaHeader);
    if (!reader.ReadExact(ParaHeader, sizeof ParaHeader)) throw Exception(kReadError);
    const bool sameShape = ParaHeader[0] != 0;
    const uint16_t charCount = LoadU16LE(ParaHeader + 1);
    const uint16_t lineCount = LoadU16LE(ParaHeader + 3);
    const bool charShapes = ParaHeader[5] != 0;
    if (charCount == 0) return;

    // Everything below is read whatever the data holds: the shape record,
    // the line records, a byte per position of character shapes, at least two
    // bytes per position of text, and the next header.
    reader.Promise((sameShape ? 0 : 187) + int64_t{14} * lineCount + (charShapes ? charCount : 0) +
                   int64_t{2} * charCount + int64_t{sizeof ParaHeader});
    if (!sameShape) reader.Skip(187);
    if (CodeCount() > 0) PutCode(13);
    reader.Skip(int64_t{14} * lineCount);
    if (charShapes) {
      for (uint16_t i = 0; i < charCount; ++i) {
        if (reader.ReadU8() != 1) reader.Skip(31);
      }
    }
    ReadParagraphText(reader, charCount, depth);
  }
}

void THWPFile3::ReadParagraphText(THWP3BodyReader& reader, uint16_t charCount, int depth) {
  int position = 0;
  while (position < charCount) {
    const uint16_t c = reader.ReadU16();
    if (c >= 32) {
      PutCode(c);
      ++position;
      continue;
    }
    switch (c) {
      case 5:
      case 29: {
        const int32_t length = reader.ReadI32();
        reader.Skip(2);
        reader.Skip(length);
        position += 4;
        break;
      }
      case 6: reader.Skip(40); position += 4; break;
      case 7: reader.Skip(82); position += 42; break;
      case 8: reader.Skip(94); position += 48; break;
      case 9: reader.Skip(6); PutCode(9); position += 4; break;
      case 10: {
        reader.Skip(86);
        const uint16_t cells = reader.ReadU16();
        reader.Skip(2);
        reader.Skip(int64_t{27} * cells);
        for (int list = 0; list <= cells; ++list) ReadParagraphList(reader, depth + 1);
        position += 4;
        break;
      }
      case 11: {
        reader.Skip(6);
        const int32_t length = reader.ReadI32();
        reader.Skip(344);
        reader.Skip(length);
        ReadParagraphList(reader, depth + 1);
        position += 4;
        break;
      }
      case 14: reader.Skip(90); position += 4; break;
      case 15: reader.Skip(14); ReadParagraphList(reader, depth + 1); position += 4; break;
      case 16: reader.Skip(16); ReadParagraphList(reader, depth + 1); position += 4; break;
      case 17: reader.Skip(20); ReadParagraphList(reader, depth + 1); position += 4; break;
      case 18:
      case 19:
      case 20:
      case 21: reader.Skip(6); position += 4; break;
      case 22: reader.Skip(22); position += 12; break;
      case 23: reader.Skip(8); position += 5; break;
      case 24: reader.Skip(4); PutCode(45); position += 3; break;
      case 25: reader.Skip(4); position += 3; break;
      case 26: reader.Skip(244); position += 123; break;
      case 28: reader.Skip(62); position += 32; break;
      case 30:
      case 31: reader.Skip(2); PutCode(9); position += 2; break;
      default: ++position; break;  // 0-4, 12, 13, 27
    }
  }
}

std::u16string THWPFile3::BuildText() {
  const char16_t* table = CodeTable();
  const uint8_t* codes = CodeStream.Memory();
  const size_t count = CodeStream.Length() / 2;
  std::u16string text(count, u'\0');
  for (size_t i = 0; i < count; ++i) text[i] = table[LoadU16LE(codes + 2 * i)];
  // The codes are not needed once the text stands; give their memory back.
  CodeStream.Clear();
  return text;
}

}  // namespace korvix
