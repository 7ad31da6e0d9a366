// Timing and memory readings shared by the benchmark programs.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

namespace korvix::bench {

using Clock = std::chrono::steady_clock;

// Seconds since start.
inline double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double MiB(double bytes) { return bytes / (1024.0 * 1024.0); }

// Peak resident set (VmHWM) of this process, in KiB; -1 when unknown.
inline long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace korvix::bench
