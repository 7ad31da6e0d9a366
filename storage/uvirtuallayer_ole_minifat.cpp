// The mini FAT: reading and writing it whole, releasing mini chains and
// allocating mini sectors.
#include <algorithm>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

// Goes through StreamRead, so it moves MiniFATStream's position. A chain that ends before the
// recorded size gives a shorter table instead of an error, so callers must check indexes against
// the returned size.
std::vector<uint32_t> TFATIndirect::ReadWholeMiniFAT() {
  const uint32_t bytes = static_cast<uint32_t>(MiniFATStream.Size);
  std::vector<uint8_t> raw;
  StreamSeek(MiniFATStream, 0, 0);
  // Memory follows the bytes the chain really holds.
  uint32_t done = 0;
  while (done < bytes) {
    const int32_t want = static_cast<int32_t>(std::min<uint32_t>(bytes - done, 1u << 20));
    raw.resize(done + static_cast<size_t>(want));
    const int32_t got = StreamRead(MiniFATStream, raw.data() + done, want);
    done += static_cast<uint32_t>(std::max(got, 0));
    if (got != want) break;
  }
  raw.resize(done);
  // Trailing bytes that don't fill an entry are dropped: 4098 bytes give 1024 entries.
  std::vector<uint32_t> entries(done / 4);
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = LoadU32LE(raw.data() + i * 4);
  return entries;
}

void TFATIndirect::WriteWholeMiniFAT(const std::vector<uint32_t>& entries) {
  std::vector<uint8_t> raw(entries.size() * 4);
  for (size_t i = 0; i < entries.size(); ++i) StoreU32LE(raw.data() + i * 4, entries[i]);
  StreamSeek(MiniFATStream, 0, 0);
  size_t done = 0;
  while (done < raw.size()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(raw.size() - done, 1u << 20));
    const int32_t got = StreamWrite(MiniFATStream, raw.data() + done, want);
    if (got != want) throw EStreamError(kStreamWriteError);
    done += static_cast<size_t>(got);
  }
  // The cache is replaced only after the last byte is written, so that loading small streams sees
  // the new links without reading again.
  miniFATCache_ = entries;
  miniFATCached_ = true;
}

// Changes a copy that is written back only after the whole walk succeeds; a bad link or a loop
// raises with the stored table untouched.
void TFATIndirect::ReleaseMiniChain(TSectorNumber start, TSectorNumber value) {
  std::vector<uint32_t> entries = ReadWholeMiniFAT();
  uint64_t steps = 0;
  for (TSectorNumber m = start; !IsSpecialSector(m);) {
    if (m >= entries.size())
      throw Exception(kMiniFATDamaged, "released mini sector " + std::to_string(m) + " outside the mini FAT");
    // A chain without a loop visits no entry twice: with 4 entries, a fifth step raises.
    if (steps++ >= entries.size()) RaiseDamagedStream("released mini chain loops");
    // The link must be read before value overwrites it.
    const TSectorNumber next = entries[m];
    entries[m] = value;
    m = next;
  }
  WriteWholeMiniFAT(entries);
}

TSectorNumber TFATIndirect::AllocateMiniSectors(int64_t count, std::vector<TSectorNumber>* list) {
  std::vector<uint32_t> entries = ReadWholeMiniFAT();
  std::vector<TSectorNumber> taken;
  size_t j = 0;
  while (count > 0) {
    // j carries on after the table grows, since the entries before it are already taken or in use.
    for (; count > 0 && j < entries.size(); ++j) {
      if (entries[j] == FREESECT) {
        taken.push_back(static_cast<TSectorNumber>(j));
        --count;
      }
    }
    if (count > 0) {
      if (entries.size() + EntriesPerSector >= kFirstSpecialSector) throw Exception(kMiniFATDamaged);
      entries.resize(entries.size() + EntriesPerSector, FREESECT);
    }
  }
  // Taken sectors 3, 7, 8 become 3 -> 7 -> 8 -> ENDOFCHAIN.
  for (size_t k = 0; k < taken.size(); ++k)
    entries[taken[k]] = k + 1 < taken.size() ? taken[k + 1] : ENDOFCHAIN;
  WriteWholeMiniFAT(entries);
  if (list) *list = taken;
  return taken.empty() ? ENDOFCHAIN : taken.front();
}

}  // namespace korvix
