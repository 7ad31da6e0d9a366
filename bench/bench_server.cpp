// Load on korvix-server: C concurrent clients (libcurl, keep-alive) send the
// corpus documents to PUT /tika for S seconds; every answer is checked
// against what korvix-text gives for its document (the text, or 422 with the
// message). Reports requests per second, bytes, latencies and the server's
// resident memory over the run, and compares the throughput with
// `korvix-text -j N` over the same files.
//
//   bench_server [--clients C] [--seconds S] [--jobs N] [--server PATH]
//                [--korvix-text PATH] [FILE|DIR]...
//
// Without files: the hwp3, hwp5, hwpx and hwpml folders of the corpus.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace fs = std::filesystem;
using korvix::bench::Clock;
using korvix::bench::MiB;
using korvix::bench::Seconds;

namespace {

struct TDocument {
  std::string path;
  std::string body;
  long status = 200;     // what the server must answer
  std::string expected;  // the text, or the message of a 422
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a command; its standard output, and its exit status in status.
std::string Run(const std::vector<std::string>& argv, int& status, std::string* errors = nullptr) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]), ::close(err[1]);
  std::string text, messages;
  // Reads both pipes to their ends (standard error is small).
  std::thread drain([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) messages.append(buffer, n);
  });
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  drain.join();
  ::close(out[0]), ::close(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
  if (errors) *errors = messages;
  return text;
}

// CPU seconds (user and system) of the children waited for by RunQuiet.
double gChildCpu = 0;

// Runs a command with its output going to /dev/null; its exit status.
int RunQuiet(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid, &wstatus, 0, &usage);
  gChildCpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128;
}

// CPU seconds a running process has used (user and system).
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct TClient {
  CURL* easy = nullptr;
  size_t next = 0;
  size_t document = 0;
  std::string answer;
  Clock::time_point start;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<TClient*>(user)->answer.append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 64;
  double seconds = 60;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string server = KORVIX_SERVER_PATH;
  std::string korvixText = KORVIX_TEXT_PATH;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--clients") {
      clients = std::stoi(value());
    } else if (arg == "--seconds") {
      seconds = std::stod(value());
    } else if (arg == "--jobs") {
      jobs = static_cast<unsigned>(std::stoul(value()));
    } else if (arg == "--server") {
      server = value();
    } else if (arg == "--korvix-text") {
      korvixText = value();
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) {
    for (const char* folder : {"hwp3", "hwp5", "hwpx", "hwpml"})
      inputs.push_back(std::string(KORVIX_CORPUS_DIR) + "/" + folder);
  }
  std::vector<TDocument> documents;
  for (const std::string& input : inputs) {
    std::vector<std::string> paths;
    if (fs::is_directory(input)) {
      for (const auto& entry : fs::directory_iterator(input)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && name.find(".expected") == std::string::npos &&
            (ext == ".hwp" || ext == ".hwpx" || ext == ".hml"))
          paths.push_back(entry.path().string());
      }
      std::sort(paths.begin(), paths.end());
    } else if (fs::is_regular_file(input)) {
      paths.push_back(input);
    }
    for (std::string& path : paths) documents.push_back({std::move(path), {}, 200, {}});
  }
  if (documents.empty()) {
    std::printf("bench_server: no documents (is the corpus at %s?)\n", KORVIX_CORPUS_DIR);
    return 0;
  }

  // What every answer must be: korvix-text's output or its message.
  uint64_t totalBytes = 0;
  for (TDocument& d : documents) {
    d.body = ReadFile(d.path);
    totalBytes += d.body.size();
    int status = 0;
    std::string errors;
    d.expected = Run({korvixText, d.path}, status, &errors);
    if (status != 0) {
      d.status = 422;
      const std::string prefix = "korvix-text: " + d.path + ": ";
      d.expected = errors.substr(prefix.size());
      while (!d.expected.empty() && d.expected.back() == '\n') d.expected.pop_back();
    }
  }
  std::printf("documents: %zu, %.1f MiB, %zu refused by the library\n", documents.size(), MiB(totalBytes),
              static_cast<size_t>(std::count_if(documents.begin(), documents.end(),
                                                [](const TDocument& d) { return d.status != 200; })));

  // korvix-text -j N over the same files: runs over the list, one after
  // another, for a few seconds, before the server's run and again after it
  // (the machine may be shared: the mean of the two is the baseline).
  const std::string list =
      fs::temp_directory_path() / ("bench-server-" + std::to_string(::getpid()) + ".txt");
  {
    std::ofstream out(list);
    for (const TDocument& d : documents) out << d.path << "\n";
  }
  uint64_t textDocuments = 0;
  const auto baseline = [&](const char* when) {
    int runs = 0;
    const auto start = Clock::now();
    while (runs < 2 || Seconds(start) < 5) {
      RunQuiet({korvixText, "-j", std::to_string(jobs), "--no-progress", "--files-from", list});
      ++runs;
    }
    const double took = Seconds(start);
    textDocuments += static_cast<uint64_t>(runs) * documents.size();
    const double rate = static_cast<double>(runs) * static_cast<double>(documents.size()) / took;
    std::printf("korvix-text -j %u %s: %d runs over the %zu files in %.2f s: %.0f files/s, %.1f MiB/s\n",
                jobs, when, runs, documents.size(), took, rate,
                MiB(static_cast<double>(runs) * static_cast<double>(totalBytes)) / took);
    return rate;
  };
  const double textBefore = baseline("before");

  // The server, on a free port.
  int errPipe[2];
  if (::pipe(errPipe) != 0) return 1;
  const pid_t serverPid = ::fork();
  if (serverPid == 0) {
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    const std::string inFlight = std::to_string(clients * 2);
    const char* io = std::getenv("BENCH_IO_THREADS");
    ::execl(server.c_str(), server.c_str(), "--port", "0", "--max-in-flight", inFlight.c_str(),
            "--io-threads", io ? io : "2", nullptr);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  std::FILE* serverLog = ::fdopen(errPipe[0], "r");
  int port = 0;
  char line[1024];
  while (port == 0 && std::fgets(line, sizeof line, serverLog)) {
    const char* at = std::strstr(line, "listening on ");
    if (at) {
      const char* colon = std::strrchr(at, ':');
      port = std::atoi(colon + 1);
      std::printf("server: %s", at);
    }
  }
  if (port == 0) {
    std::printf("bench_server: the server did not start\n");
    return 1;
  }
  // Its request log is read and dropped.
  std::thread logReader([&] {
    while (std::fgets(line, sizeof line, serverLog)) {
    }
  });

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(clients));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/tika";
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  std::vector<TClient> pool(static_cast<size_t>(clients));
  uint64_t answered = 0, wrong = 0, failed = 0, bytesIn = 0, bytesOut = 0;
  std::vector<double> latencies;
  const auto send = [&](TClient& c) {
    c.document = c.next++ % documents.size();
    const TDocument& d = documents[c.document];
    c.answer.clear();
    curl_easy_setopt(c.easy, CURLOPT_POSTFIELDS, d.body.data());
    curl_easy_setopt(c.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(d.body.size()));
    c.start = Clock::now();
    curl_multi_add_handle(multi, c.easy);
  };
  for (size_t k = 0; k < pool.size(); ++k) {
    TClient& c = pool[k];
    c.easy = curl_easy_init();
    c.next = k * 7;
    curl_easy_setopt(c.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.easy, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c.easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c.easy, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(c.easy, CURLOPT_PRIVATE, &c);
    send(c);
  }

  std::vector<long> rss;
  const auto start = Clock::now();
  auto nextSample = start;
  bool stopping = false;
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      TClient* c = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&c));
      const TDocument& d = documents[c->document];
      long status = 0;
      curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_multi_remove_handle(multi, c->easy);
      latencies.push_back(Seconds(c->start));
      if (message->data.result != CURLE_OK) {
        ++failed;
        if (failed <= 5)
          std::printf("failed: %s: %s\n", d.path.c_str(), curl_easy_strerror(message->data.result));
      } else {
        ++answered;
        bytesIn += d.body.size();
        bytesOut += c->answer.size();
        if (status != d.status || c->answer != d.expected) {
          ++wrong;
          if (wrong <= 5) std::printf("wrong answer: %s: status %ld\n", d.path.c_str(), status);
        }
      }
      if (!stopping) send(*c);
    }
    const auto now = Clock::now();
    if (now >= nextSample) {
      rss.push_back(RssKiB(serverPid));
      nextSample += std::chrono::seconds(1);
    }
    if (!stopping && Seconds(start) >= seconds) stopping = true;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double took = Seconds(start);
  const double serverCpu = CpuSeconds(serverPid);
  for (TClient& c : pool) curl_easy_cleanup(c.easy);
  curl_slist_free_all(headers);
  curl_multi_cleanup(multi);
  curl_global_cleanup();

  ::kill(serverPid, SIGTERM);
  int wstatus = 0;
  ::waitpid(serverPid, &wstatus, 0);
  logReader.join();
  std::fclose(serverLog);

  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double p) {
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  const double rate = static_cast<double>(answered) / took;
  std::printf(
      "server, %d clients, %.0f s: %llu answers (%llu wrong, %llu failed): %.0f requests/s, %.1f MiB/s in, "
      "%.1f MiB/s out\n",
      clients, took, static_cast<unsigned long long>(answered), static_cast<unsigned long long>(wrong),
      static_cast<unsigned long long>(failed), rate, MiB(static_cast<double>(bytesIn)) / took,
      MiB(static_cast<double>(bytesOut)) / took);
  std::printf("latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(0.5) * 1e3,
              percentile(0.99) * 1e3, latencies.empty() ? 0.0 : latencies.back() * 1e3);
  if (!rss.empty()) {
    // The resident memory at each tenth of the run.
    std::string series;
    for (int tenth = 1; tenth <= 10; ++tenth) {
      const size_t i = std::min(rss.size() - 1, rss.size() * static_cast<size_t>(tenth) / 10);
      series += " " + std::to_string(rss[i] / 1024);
    }
    std::printf("server memory (RSS, MiB) at each tenth of the run:%s; peak %ld\n", series.c_str(),
                *std::max_element(rss.begin(), rss.end()) / 1024);
  }
  const double textAfter = baseline("after");
  fs::remove(list);
  const double textRate = (textBefore + textAfter) / 2;
  std::printf("throughput: %.2f × korvix-text -j %u (the mean of before and after)\n",
              textRate > 0 ? rate / textRate : 0.0, jobs);
  // What a shared machine's load does not change much: CPU time per document.
  std::printf("CPU per document: server %.2f ms, korvix-text %.2f ms\n",
              answered > 0 ? serverCpu * 1e3 / static_cast<double>(answered) : 0.0,
              textDocuments > 0 ? gChildCpu * 1e3 / static_cast<double>(textDocuments) : 0.0);
  const bool exitedCleanly = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
  std::printf("server exit: %s\n", exitedCleanly ? "0" : "not clean");
  return wrong == 0 && failed == 0 && exitedCleanly ? 0 : 1;
}
