// The compound-file layer's name index: one per sibling tree, so that a
// lookup costs O(log n) in its folder and a listing is linear in it, however
// the tree is shaped (fuzz/regressions/cfb/wide-folder-one-sibling-chain).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/utf.h"
#include "storage/uvirtuallayer_ole.h"

namespace korvix {
namespace {

std::u16string_view NameUnits(const TWCBFStructuredStorageDirectoryEntry& e) {
  size_t n = 0;
  while (n < e.Name.size() && e.Name[n] != 0) ++n;
  return std::u16string_view(e.Name.data(), n);
}

// The order of the UTF-16 view: any order serves, since lookups ask only for
// equal names; shorter names first, then the bytes, is the quickest to test.
bool UnitsBefore(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) < 0;
}

}  // namespace

void TVirtualLayer_OLE::DropIndexes() {
  std::lock_guard<std::mutex> hold(indexLock_);
  indexes_.clear();
}

const TVirtualLayer_OLE::TFolderIndex& TVirtualLayer_OLE::IndexOf(uint32_t node) const {
  std::unique_ptr<TFolderIndex>& slot = indexes_[node];
  if (slot) return *slot;
  auto index = std::make_unique<TFolderIndex>();
  // Pre-order (node, left subtree, right subtree) with an explicit stack and
  // a visit mark per entry, so looping links end the walk; links outside the
  // directory count as none. Free entries pass their links on but are not
  // members.
  if (walkMarks_.size() != Directory.size()) walkMarks_.assign(Directory.size(), 0);
  if (++walkStamp_ == 0) {
    std::fill(walkMarks_.begin(), walkMarks_.end(), 0);
    walkStamp_ = 1;
  }
  std::vector<uint32_t> todo;
  if (ValidLink(node)) todo.push_back(node);
  while (!todo.empty()) {
    const uint32_t n = todo.back();
    todo.pop_back();
    if (walkMarks_[n] == walkStamp_) continue;
    walkMarks_[n] = walkStamp_;
    const auto& e = Directory[n];
    if (!e.IsFree()) {
      index->Members.push_back(n);
      index->Units.push_back(NameUnits(e));
      index->Names.push_back(Utf16ToUtf8(index->Units.back()));
    }
    if (ValidLink(e.RightSiblingID)) todo.push_back(e.RightSiblingID);
    if (ValidLink(e.LeftSiblingID)) todo.push_back(e.LeftSiblingID);
  }
  const auto& members = index->Members;
  const auto& names = index->Names;
  index->ByUnits.resize(members.size());
  std::iota(index->ByUnits.begin(), index->ByUnits.end(), 0u);
  const auto& units = index->Units;
  std::stable_sort(index->ByUnits.begin(), index->ByUnits.end(),
                   [&](uint32_t a, uint32_t b) { return UnitsBefore(units[a], units[b]); });
  index->ByName.resize(members.size());
  std::iota(index->ByName.begin(), index->ByName.end(), 0u);
  std::stable_sort(index->ByName.begin(), index->ByName.end(),
                   [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  slot = std::move(index);
  return *slot;
}

int32_t TVirtualLayer_OLE::SearchTree(uint32_t node, std::u16string_view name) const {
  std::lock_guard<std::mutex> hold(indexLock_);
  const TFolderIndex& index = IndexOf(node);
  const auto at =
      std::lower_bound(index.ByUnits.begin(), index.ByUnits.end(), name,
                       [&](uint32_t k, std::u16string_view n) { return UnitsBefore(index.Units[k], n); });
  if (at == index.ByUnits.end() || index.Units[*at] != name) return -1;
  return static_cast<int32_t>(index.Members[*at]);
}

}  // namespace korvix
