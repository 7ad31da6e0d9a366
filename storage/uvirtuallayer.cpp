#include "storage/uvirtuallayer.h"

#include "base/exception.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {

TVirtualLayer::TVirtualLayer(TStream* source) : Source(source) {
  if (Source) Source->SetPosition(0);
}

TVirtualLayer::~TVirtualLayer() {
  for (auto it = MountPoints.rbegin(); it != MountPoints.rend(); ++it)
    if (it->Layer) it->Layer->BeforeUnmount();
  while (!MountPoints.empty()) MountPoints.pop_back();
  if (OwnsSource) ownedSource_.reset();
}

void TVirtualLayer::Lock() {
  if (Parent)
    Parent->Lock();
  else
    lock_.lock();
}

void TVirtualLayer::Unlock() {
  if (Parent)
    Parent->Unlock();
  else
    lock_.unlock();
}

namespace {

// Holds a layer's (re-entrant) lock for a scope.
class TLayerLock {
 public:
  explicit TLayerLock(TVirtualLayer& layer) : layer_(layer) { layer_.Lock(); }
  ~TLayerLock() { layer_.Unlock(); }
  TLayerLock(const TLayerLock&) = delete;
  TLayerLock& operator=(const TLayerLock&) = delete;

 private:
  TVirtualLayer& layer_;
};

std::string JoinFrom(const std::vector<std::string>& parts, size_t from) {
  if (from >= parts.size()) return std::string();
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += "/" + parts[i];
  return out;
}

}  // namespace

// ---- Paths ----

void TVirtualLayer::SplitPath(const std::string& path, std::vector<std::string>& list) {
  list.clear();
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) list.push_back(path.substr(i, end - i));
    i = end + 1;
  }
}

std::string TVirtualLayer::NormalizePath(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.back() != '/') p += '/';
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (const size_t dot = p.find("/./"); dot != std::string::npos) p.erase(dot + 1, 2);
  if (p.find("../") != std::string::npos) {
    std::vector<std::string> parts;
    SplitPath(p, parts);
    bool flag = false;
    for (size_t k = parts.size(); k-- > 0;) {
      if (flag) {
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
        flag = false;
      } else if (parts[k] == "..") {
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(k));
        flag = true;
      }
    }
    std::string joined = "/";
    for (const std::string& c : parts) joined += c + "/";
    p = std::move(joined);
  }
  return p;
}

void TVirtualLayer::SplitFileName(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder = path;
    name.clear();
    return;
  }
  folder = path.substr(0, slash + 1);
  name = path.substr(slash + 1);
}

// ---- Mounts ----

void TVirtualLayer::Mount(const std::string& path, std::unique_ptr<TVirtualLayer> layer) {
  TLayerLock hold(*this);
  layer->Parent = this;
  layer->MountPath = NormalizePath(path);
  MountPoints.push_back({layer->MountPath, std::move(layer)});
}

TVirtualLayer* TVirtualLayer::FindMount(const std::string& folder) {
  TLayerLock hold(*this);
  for (const TVirtualMountPoint& m : MountPoints)
    if (m.Path == folder) return m.Layer.get();
  return nullptr;
}

TVirtualLayer* TVirtualLayer::ResolveMount(const std::string& path, std::string& relative) {
  relative.clear();
  std::vector<std::string> parts;
  SplitPath(NormalizePath(path), parts);
  TLayerLock hold(*this);
  if (MountPoints.empty()) return nullptr;
  std::string prefix = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix = NormalizePath(prefix + parts[i]);
    if (TVirtualLayer* layer = FindMount(prefix)) {
      relative = JoinFrom(parts, i + 1);
      return layer;
    }
  }
  return nullptr;
}

TVirtualLayer* TVirtualLayer::RootLayer() {
  TVirtualLayer* layer = this;
  while (layer->Parent) layer = layer->Parent;
  return layer;
}

std::string TVirtualLayer::FullPath() const {
  if (!Parent) return "/";
  return Parent->FullPath() + MountPath.substr(1);
}

std::string TVirtualLayer::ToFull(const std::string& path) const {
  return FullPath() + (!path.empty() && path.front() == '/' ? path.substr(1) : path);
}

TVirtualLayer* TVirtualLayer::FinalLayer(const std::string& path) {
  std::string folder, name;
  SplitFileName(path, folder, name);
  if (name.empty()) return nullptr;
  std::string relative;
  TVirtualLayer* layer = ResolveMount(folder, relative);
  while (layer) {
    std::string deeper;
    TVirtualLayer* next = layer->ResolveMount(relative, deeper);
    if (!next) break;
    layer = next;
    relative = deeper;
  }
  return layer;
}

std::string TVirtualLayer::DeepRelativePath(const std::string& path) {
  std::vector<std::string> parts;
  SplitPath(NormalizePath(path), parts);
  TLayerLock hold(*this);
  std::string prefix = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    prefix = NormalizePath(prefix + parts[i]);
    if (TVirtualLayer* layer = FindMount(prefix)) {
      const std::string relative = JoinFrom(parts, i + 1);
      std::string deep = layer->DeepRelativePath(relative);
      return deep.empty() ? relative : deep;
    }
  }
  return std::string();
}

// ---- Routed operations ----

std::unique_ptr<TVirtualFileHandle> TVirtualLayer::OpenFile(const std::string& path, int32_t mode) {
  std::string relative;
  if (TVirtualLayer* layer = ResolveMount(path, relative)) return layer->OpenFile(relative, mode);
  const int32_t handle = DoOpenFile(path, mode);
  if (handle == 0) return nullptr;
  auto record = std::make_unique<TVirtualFileHandle>();
  record->Layer = this;
  record->Handle = handle;
  return record;
}

bool TVirtualLayer::CloseFile(std::unique_ptr<TVirtualFileHandle> handle) {
  if (!handle) return false;
  return handle->Layer->DoCloseFile(handle->Handle);
}

int64_t TVirtualLayer::Read(const TVirtualFileHandle& handle, void* buffer, int64_t count) {
  return handle.Layer->DoRead(handle.Handle, buffer, count);
}

int64_t TVirtualLayer::Write(const TVirtualFileHandle& handle, const void* buffer, int64_t count) {
  return handle.Layer->DoWrite(handle.Handle, buffer, count);
}

int64_t TVirtualLayer::Seek(const TVirtualFileHandle& handle, uint16_t origin, int64_t offset) {
  return handle.Layer->DoSeek(handle.Handle, origin, offset);
}

int64_t TVirtualLayer::GetFileSize(const TVirtualFileHandle& handle) {
  return handle.Layer->DoGetSize(handle.Handle);
}

bool TVirtualLayer::DeleteFile(const std::string& path) {
  std::string relative;
  if (TVirtualLayer* layer = ResolveMount(path, relative)) return layer->DeleteFile(relative);
  return DoDeleteFile(path);
}

std::unique_ptr<TVirtualLayer_FolderList> TVirtualLayer::FindList(const std::string& path,
                                                                  const std::string& mask) {
  const std::string folder = NormalizePath(path);
  std::string relative;
  if (TVirtualLayer* layer = ResolveMount(folder, relative)) {
    const std::string prefix = folder.substr(0, folder.size() - std::min(folder.size(), relative.size()));
    auto list = layer->FindList(NormalizePath(relative), mask);
    if (list) list->Path = prefix + list->Path.substr(1);
    return list;
  }
  auto list = DoFindList(folder, mask);
  {
    TLayerLock hold(*this);
    for (const TVirtualMountPoint& m : MountPoints) {
      std::vector<std::string> parts;
      SplitPath(m.Path, parts);
      if (parts.empty()) continue;
      std::string parent = "/";
      for (size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "/";
      if (parent == folder) list->Add(std::make_unique<TVirtualLayer_Item>(parts.back(), 0, true));
    }
  }
  if (Parent) {
    bool hasUp = false;
    for (size_t i = 0; i < list->Count(); ++i) hasUp = hasUp || (*list)[i].Name == "..";
    if (!hasUp) list->Insert(0, std::make_unique<TVirtualLayer_Item>("..", 0, true));
  }
  return list;
}

bool TVirtualLayer::FileExists(const std::string& path) {
  std::string folder, name;
  SplitFileName(path, folder, name);
  if (name.empty()) return false;
  const auto list = FindList(folder, name);
  for (size_t i = 0; i < list->Count(); ++i)
    if ((*list)[i].Name == name) return true;
  return false;
}

std::unique_ptr<TVirtualLayer_Stream> TVirtualLayer::CreateStream(const std::string& path, int32_t mode) {
  try {
    return std::make_unique<TVirtualLayer_Stream>(this, path, mode);
  } catch (const EStreamError&) {
    return nullptr;
  }
}

bool TVirtualLayer::CopyFileContents(const std::string& source, const std::string& target) {
  auto s = OpenFile(source, kOpenRead);
  if (!s) return false;
  auto t = OpenFile(target, kOpenCreate);
  if (!t) {
    CloseFile(std::move(s));
    return false;
  }
  bool ok = true;
  uint8_t buffer[1024];
  for (int64_t n = GetFileSize(*s); n > 0;) {
    const int64_t chunk = n > 1024 ? 1024 : n;
    if (Read(*s, buffer, chunk) != chunk || Write(*t, buffer, chunk) != chunk) {
      ok = false;
      break;
    }
    n -= chunk;
  }
  CloseFile(std::move(s));
  CloseFile(std::move(t));
  return ok;
}

bool TVirtualLayer::CopyFile(const std::string& source, const std::string& target) {
  return RootLayer()->CopyFileContents(ToFull(source), ToFull(target));
}

bool TVirtualLayer::MoveFile(const std::string& source, const std::string& target) {
  const bool ok = CopyFile(source, target);
  if (ok)
    RootLayer()->DeleteFile(ToFull(source));
  else
    RootLayer()->DeleteFile(ToFull(target));
  return ok;
}

bool TVirtualLayer::MountedMoveFile(const std::string& source, const std::string& target) {
  TVirtualLayer* t = FinalLayer(target);
  if (!t) return false;
  TVirtualLayer* s = FinalLayer(source);
  if (!s) return false;
  if (s == t) return s->MoveFile(DeepRelativePath(source), DeepRelativePath(target));
  return MoveFile(source, target);
}

bool TVirtualLayer::MountedCopyFile(const std::string& source, const std::string& target) {
  TVirtualLayer* t = FinalLayer(target);
  if (!t) return false;
  TVirtualLayer* s = FinalLayer(source);
  if (!s) return false;
  if (s == t) return s->CopyFile(DeepRelativePath(source), DeepRelativePath(target));
  return CopyFileContents(source, target);
}

}  // namespace korvix
