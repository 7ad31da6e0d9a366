/*
 * Serves the entries of a ZIP archive as read-only files. Initialize must succeed first: it
 * connects libzip to the source stream through a callback and builds the path and folder indexes
 * that opening and listing use. An open file is a numbered slot with its own decoder; seeks only
 * record a position, and reads move the decoder there and inflate. Every inflated byte passes
 * through one function, which checks it against the bounds of the entry and of the package. The
 * file operations that touch libzip or the slots hold one lock, while the source stream has a
 * separate lock that several layers can share.
 */
#include "storage/uvirtuallayer_zip.h"

#include <zip.h>

#include <algorithm>
#include <cstring>

#include "base/exception.h"
#include "base/limits.h"
#include "storage/uvirtuallayer_ole_helpers.h"

namespace korvix {
namespace {

// libzip reads the archive through this source: the borrowed stream, its
// position kept here so that nothing else moves it.
struct TStreamSource {
  TStream* stream = nullptr;
  std::mutex* lock = nullptr;  // shared with other layers over the same stream
  int64_t size = 0;
  int64_t position = 0;
  zip_error_t error{};
};

// Answers libzip's requests. Success is 0 or a count; failure is -1 with the reason left in
// s->error, which libzip then fetches through ZIP_SOURCE_ERROR.
zip_int64_t SourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* s = static_cast<TStreamSource*>(userdata);
  // Exceptions must not cross libzip's C frames: a fault of the stream
  // becomes libzip's read error.
  try {
    switch (command) {
      case ZIP_SOURCE_OPEN:
        s->position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (s->position >= s->size) return 0;
        const uint64_t left = static_cast<uint64_t>(s->size - s->position);
        uint64_t want = std::min<uint64_t>(length, left);
        // The stream's Read takes a 32-bit count, so one request is served up to 1 GiB; returning
        // less than asked is allowed.
        want = std::min<uint64_t>(want, uint64_t{1} << 30);
        std::unique_lock<std::mutex> hold;
        if (s->lock) hold = std::unique_lock(*s->lock);
        // Another layer may have moved the shared stream since the last read, so the position is
        // set again under the lock each time.
        s->stream->SetPosition(s->position);
        auto* out = static_cast<uint8_t*>(data);
        uint64_t got = 0;
        // A stream may deliver less than asked; the loop goes on until the request is filled or
        // the stream gives nothing more.
        while (got < want) {
          const int32_t n = s->stream->Read(out + got, static_cast<int32_t>(want - got));
          if (n <= 0) break;
          got += static_cast<uint64_t>(n);
        }
        s->position += static_cast<int64_t>(got);
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // Gives null and sets the error when libzip's buffer is too small for the structure.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s->error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
      // Nothing to release: the state belongs to the layer's source_, not to libzip.
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SEEK: {
        // Refuses a target outside 0..size and sets the error itself.
        const zip_int64_t target =
            zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->position),
                                           static_cast<zip_uint64_t>(s->size), data, length, &s->error);
        if (target < 0) return -1;
        s->position = target;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return s->position;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  } catch (...) {
    zip_error_set(&s->error, ZIP_ER_READ, 0);
    return -1;
  }
}

// Discarding closes the archive without trying to write anything back, as zip_close would for
// changes.
void DiscardArchive(zip* archive) {
  if (archive) zip_discard(archive);
}

std::string ZipErrorText(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown libzip error";
}

}  // namespace

// Gives the header a name it can declare in advance, while the contents stay in the unnamed
// namespace above.
struct TVirtualLayer_ZIP::TSource : TStreamSource {};

// State of one open file. Position and Wanted differ after a seek until the next read brings them
// together.
struct TVirtualLayer_ZIP::TOpenEntry {
  uint64_t Index = 0;
  zip_file* File = nullptr;
  int64_t Position = 0;  // of the decoder
  int64_t Wanted = 0;    // asked for by the last seek or read
  int64_t Size = 0;
  int64_t Bound = 0;
  // Set once the decoder has reported its end; reads then give 0 until Reopen clears it.
  bool Ended = false;

  void CloseFile() {
    if (File) zip_fclose(File);
    File = nullptr;
  }
  ~TOpenEntry() { CloseFile(); }
};

TVirtualLayer_ZIP::TVirtualLayer_ZIP(TStream* source, std::mutex* sourceLock)
    : TVirtualLayer(nullptr),
      archive_(nullptr, DiscardArchive),
      decoded_(std::make_shared<std::atomic<int64_t>>(0)),
      sourceLock_(sourceLock) {
  // The base would move the source to 0, which another layer's thread may
  // be reading; the callback positions it for every read instead.
  Source = source;
}

TVirtualLayer_ZIP::~TVirtualLayer_ZIP() {
  // Open entries close while their archive still exists, and the archive goes before source_,
  // through which its callback reads.
  open_.clear();
  archive_.reset();
}

// Joins the non-empty pieces between slashes, each with a leading slash. "a/" gives "/a"; "" and
// "//" give "/". Pieces such as ".." are kept as plain names.
std::string TVirtualLayer_ZIP::CanonicalPath(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 1);
  size_t i = 0;
  while (i < path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string::npos) slash = path.size();
    if (slash > i) {
      out += '/';
      out.append(path, i, slash - i);
    }
    i = slash + 1;
  }
  return out.empty() ? "/" : out;
}

// Registers a folder (canonical form) with each of its ancestors.
void TVirtualLayer_ZIP::AddFolderChain(const std::string& folder) {
  folders_.try_emplace("/");
  std::string child = folder;
  while (child != "/") {
    if (!folders_.try_emplace(child).second) return;
    const size_t slash = child.rfind('/');
    const std::string parent = slash == 0 ? "/" : child.substr(0, slash);
    folders_[parent].Folders.push_back(child.substr(slash + 1));
    child = parent;
  }
}

// Takes no zipLock_, so it must finish before other threads use the layer. A second call on an
// open archive returns false and leaves the index as it is.
bool TVirtualLayer_ZIP::Initialize() {
  if (!Source || archive_) return false;
  source_ = std::make_unique<TSource>();
  source_->stream = Source;
  source_->lock = sourceLock_;
  {
    std::unique_lock<std::mutex> hold;
    if (sourceLock_) hold = std::unique_lock(*sourceLock_);
    source_->size = Source->GetSize();
  }
  sourceSize_ = source_->size;
  decodedBound_ = PackageDecodedBound(sourceSize_);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zipSource = zip_source_function_create(SourceCallback, source_.get(), &error);
  if (!zipSource) {
    openError_ = ZipErrorText(&error);
    zip_error_fini(&error);
    return false;
  }
  // On success the archive takes over zipSource; on failure it still belongs to this function,
  // hence the zip_source_free below.
  zip* archive = zip_open_from_source(zipSource, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    openError_ = ZipErrorText(&error);
    zip_error_fini(&error);
    zip_source_free(zipSource);
    return false;
  }
  zip_error_fini(&error);
  // Owned from here on, so the archive is discarded even if building the index throws.
  archive_.reset(archive);

  folders_.try_emplace("/");
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      continue;
    const std::string name = st.name;
    const std::string path = CanonicalPath(name);
    // A trailing slash marks a folder entry. It must be tested on the raw name, because the
    // canonical path has lost the slash.
    if (!name.empty() && name.back() == '/') {
      AddFolderChain(path);
      continue;
    }
    if (path == "/" || files_.count(path)) continue;  // a duplicate name: the first entry stands
    TEntryInfo info;
    info.Index = static_cast<uint64_t>(i);
    info.Size =
        (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX)) : 0;
    info.CompressedSize = (st.valid & ZIP_STAT_COMP_SIZE)
                              ? static_cast<int64_t>(std::min<zip_uint64_t>(st.comp_size, INT64_MAX))
                              : 0;
    const size_t slash = path.rfind('/');
    // "/a/b.txt" splits into "/a" and "b.txt"; for "/b.txt" the slash is at 0 and the folder is
    // "/" rather than an empty string.
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    AddFolderChain(folder);
    folders_[folder].Files.emplace_back(path.substr(slash + 1), info.Index);
    files_.emplace(path, info);
    order_.push_back(path);
  }
  // Entries of a sound archive never share bytes, so their compressed data
  // fits into the file together; more means entries overlap (one deflate
  // stream behind many names: a bomb made of references).
  int64_t compressedTotal = 0;
  // Goes over the archive's own entries, not files_, so folders and duplicate names count too.
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_COMP_SIZE))
      continue;
    // The running total is at most sourceSize_ before each addition, so the cap on one entry keeps
    // the sum from overflowing.
    compressedTotal += static_cast<int64_t>(std::min<zip_uint64_t>(st.comp_size, uint64_t{1} << 62));
    // With a source of 1000 bytes and three entries claiming 400 each, the total goes 400, 800,
    // 1200 and the third entry fails.
    if (compressedTotal > sourceSize_) {
      openError_ = "ZIP entries overlap";
      // Leaves the layer as if never opened: lookups find nothing and DoOpenFile returns 0.
      files_.clear();
      folders_.clear();
      order_.clear();
      archive_.reset();
      return false;
    }
  }
  return true;
}

std::vector<std::string> TVirtualLayer_ZIP::EntryPaths() const { return order_; }

// Must not take zipLock_: DoOpenFile calls it while holding that lock, which is not recursive.
// info is untouched when the result is false.
bool TVirtualLayer_ZIP::FindEntry(const std::string& path, TEntryInfo& info) const {
  const auto it = files_.find(CanonicalPath(path));
  if (it == files_.end()) return false;
  info = it->second;
  return true;
}

// Handles are slot numbers counted from 1, as 0 means a failed open. Call it with zipLock_ held
// and drop the pointer before releasing, since a close destroys the entry.
TVirtualLayer_ZIP::TOpenEntry* TVirtualLayer_ZIP::Slot(int32_t handle) {
  if (handle < 1 || static_cast<size_t>(handle) > open_.size() || !open_[handle - 1])
    throw EStreamError(kDamagedStream, "bad ZIP layer handle");
  return open_[handle - 1].get();
}

// Restarts the decoder at byte 0 but leaves Wanted alone, so DoRead can go forward to it again.
// Bytes inflated a second time count again towards the package's bound.
void TVirtualLayer_ZIP::Reopen(TOpenEntry& entry) {
  entry.CloseFile();
  entry.Position = 0;
  entry.Ended = false;
  entry.File = zip_fopen_index(archive_.get(), entry.Index, 0);
  if (!entry.File) throw EStreamError(kDamagedStream, zip_strerror(archive_.get()));
}

int32_t TVirtualLayer_ZIP::DoOpenFile(const std::string& path, int32_t mode) {
  if (mode != kOpenRead || !archive_) return 0;
  const std::lock_guard hold(zipLock_);
  TEntryInfo info;
  if (!FindEntry(path, info)) return 0;
  // The declared size is checked before anything is inflated.
  const int64_t bound = DecodedBound(info.CompressedSize);
  if (info.Size > kMaxDecodedBytes) throw Exception(kDecodedTooLarge, path);
  if (info.Size > bound) throw Exception(kDecodedOutOfProportion, path);
  auto entry = std::make_unique<TOpenEntry>();
  entry->Index = info.Index;
  entry->Size = info.Size;
  entry->Bound = bound;
  // Done before the entry gets a slot, so a failure here leaves no handle behind.
  Reopen(*entry);
  // The first free slot is used again: with 1, 2 and 3 open, closing 2 makes the next open return
  // 2.
  for (size_t i = 0; i < open_.size(); ++i) {
    if (!open_[i]) {
      open_[i] = std::move(entry);
      return static_cast<int32_t>(i + 1);
    }
  }
  open_.push_back(std::move(entry));
  return static_cast<int32_t>(open_.size());
}

bool TVirtualLayer_ZIP::DoCloseFile(int32_t handle) {
  const std::lock_guard hold(zipLock_);
  if (handle < 1 || static_cast<size_t>(handle) > open_.size() || !open_[handle - 1]) return false;
  // The slot is emptied but not erased, because erasing would renumber the later handles. Only
  // empty slots at the end are removed: after closing 2 and then 3 of three, one slot remains.
  open_[handle - 1].reset();
  while (!open_.empty() && !open_.back()) open_.pop_back();
  return true;
}

std::unique_ptr<TVirtualLayer_FolderList> TVirtualLayer_ZIP::DoFindList(const std::string& path,
                                                                        const std::string& mask) {
  auto list = std::make_unique<TVirtualLayer_FolderList>(path);
  const std::lock_guard hold(zipLock_);
  const auto it = folders_.find(CanonicalPath(path));
  // An unknown folder gives an empty list, just like a folder where nothing matches the mask.
  if (it == folders_.end()) return list;
  const TMaskFile matcher(mask);
  for (const std::string& name : it->second.Folders)
    if (matcher.Matches(name)) list->Add(std::make_unique<TVirtualLayer_Item>(name, 0, true));
  for (const auto& [name, index] : it->second.Files) {
    if (!matcher.Matches(name)) continue;
    zip_stat_t st;
    int64_t size = 0;
    if (zip_stat_index(archive_.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
      size = static_cast<int64_t>(std::min<zip_uint64_t>(st.size, INT64_MAX));
    list->Add(std::make_unique<TVirtualLayer_Item>(name, size, false));
  }
  return list;
}

// Seeks only move the position asked for; the next read brings the decoder
// there (forward by reading and dropping, backward by reopening), so a size
// query (seek to the end and back) costs nothing.
int64_t TVirtualLayer_ZIP::DoSeek(int32_t handle, uint16_t origin, int64_t offset) {
  const std::lock_guard hold(zipLock_);
  TOpenEntry& entry = *Slot(handle);
  int64_t base = 0;
  switch (origin) {
    case 0:
      break;
    case 1:
      // Counts from the position asked for, not the decoder's, so seeks in a row add up: in a file
      // of 100 bytes, -10 from the end gives 90, then -20 from there gives 70.
      base = entry.Wanted;
      break;
    case 2:
      base = entry.Size;
      break;
    default:
      throw EStreamError(kInvalidSeekMode);
  }
  // A target past the end is accepted; a read there finds the end of the data and returns 0.
  if (offset < 0 && base + offset < 0) throw EStreamError(kSeekBeforeBeginning);
  entry.Wanted = base + offset;
  return entry.Wanted;
}

// Inflates at most count bytes at the decoder's position. The caller holds zipLock_ and takes care
// of Wanted.
int64_t TVirtualLayer_ZIP::Inflate(TOpenEntry& entry, void* buffer, int64_t count) {
  if (count <= 0 || entry.Ended) return 0;
  const zip_int64_t got = zip_fread(entry.File, buffer, static_cast<zip_uint64_t>(count));
  if (got < 0) throw EStreamError(kDamagedStream, zip_file_strerror(entry.File));
  // The length is compared only on the read that finds the end. An entry declared as 10 bytes that
  // inflates to 12 raises here, after its data was handed out.
  if (got == 0) {
    entry.Ended = true;
    // libzip checks the CRC; the length is checked here.
    if (entry.Position != entry.Size)
      throw EStreamError(kDamagedStream, "ZIP entry length differs from its declared size");
    return 0;
  }
  entry.Position += got;
  // Checked after each piece, so a wrong declared size cannot lift the limit; at most one buffer
  // is inflated beyond it.
  if (entry.Position > entry.Bound)
    throw Exception(entry.Bound >= kMaxDecodedBytes ? kDecodedTooLarge : kDecodedOutOfProportion);
  // fetch_add returns the old value, so got is added again: 900 before and 200 now make 1100, over
  // a bound of 1000. Relaxed order is enough because the counter guards no other data.
  if (decoded_->fetch_add(got, std::memory_order_relaxed) + got > decodedBound_)
    throw Exception(kDecodedOutOfProportion, "all parts of the package together");
  return got;
}

int64_t TVirtualLayer_ZIP::DoRead(int32_t handle, void* buffer, int64_t count) {
  const std::lock_guard hold(zipLock_);
  TOpenEntry& entry = *Slot(handle);
  if (entry.Wanted != entry.Position) {
    // The decoder only runs forward, so going back from 100 to 40 means reopening and dropping 40
    // bytes.
    if (entry.Wanted < entry.Position) Reopen(entry);
    uint8_t scratch[16384];
    while (entry.Position < entry.Wanted) {
      // Never reads past Wanted: from 100 to 40000 it drops 16384, 16384 and 7132 bytes. A result
      // of 0 means the data ended before the position asked for.
      if (Inflate(entry, scratch, std::min<int64_t>(entry.Wanted - entry.Position, sizeof scratch)) <= 0)
        return 0;
    }
  }
  const int64_t got = Inflate(entry, buffer, count);
  // Advances by what was delivered, which may be less than count; callers that need it all must
  // read again.
  entry.Wanted = entry.Position;
  return got;
}

int64_t TVirtualLayer_ZIP::DoWrite(int32_t, const void*, int64_t) { throw EStreamError(kStreamOpenReadOnly); }

// Gives the size declared in the archive, without inflating anything.
int64_t TVirtualLayer_ZIP::DoGetSize(int32_t handle) {
  const std::lock_guard hold(zipLock_);
  return Slot(handle)->Size;
}

// Changes raise an exception instead of returning false, so a caller cannot overlook them.
bool TVirtualLayer_ZIP::DoSetSize(int32_t, int64_t) { throw Exception(kNotImplemented); }

bool TVirtualLayer_ZIP::DoDeleteFile(const std::string&) { throw Exception(kNotImplemented); }

int64_t TVirtualLayer_ZIP::DoFreeSpace(const std::string&) { return 0; }

// Nothing is ever written, so there is nothing to flush and the call succeeds.
bool TVirtualLayer_ZIP::DoFlush() { return true; }

bool TVirtualLayer_ZIP::DoMakeFolder(const std::string&) { throw Exception(kNotImplemented); }

bool TVirtualLayer_ZIP::DoRemoveFolder(const std::string&) { throw Exception(kNotImplemented); }

}  // namespace korvix
