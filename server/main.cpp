// korvix-server: the text and metadata of HWP documents over HTTP, on the
// endpoints of the Tika server's REST API and a native /v1/extract.
//
//   korvix-server [OPTION]...
//
// Exit status: 0 after a clean stop (SIGTERM, SIGINT), 1 when the server
// cannot start, 2 for a usage error.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "server/server.h"

namespace {

constexpr const char* kUsage =
    "Usage: korvix-server [OPTION]...\n"
    "Serve the text and metadata of HWP 3.0, HWP 5.0, HWPX and HWPML documents over HTTP:\n"
    "the endpoints of the Tika server's REST API (PUT /tika, /rmeta, /meta, /detect/stream, ...)\n"
    "and POST /v1/extract?to=text|json|md|html|meta; GET /healthz, /readyz, /metrics.\n"
    "\n"
    "      --host HOST            address to listen on (default 127.0.0.1)\n"
    "      --port PORT            port to listen on (default 9998; 0: any free port)\n"
    "                             A socket passed by systemd (LISTEN_FDS) replaces both.\n"
    "      --token-file FILE      require \"Authorization: Bearer TOKEN\" on every endpoint\n"
    "                             but /healthz, TOKEN being FILE's first line (read again\n"
    "                             on SIGHUP)\n"
    "      --max-body-size BYTES  largest request body (default 256M; K, M, G suffixes)\n"
    "      --max-in-flight N      document requests under way at once; more are answered\n"
    "                             503 (default: the usable cores x 2)\n"
    "      --workers N            documents read at once (default: the usable cores)\n"
    "      --io-threads N         threads that hold the connections (default 2; each\n"
    "                             watches its share with epoll)\n"
    "      --request-timeout SEC  time for one request, body and reading (default 60)\n"
    "      --idle-timeout SEC     time a connection may stay silent (default 30)\n"
    "      --max-header-size BYTES  room for the request line and headers (default 32K)\n"
    "      --max-connections N    open connections at once (default 16384)\n"
    "      --grace SEC            on SIGTERM, time the requests under way get to finish\n"
    "                             (default 30)\n"
    "      --help                 show this help and exit\n"
    "      --version              show the version and exit\n"
    "\n"
    "One line per request goes to standard error. SIGTERM or SIGINT: stop accepting,\n"
    "answer the requests under way, exit 0. SIGHUP: read the token file again.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "korvix-server: %s\nTry 'korvix-server --help' for more information.\n",
               message.c_str());
  return 2;
}

// A count: digits, with a K, M or G suffix when suffixes are allowed.
std::optional<unsigned long long> ParseCount(const std::string& text, bool suffixes) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  if (suffixes && *end != '\0' && end[1] == '\0') {
    const int shift = *end == 'K' || *end == 'k'   ? 10
                      : *end == 'M' || *end == 'm' ? 20
                      : *end == 'G' || *end == 'g' ? 30
                                                   : -1;
    if (shift < 0 || value > (ULLONG_MAX >> shift)) return std::nullopt;
    value <<= shift;
    ++end;
  }
  if (*end != '\0') return std::nullopt;
  return value;
}

// The socket systemd passed (LISTEN_PID is this process, LISTEN_FDS at
// least 1: the first passed descriptor, 3); -1 for none. The variables are
// removed so that no child takes them for its own.
int SystemdSocket(std::string& error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return -1;
  const bool mine = std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid());
  const long count = std::strtol(fds, nullptr, 10);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!mine || count < 1) return -1;
  constexpr int kFirst = 3;
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(kFirst, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    error = "the socket passed by systemd is not a listening socket";
    return -2;
  }
  // Any further sockets are not used; they stay with systemd.
  for (int fd = kFirst; fd < kFirst + count; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return kFirst;
}

}  // namespace

int main(int argc, char** argv) {
  korvix::server::TConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    const size_t equals = arg.find('=');
    if (arg.starts_with("--") && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.resize(equals);
    }
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("korvix-server %s\n", KORVIX_VERSION);
      return 0;
    }
    const auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    // A number option within [low, high].
    const auto number = [&](auto& into, unsigned long long low, unsigned long long high,
                            bool suffixes) -> bool {
      const auto text = take();
      if (!text) return UsageError("option '" + arg + "' needs a value"), false;
      const auto parsed = ParseCount(*text, suffixes);
      if (!parsed || *parsed < low || *parsed > high) {
        UsageError("invalid value '" + *text + "' for " + arg + " (" + std::to_string(low) + " to " +
                   std::to_string(high) + ")");
        return false;
      }
      into = static_cast<std::remove_reference_t<decltype(into)>>(*parsed);
      return true;
    };
    bool ok = true;
    if (arg == "--host") {
      const auto text = take();
      if (!text || text->empty()) return UsageError("option '--host' needs an address");
      config.Host = *text;
    } else if (arg == "--token-file") {
      const auto text = take();
      if (!text || text->empty()) return UsageError("option '--token-file' needs a file");
      config.TokenFile = *text;
    } else if (arg == "--port") {
      ok = number(config.Port, 0, 65535, false);
    } else if (arg == "--max-body-size") {
      ok = number(config.MaxBodyBytes, 1, 1ull << 40, true);
    } else if (arg == "--max-in-flight") {
      ok = number(config.MaxInFlight, 1, 100000, false);
    } else if (arg == "--workers") {
      ok = number(config.Workers, 1, 1024, false);
    } else if (arg == "--io-threads") {
      ok = number(config.IoThreads, 1, 64, false);
    } else if (arg == "--request-timeout") {
      ok = number(config.RequestSeconds, 1, 86400, false);
    } else if (arg == "--idle-timeout") {
      ok = number(config.IdleSeconds, 1, 86400, false);
    } else if (arg == "--max-header-size") {
      ok = number(config.MaxHeaderBytes, 1024, 16ull << 20, true);
    } else if (arg == "--max-connections") {
      ok = number(config.MaxConnections, 1, 1000000, false);
    } else if (arg == "--grace") {
      ok = number(config.GraceSeconds, 0, 86400, false);
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
    if (!ok) return 2;
  }

  std::string error;
  config.ListenFd = SystemdSocket(error);
  if (config.ListenFd == -2) {
    std::fprintf(stderr, "korvix-server: %s\n", error.c_str());
    return 1;
  }

  // Every connection is a descriptor: take the hard limit, and hold no more
  // connections than it leaves room for.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    if (files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    const long room = static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1u << 24)) - 64;
    if (room > 0 && config.MaxConnections > room) {
      std::fprintf(stderr, "korvix-server: at most %ld connections (the limit of open files)\n", room);
      config.MaxConnections = static_cast<int>(room);
    }
  }

  // Fixed allocator thresholds, as korvix-text sets them for several
  // workers: blocks of 4 MiB and more (request bodies, large decode buffers)
  // are mapped and returned when freed, so that every worker's arena does not
  // keep its high-water mark; a heap is trimmed once 4 MiB are free at its
  // top.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // The signals are taken by this thread alone (sigwaitinfo below): every
  // thread started from here on has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  korvix::server::TServer server(config);
  if (!server.Start(error)) {
    std::fprintf(stderr, "korvix-server: %s\n", error.c_str());
    return 1;
  }
  const korvix::server::TConfig& used = server.Config();
  std::fprintf(
      stderr,
      "korvix-server: listening on %s (workers %d, in flight %d, body %llu bytes, request %d s, idle %d "
      "s%s)\n",
      server.Address().c_str(), used.Workers, used.MaxInFlight,
      static_cast<unsigned long long>(used.MaxBodyBytes), used.RequestSeconds, used.IdleSeconds,
      used.TokenFile ? ", token required" : "");

  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&signals, &info);
    if (sig == SIGHUP) {
      server.ReloadToken();
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT) break;
  }
  std::fprintf(stderr, "korvix-server: stopping\n");
  server.Drain();
  std::fprintf(stderr, "korvix-server: stopped\n");
  return 0;
}
