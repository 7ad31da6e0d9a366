// A fast scanner for the XML that packages' parts are made of: UTF-8,
// namespaces, elements, attributes, character data, character and the five
// predefined entity references, comments, processing instructions and CDATA
// sections. It reports exactly what expat reports for the same bytes (names
// as "URI\x01local", or "local" outside any namespace; namespace
// declarations consumed; line ends and attribute whitespace normalised), or
// it declines. It declines anything it is not sure to read as expat does:
// every fault of well-formedness, a document type declaration, any encoding
// but UTF-8, names outside ASCII, the reserved "xml"/"xmlns" prefixes and
// URIs. A declined document must be read again from its start by expat,
// whose verdict (and error) then stands, so the pair never accepts what expat
// refuses. A differential fuzz target holds the two to this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/stream.h"
#include "hwp/uhwpfile_xml.h"

namespace korvix {

class TXmlScanner {
 public:
  // depthLimit: elements nested deeper are declined.
  explicit TXmlScanner(TXmlHandler& events, int depthLimit = 1024);

  // Scans the next bytes of the document; final marks its end. Returns false
  // once the scanner has declined (it then takes no more bytes). Bytes that
  // end in an unfinished token are kept until the next call (see Pending).
  // Errors of the handler pass through.
  bool Feed(const char* data, size_t size, bool final);
  // Bytes kept from earlier calls that the next call continues (an unfinished
  // token or the end of a run that cannot be judged yet).
  size_t Pending() const { return carry_.size(); }
  bool Declined() const { return declined_; }

 private:
  enum class TState { Start, Prolog, Content, Epilog };

  // Scans data[0, size); returns how many bytes it consumed (the rest is an
  // unfinished token), or SIZE_MAX after a decline.
  size_t Scan(const char* data, size_t size, bool final);
  // Each returns the position after what it consumed, 0 when the token is
  // unfinished within [p, end), or kDecline.
  size_t Markup(const char* base, size_t p, size_t end, bool final);
  size_t StartTag(const char* base, size_t p, size_t end);
  size_t EndTag(const char* base, size_t p, size_t end);
  size_t Comment(const char* base, size_t p, size_t end);
  size_t Instruction(const char* base, size_t p, size_t end);
  size_t CData(const char* base, size_t p, size_t end);
  size_t Declaration(const char* base, size_t p, size_t end);
  size_t CharData(const char* base, size_t p, size_t end, bool final);
  // Appends the value's normalised text (entity and character references
  // resolved) to out; false to decline.
  bool AttributeValue(const char* v, size_t n, std::string& out);
  // The URI bound to a prefix ("" for the default namespace); false when unbound.
  bool Lookup(std::string_view prefix, std::string_view& uri) const;
  void Emit(const char* text, size_t n);

  TXmlHandler& events_;
  const int depthLimit_;
  TState state_ = TState::Start;
  bool declined_ = false;
  std::string carry_;
  size_t need_ = 0;  // bytes the carry must reach before it is scanned again

  // Open elements: their qualified names, end to end, and where each starts.
  std::string openNames_;
  std::vector<uint32_t> openStarts_;
  // Namespace bindings in scope, innermost last, and per open element how
  // many it declared.
  struct TBinding {
    std::string prefix;
    std::string uri;
  };
  std::vector<TBinding> bindings_;
  std::vector<uint32_t> declared_;

  // Scratch for one start tag.
  struct TRawAttribute {
    size_t name, nameLength, value, valueLength;
  };
  std::vector<TRawAttribute> raw_;
  struct TExpanded {
    std::string name;
    size_t hash = 0;
  };
  struct THash {
    using is_transparent = void;
    // FNV-1a: names are short, and this is inlined where the library's
    // hash is a call.
    size_t operator()(std::string_view s) const {
      uint64_t h = 14695981039346656037ull;
      for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  using TNames = std::unordered_map<std::string, TExpanded, THash, std::equal_to<>>;
  TNames elementNames_;
  TNames attributeNames_;
  std::string values_;
  std::vector<size_t> offsets_;
  std::vector<const TExpanded*> expanded_;
  std::vector<const char*> pointers_;
  // A resolved reference's text.
  std::string text_;
};

// Reads the stream from its position to its end through a scanner; false
// when the scanner declined (the handler has then seen part of the
// document). cancel, when given, is looked at between pieces: once set,
// raises TAbandoned. Errors of the stream and the handler pass unchanged.
bool ScanXml(TStream& stream, TXmlHandler& handler, const std::atomic<bool>* cancel = nullptr);

// The events of a document as one string (adjacent text pieces merged): what
// the scanner and expat are compared by.
class TXmlEventLog final : public TXmlHandler {
 public:
  void Start(const char* name, const char** attributes) override;
  void End() override;
  void Text(const char* text, int length) override;
  std::string Done();

 private:
  void Close();
  std::string out_;
  std::string text_;
};

}  // namespace korvix
