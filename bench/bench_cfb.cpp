// Reads every stream of a large compound file (over 200 MB in streams of
// mixed sizes, built by the test writer) through TVirtualLayer_OLE and
// compares the time with reading the same file with plain read().
// Target: the layer takes at most 1.5 times the plain read time.
//
// usage: bench_cfb [FOLDER]   (the container is written there, default /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/stream.h"
#include "bench_common.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/cfb_writer.h"

using namespace korvix;
using namespace korvix::bench;

namespace {

constexpr size_t kChunk = 1 << 20;

uint64_t PlainRead(const std::string& path, double& seconds) {
  const auto t0 = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> buf(kChunk);
  uint64_t total = 0, sum = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    total += static_cast<uint64_t>(n);
    sum += static_cast<unsigned char>(buf[0]);
  }
  ::close(fd);
  seconds = Seconds(t0);
  return total + (sum & 0);
}

uint64_t LayerRead(const std::string& path, const std::vector<std::string>& streams, double& seconds) {
  const auto t0 = Clock::now();
  TFileStream file(path, TFileMode::OpenRead);
  TVirtualLayer_OLE layer(&file);
  layer.Initialize();
  std::vector<char> buf(kChunk);
  uint64_t total = 0, sum = 0;
  for (const std::string& name : streams) {
    auto s = layer.CreateStream(name, kOpenRead);
    if (!s) continue;
    for (int32_t n; (n = s->Read(buf.data(), static_cast<int32_t>(buf.size()))) > 0;) {
      total += static_cast<uint64_t>(n);
      sum += static_cast<unsigned char>(buf[0]);
    }
  }
  seconds = Seconds(t0);
  return total + (sum & 0);
}

void Run(const std::string& folder, bool scrambled) {
  // Mixed sizes: mini-stream residents, a few sectors, hundreds of KB, MBs.
  const size_t sizes[] = {100, 3000, 5000, 70000, 700000, 4500000};
  std::vector<fixtures::CfbStream> streams;
  std::vector<std::string> names;
  uint64_t bytes = 0;
  for (size_t i = 0; bytes < 210u * 1000 * 1000; ++i) {
    const size_t size = sizes[i % std::size(sizes)];
    names.push_back("/Storage" + std::to_string(i % 7) + "/Stream" + std::to_string(i));
    streams.push_back({names.back().substr(1), fixtures::PatternBytes(size, static_cast<uint32_t>(i))});
    bytes += size;
  }
  const std::string path = folder + "/korvix-bench.cfb";
  {
    fixtures::CfbOptions options;
    options.shuffleSectors = scrambled;
    const std::string image = fixtures::BuildCfb(streams, options);
    streams.clear();
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  double plain = 1e9, layered = 1e9, t = 0;
  uint64_t fileBytes = PlainRead(path, t);  // warms the page cache
  uint64_t got = 0;
  for (int round = 0; round < 5; ++round) {
    PlainRead(path, t);
    plain = std::min(plain, t);
    got = LayerRead(path, names, t);
    layered = std::min(layered, t);
  }
  std::printf("%s sectors: %zu streams, %.1f MB in streams, file %.1f MB\n",
              scrambled ? "scrambled" : "in-order", names.size(), got / 1e6, fileBytes / 1e6);
  std::printf("  plain read(): %.3f s, %.0f MB/s\n", plain, fileBytes / 1e6 / plain);
  std::printf("  layer       : %.3f s, %.0f MB/s\n", layered, got / 1e6 / layered);
  std::printf("  layer / plain time: %.2fx (target <= 1.5x)%s\n", layered / plain,
              got == bytes ? "" : "  BYTES DIFFER");
  if (!std::getenv("KORVIX_BENCH_KEEP")) std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  Run(folder, false);
  if (argc <= 2) Run(folder, true);
  return 0;
}
