// Container snapshots through the product's reader, for the checks of puts
// into damaged containers.
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "base/utf.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace korvix::fixtures {

std::optional<std::map<std::string, std::string>> CfbSnapshot(const std::string& container) {
  std::map<std::string, std::string> out;
  try {
    TMemoryStream file(container);
    TVirtualLayer_OLE layer(&file);
    if (!layer.Initialize()) return std::nullopt;
    const auto& dir = layer.GetDirectory();
    std::vector<bool> walked(dir.size(), false);
    walked[0] = true;
    std::vector<std::pair<int32_t, std::string>> todo{{0, "/"}};
    while (!todo.empty()) {
      const auto [entry, folder] = todo.back();
      todo.pop_back();
      for (const uint32_t child : layer.Children(entry)) {
        const std::string path = folder + Utf16ToUtf8(dir[child].GetName());
        if (dir[child].ObjectType == kObjectStorage) {
          const int32_t index = layer.FindEntry(path);
          if (index >= 0 && !walked[static_cast<size_t>(index)] && todo.size() < 4096) {
            walked[static_cast<size_t>(index)] = true;
            todo.push_back({index, path + "/"});
          }
          continue;
        }
        try {
          if (auto bytes = ReadLayerStream(layer, path)) out.emplace(path, std::move(*bytes));
        } catch (const Exception&) {
        }
      }
    }
  } catch (const Exception&) {
    return std::nullopt;
  }
  return out;
}

std::string CfbPutProblem(const std::map<std::string, std::string>& before, const std::string& after,
                          const std::string& path, const std::string& data) {
  const auto now = CfbSnapshot(after);
  if (!now) return "the container no longer opens";
  const auto written = now->find(path);
  if (written == now->end()) return "the written stream is missing";
  if (written->second != data) return "the written stream does not read back";
  for (const auto& [name, bytes] : before) {
    if (name == path) continue;
    const auto it = now->find(name);
    if (it == now->end()) return name + " is lost";
    if (it->second != bytes) return name + " changed";
  }
  return "";
}

}  // namespace korvix::fixtures
