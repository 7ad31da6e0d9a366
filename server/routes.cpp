// The routes: the Tika-compatible endpoints, the native /v1/extract, and the
// operational ones. Each is a small function over Extract (extract.h).
#include <microhttpd.h>

#include <cstring>

#include "base/exception.h"
#include "base/messages.h"
#include "server/extract.h"
#include "server/json.h"
#include "server/server.h"

namespace korvix::server {

namespace {

constexpr const char* kText = "text/plain; charset=UTF-8";
constexpr const char* kJson = "application/json";

TAnswer Answer(std::string body, const char* contentType) {
  TAnswer answer;
  answer.Body = std::move(body);
  answer.ContentType = contentType;
  return answer;
}

// The media type of accept's list (RFC 9110: types with q weights) that the
// route offers, best weight first and the list's order among equals; the
// route's first offer when the header is missing or takes anything;
// nullptr when nothing offered is acceptable.
const char* Negotiate(const std::string& accept, std::initializer_list<const char*> offers) {
  if (accept.empty()) return *offers.begin();
  const char* best = nullptr;
  double bestWeight = 0;
  size_t start = 0;
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string item = accept.substr(start, end - start);
    start = end + 1;
    double weight = 1;
    const size_t semicolon = item.find(';');
    if (semicolon != std::string::npos) {
      const size_t q = item.find("q=", semicolon);
      if (q != std::string::npos) weight = std::strtod(item.c_str() + q + 2, nullptr);
      item.resize(semicolon);
    }
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    for (char& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (weight <= bestWeight) continue;
    const char* match = nullptr;
    if (item == "*/*") {
      match = *offers.begin();
    } else if (item.size() > 2 && item.ends_with("/*")) {
      for (const char* offer : offers)
        if (std::strncmp(offer, item.c_str(), item.size() - 1) == 0) {
          match = offer;
          break;
        }
    } else {
      for (const char* offer : offers)
        if (item == offer) {
          match = offer;
          break;
        }
    }
    if (match != nullptr) {
      best = match;
      bestWeight = weight;
    }
  }
  return best;
}

TAnswer NotAcceptable(std::initializer_list<const char*> offers) {
  std::string list;
  for (const char* offer : offers) list += (list.empty() ? "" : ", ") + std::string(offer);
  return PlainAnswer(MHD_HTTP_NOT_ACCEPTABLE, "Not acceptable; this endpoint gives " + list);
}

// Reads the request's document as view. On failure returns nullopt and sets
// failure: 422 with the library's message (a password that is missing or
// wrong: 401 on the native endpoint, 422 on the others), 503 when the
// request's time ran out or the server stops. The native endpoint answers
// errors as {"error": MESSAGE}.
std::optional<TExtraction> Read(TServer& server, const TRequestView& request, TView view, bool native,
                                TAnswer& failure) {
  const auto fail = [&](unsigned status, const std::string& message) {
    failure = native ? Answer(MetadataJsonError(message), kJson) : PlainAnswer(status, message);
    failure.Status = status;
    failure.Error = message;
  };
  TCancel cancel;
  cancel.Deadline = request.Deadline;
  cancel.Stop = &server.StopFlag();
  const std::string_view bytes = *request.Body;
  try {
    TExtraction read = Extract(bytes, view, request.Password, cancel);
    const char* name = HwpFormatName(read.Format);
    server.Metrics().Document(name ? name : "none");
    return read;
  } catch (const ECancelled& e) {
    fail(MHD_HTTP_SERVICE_UNAVAILABLE, e.what());
    failure.Headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "1");
  } catch (const EProtectedFile& e) {
    fail(native ? MHD_HTTP_UNAUTHORIZED : MHD_HTTP_UNPROCESSABLE_CONTENT, e.what());
  } catch (const Exception& e) {
    const bool password = std::strcmp(e.what(), kWrongPassword) == 0;
    fail(password && native ? MHD_HTTP_UNAUTHORIZED : MHD_HTTP_UNPROCESSABLE_CONTENT, e.what());
  }
  if (failure.Status == MHD_HTTP_UNAUTHORIZED)
    failure.Headers.emplace_back("WWW-Authenticate", "Password realm=\"document\"");
  server.Metrics().Error(failure.Error);
  const char* name = HwpFormatName(DetectFormat(bytes));
  failure.Format = name ? name : "none";
  return std::nullopt;
}

TAnswer Done(TAnswer answer, const TExtraction& read) {
  const char* name = HwpFormatName(read.Format);
  answer.Format = name ? name : "none";
  return answer;
}

// A Tika metadata object, with the content when it is asked for.
std::string TikaObject(const TExtraction& read, bool content) {
  return MetadataJson(MetadataEntries(read.Format, read.Metadata), content ? &read.Content : nullptr);
}

// ---------------------------------------------------------------------------
// Operation.

TAnswer Root(TServer&, const TRequestView&) {
  return PlainAnswer(MHD_HTTP_OK,
                     "korvix-server " KORVIX_VERSION
                     ": text and metadata of HWP 3.0, HWP 5.0, HWPX and HWPML documents\n"
                     "PUT /tika, /tika/text, /tika/html, /tika/xml, /rmeta[/text|/html|/ignore], /meta, "
                     "/detect/stream\n"
                     "POST /v1/extract?to=text|json|md|html|meta\n"
                     "GET /version, /healthz, /readyz, /metrics\n");
}

TAnswer Greeting(TServer&, const TRequestView&) {
  return PlainAnswer(MHD_HTTP_OK, "This is Korvix Server (korvix " KORVIX_VERSION "). Please PUT\n");
}

TAnswer Version(TServer&, const TRequestView&) { return PlainAnswer(MHD_HTTP_OK, "Korvix " KORVIX_VERSION); }

TAnswer Healthz(TServer&, const TRequestView&) { return PlainAnswer(MHD_HTTP_OK, "ok\n"); }

TAnswer Readyz(TServer& server, const TRequestView&) {
  if (!server.Draining()) return PlainAnswer(MHD_HTTP_OK, "ready\n");
  return PlainAnswer(MHD_HTTP_SERVICE_UNAVAILABLE, "draining\n");
}

TAnswer Metrics(TServer& server, const TRequestView&) {
  return Answer(server.RenderMetrics(), "text/plain; version=0.0.4; charset=utf-8");
}

// ---------------------------------------------------------------------------
// Tika-compatible endpoints.

TAnswer TikaPut(TServer& server, const TRequestView& request) {
  const auto offers = {"text/plain", "text/html", "application/json", "application/xhtml+xml", "text/xml"};
  const char* type = Negotiate(request.Accept, offers);
  if (type == nullptr) return NotAcceptable(offers);
  const std::string_view wanted = type;
  const TView view = wanted == "text/html"                                       ? TView::Html
                     : wanted == "application/xhtml+xml" || wanted == "text/xml" ? TView::Xhtml
                     : wanted == "application/json"                              ? TView::TextAndMetadata
                                                                                 : TView::Text;
  TAnswer failure;
  auto read = Read(server, request, view, false, failure);
  if (!read) return failure;
  if (wanted == "application/json") return Done(Answer(TikaObject(*read, true), kJson), *read);
  const std::string contentType = wanted == "text/plain" ? kText : std::string(type) + "; charset=UTF-8";
  TAnswer answer = Answer(std::move(read->Content), kText);
  answer.ContentType = contentType;
  return Done(std::move(answer), *read);
}

TAnswer TikaJson(TServer& server, const TRequestView& request, TView view) {
  TAnswer failure;
  auto read = Read(server, request, view, false, failure);
  if (!read) return failure;
  return Done(Answer(TikaObject(*read, true), kJson), *read);
}

TAnswer TikaText(TServer& server, const TRequestView& request) {
  return TikaJson(server, request, TView::TextAndMetadata);
}
TAnswer TikaHtml(TServer& server, const TRequestView& request) {
  return TikaJson(server, request, TView::Html);
}
TAnswer TikaXml(TServer& server, const TRequestView& request) {
  return TikaJson(server, request, TView::Xhtml);
}

// A list with the container's own entry (embedded documents are not
// expanded); no content for nullopt.
TAnswer Rmeta(TServer& server, const TRequestView& request, std::optional<TView> view) {
  TAnswer failure;
  auto read = Read(server, request, view.value_or(TView::Metadata), false, failure);
  if (!read) return failure;
  return Done(Answer("[" + TikaObject(*read, view.has_value()) + "]", kJson), *read);
}

TAnswer RmetaXml(TServer& server, const TRequestView& request) {
  return Rmeta(server, request, TView::Xhtml);
}
TAnswer RmetaText(TServer& server, const TRequestView& request) {
  return Rmeta(server, request, TView::TextAndMetadata);
}
TAnswer RmetaHtml(TServer& server, const TRequestView& request) {
  return Rmeta(server, request, TView::Html);
}
TAnswer RmetaIgnore(TServer& server, const TRequestView& request) {
  return Rmeta(server, request, std::nullopt);
}

TAnswer Meta(TServer& server, const TRequestView& request) {
  const auto offers = {"application/json", "text/csv"};
  const char* type = Negotiate(request.Accept, offers);
  if (type == nullptr) return NotAcceptable(offers);
  TAnswer failure;
  auto read = Read(server, request, TView::Metadata, false, failure);
  if (!read) return failure;
  const auto entries = MetadataEntries(read->Format, read->Metadata);
  if (std::strcmp(type, "text/csv") == 0)
    return Done(Answer(MetadataCsv(entries), "text/csv; charset=UTF-8"), *read);
  return Done(Answer(MetadataJson(entries, nullptr), kJson), *read);
}

TAnswer Detect(TServer&, const TRequestView& request) {
  const THwpFormat format = DetectFormat(*request.Body);
  TAnswer answer = PlainAnswer(MHD_HTTP_OK, MediaType(format));
  const char* name = HwpFormatName(format);
  answer.Format = name ? name : "none";
  return answer;
}

// ---------------------------------------------------------------------------
// The native endpoint: what korvix-text --to X --raw writes.

TAnswer NativeExtract(TServer& server, const TRequestView& request) {
  const std::string to = request.To.value_or("text");
  const std::optional<TView> view = ViewByName(to);
  if (!view) {
    TAnswer answer =
        Answer(MetadataJsonError("Unknown output '" + to + "' (text, json, md, html, meta)"), kJson);
    answer.Status = MHD_HTTP_BAD_REQUEST;
    return answer;
  }
  TAnswer failure;
  auto read = Read(server, request, *view, true, failure);
  if (!read) return failure;
  const char* type = *view == TView::RawText    ? kText
                     : *view == TView::Markdown ? "text/markdown; charset=UTF-8"
                     : *view == TView::Html     ? "text/html; charset=UTF-8"
                                                : kJson;
  TAnswer answer = *view == TView::Metadata
                       ? Answer(MetadataJson(MetadataEntries(read->Format, read->Metadata), nullptr), kJson)
                       : Answer(std::move(read->Content), type);
  return Done(std::move(answer), *read);
}

}  // namespace

const std::vector<TRoute>& Routes() {
  static const std::vector<TRoute> routes = {
      {"/", "GET", false, Root},
      {"/tika", "GET", false, Greeting},
      {"/tika", "PUT", true, TikaPut},
      {"/tika/text", "PUT", true, TikaText},
      {"/tika/html", "PUT", true, TikaHtml},
      {"/tika/xml", "PUT", true, TikaXml},
      {"/rmeta", "PUT", true, RmetaXml},
      {"/rmeta/xml", "PUT", true, RmetaXml},
      {"/rmeta/text", "PUT", true, RmetaText},
      {"/rmeta/html", "PUT", true, RmetaHtml},
      {"/rmeta/ignore", "PUT", true, RmetaIgnore},
      {"/meta", "PUT", true, Meta},
      {"/detect/stream", "PUT", true, Detect},
      {"/version", "GET", false, Version},
      {"/v1/extract", "POST", true, NativeExtract},
      {"/healthz", "GET", false, Healthz},
      {"/readyz", "GET", false, Readyz},
      {"/metrics", "GET", false, Metrics},
  };
  return routes;
}

}  // namespace korvix::server
