#include "hwp/uhwpfile_hwp5.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/exception.h"
#include "base/lereader.h"
#include "base/limits.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_hwp5struct.h"
#include "hwp/uhwpfile_inflate.h"
#include "hwp/uhwpfile_pipe.h"
#include "hwp/uhwpfile_pool.h"
#include "hwp/uhwpfile_records.h"
#include "hwp/uhwpfile_sink.h"
#include "hwp/uhwpfile_viewtext.h"
#include "render/text.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix {
namespace {

constexpr const char* kFileHeaderPath = "/FileHeader";
constexpr const char* kDocInfoPath = "/DocInfo";
constexpr const char* kSectionPathPrefix = "/BodyText/Section";
constexpr const char* kViewTextPathPrefix = "/ViewText/Section";

constexpr char kSignature[18] = "HWP Document File";  // 17 characters and the zero byte
constexpr size_t kVersionOffset = 32;
constexpr size_t kFlagsOffset = 36;
constexpr uint32_t kFlagCompressed = 1u << 0;
constexpr uint32_t kFlagProtected = 1u << 1;
constexpr uint32_t kFlagDistribution = 1u << 2;

// Decoded data that sections being read ahead of the one to be delivered next
// may hold together before any section has completed (afterwards: as much as
// the largest completed section held).
constexpr int64_t kReadAheadGrace = int64_t{32} << 20;
// Worker threads at most, whatever the machine, and stored bytes per thread:
// below about 1 MiB (some 10 ms of work) a thread costs more than it gives.
constexpr int kMaxThreads = 64;
constexpr int64_t kStoredBytesPerThread = int64_t{1} << 20;
constexpr int64_t kStoredBytesPerJob = int64_t{32} << 10;

// The items in a folder of the layer by name, with their sizes (empty when
// it is none).
std::unordered_map<std::string, int64_t> FolderItems(TVirtualLayer& layer, const std::string& folder) {
  std::unordered_map<std::string, int64_t> items;
  const auto list = layer.FindList(folder, "*");
  for (size_t i = 0; i < list->Count(); ++i) items.emplace((*list)[i].Name, (*list)[i].Size);
  return items;
}

// Raised inside a worker when the load it works for has been abandoned.
struct TAbandoned {};

// Memory that sections decoded ahead of delivery may hold. The section to be
// delivered next never waits, so the load always progresses; every other one
// waits before its memory (decoded records and text) grows past the budget:
// the grace, or twice the largest section seen so far (decoded size, or a
// plausible length trailer) with the grace on top. With the next section's
// own memory, a load holds about three times the largest decoded section.
class TReadAheadGate {
 public:
  void Take(size_t job, int64_t bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || job <= next_ || used_ + bytes <= Budget(); });
    if (abandoned_) throw TAbandoned{};
    used_ += bytes;
  }
  // Memory already in use (it never waits).
  void Charge(int64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ += bytes;
  }
  void Give(int64_t bytes) {
    if (bytes == 0) return;
    {
      std::lock_guard lock(mutex_);
      used_ -= bytes;
    }
    changed_.notify_all();
  }
  // A section of this many decoded bytes exists.
  void Seen(int64_t sectionBytes) {
    {
      std::lock_guard lock(mutex_);
      largest_ = std::max(largest_, sectionBytes);
    }
    changed_.notify_all();
  }
  void SetNext(size_t job) {
    {
      std::lock_guard lock(mutex_);
      next_ = job;
    }
    changed_.notify_all();
  }
  void Abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }

 private:
  int64_t Budget() const { return 2 * largest_ + kReadAheadGrace; }

  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t used_ = 0;
  int64_t largest_ = 0;
  size_t next_ = 0;
  bool abandoned_ = false;
};

// Walks a section's records as its decoded bytes arrive (a write-only
// stream): every complete record is taken at once, and a record cut off by
// the end of what has arrived waits in a carry buffer for the rest. What is
// left when the data ends is a cut-off record and gives nothing, and a size
// of 2^31 or more ends the walk, exactly as NextRecord over the whole data.
// So a section never needs its decoded records in memory at once. With a
// gate, what the handler holds (measured by `held`) and the carry are
// charged to it before they grow.
template <typename Handler>
class TRecordWalker : public TStream {
 public:
  // handler(tag, level, payload) is called for every complete record, in
  // order; it returns false when it needs no more records (the rest is then
  // only counted).
  explicit TRecordWalker(Handler handler, TReadAheadGate* gate = nullptr, size_t job = 0,
                         std::function<size_t()> held = {})
      : handler_(std::move(handler)), gate_(gate), job_(job), held_(std::move(held)) {}
  ~TRecordWalker() override {
    if (gate_) gate_->Give(static_cast<int64_t>(carryCharged_));
  }

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    received_ += static_cast<size_t>(count);
    size_t left = static_cast<size_t>(count);
    // A waiting record takes just the bytes it lacks; the rest is walked
    // where it lies.
    while (left > 0 && !carry_.empty() && !ended_) {
      const size_t take = std::min(left, need_ - carry_.size());
      Keep(bytes, take);
      bytes += take;
      left -= take;
      if (carry_.size() < need_) break;
      const size_t used = Walk(carry_.data(), carry_.size());
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (left > 0 && carry_.empty() && !ended_) {
      const size_t used = Walk(bytes, left);
      if (used < left) Keep(bytes + used, left - used);
    }
    ChargeHeld();
    return count;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const auto at = static_cast<int64_t>(received_);
    if (offset == 0 && origin != TSeekOrigin::Beginning) return at;
    if (origin == TSeekOrigin::Beginning && offset == at) return offset;
    throw EStreamError(kUnzlibSeekError);
  }
  int64_t GetSize() override { return static_cast<int64_t>(received_); }

 private:
  // Takes the complete records at the start of bytes; returns the bytes used.
  size_t Walk(const uint8_t* bytes, size_t n) {
    constexpr uint32_t kLongSizeMark = 0xFFF;
    size_t pos = 0;
    while (!ended_) {
      const size_t left = n - pos;
      if (left < 4) {
        need_ = 4 - left;
        break;
      }
      const uint32_t header = LoadU32LE(bytes + pos);
      uint32_t size = header >> 20;
      size_t headerSize = 4;
      if (size == kLongSizeMark) {
        if (left < 8) {
          need_ = 8 - left;
          break;
        }
        size = LoadU32LE(bytes + pos + 4);
        headerSize = 8;
      }
      if (static_cast<int32_t>(size) < 0) {
        // Can never fit: the walk ends here, whatever follows.
        ended_ = true;
        break;
      }
      if (size > left - headerSize) {
        need_ = headerSize + size - left;
        break;
      }
      const TByteReader payload(bytes + pos + headerSize, size);
      pos += headerSize + size;
      if (!handler_(RecordTag(header), RecordLevel(header), payload)) ended_ = true;
    }
    // Past the end of the walk everything counts as used.
    if (ended_) return n;
    // need_ counts from the end of what is kept; Keep adds the kept bytes.
    need_ += n - pos;
    return pos;
  }

  void Keep(const uint8_t* bytes, size_t n) {
    if (gate_ && carry_.size() + n > carryCharged_) {
      const size_t step = std::max<size_t>(size_t{1} << 20, carry_.size() + n - carryCharged_);
      gate_->Take(job_, static_cast<int64_t>(step));
      carryCharged_ += step;
    }
    carry_.insert(carry_.end(), bytes, bytes + n);
  }

  void ChargeHeld() {
    if (!gate_ || !held_) return;
    const size_t bytes = held_();
    if (bytes > heldCharged_) {
      gate_->Take(job_, static_cast<int64_t>(bytes - heldCharged_));
      heldCharged_ = bytes;
    }
  }

 public:
  // Memory of what the handler holds, charged so far (handed over with it).
  size_t HeldCharged() {
    ChargeHeld();
    return heldCharged_;
  }

 private:
  Handler handler_;
  TReadAheadGate* gate_;
  size_t job_;
  std::function<size_t()> held_;
  std::vector<uint8_t> carry_;
  size_t need_ = 0;  // carried bytes the waiting record needs in all
  size_t received_ = 0;
  size_t carryCharged_ = 0;
  size_t heldCharged_ = 0;
  bool ended_ = false;
};

// The record handler that hands a section's records to its walk.
template <typename TOut>
struct TSectionRecords {
  THwp5SectionWalk<TOut>* walk;
  bool operator()(uint32_t tag, uint32_t level, const TByteReader& payload) const {
    walk->Record(tag, level, payload);
    return true;
  }
};

// The records of "/DocInfo", gathered for the sections.
struct TDocInfoRecords {
  THwp5DocInfo* info;
  bool operator()(uint32_t tag, uint32_t, const TByteReader& payload) const {
    info->Add(tag, payload);
    return true;
  }
};

// The stream at path read whole into memory; null when the layer lists it but
// cannot open it. An uncompressed stream is its own decoded data and is
// refused past the decoded-size cap before anything is read. A size that the
// container file can hold (containerBytes) is taken at once; a larger claim
// grows as it is read, so that a false size costs nothing.
std::unique_ptr<TMemoryStream> ReadWhole(TVirtualLayer_OLE& layer, const std::string& path, bool compressed,
                                         int64_t containerBytes) {
  std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(path, kOpenRead);
  if (!stream) return nullptr;
  const int64_t size = stream->GetSize();
  if (!compressed && size > kMaxDecodedBytes) throw Exception(kDecodedTooLarge);
  auto raw = std::make_unique<TMemoryStream>();
  if (size > 0 && size <= containerBytes) {
    raw->SetSize(size);
    stream->ReadBuffer(raw->Memory(), size);
  } else if (size > 0) {
    raw->CopyFrom(*stream, size);
  }
  raw->SetPosition(0);
  return raw;
}

// One section as the document lists it.
struct TSectionSource {
  int number = 0;
  bool viewText = false;  // "/ViewText/Section%d" is listed (distribution documents)
  bool bodyText = false;  // "/BodyText/Section%d" is listed
};

// The decoded length a compressed stream's last 4 bytes claim (0 for none).
int64_t LengthTrailer(TMemoryStream& data) {
  const int64_t size = data.GetSize();
  return size >= 4 ? LoadU32LE(data.Memory() + size - 4) : 0;
}

// A length trailer small enough for real text (real streams decode to less
// than 32 times their size), taken as a first measure of a section's size.
int64_t PlausibleLength(TMemoryStream& data) {
  const int64_t length = LengthTrailer(data);
  return length <= 32 * data.GetSize() ? length : 0;
}

// What a section's streams gave: nothing readable, decoded ViewText records,
// or the BodyText stream as stored.
struct TFetched {
  enum { kNone, kDecoded, kStored } kind = kNone;
  std::unique_ptr<TMemoryStream> data;
};

// Decodes sections through the layer in two steps: Fetch uses the layer (the
// caller keeps it to one thread at a time), Finish only memory.
class TSectionDecoder {
 public:
  // From pipelineFrom stored bytes on (never on a section thread: the
  // producer needs one), a compressed stream is inflated on a second thread
  // while the calling thread walks its records.
  TSectionDecoder(TVirtualLayer_OLE& layer, bool compressed, int64_t containerBytes,
                  int64_t pipelineFrom = -1)
      : layer_(layer),
        compressed_(compressed),
        containerBytes_(containerBytes),
        pipelineFrom_(pipelineFrom) {}

  // A distribution document's section is read from ViewText when it decodes
  // (decrypting needs no more than the stream); otherwise from BodyText as
  // for any document.
  TFetched Fetch(const TSectionSource& source) {
    TFetched fetched;
    if (source.viewText) {
      std::unique_ptr<TMemoryStream> raw =
          ReadWhole(layer_, kViewTextPathPrefix + std::to_string(source.number), true, containerBytes_);
      if (raw) {
        auto decoded = std::make_unique<TMemoryStream>();
        if (DecodeViewTextSection(raw->Bytes(), compressed_, *decoded, DecodedLimitFor(raw->GetSize()))) {
          fetched.kind = TFetched::kDecoded;
          fetched.data = std::move(decoded);
          return fetched;
        }
      }
    }
    if (!source.bodyText) return fetched;
    fetched.data =
        ReadWhole(layer_, kSectionPathPrefix + std::to_string(source.number), compressed_, containerBytes_);
    if (fetched.data) fetched.kind = TFetched::kStored;
    return fetched;
  }

  // Hands the section's records to walker; false when it had no readable
  // stream: it then adds nothing, not even a separator.
  bool Finish(TFetched fetched, TStream& walker) const {
    if (fetched.kind == TFetched::kNone) return false;
    TMemoryStream& data = *fetched.data;
    if (fetched.kind == TFetched::kDecoded || !compressed_) {
      walker.WriteBuffer(data.Memory(), data.GetSize());
      return true;
    }
    const TDecodedLimit limit = DecodedLimitFor(data.GetSize());
    if (pipelineFrom_ < 0 || data.GetSize() < pipelineFrom_) {
      InflateBuffer(data, walker, limit);
      return true;
    }
    // The walker takes the same bytes in the same order and the inflate
    // error comes after the bytes before it, so text and errors are those of
    // one thread; an error of the walk stops the inflate.
    RunPipelined([&](TStream& decoded) { InflateBuffer(data, decoded, limit); },
                 [&](TBytePipe& pipe) {
                   for (std::span<const char> block = pipe.Next(); !block.empty(); block = pipe.Next())
                     walker.WriteBuffer(block.data(), static_cast<int64_t>(block.size()));
                 });
    return true;
  }

 private:
  TVirtualLayer_OLE& layer_;
  const bool compressed_;
  const int64_t containerBytes_;
  const int64_t pipelineFrom_;
};

// Foresees the units the rest of the document adds, from what the sections
// so far gave, so that a gathering sink can make room once.
class TTextForecast {
 public:
  explicit TTextForecast(size_t sections) : sections_(sections) {}
  // Before a section whose text takes at most `units`; `written` is what the
  // document has produced so far and `measure` what the sections so far
  // (this one included) amount to, in the same unit as the forecast.
  size_t More(size_t units, uint64_t written, double measure, double unitsPerMeasure) {
    ++done_;
    size_t more = units + 2;
    if (done_ < sections_) {
      const double total = measure * static_cast<double>(sections_) / static_cast<double>(done_);
      const double foreseen = total * unitsPerMeasure * 1.05 + 64;
      if (foreseen > static_cast<double>(written + more)) {
        more = static_cast<size_t>(
            std::min(foreseen - static_cast<double>(written), static_cast<double>(kMaxTextUnits)));
      }
    }
    return more;
  }

 private:
  size_t sections_;
  size_t done_ = 0;
};

// What walking one section gave.
struct TWalked {
  size_t charged = 0;   // memory charged to the gate for what the walk left in its sink
  int64_t decoded = 0;  // decoded bytes of the section
};

// Walks one fetched section into out (BeginSection and EndSection are the
// caller's). With a gate, the walk's own memory and held() (what out keeps)
// are charged to it as they grow.
template <typename TOut>
TWalked WalkSection(const TSectionDecoder& decoder, TFetched fetched, const THwp5DocInfo& info, TOut& out,
                    TReadAheadGate* gate = nullptr, size_t job = 0,
                    const std::function<size_t()>& held = {}) {
  THwp5SectionWalk<TOut> walk(info, out);
  std::function<size_t()> measure;
  if (gate) measure = [&] { return walk.MemoryBytes() + held(); };
  TRecordWalker<TSectionRecords<TOut>> walker(TSectionRecords<TOut>{&walk}, gate, job, measure);
  decoder.Finish(std::move(fetched), walker);
  walk.Finish();
  return {walker.HeldCharged(), walker.GetSize()};
}

// Reads the sections on the process's shared section threads and delivers
// them strictly in order. Each job decodes one section and walks it into a
// text of its own (for a text sink) or a recording of its events; the
// calling thread waits for the jobs one after another, hands each on and
// raises the first failing job's error, in document order.
// The layer is used under one lock and in document order (a job fetches its
// streams only once the job before it has), so that the container is read
// exactly as one thread would read it; only decoding runs side by side.
class TSectionPool {
 public:
  TSectionPool(TVirtualLayer_OLE& layer, bool compressed, int64_t containerBytes,
               const std::vector<TSectionSource>& sources, const THwp5DocInfo& info, bool events, int threads)
      : compressed_(compressed),
        events_(events),
        decoder_(layer, compressed, containerBytes),
        sources_(sources),
        info_(info),
        jobs_(sources.size()),
        workers_(std::min<int>(threads, static_cast<int>(sources.size())), [this](int) { Work(); }) {}
  ~TSectionPool() {
    gate_.Abandon();
    {
      std::lock_guard lock(layerLock_);
      abandoned_ = true;
    }
    turnPassed_.notify_all();
    workers_.Finish();
  }
  TSectionPool(const TSectionPool&) = delete;
  TSectionPool& operator=(const TSectionPool&) = delete;

  // The sections' text through writer, or their events to sink.
  void Deliver(TSectionWriter* writer, TDocumentSink* sink) {
    TTextForecast forecast(jobs_.size());
    uint64_t produced = 0;
    for (size_t k = 0; k < jobs_.size(); ++k) {
      TJob& job = jobs_[k];
      {
        std::unique_lock lock(doneLock_);
        finished_.wait(lock, [&] { return job.done; });
      }
      if (job.error) std::rethrow_exception(job.error);
      if (job.decoded && writer) {
        produced += job.text.size();
        writer->Reserve(
            forecast.More(job.text.size(), writer->Written(), static_cast<double>(produced), 1.0));
        writer->BeginSection();
        writer->Append(job.text.data(), job.text.size());
      } else if (job.decoded && sink) {
        job.events->Replay(*sink);
      }
      std::u16string().swap(job.text);
      job.events.reset();
      gate_.Give(job.charged);
      gate_.SetNext(k + 1);
    }
  }

 private:
  struct TJob {
    bool done = false;
    bool decoded = false;
    std::u16string text;
    std::unique_ptr<TEventRecorder> events;
    int64_t charged = 0;
    std::exception_ptr error;
  };

  void Work() {
    for (;;) {
      const size_t k = claimed_.fetch_add(1);
      if (k >= jobs_.size() || abandoned_) return;
      TJob& job = jobs_[k];
      try {
        Run(k, job);
      } catch (const TAbandoned&) {
        return;
      } catch (...) {
        job.error = std::current_exception();
      }
      {
        std::lock_guard lock(doneLock_);
        job.done = true;
      }
      finished_.notify_all();
    }
  }

  // The job's streams, fetched in its turn; the turn passes on also when the
  // fetch raises.
  TFetched Fetch(size_t k) {
    std::unique_lock lock(layerLock_);
    turnPassed_.wait(lock, [&] { return abandoned_ || turn_ == k; });
    if (abandoned_) throw TAbandoned{};
    struct TPass {
      TSectionPool& pool;
      size_t next;
      ~TPass() {
        pool.turn_ = next;
        pool.turnPassed_.notify_all();
      }
    } pass{*this, k + 1};
    return decoder_.Fetch(sources_[k]);
  }

  void Run(size_t k, TJob& job) {
    TFetched fetched = Fetch(k);
    if (fetched.kind == TFetched::kNone) return;
    const int64_t foretold =
        fetched.kind == TFetched::kStored && compressed_ ? PlausibleLength(*fetched.data) : 0;
    if (fetched.kind == TFetched::kStored && compressed_) gate_.Seen(foretold);
    TWalked walked;
    if (!events_) {
      TStringSink sink(job.text);
      // Address space for the text a trailer foretells; pages as written.
      if (foretold > 0) sink.Reserve(static_cast<size_t>(foretold / 2));
      TTextRender render(sink);
      render.BeginSection();
      walked = WalkSection(decoder_, std::move(fetched), info_, render, &gate_, k,
                           [&] { return job.text.size() * sizeof(char16_t); });
    } else {
      job.events = std::make_unique<TEventRecorder>();
      // As for text: address space for the text a trailer foretells.
      if (foretold > 0) job.events->Reserve(static_cast<size_t>(foretold / 2));
      job.events->BeginSection();
      // The text is charged as written, as a text job's is: the room
      // reserved for it is address space until then.
      const TEventRecorder& events = *job.events;
      walked = WalkSection(decoder_, std::move(fetched), info_, *job.events, &gate_, k, [&] {
        return events.MemoryBytes() - events.RecordedText().capacity() * sizeof(char16_t) +
               events.TextUnits() * sizeof(char16_t);
      });
      job.events->EndSection();
    }
    job.decoded = true;
    job.charged = static_cast<int64_t>(walked.charged);
    gate_.Seen(walked.decoded);
  }

  const bool compressed_;
  const bool events_;
  std::mutex layerLock_;
  std::condition_variable turnPassed_;
  size_t turn_ = 0;  // the job whose streams are fetched next
  TSectionDecoder decoder_;
  const std::vector<TSectionSource>& sources_;
  const THwp5DocInfo& info_;
  std::vector<TJob> jobs_;
  TReadAheadGate gate_;
  std::atomic<size_t> claimed_{0};
  std::atomic<bool> abandoned_{false};  // changed under layerLock_
  std::mutex doneLock_;
  std::condition_variable finished_;
  TPoolTasks workers_;  // last: started once the rest is in place
};

// The summary information's properties; a stream that cannot be read adds
// nothing (the metadata is not worth failing a load for).
void ReadSummary(TVirtualLayer_OLE& layer, TMetadata& metadata) {
  constexpr const char* kSummaryPath = "/\005HwpSummaryInformation";
  constexpr int64_t kMaxSummaryBytes = int64_t{1} << 20;
  try {
    if (!layer.FileExists(kSummaryPath)) return;
    std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(kSummaryPath, kOpenRead);
    if (!stream) return;
    std::vector<uint8_t> bytes(
        static_cast<size_t>(std::clamp<int64_t>(stream->GetSize(), 0, kMaxSummaryBytes)));
    const int32_t got = bytes.empty() ? 0 : stream->Read(bytes.data(), static_cast<int32_t>(bytes.size()));
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ReadSummaryInformation(bytes, metadata);
  } catch (const Exception&) {
  }
}

// Media types of items whose names tell none, from their first bytes
// (inflated when the item is stored compressed); an item that cannot be read
// keeps none.
void SniffMediaTypes(TVirtualLayer_OLE& layer, bool compressed, THwp5DocInfo& info) {
  for (THwp5DocInfo::TBinItem& item : info.binItems) {
    if (item.storage == 0 || !item.mediaType.empty()) continue;
    try {
      std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream("/BinData/" + item.name, kOpenRead);
      if (!stream) continue;
      uint8_t head[64] = {};
      int32_t got = 0;
      if (item.compression == 1 || (item.compression == 0 && compressed)) {
        TUnzlibStream inflated(*stream, true);
        got = inflated.Read(head, sizeof head);
      } else {
        got = stream->Read(head, sizeof head);
      }
      item.mediaType = std::string(
          MediaTypeOfBytes(std::span<const uint8_t>(head, got > 0 ? static_cast<size_t>(got) : 0)));
    } catch (const Exception&) {
    }
  }
}

}  // namespace

THWPFile5::THWPFile5() { std::memset(Header, 0, sizeof Header); }

THWPFile5::~THWPFile5() = default;

bool THWPFile5::IsCompressed() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagCompressed) != 0; }

bool THWPFile5::IsProtected() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagProtected) != 0; }

bool THWPFile5::IsDistribution() const { return (LoadU32LE(Header + kFlagsOffset) & kFlagDistribution) != 0; }

void THWPFile5::Reset() {
  text_.clear();
  std::memset(Header, 0, sizeof Header);
  SectionData_.Clear();
  DocInfoData_.Clear();
}

bool THWPFile5::LoadFromFile(const std::string& fileName) {
  Reset();
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  return LoadFromStream(file);
}

bool THWPFile5::LoadFromStream(TStream& stream) {
  Reset();
  TStringSink sink(text_);
  return LoadFromStream(stream, sink);
}

bool THWPFile5::LoadFromStream(TStream& stream, TTextSink& sink) { return Load(stream, &sink, nullptr); }

bool THWPFile5::LoadFromStream(TStream& stream, TDocumentSink& sink) { return Load(stream, nullptr, &sink); }

// The records of "/DocInfo", walked as they decode: the section count, the
// paragraph shapes, styles and embedded items the sections refer to. It is
// decoded to its end, so its faults are raised.
void THWPFile5::ReadDocInfo(TVirtualLayer_OLE& layer, THwp5DocInfo& info, int64_t containerBytes) {
  if (!layer.FileExists(kDocInfoPath)) return;
  std::unique_ptr<TMemoryStream> raw = ReadWhole(layer, kDocInfoPath, IsCompressed(), containerBytes);
  if (!raw) return;
  TRecordWalker<TDocInfoRecords> walker(TDocInfoRecords{&info});
  if (IsCompressed()) {
    InflateBuffer(*raw, walker, DecodedLimitFor(raw->GetSize()));
  } else {
    walker.WriteBuffer(raw->Memory(), raw->GetSize());
  }
}

// One load, to a text sink or an event sink (exactly one of the two).
bool THWPFile5::Load(TStream& stream, TTextSink* text, TDocumentSink* events) {
  std::memset(Header, 0, sizeof Header);
  SectionData_.Clear();
  DocInfoData_.Clear();
  if (events) events->BeginDocument(THwpFormat::Hwp5);

  // Streams are sized at once only up to what the file itself holds.
  const int64_t containerBytes = stream.GetSize();
  TVirtualLayer_OLE layer(&stream);
  layer.Initialize();

  ReadHeader(layer);
  if (IsProtected()) throw EProtectedFile(kProtectedFile);

  THwp5DocInfo info;
  info.structure = events != nullptr;
  ReadDocInfo(layer, info, containerBytes);

  // Section 0 always, then up to the count; a missing stream is skipped.
  // One listing per folder answers for every number: FileExists lists the
  // folder on each call, and a count of 65535 over a folder of a few hundred
  // entries took seconds.
  // Kept input: fuzz/regressions/loadhwp/hwp5-section-count-65535-over-a-wide-bodytext
  const int sections = info.sectionCount > 1 ? info.sectionCount : 1;
  const auto bodyText = FolderItems(layer, "/BodyText/");
  const auto viewText =
      IsDistribution() ? FolderItems(layer, "/ViewText/") : std::unordered_map<std::string, int64_t>();
  std::vector<TSectionSource> sources;
  int64_t stored = 0;
  for (int i = 0; i < sections; ++i) {
    // A distribution document's section may live in ViewText only.
    const std::string name = "Section" + std::to_string(i);
    const auto body = bodyText.find(name);
    const auto view = viewText.find(name);
    TSectionSource source{i, view != viewText.end(), body != bodyText.end()};
    if (!source.viewText && !source.bodyText) continue;
    sources.push_back(source);
    stored += std::max<int64_t>(0, source.viewText ? view->second : body->second);
  }

  if (events) {
    std::vector<std::string> binData;
    for (const auto& [name, size] : FolderItems(layer, "/BinData/")) binData.push_back(name);
    std::sort(binData.begin(), binData.end());
    info.NameBinItems(binData);
    SniffMediaTypes(layer, IsCompressed(), info);
    TMetadata metadata;
    ReadSummary(layer, metadata);
    const uint32_t version = LoadU32LE(Header + kVersionOffset);
    metadata.FormatVersion = std::to_string(version >> 24) + "." + std::to_string((version >> 16) & 0xFF) +
                             "." + std::to_string((version >> 8) & 0xFF) + "." +
                             std::to_string(version & 0xFF);
    metadata.Sections = static_cast<int64_t>(sources.size());
    metadata.Encrypted = IsProtected();
    metadata.Distribution = IsDistribution();
    events->Metadata(metadata);
  }

  int threads = std::min(threads_ > 0 ? threads_ : UsableCores(), kMaxThreads);
  if (threads_ <= 0) {
    threads = static_cast<int>(std::min<int64_t>(threads, 1 + stored / kStoredBytesPerThread));
    // Handing a section from thread to thread costs some 20 us: many small
    // sections are read faster on one thread.
    if (!sources.empty() && stored / static_cast<int64_t>(sources.size()) < kStoredBytesPerJob) threads = 1;
  }
  if (threads > 1 && sources.size() > 1) {
    TSectionPool pool(layer, IsCompressed(), containerBytes, sources, info, events != nullptr, threads);
    if (events) {
      pool.Deliver(nullptr, events);
      events->EndDocument();
    } else {
      TSectionWriter writer(*text);
      pool.Deliver(&writer, nullptr);
    }
    return true;
  }

  // One thread reads the sections; a big one may still have its inflate
  // beside the walk.
  const bool pipeline = threads_ != 1 && (threads_ > 1 || UsableCores() > 1);
  TSectionDecoder decoder(layer, IsCompressed(), containerBytes, pipeline ? pipelineThreshold_ : -1);
  if (events) {
    // One thread: the events pass on as the records are read.
    for (const TSectionSource& source : sources) {
      TFetched fetched = decoder.Fetch(source);
      if (fetched.kind == TFetched::kNone) continue;
      events->BeginSection();
      WalkSection(decoder, std::move(fetched), info, *events);
      events->EndSection();
    }
    events->EndDocument();
    return true;
  }

  // One thread, text. A gathering sink's string takes each section's text
  // straight from the walk and is cut back to where the section began when
  // it fails; any other sink receives a section once it has been read whole,
  // so that a failing section delivers nothing, as with several threads.
  std::u16string* gathered =
      typeid(*text) == typeid(TStringSink) ? &static_cast<TStringSink&>(*text).Text() : nullptr;
  if (gathered) {
    TTextRender render(*text);
    TTextForecast forecast(sources.size());
    double foreseenSoFar = 0;
    for (const TSectionSource& source : sources) {
      TFetched fetched = decoder.Fetch(source);
      if (fetched.kind == TFetched::kNone) continue;
      // A section adds at most half a unit per decoded byte; a trailer tells
      // how many there are.
      const int64_t length = fetched.kind == TFetched::kStored && IsCompressed()
                                 ? PlausibleLength(*fetched.data)
                                 : fetched.data->GetSize();
      if (length > 0) {
        foreseenSoFar += static_cast<double>(length);
        render.Reserve(forecast.More(static_cast<size_t>(length / 2), render.Written(), foreseenSoFar, 0.5));
      }
      const size_t mark = gathered->size();
      try {
        render.BeginSection();
        WalkSection(decoder, std::move(fetched), info, render);
      } catch (...) {
        gathered->resize(mark);
        throw;
      }
    }
    return true;
  }
  TSectionWriter writer(*text);
  std::u16string piece;
  for (const TSectionSource& source : sources) {
    TFetched fetched = decoder.Fetch(source);
    if (fetched.kind == TFetched::kNone) continue;
    piece.clear();
    TStringSink pieceSink(piece);
    if (fetched.kind == TFetched::kStored && IsCompressed())
      pieceSink.Reserve(static_cast<size_t>(PlausibleLength(*fetched.data) / 2));
    TTextRender pieceRender(pieceSink);
    pieceRender.BeginSection();
    WalkSection(decoder, std::move(fetched), info, pieceRender);
    writer.BeginSection();
    writer.Append(piece.data(), piece.size());
  }
  return true;
}

bool THWPFile5::HasSignature(const uint8_t* header, size_t size) {
  return size >= sizeof kSignature && std::memcmp(header, kSignature, sizeof kSignature) == 0;
}

void THWPFile5::ReadHeader(TVirtualLayer_OLE& layer) {
  if (!layer.FileExists(kFileHeaderPath)) throw Exception(kBadFile);
  std::unique_ptr<TVirtualLayer_Stream> stream = layer.CreateStream(kFileHeaderPath, kOpenRead);
  // A header the layer lists but cannot open is as good as none.
  if (!stream) throw Exception(kBadFile);
  if (stream->Read(Header, sizeof Header) < static_cast<int32_t>(sizeof Header)) throw Exception(kReadError);
  if (!HasSignature(Header, sizeof Header)) throw Exception(kBadHeader);
}

int THWPFile5::ReadSectionCount() {
  DocInfoData_.SetPosition(0);
  TByteReader reader(DocInfoData_.Bytes());
  TRecord record;
  while (NextRecord(reader, record)) {
    if (record.tag == kTagDocumentProperties) {
      uint16_t count = 0;
      // A properties record too short to hold the count gives none.
      return record.payload.ReadU16(count) ? count : 0;
    }
  }
  return 0;
}

std::u16string THWPFile5::ReadSectionText() {
  std::u16string result;
  TStringSink sink(result);
  TTextRender render(sink);
  render.BeginSection();
  const THwp5DocInfo info;
  THwp5SectionWalk walk(info, render);
  TByteReader reader(SectionData_.Bytes());
  TRecord record;
  while (NextRecord(reader, record)) walk.Record(record.tag, record.level, record.payload);
  walk.Finish();
  SectionData_.SetPosition(SectionData_.GetSize());
  return result;
}

}  // namespace korvix
