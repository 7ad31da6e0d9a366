// The structure outputs against the text path, whole korvix-text processes:
//
//   bench_json [HWP5_FILE HWPX_FILE]
//
// Without files it has bench_hwp5 --keep and bench_hwpx (beside this program)
// write their big generated documents (and removes them after). For each
// document it runs `korvix-text --raw FILE` and `korvix-text --to KIND FILE`
// for json, md and html (output to /dev/null), on all usable cores
// and pinned to one, and prints the best time of 5 runs and the peak RSS.
//
// Targets: --to json (md, html) <= 1.3 x --raw in time, peak RSS within 10 %
// of --raw's (the outputs stream as the events arrive).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"

namespace fs = std::filesystem;
using namespace korvix::bench;

namespace {

struct TRun {
  double seconds = -1;
  double peakBytes = -1;
  int status = -1;
};

// Runs argv (standard output and error to /dev/null) pinned to
// cpu (or not, for -1): its time, peak RSS and exit status.
TRun RunOnce(const std::vector<std::string>& argv, int cpu) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    FILE* null = std::fopen("/dev/null", "w");
    if (null) {
      dup2(fileno(null), 1);
      dup2(fileno(null), 2);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  TRun run;
  run.seconds = Seconds(start);
  run.peakBytes = usage.ru_maxrss * 1024.0;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TRun Best(const std::vector<std::string>& argv, int cpu, int rounds) {
  TRun best;
  for (int r = 0; r < rounds; ++r) {
    const TRun run = RunOnce(argv, cpu);
    if (best.seconds < 0 || run.seconds < best.seconds) best.seconds = run.seconds;
    best.peakBytes = std::max(best.peakBytes, run.peakBytes);
    best.status = run.status;
  }
  return best;
}

std::string Output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

void Report(const std::string& tool, const std::string& path) {
  std::printf("%s: %.1f MiB\n", path.c_str(), MiB(static_cast<double>(fs::file_size(path))));
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
  for (const int cpu : {-1, first}) {
    const TRun raw = Best({tool, "--raw", path}, cpu, 5);
    std::printf("  %-9s --raw        %8.3f s  peak RSS %7.1f MiB%s\n", cpu < 0 ? "all cores" : "1 core",
                raw.seconds, MiB(raw.peakBytes), raw.status == 0 ? "" : "  (failed)");
    for (const char* kind : {"json", "md", "html"}) {
      const TRun run = Best({tool, "--to", kind, path}, cpu, 5);
      if (run.status != 0) {
        std::printf("            --to %-7s (failed: exit status %d)\n", kind, run.status);
        continue;
      }
      const double time = run.seconds / raw.seconds;
      const double memory = run.peakBytes / raw.peakBytes;
      std::printf(
          "            --to %-7s %8.3f s  peak RSS %7.1f MiB  = %.2f x time (%s), %.2f x memory (%s)\n", kind,
          run.seconds, MiB(run.peakBytes), time, time <= 1.3 ? "ok" : "MISSED", memory,
          memory <= 1.1 ? "ok" : "MISSED");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string tool = (self.parent_path().parent_path() / "tools" / "korvix-text").string();
  if (!fs::exists(tool)) {
    std::fprintf(stderr, "korvix-text not built (%s)\n", tool.c_str());
    return 1;
  }
  std::vector<std::string> documents;
  std::vector<std::string> made;
  if (argc == 3) {
    documents = {argv[1], argv[2]};
  } else {
    // bench_hwp5 --keep prints "kept LARGE and SINGLE".
    const std::string kept = Output("'" + (self.parent_path() / "bench_hwp5").string() + "' --keep");
    const size_t at = kept.find("kept ");
    const size_t and_ = kept.find(" and ", at);
    if (at == std::string::npos || and_ == std::string::npos) {
      std::fprintf(stderr, "bench_hwp5 --keep gave no documents:\n%s", kept.c_str());
      return 1;
    }
    made.push_back(kept.substr(at + 5, and_ - at - 5));
    made.push_back(kept.substr(and_ + 5, kept.find('\n', and_) - and_ - 5));
    const std::string hwpx =
        (fs::temp_directory_path() / ("bench-json-" + std::to_string(getpid()) + ".hwpx")).string();
    Output("'" + (self.parent_path() / "bench_hwpx").string() + "' 112 '" + hwpx + "'");
    made.push_back(hwpx);
    documents = made;
  }
  for (const std::string& path : documents) {
    if (!fs::exists(path)) {
      std::fprintf(stderr, "%s: no such file\n", path.c_str());
      continue;
    }
    Report(tool, path);
  }
  for (const std::string& path : made) fs::remove(path);
  return 0;
}
