#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hwp/uhwpfile_pool.h"

namespace korvix::server {

using Clock = std::chrono::steady_clock;

TAnswer PlainAnswer(unsigned status, std::string text) {
  TAnswer answer;
  answer.Status = status;
  answer.Body = std::move(text);
  return answer;
}

namespace {

// Writes one line to standard error with a single write, so that lines of
// several threads never mix.
void LogLine(std::string line) {
  line.insert(0, "korvix-server: ");
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Text from the client, safe inside quotes on one log line: controls,
// quotes, backslashes and bytes beyond ASCII become \xNN.
std::string Printable(std::string_view text, size_t limit = 256) {
  std::string out;
  for (unsigned char c : text.substr(0, limit)) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

const char* Header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

struct TPostProcessorDeleter {
  void operator()(MHD_PostProcessor* post) const { MHD_destroy_post_processor(post); }
};

}  // namespace

// One request, from its request line to the end of its answer.
struct TRequest {
  enum class TState {
    New,      // the request line has arrived
    Body,     // taking the body
    Discard,  // reading the body only to answer `answer` after it
    Working,  // suspended: a worker reads the document
    Ready,    // the worker's answer waits to be queued
    Answered,
  };

  MHD_Connection* Connection = nullptr;
  Clock::time_point Start = Clock::now();
  Clock::time_point Deadline;
  TState State = TState::New;
  const TRoute* Route = nullptr;
  TRequestView View;
  std::string Body;
  uint64_t Received = 0;  // body bytes received (before multipart decoding)
  bool InFlight = false;  // counted in inFlight_
  std::unique_ptr<MHD_PostProcessor, TPostProcessorDeleter> Post;
  bool FilePart = false;  // a multipart body held a "file" part
  TAnswer Answer;
  // What was answered, for the log.
  unsigned Status = 0;
  uint64_t BytesOut = 0;
};

struct TServer::TCallbacks {
  static void* Begin(void* cls, const char*, MHD_Connection* connection) {
    auto& server = *static_cast<TServer*>(cls);
    auto request = std::make_unique<TRequest>();
    request->Connection = connection;
    request->Deadline = request->Start + std::chrono::seconds(server.config_.RequestSeconds);
    request->View.Deadline = request->Deadline;
    ++server.active_;
    return request.release();
  }

  static void End(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto& server = *static_cast<TServer*>(cls);
    std::unique_ptr<TRequest> request(static_cast<TRequest*>(*context));
    *context = nullptr;
    if (!request) return;
    server.Log(*request);
    if (request->InFlight) --server.inFlight_;
    --server.active_;
  }

  static void Connect(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<TServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      ++server.connections_;
    } else {
      --server.connections_;
    }
  }

  static void LibraryLog(void*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    LogLine("http: " + line);
  }

  static void FreeString(void* body) { std::unique_ptr<std::string> owned(static_cast<std::string*>(body)); }

  static MHD_Result Queue(TServer& server, TRequest& request, TAnswer answer) {
    request.State = TRequest::TState::Answered;
    request.Status = answer.Status;
    request.BytesOut = answer.Body.size();
    request.Answer.Format = answer.Format;
    request.Answer.Error = answer.Error;
    auto body = std::make_unique<std::string>(std::move(answer.Body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), FreeString, body.get());
    if (response == nullptr) return MHD_NO;
    body.release();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType.c_str());
    for (const auto& [name, value] : answer.Headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    if (server.draining_.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(request.Connection, answer.Status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // An answer decided from the headers, queued on the next call, after the
  // body (if any) has been read and dropped: the library closes the
  // connection after an answer queued on the first call, and a client that
  // sends its whole body before it reads would not see the answer.
  static MHD_Result Later(TRequest& request, TAnswer answer) {
    request.State = TRequest::TState::Discard;
    request.Answer = std::move(answer);
    return MHD_YES;
  }

  static MHD_Result PostPart(void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                             const char* data, uint64_t, size_t size) {
    auto& request = *static_cast<TRequest*>(cls);
    if (key == nullptr || std::strcmp(key, "file") != 0) return MHD_YES;
    request.FilePart = true;
    request.Body.append(data, size);
    return MHD_YES;
  }

  static MHD_Result Handle(void* cls, MHD_Connection*, const char* url, const char* method, const char*,
                           const char* data, size_t* size, void** context) {
    auto& server = *static_cast<TServer*>(cls);
    auto* request = static_cast<TRequest*>(*context);
    if (request == nullptr) return MHD_NO;  // never: every request gets one when it begins
    switch (request->State) {
      case TRequest::TState::New:
        return Headers(server, *request, url, method);
      case TRequest::TState::Body:
      case TRequest::TState::Discard:
        if (*size > 0) {
          const MHD_Result result = Data(server, *request, data, *size);
          *size = 0;
          return result;
        }
        return BodyEnd(server, *request);
      case TRequest::TState::Ready:
        return Queue(server, *request, std::move(request->Answer));
      case TRequest::TState::Working:
      case TRequest::TState::Answered:
        break;
    }
    return MHD_YES;
  }

  static MHD_Result Headers(TServer& server, TRequest& request, const char* url, const char* method) {
    request.View.Method = method;
    request.View.Path = url;
    MHD_Connection* connection = request.Connection;

    // The routes of the path, and the methods they take.
    const TRoute* route = nullptr;
    std::string allow;
    bool known = false;
    const std::string& wanted = request.View.Method;
    for (const TRoute& r : Routes()) {
      if (request.View.Path != r.Path) continue;
      known = true;
      const bool get = std::strcmp(r.Method, "GET") == 0;
      if (wanted == r.Method || (get && wanted == "HEAD")) route = &r;
      if (!allow.empty()) allow += ", ";
      allow += get ? "GET, HEAD" : r.Method;
    }
    request.Route = route;

    if (request.View.Path != "/healthz" && !server.token_.Accepts(Header(connection, "Authorization"))) {
      TAnswer answer = PlainAnswer(MHD_HTTP_UNAUTHORIZED, "Authorization: Bearer TOKEN required\n");
      answer.Headers.emplace_back("WWW-Authenticate", "Bearer realm=\"korvix\"");
      return Later(request, std::move(answer));
    }
    if (!known) return Later(request, PlainAnswer(MHD_HTTP_NOT_FOUND, "No such endpoint\n"));
    if (route == nullptr) {
      TAnswer answer = PlainAnswer(MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed\n");
      answer.Headers.emplace_back(MHD_HTTP_HEADER_ALLOW, allow);
      return Later(request, std::move(answer));
    }
    if (!route->Document) return Later(request, route->Handle(server, request.View));

    // A document request: its limits, then its body.
    if (!server.TakeInFlight()) {
      TAnswer answer = PlainAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "Too many requests in flight\n");
      answer.Headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
      return Later(request, std::move(answer));
    }
    request.InFlight = true;
    if (const char* length = Header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long declared = std::strtoull(length, &end, 10);
      if (errno == 0 && end != length && *end == '\0') {
        if (declared > server.config_.MaxBodyBytes) {
          // Answered at once: the connection closes instead of taking it.
          return Queue(server, request, PlainAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large\n"));
        }
        // Room for what is announced (address space; pages are taken as the
        // body arrives).
        request.Body.reserve(static_cast<size_t>(declared));
      }
    }
    const auto copy = [&](const char* name, std::string& into) {
      if (const char* value = Header(connection, name)) into = value;
    };
    copy(MHD_HTTP_HEADER_ACCEPT, request.View.Accept);
    copy(MHD_HTTP_HEADER_CONTENT_TYPE, request.View.ContentType);
    if (const char* password = Header(connection, "Password")) request.View.Password = password;
    if (const char* to = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "to"))
      request.View.To = to;
    if (request.View.Path.starts_with("/v1/") &&
        request.View.ContentType.starts_with("multipart/form-data")) {
      request.Post.reset(MHD_create_post_processor(connection, 64 * 1024, PostPart, &request));
      if (!request.Post)
        return Later(request, PlainAnswer(MHD_HTTP_BAD_REQUEST, "Malformed multipart/form-data\n"));
    }
    request.State = TRequest::TState::Body;
    return MHD_YES;
  }

  static MHD_Result Data(TServer& server, TRequest& request, const char* data, size_t size) {
    if (Clock::now() >= request.Deadline) {
      // A client this slow is not waited for.
      request.Status = MHD_HTTP_REQUEST_TIMEOUT;
      return MHD_NO;
    }
    request.Received += size;
    if (request.State == TRequest::TState::Discard) return MHD_YES;
    if (request.Received > server.config_.MaxBodyBytes) {
      // The library queues no answer in the middle of a body: the rest is
      // read and dropped (within the request's time) and answered 413.
      std::string().swap(request.Body);
      request.Post.reset();
      return Later(request, PlainAnswer(MHD_HTTP_CONTENT_TOO_LARGE, "Request body too large\n"));
    }
    if (request.Post) {
      if (MHD_post_process(request.Post.get(), data, size) != MHD_YES) {
        request.Post.reset();
        request.State = TRequest::TState::Discard;
        request.Answer = PlainAnswer(MHD_HTTP_BAD_REQUEST, "Malformed multipart/form-data\n");
      }
      return MHD_YES;
    }
    request.Body.append(data, size);
    return MHD_YES;
  }

  static MHD_Result BodyEnd(TServer& server, TRequest& request) {
    if (request.State == TRequest::TState::Discard) return Queue(server, request, std::move(request.Answer));
    if (request.Post) {
      request.Post.reset();  // hands on the last part
      if (!request.FilePart)
        return Queue(server, request,
                     PlainAnswer(MHD_HTTP_BAD_REQUEST, "multipart/form-data without a file part\n"));
    }
    request.View.Body = &request.Body;
    request.State = TRequest::TState::Working;
    ++server.suspended_;
    MHD_suspend_connection(request.Connection);
    server.pool_->Submit([&server, &request] {
      TAnswer answer;
      try {
        answer = request.Route->Handle(server, request.View);
      } catch (const std::bad_alloc&) {
        answer = PlainAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "Out of memory\n");
        answer.Error = "Out of memory";
      } catch (const std::exception& e) {
        answer = PlainAnswer(MHD_HTTP_INTERNAL_SERVER_ERROR, std::string(e.what()) + "\n");
        answer.Error = e.what();
      }
      std::string().swap(request.Body);  // the document's memory goes back now
      request.Answer = std::move(answer);
      request.State = TRequest::TState::Ready;
      MHD_Connection* connection = request.Connection;
      // The request may end on the loop's thread as soon as it is resumed.
      MHD_resume_connection(connection);
      --server.suspended_;
    });
    return MHD_YES;
  }
};

TServer::TServer(TConfig config) : config_(std::move(config)) {
  const int cores = UsableCores();
  if (config_.Workers <= 0) config_.Workers = cores;
  if (config_.MaxInFlight <= 0) config_.MaxInFlight = cores * 2;
}

TServer::~TServer() {
  if (daemon_ != nullptr) Drain();
  if (ownFd_ && listenFd_ >= 0) ::close(listenFd_);
}

std::string TServer::Address() const {
  const bool v6 = config_.Host.find(':') != std::string::npos;
  return (v6 ? "[" + config_.Host + "]" : config_.Host) + ":" + std::to_string(port_);
}

bool TServer::Start(std::string& error) {
  if (config_.TokenFile && !token_.Load(*config_.TokenFile, error)) return false;

  if (config_.ListenFd >= 0) {
    listenFd_ = config_.ListenFd;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.Port);
    const int rc = ::getaddrinfo(config_.Host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      error = config_.Host + ": " + ::gai_strerror(rc);
      return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    error = config_.Host + ":" + port + ": no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = config_.Host + ":" + port + ": " + std::strerror(errno);
        ::close(fd);
        continue;
      }
      listenFd_ = fd;
      ownFd_ = true;
      break;
    }
    if (listenFd_ < 0) return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    char host[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(bound);
      port_ = ntohs(in.sin_port);
      ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
      config_.Host = host;
    } else if (bound.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
      port_ = ntohs(in6.sin6_port);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
      config_.Host = host;
    }
  }
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);

  pool_ = std::make_unique<TWorkerPool>(config_.Workers);
  // The library keeps a connection's request line, headers and read buffer in
  // one pool of this size: headers that do not fit are answered 431 (414 for
  // a request line), and the rest is the buffer the body is read through.
  const size_t connectionMemory = config_.MaxHeaderBytes + 4 * 1024;
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
      &TCallbacks::Handle, this, MHD_OPTION_EXTERNAL_LOGGER, &TCallbacks::LibraryLog, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listenFd_), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(config_.MaxConnections), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(config_.IdleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT, connectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &TCallbacks::Begin, this, MHD_OPTION_NOTIFY_COMPLETED, &TCallbacks::End,
      this, MHD_OPTION_NOTIFY_CONNECTION, &TCallbacks::Connect, this, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(config_.IoThreads), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot start the HTTP server";
    pool_.reset();
    return false;
  }
  return true;
}

bool TServer::TakeInFlight() {
  int64_t now = inFlight_.load();
  do {
    if (now >= config_.MaxInFlight) return false;
  } while (!inFlight_.compare_exchange_weak(now, now + 1));
  return true;
}

void TServer::ReloadToken() {
  if (!config_.TokenFile) return;
  std::string error;
  if (token_.Load(*config_.TokenFile, error)) {
    LogLine("token file read again");
  } else {
    LogLine("token file not read again, the token in force stays: " + error);
  }
}

std::string TServer::RenderMetrics() const {
  const int64_t queue = pool_ ? static_cast<int64_t>(pool_->Waiting()) : 0;
  return metrics_.Render(inFlight_.load(), queue, connections_.load());
}

void TServer::Drain() {
  if (daemon_ == nullptr) return;
  draining_ = true;
  // No new connections. A socket of our own is closed, after the connections
  // the system already completed on it are handed to the loop (they were
  // accepted as far as their clients can tell); a socket passed by systemd
  // stays open with its queue, for the next instance.
  const MHD_socket fd = MHD_quiesce_daemon(daemon_);
  if (ownFd_ && fd != MHD_INVALID_SOCKET) {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t size = sizeof peer;
      const int client =
          ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0 && errno == EINTR) continue;
      if (client < 0) break;
      MHD_add_connection(daemon_, client, reinterpret_cast<sockaddr*>(&peer), size);
    }
    ::close(fd);
    listenFd_ = -1;
  }
  // The requests under way end; a connection that has just been accepted gets
  // a moment to send its request.
  const auto until = Clock::now() + std::chrono::seconds(config_.GraceSeconds);
  const auto pause = std::chrono::milliseconds(10);
  const auto settle = std::chrono::milliseconds(200);
  auto quiet = Clock::now();
  while (Clock::now() < until) {
    if (active_.load() > 0) {
      quiet = Clock::now();
    } else if (Clock::now() - quiet >= settle) {
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  if (active_.load() > 0) {
    LogLine("grace time over: " + std::to_string(active_.load()) + " requests still under way are cut short");
    stop_ = true;
    // Every suspended request must be resumed before the loop stops; their
    // answers (503) get a moment to go out. The others (bodies still coming)
    // are closed.
    const int64_t others = active_.load() - suspended_.load();
    while (suspended_.load() > 0) std::this_thread::sleep_for(pause);
    const auto last = Clock::now() + std::chrono::seconds(2);
    while (active_.load() > others && Clock::now() < last) std::this_thread::sleep_for(pause);
  }
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  pool_.reset();
}

void TServer::Log(const TRequest& request) {
  const double seconds = std::chrono::duration<double>(Clock::now() - request.Start).count();
  const std::string endpoint = request.Route ? request.Route->Path : "other";
  metrics_.Request(endpoint, request.Status, request.Received, seconds);
  char numbers[128];
  std::snprintf(numbers, sizeof numbers, " status=%u in=%llu out=%llu time=%.4f", request.Status,
                static_cast<unsigned long long>(request.Received),
                static_cast<unsigned long long>(request.BytesOut), seconds);
  std::string line = "method=" + (request.View.Method.empty() ? "-" : Printable(request.View.Method, 16)) +
                     " path=\"" + Printable(request.View.Path) + "\"" + numbers;
  if (!request.Answer.Format.empty()) line += " format=" + request.Answer.Format;
  if (!request.Answer.Error.empty()) line += " error=\"" + Printable(request.Answer.Error) + "\"";
  LogLine(line);
}

}  // namespace korvix::server
