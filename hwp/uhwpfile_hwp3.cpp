#include "hwp/uhwpfile_hwp3.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_hwp3codes.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_sink.h"

namespace korvix {
namespace {

constexpr uint8_t kSignature[30] = {'H', 'W', 'P', ' ', 'D',  'o', 'c', 'u', 'm', 'e',
                                    'n', 't', ' ', 'F', 'i',  'l', 'e', ' ', 'V', '3',
                                    '.', '0', '0', ' ', 0x1A, 1,   2,   3,   4,   5};

constexpr int32_t kSkipBlock = 65536;

// Largest text buffer reserved ahead from the file's size (128 MiB).
constexpr int64_t kReserveUnits = int64_t{1} << 26;
// Units collected before they are handed to a sink that does not gather.
constexpr size_t kFlushUnits = size_t{1} << 16;

// Controls (codes below 32): the positions each occupies, counting the code,
// the bytes that follow it, whether one paragraph list follows, and the code
// it puts into the text (0 for none). Codes 5, 29, 10 and 11 carry lengths or
// counts of their own and are read by hand; their size is still here.
struct TControl3 {
  uint8_t size;
  uint8_t skip;
  bool list;
  uint16_t output;
};

constexpr std::array<TControl3, 32> MakeControls3() {
  std::array<TControl3, 32> t{};
  for (auto& entry : t) entry = {1, 0, false, 0};  // 0-4, 12, 13, 27
  t[5] = t[29] = {4, 0, false, 0};
  t[6] = {4, 40, false, 0};
  t[7] = {42, 82, false, 0};
  t[8] = {48, 94, false, 0};
  t[9] = {4, 6, false, 9};
  t[10] = t[11] = {4, 0, false, 0};
  t[14] = {4, 90, false, 0};
  t[15] = {4, 14, true, 0};
  t[16] = {4, 16, true, 0};
  t[17] = {4, 20, true, 0};
  t[18] = t[19] = t[20] = t[21] = {4, 6, false, 0};
  t[22] = {12, 22, false, 0};
  t[23] = {5, 8, false, 0};
  t[24] = {3, 4, false, 45};  // hyphen: "-"
  t[25] = {3, 4, false, 0};
  t[26] = {123, 244, false, 0};
  t[28] = {32, 62, false, 0};
  t[30] = t[31] = {2, 2, false, 9};  // blanks: a TAB
  return t;
}
constexpr std::array<TControl3, 32> kControls3 = MakeControls3();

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

// Marks, in the code table, a code whose character lies beyond the Basic
// Multilingual Plane and so takes two units. No character is a surrogate.
constexpr char16_t kAstral = 0xD800;

// Each HWP 3.0 code as a UTF-16 code unit (or kAstral), looked up instead of
// computed per code.
const char16_t* CodeTable() {
  static const std::unique_ptr<char16_t[]> table = [] {
    auto t = std::make_unique<char16_t[]>(65536);
    for (uint32_t c = 0; c < 65536; ++c) {
      const char32_t character = Hwp3CharToCodePoint(static_cast<uint16_t>(c));
      t[c] = character > 0xFFFF ? kAstral : static_cast<char16_t>(character);
    }
    return t;
  }();
  return table.get();
}

}  // namespace

// Buffered reading of the body: the source is read in large blocks. When a
// read raises (a decompression fault) after delivering part of a block, the
// fault is kept and raised only once the walk asks for a byte at or past it,
// so damage beyond the last byte the document needs is never reported.
class THWP3BodyReader {
 public:
  static constexpr size_t kCapacity = size_t{1} << 20;

  THWP3BodyReader(TStream& source, int64_t maxBytes)
      : source_(source), maxBytes_(maxBytes), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity)) {}

  // A short read (the data has ended) yields 0.
  uint8_t ReadU8() {
    if (Ensure(1) < 1) return Drain(), 0;
    return buffer_[pos_++];
  }
  uint16_t ReadU16() {
    if (end_ - pos_ < 2 && Ensure(2) < 2) return Drain(), 0;
    const uint16_t v = LoadU16LE(buffer_.get() + pos_);
    pos_ += 2;
    return v;
  }
  int32_t ReadI32() {
    if (Ensure(4) < 4) return Drain(), 0;
    const auto v = static_cast<int32_t>(LoadU32LE(buffer_.get() + pos_));
    pos_ += 4;
    return v;
  }
  // Exactly n bytes (n <= kCapacity) or false.
  bool ReadExact(void* out, size_t n) {
    if (Ensure(n) < n) return Drain(), false;
    std::memcpy(out, buffer_.get() + pos_, n);
    pos_ += n;
    return true;
  }
  // The bytes buffered at the read position, to be used with Advance.
  std::pair<const uint8_t*, size_t> Peek() const { return {buffer_.get() + pos_, end_ - pos_}; }
  void Advance(size_t n) { pos_ += n; }
  // Consumes n bytes, or what is left of the data when fewer remain.
  void Skip(int64_t n) {
    if (n <= 0) return;
    const auto take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(end_ - pos_)));
    pos_ += take;
    n -= static_cast<int64_t>(take);
    if (n == 0) return;
    // The buffer is used up: the skipped bytes are read straight into it, each
    // read asking only for bytes the skip consumes.
    pos_ = end_ = 0;
    if (pending_) std::rethrow_exception(pending_);
    while (n > 0 && !atEnd_) {
      const auto piece = static_cast<int32_t>(std::min<int64_t>(n, kCapacity));
      const int32_t got = Count(source_.Read(buffer_.get(), piece));
      if (got < piece) atEnd_ = true;
      n -= got;
    }
  }

 private:
  int32_t Count(int32_t got) {
    got = std::max(got, 0);
    pulled_ += got;
    if (pulled_ > maxBytes_) throw Exception(kDecodedTooLarge);
    return got;
  }
  // A short read consumes the rest of the data.
  void Drain() { pos_ = end_; }
  // Makes n bytes available if the data holds them; returns what is available.
  size_t Ensure(size_t n) {
    const size_t avail = end_ - pos_;
    if (avail >= n || atEnd_) return avail;
    if (pending_) std::rethrow_exception(pending_);
    std::memmove(buffer_.get(), buffer_.get() + pos_, avail);
    pos_ = 0;
    end_ = avail;
    const auto request = static_cast<int32_t>(kCapacity - avail);
    const int64_t before = source_.GetPosition();
    int32_t got = 0;
    try {
      got = source_.Read(buffer_.get() + end_, request);
    } catch (const std::exception&) {
      // The bytes before the fault were delivered; keep the fault for later.
      const int64_t delivered = source_.GetPosition() - before;
      got = static_cast<int32_t>(std::clamp<int64_t>(delivered, 0, request));
      pending_ = std::current_exception();
    }
    got = Count(got);
    if (got < request && !pending_) atEnd_ = true;
    end_ += static_cast<size_t>(got);
    if (end_ - pos_ < n && pending_) std::rethrow_exception(pending_);
    return end_ - pos_;
  }

  TStream& source_;
  const int64_t maxBytes_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t pulled_ = 0;
  bool atEnd_ = false;
  std::exception_ptr pending_;  // raised by the source right after buffer_[end_ - 1]
};

void THWPFile3::Reset() {
  CodeStream.clear();
  CodeStream.shrink_to_fit();
  std::memset(Signature, 0, sizeof Signature);
  std::memset(DocInfo, 0, sizeof DocInfo);
  std::memset(DocSummary, 0, sizeof DocSummary);
  text_.clear();
}

bool THWPFile3::HasSignature(const uint8_t* bytes, size_t size) {
  return size >= sizeof kSignature && std::memcmp(bytes, kSignature, sizeof kSignature) == 0;
}

bool THWPFile3::LoadFromFile(const std::string& fileName) {
  Reset();
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadFromStream(file);
}

bool THWPFile3::LoadFromStream(TStream& stream) {
  Reset();
  TStringSink sink(text_);
  try {
    return LoadFromStream(stream, sink);
  } catch (...) {
    text_.clear();
    throw;
  }
}

bool THWPFile3::LoadFromStream(TStream& stream, TTextSink& sink) {
  CodeStream.clear();
  std::memset(Signature, 0, sizeof Signature);
  std::memset(DocInfo, 0, sizeof DocInfo);
  std::memset(DocSummary, 0, sizeof DocSummary);
  // A gathering sink's string collects the codes itself: no piece is copied.
  if (typeid(sink) == typeid(TStringSink)) {
    codes_ = &static_cast<TStringSink&>(sink).Text();
    sink_ = nullptr;
  } else {
    codes_ = &CodeStream;
    sink_ = &sink;
  }
  flushed_ = 0;
  base_ = codes_->size();

  ReadBlock(stream, Signature, sizeof Signature);
  if (!HasSignature(Signature, sizeof Signature)) return false;
  ReadBlock(stream, DocInfo, sizeof DocInfo);
  ReadBlock(stream, DocSummary, sizeof DocSummary);
  SkipBytes(stream, LoadU16LE(DocInfo + 126));

  // Room for the text, judged from the bytes left in the file (a plain body
  // holds at most one code per two bytes, a deflated one rarely more than two
  // per byte) and capped; the buffer still grows when a document needs more.
  // Reserved memory that is never written is not touched.
  const int64_t left = std::max<int64_t>(0, stream.GetSize() - stream.GetPosition());
  const auto foreseen = static_cast<size_t>(std::min(IsCompressed() ? 2 * left : left / 2, kReserveUnits));
  // A piece is handed on once it passes kFlushUnits: one run (at most 65535
  // codes, two units each) more is the most it ever holds.
  if (sink_) CodeStream.reserve(std::min(foreseen, 4 * kFlushUnits));
  sink.Reserve(foreseen);

  std::unique_ptr<TUnzlibStream> unzip;
  // The rest of the file is the compressed body: it may decode to DecodedBound of its size.
  if (IsCompressed()) unzip = std::make_unique<TUnzlibStream>(stream, true, DecodedLimitFor(left));
  // A plain body is the file itself; a decoded one is bounded.
  THWP3BodyReader reader(unzip ? *unzip : stream, unzip ? kMaxDecodedBytes : INT64_MAX);

  try {
    for (int table = 0; table < 7; ++table) reader.Skip(int64_t{40} * reader.ReadU16());
    reader.Skip(int64_t{238} * reader.ReadU16());
    ReadParagraphList(reader, 1);
  } catch (...) {
    // The text read before the fault is delivered.
    if (sink_) {
      try {
        Flush();
      } catch (...) {
      }
    }
    throw;
  }
  Flush();
  return true;
}

void THWPFile3::CheckTextSize() {
  if (flushed_ + (codes_->size() - base_) > static_cast<uint64_t>(kMaxTextUnits))
    throw Exception(kTextTooLarge);
  if (sink_ && codes_->size() >= kFlushUnits) Flush();
}

void THWPFile3::Flush() {
  if (!sink_ || CodeStream.empty()) return;
  sink_->Append(CodeStream.data(), CodeStream.size());
  flushed_ += CodeStream.size();
  CodeStream.clear();
}

void THWPFile3::PutCode(uint16_t code) {
  const char16_t unit = CodeTable()[code];
  if (unit == kAstral) {
    const char32_t offset = Hwp3CharToCodePoint(code) - 0x10000;
    codes_->push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
    codes_->push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
  } else {
    codes_->push_back(unit);
  }
  CheckTextSize();
}

void THWPFile3::ReadParagraphList(THWP3BodyReader& reader, int depth) {
  if (depth > kMaxNestingDepth) throw Exception(kNestedTooDeeply);
  for (;;) {
    if (!reader.ReadExact(ParaHeader, sizeof ParaHeader)) throw Exception(kReadError);
    const bool sameShape = ParaHeader[0] != 0;
    const uint16_t charCount = LoadU16LE(ParaHeader + 1);
    const uint16_t lineCount = LoadU16LE(ParaHeader + 3);
    const bool charShapes = ParaHeader[5] != 0;
    if (charCount == 0) return;

    if (!sameShape) reader.Skip(187);
    if (flushed_ > 0 || codes_->size() > base_) PutCode(13);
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
  const char16_t* table = CodeTable();
  int position = 0;
  while (position < charCount) {
    // A run of ordinary characters, converted straight from the read buffer.
    const auto [bytes, available] = reader.Peek();
    const size_t room = std::min<size_t>(available / 2, static_cast<size_t>(charCount - position));
    if (room > 0) {
      // Measure the run first: growing the text by all the room and cutting
      // it back cost O(room) per control code, quadratic in a body of
      // controls (a 32 KiB file took 44 s under the sanitizers).
      // Kept input: fuzz/regressions/loadhwp/hwp3-control-codes-grow-text-quadratically
      size_t run = 0;
      while (run < room && LoadU16LE(bytes + 2 * run) >= 32) ++run;
      const size_t start = codes_->size();
      codes_->resize(start + run);
      char16_t* out = codes_->data() + start;
      bool astral = false;
      for (size_t i = 0; i < run; ++i) {
        out[i] = table[LoadU16LE(bytes + 2 * i)];
        astral |= out[i] == kAstral;
      }
      if (astral) {  // rare: a character of two units, the run again code by code
        codes_->resize(start);
        for (size_t i = 0; i < run; ++i) PutCode(LoadU16LE(bytes + 2 * i));
      }
      CheckTextSize();
      reader.Advance(2 * run);
      position += static_cast<int>(run);
      if (position >= charCount) break;
    }
    const uint16_t c = reader.ReadU16();
    if (c >= 32) {
      PutCode(c);
      ++position;
      continue;
    }
    const TControl3& control = kControls3[c];
    switch (c) {
      case 5:
      case 29: {
        const int32_t length = reader.ReadI32();
        reader.Skip(2);
        reader.Skip(length);
        break;
      }
      case 10: {  // table or box: one list per cell, then one more
        reader.Skip(86);
        const uint16_t cells = reader.ReadU16();
        reader.Skip(2);
        reader.Skip(int64_t{27} * cells);
        for (int list = 0; list <= cells; ++list) ReadParagraphList(reader, depth + 1);
        break;
      }
      case 11: {  // picture
        reader.Skip(6);
        const int32_t length = reader.ReadI32();
        reader.Skip(344);
        reader.Skip(length);
        ReadParagraphList(reader, depth + 1);
        break;
      }
      default:
        reader.Skip(control.skip);
        if (control.output != 0) PutCode(control.output);
        if (control.list) ReadParagraphList(reader, depth + 1);
        break;
    }
    position += control.size;
  }
}

}  // namespace korvix
