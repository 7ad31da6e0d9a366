// The expat driver shared by the XML readers (HWPX parts, HWPML documents):
// a stream fed to expat in pieces, bounded (no document type or entity
// declaration, a nesting bound, a token bound), with the handler's errors
// carried across expat's C frames.
#pragma once

#include <expat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "base/limits.h"
#include "base/stream.h"

namespace korvix {

// Separates namespace and local name in the names expat reports.
inline constexpr char kNsSeparator = '\x01';

// Raised inside a worker whose load has been given up.
struct TAbandoned {};

class TXmlHandler {
 public:
  virtual ~TXmlHandler() = default;
  virtual void Start(const XML_Char* name, const XML_Char** attributes) = 0;
  virtual void End() = 0;
  virtual void Text(const XML_Char*, int) {}
};

// Feeds a stream to expat in chunks, with namespace processing. A DTD or
// entity declaration, a fault of well-formedness or nesting deeper than
// kMaxXmlDepth raise EStreamError kDamagedStream; errors of the handler or of
// the stream pass unchanged. Handler errors are caught inside the callbacks
// (they must not cross expat's C frames) and raised once the parser has
// returned.
class TXmlParser {
 public:
  // cancel, when given, is looked at between chunks: once set, Parse raises
  // TAbandoned. encoding, when given ("UTF-8", "UTF-16LE", ...), is the
  // document's encoding whatever its declaration says.
  explicit TXmlParser(TXmlHandler& handler, const std::atomic<bool>* cancel = nullptr,
                      const char* encoding = nullptr);
  ~TXmlParser();
  TXmlParser(const TXmlParser&) = delete;
  TXmlParser& operator=(const TXmlParser&) = delete;

  // Lets the declaration name EUC-KR (or its extension CP949, under any of
  // their usual labels), which expat does not know itself; undecodable bytes
  // are then well-formedness faults.
  void AcceptKoreanEncodings();

  // Parses the stream from its position to its end.
  void Parse(TStream& stream);

 private:
  static int32_t ReadFull(TStream& stream, char* buffer, int32_t count);
  void Stop(std::string why);
  void Fail();
  static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes);
  static void XMLCALL OnEnd(void* data, const XML_Char*);
  static void XMLCALL OnText(void* data, const XML_Char* text, int length);
  static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int);
  static void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                               const XML_Char*, const XML_Char*, const XML_Char*);

  TXmlHandler& handler_;
  const std::atomic<bool>* cancel_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool stopped_ = false;
  std::exception_ptr error_;
  std::string damage_;
};

// Appends UTF-8 from expat (always valid) as UTF-16, CR and LF dropped.
void AppendUtf8(std::u16string& out, const char* text, size_t length);

}  // namespace korvix
