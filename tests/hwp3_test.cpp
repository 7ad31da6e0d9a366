#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "base/stream.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"

namespace korvix {
namespace {

using namespace fixtures;

// Loads bytes through the reader: the text on true, nullopt on false.
std::optional<std::u16string> Load(const std::string& bytes) {
  TMemoryStream stream(bytes);
  THWPFile3 reader;
  if (!reader.LoadFromStream(stream)) {
    EXPECT_TRUE(reader.Text().empty());
    return std::nullopt;
  }
  return reader.Text();
}

// The message of the exception the load raises, or "" when none is raised.
std::string LoadError(const std::string& bytes) {
  TMemoryStream stream(bytes);
  THWPFile3 reader;
  try {
    reader.LoadFromStream(stream);
  } catch (const Exception& e) {
    EXPECT_TRUE(reader.Text().empty());
    return e.what();
  }
  return "";
}

std::u16string LoadText(const Hwp3Document& doc) {
  const auto text = Load(BuildHwp3(doc));
  EXPECT_TRUE(text.has_value());
  return text.value_or(u"<declined>");
}

Hwp3Document Doc(Hwp3List body, bool compressed = false) {
  Hwp3Document doc;
  doc.body = std::move(body);
  doc.compressed = compressed;
  return doc;
}

std::vector<Hwp3Element> Concat(std::vector<std::vector<Hwp3Element>> parts) {
  std::vector<Hwp3Element> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(Hwp3Signature, ShortFileIsReadErrorAndForeignSignatureIsDeclined) {
  const std::string signature = Hwp3Signature();
  EXPECT_EQ(LoadError(""), kReadError);
  EXPECT_EQ(LoadError(signature.substr(0, 29)), kReadError);
  // A wrong signature is declined even when the rest of the file is missing.
  for (size_t at : {size_t{0}, size_t{22}, size_t{23}, size_t{24}, size_t{25}, size_t{29}}) {
    std::string bytes = BuildHwp3(Doc({Hwp3Para(u"x")}));
    bytes[at] ^= 0x40;
    EXPECT_FALSE(Load(bytes).has_value()) << "byte " << at;
    EXPECT_FALSE(Load(bytes.substr(0, 30)).has_value()) << "byte " << at;
  }
}

// Every fixed-size block cut short raises "Read Error": the header blocks,
// and the paragraph headers, which a file cut anywhere after the summary runs
// into.
TEST(Hwp3ReadError, FileCutAtEachBlock) {
  Hwp3Document doc =
      Doc({Hwp3Para(u"one"),
           Hwp3Para(Concat({Hwp3Chars(u"a"), {Hwp3WithList(15, {Hwp3Para(u"in")})}, Hwp3Chars(u"b")}))});
  doc.infoBlock = std::string(20, 'i');
  const std::string bytes = BuildHwp3(doc);
  ASSERT_EQ(*Load(bytes), u"one\ra\rinb");
  const size_t body = Hwp3BodyOffset(doc);
  const size_t list = body + Hwp3ListOffset(doc);
  struct Cut {
    const char* where;
    size_t length;
  };
  const Cut cuts[] = {
      {"in the document information", kHwp3DocInfoOffset + 1},
      {"one short of the document information", kHwp3SummaryOffset - 1},
      {"in the summary", kHwp3SummaryOffset + 500},
      {"one short of the summary", kHwp3InfoBlockOffset - 1},
      {"in the information block", kHwp3InfoBlockOffset + 5},
      {"in the font tables", body + 3},
      {"before the first paragraph header", list},
      {"in the first paragraph header", list + 20},
      {"in the first paragraph's shape record", list + kHwp3ParaHeaderSize + 10},
      {"in the first paragraph's text", bytes.size() - 400},
      {"in the nested list's end", bytes.size() - 2 * kHwp3ParaHeaderSize - 10},
      {"in the body's end header", bytes.size() - 1},
  };
  for (const Cut& cut : cuts) {
    ASSERT_LT(cut.length, bytes.size());
    EXPECT_EQ(LoadError(bytes.substr(0, cut.length)), kReadError) << cut.where;
  }
}

TEST(Hwp3Body, OnlyTheEndHeaderGivesEmptyText) {
  EXPECT_EQ(LoadText(Doc({})), u"");
  // The information block and the tables are skipped by their sizes.
  Hwp3Document doc = Doc({Hwp3Para(u"x")});
  doc.infoBlock = std::string(300, 'i');
  doc.fontCounts = {0, 3, 0, 1, 2, 0, 7};
  doc.styleCount = 5;
  doc.trailer = std::string(100, '\x0A');  // never read
  EXPECT_EQ(LoadText(doc), u"x");
}

TEST(Hwp3Body, ParagraphsAreSeparatedByCrWithoutLeadingCr) {
  // A leading paragraph that yields no code adds no CR; a later empty one does.
  const Hwp3List body = {Hwp3Para({Hwp3Control(13)}), Hwp3Para(u"A"), Hwp3Para({Hwp3Control(13)}),
                         Hwp3Para(u"B"), Hwp3Para({Hwp3Control(13)})};
  EXPECT_EQ(LoadText(Doc(body)), u"A\r\rB\r");
}

struct ControlCase {
  const char* name;
  Hwp3Element element;
  std::u16string expected;  // of "x", the control, "y"
};

Hwp3Element WithPayload(uint16_t code, std::string payload) {
  Hwp3Element e = Hwp3Control(code);
  e.payload = std::move(payload);
  return e;
}

Hwp3Element WithLength(uint16_t code, int32_t length) {
  Hwp3Element e = Hwp3Control(code);
  e.length = length;
  return e;
}

std::vector<ControlCase> ControlCases() {
  std::vector<ControlCase> cases;
  for (uint16_t code : {0, 1, 2, 3, 4, 12, 13, 27})
    cases.push_back({"one-position control", Hwp3Control(code), u"xy"});
  for (uint16_t code : {6, 7, 8, 14, 18, 19, 20, 21, 22, 23, 25, 26, 28})
    cases.push_back({"fixed-size control", Hwp3Control(code), u"xy"});
  cases.push_back({"tab", Hwp3Control(9), u"x\ty"});
  cases.push_back({"hyphen", Hwp3Control(24), u"x-y"});
  cases.push_back({"blank 30", Hwp3Control(30), u"x\ty"});
  cases.push_back({"blank 31", Hwp3Control(31), u"x\ty"});
  // The data block of 5 and 29 holds bytes that would read as text.
  for (uint16_t code : {5, 29}) {
    cases.push_back({"data block", WithPayload(code, "p\0q\0r\0"), u"xy"});
    cases.push_back({"empty data block", WithPayload(code, ""), u"xy"});
    cases.push_back({"negative length skips nothing", WithLength(code, -7), u"xy"});
    cases.push_back({"top bit length skips nothing", WithLength(code, INT32_MIN), u"xy"});
  }
  Hwp3Element picture = Hwp3WithList(11, {Hwp3Para(u"cap")});
  picture.payload = std::string(50, 'P');
  cases.push_back({"picture with caption", picture, u"x\rcapy"});
  Hwp3Element negativePicture = Hwp3WithList(11, {Hwp3Para(u"cap")});
  negativePicture.length = -1;
  cases.push_back({"picture, negative length", negativePicture, u"x\rcapy"});
  for (uint16_t code : {15, 16, 17}) {
    cases.push_back(
        {"control with a list", Hwp3WithList(code, {Hwp3Para(u"in1"), Hwp3Para(u"in2")}), u"x\rin1\rin2y"});
    cases.push_back({"control with an empty list", Hwp3WithList(code, {}), u"xy"});
  }
  cases.push_back({"table",
                   Hwp3Table({{Hwp3Para(u"c1")}, {Hwp3Para(u"c2"), Hwp3Para(u"c3")}}, {Hwp3Para(u"f")}),
                   u"x\rc1\rc2\rc3\rfy"});
  cases.push_back({"table without cells", Hwp3Table({}, {}), u"xy"});
  cases.push_back({"table with empty cells", Hwp3Table({{}, {Hwp3Para({Hwp3Control(13)})}}, {}), u"x\ry"});
  return cases;
}

TEST(Hwp3Controls, EachControlInEachParagraphLayout) {
  for (const ControlCase& c : ControlCases()) {
    for (bool sameShape : {false, true}) {
      for (uint16_t lines : {uint16_t{0}, uint16_t{3}}) {
        for (bool charShapes : {false, true}) {
          Hwp3Paragraph p = Hwp3Para(Concat({Hwp3Chars(u"x"), {c.element}, Hwp3Chars(u"y")}));
          p.sameShape = sameShape;
          p.lineCount = lines;
          p.charShapes = charShapes;
          // A second paragraph shows that the control consumed exactly its bytes.
          EXPECT_EQ(LoadText(Doc({p, Hwp3Para(u"z")})), c.expected + u"\rz")
              << c.name << " code " << c.element.code << " sameShape=" << sameShape << " lines=" << lines
              << " charShapes=" << charShapes;
        }
      }
    }
  }
}

TEST(Hwp3Controls, TableTextStandsWhereItsControlStands) {
  const Hwp3Paragraph p =
      Hwp3Para(Concat({Hwp3Chars(u"abc"),
                       {Hwp3Table({{Hwp3Para(u"1")}, {Hwp3Para(u"2")}}, {Hwp3Para(u"end")})},
                       Hwp3Chars(u"def")}));
  EXPECT_EQ(LoadText(Doc({p, Hwp3Para(u"next")})), u"abc\r1\r2\renddef\rnext");
}

TEST(Hwp3Controls, ElementPastTheCountEndsTheParagraph) {
  // Control 7 takes 42 positions; a count of 2 leaves room for "x" only, and
  // the element that carries the position past it ends the text.
  Hwp3Paragraph p = Hwp3Para(Concat({Hwp3Chars(u"x"), {Hwp3Control(7)}}));
  p.charCount = 2;
  EXPECT_EQ(LoadText(Doc({p, Hwp3Para(u"z")})), u"x\rz");
}

// Codes 32-0x7F and 0xA0-0xFF stand for themselves; 0x80-0x9F are the word
// processor's own characters (curly quotes and the like), never C1 controls.
TEST(Hwp3Codes, CodesBelow256) {
  const std::u16string high =
      u"\u20AC\u201C\u201D\u2018\u2019\u00B7\u201E\u201F" + std::u16string(24, u'\uFFFD');
  std::vector<Hwp3Element> chars;
  std::u16string expected;
  for (uint16_t c = 32; c < 256; ++c) {
    chars.push_back(Hwp3Char(c));
    expected.push_back(c >= 0x80 && c < 0xA0 ? high[c - 0x80] : static_cast<char16_t>(c));
  }
  EXPECT_EQ(LoadText(Doc({Hwp3Para(chars)})), expected);
}

// A character beyond the Basic Multilingual Plane becomes a surrogate pair,
// alone, inside a run of text, at a run's end, next to controls, in nested
// lists and in a compressed body; the rest of the text is not shifted.
TEST(Hwp3Codes, AstralCharactersBecomeSurrogatePairs) {
  const std::u16string astral = u"\U00020850";  // code 0x531C
  const Hwp3Element hanja = Hwp3Char(0x531C);
  const Hwp3List body = {
      Hwp3Para({hanja}),
      Hwp3Para(Concat({Hwp3Chars(u"ab"), {hanja, Hwp3Char(0x5318)}, Hwp3Chars(u"cd"), {hanja}})),
      Hwp3Para(Concat({{Hwp3Control(30)}, {hanja}, {Hwp3Control(9)}, {hanja, Hwp3Char(0x7D47)}})),
      Hwp3Para(Concat({Hwp3Chars(u"x"), {Hwp3WithList(15, {Hwp3Para({hanja})})}, Hwp3Chars(u"y")})),
      Hwp3Para(Concat({{Hwp3Char(0x3013)}, Hwp3Chars(u"\uD55C"), {Hwp3Char(0x0081), Hwp3Char(0x7FFF)}})),
  };
  const std::u16string expected = astral + u"\rab" + astral + u"\u4EEEcd" + astral + u"\r\t" + astral +
                                  u"\t" + astral + u"\U000266A3\rx\r" + astral + u"y\r+\uD55C\u201C\uFFFD";
  EXPECT_EQ(LoadText(Doc(body)), expected);
  EXPECT_EQ(LoadText(Doc(body, true)), expected);
}

// Lengths and counts from the file may be anything: a skip stops at the end
// of the data, nothing is allocated from the value, and the load ends with
// "Read Error" at the next header.
TEST(Hwp3Hostile, HugeLengthsAndCountsEndAtTheData) {
  struct Case {
    const char* name;
    Hwp3Element element;
  };
  Hwp3Element huge5 = WithLength(5, INT32_MAX);
  Hwp3Element huge11 = Hwp3WithList(11, {});
  huge11.length = INT32_MAX;
  Hwp3Element cells = Hwp3Table({}, {});
  cells.cellCount = 65535;
  const Case cases[] = {
      {"data block of 2^31-1", huge5}, {"picture of 2^31-1", huge11}, {"65535 cells", cells}};
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(BuildHwp3(Doc({Hwp3Para(Concat({Hwp3Chars(u"x"), {c.element}}))}))), kReadError)
        << c.name;
  }
  // Huge font and style counts.
  Hwp3Document doc = Doc({Hwp3Para(u"x")});
  std::string bytes = BuildHwp3(doc);
  bytes[kHwp3InfoBlockOffset] = '\xFF';
  bytes[kHwp3InfoBlockOffset + 1] = '\xFF';
  EXPECT_EQ(LoadError(bytes), kReadError);
}

// Lists nested inside one another (a box in a box in ...), `depth` deep
// counting the body's list; written flat, as the file lays them out.
std::string Nested(int depth) {
  Hwp3Document doc;
  std::string body;
  AppendHwp3Tables(body, doc.fontCounts, doc.styleCount);
  // A paragraph "a" and a control 15 whose list follows directly.
  Hwp3Element box;
  box.code = 15;
  for (int level = 1; level < depth; ++level)
    AppendHwp3Paragraph(body, Hwp3Para(Concat({Hwp3Chars(u"a"), {box}})));
  AppendHwp3Paragraph(body, Hwp3Para(u"deep"));
  for (int level = 0; level < depth; ++level) AppendHwp3ListEnd(body);
  return Hwp3File(doc, body);
}

TEST(Hwp3Hostile, NestingIsBounded) {
  std::u16string expected = u"a";
  for (int level = 2; level < kMaxNestingDepth; ++level) expected += u"\ra";
  EXPECT_EQ(*Load(Nested(kMaxNestingDepth)), expected + u"\rdeep");
  EXPECT_EQ(LoadError(Nested(kMaxNestingDepth + 1)), kNestedTooDeeply);
  EXPECT_EQ(LoadError(Nested(10000)), kNestedTooDeeply);
}

TEST(Hwp3Compressed, CompressedBodyGivesTheSameText) {
  const Hwp3List body = {
      Hwp3Para(u"\uD55C\uAE00 and text"),
      Hwp3Para(
          Concat({Hwp3Chars(u"abc"), {Hwp3Table({{Hwp3Para(u"1")}}, {Hwp3Para(u"f")})}, Hwp3Chars(u"def")})),
      Hwp3Para(Concat({{Hwp3Char(0x4000)}, {Hwp3Control(30)}, {Hwp3Char(0x3402)}}))};
  Hwp3Document doc = Doc(body, true);
  doc.infoBlock = std::string(77, 'i');
  EXPECT_EQ(LoadText(doc), u"\uD55C\uAE00 and text\rabc\r1\rfdef\r\u4F3D\t\u3001");
  doc.compressed = false;
  EXPECT_EQ(LoadText(doc), u"\uD55C\uAE00 and text\rabc\r1\rfdef\r\u4F3D\t\u3001");
}

// Bytes that do not compress, so that a cut in the deflate data falls among them.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST(Hwp3Compressed, DamageAfterTheBodyIsNeverReported) {
  // The reader reads ahead in blocks, but never into what follows the body's
  // list: deflate data cut inside the trailer still gives the text.
  Hwp3Document doc = Doc({Hwp3Para(u"kept"), Hwp3Para(u"too")}, true);
  doc.trailer = Noise(200000);
  const std::string bytes = BuildHwp3(doc);
  // The cut lies a few KiB of decoded data past the end of the list.
  EXPECT_EQ(*Load(bytes.substr(0, Hwp3BodyOffset(doc) + 5000)), u"kept\rtoo");
}

// Raw deflate of data up to a full flush (byte-aligned, not final), then a
// block header of the invalid type 3: inflating fails exactly after data.
std::string DeflateThenInvalidBlock(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(data.size() + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out + "\xFF\xFF";
}

TEST(Hwp3Compressed, FaultRightAfterTheLastNeededByteIsNotReported) {
  Hwp3Document doc = Doc({Hwp3Para(u"up"), Hwp3Para(u"to")});
  const std::string body = Hwp3Body(doc);
  std::string bytes = Hwp3File(Doc({}), DeflateThenInvalidBlock(body));
  bytes[kHwp3CompressionFlagOffset] = 1;
  EXPECT_EQ(*Load(bytes), u"up\rto");
  // One byte short of the end header: the fault is where the reader needs data.
  bytes = Hwp3File(Doc({}), DeflateThenInvalidBlock(body.substr(0, body.size() - 1)));
  bytes[kHwp3CompressionFlagOffset] = 1;
  EXPECT_EQ(LoadError(bytes), "data error");
}

TEST(Hwp3Compressed, DamageInsideTheBodyIsReported) {
  Hwp3Document doc = Doc({Hwp3Para(Hwp3Chars(std::u16string(20000, u'a'))), Hwp3Para(u"end")}, true);
  doc.body[0].elements.push_back(WithPayload(5, Noise(300000)));
  const std::string bytes = BuildHwp3(doc);
  ASSERT_TRUE(Load(bytes).has_value());
  // Deflate data cut short: the decoder's own message.
  EXPECT_EQ(LoadError(bytes.substr(0, bytes.size() - 1000)), "buffer error");
  // Damaged deflate data.
  std::string damaged = bytes;
  for (size_t i = Hwp3BodyOffset(doc) + 10; i < Hwp3BodyOffset(doc) + 40; ++i) damaged[i] = '\xFF';
  EXPECT_EQ(LoadError(damaged), "data error");
  // Deflate data complete but the body inside it cut: the next header is short.
  const std::string body = Hwp3Body(doc);
  EXPECT_EQ(LoadError(Hwp3File(doc, body.substr(0, body.size() - 50))), kReadError);
}

// Raw deflate of prefix followed by `megabytes` MiB of zeros, built from one
// compressed block repeated (after a full flush a block stands on its own).
std::string ZeroBomb(const std::string& prefix, int megabytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(1 << 20, '\0');
  auto run = [&](const std::string& input, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    return std::string(out.data(), out.size() - z.avail_out);
  };
  std::string result = run(prefix, Z_FULL_FLUSH);
  const std::string block = run(std::string(1 << 20, '\0'), Z_FULL_FLUSH);
  for (int i = 0; i < megabytes; ++i) result += block;
  result += run("", Z_FINISH);
  deflateEnd(&z);
  return result;
}

TEST(Hwp3Compressed, DecodedBodyIsBounded) {
  // A data block claiming 2^31-1 bytes over a body that inflates past the bound.
  Hwp3Document doc;
  std::string prefix;
  AppendHwp3Tables(prefix, doc.fontCounts, doc.styleCount);
  Hwp3Paragraph p = Hwp3Para({WithLength(5, INT32_MAX)});
  p.sameShape = true;
  p.lineCount = 0;
  AppendHwp3Paragraph(prefix, p);
  doc.compressed = false;  // the body below is deflated already
  std::string bytes = Hwp3File(doc, ZeroBomb(prefix, static_cast<int>(kMaxDecodedBytes >> 20) + 8));
  bytes[kHwp3CompressionFlagOffset] = 1;
  // About 1 MiB of compressed body may decode to 128 MiB at most.
  EXPECT_EQ(LoadError(bytes), kDecodedOutOfProportion);
}

// Damaged documents end in a text or an Exception, never anything else:
// seeded byte changes and cuts of a document with every kind of element.
TEST(Hwp3Hostile, DamagedDocumentsEndInTextOrError) {
  std::vector<Hwp3Element> all = Hwp3Chars(u"\uD55C x");
  for (const ControlCase& c : ControlCases()) all.push_back(c.element);
  Hwp3Paragraph shaped = Hwp3Para(Hwp3Chars(u"shaped"));
  shaped.charShapes = true;
  for (bool compressed : {false, true}) {
    const std::string good = BuildHwp3(Doc({Hwp3Para(all), shaped, Hwp3Para(all)}, compressed));
    uint32_t x = compressed ? 7 : 3;
    for (int round = 0; round < 1500; ++round) {
      std::string bytes = good;
      const int changes = 1 + round % 4;
      for (int k = 0; k < changes; ++k) {
        x = x * 1664525u + 1013904223u;
        const size_t at = kHwp3SignatureSize + (x >> 8) % (bytes.size() - kHwp3SignatureSize);
        bytes[at] = static_cast<char>(x >> 24);
      }
      if (round % 5 == 0) bytes.resize(kHwp3SignatureSize + (x >> 4) % (bytes.size() - kHwp3SignatureSize));
      TMemoryStream stream(bytes);
      THWPFile3 reader;
      try {
        reader.LoadFromStream(stream);
      } catch (const Exception&) {
      }
    }
  }
}

TEST(Hwp3Reader, ReloadResetsTheText) {
  THWPFile3 reader;
  TMemoryStream good(BuildHwp3(Doc({Hwp3Para(u"first")})));
  ASSERT_TRUE(reader.LoadFromStream(good));
  EXPECT_EQ(reader.Text(), u"first");
  TMemoryStream other(BuildHwp3(Doc({Hwp3Para(u"second")})));
  ASSERT_TRUE(reader.LoadFromStream(other));
  EXPECT_EQ(reader.Text(), u"second");
  TMemoryStream foreign(std::string(100, 'q'));
  EXPECT_FALSE(reader.LoadFromStream(foreign));
  EXPECT_EQ(reader.Text(), u"");
  other.SetPosition(0);
  ASSERT_TRUE(reader.LoadFromStream(other));
  TMemoryStream broken(BuildHwp3(Doc({Hwp3Para(u"x")})).substr(0, 1200));
  EXPECT_THROW(reader.LoadFromStream(broken), Exception);
  EXPECT_EQ(reader.Text(), u"");
}

}  // namespace
}  // namespace korvix
