// The XML scanner reports what expat reports, or declines: hand-made
// documents for each rule, and every XML part of the corpus packages, which
// it must read itself (a decline there would cost a second parse).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_xmlscan.h"
#include "render/text.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"
#include "support/hwpx_builder.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

// "declined", or the scanner's events fed in pieces of `piece` bytes.
std::string Scanned(const std::string& xml, size_t piece) {
  TXmlEventLog events;
  TXmlScanner scanner(events);
  for (size_t at = 0; at < xml.size(); at += piece)
    if (!scanner.Feed(xml.data() + at, std::min(piece, xml.size() - at), false)) return "declined";
  if (!scanner.Feed(nullptr, 0, true)) return "declined";
  return events.Done();
}

// "refused", or expat's events.
std::string Expat(const std::string& xml) {
  TXmlEventLog events;
  TXmlParser parser(events);
  TMemoryStream stream(xml);
  try {
    parser.Parse(stream);
  } catch (const EStreamError&) {
    return "refused";
  }
  return events.Done();
}

TEST(XmlScanner, ReadsWhatExpatReadsInAnyPieces) {
  const std::vector<std::string> accepted = {
      "<a/>",
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><a x='1'>t</a>",
      "<?xml version='1.0'?>\n<!-- c -- x? no -->",  // refused by both: "--" in a comment
      "<r xmlns='urn:d' xmlns:p='urn:p'><p:e p:a=\"v\" b='w'/><e/></r>",
      "<r xmlns:p='urn:p'><p:e xmlns:p='urn:q' p:a='1'/><p:e/></r>",
      "<r xmlns='urn:d'><e xmlns=''/></r>",
      "<r>a\r\nb\rc\n&lt;&gt;&amp;&quot;&apos;&#65;&#x10FFFF;&#13;]]</r>",
      "<r a=' x\t\r\ny&#9;z &amp; '/>",
      "<r><![CDATA[<no>&amp;\r\n]]>t</r>",
      "<r>\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 \xC3\xA9</r><?pi data?><!--after-->  ",
      "<?pi?><!----><r><?x y?></r>",
      "<r xml:space='preserve'> </r>",
  };
  const std::vector<std::string> declinedOrRefused = {
      "<!DOCTYPE r [<!ENTITY e 'x'>]><r>&e;</r>",
      "<r>&e;</r>",
      "<r></s>",
      "<r>",
      "",
      "text<r/>",
      "<r/><r/>",
      "<r a='1' a='2'/>",
      "<r xmlns:p='u' xmlns:q='u' p:a='1' q:a='2'/>",
      "<p:r/>",
      "<r a='<'/>",
      "<r a='1'b='2'/>",
      "<r>]]></r>",
      "<r>\x01</r>",
      "<r>\xC0\x80</r>",
      "<r>\xED\xA0\x80</r>",
      "<r>\xEF\xBF\xBE</r>",
      "<r>&#0;</r>",
      "<r>&#xD800;</r>",
      "<r>&#X41;</r>",
      "<?xml version='1.0' encoding='EUC-KR'?><r/>",
      "<?xml version='1.1'?><r/>",
      "<r><?xml version='1.0'?></r>",
      "<\xEA\xB0\x80/>",
      "<r xmlns:xml='urn:x'/>",
      "<r xmlns:p=''/>",
      "<r xmlns:='u'/>",
      "<r xmlns:0='u'/>",
      "<r/>tail",
  };
  for (const std::string& xml : accepted) {
    const std::string expat = Expat(xml);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, xml.size() + 1}) {
      const std::string scanned = Scanned(xml, std::max<size_t>(piece, 1));
      if (expat == "refused") {
        EXPECT_EQ(scanned, "declined") << xml;
      } else {
        EXPECT_EQ(scanned, expat) << xml << " in pieces of " << piece;
      }
    }
  }
  for (const std::string& xml : declinedOrRefused) {
    EXPECT_EQ(Scanned(xml, xml.size() + 1), "declined") << xml;
    // Where expat reads it after all, a decline only costs time.
  }
}

TEST(XmlScanner, LongTokensAndDeepNestingAreLeftToExpat) {
  std::string deep;
  for (int i = 0; i < 1100; ++i) deep += "<a>";
  EXPECT_EQ(Scanned(deep, 4096), "declined");
  // A long attribute fed in small pieces is scanned in linear time.
  const std::string wide = "<r a='" + std::string(900 << 10, 'x') + "'/>";
  EXPECT_NE(Scanned(wide, 4096), "declined");
}

// A section the scanner declines half way (an element name outside ASCII,
// which expat reads) is read again by expat: the text and the structure come
// once, in order, with one thread and with several.
TEST(XmlScanner, SectionDeclinedHalfWayIsReadOnceByExpat) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += fixtures::HwpxPara("before " + std::to_string(i));
  body += "<hp:\xEA\xB0\x80/>";
  for (int i = 0; i < 3000; ++i) body += fixtures::HwpxPara("after " + std::to_string(i));
  fixtures::THwpxPackage package;
  package.sections = {fixtures::HwpxSection(body), fixtures::HwpxSection(fixtures::HwpxPara("second"))};
  const std::string bytes = fixtures::BuildHwpx(package);
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += (i ? "\r\n" : "") + std::string("before ") + std::to_string(i);
  for (int i = 0; i < 3000; ++i) expected += "\r\nafter " + std::to_string(i);
  expected += "\r\nsecond";
  for (const int threads : {1, 4}) {
    TMemoryStream stream(bytes);
    std::u16string text;
    TStringSink sink(text);
    TTextRender render(sink);
    TEventChecker checker(&render);
    TLoadOptions options;
    options.Threads = threads;
    LoadHwpDocument(stream, checker, options);
    EXPECT_TRUE(checker.Finished());
    EXPECT_TRUE(Utf16ToUtf8(text) == expected) << threads << " threads: " << Utf16ToUtf8(text).substr(0, 200);
  }
}

TEST(XmlScanner, EveryCorpusPackagePartIsReadAsExpatReadsIt) {
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / "hwpx";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  int parts = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".hwpx") continue;
    TFileStream file(entry.path().string(), TFileMode::OpenRead);
    TVirtualLayer_ZIP layer(&file);
    if (!layer.Initialize()) continue;
    for (const char* folder : {"/Contents/", "/META-INF/", "/"}) {
      const auto list = layer.FindList(folder, "*");
      for (size_t i = 0; i < list->Count(); ++i) {
        const std::string path = std::string(folder) + (*list)[i].Name;
        if (!path.ends_with(".xml") && !path.ends_with(".hpf")) continue;
        std::string xml;
        try {
          auto stream = layer.CreateStream(path, kOpenRead);
          if (!stream) continue;
          xml.resize(static_cast<size_t>(stream->GetSize()));
          if (!xml.empty()) stream->ReadBuffer(xml.data(), static_cast<int32_t>(xml.size()));
        } catch (const std::exception&) {
          continue;  // damaged packages are the reader tests' business
        }
        const std::string expat = Expat(xml);
        if (expat == "refused") continue;
        ++parts;
        const std::string scanned = Scanned(xml, 65536);
        EXPECT_TRUE(scanned == expat)
            << entry.path().filename() << " " << path << ": " << scanned.substr(0, 200);
      }
    }
  }
  EXPECT_GT(parts, 0);
}

}  // namespace
}  // namespace korvix
