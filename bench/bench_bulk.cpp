// Bulk extraction with korvix-text: one worker against all usable cores on
// 2,000 copies of corpus documents, and the peak memory of a run over 100,000
// inputs read from --files-from.
//
//   bench_bulk [--tool PATH] [--corpus DIR] [--docs N] [--inputs N]
//
// The tool defaults to ../tools/korvix-text beside this program's folder.
// Targets: speed-up of -j N over -j 1 at least 0.6 x N (N the usable cores, at
// most 16); peak RSS of the 100,000-input run at most 64 MiB + N x the largest
// single document's need (its run's peak RSS above that of an empty document).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs argv with stdin from /dev/null and stdout, stderr to the given files.
Outcome RunTool(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.maxRssKiB = usage.ru_maxrss;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
    if (fa.gcount() == 0) return true;
  }
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool =
      (fs::canonical("/proc/self/exe").parent_path().parent_path() / "tools" / "korvix-text").string();
  fs::path corpus = KORVIX_CORPUS_DIR;
  size_t docs = 2000, inputs = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--tool") tool = argv[i + 1];
    if (a == "--corpus") corpus = argv[i + 1];
    if (a == "--docs") docs = std::strtoul(argv[i + 1], nullptr, 10);
    if (a == "--inputs") inputs = std::strtoul(argv[i + 1], nullptr, 10);
  }
  // The corpus documents that read (those with an expected text), all sizes.
  std::vector<fs::path> sources;
  for (const char* folder : {"hwp3", "hwp5", "hwpx"}) {
    if (!fs::is_directory(corpus / folder)) continue;
    for (const auto& e : fs::directory_iterator(corpus / folder)) {
      const std::string name = e.path().filename().string();
      if (name.find(".expected") != std::string::npos || name.ends_with(".streams") || name.ends_with(".tsv"))
        continue;
      if (fs::exists(e.path().string() + ".expected.txt")) sources.push_back(e.path());
    }
  }
  if (sources.empty()) {
    std::fprintf(stderr, "bench_bulk: no documents in %s\n", corpus.c_str());
    return 1;
  }
  std::sort(sources.begin(), sources.end());

  char dirTemplate[] = "/tmp/korvix-bench-bulk-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const fs::path dir = dirTemplate;
  fs::create_directories(dir / "docs");
  uintmax_t bytes = 0;
  std::vector<std::string> copies;
  for (size_t i = 0; i < docs; ++i) {
    const fs::path& src = sources[i % sources.size()];
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%05zu-", i);
    const fs::path copy = dir / "docs" / (prefix + src.filename().string());
    fs::copy_file(src, copy);
    bytes += fs::file_size(copy);
    copies.push_back(copy.string());
  }
  {
    std::ofstream list(dir / "list.txt", std::ios::binary);
    for (const std::string& c : copies) list << c << '\n';
    std::ofstream big(dir / "big-list.txt", std::ios::binary);
    for (size_t i = 0; i < inputs; ++i) big << copies[i % copies.size()] << '\n';
  }
  const unsigned cores = UsableCores();
  const std::string n = std::to_string(cores);
  const std::string out1 = (dir / "out1").string(), outN = (dir / "outN").string(),
                    err = (dir / "err").string();
  const std::string list = (dir / "list.txt").string();
  std::printf("bench_bulk: %zu documents (%zu distinct, %.1f MB), %u usable cores\n", docs, sources.size(),
              static_cast<double>(bytes) / 1e6, cores);

  RunTool({tool, "--jsonl", "--no-progress", "-j", n, "--files-from", list}, outN, err);  // warm the cache
  const Outcome one = RunTool({tool, "--jsonl", "--no-progress", "-j", "1", "--files-from", list}, out1, err);
  const Outcome all = RunTool({tool, "--jsonl", "--no-progress", "-j", n, "--files-from", list}, outN, err);
  const double speedup = one.seconds / all.seconds;
  const double target = 0.6 * std::min(cores, 16u);
  std::printf("  -j 1:  %.3f s (%.0f docs/s)\n", one.seconds, static_cast<double>(docs) / one.seconds);
  std::printf("  -j %u: %.3f s (%.0f docs/s)\n", cores, all.seconds, static_cast<double>(docs) / all.seconds);
  std::printf("  speed-up %.2f (target >= %.1f): %s; output identical: %s (%ju bytes)\n", speedup, target,
              speedup >= target ? "met" : "NOT met", SameBytes(out1, outN) ? "yes" : "NO",
              static_cast<uintmax_t>(fs::file_size(out1)));

  // Memory: every distinct document alone, then the long list.
  const fs::path emptyDoc = corpus / "hwp3" / "java-hwp__empty-v3.hwp";
  long base = 0, need = 0;
  std::string largest;
  if (fs::exists(emptyDoc)) base = RunTool({tool, "-j", "1", emptyDoc.string()}, "/dev/null", err).maxRssKiB;
  for (const fs::path& src : sources) {
    const long rss = RunTool({tool, "--jsonl", "-j", "1", src.string()}, "/dev/null", err).maxRssKiB - base;
    if (rss > need) need = rss, largest = src.filename().string();
  }
  const Outcome many =
      RunTool({tool, "--jsonl", "--no-progress", "-j", n, "--files-from", (dir / "big-list.txt").string()},
              "/dev/null", err);
  const double bound = 64.0 + cores * need / 1024.0;
  std::printf("  largest single-document need: %.1f MiB (%s; empty run %.1f MiB)\n", need / 1024.0,
              largest.c_str(), base / 1024.0);
  std::printf("  %zu inputs, -j %u: %.2f s, peak RSS %.1f MiB (bound %.1f MiB): %s\n", inputs, cores,
              many.seconds, many.maxRssKiB / 1024.0, bound,
              many.maxRssKiB / 1024.0 <= bound ? "met" : "NOT met");
  fs::remove_all(dir);
  return 0;
}
