// HWP 3.0 text extraction against plain zlib raw inflate of the same body.
//
//   bench_hwp3 [MEGABYTES]     (decoded body size, default 110)
//
// Builds a compressed HWP 3.0 document in memory (Hangul, hanja, symbols,
// tables, text boxes), writes it to a temporary file, and reports the MB/s of
// LoadHwpText and of one bulk raw inflate of the body, their ratio, and the
// peak resident memory of a process that only runs LoadHwpText; then the same
// for LoadHwpDocument into a sink that drops the text as it comes, whose
// memory must not grow with the text, and for the structure events into a
// sink that drops them.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"

namespace {

using namespace korvix::fixtures;
using namespace korvix::bench;

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// Child mode: load the file a few times, print the best time, the text
// length and the peak RSS.
int LoadMode(const std::string& path) {
  double best = 1e9;
  size_t units = 0;
  for (int run = 0; run < 3; ++run) {
    std::u16string text;
    const auto start = Clock::now();
    korvix::LoadHwpText(path, text);
    best = std::min(best, Seconds(start));
    units = text.size();
  }
  std::printf("%.6f %zu %.1f\n", best, units, PeakRssMb());
  return 0;
}

// Counts the text it is handed and drops it.
class TDropSink : public korvix::TTextSink {
 public:
  void Append(const char16_t*, size_t count) override { units += count; }
  size_t units = 0;
};

// Child mode: the same through a dropping sink.
int StreamMode(const std::string& path) {
  double best = 1e9;
  size_t units = 0;
  for (int run = 0; run < 3; ++run) {
    TDropSink sink;
    const auto start = Clock::now();
    korvix::LoadHwpDocument(path, sink);
    best = std::min(best, Seconds(start));
    units = sink.units;
  }
  std::printf("%.6f %zu %.1f\n", best, units, PeakRssMb());
  return 0;
}

// Counts the structure events' text and drops it.
class TDropEvents : public korvix::TDocumentSink {
 public:
  void Text(const char16_t*, size_t count) override { units += count; }
  size_t units = 0;
};

// Child mode: the structure events into a sink that drops them.
int EventsMode(const std::string& path) {
  double best = 1e9;
  size_t units = 0;
  for (int run = 0; run < 3; ++run) {
    TDropEvents sink;
    const auto start = Clock::now();
    korvix::LoadHwpDocument(path, sink);
    best = std::min(best, Seconds(start));
    units = sink.units;
  }
  std::printf("%.6f %zu %.1f\n", best, units, PeakRssMb());
  return 0;
}

// A small deterministic generator, so that every run measures the same document.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// Words of a made-up text: Hangul syllables in Johab form, hanja, symbols,
// Latin letters and digits, so that the body compresses about as well as a
// real document's (3 to 5 to 1).
std::vector<std::vector<uint16_t>> Vocabulary(Random& random) {
  std::vector<std::vector<uint16_t>> words;
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint16_t> w;
    const uint32_t kind = random.Below(10);
    const uint32_t length = 1 + random.Below(4);
    for (uint32_t k = 0; k < length; ++k) {
      if (kind < 7) {
        w.push_back(Hwp3Code(static_cast<char16_t>(0xAC00 + random.Below(11172))));
      } else if (kind < 8) {
        w.push_back(static_cast<uint16_t>(0x4000 + random.Below(4888)));
      } else if (kind < 9) {
        w.push_back(static_cast<uint16_t>(0x3402 + random.Below(165)));
      } else {
        for (uint32_t j = 0; j < 2 + random.Below(6); ++j)
          w.push_back(static_cast<uint16_t>('a' + random.Below(26)));
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<Hwp3Element> Sentence(Random& random, const std::vector<std::vector<uint16_t>>& words,
                                  int positions) {
  std::vector<Hwp3Element> out;
  while (static_cast<int>(out.size()) < positions) {
    for (uint16_t c : words[random.Below(static_cast<uint32_t>(words.size()))]) out.push_back(Hwp3Char(c));
    const uint32_t after = random.Below(20);
    out.push_back(after == 0 ? Hwp3Control(9) : Hwp3Char(after == 1 ? '.' : (after == 2 ? ',' : ' ')));
  }
  return out;
}

std::string BuildBody(size_t targetBytes, size_t& paragraphs) {
  Random random;
  const auto words = Vocabulary(random);
  std::string body;
  body.reserve(targetBytes + (1 << 20));
  AppendHwp3Tables(body, {10, 10, 10, 10, 10, 10, 10}, 20);
  paragraphs = 0;
  while (body.size() < targetBytes) {
    Hwp3Paragraph p;
    if (paragraphs % 25 == 24) {
      // A table of 2 to 9 cells and a text box inside the paragraph.
      std::vector<Hwp3List> cells;
      const uint32_t count = 2 + random.Below(8);
      for (uint32_t c = 0; c < count; ++c) {
        cells.push_back({Hwp3Para(Sentence(random, words, 5 + static_cast<int>(random.Below(40))))});
      }
      p.elements = Sentence(random, words, 10);
      p.elements.push_back(Hwp3Table(std::move(cells), {Hwp3Para(Sentence(random, words, 10))}));
      p.elements.push_back(Hwp3WithList(15, {Hwp3Para(Sentence(random, words, 30))}));
      for (auto& e : Sentence(random, words, 10)) p.elements.push_back(std::move(e));
    } else {
      p.elements = Sentence(random, words, 20 + static_cast<int>(random.Below(400)));
    }
    p.elements.push_back(Hwp3Control(13));
    p.sameShape = random.Below(4) != 0;
    p.lineCount = static_cast<uint16_t>(1 + p.elements.size() / 40);
    p.charShapes = random.Below(30) == 0;
    AppendHwp3Paragraph(body, p);
    ++paragraphs;
  }
  AppendHwp3ListEnd(body);
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--load") return LoadMode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--stream") return StreamMode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--events") return EventsMode(argv[2]);
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 110;

  size_t paragraphs = 0;
  const std::string body = BuildBody(megabytes << 20, paragraphs);
  Hwp3Document doc;
  doc.compressed = true;
  const std::string file = Hwp3File(doc, body);
  const size_t bodyOffset = Hwp3BodyOffset(doc);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("bench_hwp3-" + std::to_string(getpid()) + ".hwp")).string();
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));

  // Plain zlib: one raw inflate of the compressed body, into a freshly
  // allocated buffer (what decoding the body costs) and into a buffer whose
  // pages are already mapped (the decoder alone).
  auto inflateBody = [&](uint8_t* out) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + bodyOffset));
    z.avail_in = static_cast<uInt>(file.size() - bodyOffset);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(body.size());
    const int status = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return status == Z_STREAM_END && z.total_out == body.size();
  };
  double zlibFresh = 1e9, zlibMapped = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    auto out = std::make_unique_for_overwrite<uint8_t[]>(body.size());
    const bool ok = inflateBody(out.get());
    zlibFresh = std::min(zlibFresh, Seconds(start));
    if (!ok || std::memcmp(out.get(), body.data(), body.size()) != 0) {
      std::fprintf(stderr, "zlib baseline failed\n");
      return 1;
    }
  }
  {
    std::vector<uint8_t> out(body.size());
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      inflateBody(out.data());
      zlibMapped = std::min(zlibMapped, Seconds(start));
    }
  }

  // LoadHwpText in a fresh process, so that its peak memory is its own.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --load '" + path + "'";
  FILE* child = popen(command.c_str(), "r");
  double loadBest = 0, peakMb = 0;
  size_t units = 0;
  const int fields = child ? std::fscanf(child, "%lf %zu %lf", &loadBest, &units, &peakMb) : 0;
  if (child) pclose(child);
  const std::string streamCommand = "'" + self + "' --stream '" + path + "'";
  FILE* streamChild = popen(streamCommand.c_str(), "r");
  double streamBest = 0, streamPeakMb = 0;
  size_t streamUnits = 0;
  const int streamFields =
      streamChild ? std::fscanf(streamChild, "%lf %zu %lf", &streamBest, &streamUnits, &streamPeakMb) : 0;
  if (streamChild) pclose(streamChild);
  const std::string eventsCommand = "'" + self + "' --events '" + path + "'";
  FILE* eventsChild = popen(eventsCommand.c_str(), "r");
  double eventsBest = 0, eventsPeakMb = 0;
  size_t eventsUnits = 0;
  const int eventsFields =
      eventsChild ? std::fscanf(eventsChild, "%lf %zu %lf", &eventsBest, &eventsUnits, &eventsPeakMb) : 0;
  if (eventsChild) pclose(eventsChild);
  if (std::getenv("BENCH_HWP3_KEEP") != nullptr) {
    std::printf("kept %s\n", path.c_str());
  } else {
    std::filesystem::remove(path);
  }
  if (fields != 3) {
    std::fprintf(stderr, "load run failed\n");
    return 1;
  }

  const double bodyMb = static_cast<double>(body.size()) / (1 << 20);
  const double ratio = loadBest / zlibFresh;
  std::printf("decoded body       %.1f MB (%zu paragraphs), compressed %.1f MB\n", bodyMb, paragraphs,
              static_cast<double>(file.size() - bodyOffset) / (1 << 20));
  std::printf("text               %.1f M code units\n", static_cast<double>(units) / 1e6);
  std::printf("zlib raw inflate   %.3f s  %.0f MB/s (into fresh memory)\n", zlibFresh, bodyMb / zlibFresh);
  std::printf("zlib raw inflate   %.3f s  %.0f MB/s (into mapped memory; ratio %.2f)\n", zlibMapped,
              bodyMb / zlibMapped, loadBest / zlibMapped);
  std::printf("LoadHwpText        %.3f s  %.0f MB/s\n", loadBest, bodyMb / loadBest);
  std::printf("ratio              %.2f (target <= 1.30)\n", ratio);
  std::printf("peak RSS of load   %.1f MB = %.2f x body (target <= 3.00)\n", peakMb, peakMb / bodyMb);
  if (streamFields == 3) {
    std::printf("streamed to a sink %.3f s  ratio %.2f, peak RSS %.1f MB (text %.1f MB not held)%s\n",
                streamBest, streamBest / zlibFresh, streamPeakMb,
                2.0 * static_cast<double>(streamUnits) / (1 << 20),
                streamUnits == units ? "" : " UNITS DIFFER");
  }
  if (eventsFields == 3) {
    std::printf("structure events   %.3f s  ratio %.2f, peak RSS %.1f MB (%.1f M text units)\n", eventsBest,
                eventsBest / zlibFresh, eventsPeakMb, static_cast<double>(eventsUnits) / 1e6);
  }
  return 0;
}
