// Mutation test over the shared corpus: every case takes one real document,
// applies seeded byte flips, field overwrites, truncations and splices, then
// runs LoadHwpText on it (through a file, as the window does) and the
// compound-file walk of the fuzzers (list, read, create on a copy, reopen).
// Cases run in forked workers with a per-case timer and an address-space cap,
// so a crash, a hang or a runaway allocation is counted, not fatal.
//
//   korvix_mutate [--cases N] [--seed S] [--jobs J] [--timeout-ms T]
//                 [--max-size BYTES] [--memory-mb M] [--save DIR] [CORPUS_DIR]
//
// --free-entries first moves live directory entries behind free ones (a
// free slot between live entries, as real files have them), then mutates
// every other case as usual. --puts replaces the loader and walk by a put:
// the mutant's streams are read, a stream is written into a copy (as
// korvix-cfb put does), and the result is refused (an error), or good (the
// stream reads back and every stream readable before reads the same), or
// bad; a bad case counts like a crash.
//
// Prints the number of cases, loader and walk outcomes (or put outcomes),
// crashes and time-outs; exits non-zero when there was a crash, a time-out
// or a bad put. A failing case is written to DIR (default /tmp) and can be
// replayed with --only CASE.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/lereader.h"
#include "fuzz/fuzz_targets.h"
#include "hwp/uhwpfile.h"
#include "storage/uvirtuallayer_ole_helpers.h"
#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace fs = std::filesystem;
using namespace korvix;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct TOptions {
  int64_t cases = 100000;
  uint64_t seed = 1;
  int jobs = 4;
  int timeoutMs = 2000;
  size_t maxSize = 512 * 1024;
  int memoryMb = 2048;
  int64_t only = -1;
  int batch = 250;
  std::string save = "/tmp";
  std::string corpus = KORVIX_CORPUS_DIR;
  bool freeEntries = false;
  bool puts = false;
};

// The mutation and case modes, set once from the options before any worker starts.
bool gFreeEntries = false;
bool gPuts = false;

struct TTally {
  int64_t cases = 0, loadText = 0, loadEmpty = 0, loadErrors = 0;
  int64_t walkRead = 0, walkDeclined = 0, walkErrors = 0;
  int64_t crashes = 0, timeouts = 0;
  int64_t putDeclined = 0, putRefused = 0, putGood = 0, putBad = 0;
  void Add(const TTally& o) {
    cases += o.cases, loadText += o.loadText, loadEmpty += o.loadEmpty, loadErrors += o.loadErrors;
    walkRead += o.walkRead, walkDeclined += o.walkDeclined, walkErrors += o.walkErrors;
    crashes += o.crashes, timeouts += o.timeouts;
    putDeclined += o.putDeclined, putRefused += o.putRefused, putGood += o.putGood, putBad += o.putBad;
  }
};

std::vector<std::string> LoadCorpus(const TOptions& options) {
  std::vector<fs::path> paths;
  for (const char* folder : {"hwp3", "hwp5", "cfb", "broken"}) {
    const fs::path dir = fs::path(options.corpus) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.find(".expected") != std::string::npos ||
          name.ends_with(".streams") || entry.file_size() > options.maxSize)
        continue;
      paths.push_back(entry.path());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> files;
  for (const auto& path : paths) {
    files.push_back(korvix::fixtures::ReadFileBytes(path));
  }
  return files;
}

// Moves one live directory entry (not the root) into a free slot behind it
// and frees its old slot (zeros, no links), retargeting every link: the
// directory then holds a free entry between live ones. Unchanged when the
// data is no container or its directory has no free slot behind a live
// entry.
void InsertFreeEntry(std::string& data, std::mt19937_64& rng) {
  try {
    TMemoryStream file(data);
    TFATIndirect fat(&file);
    if (!fat.OpenContainer(false)) return;
    const uint64_t perSector = fat.SectorSize / oledir::kSize;
    std::vector<uint64_t> offsets;  // of every directory entry, in order
    const uint64_t sectors = data.size() / fat.SectorSize + 1;
    for (TSectorNumber s = fat.DirectoryStream.Start;
         !IsSpecialSector(s) && offsets.size() < sectors * perSector; s = fat.GetNextSector(s)) {
      const uint64_t at = fat.FirstSectorOffset + uint64_t{s} * fat.SectorSize;
      if (at + fat.SectorSize > data.size()) break;
      for (uint64_t k = 0; k < perSector; ++k) offsets.push_back(at + k * oledir::kSize);
    }
    auto field32 = [&](size_t i, size_t f) { return LoadU32LE(data.data() + offsets[i] + f); };
    auto isFree = [&](size_t i) {
      return LoadU16LE(data.data() + offsets[i] + oledir::kNameLength) == 0 ||
             data[offsets[i] + oledir::kObjectType] == 0;
    };
    std::vector<bool> linked(offsets.size(), false);
    for (size_t i = 0; i < offsets.size(); ++i)
      for (const size_t f : {oledir::kLeftSiblingID, oledir::kRightSiblingID, oledir::kChildID})
        if (field32(i, f) < offsets.size()) linked[field32(i, f)] = true;
    size_t to = offsets.size();
    for (size_t i = offsets.size(); i-- > 1;)
      if (isFree(i) && !linked[i]) {
        to = i;
        break;
      }
    std::vector<size_t> live;
    for (size_t i = 1; i < to && to < offsets.size(); ++i)
      if (!isFree(i)) live.push_back(i);
    if (live.empty()) return;
    const size_t from = live[rng() % live.size()];
    data.replace(offsets[to], oledir::kSize, data, offsets[from], oledir::kSize);
    std::string unused(oledir::kSize, '\0');
    for (const size_t f : {oledir::kLeftSiblingID, oledir::kRightSiblingID, oledir::kChildID})
      StoreU32LE(unused.data() + f, kNoEntry);
    data.replace(offsets[from], oledir::kSize, unused);
    for (size_t i = 0; i < offsets.size(); ++i)
      for (const size_t f : {oledir::kLeftSiblingID, oledir::kRightSiblingID, oledir::kChildID})
        if (field32(i, f) == from) StoreU32LE(data.data() + offsets[i] + f, static_cast<uint32_t>(to));
  } catch (const Exception&) {
  }
}

// The mutant of case number index: deterministic in (seed, index).
std::string Mutate(const std::vector<std::string>& files, uint64_t seed, int64_t index) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(index));
  auto below = [&rng](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::string data = files[below(files.size())];
  if (gFreeEntries) {
    for (size_t k = 1 + below(3); k > 0; --k) InsertFreeEntry(data, rng);
    if (below(2)) return data;
  }
  static constexpr uint32_t kValues[] = {0,          1,          0x7F,       0x80,       0xFF,
                                         0x1000,     0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                         0xFFFFFFFA, 0xFFFFFFFC, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF};
  const int rounds = 1 + static_cast<int>(below(4));
  for (int round = 0; round < rounds && !data.empty(); ++round) {
    switch (below(10)) {
      case 0:
      case 1:
      case 2: {  // flip bits in a few bytes, mostly near the front
        const size_t n = 1 + below(8);
        const size_t span = below(2) ? std::min<size_t>(data.size(), 4096) : data.size();
        for (size_t i = 0; i < n; ++i) data[below(span)] ^= static_cast<char>(1u << below(8));
        break;
      }
      case 3:
      case 4: {  // a random byte
        data[below(data.size())] = static_cast<char>(rng());
        break;
      }
      case 5:
      case 6: {  // a 32-bit field overwritten with a boundary value
        if (data.size() < 4) break;
        const size_t at = below(data.size() - 3) & ~size_t{3};
        const uint32_t v = kValues[below(std::size(kValues))];
        for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(v >> (8 * i));
        break;
      }
      case 7: {  // truncation
        data.resize(below(data.size() + 1));
        break;
      }
      case 8: {  // splice a block of another file over this one
        const std::string& other = files[below(files.size())];
        if (other.empty()) break;
        const size_t from = below(other.size());
        const size_t len = std::min(other.size() - from, 1 + below(4096));
        const size_t at = below(data.size());
        data.replace(at, std::min(len, data.size() - at), other, from, len);
        break;
      }
      default: {  // duplicate or drop a block inside the file
        const size_t from = below(data.size());
        const size_t len = std::min(data.size() - from, 1 + below(2048));
        if (below(2))
          data.insert(below(data.size()), data.substr(from, len));
        else
          data.erase(from, len);
        break;
      }
    }
  }
  return data;
}

// A put into a copy of the mutant: 'a' declined (no container to start
// from), 'b' refused, 'c' good, 'd' bad.
char RunPutCase(const std::string& data, int64_t index) {
  const auto before = fixtures::CfbSnapshot(data);
  if (!before) return 'a';
  const char* names[] = {"/KorvixPut", "/BodyText/Section0", "/FileHeader", nullptr};
  std::string path = names[index % 4] ? names[index % 4] : "";
  if (path.empty()) path = before->empty() ? "/KorvixPut" : before->begin()->first;
  const std::string payload = fixtures::PatternBytes(index % 3 == 0   ? 100
                                                     : index % 3 == 1 ? 5000
                                                                      : 70000,
                                                     static_cast<uint32_t>(index));
  TMemoryStream copy(data);
  try {
    TVirtualLayer_OLE layer(&copy);
    if (!layer.Initialize()) return 'a';
    auto stream = layer.CreateStream(path, kOpenCreate);
    if (!stream) return 'b';
    stream->WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
    stream->Close();
    layer.Close();
  } catch (const Exception&) {
    return 'b';
  }
  const std::string problem =
      fixtures::CfbPutProblem(*before, std::string(copy.Bytes().begin(), copy.Bytes().end()), path, payload);
  if (problem.empty()) return 'c';
  std::fprintf(stderr, "case %lld: put of %s: %s\n", static_cast<long long>(index), path.c_str(),
               problem.c_str());
  return 'd';
}

// Runs one case; the returned byte encodes the loader's and the walk's outcome.
char RunCase(const std::string& data, const std::string& scratch) {
  {
    std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  int load = 0;
  try {
    std::u16string text;
    LoadHwpText(scratch, text);
    load = text.empty() ? 1 : 0;
  } catch (const Exception&) {
    load = 2;
  }
  const auto walk = fuzz::WalkCfb({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return static_cast<char>('A' + load * 3 + static_cast<int>(walk));
}

void Count(TTally& tally, char code) {
  if (code >= 'a' && code <= 'd') {
    ++tally.cases;
    (code == 'a'   ? tally.putDeclined
     : code == 'b' ? tally.putRefused
     : code == 'c' ? tally.putGood
                   : tally.putBad)++;
    return;
  }
  const int load = (code - 'A') / 3, walk = (code - 'A') % 3;
  ++tally.cases;
  (load == 0 ? tally.loadText : load == 1 ? tally.loadEmpty : tally.loadErrors)++;
  (walk == 0 ? tally.walkRead : walk == 1 ? tally.walkDeclined : tally.walkErrors)++;
}

[[noreturn]] void Worker(const TOptions& options, const std::vector<std::string>& files,
                         const std::vector<int64_t>& cases, int out) {
  if (!kSanitized) {  // ASan reserves terabytes of address space up front
    rlimit memory{};
    memory.rlim_cur = memory.rlim_max = static_cast<rlim_t>(options.memoryMb) << 20;
    setrlimit(RLIMIT_AS, &memory);
  }
  const std::string scratch = options.save + "/korvix-mutate-" + std::to_string(getpid()) + ".tmp";
  for (int64_t index : cases) {
    const std::string data = Mutate(files, options.seed, index);
    itimerval timer{};
    timer.it_value.tv_sec = options.timeoutMs / 1000;
    timer.it_value.tv_usec = (options.timeoutMs % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
    char code;
    try {
      code = gPuts ? RunPutCase(data, index) : RunCase(data, scratch);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "case %lld: unexpected %s\n", static_cast<long long>(index), e.what());
      std::_Exit(3);
    }
    timer = {};
    setitimer(ITIMER_REAL, &timer, nullptr);
    if (write(out, &code, 1) != 1) std::_Exit(4);
  }
  unlink(scratch.c_str());
  std::_Exit(0);
}

void SaveCase(const TOptions& options, const std::vector<std::string>& files, int64_t index,
              const char* what) {
  const std::string path = options.save + "/korvix-mutate-" + what + "-" + std::to_string(index);
  const std::string data = Mutate(files, options.seed, index);
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  std::fprintf(stderr, "%s: case %lld (seed %llu), input saved as %s\n", what, static_cast<long long>(index),
               static_cast<unsigned long long>(options.seed), path.c_str());
}

// Runs the given cases in a sequence of forked workers; a worker that dies
// takes only the case it was on with it.
TTally Supervise(const TOptions& options, const std::vector<std::string>& files,
                 const std::vector<int64_t>& cases) {
  TTally tally;
  size_t next = 0;
  while (next < cases.size()) {
    const size_t end = std::min(cases.size(), next + static_cast<size_t>(options.batch));
    const std::vector<int64_t> batch(cases.begin() + static_cast<std::ptrdiff_t>(next),
                                     cases.begin() + static_cast<std::ptrdiff_t>(end));
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      Worker(options, files, batch, fds[1]);
    }
    close(fds[1]);
    size_t done = 0;
    char code;
    while (read(fds[0], &code, 1) == 1) {
      Count(tally, code);
      ++done;
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean && done < batch.size()) {
      ++tally.cases;
      const bool timedOut = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM;
      (timedOut ? tally.timeouts : tally.crashes)++;
      SaveCase(options, files, batch[done], timedOut ? "timeout" : "crash");
      ++done;
    }
    // A scratch file of a worker that died stays behind; remove it.
    unlink((options.save + "/korvix-mutate-" + std::to_string(pid) + ".tmp").c_str());
    next += done;
  }
  return tally;
}

bool ParseArgs(int argc, char** argv, TOptions& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--cases")
      options.cases = std::stoll(value());
    else if (arg == "--seed")
      options.seed = std::stoull(value());
    else if (arg == "--jobs")
      options.jobs = std::max(1, std::stoi(value()));
    else if (arg == "--timeout-ms")
      options.timeoutMs = std::max(1, std::stoi(value()));
    else if (arg == "--max-size")
      options.maxSize = std::stoull(value());
    else if (arg == "--memory-mb")
      options.memoryMb = std::stoi(value());
    else if (arg == "--only")
      options.only = std::stoll(value());
    else if (arg == "--save")
      options.save = value();
    else if (arg == "--free-entries")
      options.freeEntries = true;
    else if (arg == "--puts")
      options.puts = true;
    else if (!arg.starts_with("--"))
      options.corpus = arg;
    else
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions options;
  if (!ParseArgs(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: korvix_mutate [--cases N] [--seed S] [--jobs J] [--timeout-ms T] "
                 "[--max-size BYTES] [--memory-mb M] [--save DIR] [--only CASE] [--free-entries] [--puts] "
                 "[CORPUS_DIR]\n");
    return 2;
  }
  gFreeEntries = options.freeEntries;
  gPuts = options.puts;
  const std::vector<std::string> files = LoadCorpus(options);
  if (files.empty()) {
    std::printf("no corpus at %s: nothing to mutate\n", options.corpus.c_str());
    return 0;
  }
  if (options.only >= 0) {  // replay one case in this process, for a debugger
    const std::string scratch = options.save + "/korvix-mutate-only.tmp";
    const std::string data = Mutate(files, options.seed, options.only);
    fixtures::WriteFileBytes(options.save + "/korvix-mutate-case-" + std::to_string(options.only), data);
    if (gPuts) {
      const char put = RunPutCase(data, options.only);
      std::printf("case %lld: put %s\n", static_cast<long long>(options.only),
                  put == 'a'   ? "declined"
                  : put == 'b' ? "refused"
                  : put == 'c' ? "good"
                               : "bad");
      return 0;
    }
    const char code = RunCase(data, scratch);
    std::printf("case %lld: loader %s, walk %s\n", static_cast<long long>(options.only),
                (code - 'A') / 3 == 2 ? "error" : "ok", (code - 'A') % 3 == 2 ? "error" : "ok");
    unlink(scratch.c_str());
    return 0;
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> lanes;
  std::vector<int> results;
  for (int lane = 0; lane < options.jobs; ++lane) {
    std::vector<int64_t> cases;
    for (int64_t i = lane; i < options.cases; i += options.jobs) cases.push_back(i);
    int fds[2];
    if (pipe(fds) != 0) return 2;
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const TTally tally = Supervise(options, files, cases);
      const bool ok = write(fds[1], &tally, sizeof tally) == sizeof tally;
      std::_Exit(ok ? 0 : 2);
    }
    close(fds[1]);
    lanes.push_back(pid);
    results.push_back(fds[0]);
  }
  TTally total;
  for (size_t lane = 0; lane < lanes.size(); ++lane) {
    TTally tally;
    if (read(results[lane], &tally, sizeof tally) == sizeof tally)
      total.Add(tally);
    else
      ++total.crashes;
    close(results[lane]);
    waitpid(lanes[lane], nullptr, 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("corpus: %zu files of at most %zu bytes from %s\n", files.size(), options.maxSize,
              options.corpus.c_str());
  const std::string memory = kSanitized ? std::string("no memory cap under ASan")
                                        : std::to_string(options.memoryMb) + " MiB per worker";
  std::printf("cases: %lld (seed %llu, %d jobs, %d ms per case, %s) in %.1f s\n",
              static_cast<long long>(total.cases), static_cast<unsigned long long>(options.seed),
              options.jobs, options.timeoutMs, memory.c_str(), seconds);
  std::printf("loader: %lld with text, %lld empty, %lld errors\n", static_cast<long long>(total.loadText),
              static_cast<long long>(total.loadEmpty), static_cast<long long>(total.loadErrors));
  std::printf("walk: %lld read, %lld not a container, %lld errors\n", static_cast<long long>(total.walkRead),
              static_cast<long long>(total.walkDeclined), static_cast<long long>(total.walkErrors));
  if (options.puts)
    std::printf("puts: %lld declined (no container), %lld refused, %lld good, %lld bad\n",
                static_cast<long long>(total.putDeclined), static_cast<long long>(total.putRefused),
                static_cast<long long>(total.putGood), static_cast<long long>(total.putBad));
  std::printf("successes: %lld, errors: %lld, crashes: %lld, time-outs: %lld\n",
              static_cast<long long>(total.loadText + total.loadEmpty),
              static_cast<long long>(total.loadErrors), static_cast<long long>(total.crashes),
              static_cast<long long>(total.timeouts));
  return total.crashes == 0 && total.timeouts == 0 && total.putBad == 0 ? 0 : 1;
}
