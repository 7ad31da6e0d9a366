#include "hwp/uhwpfile_xmlscan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvix {
namespace {

constexpr size_t kDecline = SIZE_MAX;
// Bytes one token may span before the scanner leaves the document to expat:
// far below the expat driver's bound, so that every token near that bound
// is judged by expat alone, and little is scanned in vain (real parts have
// no token near 1 MiB).
constexpr size_t kMaxToken = size_t{1} << 20;
// Expanded names kept at most, per kind.
constexpr size_t kMaxCachedNames = 4096;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Byte classes.
enum : uint8_t {
  kOther = 0,    // a control that XML forbids
  kPlain = 1,    // ASCII that character data takes as it is
  kLess = 2,     // '<'
  kAmp = 3,      // '&'
  kCr = 4,       // CR
  kBracket = 5,  // ']'
  kHigh = 6,     // 0x80 and above: a UTF-8 sequence
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = kPlain;
  t['\t'] = t['\n'] = kPlain;
  t['<'] = kLess;
  t['&'] = kAmp;
  t['\r'] = kCr;
  t[']'] = kBracket;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClasses();

constexpr bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
constexpr std::array<bool, 256> MakeNameChars() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = IsNameStart(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || c == '.' || c == '-';
  return t;
}
constexpr std::array<bool, 256> kNameChar = MakeNameChars();

constexpr bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the valid UTF-8 sequence at s (2 to 4), 0 when it is not one
// XML allows (overlong forms, surrogates, U+FFFE, U+FFFF, past U+10FFFF),
// or -1 when the avail bytes end before it does and may still complete it.
int Utf8Sequence(const unsigned char* s, size_t avail) {
  const unsigned char c = s[0];
  int length;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (avail < 2) return -1;
  if (s[1] < lo || s[1] > hi) return 0;
  for (int k = 2; k < length; ++k) {
    if (static_cast<size_t>(k) >= avail) return -1;
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  if (length == 3 && c == 0xEF && s[1] == 0xBF && s[2] >= 0xBE) return 0;
  return length;
}

// Bytes of a run of three-byte sequences (most of the BMP: Hangul, CJK) from
// s; each starts E1..EC or EE with continuation bytes, which are valid
// whatever they hold. Stops at anything else.
size_t ThreeByteRun(const unsigned char* s, size_t avail) {
  size_t i = 0;
  while (i + 3 <= avail) {
    const unsigned char c = s[i];
    if (c < 0xE1 || c > 0xEE || c == 0xED) break;
    if ((s[i + 1] & 0xC0) != 0x80 || (s[i + 2] & 0xC0) != 0x80) break;
    i += 3;
  }
  return i;
}

// Plain ASCII bytes from s (at most avail).
size_t PlainRun(const unsigned char* s, size_t avail) {
  size_t i = 0;
#if defined(__SSE2__)
  // 16 at a time: bytes 0x20..0x7F other than '<', '&', ']' and the
  // TAB and LF controls.
  const __m128i lt = _mm_set1_epi8('<'), amp = _mm_set1_epi8('&'), br = _mm_set1_epi8(']');
  const __m128i tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= avail) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    // Signed compare: bytes >= 0x80 are negative, so they count as "low".
    __m128i bad = _mm_cmpgt_epi8(space, v);
    bad = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, tab), _mm_cmpeq_epi8(v, lf)), bad);
    bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, lt),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, br))));
    const int mask = _mm_movemask_epi8(bad);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < avail && kClass[s[i]] == kPlain) ++i;
  return i;
}

// The UTF-8 of a character reference's code point at out; false when XML
// does not allow the character.
bool PutCharacter(uint32_t cp, std::string& out) {
  const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
  if (!ok) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

// A reference "&...;" at s whose ';' is at s[length - 1]: its text appended
// to out; false when it is not one of the five predefined entities or an
// allowed character.
bool PutReference(const char* s, size_t length, std::string& out) {
  const std::string_view body(s + 1, length - 2);
  if (body.size() >= 2 && body[0] == '#') {
    uint32_t cp = 0;
    const bool hex = body[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (first >= body.size() || body.size() - first > 8) return false;
    for (size_t k = first; k < body.size(); ++k) {
      const char c = body[k];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * (hex ? 16 : 10) + digit;
      if (cp > 0x10FFFF) return false;
    }
    return PutCharacter(cp, out);
  }
  if (body == "lt") return out += '<', true;
  if (body == "gt") return out += '>', true;
  if (body == "amp") return out += '&', true;
  if (body == "quot") return out += '"', true;
  if (body == "apos") return out += '\'', true;
  return false;
}

// References are short: "&#x10FFFF;" and "&#1114111;" are the longest that
// can be good, with a few leading zeros allowed for.
constexpr size_t kMaxReference = 16;

// A qualified name split at its colon; false for names with a colon at
// either end or more than one.
bool SplitQName(std::string_view name, std::string_view& prefix, std::string_view& local) {
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) {
    prefix = {};
    local = name;
    return true;
  }
  if (colon == 0 || colon + 1 == name.size() || name.find(':', colon + 1) != std::string_view::npos)
    return false;
  prefix = name.substr(0, colon);
  local = name.substr(colon + 1);
  // Both halves must be names of their own.
  return IsNameStart(static_cast<unsigned char>(local[0]));
}

// "xmlns" or "xmlns:...": a namespace declaration rather than an attribute.
bool IsDeclaration(std::string_view name) {
  return name.size() >= 5 && name[0] == 'x' && name.compare(0, 5, "xmlns") == 0 &&
         (name.size() == 5 || name[5] == ':');
}

bool StartsWithXml(std::string_view s) {
  return s.size() >= 3 && (s[0] | 0x20) == 'x' && (s[1] | 0x20) == 'm' && (s[2] | 0x20) == 'l';
}

}  // namespace

TXmlScanner::TXmlScanner(TXmlHandler& events, int depthLimit) : events_(events), depthLimit_(depthLimit) {}

bool TXmlScanner::Feed(const char* data, size_t size, bool final) {
  if (declined_) return false;
  const char* base = data;
  size_t n = size;
  if (!carry_.empty()) {
    carry_.append(data, size);
    // A token past the bound is left to expat, which refuses it.
    if (carry_.size() > kMaxToken) {
      declined_ = true;
      carry_.clear();
      return false;
    }
    // An unfinished token is scanned again only once the bytes kept have
    // doubled, so a long token costs linear time.
    if (!final && carry_.size() < need_) return true;
    base = carry_.data();
    n = carry_.size();
  }
  const size_t used = Scan(base, n, final);
  if (used == kDecline || (final && used < n)) {
    declined_ = true;
    carry_.clear();
    return false;
  }
  if (base == carry_.data()) {
    carry_.erase(0, used);
  } else {
    carry_.assign(data + used, size - used);
  }
  if (carry_.size() > kMaxToken) {
    declined_ = true;
    return false;
  }
  need_ = 2 * carry_.size();
  return true;
}

void TXmlScanner::Emit(const char* text, size_t n) {
  if (n > 0) events_.Text(text, static_cast<int>(n));
}

size_t TXmlScanner::Scan(const char* base, size_t n, bool final) {
  size_t p = 0;
  if (state_ == TState::Start) {
    if (n < 6 && !final) return 0;
    if (n >= 3 && static_cast<unsigned char>(base[0]) == 0xEF &&
        static_cast<unsigned char>(base[1]) == 0xBB && static_cast<unsigned char>(base[2]) == 0xBF)
      p = 3;
    if (n - p < 6 && !final) return 0;
    if (n - p >= 6 && std::memcmp(base + p, "<?xml", 5) == 0 &&
        IsSpace(static_cast<unsigned char>(base[p + 5]))) {
      const size_t r = Declaration(base, p, n);
      if (r == kDecline) return kDecline;
      if (r == 0) return 0;  // the BOM is scanned again with it
      p = r;
    }
    state_ = TState::Prolog;
  }
  while (p < n) {
    if (state_ == TState::Content) {
      const size_t q = CharData(base, p, n, final);
      if (q == kDecline) return kDecline;
      p = q;
      if (p >= n) break;
      if (base[p] != '<') return p;  // a tail that waits for more
    } else {
      while (p < n && IsSpace(static_cast<unsigned char>(base[p]))) ++p;
      if (p >= n) break;
      if (base[p] != '<') return kDecline;
    }
    const size_t r = Markup(base, p, n, final);
    if (r == kDecline) return kDecline;
    if (r == 0) return p;
    p = r;
  }
  if (final && state_ != TState::Epilog) return kDecline;
  return p;
}

size_t TXmlScanner::Markup(const char* base, size_t p, size_t end, bool final) {
  if (end - p < 2) return final ? kDecline : 0;
  const char c = base[p + 1];
  if (c == '/') return state_ == TState::Content ? EndTag(base, p, end) : kDecline;
  if (c == '?') return Instruction(base, p, end);
  if (c == '!') {
    if (end - p < 4) return final ? kDecline : 0;
    if (base[p + 2] == '-' && base[p + 3] == '-') return Comment(base, p, end);
    if (end - p < 9) return final ? kDecline : 0;
    if (state_ == TState::Content && std::memcmp(base + p, "<![CDATA[", 9) == 0) return CData(base, p, end);
    return kDecline;  // a document type declaration, or damage
  }
  if (state_ == TState::Epilog) return kDecline;
  return StartTag(base, p, end);
}

size_t TXmlScanner::CharData(const char* base, size_t p, size_t end, bool final) {
  const auto* s = reinterpret_cast<const unsigned char*>(base);
  size_t run = p;  // start of the text not yet handed on
  while (p < end) {
    p += PlainRun(s + p, end - p);
    if (p >= end) break;
    switch (kClass[s[p]]) {
      case kPlain:
        ++p;
        break;
      case kHigh: {
        const size_t three = ThreeByteRun(s + p, end - p);
        if (three > 0) {
          p += three;
          break;
        }
        const int length = Utf8Sequence(s + p, end - p);
        if (length == 0) return kDecline;
        if (length < 0) {
          if (final) return kDecline;
          Emit(base + run, p - run);
          return p;
        }
        p += static_cast<size_t>(length);
        break;
      }
      case kLess:
        Emit(base + run, p - run);
        return p;
      case kCr:
        Emit(base + run, p - run);
        if (p + 1 >= end && !final) return p;
        Emit("\n", 1);
        p += p + 1 < end && s[p + 1] == '\n' ? 2 : 1;
        run = p;
        break;
      case kBracket:
        if (p + 2 >= end && !final) {
          Emit(base + run, p - run);
          return p;
        }
        if (p + 2 < end && s[p + 1] == ']' && s[p + 2] == '>') return kDecline;
        ++p;
        break;
      case kAmp: {
        Emit(base + run, p - run);
        const size_t limit = std::min(end, p + kMaxReference);
        const void* semi = std::memchr(base + p, ';', limit - p);
        if (!semi) {
          if (limit == end && !final) return p;
          return kDecline;
        }
        const size_t length = static_cast<size_t>(static_cast<const char*>(semi) - (base + p)) + 1;
        text_.clear();
        if (!PutReference(base + p, length, text_)) return kDecline;
        Emit(text_.data(), text_.size());
        p += length;
        run = p;
        break;
      }
      default:
        return kDecline;
    }
  }
  Emit(base + run, p - run);
  return p;
}

bool TXmlScanner::AttributeValue(const char* v, size_t n, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(v);
  size_t i = 0;
  size_t run = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '<' && c != '&') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int length = Utf8Sequence(s + i, n - i);
      if (length <= 0) return false;
      i += static_cast<size_t>(length);
      continue;
    }
    out.append(v + run, i - run);
    if (c == '\t' || c == '\n') {
      out += ' ';
      ++i;
    } else if (c == '\r') {
      out += ' ';
      i += i + 1 < n && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == '&') {
      const size_t limit = std::min(n, i + kMaxReference);
      const void* semi = std::memchr(v + i, ';', limit - i);
      if (!semi) return false;
      const size_t length = static_cast<size_t>(static_cast<const char*>(semi) - (v + i)) + 1;
      if (!PutReference(v + i, length, out)) return false;
      i += length;
    } else {
      return false;  // '<' or a forbidden control
    }
    run = i;
  }
  out.append(v + run, n - run);
  return true;
}

bool TXmlScanner::Lookup(std::string_view prefix, std::string_view& uri) const {
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
    if (it->prefix == prefix) {
      uri = it->uri;
      return true;
    }
  }
  if (prefix.empty()) {
    uri = {};
    return true;
  }
  return false;
}

size_t TXmlScanner::StartTag(const char* base, size_t p, size_t end) {
  const auto* s = reinterpret_cast<const unsigned char*>(base);
  size_t i = p + 1;
  if (!IsNameStart(s[i])) return kDecline;
  const size_t nameAt = i;
  while (i < end && kNameChar[s[i]]) ++i;
  if (i >= end) return 0;
  const size_t nameLength = i - nameAt;
  raw_.clear();
  bool selfClosing = false;
  for (;;) {
    const size_t spaceAt = i;
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end) return 0;
    if (s[i] == '>') {
      ++i;
      break;
    }
    if (s[i] == '/') {
      if (i + 1 >= end) return 0;
      if (s[i + 1] != '>') return kDecline;
      selfClosing = true;
      i += 2;
      break;
    }
    if (i == spaceAt || !IsNameStart(s[i])) return kDecline;
    const size_t attrAt = i;
    while (i < end && kNameChar[s[i]]) ++i;
    if (i >= end) return 0;
    const size_t attrLength = i - attrAt;
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end) return 0;
    if (s[i] != '=') return kDecline;
    ++i;
    while (i < end && IsSpace(s[i])) ++i;
    if (i >= end) return 0;
    const char quote = base[i];
    if (quote != '"' && quote != '\'') return kDecline;
    const void* close = std::memchr(base + i + 1, quote, end - i - 1);
    if (!close) return 0;
    const size_t valueAt = i + 1;
    const size_t valueEnd = static_cast<size_t>(static_cast<const char*>(close) - base);
    raw_.push_back({attrAt, attrLength, valueAt, valueEnd - valueAt});
    i = valueEnd + 1;
  }

  if (static_cast<int>(openStarts_.size()) + 1 > depthLimit_) return kDecline;

  // Namespace declarations first: they apply to the whole tag.
  uint32_t declared = 0;
  for (const TRawAttribute& a : raw_) {
    const std::string_view name(base + a.name, a.nameLength);
    std::string prefix;
    if (!IsDeclaration(name)) continue;
    if (name.size() > 5) {
      prefix = std::string(name.substr(6));
      if (prefix.empty() || prefix.find(':') != std::string::npos ||
          !IsNameStart(static_cast<unsigned char>(prefix[0])) || StartsWithXml(prefix))
        return kDecline;
    }
    std::string uri;
    if (!AttributeValue(base + a.value, a.valueLength, uri)) return kDecline;
    if ((!prefix.empty() && uri.empty()) || uri == kXmlNamespace || uri == kXmlnsNamespace) return kDecline;
    for (uint32_t k = 0; k < declared; ++k)
      if (bindings_[bindings_.size() - 1 - k].prefix == prefix) return kDecline;
    bindings_.push_back({std::move(prefix), std::move(uri)});
    ++declared;
  }
  // From here on a decline leaves bindings that no one pops: the scanner
  // takes nothing more after it anyway.

  // A namespace declaration changes what names expand to.
  if (declared > 0) {
    elementNames_.clear();
    attributeNames_.clear();
  }
  // Expanded names ("URI\x01local") are kept per qualified name as written,
  // so a name is expanded once while the bindings stay the same; values go
  // to values_, each ended by a zero.
  const auto expand = [&](std::string_view qname, bool element) -> const TExpanded* {
    auto& cache = element ? elementNames_ : attributeNames_;
    if (const auto found = cache.find(qname); found != cache.end()) return &found->second;
    // Real parts use a few hundred names; a document of endless new names
    // starts the cache afresh rather than grow it, but not while this tag's
    // attributes point into it.
    if (cache.size() >= kMaxCachedNames && (element || expanded_.empty())) cache.clear();
    std::string_view prefix, local, uri;
    if (!SplitQName(qname, prefix, local)) return nullptr;
    if (prefix == "xml") {
      uri = kXmlNamespace;  // bound by definition ("xml:space")
    } else if (StartsWithXml(prefix)) {
      return nullptr;
    } else if (!element && prefix.empty()) {
      uri = {};
    } else if (!Lookup(prefix, uri)) {
      return nullptr;
    }
    TExpanded expanded;
    if (!uri.empty()) {
      expanded.name.append(uri);
      expanded.name += '\x01';
    }
    expanded.name.append(local);
    expanded.hash = THash{}(expanded.name);
    return &cache.emplace(std::string(qname), std::move(expanded)).first->second;
  };
  const TExpanded* element = expand(std::string_view(base + nameAt, nameLength), true);
  if (!element) return kDecline;
  values_.clear();
  offsets_.clear();
  expanded_.clear();
  for (const TRawAttribute& a : raw_) {
    const std::string_view name(base + a.name, a.nameLength);
    if (IsDeclaration(name)) continue;
    const TExpanded* attribute = expand(name, false);
    if (!attribute) return kDecline;
    // No two attributes may share a name once expanded (nor, so, as written).
    for (const TExpanded* other : expanded_)
      if (other->hash == attribute->hash && other->name == attribute->name) return kDecline;
    expanded_.push_back(attribute);
    offsets_.push_back(values_.size());
    if (!AttributeValue(base + a.value, a.valueLength, values_)) return kDecline;
    values_ += '\0';
  }
  pointers_.clear();
  for (size_t k = 0; k < expanded_.size(); ++k) {
    pointers_.push_back(expanded_[k]->name.c_str());
    pointers_.push_back(values_.data() + offsets_[k]);
  }
  pointers_.push_back(nullptr);

  events_.Start(element->name.c_str(), pointers_.data());
  if (selfClosing) {
    events_.End();
    if (declared > 0) {
      elementNames_.clear();
      attributeNames_.clear();
    }
    bindings_.resize(bindings_.size() - declared);
    if (openStarts_.empty())
      state_ = TState::Epilog;
    else
      state_ = TState::Content;
  } else {
    openStarts_.push_back(static_cast<uint32_t>(openNames_.size()));
    openNames_.append(base + nameAt, nameLength);
    declared_.push_back(declared);
    state_ = TState::Content;
  }
  return i;
}

size_t TXmlScanner::EndTag(const char* base, size_t p, size_t end) {
  const auto* s = reinterpret_cast<const unsigned char*>(base);
  size_t i = p + 2;
  if (i >= end) return 0;
  if (!IsNameStart(s[i])) return kDecline;
  const size_t nameAt = i;
  while (i < end && kNameChar[s[i]]) ++i;
  const size_t nameLength = i - nameAt;
  while (i < end && IsSpace(s[i])) ++i;
  if (i >= end) return 0;
  if (s[i] != '>') return kDecline;
  if (openStarts_.empty()) return kDecline;
  const size_t start = openStarts_.back();
  if (openNames_.size() - start != nameLength ||
      std::memcmp(openNames_.data() + start, base + nameAt, nameLength) != 0)
    return kDecline;
  events_.End();
  openNames_.resize(start);
  openStarts_.pop_back();
  if (declared_.back() > 0) {
    elementNames_.clear();
    attributeNames_.clear();
  }
  bindings_.resize(bindings_.size() - declared_.back());
  declared_.pop_back();
  if (openStarts_.empty()) state_ = TState::Epilog;
  return i + 1;
}

namespace {

// True when every character of [s, s + n) is one XML allows (the text of a
// comment, an instruction or a CDATA section).
bool ValidChars(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const int length = Utf8Sequence(s + i, n - i);
      if (length <= 0) return false;
      i += static_cast<size_t>(length);
    } else if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// Where the first occurrence of needle starts in [from, end), or end.
size_t Find(const char* base, size_t from, size_t end, std::string_view needle) {
  const std::string_view hay(base + from, end - from);
  const size_t at = hay.find(needle);
  return at == std::string_view::npos ? end : from + at;
}

}  // namespace

size_t TXmlScanner::Comment(const char* base, size_t p, size_t end) {
  const size_t body = p + 4;
  const size_t dashes = Find(base, body, end, "--");
  if (dashes + 2 >= end) return 0;
  if (base[dashes + 2] != '>') return kDecline;
  if (!ValidChars(reinterpret_cast<const unsigned char*>(base) + body, dashes - body)) return kDecline;
  return dashes + 3;
}

size_t TXmlScanner::Instruction(const char* base, size_t p, size_t end) {
  const auto* s = reinterpret_cast<const unsigned char*>(base);
  size_t i = p + 2;
  if (i >= end) return 0;
  if (!IsNameStart(s[i]) || s[i] == ':') return kDecline;
  const size_t targetAt = i;
  while (i < end && kNameChar[s[i]]) ++i;
  if (i + 1 >= end) return 0;
  const std::string_view target(base + targetAt, i - targetAt);
  if (target.find(':') != std::string_view::npos) return kDecline;
  if (target.size() == 3 && StartsWithXml(target)) return kDecline;
  if (s[i] == '?') {
    if (s[i + 1] != '>') return kDecline;
    return i + 2;
  }
  if (!IsSpace(s[i])) return kDecline;
  const size_t close = Find(base, i, end, "?>");
  if (close >= end) return 0;
  if (!ValidChars(s + i, close - i)) return kDecline;
  return close + 2;
}

size_t TXmlScanner::CData(const char* base, size_t p, size_t end) {
  const size_t body = p + 9;
  const size_t close = Find(base, body, end, "]]>");
  if (close >= end) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(base);
  if (!ValidChars(s + body, close - body)) return kDecline;
  // Line ends normalised as in character data.
  size_t run = body;
  for (size_t i = body; i < close; ++i) {
    if (s[i] != '\r') continue;
    Emit(base + run, i - run);
    Emit("\n", 1);
    if (i + 1 < close && s[i + 1] == '\n') ++i;
    run = i + 1;
  }
  Emit(base + run, close - run);
  return close + 3;
}

size_t TXmlScanner::Declaration(const char* base, size_t p, size_t end) {
  const size_t close = Find(base, p, end, "?>");
  if (close >= end) return end - p > 1024 ? kDecline : 0;
  // Pseudo-attributes in their fixed order; anything unusual is left to expat.
  std::string_view rest(base + p + 5, close - p - 5);
  const auto skipSpace = [&rest] {
    size_t k = 0;
    while (k < rest.size() && IsSpace(static_cast<unsigned char>(rest[k]))) ++k;
    rest.remove_prefix(k);
    return k > 0;
  };
  const auto pseudo = [&](std::string_view name, std::string_view& value) {
    if (!skipSpace() || rest.substr(0, name.size()) != name) return false;
    rest.remove_prefix(name.size());
    skipSpace();
    if (rest.empty() || rest[0] != '=') return false;
    rest.remove_prefix(1);
    skipSpace();
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return false;
    const size_t q = rest.find(rest[0], 1);
    if (q == std::string_view::npos) return false;
    value = rest.substr(1, q - 1);
    rest.remove_prefix(q + 1);
    return true;
  };
  std::string_view version, encoding, standalone;
  if (!pseudo("version", version) || version != "1.0") return kDecline;
  std::string_view saved = rest;
  if (pseudo("encoding", encoding)) {
    if (encoding.size() != 5 || (encoding[0] | 0x20) != 'u' || (encoding[1] | 0x20) != 't' ||
        (encoding[2] | 0x20) != 'f' || encoding[3] != '-' || encoding[4] != '8')
      return kDecline;
    saved = rest;
  } else {
    rest = saved;
  }
  if (pseudo("standalone", standalone)) {
    if (standalone != "yes" && standalone != "no") return kDecline;
  } else {
    rest = saved;
  }
  skipSpace();
  if (!rest.empty()) return kDecline;
  return close + 2;
}

bool ScanXml(TStream& stream, TXmlHandler& handler, const std::atomic<bool>* cancel) {
  TXmlScanner scanner(handler, kMaxXmlDepth);
  // The pieces expat is fed in, so that a fault of the data comes at the
  // same point of the text whichever reads it.
  constexpr int32_t kPiece = int32_t{64} << 10;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    if (cancel && cancel->load(std::memory_order_relaxed)) throw TAbandoned{};
    int32_t got = 0;
    while (got < kPiece) {
      const int32_t n = stream.Read(buffer.get() + got, kPiece - got);
      if (n <= 0) break;
      got += n;
    }
    const bool final = got < kPiece;
    if (!scanner.Feed(buffer.get(), static_cast<size_t>(got), final)) return false;
    if (final) return true;
  }
}

void TXmlEventLog::Start(const char* name, const char** attributes) {
  Close();
  out_ += '<';
  out_ += name;
  for (size_t i = 0; attributes[i]; i += 2) {
    out_ += ' ';
    out_ += attributes[i];
    out_ += "=[";
    out_ += attributes[i + 1];
    out_ += ']';
  }
  out_ += '>';
}

void TXmlEventLog::End() {
  Close();
  out_ += "</>";
}

void TXmlEventLog::Text(const char* text, int length) { text_.append(text, static_cast<size_t>(length)); }

std::string TXmlEventLog::Done() {
  Close();
  return out_;
}

void TXmlEventLog::Close() {
  if (text_.empty()) return;
  out_ += '{';
  out_ += text_;
  out_ += '}';
  text_.clear();
}

}  // namespace korvix
