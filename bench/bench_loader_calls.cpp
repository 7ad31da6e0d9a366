// Times single LoadHwpText calls on one document, the C++ baseline that
// bench/bench_python.py sets the Python module's per-call time against.
//
// usage: bench_loader_calls FILE [CALLS]   prints "CALLS MEDIAN_SECONDS BEST_SECONDS"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "hwp/uhwpfile.h"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_loader_calls FILE [CALLS]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
  std::vector<double> times;
  try {
    std::u16string warm;
    korvix::LoadHwpText(file, warm);  // the page cache and the tables
    for (int i = 0; i < calls; ++i) {
      // A fresh string per call, as a caller reading one document after
      // another has (the Python call also returns a new text each time).
      std::u16string text;
      const auto t0 = Clock::now();
      korvix::LoadHwpText(file, text);
      times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_loader_calls: %s: %s\n", file.c_str(), e.what());
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("%d %.9f %.9f\n", calls, times[times.size() / 2], times.front());
  return 0;
}
