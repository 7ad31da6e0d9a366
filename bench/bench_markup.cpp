// The Markdown and HTML outputs against the raw text, on large generated
// documents (or the files named), each load in a fresh process:
//
//   bench_markup [FILE...]
//   bench_markup --keep     (writes the generated documents, keeps them, prints their paths)
//
// The generated documents: HWP 5.0 (six sections of 32 MiB of records,
// tables every few paragraphs), HWPX (four sections of 24 MiB of XML), and
// the HWP 5.0 one again with every other word calling for an escape.
// For each document: `korvix-text --raw` (the text path, whole process), and
// in this program's own children the loader's structure events rendered as
// text, Markdown and HTML into /dev/null; `korvix-text --to md` and `--to
// html` too once korvix-text has them. Best of three, peak RSS of each.
// Targets: Markdown and HTML <= 1.3x the raw text's time, peak memory within
// 10 % of it. Also shown: the processor time (user + system), which other
// load on the machine disturbs less than the elapsed time, and the same on
// one core.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/utf.h"
#include "bench_common.h"
#include "hwp/uhwpfile.h"
#include "render/render.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/test_io.h"

using namespace korvix;
using namespace korvix::fixtures;
using namespace korvix::bench;

namespace {

// Paragraph text from a vocabulary of Hangul and Latin words (the one the
// other benchmarks' large documents use), or one where every other word holds
// something both outputs escape.
std::u16string RandomText(std::mt19937& random, size_t units, bool markup) {
  static const char16_t* const kPlain[] = {u"한글",  u"문서", u"파일",     u"형식",    u"텍스트",
                                           u"추출",  u"the",  u"document", u"section", u"paragraph",
                                           u"table", u"cell", u"2026",     u"보고서",  u"계획",
                                           u"예산",  u"결과", u"검토",     u"korvix",  u"(주)"};
  static const char16_t* const kMarkup[] = {u"문서",   u"한글", u"2024.",      u"1)",    u"*주의*",
                                            u"<참고>", u"A&B",  u"http://x.y", u"10:30", u"예산",
                                            u"결과",   u"#3",   u"a_b",        u"[1]"};
  std::u16string text;
  while (text.size() < units) {
    text += markup ? kMarkup[random() % std::size(kMarkup)] : kPlain[random() % std::size(kPlain)];
    const unsigned r = random() % 40;
    text.push_back(r == 0 ? u'\t' : r == 1 ? u'\n' : r == 2 ? u',' : u' ');
  }
  return text;
}

std::string BuildHwp5Document(int sections, size_t sectionBytes, bool markup = false) {
  std::mt19937 random(42);
  THwp5Document document;
  document.flags = kHwpFlagCompressed;
  document.docInfo = HwpDocInfo(static_cast<uint16_t>(sections));
  for (int s = 0; s < sections; ++s) {
    std::string records;
    while (records.size() < sectionBytes) {
      if (random() % 8 == 0) {
        std::vector<std::u16string> cells;
        for (int c = 0; c < 6; ++c) cells.push_back(RandomText(random, 20 + random() % 80, markup));
        records += HwpTableParagraph(cells, 0);
      } else {
        records += HwpParagraph(RandomText(random, 40 + random() % 600, markup), 0);
      }
    }
    document.sections[s] = std::move(records);
  }
  return BuildHwp5(document);
}

std::string BuildHwpxDocument(int sections, size_t sectionBytes) {
  std::mt19937 random(7);
  THwpxPackage package;
  for (int s = 0; s < sections; ++s) {
    std::string body;
    while (body.size() < sectionBytes) {
      std::string text;
      for (const char c : Utf16ToUtf8(RandomText(random, 40 + random() % 600, false))) {
        if (c == '<') {
          text += "&lt;";
        } else if (c == '&') {
          text += "&amp;";
        } else if (c != '\n') {
          text += c;
        }
      }
      body += HwpxPara(text);
    }
    package.sections.push_back(HwpxSection(body));
  }
  return BuildHwpx(package);
}

class TFdSink final : public TByteSink {
 public:
  void Write(const char* data, size_t size) override {
    while (size > 0) {
      const ssize_t n = ::write(1, data, size);
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
};

// Child: one load of path rendered as kind to standard output.
int RenderChild(const char* kind, const char* path) {
  const auto output = OutputKindFromName(kind);
  if (!output) return 2;
  TFdSink out;
  auto renderer = MakeRenderer(*output, out);
  LoadHwpDocument(path, *renderer);
  renderer->Finish();
  return 0;
}

struct TFigures {
  double seconds = 1e9;
  double cpu = 1e9;  // user + system time, less disturbed by other load
  long peakKiB = 0;
  bool ok = true;
};

// One run of argv, standard output to /dev/null; oneCore pins it to the
// first usable core. Forked from a small process (the --measure child), so
// that the peak memory is the command's own.
TFigures RunOnce(char** argv, bool oneCore) {
  TFigures figures;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (oneCore) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        CPU_ZERO(&set);
        CPU_SET(c, &set);
        sched_setaffinity(0, sizeof set, &set);
        break;
      }
    }
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  figures.seconds = Seconds(start);
  figures.cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  figures.peakKiB = usage.ru_maxrss;
  figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return figures;
}

std::string gSelf;

// Best of rounds of argv, each run measured by a --measure child of this
// program.
TFigures Measure(const std::vector<std::string>& args, bool oneCore, int rounds = 3) {
  TFigures best;
  for (int r = 0; r < rounds; ++r) {
    std::string command = ShellQuote(gSelf) + " --measure " + (oneCore ? "1" : "0");
    for (const std::string& a : args) command += " " + ShellQuote(a);
    FILE* pipe = popen(command.c_str(), "r");
    TFigures f;
    int ok = 0;
    if (!pipe || std::fscanf(pipe, "%lf %lf %ld %d", &f.seconds, &f.cpu, &f.peakKiB, &ok) != 4) ok = 0;
    if (pipe) pclose(pipe);
    best.seconds = std::min(best.seconds, f.seconds);
    best.cpu = std::min(best.cpu, f.cpu);
    best.peakKiB = std::max(best.peakKiB, f.peakKiB);
    best.ok = best.ok && ok == 1;
  }
  return best;
}

bool HasOption(const std::string& program, const char* option) {
  std::string command = program + " --help 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string help;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) help += buffer;
  pclose(pipe);
  return help.find(option) != std::string::npos;
}

void Report(const std::string& self, const std::string& tool, const std::string& path) {
  std::printf("%s (%.1f MiB)\n", path.c_str(), MiB(static_cast<double>(std::filesystem::file_size(path))));
  std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
      {"events -> text renderer", {self, "--child", "text", path}},
      {"events -> Markdown renderer", {self, "--child", "md", path}},
      {"events -> HTML renderer", {self, "--child", "html", path}},
  };
  if (HasOption(tool, "--to KIND")) {
    runs.push_back({"korvix-text --to md", {tool, "--to", "md", path}});
    runs.push_back({"korvix-text --to html", {tool, "--to", "html", path}});
  }
  for (const bool oneCore : {false, true}) {
    std::printf(" %s\n", oneCore ? "one core" : "all usable cores");
    const TFigures raw = Measure({tool, "--raw", path}, oneCore);
    std::printf("  %-30s %6.3f s          cpu %6.3f s          peak %6.1f MiB%s\n", "korvix-text --raw",
                raw.seconds, raw.cpu, raw.peakKiB / 1024.0, raw.ok ? "" : " (failed)");
    for (const auto& [name, args] : runs) {
      const TFigures f = Measure(args, oneCore);
      const bool markup = name.find("text renderer") == std::string::npos;
      std::printf(
          "  %-30s %6.3f s = %.2fx cpu %6.3f s = %.2fx peak %6.1f MiB = %+5.1f %%%s%s\n", name.c_str(),
          f.seconds, f.seconds / raw.seconds, f.cpu, f.cpu / raw.cpu, f.peakKiB / 1024.0,
          100.0 * (f.peakKiB - raw.peakKiB) / raw.peakKiB, f.ok ? "" : " (failed)",
          markup ? (f.seconds <= 1.3 * raw.seconds && f.peakKiB <= 1.1 * raw.peakKiB ? "  ok" : "  MISSED")
                 : "");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return RenderChild(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) {
    const TFigures f = RunOnce(argv + 3, std::strcmp(argv[2], "1") == 0);
    std::printf("%.6f %.6f %ld %d\n", f.seconds, f.cpu, f.peakKiB, f.ok ? 1 : 0);
    return 0;
  }
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  gSelf = self.string();
  const std::string tool = (self.parent_path().parent_path() / "tools" / "korvix-text").string();
  const bool keep = argc == 2 && std::strcmp(argv[1], "--keep") == 0;
  std::vector<std::string> files(argv + 1 + keep, argv + argc);
  std::vector<std::string> made;
  if (files.empty()) {
    const auto start = Clock::now();
    made.push_back(WriteTempFile("bench-markup.hwp", BuildHwp5Document(6, size_t{32} << 20)));
    made.push_back(WriteTempFile("bench-markup.hwpx", BuildHwpxDocument(4, size_t{24} << 20)));
    made.push_back(WriteTempFile("bench-markup-heavy.hwp", BuildHwp5Document(6, size_t{32} << 20, true)));
    std::printf("documents built in %.1f s\n", Seconds(start));
    files = made;
    if (keep) {
      for (const std::string& file : made) std::printf("kept %s\n", file.c_str());
      return 0;
    }
  }
  for (const std::string& file : files) Report(self.string(), tool, file);
  for (const std::string& file : made) std::filesystem::remove(file);
  return 0;
}
