// HWPX load speed and memory.
//   bench_hwpx [MEGABYTES [FILE [SECTIONS]]]   (default 112 MiB of section XML in 8
//   sections, /tmp/korvix-bench.hwpx)
// Builds a package whose sections hold MEGABYTES of XML shaped like the word
// processor's (attribute-heavy paragraphs with line segments, tables every
// few paragraphs, Hangul text), writes it to FILE (kept, so that other
// readers can be timed on the same file), then prints:
//   - the time of LoadHwpDocument from the file against only inflating the
//     section parts' deflate data with zlib in this process (target <= 1.5x);
//   - the time of the same walk reporting the structure, to a sink that
//     keeps nothing, against the text;
//   - the peak memory a fresh process adds while loading (target <= file +
//     64 MiB + text).
#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

using namespace korvix;
using namespace korvix::fixtures;
using namespace korvix::bench;

namespace {

// Deterministic pseudo-random Hangul syllables and spaces.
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
      // A common subset of syllables, so that the text compresses like prose.
      const char32_t c = 0xAC00 + (Next() % 400) * 7;
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
};

void Paragraph(std::string& out, TWords& words, int& id, int vert) {
  out += "<hp:p id=\"" + std::to_string(id++) +
         "\" paraPrIDRef=\"3\" styleIDRef=\"0\" pageBreak=\"0\" columnBreak=\"0\" merged=\"0\">"
         "<hp:run charPrIDRef=\"0\"><hp:t>";
  words.Append(out, 30 + static_cast<int>(words.Next() % 60));
  out += "</hp:t></hp:run><hp:linesegarray><hp:lineseg textpos=\"0\" vertpos=\"" + std::to_string(vert) +
         "\" vertsize=\"1000\" textheight=\"1000\" baseline=\"850\" spacing=\"600\" horzpos=\"0\" "
         "horzsize=\"42520\" flags=\"393216\"/></hp:linesegarray></hp:p>";
}

std::string SectionXml(size_t bytes, TWords& words, size_t& textUnits) {
  std::string body;
  body.reserve(bytes + 4096);
  int id = 0;
  int n = 0;
  while (body.size() < bytes) {
    if (++n % 12 == 0) {
      body += "<hp:p id=\"" + std::to_string(id++) +
              "\" paraPrIDRef=\"0\" styleIDRef=\"0\"><hp:run charPrIDRef=\"0\"><hp:tbl id=\"1\" rowCnt=\"2\" "
              "colCnt=\"2\" cellSpacing=\"0\" borderFillIDRef=\"3\"><hp:sz width=\"41954\" height=\"2564\"/>";
      for (int r = 0; r < 2; ++r) {
        body += "<hp:tr>";
        for (int c = 0; c < 2; ++c) {
          body +=
              "<hp:tc name=\"\" header=\"0\" hasMargin=\"0\" protect=\"0\" editable=\"0\" "
              "borderFillIDRef=\"3\">"
              "<hp:subList id=\"\" textDirection=\"HORIZONTAL\" lineWrap=\"BREAK\" vertAlign=\"CENTER\">";
          Paragraph(body, words, id, 0);
          body += "</hp:subList><hp:cellAddr colAddr=\"" + std::to_string(c) + "\" rowAddr=\"" +
                  std::to_string(r) +
                  "\"/><hp:cellSpan colSpan=\"1\" rowSpan=\"1\"/><hp:cellSz width=\"20977\" height=\"1282\"/>"
                  "</hp:tc>";
        }
        body += "</hp:tr>";
      }
      body += "</hp:tbl><hp:t/></hp:run></hp:p>";
    } else {
      Paragraph(body, words, id, n * 1600);
    }
  }
  (void)textUnits;
  return HwpxSection(body);
}

// Inflates raw deflate data through a 64 KiB window, as a streaming reader
// would, and feeds each window to parser when one is given; returns the
// decoded bytes.
size_t Inflate(const std::string& compressed, XML_Parser parser) {
  static std::vector<uint8_t> out(65536);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  size_t total = 0;
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = out.size() - z.avail_out;
    total += made;
    if (parser)
      XML_Parse(parser, reinterpret_cast<const char*>(out.data()), static_cast<int>(made), rc != Z_OK);
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return total;
}

size_t InflateOnly(const std::string& compressed) { return Inflate(compressed, nullptr); }

// The floor any expat-based reader meets: the same inflate feeding expat
// (namespaces on, as the reader parses) with no handlers at all.
size_t InflateAndParse(const std::string& compressed) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, '\x01');
  const size_t total = Inflate(compressed, parser);
  XML_ParserFree(parser);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    const long before = PeakKiB();
    std::u16string text;
    LoadHwpText(argv[2], text);
    std::printf("%ld %ld %zu\n", before, PeakKiB(), text.size());
    return 0;
  }
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 112;
  const std::string path = argc > 2 ? argv[2] : "/tmp/korvix-bench.hwpx";
  const int sectionCount = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  const auto perSection = static_cast<size_t>(megabytes * 1024 * 1024 / sectionCount);

  TWords words;
  std::vector<TZipEntry> entries = {{"mimetype", "application/hwp+zip", false}};
  std::string items, spine;
  std::vector<std::string> compressed;
  size_t xmlBytes = 0;
  size_t units = 0;
  for (int i = 0; i < sectionCount; ++i) {
    const std::string xml = SectionXml(perSection, words, units);
    xmlBytes += xml.size();
    TZipEntry entry("Contents/section" + std::to_string(i) + ".xml", xml);
    entry.compressed = RawDeflate(xml, 6);
    compressed.push_back(*entry.compressed);
    entries.push_back(std::move(entry));
    items += "<opf:item id=\"section" + std::to_string(i) + "\" href=\"Contents/section" + std::to_string(i) +
             ".xml\" media-type=\"application/xml\"/>";
    spine += "<opf:itemref idref=\"section" + std::to_string(i) + "\" linear=\"yes\"/>";
  }
  entries.push_back(
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?><ocf:container xmlns:ocf=\"urn:oasis:names:tc:opendocument:xmlns:"
       "container\"><ocf:rootfiles><ocf:rootfile full-path=\"Contents/content.hpf\" "
       "media-type=\"application/hwpml-package+xml\"/></ocf:rootfiles></ocf:container>"});
  entries.push_back({"Contents/content.hpf",
                     "<?xml version=\"1.0\"?><opf:package xmlns:opf=\"http://www.idpf.org/"
                     "2007/opf/\"><opf:manifest>" +
                         items + "</opf:manifest><opf:spine>" + spine + "</opf:spine></opf:package>"});
  const std::string zip = BuildZip(entries);
  entries.clear();
  WriteFileBytes(path, zip);
  std::printf("package %s: %.1f MiB, %d sections, %.1f MiB of section XML\n", path.c_str(), MiB(zip.size()),
              sectionCount, MiB(xmlBytes));

  // The structure walk into a sink that keeps nothing: what the events cost
  // beyond the text's own walk.
  struct TDiscard final : TDocumentSink {
    void Text(const char16_t*, size_t) override {}
  };
  double inflateSeconds = 1e9, loadSeconds = 1e9, expatSeconds = 1e9, structureSeconds = 1e9;
  size_t textUnits = 0;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    size_t decoded = 0;
    for (const std::string& c : compressed) decoded += InflateOnly(c);
    inflateSeconds = std::min(inflateSeconds, Seconds(start));
    if (decoded != xmlBytes) std::fprintf(stderr, "inflate gave %zu bytes\n", decoded);

    start = Clock::now();
    for (const std::string& c : compressed) InflateAndParse(c);
    expatSeconds = std::min(expatSeconds, Seconds(start));

    start = Clock::now();
    std::u16string text;
    TStringSink sink(text);
    LoadHwpDocument(path, sink);
    loadSeconds = std::min(loadSeconds, Seconds(start));
    textUnits = text.size();

    start = Clock::now();
    TDiscard discard;
    LoadHwpDocument(path, discard);
    structureSeconds = std::min(structureSeconds, Seconds(start));
  }
  std::printf("inflate only: %.3f s (%.0f MiB/s of XML)\n", inflateSeconds, MiB(xmlBytes) / inflateSeconds);
  std::printf("inflate + expat without handlers: %.3f s (%.0f MiB/s, %.2fx inflate)\n", expatSeconds,
              MiB(xmlBytes) / expatSeconds, expatSeconds / inflateSeconds);
  std::printf("LoadHwpDocument: %.3f s (%.0f MiB/s), %zu text units\n", loadSeconds,
              MiB(xmlBytes) / loadSeconds, textUnits);
  std::printf("ratio load / inflate: %.2f (target <= 1.5); load / (inflate + expat): %.2f\n",
              loadSeconds / inflateSeconds, loadSeconds / expatSeconds);
  std::printf("LoadHwpDocument, structure events to a sink that keeps nothing: %.3f s (%.2fx the text)\n",
              structureSeconds, structureSeconds / loadSeconds);

  const std::string command = "'" + std::string(argv[0]) + "' --load '" + path + "'";
  if (FILE* pipe = popen(command.c_str(), "r")) {
    long before = 0, after = 0;
    size_t units2 = 0;
    if (std::fscanf(pipe, "%ld %ld %zu", &before, &after, &units2) == 3) {
      const double grown = (after - before) * 1024.0;
      const double target = static_cast<double>(zip.size()) + 64.0 * 1024 * 1024 + units2 * 2.0;
      std::printf("peak memory of a load: +%.1f MiB (target <= file %.1f + 64 + text %.1f = %.1f MiB)\n",
                  MiB(grown), MiB(zip.size()), MiB(units2 * 2.0), MiB(target));
    }
    pclose(pipe);
  }
  return 0;
}
