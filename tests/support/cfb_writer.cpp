#include "support/cfb_writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>

namespace korvix::fixtures {
namespace {

void Put16(std::string& b, uint64_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, uint64_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// UTF-8 to UTF-16 for names; the fixtures use ASCII and BMP characters only.
std::u16string Widen(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      throw std::invalid_argument("cfb fixture: unsupported name character");
    }
  }
  return out;
}

struct Node {
  std::string name;
  std::string path;
  bool storage = false;
  const std::string* data = nullptr;
  std::vector<std::unique_ptr<Node>> children;
  std::map<std::string, Node*> byName;  // children, for building wide folders quickly
  uint32_t index = 0;
  uint32_t left = kCfbNoStream, right = kCfbNoStream, child = kCfbNoStream;
  uint32_t start = kCfbEndOfChain;
  uint32_t size = 0;
};

// Sibling order of the format: shorter names first, then by upper-cased units.
bool NameLess(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]);
  }
  return false;
}

// Links sorted[lo, hi) into a balanced tree; returns its root's index.
uint32_t Balance(std::vector<Node*>& sorted, size_t lo, size_t hi) {
  if (lo >= hi) return kCfbNoStream;
  const size_t mid = lo + (hi - lo) / 2;
  Node* n = sorted[mid];
  n->left = Balance(sorted, lo, mid);
  n->right = Balance(sorted, mid + 1, hi);
  return n->index;
}

uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

uint64_t CfbImage::SectorOffset(uint32_t sector) const {
  const uint64_t first = std::max<uint32_t>(sectorSize, 512);
  return first + static_cast<uint64_t>(sector) * sectorSize;
}

uint64_t CfbImage::EntryOffset(uint32_t index) const {
  const uint32_t perSector = sectorSize / 128;
  return SectorOffset(directoryChain.at(index / perSector)) + (index % perSector) * 128ull;
}

uint64_t CfbImage::FatEntryOffset(uint32_t sector) const {
  const uint32_t n = sectorSize / 4;
  return SectorOffset(fatSectors.at(sector / n)) + (sector % n) * 4ull;
}

uint64_t CfbImage::MiniFatEntryOffset(uint32_t mini) const {
  const uint32_t n = sectorSize / 4;
  return SectorOffset(miniFatChain.at(mini / n)) + (mini % n) * 4ull;
}

void CfbImage::PatchU8(uint64_t offset, uint8_t value) { bytes.at(offset) = static_cast<char>(value); }
void CfbImage::PatchU16(uint64_t offset, uint16_t value) { Put16(bytes, offset, value); }
void CfbImage::PatchU32(uint64_t offset, uint32_t value) { Put32(bytes, offset, value); }

CfbImage BuildCfbImage(const std::vector<CfbStream>& streams, const CfbOptions& options) {
  if (options.sectorShift < 7 || options.sectorShift > 16)
    throw std::invalid_argument("cfb fixture: sector shift");
  CfbImage img;
  img.sectorSize = 1u << options.sectorShift;
  const uint32_t S = img.sectorSize;
  const uint32_t N = S / 4;
  const uint32_t mini = img.miniSectorSize;

  // Directory tree from the paths.
  Node root;
  root.name = "Root Entry";
  root.storage = true;
  for (const CfbStream& s : streams) {
    Node* at = &root;
    size_t pos = 0;
    std::string prefix;
    while (true) {
      const size_t slash = s.path.find('/', pos);
      const std::string part =
          s.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (part.empty()) throw std::invalid_argument("cfb fixture: empty path component in " + s.path);
      prefix += (prefix.empty() ? "" : "/") + part;
      const auto found = at->byName.find(part);
      Node* next = found == at->byName.end() ? nullptr : found->second;
      if (!next) {
        at->children.push_back(std::make_unique<Node>());
        next = at->children.back().get();
        at->byName[part] = next;
        next->name = part;
        next->path = prefix;
        next->storage = slash != std::string::npos;
      }
      at = next;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    if (at->storage || at->data) throw std::invalid_argument("cfb fixture: path used twice: " + s.path);
    at->data = &s.data;
    at->size = static_cast<uint32_t>(s.data.size());
  }

  // Directory IDs in pre-order, skipping the free ones.
  std::vector<Node*> order;
  {
    std::vector<Node*> todo{&root};
    while (!todo.empty()) {
      Node* n = todo.back();
      todo.pop_back();
      order.push_back(n);
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(it->get());
    }
  }
  const size_t entryCount = order.size() + options.freeEntries.size();
  std::vector<Node*> byId(entryCount, nullptr);
  {
    std::vector<bool> isFree(entryCount, false);
    for (uint32_t id : options.freeEntries) {
      if (id == 0 || id >= entryCount || isFree[id])
        throw std::invalid_argument("cfb fixture: free entry ID");
      isFree[id] = true;
    }
    uint32_t id = 0;
    for (Node* n : order) {
      while (isFree[id]) ++id;
      n->index = id;
      byId[id++] = n;
    }
  }
  for (Node* n : order) {
    std::vector<Node*> sorted;
    for (auto& c : n->children) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(),
              [](Node* a, Node* b) { return NameLess(Widen(a->name), Widen(b->name)); });
    n->child = Balance(sorted, 0, sorted.size());
  }

  // Mini sectors for the small streams, regular sector counts for the rest.
  std::vector<Node*> small, large;
  uint32_t miniCount = 0;
  uint32_t dataSectors = 0;
  for (Node* n : order) {
    if (n->storage || !n->data) continue;
    if (n->size < options.miniCutoff) {
      if (n->size > 0) {
        small.push_back(n);
        miniCount += CeilDiv(n->size, mini);
      }
    } else {
      large.push_back(n);
      dataSectors += CeilDiv(n->size, S);
    }
  }
  const uint32_t miniStreamSectors = CeilDiv(uint64_t{miniCount} * mini, S);
  const uint32_t miniFatSectors = CeilDiv(uint64_t{miniCount} * 4, S);
  const uint32_t dirSectors = CeilDiv(uint64_t{entryCount} * 128, S);
  const uint32_t plain = dataSectors + miniStreamSectors + miniFatSectors + dirSectors;
  uint32_t fatCount = 0, difatCount = 0;
  while (true) {
    const uint32_t total = plain + fatCount + difatCount;
    const uint32_t f = CeilDiv(total, N);
    const uint32_t d = f > 109 ? CeilDiv(f - 109, N - 1) : 0;
    if (f == fatCount && d == difatCount) break;
    fatCount = f;
    difatCount = d;
  }
  const uint32_t total = plain + fatCount + difatCount;

  // Logical slot -> physical sector.
  std::vector<uint32_t> place(total);
  std::iota(place.begin(), place.end(), 0u);
  std::mt19937 rng(options.seed);
  if (options.shuffleSectors) std::shuffle(place.begin(), place.end(), rng);
  uint32_t next = 0;
  auto take = [&](uint32_t count) {
    std::vector<uint32_t> chain;
    for (uint32_t i = 0; i < count; ++i) chain.push_back(place[next++]);
    return chain;
  };
  img.fatSectors = take(fatCount);
  img.difatSectors = take(difatCount);
  img.directoryChain = take(dirSectors);
  img.miniFatChain = take(miniFatSectors);
  img.miniStreamChain = take(miniStreamSectors);

  std::vector<uint32_t> fat(static_cast<size_t>(fatCount) * N, kCfbFreeSect);
  auto link = [&](const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); ++i)
      fat[chain[i]] = i + 1 < chain.size() ? chain[i + 1] : kCfbEndOfChain;
  };
  for (uint32_t s : img.fatSectors) fat[s] = kCfbFatSect;
  for (uint32_t s : img.difatSectors) fat[s] = kCfbDifSect;
  link(img.directoryChain);
  link(img.miniFatChain);
  link(img.miniStreamChain);

  const uint64_t headerArea = std::max<uint32_t>(S, 512);
  img.bytes.assign(headerArea + uint64_t{total} * S, '\0');
  std::string& b = img.bytes;

  // Stream data.
  std::vector<uint32_t> miniPlace(miniCount);
  std::iota(miniPlace.begin(), miniPlace.end(), 0u);
  if (options.shuffleSectors) std::shuffle(miniPlace.begin(), miniPlace.end(), rng);
  std::string miniStream(uint64_t{miniStreamSectors} * S, '\0');
  std::vector<uint32_t> miniFat(uint64_t{miniFatSectors} * N, kCfbFreeSect);
  uint32_t nextMini = 0;
  for (Node* n : small) {
    CfbEntryInfo info;
    info.inMiniStream = true;
    const uint32_t count = CeilDiv(n->size, mini);
    for (uint32_t i = 0; i < count; ++i) info.chain.push_back(miniPlace[nextMini++]);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t m = info.chain[i];
      miniFat[m] = i + 1 < count ? info.chain[i + 1] : kCfbEndOfChain;
      const size_t from = size_t{i} * mini;
      const size_t len = std::min<size_t>(mini, n->size - from);
      std::memcpy(&miniStream[uint64_t{m} * mini], n->data->data() + from, len);
    }
    n->start = info.chain.front();
    info.index = n->index;
    img.entries[n->path] = info;
  }
  for (Node* n : large) {
    CfbEntryInfo info;
    info.chain = take(CeilDiv(n->size, S));
    link(info.chain);
    for (size_t i = 0; i < info.chain.size(); ++i) {
      const size_t from = i * S;
      const size_t len = std::min<size_t>(S, n->size - from);
      std::memcpy(&b[img.SectorOffset(info.chain[i])], n->data->data() + from, len);
    }
    n->start = info.chain.front();
    info.index = n->index;
    img.entries[n->path] = info;
  }
  for (Node* n : order) {
    if (n == &root || !img.entries.count(n->path)) {
      CfbEntryInfo info;
      info.index = n->index;
      info.isStorage = n->storage;
      img.entries[n == &root ? std::string() : n->path] = info;
    }
  }
  for (size_t i = 0; i < img.miniStreamChain.size(); ++i)
    std::memcpy(&b[img.SectorOffset(img.miniStreamChain[i])], &miniStream[i * S], S);
  for (size_t i = 0; i < img.miniFatChain.size(); ++i)
    for (uint32_t e = 0; e < N; ++e)
      Put32(b, img.SectorOffset(img.miniFatChain[i]) + e * 4, miniFat[i * N + e]);
  if (!img.miniStreamChain.empty()) {
    root.start = img.miniStreamChain.front();
    root.size = miniCount * mini;
  }

  // Directory: entries and free ones, then free entries to the end of the last sector.
  for (uint32_t i = 0; i < dirSectors * (S / 128); ++i) {
    const uint64_t off = img.EntryOffset(i);
    if (i >= entryCount || !byId[i]) {
      Put32(b, off + cfbdir::kLeft, kCfbNoStream);
      Put32(b, off + cfbdir::kRight, kCfbNoStream);
      Put32(b, off + cfbdir::kChild, kCfbNoStream);
      continue;
    }
    const Node* n = byId[i];
    const std::u16string name = Widen(n->name);
    if (name.size() > 31) throw std::invalid_argument("cfb fixture: name too long");
    for (size_t k = 0; k < name.size(); ++k) Put16(b, off + k * 2, name[k]);
    Put16(b, off + cfbdir::kNameLength, static_cast<uint16_t>((name.size() + 1) * 2));
    b[off + cfbdir::kType] = static_cast<char>(n == &root   ? kCfbTypeRoot
                                               : n->storage ? kCfbTypeStorage
                                                            : kCfbTypeStream);
    b[off + cfbdir::kColour] = static_cast<char>(kCfbBlack);
    Put32(b, off + cfbdir::kLeft, n->left);
    Put32(b, off + cfbdir::kRight, n->right);
    Put32(b, off + cfbdir::kChild, n->child);
    Put32(b, off + cfbdir::kStart, n->storage && n != &root ? 0 : n->start);
    Put32(b, off + cfbdir::kSize, n->storage && n != &root ? 0 : n->size);
  }

  // FAT and DIFAT.
  for (size_t i = 0; i < img.fatSectors.size(); ++i)
    for (uint32_t e = 0; e < N; ++e) Put32(b, img.SectorOffset(img.fatSectors[i]) + e * 4, fat[i * N + e]);
  std::vector<uint32_t> difat(109 + uint64_t{difatCount} * (N - 1), kCfbFreeSect);
  std::copy(img.fatSectors.begin(), img.fatSectors.end(), difat.begin());
  for (uint32_t i = 0; i < 109; ++i) Put32(b, cfbhdr::kDifat + i * 4, difat[i]);
  for (uint32_t d = 0; d < difatCount; ++d) {
    const uint64_t off = img.SectorOffset(img.difatSectors[d]);
    for (uint32_t e = 0; e < N - 1; ++e) Put32(b, off + e * 4, difat[109 + d * (N - 1) + e]);
    Put32(b, off + (N - 1) * 4, d + 1 < difatCount ? img.difatSectors[d + 1] : kCfbEndOfChain);
  }

  // Header.
  static const unsigned char kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(&b[0], kSig, 8);
  Put16(b, cfbhdr::kMinorVersion, 0x003E);
  Put16(b, cfbhdr::kMajorVersion, static_cast<uint16_t>(options.majorVersion));
  Put16(b, cfbhdr::kByteOrder, 0xFFFE);
  Put16(b, cfbhdr::kSectorShift, static_cast<uint16_t>(options.sectorShift));
  Put16(b, cfbhdr::kMiniSectorShift, 6);
  Put32(b, cfbhdr::kNumDirSectors, options.majorVersion >= 4 ? dirSectors : 0);
  Put32(b, cfbhdr::kNumFatSectors, fatCount);
  Put32(b, cfbhdr::kFirstDirSector, img.directoryChain.front());
  Put32(b, cfbhdr::kMiniCutoff, options.miniCutoff);
  Put32(b, cfbhdr::kFirstMiniFatSector, img.miniFatChain.empty() ? kCfbEndOfChain : img.miniFatChain.front());
  Put32(b, cfbhdr::kNumMiniFatSectors, miniFatSectors);
  Put32(b, cfbhdr::kFirstDifatSector, img.difatSectors.empty() ? kCfbEndOfChain : img.difatSectors.front());
  Put32(b, cfbhdr::kNumDifatSectors, difatCount);
  return img;
}

std::string BuildDeepStorages(uint32_t depth) {
  if (depth == 0) throw std::invalid_argument("cfb fixture: depth");
  // Written flat (every entry in the root), then relinked into one chain of
  // storages: each one's only child is the next.
  std::vector<CfbStream> streams;
  for (uint32_t i = 0; i < depth; ++i)
    streams.push_back({"d" + std::to_string(i), i + 1 == depth ? "leaf" : ""});
  CfbImage img = BuildCfbImage(streams);
  auto id = [&](uint32_t i) { return img.entries.at("d" + std::to_string(i)).index; };
  img.PatchU32(img.EntryOffset(0) + cfbdir::kChild, id(0));
  for (uint32_t i = 0; i < depth; ++i) {
    const uint64_t off = img.EntryOffset(id(i));
    img.PatchU32(off + cfbdir::kLeft, kCfbNoStream);
    img.PatchU32(off + cfbdir::kRight, kCfbNoStream);
    if (i + 1 == depth) break;
    img.PatchU8(off + cfbdir::kType, kCfbTypeStorage);
    img.PatchU32(off + cfbdir::kChild, id(i + 1));
    img.PatchU32(off + cfbdir::kStart, 0);
    img.PatchU32(off + cfbdir::kSize, 0);
  }
  return img.bytes;
}

std::string BuildWideFolder(uint32_t count, CfbTreeShape shape) {
  std::vector<CfbStream> streams;
  for (uint32_t i = 0; i < count; ++i) streams.push_back({"e" + std::to_string(i), "w" + std::to_string(i)});
  CfbImage img = BuildCfbImage(streams);
  if (shape == CfbTreeShape::kBalanced || count == 0) return img.bytes;
  auto id = [&](uint32_t i) { return img.entries.at("e" + std::to_string(i)).index; };
  img.PatchU32(img.EntryOffset(0) + cfbdir::kChild, id(0));
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t off = img.EntryOffset(id(i));
    img.PatchU32(off + cfbdir::kLeft, kCfbNoStream);
    img.PatchU32(off + cfbdir::kRight, i + 1 < count ? id(i + 1) : kCfbNoStream);
  }
  return img.bytes;
}

}  // namespace korvix::fixtures
