#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "base/stream.h"
#include "hwp/uhwpfile_viewtext.h"

namespace korvix {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- fixture writers, independent of the reader's code ----

void PutU32(Bytes& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  StoreU32LE(out.data() + at, v);
}

// A record: header (tag, level 0, size; the 4-byte size form from 0xFFF on)
// and payload.
void PutRecord(Bytes& out, uint32_t tag, const Bytes& payload) {
  const auto size = static_cast<uint32_t>(payload.size());
  if (size < 0xFFF) {
    PutU32(out, tag | (size << 20));
  } else {
    PutU32(out, tag | (0xFFFu << 20));
    PutU32(out, size);
  }
  out.insert(out.end(), payload.begin(), payload.end());
}

// One paragraph: a paragraph header and a text record of the ASCII text.
void PutParagraph(Bytes& out, const std::string& text) {
  PutRecord(out, 0x42, Bytes(22, 0));
  Bytes units;
  for (char c : text) {
    units.push_back(static_cast<uint8_t>(c));
    units.push_back(0);
  }
  PutRecord(out, 0x43, units);
}

Bytes RawDeflate(const Bytes& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

using Key = std::array<uint8_t, 16>;

Bytes AesEcbEncrypt(const Bytes& plain, const Key& key) {
  EXPECT_EQ(plain.size() % 16, 0u);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The 256-byte key payload: seed first, the rest masked by runs of the C
// runtime's rand() so that the key appears at 4 + (seed & 15) once unmasked.
Bytes KeyPayload(uint32_t seed, const Key& key) {
  Bytes mask;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
  };
  while (mask.size() < 256) {
    const uint8_t value = next() & 0xFF;
    const unsigned run = (next() & 0x0F) + 1;
    for (unsigned i = 0; i < run && mask.size() < 256; ++i) mask.push_back(value);
  }
  Bytes plain(256);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  const size_t offset = 4 + (seed & 0x0F);
  for (size_t i = 0; i < 16; ++i) plain[offset + i] = key[i];
  Bytes payload(256);
  for (size_t i = 0; i < 256; ++i) payload[i] = plain[i] ^ mask[i];
  StoreU32LE(payload.data(), seed);  // the seed bytes themselves travel in clear
  return payload;
}

// What the word processor writes: for a compressed document the deflate data,
// its 4-byte decoded length and filler up to the next whole block; the whole
// encrypted after the key record.
struct ViewTextOptions {
  uint32_t seed = 0x2F6B1C05;
  bool compressed = true;
  bool longKeyHeader = false;  // key record size in the 4-byte form
};

Key TestKey() {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i * 5);
  return key;
}

Bytes Plaintext(const Bytes& records, bool compressed) {
  Bytes plain = compressed ? RawDeflate(records) : records;
  if (compressed) PutU32(plain, static_cast<uint32_t>(records.size()));
  while (plain.size() % 16 != 0) plain.push_back(0x5A);
  return plain;
}

Bytes KeyRecord(const ViewTextOptions& options, const Key& key) {
  Bytes out;
  const Bytes payload = KeyPayload(options.seed, key);
  if (options.longKeyHeader) {
    PutU32(out, 0x1Cu | (0xFFFu << 20));
    PutU32(out, 256);
    out.insert(out.end(), payload.begin(), payload.end());
  } else {
    PutRecord(out, 0x1C, payload);
  }
  return out;
}

Bytes EncryptedSection(const Bytes& plain, const ViewTextOptions& options = {}) {
  const Key key = TestKey();
  Bytes out = KeyRecord(options, key);
  const Bytes cipher = AesEcbEncrypt(plain, key);
  out.insert(out.end(), cipher.begin(), cipher.end());
  return out;
}

Bytes ViewTextSection(const Bytes& records, const ViewTextOptions& options = {}) {
  return EncryptedSection(Plaintext(records, options.compressed), options);
}

Bytes SampleRecords() {
  Bytes records;
  PutParagraph(records, "Distributed text");
  PutParagraph(records, "second paragraph");
  return records;
}

Bytes Contents(const TMemoryStream& stream) { return Bytes(stream.Bytes().begin(), stream.Bytes().end()); }

// ---- decoding ----

TEST(ViewTextDecode, CompressedSectionYieldsItsRecordsForAnySeed) {
  const Bytes records = SampleRecords();
  for (uint32_t seed : {0u, 1u, 0x0Fu, 0x2F6B1C05u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    TMemoryStream out;
    ASSERT_TRUE(DecodeViewTextSection(ViewTextSection(records, {.seed = seed}), true, out));
    EXPECT_EQ(Contents(out), records);
    EXPECT_EQ(out.GetPosition(), 0);
  }
}

TEST(ViewTextDecode, UncompressedSectionYieldsTheWholePlaintext) {
  Bytes records = SampleRecords();
  while (records.size() % 16 != 0) records.push_back(0);
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(ViewTextSection(records, {.compressed = false}), false, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, KeyRecordInFourByteSizeFormIsAccepted) {
  const Bytes records = SampleRecords();
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(ViewTextSection(records, {.longKeyHeader = true}), true, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, ReadsTheSourceStreamFromItsPosition) {
  // A section decoding to several copy chunks, through the stream overload.
  Bytes records;
  for (int i = 0; i < 12000; ++i) PutParagraph(records, "paragraph " + std::to_string(i));
  ASSERT_GT(records.size(), 3u * TStream::kCopyChunk);
  const Bytes raw = ViewTextSection(records);
  TMemoryStream source(std::string(5, 'x') + std::string(raw.begin(), raw.end()));
  source.SetPosition(5);
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(source, true, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, BytesAfterTheFinalDeflateBlockAreIgnored) {
  // No length trailer, only filler: nothing after the final block is read.
  const Bytes records = SampleRecords();
  Bytes plain = RawDeflate(records);
  while (plain.size() % 16 != 0) plain.push_back(0);
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(EncryptedSection(plain), true, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, UndecodableStreamsGiveFalseAndNoRecords) {
  const Bytes records = SampleRecords();
  const Bytes good = ViewTextSection(records);

  auto withHeader = [&](uint32_t header) {
    Bytes raw = good;
    StoreU32LE(raw.data(), header);
    return raw;
  };
  Bytes corruptDeflate = Plaintext(records, true);
  corruptDeflate[0] = 0xFF;  // block type 3 does not exist
  Bytes cutDeflate = RawDeflate(records);
  cutDeflate.resize(cutDeflate.size() / 2);  // ends before the final block
  while (cutDeflate.size() % 16 != 0) cutDeflate.push_back(0);
  Bytes oneExtra = good;
  oneExtra.push_back(0);
  Bytes oneShort = good;
  oneShort.pop_back();

  const struct {
    const char* name;
    Bytes raw;
  } cases[] = {
      {"empty stream", {}},
      {"shorter than a record header", Bytes(good.begin(), good.begin() + 3)},
      {"wrong first tag", withHeader(0x1Du | (256u << 20))},
      {"paragraph text first", withHeader(0x43u | (256u << 20))},
      {"key record of 255 bytes", withHeader(0x1Cu | (255u << 20))},
      {"key record of 257 bytes", withHeader(0x1Cu | (257u << 20))},
      {"key record cut short", Bytes(good.begin(), good.begin() + 200)},
      {"no cipher text", Bytes(good.begin(), good.begin() + 260)},
      {"cipher text one byte past whole blocks", oneExtra},
      {"cipher text one byte short of whole blocks", oneShort},
      {"corrupt deflate data", EncryptedSection(corruptDeflate)},
      {"deflate data cut before its final block", EncryptedSection(cutDeflate)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream out(std::string("left over"));
    EXPECT_FALSE(DecodeViewTextSection(c.raw, true, out));
    EXPECT_EQ(out.GetSize(), 0);
  }
}

TEST(ViewTextDecode, UncompressedDocumentNeedsNoDeflate) {
  // The same bytes that fail as deflate data are plain records for a
  // document without the compressed flag.
  Bytes plain(64, 0xFF);
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(EncryptedSection(plain), false, out));
  EXPECT_EQ(Contents(out), plain);
}

TEST(ViewTextDecode, DecodedSizeIsCapped) {
  Bytes records;
  for (int i = 0; i < 400; ++i) PutParagraph(records, "some text to fill the section");
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    Bytes exact = records;
    if (!compressed) {
      while (exact.size() % 16 != 0) exact.push_back(0);
    }
    const Bytes raw = ViewTextSection(exact, {.compressed = compressed});
    const auto limit = static_cast<int64_t>(exact.size());
    TMemoryStream out;
    EXPECT_TRUE(DecodeViewTextSection(raw, compressed, out, limit));
    EXPECT_EQ(out.GetSize(), limit);
    try {
      DecodeViewTextSection(raw, compressed, out, limit - 1);
      ADD_FAILURE() << "no error past the cap";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kDecodedTooLarge);
    }
    EXPECT_EQ(out.GetSize(), 0);
  }
}

}  // namespace
}  // namespace korvix
