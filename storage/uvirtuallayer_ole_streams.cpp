// The stream half of TFATIndirect: opening, reading, writing, seeking and
// closing one stream, over regular sectors or from memory for small streams.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {

TWCBFStreamState::TWCBFStreamState(const TWCBFStreamState& other) { *this = other; }

TWCBFStreamState& TWCBFStreamState::operator=(const TWCBFStreamState& other) {
  if (this == &other) return *this;
  Start = other.Start;
  Current = other.Current;
  Position = other.Position;
  Size = other.Size;
  Modified = other.Modified;
  Mode = other.Mode;
  SmallData.reset();
  if (other.SmallData) {
    SmallData = std::make_unique<TMemoryStream>();
    const auto bytes = other.SmallData->Bytes();
    SmallData->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    SmallData->SetPosition(other.SmallData->GetPosition());
  }
  KnownIndex = other.KnownIndex;
  KnownSector = other.KnownSector;
  return *this;
}

void TFATIndirect::Remember(TWCBFStreamState& state, int64_t index, TSectorNumber sector) const {
  if (IsSpecialSector(sector)) return;
  state.KnownIndex = index;
  state.KnownSector = sector;
}

bool TFATIndirect::StepTo(TWCBFStreamState& state, int64_t p, TSectorNumber last, TSectorNumber next) const {
  if (p % SectorSize != 0) {
    state.Current = last;
    Remember(state, p / SectorSize, last);
    return true;
  }
  if (next == ENDOFCHAIN) {
    state.Current = kNotLocated;
    return false;
  }
  state.Current = next;
  Remember(state, p / SectorSize, next);
  return true;
}

void TFATIndirect::InitOpenStream(TSectorNumber entryStart, uint16_t openMode, TWCBFStreamState& state,
                                  int64_t entrySize) {
  state = TWCBFStreamState();
  state.Start = entryStart;
  state.Current = entryStart;
  state.Size = entrySize;
  state.Mode = openMode;
  // An empty stream owns no sectors, whatever its start sector says (often 0,
  // another stream's): a write must begin a chain of its own.
  if (entrySize == 0) state.Start = state.Current = ENDOFCHAIN;
  if (IsSmallStream(entrySize)) {
    state.SmallData = std::make_unique<TMemoryStream>();
    LoadSmallStream(state);
    if (static_cast<int64_t>(state.SmallData->Length()) != entrySize) {
      // Opened as empty. The data stays in memory (empty), so that writes
      // give a small stream fresh mini sectors rather than regular sectors
      // below the cutoff, which no reader would look for.
      state.Start = state.Current = ENDOFCHAIN;
      state.Size = 0;
      state.SmallData->Clear();
    }
  }
}

void TFATIndirect::LoadSmallStream(TWCBFStreamState& state) {
  if (state.Size == 0) return;
  const std::vector<uint32_t>& miniFAT = MiniFATEntries();
  TMemoryStream& data = *state.SmallData;
  TSectorNumber m = state.Start;
  int64_t remaining = state.Size;
  uint64_t steps = 0;
  // More mini sectors than the mini stream holds: the chain loops.
  auto step = [&] {
    if (steps++ >= miniSectorLimit_) RaiseDamagedStream("mini chain longer than the mini stream");
  };
  // The link of m; a link outside the mini FAT is refused.
  auto next = [&](TSectorNumber at) {
    if (at >= miniFAT.size())
      throw Exception(kMiniFATDamaged, "mini sector " + std::to_string(at) + " outside the mini FAT");
    return miniFAT[at];
  };
  while (!IsSpecialSector(m) && remaining > 0) {
    step();
    // Mini sectors that follow one another in the mini stream move in one read.
    const TSectorNumber first = m;
    int64_t run = miniSectorSize_;
    while (run < remaining && m < miniFAT.size() && miniFAT[m] == m + 1) {
      step();
      ++m;
      run += miniSectorSize_;
    }
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(run, remaining));
    const int64_t had = static_cast<int64_t>(data.Length());
    data.SetSize(had + n);
    const int32_t g = ReadMiniStream(static_cast<int64_t>(first) * miniSectorSize_, data.Memory() + had, n);
    data.SetSize(had + std::max(g, 0));
    remaining -= std::max(g, 0);
    if (g != n) break;
    if (remaining > 0) {
      m = next(m);
      if (!IsSpecialSector(m) && m >= miniFAT.size())
        throw Exception(kMiniFATDamaged, "mini link " + std::to_string(m) + " outside the mini FAT");
    }
  }
  data.SetPosition(0);
}

int32_t TFATIndirect::ReadMiniStream(int64_t offset, uint8_t* out, int32_t count) {
  if (count < 1 || offset < 0 || offset >= MiniStream.Size) return 0;
  const int64_t S = SectorSize;
  const int64_t want = std::min<int64_t>(count, MiniStream.Size - offset);
  int64_t done = 0;
  while (done < want) {
    const int64_t p = offset + done;
    const uint64_t index = static_cast<uint64_t>(p / S);
    // Extend the located part of the chain up to index.
    while (miniChain_.size() <= index) {
      if (miniChainEnded_) return static_cast<int32_t>(done);
      const TSectorNumber next = miniChain_.empty() ? MiniStream.Start : GetNextSector(miniChain_.back());
      if (next == ENDOFCHAIN) {
        miniChainEnded_ = true;
        return static_cast<int32_t>(done);
      }
      if (IsSpecialSector(next)) RaiseDamagedStream("mini stream chain");
      if (miniChain_.size() >= SectorLimit()) RaiseDamagedStream("mini stream chain longer than the file");
      miniChain_.push_back(next);
    }
    if (miniSectorIndex_ != index) {
      // The whole sector, or what the file holds of it.
      miniSectorBytes_.resize(SectorSize);
      Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(miniChain_[index]) * S);
      const int32_t g = Stream->Read(miniSectorBytes_.data(), static_cast<int32_t>(SectorSize));
      miniSectorBytes_.resize(static_cast<size_t>(std::max(g, 0)));
      miniSectorIndex_ = index;
    }
    const int64_t piece = std::min(S - p % S, want - done);
    const int64_t have = std::clamp<int64_t>(static_cast<int64_t>(miniSectorBytes_.size()) - p % S, 0, piece);
    std::memcpy(out + done, miniSectorBytes_.data() + p % S, static_cast<size_t>(have));
    done += have;
    if (have != piece) break;
  }
  return static_cast<int32_t>(done);
}

const std::vector<uint32_t>& TFATIndirect::MiniFATEntries() {
  if (!miniFATCached_) {
    miniFATCache_ = ReadWholeMiniFAT();
    miniFATCached_ = true;
  }
  return miniFATCache_;
}

void TFATIndirect::CloseOpenStream(TWCBFStreamState& state) {
  if (!state.SmallData) return;
  if (state.Modified) SaveSmallStream(state);
  state.SmallData.reset();
}

void TFATIndirect::SaveSmallStream(TWCBFStreamState& state) {
  // The chain the stream was loaded from is given back first, so rewriting a
  // small stream does not leak its old mini sectors.
  if (!IsSpecialSector(state.Start)) ReleaseMiniChain(state.Start, FREESECT);
  state.Start = ENDOFCHAIN;
  state.Current = kNotLocated;
  TMemoryStream& data = *state.SmallData;
  if (data.Length() == 0) return;
  const int64_t size = static_cast<int64_t>(data.Length());
  const int64_t k = (size + miniSectorSize_ - 1) / miniSectorSize_;
  const int64_t keep = data.GetPosition();
  std::vector<TSectorNumber> list;
  AllocateMiniSectors(k, &list);
  for (size_t i = 0; i < list.size(); ++i) {
    StreamSeek(MiniStream, 0, static_cast<int64_t>(list[i]) * miniSectorSize_);
    std::memset(SectorBuffer.data(), 0, miniSectorSize_);
    const int64_t from = static_cast<int64_t>(i) * miniSectorSize_;
    std::memcpy(SectorBuffer.data(), data.Memory() + from,
                static_cast<size_t>(std::min<int64_t>(miniSectorSize_, size - from)));
    if (StreamWrite(MiniStream, SectorBuffer.data(), static_cast<int32_t>(miniSectorSize_)) !=
        static_cast<int32_t>(miniSectorSize_))
      throw EStreamError(kStreamWriteError);
  }
  miniSectorLimit_ = std::max<uint64_t>(
      miniSectorLimit_, (static_cast<uint64_t>(MiniStream.Size) + miniSectorSize_ - 1) / miniSectorSize_);
  state.Start = list.front();
  data.SetPosition(keep);
}

TSectorNumber TFATIndirect::LocateSector(TWCBFStreamState& state) {
  const int64_t target = state.Position / SectorSize;
  TSectorNumber s = state.Start;
  int64_t index = 0;
  if (state.KnownIndex >= 0 && state.KnownIndex <= target) {
    s = state.KnownSector;
    index = state.KnownIndex;
  }
  while (index < target && !IsSpecialSector(s)) {
    if (static_cast<uint64_t>(index) >= SectorLimit())
      RaiseDamagedStream("located chain longer than the file");
    s = GetNextSector(s);
    ++index;
  }
  const int64_t r = state.Position - (index + 1) * static_cast<int64_t>(SectorSize);
  if (IsSpecialSector(s)) return r > static_cast<int64_t>(SectorSize) ? kNotLocated : s;
  Remember(state, index, s);
  return s;
}

TSectorNumber TFATIndirect::LocateSectorForWrite(TWCBFStreamState& state) {
  const int64_t target = state.Position / SectorSize;
  if (state.Start == ENDOFCHAIN && target > 0) {
    // No chain yet, and the write starts beyond its first sector: give the
    // stream its first sector, then extend as for any other stream.
    const TSectorNumber first = AllocateSector(0, FREESECT, ENDOFCHAIN);
    if (first == kNotLocated) return kNotLocated;
    state.Start = first;
    state.KnownIndex = -1;
  }
  TSectorNumber s = state.Start;
  int64_t index = 0;
  if (state.KnownIndex >= 0 && state.KnownIndex <= target) {
    s = state.KnownSector;
    index = state.KnownIndex;
  }
  while (index < target && !IsSpecialSector(s)) {
    if (static_cast<uint64_t>(index) >= SectorLimit())
      RaiseDamagedStream("located chain longer than the file");
    TSectorNumber t = GetNextSector(s);
    if (t == ENDOFCHAIN) {
      t = AllocateSector(s, s, ENDOFCHAIN);
      if (t == kNotLocated) return kNotLocated;
    }
    s = t;
    ++index;
  }
  const int64_t r = state.Position - (index + 1) * static_cast<int64_t>(SectorSize);
  if (IsSpecialSector(s)) return r > static_cast<int64_t>(SectorSize) ? kNotLocated : s;
  Remember(state, index, s);
  return s;
}

int32_t TFATIndirect::StreamRead(TWCBFStreamState& state, void* buffer, int32_t count) {
  if (count < 1) return 0;
  if (state.Mode == kOpenWrite) throw EStreamError(kStreamOpenWriteOnly);
  if (state.Position < 0 || state.Position >= state.Size) return 0;
  if (state.SmallData) {
    state.SmallData->SetPosition(state.Position);
    const int32_t n = state.SmallData->Read(buffer, count);
    state.Position = state.SmallData->GetPosition();
    return n;
  }
  if (state.Current == kNotLocated) {
    state.Current = LocateSector(state);
    if (state.Current == kNotLocated) return 0;
  }
  const int64_t S = SectorSize;
  const int64_t want = std::min<int64_t>(count, state.Size - state.Position);
  int64_t remaining = want;
  int64_t p = state.Position;
  auto* out = static_cast<uint8_t*>(buffer);
  while (remaining > 0) {
    const TSectorNumber s = state.Current;
    if (IsSpecialSector(s)) {
      if (s != ENDOFCHAIN)
        RaiseDamagedStream("chain runs into a special sector value at byte " + std::to_string(p));
      state.Current = kNotLocated;
      return static_cast<int32_t>(want - remaining);
    }
    // A chain has no more sectors than the file: reaching further means a loop.
    if (static_cast<uint64_t>(p / S) >= SectorLimit())
      RaiseDamagedStream("chain longer than the file at byte " + std::to_string(p));
    const int64_t offset = p % S;
    // Consecutive sectors of the chain move in one transfer.
    int64_t run = std::min(S - offset, remaining);
    TSectorNumber last = s;
    TSectorNumber next = kNotLocated;
    bool haveNext = false;
    while ((offset + run) % S == 0 && run < remaining) {
      const TSectorNumber t = NextSectorFast(last);
      if (t != last + 1 || IsSpecialSector(t)) {
        next = t;
        haveNext = true;
        break;
      }
      last = t;
      run += std::min(S, remaining - run);
    }
    Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(s) * S + offset);
    const int32_t g = Stream->Read(out, static_cast<int32_t>(run));
    remaining -= g;
    p += g;
    out += g;
    state.Position = p;
    if (g != run) {
      state.Current = kNotLocated;
      return static_cast<int32_t>(want - remaining);
    }
    const TSectorNumber t = p % S != 0 ? last : haveNext ? next : GetNextSector(last);
    if (!StepTo(state, p, last, t)) return static_cast<int32_t>(want - remaining);
  }
  return static_cast<int32_t>(want);
}

void TFATIndirect::MoveToRegularSectors(TWCBFStreamState& state) {
  const int64_t keep = state.Position;
  std::unique_ptr<TMemoryStream> data = std::move(state.SmallData);
  if (!IsSpecialSector(state.Start)) ReleaseMiniChain(state.Start, FREESECT);
  state.Start = state.Current = ENDOFCHAIN;
  state.Size = 0;
  state.Position = 0;
  state.KnownIndex = -1;
  const auto bytes = data->Bytes();
  size_t done = 0;
  while (done < bytes.size()) {
    const int32_t want = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 1u << 20));
    if (StreamWrite(state, bytes.data() + done, want) != want) throw EStreamError(kStreamWriteError);
    done += static_cast<size_t>(want);
  }
  state.Position = keep;
  state.Current = kNotLocated;
}

int32_t TFATIndirect::StreamWrite(TWCBFStreamState& state, const void* buffer, int32_t count) {
  if (count < 1) return 0;
  if (&state == &MiniStream) DropMiniChain();
  if (state.Mode == kOpenRead) throw EStreamError(kStreamOpenReadOnly);
  if (state.Position < 0) throw EStreamError(kSeekBeforeBeginning);
  state.Modified = true;
  DropFATWindow();
  if (state.SmallData) {
    // The size after this write decides: a stream below the cutoff must stay
    // in the mini stream (readers look for it there), one that reaches the
    // cutoff must leave it, also when the write starts past the end.
    const int64_t end = std::max(state.Size, state.Position + count);
    if (end >= static_cast<int64_t>(MiniCutoff())) {
      MoveToRegularSectors(state);
    } else {
      state.SmallData->SetPosition(state.Position);
      const int32_t n = state.SmallData->Write(buffer, count);
      state.Position = state.SmallData->GetPosition();
      state.Size = static_cast<int64_t>(state.SmallData->Length());
      return n;
    }
  }
  if (state.Position > state.Size) {
    // A write past the end first fills the gap with zeros, so that stale
    // bytes of the sectors passed over never become part of the stream.
    const int64_t target = state.Position;
    state.Position = state.Size;
    state.Current = kNotLocated;
    const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(target - state.Size, 1 << 16)), 0);
    while (state.Position < target) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(target - state.Position, 1 << 16));
      if (StreamWrite(state, zeros.data(), n) != n) return 0;
    }
  }
  if (state.Current == kNotLocated) state.Current = LocateSectorForWrite(state);
  const int64_t S = SectorSize;
  int64_t remaining = count;
  int64_t p = state.Position;
  const auto* in = static_cast<const uint8_t*>(buffer);
  while (remaining > 0) {
    TSectorNumber s = state.Current;
    if (IsSpecialSector(s)) {
      if (s != ENDOFCHAIN || state.Start != ENDOFCHAIN)
        RaiseDamagedStream("written chain runs into a special sector value");
      s = AllocateSector(0, FREESECT, ENDOFCHAIN);
      if (s == kNotLocated) RaiseDamagedStream("no sector left to allocate");
      state.Start = state.Current = s;
      Remember(state, 0, s);
    }
    // Written sectors lie in the file or were allocated: a link further out
    // would grow the file to wherever it points.
    if (s >= SectorLimit())
      RaiseDamagedStream("written chain links to sector " + std::to_string(s) + " past the file");
    const int64_t offset = p % S;
    const int64_t piece = std::min(S - offset, remaining);
    Stream->SetPosition(FirstSectorOffset + static_cast<int64_t>(s) * S + offset);
    const int32_t w = Stream->Write(in, static_cast<int32_t>(piece));
    remaining -= w;
    p += w;
    in += w;
    state.Position = p;
    if (state.Position > state.Size) state.Size = state.Position;
    if (w != piece) {
      state.Current = kNotLocated;
      return static_cast<int32_t>(count - remaining);
    }
    TSectorNumber t = s;
    if (p % S == 0) {
      t = GetNextSector(s);
      if (t == ENDOFCHAIN && remaining == 0) {
        // The data ends on a sector boundary: the chain gets its next sector
        // only when a later write needs it, so it never carries an unwritten
        // sector whose stale bytes would count as data.
        state.Current = kNotLocated;
        Remember(state, p / S - 1, s);
        return count;
      }
      if (t == ENDOFCHAIN) {
        t = AllocateSector(s, s, ENDOFCHAIN);
        if (t == kNotLocated) {
          state.Current = kNotLocated;
          return static_cast<int32_t>(count - remaining);
        }
      }
    }
    StepTo(state, p, s, t);
  }
  return count;
}

int64_t TFATIndirect::StreamSeek(TWCBFStreamState& state, uint16_t origin, int64_t offset) {
  int64_t base = 0;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = state.Position;
      break;
    case 2:
      base = state.Size;
      break;
    default:
      throw Exception(kInvalidSeekMode);
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target))
    target = offset < 0 ? -1 : std::numeric_limits<int64_t>::max();
  if (target < 0) throw EStreamError(kSeekBeforeBeginning);
  state.Position = target;
  state.Current = kNotLocated;
  return target;
}

}  // namespace korvix
