// HWP 5.0 text extraction speed and memory.
//
// 1. A large document built in memory (well over 100 MB of paragraph text in
//    several compressed sections, tables nested in paragraphs) is written to
//    a temporary file; LoadHwpText is timed against plain raw inflate of its
//    section streams, and the peak memory of one load is measured in a child
//    process.
// 2. The same for mid-sized real documents of the corpus (when present).
//
// Targets: LoadHwpText time / raw inflate time <= 1.3; peak memory of a load
// within file + largest decoded stream + text, and no more than 3x the
// largest decoded stream on top of the text.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/lereader.h"
#include "base/stream.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_inflate.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/hwp5_builder.h"

using namespace korvix;
using namespace korvix::fixtures;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kHwpTagParaLineSeg = 0x45;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// Peak resident set (VmHWM) of this process, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs one LoadHwpText of path in a fresh process (this program with --load),
// which reports its peak before and after the load. Returns the growth in
// bytes and sets baseline (bytes). A child measures itself: the rusage of a
// forked or spawned child would count the parent's pages it ran with before
// its exec.
double ChildLoadPeak(const std::string& self, const std::string& path, double& baseline) {
  const std::string command = "'" + self + "' --load '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  long before = -1;
  long after = -1;
  if (pipe == nullptr || std::fscanf(pipe, "%ld %ld", &before, &after) != 2) {
    if (pipe != nullptr) pclose(pipe);
    std::fprintf(stderr, "child load failed\n");
    return -1;
  }
  pclose(pipe);
  baseline = before * 1024.0;
  return (after - before) * 1024.0;
}

// The raw section streams as stored (compressed), read through the layer.
struct TSectionStreams {
  bool compressed = false;
  std::string docInfo;
  std::vector<std::string> streams;
};

TSectionStreams ReadSectionStreams(const std::string& path) {
  TSectionStreams result;
  TFileStream file(path, TFileMode::OpenRead);
  TVirtualLayer_OLE layer(&file);
  layer.Initialize();
  if (auto header = layer.CreateStream("/FileHeader", kOpenRead)) {
    uint8_t bytes[256] = {};
    header->Read(bytes, sizeof bytes);
    result.compressed = (LoadU32LE(bytes + 36) & 1) != 0;
  }
  if (auto docInfo = layer.CreateStream("/DocInfo", kOpenRead)) {
    result.docInfo.resize(static_cast<size_t>(docInfo->GetSize()));
    docInfo->ReadBuffer(result.docInfo.data(), static_cast<int64_t>(result.docInfo.size()));
  }
  for (int i = 0; i < 65536; ++i) {
    const std::string name = "/BodyText/Section" + std::to_string(i);
    if (!layer.FileExists(name)) {
      if (i > 64) break;
      continue;
    }
    auto stream = layer.CreateStream(name, kOpenRead);
    if (!stream) continue;
    std::string data(static_cast<size_t>(stream->GetSize()), '\0');
    stream->ReadBuffer(data.data(), static_cast<int64_t>(data.size()));
    result.streams.push_back(std::move(data));
  }
  return result;
}

// Plain raw inflate of one stream into a reused buffer; returns decoded bytes.
size_t RawInflate(const std::string& compressed, std::vector<uint8_t>& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  size_t total = 0;
  for (;;) {
    if (out.size() - total < 65536) out.resize(std::max<size_t>(out.size() * 2, 1 << 20));
    z.next_out = out.data() + total;
    z.avail_out = static_cast<uInt>(out.size() - total);
    const int rc = inflate(&z, Z_NO_FLUSH);
    total = z.total_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return total;
}

struct TFigures {
  double loadSeconds = 0;
  double inflateSeconds = 0;
  double inflateWithDocInfoSeconds = 0;
  double inflateStreamSeconds = 0;
  size_t decodedSections = 0;
  size_t largestDecoded = 0;
  size_t textUnits = 0;
};

TFigures Measure(const std::string& path, int rounds) {
  TFigures figures;
  const TSectionStreams sections = ReadSectionStreams(path);
  std::vector<uint8_t> buffer;
  figures.inflateSeconds = 1e9;
  figures.loadSeconds = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    size_t decoded = 0;
    for (const std::string& s : sections.streams) {
      const size_t n = sections.compressed ? RawInflate(s, buffer) : s.size();
      decoded += n;
      figures.largestDecoded = std::max(figures.largestDecoded, n);
    }
    figures.inflateSeconds = std::min(figures.inflateSeconds, Seconds(start));
    figures.decodedSections = decoded;
    const auto docInfoStart = Clock::now();
    if (sections.compressed) {
      figures.largestDecoded = std::max(figures.largestDecoded, RawInflate(sections.docInfo, buffer));
    } else {
      figures.largestDecoded = std::max(figures.largestDecoded, sections.docInfo.size());
    }
    const double docInfoSeconds = Seconds(docInfoStart);
    if (r == 0 || figures.inflateSeconds + docInfoSeconds < figures.inflateWithDocInfoSeconds) {
      figures.inflateWithDocInfoSeconds = figures.inflateSeconds + docInfoSeconds;
    }
  }
  // The product's InflateStream alone, into a reused in-memory stream.
  figures.inflateStreamSeconds = 1e9;
  if (sections.compressed) {
    TMemoryStream out;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      for (const std::string& s : sections.streams) {
        TMemoryStream source(s);
        out.SetSize(0);
        out.SetPosition(0);
        InflateStream(source, out);
      }
      figures.inflateStreamSeconds = std::min(figures.inflateStreamSeconds, Seconds(start));
    }
  }
  for (int r = 0; r < rounds; ++r) {
    std::u16string text;
    const auto start = Clock::now();
    LoadHwpText(path, text);
    figures.loadSeconds = std::min(figures.loadSeconds, Seconds(start));
    figures.textUnits = text.size();
  }
  return figures;
}

void Report(const char* title, const std::string& self, const std::string& path, int rounds) {
  const TFigures f = Measure(path, rounds);
  const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
  const double textBytes = 2.0 * static_cast<double>(f.textUnits);
  double baseline = 0;
  const double loadPeak = ChildLoadPeak(self, path, baseline);
  const double ratio = f.loadSeconds / f.inflateSeconds;
  std::printf("%s\n", title);
  std::printf(
      "  file %.1f MiB, decoded sections %.1f MiB (largest decoded stream %.1f MiB), text %.1f MiB (%zu "
      "units, "
      "%.0f%% of the decoded sections)\n",
      MiB(fileBytes), MiB(f.decodedSections), MiB(f.largestDecoded), MiB(textBytes), f.textUnits,
      100.0 * textBytes / static_cast<double>(f.decodedSections));
  std::printf("  raw inflate   %8.1f MB/s (%.4f s)\n", f.decodedSections / 1e6 / f.inflateSeconds,
              f.inflateSeconds);
  std::printf("  LoadHwpText   %8.1f MB/s (%.4f s)   ratio %.2f (target <= 1.3) %s\n",
              f.decodedSections / 1e6 / f.loadSeconds, f.loadSeconds, ratio, ratio <= 1.3 ? "ok" : "MISSED");
  std::printf(
      "  raw inflate of the sections and \"/DocInfo\" (what the reader must decode): %.4f s, ratio %.2f\n",
      f.inflateWithDocInfoSeconds, f.loadSeconds / f.inflateWithDocInfoSeconds);
  if (f.inflateStreamSeconds < 1e9) {
    std::printf("  InflateStream alone over the sections: %.4f s (%.2f x raw inflate)\n",
                f.inflateStreamSeconds, f.inflateStreamSeconds / f.inflateSeconds);
  }
  const double boundA = fileBytes + f.largestDecoded + textBytes;
  const double boundB = 3.0 * f.largestDecoded + textBytes;
  std::printf(
      "  peak RSS of a load %.1f MiB above a %.1f MiB baseline; bounds: file+largest+text %.1f MiB %s, "
      "3x largest + text %.1f MiB %s\n",
      MiB(loadPeak), MiB(baseline), MiB(boundA), loadPeak <= boundA ? "ok" : "MISSED", MiB(boundB),
      loadPeak <= boundB ? "ok" : "MISSED");
}

// Paragraph text from a vocabulary of Hangul and Latin words, so that the
// streams compress like real text rather than like a repeated pattern.
std::u16string RandomText(std::mt19937& random, size_t units) {
  static const std::u16string words[] = {u"한글",  u"문서", u"파일",     u"형식",    u"텍스트",
                                         u"추출",  u"the",  u"document", u"section", u"paragraph",
                                         u"table", u"cell", u"2026",     u"보고서",  u"계획",
                                         u"예산",  u"결과", u"검토",     u"korvix",  u"(주)"};
  std::u16string text;
  text.reserve(units + 16);
  while (text.size() < units) {
    text += words[random() % std::size(words)];
    const unsigned r = random() % 40;
    if (r == 0) {
      text += Control8(9);  // tab
    } else if (r == 1) {
      text.push_back(u'\n');
    } else {
      text.push_back(r == 2 ? u',' : u' ');
    }
  }
  text.push_back(13);
  return text;
}

std::string BuildLargeDocument() {
  std::mt19937 random(42);
  THwp5Document document;
  document.flags = kHwpFlagCompressed;
  const int sectionCount = 6;
  document.docInfo = HwpDocInfo(sectionCount);
  size_t textUnits = 0;
  for (int s = 0; s < sectionCount; ++s) {
    std::string records;
    while (records.size() < (size_t{48} << 20)) {
      if (random() % 8 == 0) {
        std::vector<std::u16string> cells;
        for (int c = 0; c < 6; ++c) cells.push_back(RandomText(random, 20 + random() % 80));
        records += HwpTableParagraph(cells, 0);
      } else {
        const std::u16string text = RandomText(random, 40 + random() % 600);
        textUnits += text.size();
        records += HwpParagraph(text, 0);
        // Line segments, as every paragraph of a real document carries them:
        // 36 bytes per line of about 40 characters.
        records += HwpRecord(kHwpTagParaLineSeg, 1, std::string(36 * (1 + text.size() / 40), '\x01'));
      }
    }
    document.sections[s] = std::move(records);
  }
  std::printf("built %d sections, about %.1f MiB of paragraph text\n", sectionCount, MiB(2.0 * textUnits));
  return BuildHwp5(document);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--load") == 0) {
    const long before = PeakKiB();
    std::u16string text;
    LoadHwpText(argv[2], text);
    std::printf("%ld %ld\n", before, PeakKiB());
    return text.empty() ? 1 : 0;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  const auto buildStart = Clock::now();
  const std::string bytes = BuildLargeDocument();
  const std::string path = WriteTempFile("bench-large.hwp", bytes);
  std::printf("document %.1f MiB built and written in %.1f s\n", MiB(bytes.size()), Seconds(buildStart));
  if (argc == 2 && std::strcmp(argv[1], "--keep") == 0) {
    std::printf("kept %s\n", path.c_str());
    return 0;
  }
  Report("large generated document", self, path, 3);
  std::filesystem::remove(path);

  {
    // A declared count of 65535 sections with only section 0 present.
    THwp5Document document;
    document.flags = kHwpFlagCompressed;
    document.docInfo = HwpDocInfo(65535);
    document.sections[0] = HwpParagraph(u"only");
    const std::string sparse = WriteTempFile("bench-sparse.hwp", BuildHwp5(document));
    double best = 1e9;
    for (int r = 0; r < 5; ++r) {
      std::u16string text;
      const auto start = Clock::now();
      LoadHwpText(sparse, text);
      best = std::min(best, Seconds(start));
    }
    std::printf("count 65535, one section stream: LoadHwpText %.2f ms\n", best * 1e3);
    std::filesystem::remove(sparse);
  }

  const std::filesystem::path corpus = std::filesystem::path(KORVIX_CORPUS_DIR) / "hwp5";
  for (const char* name : {"rhwp__sungeo.hwp", "hwp-swift__legacy-common-control-property.hwp"}) {
    const std::filesystem::path doc = corpus / name;
    if (!std::filesystem::exists(doc)) {
      std::printf("corpus document %s absent: skipped\n", name);
      continue;
    }
    Report((std::string("corpus ") + name).c_str(), self, doc.string(), 20);
  }
  return 0;
}
