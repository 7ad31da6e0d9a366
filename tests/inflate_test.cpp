/*
 * Checks TUnzlibStream and InflateStream on data built on the spot, by zlib's own compressor or
 * bit by bit where a fault has to sit at a known output byte. TUnzlibStream runs next to a slow
 * decoder that makes one byte per inflate call, and the two must agree call by call on counts,
 * errors, buffers and positions. Tables of fixed expectations cover error texts, seeking and the
 * end of data. InflateStream is tested for how it uses the last four source bytes as a length,
 * what an error leaves in the destination, and where it stops when the output grows too large.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/stream.h"
#include "hwp/uhwpfile_inflate.h"

namespace korvix {
namespace {

// ---- fixtures ----

// Raw deflate of data; flushes lists input offsets after which a flush of
// kind flush is made. finish false leaves the stream without a final block.
std::string Deflate(const std::string& data, int level = 9, int strategy = Z_DEFAULT_STRATEGY,
                    std::vector<size_t> flushes = {}, int flush = Z_FULL_FLUSH, bool finish = true) {
  z_stream zs{};
  // Negative window bits ask for raw deflate: no zlib header before the blocks and no checksum
  // after them.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  std::string out;
  std::vector<char> buffer(1 << 16);
  size_t from = 0;
  // The end of the data becomes the last offset, so a call without flushes has one segment.
  // Offsets must ascend and stay within the data, as the subtraction below is unsigned: 70000,
  // 70001 and 140000 in 150000 bytes give segments of 70000, 1, 69999 and 10000.
  flushes.push_back(data.size());
  for (size_t i = 0; i < flushes.size(); ++i) {
    const bool last = i + 1 == flushes.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + from));
    zs.avail_in = static_cast<uInt>(flushes[i] - from);
    from = flushes[i];
    // An unfinished stream ends in a sync flush, which pads to a byte boundary, so other blocks
    // can be appended directly.
    const int mode = last ? (finish ? Z_FINISH : Z_SYNC_FLUSH) : flush;
    int ret;
    // A full output buffer means deflate may hold more, and Z_FINISH has to be repeated until it
    // reports the end of the stream.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
      zs.avail_out = static_cast<uInt>(buffer.size());
      ret = deflate(&zs, mode);
      out.append(buffer.data(), buffer.size() - zs.avail_out);
    } while (zs.avail_out == 0 || (mode == Z_FINISH && ret != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  // Least significant byte first: 262143 becomes FF FF 03 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Text that compresses well, then noise that does not.
std::string Payload(size_t text, size_t noise, uint32_t seed = 1) {
  std::string s;
  // The seed is fixed, so equal arguments give equal bytes and a test can build its expected text
  // again.
  std::mt19937 rng(seed);
  while (s.size() < text) s += "paragraph " + std::to_string(rng() % 1000) + " of the body; ";
  // The loop overshoots by part of a phrase; cutting here makes the length exactly text + noise,
  // which the tests count on.
  s.resize(text);
  for (size_t i = 0; i < noise; ++i) s.push_back(static_cast<char>(rng()));
  return s;
}

// Deflate bits by hand (fixed Huffman codes), to put a fault at an exact
// output position.
class TBitWriter {
 public:
  void Bits(uint32_t value, int count) {  // least significant bit first
    // The value is not masked, so it must fit in count bits; stray high bits would spill into the
    // codes that follow. At most 7 bits are pending between calls.
    acc_ |= static_cast<uint64_t>(value) << fill_;
    fill_ += count;
    while (fill_ >= 8) {
      out_.push_back(static_cast<char>(acc_));
      acc_ >>= 8;
      fill_ -= 8;
    }
  }
  void Code(uint32_t code, int length) {  // Huffman codes go most significant bit first
    uint32_t reversed = 0;
    // Mirrors the code because Bits sends the low bit first: distance code 30 in 5 bits, 11110, is
    // passed on as 01111.
    for (int i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
    Bits(reversed, length);
  }
  void Symbol(int s) {  // fixed literal/length code
    // Each range has its own code length and first code. 'a' (97) becomes 0x91 in 8 bits, end of
    // block (256) seven zero bits, and 285 becomes 0xC5 in 8 bits.
    if (s < 144)
      Code(0x30 + s, 8);
    else if (s < 256)
      Code(0x190 + (s - 144), 9);
    else if (s < 280)
      Code(s - 256, 7);
    else
      Code(0xC0 + (s - 280), 8);
  }
  std::string Finish() {
    // Zero bits fill the last byte; without them the pending bits would be lost.
    if (fill_ > 0) Bits(0, 8 - fill_);
    return out_;
  }

 private:
  std::string out_;
  uint64_t acc_ = 0;
  int fill_ = 0;
};

// The faults a crafted block can end in. Their numeric values appear in the names of the generated
// inputs.
enum class TFault { None, BadLengthCode, BadDistanceCode, TooFarBack };

// One fixed-code block: the literals, then the fault or the end of block.
std::string FixedBlock(const std::string& literals, TFault fault, bool final = true) {
  TBitWriter w;
  w.Bits(final ? 1 : 0, 1);
  w.Bits(1, 2);  // fixed Huffman codes
  // Unsigned, so that bytes from 0x80 up become symbols 128 to 255 and not negative numbers.
  for (unsigned char c : literals) w.Symbol(c);
  // Only None writes an end of block; the other kinds stop at the faulty symbol, since a decoder
  // should get no further.
  switch (fault) {
    case TFault::None:
      w.Symbol(256);
      break;
    case TFault::BadLengthCode:
      // 286 has a place in the fixed code but stands for no length, so the bits decode and the
      // symbol is then refused.
      w.Symbol(286);
      break;
    case TFault::BadDistanceCode:
      w.Symbol(257);  // length 3
      // Distance codes 30 and 31 fit in five bits but are not valid, so the fault comes after a
      // good length.
      w.Code(30, 5);
      break;
    case TFault::TooFarBack:
      w.Symbol(257);
      // A fault only while fewer than 24577 bytes have been decoded; after that the distance
      // points at real output.
      w.Code(29, 5);  // distance 24577 + 13 extra bits
      w.Bits(0, 13);
      break;
  }
  return w.Finish();
}

// Deflate data that ends byte-aligned without a final block, so a crafted
// block can follow.
std::string Open(const std::string& data) {
  return Deflate(data, 9, Z_DEFAULT_STRATEGY, {}, Z_FULL_FLUSH, false);
}

// ---- reference decoder ----

// One output byte per inflate call, refilling 16384 bytes at a time. The
// point of failure is the first byte that cannot be decoded: a byte inflate
// produced in the same call that found a fault (it looks one symbol ahead) is
// still delivered, and the fault surfaces at the next request.
class TReferenceUnzlib {
 public:
  // Keeps a reference, so the source must outlive the decoder.
  explicit TReferenceUnzlib(TStream& source) : source_(source) { EXPECT_EQ(inflateInit2(&zs_, -15), Z_OK); }
  ~TReferenceUnzlib() { inflateEnd(&zs_); }

  int32_t Read(void* buffer, int32_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t i = 0;
    // The position moves with each byte, so when OneByte throws, the bytes before the fault are
    // already in the buffer and counted, though the caller gets no count.
    while (i < count && OneByte(out[i])) {
      ++i;
      ++position_;
    }
    return i;
  }
  int64_t GetPosition() const { return position_; }

 private:
  bool OneByte(uint8_t& byte) {
    // The fault held back by the previous call is raised now and cleared. A further request goes
    // to inflate again, which reports a damaged stream each time.
    if (deferred_ != Z_OK) {
      const int fault = deferred_;
      deferred_ = Z_OK;
      throw EStreamError(zError(fault));
    }
    for (;;) {
      if (ended_) return false;
      // At the end of the source this reads 0 bytes; inflate can then make no progress and returns
      // Z_BUF_ERROR, the "buffer error" of truncated data. If the source throws, avail_in is still
      // 0, so the next request tries the source again.
      if (zs_.avail_in == 0) {
        zs_.next_in = input_;
        zs_.avail_in = static_cast<uInt>(source_.Read(input_, sizeof input_));
      }
      zs_.next_out = &byte;
      zs_.avail_out = 1;
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      // With room for one byte, no room left means the byte was written, whatever inflate
      // returned.
      const bool produced = zs_.avail_out == 0;
      // The last byte and the end may come from the same call: the byte is delivered now and the
      // next request returns false.
      if (ret == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (ret != Z_OK) {
        if (!produced) throw EStreamError(zError(ret));
        deferred_ = ret;
        return true;
      }
      // Z_OK without a byte means inflate only took in input, such as a block header, so the loop
      // goes on.
      if (produced) return true;
    }
  }

  TStream& source_;
  z_stream zs_{};
  uint8_t input_[16384];
  int64_t position_ = 0;
  bool ended_ = false;
  int deferred_ = Z_OK;
};

// A source that raises after delivering limit bytes.
class TFailingSource : public TMemoryStream {
 public:
  TFailingSource(std::string_view bytes, int64_t limit) : TMemoryStream(bytes), limit_(limit) {}
  int32_t Read(void* buffer, int32_t count) override {
    // Checked before a read only: one that starts below the limit may deliver bytes beyond it.
    // With refills of 16384 bytes, a limit of 32768 is met exactly at the third.
    if (GetPosition() >= limit_) throw EStreamError("Damaged stream");
    return TMemoryStream::Read(buffer, count);
  }

 private:
  int64_t limit_;
};

// Everything a caller sees of one Read: the count or the error, the buffer
// afterwards (a count may have been filled partly before an error) and the
// position.
struct TCallResult {
  // Stays -1 when the call throws, which keeps an error apart from a read of 0 bytes.
  int32_t got = -1;
  std::string error;
  std::string buffer;
  int64_t position = 0;
  bool operator==(const TCallResult&) const = default;
  std::string Describe() const {
    return (error.empty() ? "read " + std::to_string(got) : "error " + error) + " at " +
           std::to_string(position);
  }
};

template <class TDecoder>
TCallResult Call(TDecoder& decoder, int32_t count) {
  TCallResult r;
  // The filler shows how far the decoder wrote: a byte touched beyond the delivered ones makes the
  // buffers differ. Negative counts get an empty buffer.
  r.buffer.assign(count > 0 ? count : 0, '\xA5');
  try {
    r.got = decoder.Read(r.buffer.data(), count);
  } catch (const EStreamError& e) {
    r.error = e.what();
  }
  r.position = decoder.GetPosition();
  return r;
}

// Runs both decoders through the same sequence of read counts until four
// requests in a row deliver nothing; returns the first difference, if any.
template <class TReference, class TBulk>
std::string FirstDifference(TReference& reference, TBulk& bulk, const std::vector<int32_t>& schedule) {
  int idle = 0;
  for (size_t i = 0; idle < 4; ++i) {
    const int32_t count = schedule[i % schedule.size()];
    const TCallResult expected = Call(reference, count), actual = Call(bulk, count);
    if (!(expected == actual))
      return "call " + std::to_string(i) + ": " + expected.Describe() + " vs " + actual.Describe();
    // Errors leave got at -1 and so count as idle, which checks that a fault or the end repeats
    // over several calls. Counts of 0 or less change nothing, so a schedule needs at least one
    // positive count or the loop would not end.
    if (count > 0) idle = expected.got > 0 ? 0 : idle + 1;
  }
  return "";
}

struct TDecodeInput {
  std::string name;
  std::string bytes;
  // -1 means the source never raises; 0 makes its first read fail.
  int64_t failAt = -1;  // source raises from this position on
};

std::unique_ptr<TMemoryStream> SourceFor(const TDecodeInput& input) {
  // Decoding moves the source's position, so each decoder gets a source of its own.
  if (input.failAt >= 0) return std::make_unique<TFailingSource>(input.bytes, input.failAt);
  return std::make_unique<TMemoryStream>(input.bytes);
}

std::vector<TDecodeInput> DecodeInputs() {
  std::vector<TDecodeInput> inputs;
  auto variants = [&](const std::string& name, const std::string& d) {
    inputs.push_back({name, d});
    inputs.push_back({name + " + trailing bytes", d + "WXYZ"});
    // For the two bytes of empty data the cuts are 1, 0 and 1; repeats do no harm.
    for (size_t cut : {size_t{1}, d.size() / 3, d.size() - 1})
      if (cut < d.size()) inputs.push_back({name + " cut at " + std::to_string(cut), d.substr(0, cut)});
    // For data under two bytes the last position wraps to a huge number, which the check below
    // skips.
    for (size_t at : {d.size() / 4, d.size() / 2, d.size() - 2}) {
      if (at >= d.size()) continue;
      std::string bad = d;
      // Changed data may still decode to something. No result is stated here; the two decoders
      // just have to agree.
      bad[at] = static_cast<char>(bad[at] ^ 0x55);
      inputs.push_back({name + " damaged at " + std::to_string(at), bad});
    }
  };
  // 150000 bytes in three kinds: text with matches, noise that hardly compresses, and a run of
  // zeros that gives long matches.
  const std::string big = Payload(100000, 40000) + std::string(10000, '\0');
  variants("empty", Deflate(""));
  variants("one byte", Deflate("a"));
  variants("text", Deflate(Payload(5000, 0)));
  variants("big", Deflate(big));
  variants("big stored", Deflate(big, 0));
  variants("big huffman only", Deflate(big, 6, Z_HUFFMAN_ONLY));
  // The flushes at 70000 and 70001 leave a block that holds a single byte.
  variants("big in blocks", Deflate(big, 6, Z_DEFAULT_STRATEGY, {70000, 70001, 140000}));
  for (TFault fault : {TFault::BadLengthCode, TFault::BadDistanceCode, TFault::TooFarBack}) {
    const std::string tag = " fault " + std::to_string(static_cast<int>(fault));
    inputs.push_back({"at start" + tag, FixedBlock("", fault)});
    inputs.push_back({"after 5" + tag, FixedBlock("abcde", fault)});
    // Puts the crafted block exactly after 2 × 65536 bytes of output; the next input puts it 3
    // bytes after 65536.
    inputs.push_back({"after 131072" + tag, Open(Payload(131072, 0)) + FixedBlock("", fault)});
    inputs.push_back({"after 65539" + tag, Open(big.substr(0, 65536)) + FixedBlock("xyz", fault)});
  }
  const std::string d = Deflate(big);
  inputs.push_back({"source fails at 0", d, 0});
  inputs.push_back({"source fails at 32768", d, 32768});
  return inputs;
}

// ---- TUnzlibStream ----

TEST(TUnzlibStream, BehavesLikeOneByteDecoding) {
  // Counts lie on and beside 65536, and the last schedule mixes in 0 and a negative count, which
  // must deliver nothing and disturb nothing.
  const std::vector<std::vector<int32_t>> schedules = {
      {1},      {3, 1, 70001}, {4096},
      {65535},  {65536},       {65537, 1},
      {131072}, {1 << 20},     {0, 70000, -5, 2, 65536, 300000},
  };
  for (const TDecodeInput& input : DecodeInputs()) {
    for (const auto& schedule : schedules) {
      auto refSource = SourceFor(input);
      auto bulkSource = SourceFor(input);
      TReferenceUnzlib reference(*refSource);
      TUnzlibStream bulk(*bulkSource, true);
      const std::string difference = FirstDifference(reference, bulk, schedule);
      EXPECT_EQ(difference, "") << input.name << ", first count " << schedule[0];
    }
  }
}

TEST(TUnzlibStream, FaultsCarryZlibTexts) {
  struct TCase {
    std::string name;
    std::string bytes;
    int32_t good;
    const char* message;
  };
  // good is the number of bytes before the fault. The stored block has 5 header bytes, so 8 bytes
  // keep 3 of "stored"; 0x07 sets the final bit and then block type 3, which does not exist.
  const TCase cases[] = {
      {"empty source", "", 0, "buffer error"},
      {"no final block", Open("hello"), 5, "buffer error"},
      {"cut stored block", Deflate("stored", 0).substr(0, 8), 3, "buffer error"},
      {"bad length code", FixedBlock("abc", TFault::BadLengthCode), 3, "data error"},
      {"bad distance code", FixedBlock("abc", TFault::BadDistanceCode), 3, "data error"},
      {"distance too far back", FixedBlock("abc", TFault::TooFarBack), 3, "data error"},
      {"bad block type", "\x07", 0, "data error"},
  };
  for (const TCase& c : cases) {
    TMemoryStream source(c.bytes);
    TUnzlibStream unzip(source, true);
    std::string buffer(100, '\0');
    EXPECT_EQ(unzip.Read(buffer.data(), c.good), c.good) << c.name;
    // A fault right after the last byte read is not reported until asked for.
    EXPECT_EQ(unzip.Read(buffer.data(), 0), 0) << c.name;
    // The second attempt checks that the error is raised again and not replaced by an end of data.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        unzip.Read(buffer.data(), 1);
        ADD_FAILURE() << c.name << ": no error";
      } catch (const EStreamError& e) {
        EXPECT_STREQ(e.what(), c.message) << c.name;
      }
    }
    EXPECT_EQ(unzip.GetPosition(), c.good) << c.name;
  }
}

TEST(TUnzlibStream, KeepsReturningZeroAfterTheEnd) {
  const std::string text = Payload(70000, 100);
  TMemoryStream source(Deflate(text) + "trailing");
  TUnzlibStream unzip(source, true);
  std::string got(200000, '\0');
  EXPECT_EQ(unzip.Read(got.data(), 200000), 70100);  // more than remains: only what remains
  got.resize(70100);
  EXPECT_EQ(got, text);
  for (int32_t count : {1, 10, 100000}) EXPECT_EQ(unzip.Read(got.data(), count), 0);
  EXPECT_TRUE(unzip.Ended());
  // "trailing" has 8 letters. Input fetched ahead but not part of the deflate data must not count
  // as consumed.
  EXPECT_EQ(unzip.InputConsumed(), static_cast<int64_t>(source.GetSize()) - 8);
}

TEST(TUnzlibStream, ReadsFromTheSourcePositionAndOnlyWhenAsked) {
  TMemoryStream source("junk" + Deflate("payload") + "tail");
  source.SetPosition(4);
  TUnzlibStream unzip(source, true);
  EXPECT_EQ(source.GetPosition(), 4);  // nothing read by the constructor
  std::string got(7, '\0');
  EXPECT_EQ(unzip.Read(got.data(), 7), 7);
  EXPECT_EQ(got, "payload");
}

TEST(TUnzlibStream, ZlibWrappedDataWhenNotRaw) {
  std::string packed(64, '\0');
  // Holds the room available going in and the packed length coming out.
  uLongf size = packed.size();
  ASSERT_EQ(
      compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>("wrapped"), 7),
      Z_OK);
  packed.resize(size);
  TMemoryStream source(packed);
  TUnzlibStream unzip(source, false);
  std::string got(16, '\0');
  EXPECT_EQ(unzip.Read(got.data(), 16), 7);
  EXPECT_EQ(got.substr(0, 7), "wrapped");
}

TEST(TUnzlibStream, ReadOnlyAndForwardOnly) {
  TMemoryStream source(Deflate("abcdefgh"));
  TUnzlibStream unzip(source, true);
  // A seek passes only when it leads to where the stream already is; the calls below try this at 0
  // and at 3.
  EXPECT_EQ(unzip.Seek(0, TSeekOrigin::Beginning), 0);
  unzip.SetPosition(0);
  char buffer[4];
  ASSERT_EQ(unzip.Read(buffer, 3), 3);
  EXPECT_EQ(unzip.Seek(0, TSeekOrigin::Current), 3);
  EXPECT_EQ(unzip.Seek(3, TSeekOrigin::Beginning), 3);
  EXPECT_EQ(unzip.GetPosition(), 3);
  const std::function<void()> refused[] = {
      [&] { unzip.Seek(0, TSeekOrigin::Beginning); },
      [&] { unzip.Seek(1, TSeekOrigin::Current); },
      [&] { unzip.Seek(0, TSeekOrigin::End); },
      [&] { unzip.GetSize(); },
      [&] { unzip.Write("x", 1); },
      [&] { unzip.SetSize(0); },
  };
  for (const auto& call : refused) EXPECT_THROW(call(), EStreamError);
  // Reading goes on at "d", so the refused calls changed nothing.
  ASSERT_EQ(unzip.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "defg");
}

// ---- InflateStream ----

// Outcome of InflateStream as text: the destination's bytes, or "error: "
// and the message followed by what the destination held.
std::string Inflate(const std::string& bytes, int64_t maxDecoded = kMaxDecodedBytes) {
  TMemoryStream source(bytes);
  TMemoryStream destination;
  try {
    // The bound is always given here, so the proportional bound of the call without one does not
    // apply to these cases.
    InflateStream(source, destination, maxDecoded);
  } catch (const EStreamError& e) {
    return std::string("error: ") + e.what() + " after " + std::to_string(destination.GetSize());
  }
  return std::string(reinterpret_cast<const char*>(destination.Memory()), destination.Length());
}

TEST(InflateStream, TrailerCases) {
  const std::string text = Payload(1000, 0);
  const std::string d = Deflate(text);
  const auto n = static_cast<uint32_t>(text.size());
  // Real producers without a trailer: a sync flush and an empty final block,
  // so the data ends 00 00 FF FF 03 00 and "L" reads 262143.
  const std::string shortText = Payload(100000, 20000, 2), longText = Payload(300000, 40000, 3);
  // No offsets are given, so the flush argument 0 goes unused; the sync flush comes from finish
  // being false. The 120000 bytes of the short text lie below the 262143 read as L, the 340000 of
  // the long one above it.
  const std::string syncShort =
      Deflate(shortText, 9, Z_DEFAULT_STRATEGY, {}, 0, false) + std::string("\x03\x00", 2);
  const std::string syncLong =
      Deflate(longText, 9, Z_DEFAULT_STRATEGY, {}, 0, false) + std::string("\x03\x00", 2);
  // Both sync flush cases rest on zlib ending its output this way.
  ASSERT_EQ(syncShort.substr(syncShort.size() - 6), std::string("\x00\x00\xFF\xFF\x03\x00", 6));
  // Stored block claiming 1000 bytes with 500 present; its last 4 bytes are the "trailer".
  auto cutStored = [](uint32_t l) {
    // Header: not final, stored, length 0x03E8 = 1000 and its complement 0xFC17. 496 bytes and the
    // 4 of L make the 500 present.
    std::string s = std::string("\x00\xE8\x03\x17\xFC", 5) + std::string(496, 's') + Le32(l);
    return s;
  };
  struct TCase {
    std::string name;
    std::string source;
    std::string expected;
  };
  // L from 1 up to the decoded size cuts the output, 0 asks for everything, and more than was
  // decoded is an error. When the deflate data itself reaches into the last four bytes, they are
  // no length and everything is kept. A fault matters only if it comes before L bytes: after
  // "abcdef", L = 4 and 6 succeed, 7 and 0 fail.
  const TCase cases[] = {
      {"L = decoded", d + Le32(n), text},
      {"L = 0", d + Le32(0), text},
      {"L < decoded", d + Le32(10), text.substr(0, 10)},
      {"L = 1", d + Le32(1), text.substr(0, 1)},
      {"L > decoded", d + Le32(n + 1), "error: Stream read error after 0"},
      {"L huge", d + Le32(0xFFFFFFFF), "error: Stream read error after 0"},
      {"4 bytes after the data", d + Le32(5), text.substr(0, 5)},
      {"3 bytes after the data, L small", d + std::string("\x00\x00\x00", 3), text},
      {"3 bytes after the data, L large", d + "\xFF\xFF\xFF", text},
      {"3 zero bytes after the data", d + std::string(3, '\0'), text},
      {"no trailer", d, text},
      {"5 bytes after the data", d + "x" + Le32(10), text.substr(0, 10)},
      {"sync flush, L above decoded", syncShort, shortText},
      {"sync flush, L below decoded", syncLong, longText},
      {"fault after L bytes", FixedBlock("abcdef", TFault::BadLengthCode) + Le32(4), "abcd"},
      {"fault right after L bytes", FixedBlock("abcdef", TFault::BadLengthCode) + Le32(6), "abcdef"},
      {"fault one byte before L", FixedBlock("abcdef", TFault::BadLengthCode) + Le32(7),
       "error: data error after 0"},
      {"fault, L = 0", FixedBlock("abcdef", TFault::TooFarBack) + Le32(0), "error: data error after 0"},
      {"truncated, L within", cutStored(100), std::string(100, 's')},
      {"truncated, L = good bytes", cutStored(500), cutStored(500).substr(5)},
      {"truncated, L beyond", cutStored(501), "error: buffer error after 0"},
      {"truncated, L = 0", cutStored(0), "error: buffer error after 0"},
      // fewer than 4 bytes: no trailer, everything decoded
      {"empty source", "", "error: buffer error after 0"},
      {"1 byte", "\x03", "error: buffer error after 0"},
      {"2 bytes, empty data", std::string("\x03\x00", 2), ""},
      {"3 bytes", std::string("\x4B\x04\x00", 3), "a"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Inflate(c.source), c.expected) << c.name;
}

TEST(InflateStream, ShortDataLeavesTheFullChunksWritten) {
  const std::string text = Payload(200000, 50000);
  // 250000 bytes decode, short of the 300000 promised. One full chunk of 131072 is already written
  // by then; the remaining 118928 bytes are not.
  EXPECT_EQ(Inflate(Deflate(text) + Le32(300000)), "error: Stream read error after 131072");
  // A fault before the L-th byte: the chunks before it stay too.
  EXPECT_EQ(Inflate(Open(text) + FixedBlock("", TFault::BadLengthCode) + Le32(260000)),
            "error: data error after 131072");
}

TEST(InflateStream, WritesAtTheDestinationPosition) {
  TMemoryStream source(Deflate("decoded") + Le32(7));
  TMemoryStream destination(std::string("0123456789"));
  // Seven bytes go over positions 2 to 8; the bytes on either side stay and the position ends at
  // 9.
  destination.SetPosition(2);
  InflateStream(source, destination);
  EXPECT_EQ(destination.GetPosition(), 9);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(destination.Memory()), destination.Length()),
            "01decoded9");
}

TEST(InflateStream, SourceShorterThanItsSize) {
  class TShortSource : public TMemoryStream {
   public:
    using TMemoryStream::TMemoryStream;
    // Reports one byte more than can be read, so reading the source by its size comes up short.
    int64_t GetSize() override { return TMemoryStream::GetSize() + 1; }
  };
  TShortSource source(Deflate("abc") + Le32(3));
  TMemoryStream destination;
  try {
    InflateStream(source, destination);
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), kStreamReadError);
  }
}

TEST(InflateStream, DecodedSizeBound) {
  const std::string text = Payload(1000, 0);
  const std::string d = Deflate(text);
  const std::string tooLarge = std::string("error: ") + kDecodedTooLarge;
  struct TCase {
    std::string name;
    std::string source;
    int64_t bound;
    std::string expected;
  };
  // Output up to the bound is still written before the error, hence "after 999". In the last case
  // L asks for only 10 bytes, yet decoding goes on past them and the bound still applies.
  const TCase cases[] = {
      {"exactly at the bound", d + Le32(1000), 1000, text},
      {"exactly at the bound, L = 0", d + Le32(0), 1000, text},
      {"one past, L = decoded", d + Le32(1000), 999, tooLarge + " after 999"},
      {"one past, L = 0", d + Le32(0), 999, tooLarge + " after 999"},
      {"one past, no trailer", d, 999, tooLarge + " after 999"},
      {"L within, data beyond", d + Le32(10), 999, tooLarge + " after 10"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Inflate(c.source, c.bound), c.expected) << c.name;
}

// A destination that only counts, for output beyond what memory should hold.
class TCountingSink : public TStream {
 public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t count) override {
    // Reports the whole count as written so that the decoder carries on; nothing is stored.
    size_ += count;
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return size_; }
  int64_t size_ = 0;
};

TEST(InflateStream, DeflateBombStopsAtTheLimit) {
  // One literal, then matches of 258 bytes at distance 1 (13 bits each): a
  // few megabytes that decode to just over 1 GiB.
  TBitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);
  w.Symbol('z');
  // Rounding down and adding one makes 258 × matches exceed the limit whatever the remainder, so
  // the bound must be hit.
  const int64_t matches = kMaxDecodedBytes / 258 + 1;
  for (int64_t i = 0; i < matches; ++i) {
    // 8 bits for length 258, then 5 for distance 1; neither has extra bits.
    w.Symbol(285);
    w.Code(0, 5);
  }
  w.Symbol(256);
  // The trailer claims 4 GiB; nothing is allocated from it.
  const std::string bomb = w.Finish() + Le32(0xFFFFFFFF);
  {
    TMemoryStream source(bomb);
    TCountingSink sink;
    try {
      InflateStream(source, sink, kMaxDecodedBytes);
      ADD_FAILURE() << "no error";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), kDecodedTooLarge);
    }
    // The limit is exact: everything up to it is delivered, and not one byte more.
    EXPECT_EQ(sink.size_, kMaxDecodedBytes);
  }
  // By default the bound is 128 times the few megabytes of the source.
  const auto proportion = DecodedBound(static_cast<int64_t>(bomb.size()));
  // If the proportional bound were not the smaller one, the message expected below would be the
  // wrong one.
  ASSERT_LT(proportion, kMaxDecodedBytes);
  TMemoryStream source(bomb);
  TCountingSink sink;
  try {
    InflateStream(source, sink);
    ADD_FAILURE() << "no error";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), kDecodedOutOfProportion);
  }
  EXPECT_EQ(sink.size_, proportion);
}

}  // namespace
}  // namespace korvix
