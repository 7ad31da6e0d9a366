// Writes the fuzzers' seed inputs: documents, containers, compressed streams
// and masks built in code, plus, when a corpus folder is given, its documents
// (expected-result files left out) and the compressed streams inside them.
//   korvix_fuzz_seeds OUT_DIR [CORPUS_DIR]
// creates OUT_DIR/loadhwp, OUT_DIR/cfb, OUT_DIR/inflate, OUT_DIR/mask, OUT_DIR/hwpx,
// OUT_DIR/hwpml, OUT_DIR/xmlscan and the JSON-path targets' OUT_DIR/json_hwp3,
// OUT_DIR/json_hwp5, OUT_DIR/json_hwpx and OUT_DIR/json_hwpml.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/utf.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/cfb_writer.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

namespace fs = std::filesystem;
using namespace korvix::fixtures;

namespace {

fs::path gOut;
int gCount = 0;

void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gOut / target);
  std::ofstream(gOut / target / name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ++gCount;
}

// Corpus documents are linked, not copied.
void Link(const std::string& target, const std::string& name, const fs::path& file) {
  fs::create_directories(gOut / target);
  std::error_code ignored;
  fs::remove(gOut / target / name, ignored);
  fs::create_symlink(fs::absolute(file), gOut / target / name);
  ++gCount;
}

std::string U16(std::u16string_view text) { return Utf16Le(text); }

void Hwp5Seeds() {
  const std::string body = HwpParagraph(u"Hello, 세계") + HwpParagraph(u"second line") +
                           HwpTableParagraph({u"cell one", u"cell two"});
  for (uint32_t flags : {0u, kHwpFlagCompressed, kHwpFlagProtected}) {
    THwp5Document doc;
    doc.flags = flags;
    doc.docInfo = HwpDocInfo(2);
    doc.sections[0] = body;
    doc.sections[1] = HwpParagraph(u"section two");
    const std::string bytes = BuildHwp5(doc);
    Put("loadhwp", "hwp5-flags" + std::to_string(flags), bytes);
    Put("cfb", "hwp5-flags" + std::to_string(flags), bytes);
    Put("json_hwp5", "hwp5-flags" + std::to_string(flags), bytes);
  }
  // A section's records alone (the target builds the document around them).
  Put("json_hwp5", "section-records", body + HwpParagraph(u"after the table"));
  THwp5Document noTrailer;
  noTrailer.flags = kHwpFlagCompressed;
  noTrailer.docInfo = HwpDocInfo(1);
  noTrailer.sections[0] = body;
  noTrailer.trailer = TTrailer::kNone;
  Put("loadhwp", "hwp5-no-trailer", BuildHwp5(noTrailer));
  THwp5Document claiming;
  claiming.docInfo = HwpDocInfo(1);
  claiming.sections[0] = HwpRecordClaiming(kHwpTagParaText, 0, 0x7FFFFFF0, U16(u"abc"));
  Put("loadhwp", "hwp5-record-claims-2g", BuildHwp5(claiming));
  THwp5Document viewText;
  viewText.docInfo = HwpDocInfo(1);
  viewText.sections[0] = body;
  viewText.extraStreams.push_back({"ViewText/Section0", std::string(256 + 4, '\x1c') + std::string(64, 'v')});
  Put("loadhwp", "hwp5-viewtext", BuildHwp5(viewText));
}

void Hwp3Seeds() {
  Hwp3Paragraph withTable;
  withTable.elements = Hwp3Chars(u"table: ");
  withTable.elements.push_back(Hwp3Table({{Hwp3Para(u"cell one")}, {Hwp3Para(u"cell two")}}));
  Hwp3Paragraph withNote;
  withNote.elements = Hwp3Chars(u"note");
  withNote.elements.push_back(Hwp3WithList(17, {Hwp3Para(u"footnote text")}));
  for (bool compressed : {false, true}) {
    Hwp3Document doc;
    doc.compressed = compressed;
    doc.body = {Hwp3Para(u"Hello"), Hwp3Para(u"한글 문서"), withTable, withNote};
    Put("loadhwp", compressed ? "hwp3-compressed" : "hwp3-plain", BuildHwp3(doc));
    Put("json_hwp3", compressed ? "hwp3-compressed" : "hwp3-plain", BuildHwp3(doc));
  }
  // A paragraph list alone (the target builds the header and tables around it).
  std::string list;
  AppendHwp3List(list, {Hwp3Para(u"first"), withTable, withNote, Hwp3Para(u"last")});
  Put("json_hwp3", "paragraph-list", list);
  Put("loadhwp", "hwp3-signature-only", Hwp3Signature());
  Put("loadhwp", "short", "HWP Document File");
}

void CfbSeeds() {
  const std::vector<CfbStream> streams = {
      {"FileHeader", PatternBytes(256, 1)},           {"DocInfo", PatternBytes(100, 2)},
      {"BodyText/Section0", PatternBytes(5000, 3)},   {"BodyText/Section1", PatternBytes(0, 4)},
      {"Storage/Deeper/Leaf", PatternBytes(4095, 5)}, {"Big", PatternBytes(70000, 6)},
  };
  CfbOptions v3;
  Put("cfb", "v3", BuildCfb(streams, v3));
  CfbOptions shuffled;
  shuffled.shuffleSectors = true;
  Put("cfb", "v3-shuffled", BuildCfb(streams, shuffled));
  CfbOptions v4;
  v4.majorVersion = 4;
  v4.sectorShift = 12;
  Put("cfb", "v4-4096", BuildCfb(streams, v4));
  Put("cfb", "root-only", BuildCfb({}));
}

void InflateSeeds() {
  const std::string text = HwpParagraph(u"compressed paragraph text, repeated repeated repeated");
  const std::string big(100000, 'z');
  Put("inflate", "exact", '\0' + HwpCompress(text));
  Put("inflate", "no-trailer", '\0' + HwpCompress(text, TTrailer::kNone));
  Put("inflate", "sync-flush", '\0' + HwpCompress(text, TTrailer::kSyncFlush));
  std::string zero = HwpCompress(big);
  zero.replace(zero.size() - 4, 4, std::string(4, '\0'));
  Put("inflate", "trailer-zero", '\0' + zero);
  std::string huge = HwpCompress(text);
  huge.replace(huge.size() - 4, 4, std::string(4, '\xff'));
  Put("inflate", "trailer-4g", '\0' + huge);
  Put("inflate", "unzlib-bytewise", '\x01' + HwpCompress(big, TTrailer::kNone));
  Put("inflate", "unzlib-chunks", '\x7f' + HwpCompress(text, TTrailer::kNone));
  Put("inflate", "short", std::string("\0\x01\x02", 3));
}

void MaskSeeds() {
  const char* pairs[][2] = {{"*", ""},      {"*.*", "a.b"}, {"*.*", "FileHeader"},    {"a*b", "axxb"},
                            {"a*b", "abb"}, {"*a", "a"},    {"*.txt", ".txt"},        {"abc", "a?c"},
                            {"?", ""},      {"", ""},       {"Section*", "Section12"}};
  int i = 0;
  for (const auto& pair : pairs)
    Put("mask", "mask" + std::to_string(i++), std::string(pair[0]) + '\0' + pair[1]);
  for (const char* path : {"/a/./b/./c", "/a/b/../../c", "/../x", "/a//b/../c", "BodyText/Section0", "abc"})
    Put("mask", "path" + std::to_string(i++), path);
}

bool IsDocument(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.find(".expected") == std::string::npos && !name.ends_with(".streams") && name != "README.md";
}

// The compressed streams of an HWP 5.0 document become inflate seeds.
void ExtractStreams(const std::string& bytes, const std::string& name) {
  try {
    korvix::TMemoryStream file(bytes);
    korvix::TVirtualLayer_OLE layer(&file);
    if (!layer.Initialize()) return;
    for (const char* path : {"/DocInfo", "/BodyText/Section0", "/BodyText/Section1"}) {
      auto stream = layer.CreateStream(path, korvix::kOpenRead);
      if (!stream || stream->GetSize() > 256 * 1024) continue;
      std::string data(static_cast<size_t>(stream->GetSize()), '\0');
      stream->ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
      Put("inflate", name + "-" + std::string(path).substr(std::string(path).rfind('/') + 1), '\0' + data);
    }
  } catch (const std::exception&) {
  }
}

// Packages and single sections (the target wraps XML into a package).
void HwpxSeeds() {
  const std::string table = "<hp:p><hp:run><hp:t>a<hp:tab/>b</hp:t><hp:tbl><hp:tc><hp:subList>" +
                            HwpxPara("cell") + "</hp:subList></hp:tc><hp:caption><hp:subList>" +
                            HwpxPara("caption") + "</hp:subList></hp:caption></hp:tbl></hp:run></hp:p>";
  const std::string switches =
      "<hp:p><hp:run><hp:switch><hp:case><hp:t>no</hp:t></hp:case><hp:default><hp:t>yes</hp:t></hp:default>"
      "</hp:switch></hp:run></hp:p>";
  const std::string master =
      "<hp:p><hp:run><hp:secPr><hp:masterPage "
      "idRef=\"masterpage0\"/></hp:secPr><hp:t>x</hp:t></hp:run></hp:p>";
  Put("hwpx", "section-table", HwpxSection(table));
  Put("json_hwpx", "section-table", HwpxSection(table));
  Put("hwpx", "section-switch", HwpxSection(switches));
  Put("hwpx", "section-doctype", "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>");
  THwpxPackage package;
  package.masterPages = {{"masterpage0", HwpxMasterPage(HwpxPara("master"))}};
  package.sections = {HwpxSection(master + table), HwpxSection(switches)};
  Put("hwpx", "package", BuildHwpx(package));
  Put("json_hwpx", "package", BuildHwpx(package));
  Put("loadhwp", "hwpx-package", BuildHwpx(package));
  package.password = "fuzz";
  package.iterations = 1;
  Put("hwpx", "package-protected", BuildHwpx(package));
  Put("json_hwpx", "package-protected", BuildHwpx(package));
  THwpxPackage bare;
  bare.container = false;
  bare.packageDocument = false;
  bare.sections = {HwpxSection(HwpxPara("one")), HwpxSection(HwpxPara("two"))};
  Put("hwpx", "package-without-spine", BuildHwpx(bare));
}

// Documents in each encoding, with every kind of nested content.
void HwpmlSeeds() {
  const auto p = [](const std::string& inner) {
    return "<P Style=\"0\" ParaShape=\"1\"><TEXT>" + inner + "</TEXT></P>";
  };
  const auto c = [](const std::string& text) { return "<CHAR>" + text + "</CHAR>"; };
  const std::string list = "<PARALIST>" + p(c("in")) + "</PARALIST>";
  const std::string head =
      "<HEAD SecCnt=\"1\"><DOCSUMMARY><TITLE>t</TITLE><DATE>2001년 8월 17일</DATE></DOCSUMMARY><MAPPINGTABLE>"
      "<BINDATALIST><BINITEM BinData=\"1\" Format=\"png\" Type=\"Embedding\"/></BINDATALIST><PARASHAPELIST>"
      "<PARASHAPE Id=\"1\" HeadingType=\"Outline\" Level=\"1\"/></PARASHAPELIST><STYLELIST><STYLE Id=\"0\" "
      "Name=\"s\"/></STYLELIST></MAPPINGTABLE></HEAD>";
  const std::string body =
      p(c("a<TAB/>b<HYPEN/><NBSPACE/><LINEBREAK/>") +
        "<FIELDBEGIN Type=\"Hyperlink\" Command=\"http\\://x;1\"/>" + c("link") +
        "<FIELDEND/><TABLE RowCount=\"2\" ColCount=\"2\"><SHAPEOBJECT><CAPTION>" + list +
        "</CAPTION></SHAPEOBJECT><ROW><CELL RowAddr=\"0\" ColAddr=\"0\" RowSpan=\"1\" ColSpan=\"2\" "
        "Header=\"true\">" +
        list + "</CELL></ROW><ROW><CELL RowAddr=\"1\">" + list + "</CELL></ROW></TABLE>" + c("after")) +
      p("<SECDEF><MASTERPAGE>" + list + "</MASTERPAGE></SECDEF><HEADER>" + list + "</HEADER><FOOTNOTE>" +
        list + "</FOOTNOTE><HIDDENCOMMENT>" + list + "</HIDDENCOMMENT><RECTANGLE><DRAWINGOBJECT><DRAWTEXT>" +
        list +
        "</DRAWTEXT></DRAWINGOBJECT></RECTANGLE><PICTURE><IMAGE BinItem=\"1\"/></PICTURE>"
        "<EQUATION><SCRIPT>a over b</SCRIPT></EQUATION>");
  const std::string doc = "<HWPML Version=\"2.8\">" + head + "<BODY><SECTION>" + body +
                          "</SECTION><SECTION>" + p(c("two")) + "</SECTION></BODY><TAIL/></HWPML>";
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  Put("hwpml", "utf8", decl + doc);
  Put("hwpml", "utf8-bom", "\xEF\xBB\xBF" + decl + doc);
  std::string utf16 = "\xFF\xFE";
  for (char16_t u : korvix::Utf8ToUtf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc))
    utf16 += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  Put("hwpml", "utf16le-bom", utf16);
  Put("hwpml", "euc-kr",
      "<?xml version=\"1.0\" "
      "encoding=\"EUC-KR\"?><HWPML><BODY><SECTION><P><TEXT><CHAR>\xC7\xD1\xB1\xDB\x8C\x63"
      "</CHAR></TEXT></P></SECTION></BODY></HWPML>");
  Put("hwpml", "doctype", "<?xml version=\"1.0\"?><!DOCTYPE HWPML [<!ENTITY e \"x\">]><HWPML>&e;</HWPML>");
  Put("hwpml", "other-root", decl + "<hwpml/>");
  // The JSON path's: the documents, and a section's content alone (the target
  // builds the document around it).
  for (const auto& entry : fs::directory_iterator(gOut / "hwpml"))
    Put("json_hwpml", entry.path().filename().string(), ReadFileBytes(entry.path()));
  Put("json_hwpml", "section-content", body);
}

// XML for the scanner-against-expat target: a first byte choosing the piece
// size, then the document.
void XmlSeeds() {
  const std::string section = HwpxSection(HwpxPara("a&amp;b&#x10FFFF;") + HwpxPara("<![CDATA[c]]>"));
  for (const char piece : {'\0', '\x01', '\x07', '\x40'})
    Put("xmlscan", "section-" + std::to_string(piece), piece + section);
  Put("xmlscan", "namespaces",
      std::string(1, '\x03') +
          "<?xml version='1.0' encoding='utf-8'?><r xmlns='urn:d' xmlns:p='urn:p'><p:e p:a='1' "
          "xml:space='preserve'>\r\n t </p:e><e xmlns=''/><?pi x?><!-- c --></r>");
  Put("xmlscan", "attributes", std::string(1, '\x02') + "<r a=\"\t&lt;&#10;\r\n\" b='&apos;'/>");
}

// Event programs of fuzz/markup_program.h: a heading with markup, a table
// with a merged cell and a note in a cell, a note, a text box, a picture and
// an equation; after each options byte (table forms, math, headers, HTML).
void MarkupSeeds() {
  static const char kProgram[] =
      "\x01"                                          // format; the first operation opens a section
      "\x00"                                          // (the section)
      "\x01\x02\x00\x06\x00\x01\x06\x0b\x11\x12\x09"  // heading: "a *<1."
      "\x03\x02\x02"                                  // table 2 x 2
      "\x04\x00\x00\x01\x00\x01\x01\x00\x00\x02\x00\x03\x09\x09"  // header cell 2 x 1: "a\n"
      "\x04\x00\x01\x00\x00\x00\x01\x00\x00\x01\x00\x09"          // cell: "a"
      "\x05\x02\x01\x01\x00\x00\x01\x0d\x09\x09\x09"              // a footnote in it: "&"
      "\x04\x01\x01\x00\x00\x00\x09\x09"                          // an empty cell; the table ends
      "\x05\x04\x00\x01\x00\x00\x02\x15\x16\x09\x09"              // a text box: "w/"
      "\x06\x02\x07\x08\x01";                                     // a picture, an equation, an abort
  const std::string program(kProgram, sizeof kProgram - 1);
  for (const char options : {'\x00', '\x01', '\x02', '\x07', '\x08', '\x10', '\x1b'})
    Put("markup", "program-" + std::to_string(static_cast<int>(options)), options + program);
}

void CorpusSeeds(const fs::path& corpus) {
  const std::pair<const char*, std::vector<const char*>> folders[] = {
      {"hwp3", {"loadhwp", "json_hwp3"}},
      {"hwp5", {"loadhwp", "cfb", "json_hwp5"}},
      {"cfb", {"cfb", "loadhwp"}},
      {"hwpx", {"hwpx", "json_hwpx"}},
      {"hwpml", {"hwpml", "json_hwpml"}},
      {"broken", {"loadhwp", "cfb", "hwpx", "json_hwp3", "json_hwp5", "json_hwpx", "json_hwpml"}}};
  for (const auto& [folder, targets] : folders) {
    if (!fs::is_directory(corpus / folder)) continue;
    for (const auto& entry : fs::directory_iterator(corpus / folder)) {
      if (!entry.is_regular_file() || !IsDocument(entry.path())) continue;
      const std::string name = std::string(folder) + "-" + entry.path().filename().string();
      for (const char* target : targets) Link(target, name, entry.path());
      if (std::string(folder) == "hwp5") ExtractStreams(korvix::fixtures::ReadFileBytes(entry.path()), name);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korvix_fuzz_seeds OUT_DIR [CORPUS_DIR]\n");
    return 2;
  }
  gOut = argv[1];
  Hwp3Seeds();
  Hwp5Seeds();
  CfbSeeds();
  InflateSeeds();
  MaskSeeds();
  HwpxSeeds();
  HwpmlSeeds();
  XmlSeeds();
  MarkupSeeds();
  if (argc > 2) CorpusSeeds(argv[2]);
  std::printf("%d seeds in %s\n", gCount, gOut.c_str());
  return 0;
}
