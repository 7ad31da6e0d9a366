// HWPML load speed and memory.
//   bench_hwpml [MEGABYTES [FILE]]   (default 64 MiB, /tmp/korvix-bench.hml)
// Writes a document of MEGABYTES shaped like the word processor's saves (no
// indentation, attribute-heavy paragraphs, a table every dozen paragraphs,
// Hangul text, a summary and styles in HEAD, base64 image data in TAIL) to
// FILE (kept, so that other readers can be timed on it), then prints, best of
// five rounds, reading from the file in 64 KiB pieces:
//   - expat alone, without handlers, plain and with namespace processing
//     (the reader's setting): the floor of any expat-based reader;
//   - the reader, as text (LoadHwpDocument to a sink that counts) and as
//     structure events (to a sink that ignores them), against expat alone
//     (target: at least 0.8x its speed);
//   - the peak memory a fresh process adds while loading the text.
#include <expat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "support/test_io.h"

using namespace korvix;
using namespace korvix::fixtures;
using namespace korvix::bench;

namespace {

struct TWords {
  uint32_t state = 12345;
  uint32_t Next() {
    state = state * 1103515245u + 12345u;
    return state >> 8;
  }
  void Append(std::string& out, int syllables) {
    for (int i = 0; i < syllables; ++i) {
      if (Next() % 5 == 0) {
        out += ' ';
        continue;
      }
      const char32_t c = 0xAC00 + (Next() % 400) * 7;
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
};

void Paragraph(std::string& out, TWords& words) {
  out += "<P ParaShape=\"18\" Style=\"0\"><TEXT CharShape=\"5\"><CHAR>";
  words.Append(out, 20 + static_cast<int>(words.Next() % 40));
  out += "</CHAR></TEXT><TEXT CharShape=\"7\"><CHAR>";
  words.Append(out, 10 + static_cast<int>(words.Next() % 30));
  out += "<TAB/>";
  words.Append(out, 5);
  out += "</CHAR></TEXT></P>";
}

void Table(std::string& out, TWords& words) {
  out +=
      "<P ParaShape=\"18\" Style=\"0\"><TEXT CharShape=\"5\"><TABLE BorderFill=\"4\" CellSpacing=\"0\" "
      "ColCount=\"2\" PageBreak=\"None\" RepeatHeader=\"true\" RowCount=\"2\"><SHAPEOBJECT "
      "InstId=\"1863563842\" "
      "Lock=\"false\" NumberingType=\"Table\" ZOrder=\"0\"><SIZE Height=\"9736\" HeightRelTo=\"Absolute\" "
      "Protect=\"false\" Width=\"48188\" WidthRelTo=\"Absolute\"/><POSITION AffectLSpacing=\"false\" "
      "AllowOverlap=\"false\" FlowWithText=\"true\" HoldAnchorAndSO=\"false\" HorzAlign=\"Left\" "
      "HorzOffset=\"0\" HorzRelTo=\"Column\" TreatAsChar=\"false\" VertAlign=\"Top\" VertOffset=\"0\" "
      "VertRelTo=\"Para\"/><OUTSIDEMARGIN Bottom=\"283\" Left=\"283\" Right=\"283\" "
      "Top=\"283\"/></SHAPEOBJECT>"
      "<INSIDEMARGIN Bottom=\"141\" Left=\"510\" Right=\"510\" Top=\"141\"/>";
  for (int r = 0; r < 2; ++r) {
    out += "<ROW>";
    for (int c = 0; c < 2; ++c) {
      out += "<CELL BorderFill=\"5\" ColAddr=\"" + std::to_string(c) +
             "\" ColSpan=\"1\" Dirty=\"false\" Editable=\"false\" HasMargin=\"false\" Header=\"false\" "
             "Height=\"2820\" Protect=\"false\" RowAddr=\"" +
             std::to_string(r) +
             "\" RowSpan=\"1\" Width=\"24094\"><CELLMARGIN Bottom=\"141\" Left=\"510\" Right=\"510\" "
             "Top=\"141\"/><PARALIST LineWrap=\"Break\" LinkListID=\"0\" LinkListIDNext=\"0\" "
             "TextDirection=\"0\" VertAlign=\"Center\">";
      Paragraph(out, words);
      out += "</PARALIST></CELL>";
    }
    out += "</ROW>";
  }
  out += "</TABLE><CHAR/></TEXT></P>";
}

std::string Document(size_t bytes) {
  TWords words;
  std::string doc;
  doc.reserve(bytes + 65536);
  doc +=
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?><HWPML Style=\"embed\" "
      "SubVersion=\"10.0.0.0\" Version=\"2.91\"><HEAD SecCnt=\"1\"><DOCSUMMARY><TITLE>벤치마크</TITLE>"
      "<AUTHOR>korvix</AUTHOR><DATE>2024년 3월 5일 화요일 오전 9:30:00</DATE></DOCSUMMARY><DOCSETTING>"
      "<BEGINNUMBER Endnote=\"1\" Equation=\"1\" Footnote=\"1\" Page=\"1\" Picture=\"1\" Table=\"1\"/>"
      "</DOCSETTING><MAPPINGTABLE><BINDATALIST Count=\"1\"><BINITEM BinData=\"1\" Format=\"png\" "
      "Type=\"Embedding\"/></BINDATALIST><PARASHAPELIST>";
  for (int i = 0; i < 30; ++i)
    doc +=
        "<PARASHAPE Align=\"Justify\" HeadingType=\"None\" Id=\"" + std::to_string(i) +
        "\" Level=\"0\" TabDef=\"0\"><PARAMARGIN Indent=\"0\" Left=\"0\" LineSpacing=\"160\"/></PARASHAPE>";
  doc += "</PARASHAPELIST><STYLELIST>";
  for (int i = 0; i < 20; ++i)
    doc += "<STYLE CharShape=\"5\" Id=\"" + std::to_string(i) + "\" Name=\"스타일 " + std::to_string(i) +
           "\" ParaShape=\"18\" Type=\"Para\"/>";
  doc += "</STYLELIST></MAPPINGTABLE></HEAD><BODY><SECTION Id=\"0\">";
  const size_t bodyEnd = bytes - bytes / 50;
  for (int n = 1; doc.size() < bodyEnd; ++n) {
    if (n % 12 == 0)
      Table(doc, words);
    else
      Paragraph(doc, words);
  }
  doc += "</SECTION></BODY><TAIL><BINDATASTORAGE><BINDATA Encoding=\"Base64\" Id=\"1\" Size=\"0\">";
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (doc.size() < bytes) {
    for (int i = 0; i < 76; ++i) doc += kBase64[words.Next() % 64];
    doc += "\r\n";
  }
  doc += "</BINDATA></BINDATASTORAGE></TAIL></HWPML>";
  return doc;
}

// expat alone over the file, read as the reader reads it.
double BareParse(const std::string& path, bool namespaces) {
  const auto start = Clock::now();
  TFileStream file(path, TFileMode::OpenRead);
  XML_Parser parser = namespaces ? XML_ParserCreateNS(nullptr, '\x01') : XML_ParserCreate(nullptr);
  for (;;) {
    void* buffer = XML_GetBuffer(parser, 65536);
    const int32_t got = file.Read(buffer, 65536);
    if (XML_ParseBuffer(parser, got > 0 ? got : 0, got <= 0) != XML_STATUS_OK) {
      std::fprintf(stderr, "expat: %s\n", XML_ErrorString(XML_GetErrorCode(parser)));
      break;
    }
    if (got <= 0) break;
  }
  XML_ParserFree(parser);
  return Seconds(start);
}

struct TCountingSink final : TTextSink {
  void Append(const char16_t*, size_t count) override { units += count; }
  uint64_t units = 0;
};

struct TNullSink final : TDocumentSink {
  void Text(const char16_t*, size_t count) override { units += count; }
  uint64_t units = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    const long before = PeakKiB();
    TCountingSink sink;
    LoadHwpDocument(argv[2], sink);
    std::printf("%ld %ld %llu\n", before, PeakKiB(), static_cast<unsigned long long>(sink.units));
    return 0;
  }
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 64;
  const std::string path = argc > 2 ? argv[2] : "/tmp/korvix-bench.hml";
  {
    const std::string doc = Document(static_cast<size_t>(megabytes * 1024 * 1024));
    WriteFileBytes(path, doc);
    std::printf("document %s: %.1f MiB\n", path.c_str(), MiB(static_cast<double>(doc.size())));
  }
  const double fileBytes = static_cast<double>(TFileStream(path, TFileMode::OpenRead).GetSize());

  double plain = 1e9, namespaced = 1e9, text = 1e9, events = 1e9;
  uint64_t textUnits = 0, eventUnits = 0;
  for (int round = 0; round < 5; ++round) {
    plain = std::min(plain, BareParse(path, false));
    namespaced = std::min(namespaced, BareParse(path, true));
    auto start = Clock::now();
    TCountingSink sink;
    if (LoadHwpDocument(path, sink) != THwpFormat::Hwpml) std::fprintf(stderr, "not read as HWPML\n");
    text = std::min(text, Seconds(start));
    textUnits = sink.units;
    start = Clock::now();
    TNullSink null;
    LoadHwpDocument(path, null);
    events = std::min(events, Seconds(start));
    eventUnits = null.units;
  }
  const auto rate = [&](double seconds) { return MiB(fileBytes) / seconds; };
  std::printf("expat without handlers: %.3f s (%.0f MiB/s); with namespaces: %.3f s (%.0f MiB/s)\n", plain,
              rate(plain), namespaced, rate(namespaced));
  std::printf(
      "reader, text: %.3f s (%.0f MiB/s), %llu units; events: %.3f s (%.0f MiB/s), %llu units of "
      "paragraph text\n",
      text, rate(text), static_cast<unsigned long long>(textUnits), events, rate(events),
      static_cast<unsigned long long>(eventUnits));
  std::printf(
      "speed against expat alone: text %.2fx, events %.2fx (target >= 0.8x); against expat with "
      "namespaces: text %.2fx, events %.2fx\n",
      plain / text, plain / events, namespaced / text, namespaced / events);

  const std::string command = "'" + std::string(argv[0]) + "' --load '" + path + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    long before = 0, after = 0;
    unsigned long long units = 0;
    if (std::fscanf(pipe, "%ld %ld %llu", &before, &after, &units) == 3)
      std::printf("peak memory of a load: +%.1f MiB (file %.1f MiB)\n", MiB((after - before) * 1024.0),
                  MiB(fileBytes));
    pclose(pipe);
  }
  return 0;
}
