// XML parse speed of the package parts: the scanner against expat.
//   bench_xml [FILE.hwpx]   (default /tmp/korvix-bench.hwpx, written by bench_hwpx)
// Reads the package's section parts into memory, then times, best of five:
// inflating their stored data again (zlib, the limit a reader works against),
// expat over the XML with counting handlers, and the scanner with the same
// handlers. Prints MiB/s and each figure as a ratio of the inflate time.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/stream.h"
#include "bench_common.h"
#include "hwp/uhwpfile_xmlscan.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"

using namespace korvix;
using namespace korvix::bench;

namespace {

struct TCounting final : TXmlHandler {
  size_t elements = 0, attributes = 0, text = 0;
  void Start(const char*, const char** a) override {
    ++elements;
    for (size_t i = 0; a[i]; i += 2) ++attributes;
  }
  void End() override {}
  void Text(const char*, int n) override { text += static_cast<size_t>(n); }
};

template <typename F>
double Best(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, Seconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/korvix-bench.hwpx";
  TFileStream file(path, TFileMode::OpenRead);
  TVirtualLayer_ZIP layer(&file);
  if (!layer.Initialize()) {
    std::fprintf(stderr, "bench_xml: %s is not a package (run bench_hwpx first)\n", path.c_str());
    return 2;
  }
  std::vector<std::string> parts;
  const auto list = layer.FindList("/Contents/", "*");
  for (size_t i = 0; i < list->Count(); ++i) {
    const std::string name = (*list)[i].Name;
    if (name.rfind("section", 0) != 0) continue;
    auto stream = layer.CreateStream("/Contents/" + name, kOpenRead);
    std::string xml(static_cast<size_t>(stream->GetSize()), '\0');
    stream->ReadBuffer(xml.data(), static_cast<int32_t>(xml.size()));
    parts.push_back(std::move(xml));
  }
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // The parts deflated again at the level packages use, to time inflate alone.
  std::vector<std::vector<unsigned char>> deflated;
  for (const auto& p : parts) {
    uLongf size = compressBound(static_cast<uLong>(p.size()));
    std::vector<unsigned char> out(size);
    compress2(out.data(), &size, reinterpret_cast<const Bytef*>(p.data()), static_cast<uLong>(p.size()), 6);
    out.resize(size);
    deflated.push_back(std::move(out));
  }
  std::string scratch(size_t{1} << 20, '\0');
  const double inflated = Best([&] {
    for (const auto& d : deflated) {
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<Bytef*>(d.data());
      z.avail_in = static_cast<uInt>(d.size());
      int rc = Z_OK;
      while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(scratch.data());
        z.avail_out = static_cast<uInt>(scratch.size());
        rc = inflate(&z, Z_NO_FLUSH);
      }
      inflateEnd(&z);
    }
  });
  TCounting a, b;
  const double expat = Best([&] {
    a = {};
    for (const auto& p : parts) {
      TMemoryStream stream(p);
      TXmlParser parser(a);
      parser.Parse(stream);
    }
  });
  bool declined = false;
  const double scanner = Best([&] {
    b = {};
    for (const auto& p : parts) {
      TXmlScanner scan(b);
      for (size_t at = 0; at < p.size(); at += 65536)
        declined |= !scan.Feed(p.data() + at, std::min<size_t>(65536, p.size() - at), false);
      declined |= !scan.Feed(nullptr, 0, true);
    }
  });
  std::printf("%zu section parts, %.1f MiB of XML; %zu elements, %zu attributes, %zu text bytes\n",
              parts.size(), MiB(static_cast<double>(total)), a.elements, a.attributes, a.text);
  if (declined || a.elements != b.elements || a.attributes != b.attributes || a.text != b.text)
    std::printf("scanner and expat DIFFER (declined: %d)\n", declined ? 1 : 0);
  const auto row = [&](const char* what, double s) {
    std::printf("%-28s %7.3f s  %7.0f MiB/s  %5.2fx inflate\n", what, s, MiB(static_cast<double>(total)) / s,
                s / inflated);
  };
  row("inflate (zlib, one thread)", inflated);
  row("expat", expat);
  row("scanner", scanner);
  return 0;
}
