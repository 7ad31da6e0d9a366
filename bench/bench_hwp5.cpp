// HWP 5.0 text extraction speed and memory.
//
// 1. A large document built in memory (well over 100 MB of paragraph text in
//    several compressed sections, tables nested in paragraphs) is written to
//    a temporary file; LoadHwpText is timed against plain raw inflate of its
//    section streams (and the structure events into a sink that drops them
//    against LoadHwpText), and the peak memory of one load is measured in a
//    child process.
// 2. The same for mid-sized real documents of the corpus (when present).
//
// 3. Streaming through a sink, whole processes pinned to 1, 2 and all usable
//    cores (taskset): the library path (LoadHwpDocument into a sink that
//    drops the text) and `korvix-text --raw` beside this
//    program, on the large document and on a single-section document of
//    about 50 MB of text; time against one-thread raw inflate of the section
//    streams, peak RSS against file + 3 x largest decoded section + 64 MiB.
// 4. Deflate bombs in "/DocInfo", in a section, behind a length trailer and in
//    an HWP 3.0 body, of about 64 KiB and of about 4 MiB: peak RSS of a load.
//    `--write-bombs DIR` writes the small ones (regression inputs).
//
// Targets: LoadHwpText time / raw inflate time <= 1.3; peak memory of a load
// within file + largest decoded stream + text, and no more than 3x the
// largest decoded stream on top of the text. Streaming: <= 1.0x raw inflate
// with 8 or more cores, <= 1.3x with 2, a single section <= 1.3x; peak RSS
// within file + 3 x largest decoded section + 64 MiB. Bombs: 64 KiB ones end
// below 128 MiB, 4 MiB ones below 640 MiB.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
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
#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_inflate.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/deflate_bombs.h"
#include "support/hwp5_builder.h"

using namespace korvix;
using namespace korvix::fixtures;

namespace {

using namespace korvix::bench;

constexpr uint16_t kHwpTagParaLineSeg = 0x45;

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
  double eventsSeconds = 0;
};

// The structure events of a load, dropped: the walk's cost without an output.
class TDropEvents : public TDocumentSink {
 public:
  void Text(const char16_t*, size_t count) override { units += count; }
  size_t units = 0;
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
  figures.eventsSeconds = 1e9;
  for (int r = 0; r < rounds; ++r) {
    TDropEvents events;
    const auto start = Clock::now();
    LoadHwpDocument(path, events);
    figures.eventsSeconds = std::min(figures.eventsSeconds, Seconds(start));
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
      "  structure events into a sink that drops them: %.4f s = %.2f x raw inflate (%.2f x LoadHwpText)\n",
      f.eventsSeconds, f.eventsSeconds / f.inflateSeconds, f.eventsSeconds / f.loadSeconds);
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

std::string BuildLargeDocument(int sectionCount = 6, size_t sectionBytes = size_t{48} << 20) {
  std::mt19937 random(42);
  THwp5Document document;
  document.flags = kHwpFlagCompressed;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(sectionCount));
  size_t textUnits = 0;
  for (int s = 0; s < sectionCount; ++s) {
    std::string records;
    while (records.size() < sectionBytes) {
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

// ---- streaming, whole processes ----

// Counts the text and drops it: the loader's own cost.
class TDrop : public TTextSink {
 public:
  void Append(const char16_t*, size_t count) override { units += count; }
  size_t units = 0;
};

// Child: LoadHwpDocument of path into TDrop, best of rounds; prints
// "seconds peakKiB" or "error peakKiB MESSAGE".
int StreamChild(const char* path, int rounds) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    TDrop sink;
    const auto start = Clock::now();
    try {
      LoadHwpDocument(path, sink);
    } catch (const std::exception& e) {
      std::printf("error %ld %s\n", PeakKiB(), e.what());
      return 0;
    }
    best = std::min(best, Seconds(start));
  }
  std::printf("%.4f %ld\n", best, PeakKiB());
  return 0;
}

// Child: runs argv as a process of its own (standard output to /dev/null) and
// prints "seconds peakKiB exitStatus". This program is small when it forks,
// so the child's peak is the command's own.
int MeasureChild(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::fopen("/dev/null", "w");
    if (null) dup2(fileno(null), 1);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  std::printf("%.4f %ld %d\n", Seconds(start), usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

// The usable cores, as taskset lists: the first, the first two, all.
std::vector<std::pair<std::string, std::string>> CoreLists() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  std::vector<std::pair<std::string, std::string>> lists;
  std::string all;
  for (size_t i = 0; i < cpus.size(); ++i) all += (i ? "," : "") + std::to_string(cpus[i]);
  lists.push_back({"1 core", std::to_string(cpus[0])});
  if (cpus.size() >= 2) lists.push_back({"2 cores", std::to_string(cpus[0]) + "," + std::to_string(cpus[1])});
  if (cpus.size() > 2) lists.push_back({std::to_string(cpus.size()) + " cores", all});
  return lists;
}

std::string Run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct TProcessFigures {
  double seconds = -1;
  double peakBytes = -1;
  std::string error;
};

// Best of rounds for a library-path child or a korvix-text process.
TProcessFigures StreamProcess(const std::string& self, const std::string& cores, const std::string& path,
                              bool program, int rounds) {
  TProcessFigures f;
  const std::string tool =
      (std::filesystem::path(self).parent_path().parent_path() / "tools" / "korvix-text").string();
  if (program && !std::filesystem::exists(tool)) {
    f.error = "korvix-text not built";
    return f;
  }
  for (int r = 0; r < (program ? rounds : 1); ++r) {
    const std::string command = "taskset -c " + cores + " " + Quote(self) +
                                (program ? " --measure " + Quote(tool) + " --raw " + Quote(path)
                                         : " --stream " + Quote(path) + " " + std::to_string(rounds));
    const std::string out = Run(command);
    double seconds = 0;
    long peak = 0;
    int status = 0;
    char message[256] = {};
    if (!program && std::sscanf(out.c_str(), "error %ld %255[^\n]", &peak, message) == 2) {
      f.error = message;
      f.peakBytes = std::max(f.peakBytes, peak * 1024.0);
      continue;
    }
    const int got = program ? std::sscanf(out.c_str(), "%lf %ld %d", &seconds, &peak, &status)
                            : std::sscanf(out.c_str(), "%lf %ld", &seconds, &peak);
    if (got < 2) {
      f.error = "no figures: " + out;
      return f;
    }
    if (program && status != 0) f.error = "exit status " + std::to_string(status);
    if (f.seconds < 0 || seconds < f.seconds) f.seconds = seconds;
    f.peakBytes = std::max(f.peakBytes, peak * 1024.0);
  }
  return f;
}

// Decoded size of the largest section stream (one-thread raw inflate).
size_t LargestDecodedSection(const TSectionStreams& sections) {
  std::vector<uint8_t> buffer;
  size_t largest = 0;
  for (const std::string& s : sections.streams)
    largest = std::max(largest, sections.compressed ? RawInflate(s, buffer) : s.size());
  return largest;
}

void StreamingReport(const char* title, const std::string& self, const std::string& path) {
  const TSectionStreams sections = ReadSectionStreams(path);
  std::vector<uint8_t> buffer;
  double inflate = 1e9;
  for (int r = 0; r < 3; ++r) {
    const auto start = Clock::now();
    for (const std::string& s : sections.streams) RawInflate(s, buffer);
    inflate = std::min(inflate, Seconds(start));
  }
  const double fileBytes = static_cast<double>(std::filesystem::file_size(path));
  const double largest = static_cast<double>(LargestDecodedSection(sections));
  const double bound = fileBytes + 3 * largest + 64.0 * 1024 * 1024;
  std::printf("%s: %zu sections, file %.1f MiB, largest decoded section %.1f MiB\n", title,
              sections.streams.size(), MiB(fileBytes), MiB(largest));
  std::printf("  one-thread raw inflate of the section streams: %.4f s\n", inflate);
  std::printf("  peak RSS bound file + 3 x largest + 64 MiB = %.1f MiB\n", MiB(bound));
  for (const auto& [name, cores] : CoreLists()) {
    for (bool program : {false, true}) {
      const TProcessFigures f = StreamProcess(self, cores, path, program, 3);
      const char* what =
          program ? "korvix-text --raw (whole process)" : "LoadHwpDocument, dropping sink (library)";
      if (f.seconds < 0) {
        std::printf("  %-8s %-38s %s\n", name.c_str(), what, f.error.c_str());
        continue;
      }
      std::printf("  %-8s %-38s %.4f s = %.2f x raw inflate, peak RSS %.1f MiB %s%s%s\n", name.c_str(), what,
                  f.seconds, f.seconds / inflate, MiB(f.peakBytes),
                  f.peakBytes <= bound ? "(within bound)" : "(ABOVE bound)", f.error.empty() ? "" : ", ",
                  f.error.c_str());
    }
  }
}

// Peak RSS of loads of deflate bombs: the library path in a child, and korvix-text.
void BombReport(const std::string& self) {
  const std::string all = CoreLists().back().second;
  std::printf(
      "deflate bombs (peak RSS of one load; targets: 64 KiB bomb <= 128 MiB, 4 MiB bomb <= 640 MiB)\n");
  for (const int64_t megabytes : {int64_t{64}, int64_t{4096}}) {
    const double target = megabytes == 64 ? 128.0 : 640.0;
    for (TBombPlace place :
         {TBombPlace::kDocInfo, TBombPlace::kSection, TBombPlace::kBehindTrailer, TBombPlace::kHwp3Body}) {
      const std::string bytes = BombDocument(place, megabytes);
      const std::string path =
          WriteTempFile(std::string("bench-bomb-") + BombPlaceName(place) + ".hwp", bytes);
      const TProcessFigures library = StreamProcess(self, all, path, false, 1);
      const TProcessFigures program = StreamProcess(self, all, path, true, 1);
      std::printf(
          "  %-20s %7.1f KiB, %5lld MiB of zeros: library %.1f MiB (%s), korvix-text %.1f MiB (%s) %s\n",
          BombPlaceName(place), bytes.size() / 1024.0, static_cast<long long>(megabytes),
          MiB(library.peakBytes), library.error.empty() ? "read" : library.error.c_str(),
          MiB(program.peakBytes), program.error.empty() ? "read" : program.error.c_str(),
          std::max(library.peakBytes, program.peakBytes) <= target * 1024 * 1024 ? "ok" : "MISSED");
      std::filesystem::remove(path);
    }
  }
}

int WriteBombs(const std::string& dir) {
  for (TBombPlace place :
       {TBombPlace::kDocInfo, TBombPlace::kSection, TBombPlace::kBehindTrailer, TBombPlace::kHwp3Body}) {
    const std::filesystem::path path =
        std::filesystem::path(dir) / (std::string(BombPlaceName(place)) + "-deflate-bomb");
    std::ofstream out(path, std::ios::binary);
    const std::string bytes = BombDocument(place, 80);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::printf("%s %zu bytes\n", path.c_str(), bytes.size());
  }
  return 0;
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
  if (argc == 4 && std::strcmp(argv[1], "--stream") == 0) return StreamChild(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "--measure") == 0) return MeasureChild(argv + 2);
  if (argc == 3 && std::strcmp(argv[1], "--write-bombs") == 0) return WriteBombs(argv[2]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (argc >= 3 && std::strcmp(argv[1], "--files") == 0) {
    // Documents kept by --keep (or any others): their figures only.
    for (int i = 2; i < argc; ++i) {
      Report(argv[i], self, argv[i], 3);
      StreamingReport(argv[i], self, argv[i]);
    }
    return 0;
  }
  const bool streamingOnly = argc == 2 && std::strcmp(argv[1], "--streaming") == 0;

  const auto buildStart = Clock::now();
  const std::string bytes = BuildLargeDocument();
  const std::string path = WriteTempFile("bench-large.hwp", bytes);
  std::printf("document %.1f MiB built and written in %.1f s\n", MiB(bytes.size()), Seconds(buildStart));
  if (argc == 2 && std::strcmp(argv[1], "--keep") == 0) {
    const std::string single = WriteTempFile("bench-single.hwp", BuildLargeDocument(1, size_t{80} << 20));
    std::printf("kept %s and %s\n", path.c_str(), single.c_str());
    return 0;
  }
  if (!streamingOnly) Report("large generated document", self, path, 3);
  StreamingReport("large generated document, streamed", self, path);
  std::filesystem::remove(path);

  {
    // One section of about 50 MB of text.
    const std::string single = WriteTempFile("bench-single.hwp", BuildLargeDocument(1, size_t{80} << 20));
    StreamingReport("single-section document, streamed", self, single);
    std::filesystem::remove(single);
  }
  BombReport(self);
  if (streamingOnly) return 0;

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
