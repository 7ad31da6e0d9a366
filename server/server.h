// korvix-server's HTTP side: one event-loop thread of the HTTP library holds
// every connection (epoll); a request whose body has arrived is suspended
// while a worker of the pool reads the document, and resumed with the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/metrics.h"
#include "server/pool.h"
#include "server/token.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace korvix::server {

struct TConfig {
  std::string Host = "127.0.0.1";
  int Port = 9998;
  // A listening socket handed over (systemd); -1: bind Host:Port.
  int ListenFd = -1;
  uint64_t MaxBodyBytes = 256ull << 20;
  int MaxInFlight = 0;  // 0: the cores × 2
  int Workers = 0;      // 0: the cores
  int IoThreads = 2;    // event-loop threads of the HTTP library
  int RequestSeconds = 60;
  int IdleSeconds = 30;
  size_t MaxHeaderBytes = 32 << 10;
  int MaxConnections = 16384;
  int GraceSeconds = 30;
  std::optional<std::string> TokenFile;
};

// An answer to one request.
struct TAnswer {
  unsigned Status = 200;
  std::string ContentType = "text/plain; charset=UTF-8";
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;
  // For the log and the metrics: the format read, the library's message.
  std::string Format;
  std::string Error;
};

TAnswer PlainAnswer(unsigned status, std::string text);

// What a route sees of its request (copied from the connection before the
// request is handed to a worker).
struct TRequestView {
  std::string Method;
  std::string Path;
  std::string Accept;
  std::string ContentType;
  std::optional<std::string> Password;
  std::optional<std::string> To;  // the query's to=
  std::chrono::steady_clock::time_point Deadline;
  const std::string* Body = nullptr;
};

class TServer;

struct TRoute {
  const char* Path;
  const char* Method;  // "GET" (HEAD too), "PUT", "POST"
  // True: the request's body is a document and the route runs on a worker.
  bool Document;
  TAnswer (*Handle)(TServer& server, const TRequestView& request);
};

// Every route (routes.cpp).
const std::vector<TRoute>& Routes();

struct TRequest;

class TServer {
 public:
  explicit TServer(TConfig config);
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Opens the socket (unless one was handed over), reads the token file and
  // starts the workers and the event loop; false (error set) on failure.
  bool Start(std::string& error);
  // The port listened on.
  int Port() const { return port_; }
  std::string Address() const;

  // SIGHUP: reads the token file again.
  void ReloadToken();
  // SIGTERM: stops accepting connections, lets the requests under way end
  // (up to the grace time; then the extractions still running are cut short),
  // and stops the event loop. Returns once every request has been answered.
  void Drain();

  // For routes.
  const TConfig& Config() const { return config_; }
  bool Draining() const { return draining_.load(); }
  TMetrics& Metrics() { return metrics_; }
  std::string RenderMetrics() const;
  // Stops the extractions still running (set when the grace time is over).
  const std::atomic<bool>& StopFlag() const { return stop_; }

  // The HTTP library's callbacks (server.cpp).
  struct TCallbacks;

 private:
  friend struct TCallbacks;
  // Takes a place among the document requests in flight; false when all are
  // taken.
  bool TakeInFlight();
  void Log(const TRequest& request);

  TConfig config_;
  int listenFd_ = -1;
  bool ownFd_ = false;
  int port_ = 0;
  TToken token_;
  TMetrics metrics_;
  std::unique_ptr<TWorkerPool> pool_;
  MHD_Daemon* daemon_ = nullptr;
  std::atomic<bool> draining_{false};
  std::atomic<bool> stop_{false};
  // Requests begun and not yet ended, and of those the document requests.
  std::atomic<int64_t> active_{0};
  std::atomic<int64_t> inFlight_{0};
  // Requests suspended while a worker reads their document.
  std::atomic<int64_t> suspended_{0};
  std::atomic<int64_t> connections_{0};
};

}  // namespace korvix::server
