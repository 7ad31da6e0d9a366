// Folder shapes that used to cost quadratic time: wide folders, a long
// sibling chain, storages nested 10,000 deep, and HWP 5.0 documents with tens
// of thousands of sections. Each file is generated, then timed: the document
// loads in process (best of 3), `korvix-cfb tree` as its own process (wall
// time and peak memory).
//
// Targets: 16,000 sections in 3 MiB load in <= 50 ms, also with 65,535
// declared; 65,535 sections in 13 MB <= 300 ms; `korvix-cfb tree` on 100,000
// entries (balanced and chain) <= 1 s; on 10,000-deep storages <= 1 s and
// <= 64 MiB.
//
// usage: bench_cfb_shapes [FOLDER]   (files are written there, default /tmp;
//        korvix-cfb is looked for in ../tools beside this program)
//        bench_cfb_shapes --regressions DIR   writes the small variants kept
//        in fuzz/regressions/cfb/ (free entries, deep and wide folders,
//        shared sectors) to DIR
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "support/cfb_writer.h"
#include "support/hwp5_builder.h"
#include "support/test_io.h"

using namespace korvix;
using namespace korvix::fixtures;
using namespace korvix::bench;
namespace fs = std::filesystem;

namespace {

struct TRun {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

// Runs program with args, standard output to /dev/null, from a fresh copy
// of this program (--measure), so that the peak memory reported is the
// tool's own and not this process's built files.
TRun RunTool(const std::string& self, const std::string& program, const std::vector<std::string>& args) {
  std::string command = "'" + self + "' --measure '" + program + "'";
  for (const auto& a : args) command += " '" + a + "'";
  TRun run;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%d %lf %lf", &run.status, &run.seconds, &run.peakMiB) != 3) run.status = -1;
    ::pclose(p);
  }
  return run;
}

int Measure(char** argv) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return 1;
  std::printf("%d %f %f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, Seconds(start),
              usage.ru_maxrss / 1024.0);
  return 0;
}

std::u16string Text(std::mt19937& random, size_t units) {
  std::u16string out;
  for (size_t i = 0; i < units; ++i) out += static_cast<char16_t>(0xAC00 + random() % 2000);
  return out;
}

// Sections 0 ... present-1, one paragraph each of `units` characters;
// DocInfo declares `declared` sections.
std::string ManySections(int declared, int present, size_t units) {
  std::mt19937 random(7);
  THwp5Document document;
  document.flags = kHwpFlagCompressed;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(declared));
  for (int s = 0; s < present; ++s) document.sections[s] = HwpParagraph(Text(random, units));
  return BuildHwp5(document);
}

void TimeLoad(const char* label, const fs::path& path, double target) {
  double best = 1e9;
  size_t units = 0;
  for (int r = 0; r < 3; ++r) {
    std::u16string text;
    const auto start = Clock::now();
    LoadHwpText(path.string(), text);
    best = std::min(best, Seconds(start));
    units = text.size();
  }
  std::printf("%-44s %7.2f MiB  LoadHwpText %8.1f ms (target %4.0f ms)  %zu text units\n", label,
              MiB(static_cast<double>(fs::file_size(path))), best * 1e3, target * 1e3, units);
}

void TimeTree(const char* label, const std::string& self, const std::string& tool, const fs::path& path) {
  TRun best;
  best.seconds = 1e9;
  for (int r = 0; r < 3; ++r) {
    const TRun run = RunTool(self, tool, {"tree", path.string()});
    if (run.seconds < best.seconds) best = run;
  }
  std::printf("%-44s %7.2f MiB  korvix-cfb tree %6.3f s, peak %6.1f MiB, exit %d\n", label,
              MiB(static_cast<double>(fs::file_size(path))), best.seconds, best.peakMiB, best.status);
}

}  // namespace

// The small variants of the shapes, for the fuzz regression set.
int WriteRegressions(const fs::path& dir) {
  CfbOptions freeOptions;
  freeOptions.freeEntries = {1, 4};
  WriteFileBytes(dir / "free-entries-between-live-entries",
                 BuildCfb({{"FileHeader", PatternBytes(256, 1)},
                           {"BodyText/Section0", PatternBytes(300, 2)},
                           {"BodyText/Section1", PatternBytes(5000, 3)},
                           {"DocInfo", PatternBytes(100, 4)}},
                          freeOptions));
  WriteFileBytes(dir / "storages-nested-300-deep", BuildDeepStorages(300));
  WriteFileBytes(dir / "wide-folder-one-sibling-chain", BuildWideFolder(1000, CfbTreeShape::kChain));
  // Two regular streams whose chains meet: a write to one would change the other.
  CfbImage shared = BuildCfbImage({{"A", PatternBytes(5000, 5)}, {"B", PatternBytes(5000, 6)}});
  shared.PatchU32(shared.FatEntryOffset(shared.entries.at("A").chain[4]), shared.entries.at("B").chain[2]);
  WriteFileBytes(dir / "two-streams-share-sectors", shared.bytes);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure") return Measure(argv + 2);
  if (argc == 3 && std::string(argv[1]) == "--regressions") return WriteRegressions(argv[2]);
  if (argc > 1 && std::string(argv[1]).starts_with("-")) {
    std::fprintf(stderr, "usage: bench_cfb_shapes [FOLDER] | --regressions DIR\n");
    return 2;
  }
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string tool = (self.parent_path().parent_path() / "tools" / "korvix-cfb").string();
  const bool haveTool = fs::exists(tool);
  if (!haveTool) std::printf("%s not found: tree timings skipped\n", tool.c_str());

  struct TShape {
    const char* name;
    std::string (*build)();
    bool load;  // an HWP 5.0 document
    double target;
  };
  const TShape shapes[] = {
      {"16,000 sections", [] { return ManySections(16000, 16000, 8); }, true, 0.050},
      {"65,535 declared, 16,000 present", [] { return ManySections(65535, 16000, 8); }, true, 0.050},
      {"65,535 sections", [] { return ManySections(65535, 65535, 8); }, true, 0.300},
      {"100,000 entries, balanced tree", [] { return BuildWideFolder(100000, CfbTreeShape::kBalanced); },
       false, 1.0},
      {"100,000 entries, one sibling chain", [] { return BuildWideFolder(100000, CfbTreeShape::kChain); },
       false, 1.0},
      {"storages 10,000 deep", [] { return BuildDeepStorages(10000); }, false, 1.0},
  };
  int n = 0;
  for (const TShape& shape : shapes) {
    const auto start = Clock::now();
    const std::string bytes = shape.build();
    const fs::path path = folder / ("bench-cfb-shape-" + std::to_string(n++) + ".bin");
    WriteFileBytes(path, bytes);
    std::printf("%s: built in %.1f s\n", shape.name, Seconds(start));
    if (shape.load) TimeLoad(shape.name, path, shape.target);
    if (haveTool) TimeTree(shape.name, self.string(), tool, path);
    fs::remove(path);
  }
  return 0;
}
