// HWPX packages: the package check, how the section list is found, damaged
// parts, hostile archives (bombs, lying sizes, duplicates, overlaps, ZIP64,
// absurd counts) and password-protected packages.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_hwpx_crypt.h"
#include "support/hwp3_writer.h"
#include "support/hwpx_builder.h"

namespace korvix {
namespace {

using namespace fixtures;

struct TResult {
  std::string text;   // delivered before any error
  std::string error;  // empty when the load succeeded
  std::string detail;
  bool protectedFile = false;
};

TResult Load(const std::string& bytes, std::optional<std::string> password = std::nullopt) {
  TResult result;
  std::u16string text;
  TStringSink sink(text);
  TMemoryStream stream(bytes);
  try {
    TLoadOptions options;
    options.Password = std::move(password);
    LoadHwpDocument(stream, sink, options);
  } catch (const EProtectedFile& e) {
    result.error = e.what();
    result.protectedFile = true;
  } catch (const Exception& e) {
    result.error = e.what();
    result.detail = e.Detail();
  }
  result.text = Utf16ToUtf8(text);
  return result;
}

std::string Sections(const std::vector<std::string>& texts) {
  THwpxPackage package;
  for (const std::string& t : texts) package.sections.push_back(HwpxSection(HwpxPara(t)));
  return BuildHwpx(package);
}

std::string Container(const std::string& rootfiles) {
  return "<?xml version=\"1.0\"?><ocf:container "
         "xmlns:ocf=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
         "<ocf:rootfiles>" +
         rootfiles + "</ocf:rootfiles></ocf:container>";
}

std::string PackageDocument(const std::string& items, const std::string& spine) {
  return "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/2007/opf/\"><opf:manifest>" +
         items + "</opf:manifest><opf:spine>" + spine + "</opf:spine></opf:package>";
}

TEST(HwpxPackage, OnlyPackagesWithTheirMimetypeAreRead) {
  EXPECT_EQ(Load(Sections({"text"})).text, "text");
  EXPECT_EQ(Load(BuildZip({{"mimetype", "application/hwp+zip", false}})).error, "");
  THwpxPackage other;
  other.mimetype = "application/epub+zip";
  other.sections = {HwpxSection(HwpxPara("x"))};
  EXPECT_EQ(Load(BuildHwpx(other)).error, kBadFile);
  other.mimetype = "application/hwp+zip\n";
  EXPECT_EQ(Load(BuildHwpx(other)).error, kBadFile);
  EXPECT_EQ(Load(BuildZip({{"Contents/section0.xml", HwpxSection(HwpxPara("x"))}})).error, kBadFile);
  // A local-header signature that opens no archive.
  EXPECT_EQ(Load(std::string("PK\x03\x04", 4) + std::string(200, 'x')).error, kBadFile);
  const std::string good = Sections({"x"});
  EXPECT_EQ(Load(good.substr(0, good.size() - 10)).error, kBadFile);
}

TEST(HwpxPackage, TheSpineOrdersTheSections) {
  const std::string items =
      "<opf:item id=\"b\" href=\"Contents/section1.xml\"/><opf:item id=\"a\" href=\"section0.xml\"/>"
      "<opf:item id=\"h\" href=\"Contents/header.xml\"/><opf:item id=\"gone\" "
      "href=\"Contents/section7.xml\"/>"
      "<opf:item id=\"up\" href=\"Other/SECTION9.XML\"/>";
  const std::string spine =
      "<opf:itemref idref=\"h\"/><opf:itemref idref=\"b\" linear=\"no\"/><opf:itemref idref=\"gone\"/>"
      "<opf:itemref idref=\"a\"/><opf:itemref idref=\"b\"/><opf:itemref idref=\"up\"/><opf:itemref "
      "idref=\"none\"/>";
  const std::vector<TZipEntry> entries = {
      {"mimetype", "application/hwp+zip", false},
      {"META-INF/container.xml",
       Container("<ocf:rootfile full-path=\"Preview/PrvText.txt\" media-type=\"text/plain\"/>"
                 "<ocf:rootfile full-path=\"Contents/content.hpf\" "
                 "media-type=\"application/hwpml-package+xml\"/>")},
      {"Contents/content.hpf", PackageDocument(items, spine)},
      {"Contents/header.xml", HwpxSection(HwpxPara("header is no section"))},
      {"Contents/section0.xml", HwpxSection(HwpxPara("zero"))},
      {"Contents/section1.xml", HwpxSection(HwpxPara("one"))},
      {"Other/SECTION9.XML", HwpxSection(HwpxPara("nine"))},
  };
  // Relative to the package document's folder, repeated references read once,
  // any case of the name.
  EXPECT_EQ(Load(BuildZip(entries)).text, "one\r\nzero\r\nnine");

  // The first .hpf rootfile when none has the package media type.
  std::vector<TZipEntry> byName = entries;
  byName[1].data = Container("<ocf:rootfile full-path=\"Contents/content.hpf\" media-type=\"x\"/>");
  EXPECT_EQ(Load(BuildZip(byName)).text, "one\r\nzero\r\nnine");
}

TEST(HwpxPackage, WithoutAUsableSpineEveryContentsSectionIsRead) {
  std::vector<TZipEntry> entries = {
      {"mimetype", "application/hwp+zip", false},
      {"Contents/section10.xml", HwpxSection(HwpxPara("ten"))},
      {"Contents/section2.xml", HwpxSection(HwpxPara("two"))},
      {"Contents/sectionX.xml", HwpxSection(HwpxPara("not numbered"))},
      {"Contents/Section3.xml", HwpxSection(HwpxPara("other case"))},
      {"Other/section1.xml", HwpxSection(HwpxPara("other folder"))},
  };
  EXPECT_EQ(Load(BuildZip(entries)).text, "two\r\nten");  // no container.xml
  entries.push_back({"META-INF/container.xml", "<not xml"});
  EXPECT_EQ(Load(BuildZip(entries)).text, "two\r\nten");
  entries.back().data = Container("<ocf:rootfile full-path=\"Contents/content.hpf\"/>");
  EXPECT_EQ(Load(BuildZip(entries)).text, "two\r\nten");  // no package document
  entries.push_back(
      {"Contents/content.hpf",
       PackageDocument("<opf:item id=\"h\" href=\"Contents/header.xml\"/>", "<opf:itemref idref=\"h\"/>")});
  EXPECT_EQ(Load(BuildZip(entries)).text, "two\r\nten");  // a spine without sections
}

TEST(HwpxPackage, DamagedPartsNameTheirSection) {
  const auto damaged = [](const std::string& secondSection) {
    THwpxPackage package;
    package.sections = {HwpxSection(HwpxPara("kept")), secondSection};
    return Load(BuildHwpx(package));
  };
  std::string deep;
  for (int i = 0; i < kMaxXmlDepth - 1; ++i) deep += "<a>";
  for (int i = 0; i < kMaxXmlDepth - 1; ++i) deep += "</a>";
  EXPECT_EQ(damaged(HwpxSection(deep)).error, "");  // the root and 1,023 more
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not well-formed", HwpxSection("<hp:p><hp:run><hp:t>x</hp:run></hp:p>")},
      {"cut off", HwpxSection(HwpxPara("x")).substr(0, HwpxSection(HwpxPara("x")).size() - 10)},
      {"a document type", "<?xml version=\"1.0\"?><!DOCTYPE hs:sec>" + HwpxSection(HwpxPara("x")).substr(38)},
      {"an entity",
       "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
           HwpxSection(HwpxPara("&b;")).substr(38)},
      {"an undeclared entity", HwpxSection(HwpxPara("&nbsp;"))},
      {"nested too deeply", HwpxSection("<a>" + deep + "</a>")},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>"},
  };
  for (const auto& [what, xml] : cases) {
    const TResult r = damaged(xml);
    EXPECT_EQ(r.error, "Damaged section 1") << what;
    EXPECT_EQ(r.text, "kept\r\n") << what;  // what was read before stays with the sink
  }

  // A CRC that does not match, and deflate data that cannot be inflated.
  std::vector<TZipEntry> entries = {{"mimetype", "application/hwp+zip", false},
                                    {"Contents/section0.xml", HwpxSection(HwpxPara("x"))}};
  entries[1].crc = 1234;
  EXPECT_EQ(Load(BuildZip(entries)).error, "Damaged section 0");
  entries[1].crc.reset();
  entries[1].compressed = std::string("\xff\xff\xff\xff garbage", 12);
  EXPECT_EQ(Load(BuildZip(entries)).error, "Damaged section 0");

  // A master page counts for the section that names it.
  THwpxPackage package;
  package.masterPages = {{"masterpage0", HwpxMasterPage("<hp:p><hp:t>broken")}};
  package.sections = {HwpxSection(HwpxPara("a")),
                      HwpxSection("<hp:p><hp:run><hp:secPr><hp:masterPage idRef=\"masterpage0\"/></hp:secPr>"
                                  "</hp:run></hp:p>")};
  EXPECT_EQ(Load(BuildHwpx(package)).error, "Damaged section 1");
}

int64_t PeakRssBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

TEST(HwpxPackage, BombsAndLyingSizesEndAtTheirBound) {
  const std::string head = "<?xml version=\"1.0\"?><hs:sec " + std::string(kHwpxNamespaces) + ">";
  std::vector<TZipEntry> entries = {{"mimetype", "application/hwp+zip", false},
                                    {"Contents/section0.xml", ""}};
  // Declared beyond 1 GiB: refused before anything is inflated.
  entries[1].compressed = RawDeflate(HwpxSection(HwpxPara("x")));
  entries[1].declaredSize = 0xFFFFFFF0u;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Load(BuildZip(entries)).error, kDecodedTooLarge);
  // Declared small, inflating to 80 MiB from about 80 KiB: counted, stopped
  // at 64 MiB.
  entries[1].compressed = DeflateRepeated(head, ' ', int64_t{80} << 20, "</hs:sec>");
  entries[1].declaredSize = 100;
  const std::string bomb = BuildZip(entries);
  const int64_t before = PeakRssBytes();
  EXPECT_EQ(Load(bomb).error, kDecodedOutOfProportion);
  EXPECT_LT(PeakRssBytes() - before, int64_t{32} << 20);  // inflated and parsed in chunks
  // Declared honestly: refused by the declaration.
  entries[1].declaredSize = static_cast<uint32_t>(head.size() + (80 << 20) + 9);
  EXPECT_EQ(Load(BuildZip(entries)).error, kDecodedOutOfProportion);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // A size that differs from the data's is damage.
  entries[1] = {"Contents/section0.xml", HwpxSection(HwpxPara("x"))};
  entries[1].declaredSize = static_cast<uint32_t>(entries[1].data.size() + 5);
  EXPECT_EQ(Load(BuildZip(entries)).error, "Damaged section 0");
}

TEST(HwpxPackage, HostileArchivesEndInTextOrAnError) {
  // Duplicate names: libzip refuses the archive; names that differ only in
  // their slashes name one path, where the first entry stands.
  const std::vector<TZipEntry> duplicates = {{"mimetype", "application/hwp+zip", false},
                                             {"Contents/section0.xml", HwpxSection(HwpxPara("first"))},
                                             {"Contents/section0.xml", HwpxSection(HwpxPara("second"))}};
  EXPECT_EQ(Load(BuildZip(duplicates)).error, kBadFile);
  const std::vector<TZipEntry> aliases = {{"mimetype", "application/hwp+zip", false},
                                          {"Contents/section0.xml", HwpxSection(HwpxPara("first"))},
                                          {"Contents//section0.xml", HwpxSection(HwpxPara("second"))}};
  EXPECT_EQ(Load(BuildZip(aliases)).text, "first");

  // One entry's data holding another entry: entries claiming more compressed
  // bytes than the archive holds overlap, and the archive is refused.
  std::vector<TZipEntry> overlap = {
      {"mimetype", "application/hwp+zip", false},
      {"Contents/section1.xml", ""},
      {"Contents/section0.xml", HwpxSection(HwpxPara(std::string(5000, 'o'))), false}};
  overlap[1].wrapsNext = true;
  const TResult r = Load(BuildZip(overlap));
  EXPECT_EQ(r.error, kBadFile);
  EXPECT_NE(r.detail.find("overlap"), std::string::npos) << r.detail;

  // Counts that the central directory does not hold.
  TZipOptions absurd;
  absurd.claimedCount = 65535;
  EXPECT_EQ(Load(BuildZip(aliases, absurd)).error, kBadFile);
  for (uint64_t count : {uint64_t{3}, uint64_t{1} << 40, ~uint64_t{0}}) {
    TZipOptions zip64;
    zip64.zip64Count = count;
    const TResult z = Load(BuildZip(aliases, zip64));
    EXPECT_TRUE(z.error == kBadFile || z.text == "first") << count << ": " << z.error;
  }
}

// A section part of head, count copies of fill and tail, deflated in pieces.
TZipEntry RepeatedSection(const std::string& name, const std::string& head, char fill, int64_t count,
                          const std::string& tail) {
  return RepeatedEntry(name, "<?xml version=\"1.0\"?><hs:sec " + std::string(kHwpxNamespaces) + ">" + head,
                       fill, count, tail + "</hs:sec>");
}

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string OneSection(const std::string& body) {
  THwpxPackage package;
  package.sections = {HwpxSection(body)};
  return BuildHwpx(package);
}

// Paragraphs held inside one paragraph, and master pages replayed there,
// count as they are collected: a small package cannot make the reader hold
// more than the text bound or 2^20 paragraphs.
TEST(HwpxBounds, HeldParagraphsAndReplaysAreBounded) {
  const auto wrapped = [](const std::string& inner) {
    return Load(OneSection("<hp:p><hp:run><hp:t>x</hp:t><hp:tbl>" + inner + "</hp:tbl></hp:run></hp:p>"));
  };
  EXPECT_EQ(wrapped(Repeat("<hp:p/>", 100000)).text, "x" + Repeat("\r\n", 100000));
  const TResult tooMany = wrapped(Repeat("<hp:p/>", size_t{1} << 20));
  EXPECT_EQ(tooMany.error, "Damaged section 0");
  EXPECT_NE(tooMany.detail.find("paragraphs"), std::string::npos) << tooMany.detail;

  // A 64 Ki-unit master page named 9,000 times inside one paragraph: 590 M
  // units, refused as they are replayed, not held.
  THwpxPackage replays;
  replays.masterPages = {{"masterpage0", HwpxMasterPage(HwpxPara(std::string(65536, 'm')))}};
  replays.sections = {HwpxSection("<hp:p><hp:run><hp:secPr>" +
                                  Repeat("<hp:masterPage idRef=\"masterpage0\"/>", 9000) +
                                  "</hp:secPr><hp:t>first</hp:t></hp:run></hp:p>")};
  const std::string package = BuildHwpx(replays);
  const int64_t before = PeakRssBytes();
  EXPECT_EQ(Load(package).error, kTextTooLarge);
  EXPECT_LT(PeakRssBytes() - before, int64_t{64} << 20);

  // The paragraphs of all cached master pages together are bounded too.
  THwpxPackage pages;
  pages.masterPages = {{"masterpage0", HwpxMasterPage(Repeat("<hp:p/>", 600000))},
                       {"masterpage1", HwpxMasterPage(Repeat("<hp:p/>", 600000))}};
  pages.sections = {HwpxSection(
      "<hp:secPr><hp:masterPage idRef=\"masterpage0\"/><hp:masterPage idRef=\"masterpage1\"/></hp:secPr>")};
  EXPECT_EQ(Load(BuildHwpx(pages)).error, "Damaged section 0");
}

// Many captions in one object are moved in linear time (the last caption
// first, as each caption moves to the front of its object).
TEST(HwpxBounds, ManyCaptionsInOneObject) {
  const size_t n = 50000;
  const std::string body = "<hp:p><hp:run><hp:t>x</hp:t><hp:rect>" + Repeat(HwpxPara("b"), n) +
                           Repeat("<hp:caption>" + HwpxPara("c") + "</hp:caption>", n) +
                           "</hp:rect></hp:run></hp:p>";
  EXPECT_EQ(Load(OneSection(body)).text, "x" + Repeat("\r\nc", n) + Repeat("\r\nb", n));
}

// A single token of more than 16 MiB (no part has one) is damage, found in
// linear time; character data of any length, and many small tokens, are not.
TEST(HwpxBounds, LongXmlTokensAreDamage) {
  const int64_t big = int64_t{20} << 20;
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"<!--", "-->"}, {"<?pi ", "?>"}, {"<hp:p a=\"", "\"/>"}, {"<hp:p a", "=\"1\"/>"}};
  for (const auto& [open, close] : tokens) {
    const TResult r = Load(BuildZip({{"mimetype", "application/hwp+zip", false},
                                     RepeatedSection("Contents/section0.xml", open, 'a', big, close)}));
    EXPECT_EQ(r.error, "Damaged section 0") << open;
    EXPECT_NE(r.detail.find("token"), std::string::npos) << open << ": " << r.detail;
  }
  const TResult text = Load(BuildZip({{"mimetype", "application/hwp+zip", false},
                                      RepeatedSection("Contents/section0.xml", "<hp:p><hp:run><hp:t>", 'y',
                                                      big, "</hp:t></hp:run></hp:p>")}));
  EXPECT_EQ(text.error, "");
  EXPECT_EQ(text.text.size(), static_cast<size_t>(big));
  EXPECT_EQ(Load(OneSection(Repeat("<!---->", 3000000) + HwpxPara("kept"))).text, "kept");
}

TEST(HwpxProtected, EncryptedPartsNeedTheirPassword) {
  THwpxPackage package;
  package.password = "비밀 password";
  package.masterPages = {{"masterpage0", HwpxMasterPage(HwpxPara("master"))}};
  // Longer than the 1,024 bytes the checksum covers.
  package.sections = {HwpxSection("<hp:p><hp:run><hp:secPr><hp:masterPage idRef=\"masterpage0\"/></hp:secPr>"
                                  "<hp:t>" +
                                  std::string(3000, 'a') + "</hp:t></hp:run></hp:p>"),
                      HwpxSection(HwpxPara("second"))};
  const std::string bytes = BuildHwpx(package);

  const TResult without = Load(bytes);
  EXPECT_TRUE(without.protectedFile);
  EXPECT_EQ(without.error, kProtectedFile);
  EXPECT_EQ(without.text, "");
  std::u16string text;
  TMemoryStream stream(bytes);
  TStringSink sink(text);
  EXPECT_THROW(LoadHwpDocument(stream, sink), EProtectedFile);

  EXPECT_EQ(Load(bytes, "비밀 password").text, std::string(3000, 'a') + "\r\nmaster\r\nsecond");
  EXPECT_EQ(Load(bytes, "비밀 Password").error, kWrongPassword);
  EXPECT_EQ(Load(bytes, "").error, kWrongPassword);

  // A stored length that is no multiple of 16.
  package.cutStoredBytes = 3;
  EXPECT_EQ(Load(BuildHwpx(package), "비밀 password").error, kWrongPassword);

  // A password for a package that needs none changes nothing.
  EXPECT_EQ(Load(Sections({"open"}), "unused").text, "open");
}

TEST(HwpxProtected, ShortPartsAreCheckedWhole) {
  THwpxPackage package;
  package.password = "pw";
  package.iterations = 1;
  package.sections = {HwpxSection(HwpxPara("short"))};
  EXPECT_EQ(Load(BuildHwpx(package), "pw").text, "short");
  // An iteration count beyond the bound is damage, not minutes of work.
  package.iterations = static_cast<int>(kMaxKeyIterations) + 1;
  EXPECT_EQ(Load(BuildHwpx(package), "pw").error, "Damaged section 0");
}

// Sections parsed side by side give the same text and the same first error
// as one thread, whatever the order in which they finish.
TEST(HwpxThreads, SideBySideReadsAsOneThread) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 9; ++i) {
    std::string body =
        "<hp:p><hp:run><hp:secPr><hp:masterPage idRef=\"masterpage0\"/></hp:secPr></hp:run></hp:p>";
    // Sections of very different sizes finish out of order.
    for (int p = 0; p < (i % 3 == 0 ? 4000 : 3); ++p)
      body += HwpxPara("s" + std::to_string(i) + "p" + std::to_string(p));
    bodies.push_back(HwpxSection(body));
  }
  const auto load = [](const std::vector<std::string>& sections, int threads, size_t fillers = 0) {
    THwpxPackage package;
    package.masterPages = {{"masterpage0", HwpxMasterPage(HwpxPara("master"))}};
    package.sections = sections;
    // Many entries: the workers share one layer instead of opening their own.
    for (size_t i = 0; i < fillers; ++i)
      package.extra.push_back({"BinData/f" + std::to_string(i), "x", false});
    const std::string bytes = BuildHwpx(package);
    std::u16string text;
    TStringSink sink(text);
    TMemoryStream stream(bytes);
    THWPFileX reader;
    reader.SetThreads(threads);
    std::string error;
    try {
      reader.LoadFromStream(stream, sink);
    } catch (const Exception& e) {
      error = e.what();
    }
    return Utf16ToUtf8(text) + "|" + error;
  };
  const std::string one = load(bodies, 1);
  EXPECT_EQ(one.substr(0, 12), "master\r\ns0p0");
  EXPECT_EQ(load(bodies, 4), one);
  EXPECT_EQ(load(bodies, 16), one);
  EXPECT_EQ(load(bodies, 4, 5000), one);
  bodies[5] = HwpxSection("<hp:p>broken");
  bodies[7] = HwpxSection("<hp:p>broken too");
  const std::string failing = load(bodies, 1);
  EXPECT_TRUE(failing.ends_with("|Damaged section 5")) << failing.substr(failing.size() - 40);
  for (int threads : {2, 4, 16}) EXPECT_EQ(load(bodies, threads), failing) << threads;
  EXPECT_EQ(load(bodies, 4, 5000), failing);
}

}  // namespace
}  // namespace korvix
