#include "base/utf.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvix {
namespace {

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// A unit its caller converts itself.
template <TUtf8Stops S>
inline bool IsStop(uint32_t u) {
  if ((u & 0xF800) == 0xD800) return true;
  if constexpr (S == TUtf8Stops::LineEnds) return u == '\r' || u == '\n';
  if constexpr (S == TUtf8Stops::Json) return u < 0x20 || u == '"' || u == '\\' || (u & 0xFFFE) == 0x2028;
  return false;
}

// A unit other than a surrogate, without a branch on its length (text mixes
// lengths word by word, which defeats branch prediction): its bytes in one
// word, stored whole, and the pointer moved by the length.
inline char* PutBmp(uint32_t u, char* p) {
  const uint32_t three = 0x008080E0u | (u >> 12) | ((u >> 6) & 0x3F) << 8 | (u & 0x3F) << 16;
  const uint32_t two = 0x80C0u | (u >> 6) | (u & 0x3F) << 8;
  uint32_t word = u < 0x80 ? u : u < 0x800 ? two : three;
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(p, &word, 4);
  return p + 1 + (u >= 0x80) + (u >= 0x800);
}

#if defined(__SSE2__) && defined(__x86_64__)
#define KORVIX_UTF8_SSE2 1

// a where mask is set, b elsewhere.
inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i Set16(int value) { return _mm_set1_epi16(static_cast<short>(value)); }

// Bits 11..15 of eight units (zero below U+0800, 0xD800 for a surrogate).
inline __m128i Top(__m128i v) { return _mm_and_si128(v, Set16(0xF800)); }

// The units of v a run stops at (all bits of a lane set).
template <TUtf8Stops S>
inline __m128i StopLanes(__m128i v) {
  __m128i stop = _mm_cmpeq_epi16(Top(v), Set16(0xD800));
  if constexpr (S == TUtf8Stops::LineEnds) {
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi16(v, Set16('\r')), _mm_cmpeq_epi16(v, Set16('\n'))));
  } else if constexpr (S == TUtf8Stops::Json) {
    const __m128i control = _mm_cmpeq_epi16(_mm_and_si128(v, Set16(0xFFE0)), _mm_setzero_si128());
    const __m128i quote = _mm_or_si128(_mm_cmpeq_epi16(v, Set16('"')), _mm_cmpeq_epi16(v, Set16('\\')));
    const __m128i separator = _mm_cmpeq_epi16(_mm_and_si128(v, Set16(0xFFFE)), Set16(0x2028));
    stop = _mm_or_si128(stop, _mm_or_si128(control, _mm_or_si128(quote, separator)));
  }
  return stop;
}

// The lead and the two following bytes of eight 3-byte characters, as
// 16-bit lanes: lead | first << 8, and second.
inline void ThreeByteLanes(__m128i v, __m128i& lead01, __m128i& byte2) {
  const __m128i low6 = Set16(0x3F), follow = Set16(0x80);
  const __m128i b0 = _mm_or_si128(_mm_srli_epi16(v, 12), Set16(0xE0));
  const __m128i b1 = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 6), low6), follow);
  byte2 = _mm_or_si128(_mm_and_si128(v, low6), follow);
  lead01 = _mm_or_si128(b0, _mm_slli_epi16(b1, 8));
}

// Eight units of U+0800 and above, no surrogate: each one's bytes in a 32-bit
// lane, two lanes closed up to six bytes in each 64-bit half, the halves
// stored six bytes apart (each store's two spare bytes are overwritten by the
// next, or lie past the run).
inline char* PutThreeByte8(__m128i v, char* p) {
  __m128i lead01, byte2;
  ThreeByteLanes(v, lead01, byte2);
  const __m128i bytes012 = _mm_set1_epi64x(0x0000000000FFFFFF);
  const __m128i bytes345 = _mm_set1_epi64x(0x0000FFFFFF000000);
  const __m128i w0 = _mm_unpacklo_epi16(lead01, byte2);
  const __m128i w1 = _mm_unpackhi_epi16(lead01, byte2);
  const __m128i c0 =
      _mm_or_si128(_mm_and_si128(w0, bytes012), _mm_and_si128(_mm_srli_epi64(w0, 8), bytes345));
  const __m128i c1 =
      _mm_or_si128(_mm_and_si128(w1, bytes012), _mm_and_si128(_mm_srli_epi64(w1, 8), bytes345));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), c0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 6), _mm_srli_si128(c0, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), c1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 18), _mm_srli_si128(c1, 8));
  return p + 24;
}

// The first `lanes` of eight units of any length but no surrogate: each
// one's bytes in a 32-bit lane (ASCII and 2-byte characters in the low
// bytes), the lanes stored one after the other, each moving the pointer by
// its own length (the lanes past `lanes` by none). No branch depends on the
// lengths, which text mixes word by word.
inline char* PutMixed8(__m128i v, char* p, int lanes = 8) {
  const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(v, Set16(0xFF80)), _mm_setzero_si128());
  const __m128i below800 = _mm_cmpeq_epi16(Top(v), _mm_setzero_si128());
  __m128i three01, byte2;
  ThreeByteLanes(v, three01, byte2);
  const __m128i two01 =
      _mm_or_si128(_mm_or_si128(_mm_srli_epi16(v, 6), Set16(0xC0)), _mm_slli_epi16(byte2, 8));
  const __m128i low = Select(ascii, v, Select(below800, two01, three01));
  const __m128i high = _mm_andnot_si128(below800, byte2);
  const __m128i w0 = _mm_unpacklo_epi16(low, high);
  const __m128i w1 = _mm_unpackhi_epi16(low, high);
  // 3 + (-1 for ASCII) + (-1 below U+0800), a byte each.
  const __m128i taken = _mm_cmpgt_epi16(Set16(lanes), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  const __m128i length = _mm_and_si128(taken, _mm_add_epi16(Set16(3), _mm_add_epi16(ascii, below800)));
  auto lengths = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(length, length)));
  const uint64_t pairs[4] = {static_cast<uint64_t>(_mm_cvtsi128_si64(w0)),
                             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(w0, 8))),
                             static_cast<uint64_t>(_mm_cvtsi128_si64(w1)),
                             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_srli_si128(w1, 8)))};
  for (const uint64_t pair : pairs) {
    const auto first = static_cast<uint32_t>(pair), second = static_cast<uint32_t>(pair >> 32);
    std::memcpy(p, &first, 4);
    p += lengths & 0xFF;
    std::memcpy(p, &second, 4);
    p += (lengths >> 8) & 0xFF;
    lengths >>= 16;
  }
  return p;
}
#endif

template <TUtf8Stops S>
size_t Run(const char16_t* in, size_t count, char*& out) {
  char* p = out;
  size_t i = 0;
#if defined(KORVIX_UTF8_SSE2)
  const auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)); };
  // Windows of 32 units without a stop: all ASCII, all 3-byte, or mixed.
  // Testing whole windows keeps the choice predictable: mixed text rarely
  // holds 32 units of one length, long runs of one script nearly always do.
  while (i + 32 <= count) {
    const __m128i v[4] = {load(i), load(i + 8), load(i + 16), load(i + 24)};
    const auto stopBits = [&](int k) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(StopLanes<S>(v[k])))) << (16 * k);
    };
    const uint64_t stops = stopBits(0) | stopBits(1) | stopBits(2) | stopBits(3);
    if (stops != 0) {
      // The units before the stop, the last block of them in part.
      const int plain = std::countr_zero(stops) / 2;
      for (int k = 0; k < plain / 8; ++k) p = PutMixed8(v[k], p);
      out = PutMixed8(v[plain / 8], p, plain % 8);
      return i + static_cast<size_t>(plain);
    }
    const __m128i any = _mm_or_si128(_mm_or_si128(v[0], v[1]), _mm_or_si128(v[2], v[3]));
    const auto below800 = [&](int k) { return _mm_cmpeq_epi16(Top(v[k]), _mm_setzero_si128()); };
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, Set16(0xFF80)), _mm_setzero_si128())) ==
        0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v[0], v[1]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_packus_epi16(v[2], v[3]));
      p += 32;
    } else if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(below800(0), below800(1)),
                                              _mm_or_si128(below800(2), below800(3)))) == 0) {
      for (const __m128i& block : v) p = PutThreeByte8(block, p);
    } else {
      for (const __m128i& block : v) p = PutMixed8(block, p);
    }
    i += 32;
  }
  // The rest in blocks of eight, the last one through a copy (nothing is read
  // past the units).
  while (i < count) {
    const size_t lanes = std::min<size_t>(8, count - i);
    __m128i block;
    if (lanes == 8) {
      block = load(i);
    } else {
      char16_t copy[8] = {};
      std::memcpy(copy, in + i, lanes * sizeof(char16_t));
      block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(copy));
    }
    const unsigned stops =
        static_cast<unsigned>(_mm_movemask_epi8(StopLanes<S>(block))) & ((1u << (2 * lanes)) - 1);
    if (stops != 0) {
      const int plain = std::countr_zero(stops) / 2;
      out = PutMixed8(block, p, plain);
      return i + static_cast<size_t>(plain);
    }
    p = PutMixed8(block, p, static_cast<int>(lanes));
    i += lanes;
  }
#endif
  for (; i < count; ++i) {
    const uint32_t u = in[i];
    if (IsStop<S>(u)) break;
    p = PutBmp(u, p);
  }
  out = p;
  return i;
}

}  // namespace

size_t Utf16ToUtf8Run(const char16_t* in, size_t count, char*& out, TUtf8Stops stops) {
  switch (stops) {
    case TUtf8Stops::LineEnds:
      return Run<TUtf8Stops::LineEnds>(in, count, out);
    case TUtf8Stops::Json:
      return Run<TUtf8Stops::Json>(in, count, out);
    case TUtf8Stops::None:
      break;
  }
  return Run<TUtf8Stops::None>(in, count, out);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 2 + 8);
  // Converted in pieces through a buffer on the stack: the string grows by
  // what the text needs, not by three bytes for every unit.
  constexpr size_t kPiece = 2048;
  char buffer[Utf8RunRoom(kPiece + 1)];
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t end = i + std::min(n - i, kPiece);
    char* p = buffer;
    while (i < end) {
      i += Utf16ToUtf8Run(text.data() + i, end - i, p, TUtf8Stops::None);
      if (i == end) break;
      // A surrogate: a pair (its second half may lie past the piece), or alone.
      const char16_t u = text[i];
      if (u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        p += PutUtf8(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00), p);
        i += 2;
      } else {
        p += PutUtf8(kReplacement, p);
        ++i;
      }
    }
    out.append(buffer, static_cast<size_t>(p - buffer));
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
      min = 0x10000;
    }
    bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<uint8_t>(text[i + static_cast<size_t>(k)]);
      if ((b & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(static_cast<char16_t>(kReplacement));
      ++i;  // resynchronise on the next byte
      continue;
    }
    AppendUtf16(out, cp);
    i += static_cast<size_t>(len);
  }
  return out;
}

}  // namespace korvix
