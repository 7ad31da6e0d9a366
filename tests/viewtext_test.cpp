#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_viewtext.h"
#include "support/hwp5_builder.h"
#include "support/temp_dir.h"

namespace korvix {
namespace {

using namespace fixtures;

constexpr uint32_t kFlagDistribution = 1u << 2;

// ---- a ViewText writer, independent of the reader's code ----

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

using Key = std::array<uint8_t, 16>;

Key TestKey() {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i * 5);
  return key;
}

std::string AesEcbEncrypt(const std::string& plain, const Key& key) {
  EXPECT_EQ(plain.size() % 16, 0u);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), o + n, &tail), 1);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The 256-byte key payload: the seed in clear, then bytes that the runs of the
// C runtime's rand() (seeded with it) turn into the key at 4 + (seed & 15).
std::string KeyPayload(uint32_t seed, const Key& key) {
  std::string mask;
  uint32_t state = seed;
  auto next = [&state] {
    state = state * 214013u + 2531011u;
    return (state >> 16) & 0x7FFF;
  };
  while (mask.size() < 256) {
    const char value = static_cast<char>(next() & 0xFF);
    const unsigned run = (next() & 0x0F) + 1;
    for (unsigned i = 0; i < run && mask.size() < 256; ++i) mask.push_back(value);
  }
  std::string plain(256, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 3);
  const size_t offset = 4 + (seed & 0x0F);
  for (size_t i = 0; i < key.size(); ++i) plain[offset + i] = static_cast<char>(key[i]);
  std::string payload(256, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(plain[i] ^ mask[i]);
  std::string seedBytes;
  PutU32(seedBytes, seed);
  payload.replace(0, 4, seedBytes);
  return payload;
}

struct ViewTextOptions {
  uint32_t seed = 0x2F6B1C05;
  bool compressed = true;
  bool longKeyHeader = false;  // the key record's size in the 4-byte form
};

// What the word processor encrypts: for a compressed document the deflate
// data and its 4-byte decoded length; filler up to a whole block.
std::string Plaintext(const std::string& records, bool compressed) {
  std::string plain = compressed ? HwpCompress(records, TTrailer::kLength) : records;
  while (plain.size() % 16 != 0) plain.push_back('\x5A');
  return plain;
}

std::string EncryptedSection(const std::string& plain, const ViewTextOptions& options = {}) {
  const Key key = TestKey();
  std::string out = HwpRecord(0x1C, 0, KeyPayload(options.seed, key), options.longKeyHeader);
  return out + AesEcbEncrypt(plain, key);
}

std::string ViewTextSection(const std::string& records, const ViewTextOptions& options = {}) {
  return EncryptedSection(Plaintext(records, options.compressed), options);
}

std::string SampleRecords() { return HwpParagraph(u"Distributed text") + HwpParagraph(u"second paragraph"); }

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Contents(const TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), stream.Length());
}

bool Decode(const std::string& raw, bool compressed, TMemoryStream& out,
            int64_t maxDecoded = kMaxDecodedBytes) {
  return DecodeViewTextSection(AsBytes(raw), compressed, out, maxDecoded);
}

// ---- decoding one stream ----

TEST(ViewTextDecode, CompressedSectionYieldsItsRecordsForAnySeed) {
  const std::string records = SampleRecords();
  for (uint32_t seed : {0u, 1u, 0x0Fu, 0x2F6B1C05u, 0xDEADBEEFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(seed);
    TMemoryStream out;
    ASSERT_TRUE(Decode(ViewTextSection(records, {.seed = seed}), true, out));
    EXPECT_EQ(Contents(out), records);
    EXPECT_EQ(out.GetPosition(), 0);
  }
}

TEST(ViewTextDecode, UncompressedSectionYieldsTheWholePlaintext) {
  std::string records = SampleRecords();
  records.resize((records.size() + 15) / 16 * 16, '\0');
  TMemoryStream out;
  ASSERT_TRUE(Decode(ViewTextSection(records, {.compressed = false}), false, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, KeyRecordInFourByteSizeFormIsAccepted) {
  const std::string records = SampleRecords();
  TMemoryStream out;
  ASSERT_TRUE(Decode(ViewTextSection(records, {.longKeyHeader = true}), true, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, ReadsTheSourceStreamFromItsPosition) {
  // A section decoding to several copy chunks, through the stream overload.
  std::string records;
  for (int i = 0; i < 12000; ++i) records += HwpParagraph(u"paragraph " + Utf8ToUtf16(std::to_string(i)));
  ASSERT_GT(records.size(), 3u * TStream::kCopyChunk);
  TMemoryStream source("xxxxx" + ViewTextSection(records));
  source.SetPosition(5);
  TMemoryStream out;
  ASSERT_TRUE(DecodeViewTextSection(source, true, out));
  EXPECT_EQ(Contents(out), records);
}

TEST(ViewTextDecode, BytesAfterTheFinalDeflateBlockAreIgnored) {
  // The last 4 bytes are filler, not a length: nothing after the final block
  // is read, whatever it holds.
  const std::string records = SampleRecords();
  for (char filler : {'\0', '\xFF'}) {
    std::string plain = HwpCompress(records, TTrailer::kNone);
    plain.append(16 - plain.size() % 16 + 16, filler);
    TMemoryStream out;
    ASSERT_TRUE(Decode(EncryptedSection(plain), true, out));
    EXPECT_EQ(Contents(out), records);
  }
}

TEST(ViewTextDecode, UndecodableStreamsGiveFalseAndNoRecords) {
  const std::string records = SampleRecords();
  const std::string good = ViewTextSection(records);
  auto withHeader = [&](uint32_t header) {
    std::string raw = good;
    std::string h;
    PutU32(h, header);
    return raw.replace(0, 4, h);
  };
  std::string corruptDeflate = Plaintext(records, true);
  corruptDeflate[0] = '\xFF';  // block type 3 does not exist
  // One stored block that is not the final one, filling two cipher blocks
  // exactly: the data ends before any final block. (Cutting compressed data
  // and padding it would not do: zero bits often read as an end of block.)
  std::string cutDeflate = std::string("\x00\x1B\x00\xE4\xFF", 5) + records.substr(0, 27);
  ASSERT_EQ(cutDeflate.size(), 32u);

  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"empty stream", ""},
      {"shorter than a record header", good.substr(0, 3)},
      {"wrong first tag", withHeader(0x1Du | (256u << 20))},
      {"paragraph text first", withHeader(0x43u | (256u << 20))},
      {"key record of 255 bytes", withHeader(0x1Cu | (255u << 20))},
      {"key record of 257 bytes", withHeader(0x1Cu | (257u << 20))},
      {"key record cut short", good.substr(0, 200)},
      {"no cipher text", good.substr(0, 260)},
      {"cipher text one byte past whole blocks", good + '\0'},
      {"cipher text one byte short of whole blocks", good.substr(0, good.size() - 1)},
      {"corrupt deflate data", EncryptedSection(corruptDeflate)},
      {"deflate data cut before its final block", EncryptedSection(cutDeflate)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream out(std::string("left over"));
    EXPECT_FALSE(Decode(c.raw, true, out));
    EXPECT_EQ(out.GetSize(), 0);
  }
}

TEST(ViewTextDecode, UncompressedDocumentNeedsNoDeflate) {
  // Bytes that fail as deflate data are plain records for a document without
  // the compressed flag.
  const std::string plain(64, '\xFF');
  TMemoryStream out;
  ASSERT_TRUE(Decode(EncryptedSection(plain), false, out));
  EXPECT_EQ(Contents(out), plain);
}

TEST(ViewTextDecode, DecodedSizeIsCapped) {
  std::string records;
  for (int i = 0; i < 400; ++i) records += HwpParagraph(u"some text to fill the section");
  records.resize((records.size() + 15) / 16 * 16, '\0');
  const auto size = static_cast<int64_t>(records.size());
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    const std::string raw = ViewTextSection(records, {.compressed = compressed});
    TMemoryStream out;
    EXPECT_TRUE(Decode(raw, compressed, out, size));
    EXPECT_EQ(out.GetSize(), size);
    try {
      Decode(raw, compressed, out, size - 1);
      ADD_FAILURE() << "no error past the cap";
    } catch (const EStreamError& e) {
      EXPECT_STREQ(e.what(), kDecodedTooLarge);
    }
    EXPECT_EQ(out.GetSize(), 0);
  }
}

// ---- the HWP 5.0 reader ----

// A document whose BodyText sections hold the notice and whose ViewText
// sections (given raw) hold the real text.
THwp5Document Distribution(uint32_t flags, int count, const std::map<int, std::string>& viewText) {
  THwp5Document document;
  document.flags = flags;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(count));
  for (int i = 0; i < count; ++i)
    document.sections[i] = HwpParagraph(u"notice " + Utf8ToUtf16(std::to_string(i)));
  for (const auto& [number, raw] : viewText) {
    document.extraStreams.emplace_back("ViewText/Section" + std::to_string(number), raw);
  }
  return document;
}

std::string Load(const THwp5Document& document) {
  const TTempDir dir("korvix-viewtext");
  const std::string path = dir.File("test.hwp", BuildHwp5(document));
  std::u16string text;
  std::string result;
  try {
    LoadHwpText(path, text);
    result = Utf16ToUtf8(text);
  } catch (const Exception& e) {
    result = std::string("error: ") + e.what();
  }
  return result;
}

TEST(ViewTextDocument, SectionsComeFromViewTextOrFallBackToBodyText) {
  const uint32_t packed = kHwpFlagCompressed | kFlagDistribution;
  const std::string view0 = ViewTextSection(HwpParagraph(u"real 0") + HwpParagraph(u"more"));
  const std::string view1 = ViewTextSection(HwpParagraph(u"real 1"));
  const std::string plain1 =
      ViewTextSection(HwpParagraph(u"real 1") + std::string(6, '\0'), {.compressed = false});
  std::string wrongRecord = view1;
  wrongRecord[0] = 0x1D;
  std::string corruptDeflate = Plaintext(HwpParagraph(u"real 1"), true);
  corruptDeflate[0] = '\xFF';
  std::string oddLength = view1 + "x";

  struct Case {
    const char* name;
    THwp5Document document;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"both sections from ViewText", Distribution(packed, 2, {{0, view0}, {1, view1}}),
       "real 0\r\nmore\r\nreal 1"},
      {"missing ViewText section", Distribution(packed, 2, {{0, view0}}), "real 0\r\nmore\r\nnotice 1"},
      {"wrong first record", Distribution(packed, 2, {{0, view0}, {1, wrongRecord}}),
       "real 0\r\nmore\r\nnotice 1"},
      {"length not whole blocks", Distribution(packed, 2, {{0, view0}, {1, oddLength}}),
       "real 0\r\nmore\r\nnotice 1"},
      {"corrupt deflate", Distribution(packed, 2, {{0, view0}, {1, EncryptedSection(corruptDeflate)}}),
       "real 0\r\nmore\r\nnotice 1"},
      {"no ViewText at all", Distribution(packed, 2, {}), "notice 0\r\nnotice 1"},
      {"uncompressed document", Distribution(kFlagDistribution, 2, {{1, plain1}}), "notice 0\r\nreal 1"},
      {"bit 2 clear: ViewText ignored", Distribution(kHwpFlagCompressed, 2, {{0, view0}, {1, view1}}),
       "notice 0\r\nnotice 1"},
      {"beyond the section count not read", Distribution(packed, 1, {{0, view0}, {1, view1}}),
       "real 0\r\nmore"},
      {"protected still refused", Distribution(packed | kHwpFlagProtected, 1, {{0, view0}}),
       "error: Cannot work with protected file."},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.document), c.expected) << c.name;
}

TEST(ViewTextDocument, ViewTextUsedWhereBodyTextIsMissing) {
  THwp5Document document =
      Distribution(kHwpFlagCompressed | kFlagDistribution, 2, {{1, ViewTextSection(HwpParagraph(u"B"))}});
  document.sections.erase(1);
  EXPECT_EQ(Load(document), "notice 0\r\nB");
}

}  // namespace
}  // namespace korvix
