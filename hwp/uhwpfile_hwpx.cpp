#include "hwp/uhwpfile_hwpx.h"

#include <expat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/exception.h"
#include "base/limits.h"
#include "hwp/uhwpfile_hwpx_crypt.h"
#include "hwp/uhwpfile_pool.h"
#include "hwp/uhwpfile_xml.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"

namespace korvix {
namespace {

constexpr std::string_view kMimeType = "application/hwp+zip";
constexpr const char* kMimeTypePath = "/mimetype";
constexpr const char* kContainerPath = "/META-INF/container.xml";
constexpr const char* kManifestPath = "/META-INF/manifest.xml";
constexpr std::string_view kPackageMediaType = "application/hwpml-package+xml";
constexpr std::string_view kParagraphNs2011 = "http://www.hancom.co.kr/hwpml/2011/paragraph";
constexpr std::string_view kParagraphNs2016 = "http://www.hancom.co.kr/hwpml/2016/paragraph";
constexpr std::string_view kManifestNs = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
// Manifest items, spine references and encrypted entries kept from a package;
// a real one lists a few dozen.
constexpr size_t kMaxPackageItems = size_t{1} << 16;

// ---- XML names ----

struct TName {
  std::string_view uri;
  std::string_view local;
};

TName SplitName(const XML_Char* name) {
  const std::string_view whole(name);
  const size_t sep = whole.find(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, whole};
  return {whole.substr(0, sep), whole.substr(sep + 1)};
}

bool IsParagraphNs(std::string_view uri) { return uri == kParagraphNs2011 || uri == kParagraphNs2016; }

// The value of the attribute with this local name (any namespace), or null.
const XML_Char* Attribute(const XML_Char** attributes, std::string_view local) {
  for (size_t i = 0; attributes[i]; i += 2)
    if (SplitName(attributes[i]).local == local) return attributes[i + 1];
  return nullptr;
}

// ---- Paragraphs ----

using TParagraphs = std::vector<std::u16string>;

// Paragraphs one collector may hold at once (those nested in one top-level
// paragraph, or the paragraphs of one master page), and the paragraphs all
// cached master pages of a load may hold together; a slot costs about 48
// bytes even when empty, so a bound on text alone would not bound them.
constexpr size_t kMaxHeldParagraphs = size_t{1} << 20;
// Units of its own text up to which the outermost paragraph is held until it
// ends (then written whole); beyond, it is written as it comes.
constexpr size_t kHeldOwnText = size_t{1} << 20;

// What one load has collected, shared by all its collectors (and threads):
// every unit put into a paragraph, streamed out or held, a master page's
// units once when it is read and again at every reference that replays it.
// The total stays within the document text bound, so text held in slots and
// in the master-page cache is bounded before it is ever written.
struct TTextBudget {
  std::atomic<int64_t> units{0};
  std::atomic<int64_t> cachedParagraphs{0};

  void Charge(size_t count) {
    const auto n = static_cast<int64_t>(count);
    if (units.fetch_add(n, std::memory_order_relaxed) + n > kMaxTextUnits) throw Exception(kTextTooLarge);
  }
};

// Collects the paragraphs of one part in reading order: a paragraph's own
// text first, then its nested paragraphs, depth first; a caption's
// paragraphs move in front of the other nested paragraphs of its object.
// With a writer, the outermost open paragraph's own text goes out as it
// comes (nothing can precede it any more); every nested paragraph takes a
// slot when it starts, and the slots go out when the outermost paragraph
// ends. Without a writer (a master page, replayed at each reference) every
// paragraph is kept. The slots form a list in reading order, so that moving
// a caption's slots is one splice, whatever their number.
class TParagraphCollector : public TXmlHandler {
 public:
  using TMasterPages = std::function<const TParagraphs*(const std::string& idRef)>;

  TParagraphCollector(TSectionWriter* writer, TMasterPages masterPages, TTextBudget& budget)
      : writer_(writer), masterPages_(std::move(masterPages)), budget_(budget) {
    stack_.reserve(kMaxXmlDepth + 1);
  }

  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    const TName n = SplitName(name);
    const bool hp = IsParagraphNs(n.uri);
    const TKind top = stack_.empty() ? TKind::Other : stack_.back().kind;
    if (top == TKind::T) {
      // Inside hp:t only these give text; their content and that of any
      // other element (line breaks, marks) is ignored.
      if (hp) {
        if (n.local == "tab")
          AppendUnit(u'\t');
        else if (n.local == "hyphen")
          AppendUnit(u'-');
        else if (n.local == "nbSpace" || n.local == "fwSpace")
          AppendUnit(u' ');
      }
      skip_ = 1;
      return;
    }
    if (top == TKind::Switch) {
      if (!(hp && n.local == "default")) {
        skip_ = 1;
        return;
      }
      Push(TKind::Other);
      return;
    }
    if (!hp) {
      Push(TKind::Other);
      return;
    }
    if (n.local == "p") {
      const uint64_t slot = NewSlot();
      open_.push_back(slot);
      // Its nested paragraphs stand after its own slot.
      stack_.push_back({TKind::P, slot});
    } else if (n.local == "t") {
      Push(TKind::T);
    } else if (n.local == "caption") {
      Push(TKind::Caption);
    } else if (n.local == "switch") {
      Push(TKind::Switch);
    } else if (n.local == "secPr") {
      Push(TKind::SecPr);
    } else {
      Push(TKind::Other);
      if (n.local == "masterPage" && top == TKind::SecPr && masterPages_) {
        if (const XML_Char* idRef = Attribute(attributes, "idRef")) {
          if (const TParagraphs* page = masterPages_(idRef)) {
            for (const std::u16string& text : *page) {
              budget_.Charge(text.size());
              slots_[NewSlot() - base_].shared = &text;
            }
            if (open_.empty()) Flush();
          }
        }
      }
    }
  }

  void End() override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (stack_.empty()) return;
    const TFrame frame = stack_.back();
    stack_.pop_back();
    if (frame.kind == TKind::P) {
      open_.pop_back();
      if (open_.empty()) Flush();
    } else if (frame.kind == TKind::Caption) {
      MoveToFront(frame.before, stack_.empty() ? frame.before : stack_.back().before);
    }
  }

  void Text(const XML_Char* text, int length) override {
    if (skip_ > 0 || stack_.empty() || stack_.back().kind != TKind::T || open_.empty()) return;
    if (open_.back() == kStreamed) {
      scratch_.clear();
      AppendUtf8(scratch_, text, static_cast<size_t>(length));
      budget_.Charge(scratch_.size());
      writer_->Append(scratch_.data(), scratch_.size());
      return;
    }
    std::u16string& out = slots_[open_.back() - base_].text;
    const size_t old = out.size();
    AppendUtf8(out, text, static_cast<size_t>(length));
    budget_.Charge(out.size() - old);
    if (out.size() > kHeldOwnText) StreamOutermost();
  }

  // The paragraphs kept (no writer), in order.
  TParagraphs TakeParagraphs() {
    TParagraphs paragraphs;
    paragraphs.reserve(used_);
    for (uint32_t i = head_; i != kEnd; i = slots_[i].next) paragraphs.push_back(std::move(slots_[i].text));
    return paragraphs;
  }

 private:
  enum class TKind : uint8_t { Other, P, T, Caption, Switch, SecPr };
  // Slot numbers are absolute (slots_[0] is number base_); these two are
  // none: the streamed outermost paragraph, and the start of the list.
  static constexpr uint64_t kStreamed = UINT64_MAX;
  static constexpr uint64_t kHead = UINT64_MAX - 1;
  static constexpr uint32_t kEnd = UINT32_MAX;
  struct TFrame {
    TKind kind;
    // The slot in front of the slots that open inside this element (the
    // list's last when it opened), or kHead.
    uint64_t before;
  };
  struct TSlot {
    std::u16string text;
    const std::u16string* shared = nullptr;  // a master page's paragraph, replayed
    uint32_t next = kEnd;                    // in reading order
  };

  void Push(TKind kind) { stack_.push_back({kind, tail_ == kEnd ? kHead : base_ + tail_}); }

  uint64_t NewSlot() {
    if (used_ >= kMaxHeldParagraphs)
      throw EStreamError(kDamagedStream, "more than 2^20 paragraphs held at once");
    if (used_ == slots_.size()) {
      slots_.emplace_back();
    } else {
      TSlot& slot = slots_[used_];
      if (slot.text.capacity() > 4096)
        std::u16string().swap(slot.text);
      else
        slot.text.clear();
      slot.shared = nullptr;
      slot.next = kEnd;
    }
    const auto index = static_cast<uint32_t>(used_++);
    if (tail_ == kEnd)
      head_ = index;
    else
      slots_[tail_].next = index;
    tail_ = index;
    return base_ + index;
  }

  void AppendUnit(char16_t unit) {
    if (open_.empty()) return;
    budget_.Charge(1);
    if (open_.back() == kStreamed) return writer_->Append(unit);
    std::u16string& out = slots_[open_.back() - base_].text;
    out.push_back(unit);
    if (out.size() > kHeldOwnText) StreamOutermost();
  }

  // The outermost paragraph's own text, once it is long, goes out and the
  // rest follows as it comes: nothing can come before it any more. Its
  // slot is the first of the list (the list is empty when the outermost
  // paragraph opens). Shorter paragraphs are written whole when they end,
  // so a part that breaks off inside one does not deliver half of it.
  void StreamOutermost() {
    if (!writer_ || open_.size() != 1 || open_.front() != base_ || head_ != 0) return;
    writer_->BeginParagraph();
    writer_->Append(slots_[0].text.data(), slots_[0].text.size());
    std::u16string().swap(slots_[0].text);
    open_.front() = kStreamed;
    streamedHead_ = true;
    head_ = slots_[0].next;
    if (head_ == kEnd) tail_ = kEnd;
  }

  // Whether a slot number names no slot still in the list: the start, a
  // slot written already, or the streamed outermost paragraph.
  bool Gone(uint64_t slot) const { return slot == kHead || slot < base_ || (streamedHead_ && slot == base_); }

  // Moves the slots after `from` (a caption's, to the list's end) to stand
  // right after `to` (the front of its object's slots). Slots already
  // written cannot move (only in malformed parts, where an object stands
  // outside every paragraph).
  void MoveToFront(uint64_t from, uint64_t to) {
    if (tail_ == kEnd || Gone(from)) return;
    const auto f = static_cast<uint32_t>(from - base_);
    const bool toHead = Gone(to);
    if (f == tail_ || (!toHead && to == from)) return;
    const uint32_t first = slots_[f].next;
    const uint32_t last = tail_;
    slots_[f].next = kEnd;
    tail_ = f;
    if (toHead) {
      slots_[last].next = head_;
      head_ = first;
    } else {
      const auto t = static_cast<uint32_t>(to - base_);
      slots_[last].next = slots_[t].next;
      slots_[t].next = first;
    }
  }

  void Flush() {
    if (!writer_) return;
    for (uint32_t i = head_; i != kEnd; i = slots_[i].next) {
      const std::u16string& text = slots_[i].shared ? *slots_[i].shared : slots_[i].text;
      writer_->BeginParagraph();
      writer_->Append(text.data(), text.size());
    }
    base_ += used_;
    used_ = 0;
    head_ = tail_ = kEnd;
    streamedHead_ = false;
  }

  TSectionWriter* writer_;
  TMasterPages masterPages_;
  TTextBudget& budget_;
  std::vector<TFrame> stack_;
  std::vector<uint64_t> open_;  // slots of the open paragraphs, innermost last
  std::vector<TSlot> slots_;
  size_t used_ = 0;
  uint64_t base_ = 0;  // absolute number of slots_[0]
  uint32_t head_ = kEnd;
  uint32_t tail_ = kEnd;
  bool streamedHead_ = false;  // slots_[0] is the outermost paragraph, written out
  std::u16string scratch_;     // streamed text, converted
  int skip_ = 0;               // depth inside an ignored element
};

// ---- Package documents ----

// META-INF/container.xml: the package document's path.
class TContainerHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    if (SplitName(name).local != "rootfile") return;
    const XML_Char* path = Attribute(attributes, "full-path");
    if (!path) return;
    const XML_Char* type = Attribute(attributes, "media-type");
    if (type && type == kPackageMediaType) {
      if (byType.empty()) byType = path;
    } else if (std::string_view(path).ends_with(".hpf") && byName.empty()) {
      byName = path;
    }
  }
  void End() override {}
  std::string byType, byName;
};

// The package document: manifest items and the spine.
class TPackageHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    const std::string_view local = SplitName(name).local;
    if (local == "item") {
      const XML_Char* id = Attribute(attributes, "id");
      const XML_Char* href = Attribute(attributes, "href");
      if (id && href && items.size() < kMaxPackageItems) items.emplace(id, href);
    } else if (local == "itemref") {
      const XML_Char* idref = Attribute(attributes, "idref");
      if (idref && spine.size() < kMaxPackageItems) spine.emplace_back(idref);
    }
  }
  void End() override {}
  std::unordered_map<std::string, std::string> items;
  std::vector<std::string> spine;
};

// META-INF/manifest.xml: the encryption data of each listed entry.
class TManifestHandler : public TXmlHandler {
 public:
  void Start(const XML_Char* name, const XML_Char** attributes) override {
    const TName n = SplitName(name);
    if (n.uri != kManifestNs) return;
    if (n.local == "file-entry") {
      const XML_Char* path = Attribute(attributes, "full-path");
      current_ = path ? TVirtualLayer_ZIP::CanonicalPath(path) : std::string();
    } else if (current_.empty() || (entries.size() >= kMaxPackageItems && !entries.count(current_))) {
      return;
    } else if (n.local == "encryption-data") {
      THwpxEncryption& e = entries[current_];
      if (const XML_Char* v = Attribute(attributes, "checksum")) DecodeBase64(v, e.Checksum);
    } else if (n.local == "algorithm") {
      if (const XML_Char* v = Attribute(attributes, "initialisation-vector"))
        DecodeBase64(v, entries[current_].InitialisationVector);
    } else if (n.local == "key-derivation") {
      THwpxEncryption& e = entries[current_];
      if (const XML_Char* v = Attribute(attributes, "salt")) DecodeBase64(v, e.Salt);
      if (const XML_Char* v = Attribute(attributes, "iteration-count")) {
        char* end = nullptr;
        const long long count = std::strtoll(v, &end, 10);
        e.IterationCount = count > 0 ? count : 0;
      }
    }
  }
  void End() override {}
  std::map<std::string, THwpxEncryption> entries;

 private:
  std::string current_;
};

// "sectionN.xml", any N of digits, any case.
bool IsSectionName(std::string_view name) {
  constexpr std::string_view kHead = "section";
  constexpr std::string_view kTail = ".xml";
  if (name.size() <= kHead.size() + kTail.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < kHead.size(); ++i)
    if (lower(name[i]) != kHead[i]) return false;
  for (size_t i = 0; i < kTail.size(); ++i)
    if (lower(name[name.size() - kTail.size() + i]) != kTail[i]) return false;
  const std::string_view digits = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// ---- The reader ----

constexpr int kMaxThreads = 64;
// Entries up to which each worker opens the archive itself (a real package
// holds a few dozen; each opening costs memory and a read per entry).
constexpr size_t kMaxEntriesForWorkerLayers = 4096;

class THwpxLoad {
 public:
  THwpxLoad(TStream& stream, TTextSink& sink, const std::optional<std::string>& password, int threads)
      : stream_(stream),
        layer_(&stream, &streamLock_),
        writer_(sink),
        password_(password),
        threads_(threads) {}

  void Run() {
    if (!layer_.Initialize()) throw Exception(kBadFile, layer_.OpenError());
    CheckMimeType();
    ReadManifest();
    const std::vector<std::string> sections = SectionList();
    const int threads = std::min(threads_ > 0 ? threads_ : UsableCores(), kMaxThreads);
    // Encrypted packages are read on the calling thread: their key
    // derivations share one budget, spent in document order.
    if (threads > 1 && sections.size() > 1 && encrypted_.empty()) return RunParallel(sections, threads);
    for (size_t i = 0; i < sections.size(); ++i) {
      writer_.BeginSection();
      ReadSection(layer_, sections[i], i, &writer_, nullptr);
    }
  }

 private:
  // Sections parsed side by side, each into a text of its own, delivered in
  // order: the text and the first error (in document order) are exactly
  // those of one thread. At most `threads` sections wait beyond the next one
  // to be delivered, which bounds the text held ahead.
  void RunParallel(const std::vector<std::string>& sections, int threads) {
    struct TJob {
      std::u16string text;
      std::exception_ptr error;
      bool done = false;
    };
    std::vector<TJob> jobs(sections.size());
    std::mutex lock;
    std::condition_variable changed;
    size_t claimed = 0;
    size_t delivered = 0;
    std::atomic<bool> abandoned{false};
    // A layer per worker over the one source, so that parts inflate side by
    // side; each opens the archive as the first layer did. An archive of
    // very many entries is opened once only: the workers then share the
    // first layer, which inflates for one of them at a time.
    std::vector<std::unique_ptr<TVirtualLayer_ZIP>> layers;
    const int count = std::min<int>(threads, static_cast<int>(sections.size()));
    const bool ownLayers = layer_.EntryCount() <= kMaxEntriesForWorkerLayers;
    for (int i = 0; i < count; ++i) {
      layers.push_back(ownLayers ? std::make_unique<TVirtualLayer_ZIP>(&stream_, &streamLock_) : nullptr);
      if (layers.back()) layers.back()->ShareDecodedBudget(layer_);
      if (layers.back() && !layers.back()->Initialize()) layers.back().reset();
    }
    const auto LayerOf = [&](int worker) -> TVirtualLayer_ZIP& {
      return layers[static_cast<size_t>(worker)] ? *layers[static_cast<size_t>(worker)] : layer_;
    };
    const auto work = [&](int worker) {
      for (;;) {
        size_t k = 0;
        {
          std::unique_lock hold(lock);
          changed.wait(hold, [&] {
            return abandoned || claimed >= jobs.size() || claimed < delivered + static_cast<size_t>(threads);
          });
          if (abandoned || claimed >= jobs.size()) return;
          k = claimed++;
        }
        TJob& job = jobs[k];
        try {
          TStringSink sink(job.text);
          TSectionWriter writer(sink);
          writer.BeginSection();
          ReadSection(LayerOf(worker), sections[k], k, &writer, &abandoned);
        } catch (const TAbandoned&) {
          return;
        } catch (...) {
          job.error = std::current_exception();
        }
        {
          std::lock_guard hold(lock);
          job.done = true;
        }
        changed.notify_all();
      }
    };
    // On the process's shared section threads; when the delivery ends
    // early, the workers are told to stop before they are waited for.
    TPoolTasks workers(count, work);
    struct TStop {
      std::atomic<bool>& abandoned;
      std::mutex& lock;
      std::condition_variable& changed;
      TPoolTasks& workers;
      ~TStop() {
        {
          std::lock_guard hold(lock);
          abandoned = true;
        }
        changed.notify_all();
        workers.Finish();
      }
    } stop{abandoned, lock, changed, workers};
    for (size_t k = 0; k < jobs.size(); ++k) {
      TJob& job = jobs[k];
      {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return job.done; });
      }
      writer_.BeginSection();
      writer_.Append(job.text.data(), job.text.size());
      std::u16string().swap(job.text);
      if (job.error) std::rethrow_exception(job.error);
      {
        std::lock_guard hold(lock);
        delivered = k + 1;
      }
      changed.notify_all();
    }
  }

  void CheckMimeType() {
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!layer_.FindEntry(kMimeTypePath, info) || info.Size != static_cast<int64_t>(kMimeType.size()))
      throw Exception(kBadFile, "no package mimetype");
    char bytes[64];
    int32_t got = 0;
    try {
      auto stream = layer_.CreateStream(kMimeTypePath, kOpenRead);
      if (!stream) throw Exception(kBadFile);
      while (got < static_cast<int32_t>(sizeof bytes)) {
        const int32_t n = stream->Read(bytes + got, static_cast<int32_t>(sizeof bytes) - got);
        if (n <= 0) break;
        got += n;
      }
    } catch (const Exception& e) {
      throw Exception(kBadFile, std::string("mimetype: ") + e.what());
    }
    if (std::string_view(bytes, static_cast<size_t>(got)) != kMimeType)
      throw Exception(kBadFile, "mimetype differs");
  }

  // A manifest that cannot be read lists nothing.
  void ReadManifest() {
    TVirtualLayer_ZIP::TEntryInfo info;
    if (!layer_.FindEntry(kManifestPath, info)) return;
    TManifestHandler handler;
    try {
      auto stream = layer_.CreateStream(kManifestPath, kOpenRead);
      if (!stream) return;
      TXmlParser(handler).Parse(*stream);
    } catch (const Exception&) {
      // Entries listed before the fault still count: they are encrypted.
    }
    encrypted_ = std::move(handler.entries);
    if (!encrypted_.empty() && !password_) throw EProtectedFile(kProtectedFile);
  }

  // A part as plain bytes: decrypted when the manifest lists it.
  std::unique_ptr<TStream> OpenPart(TVirtualLayer_ZIP& layer, const std::string& path) {
    // Constructed directly, not through CreateStream, so that a fault of
    // opening (overlapping entries, an unsupported method) is reported.
    if (!Exists(path)) return nullptr;
    std::unique_ptr<TStream> stream = std::make_unique<TVirtualLayer_Stream>(&layer, path, kOpenRead);
    const auto it = encrypted_.find(path);
    if (it == encrypted_.end()) return stream;
    const THwpxEncryption& e = it->second;
    {
      const std::lock_guard hold(keyLock_);
      if (e.IterationCount <= 0 || e.IterationCount > kMaxKeyIterations ||
          keyIterations_ + e.IterationCount > kMaxLoadKeyIterations)
        throw EStreamError(kDamagedStream, "key derivation beyond its bound");
      keyIterations_ += e.IterationCount;
    }
    TVirtualLayer_ZIP::TEntryInfo info;
    layer_.FindEntry(path, info);
    return std::make_unique<THwpxDecryptStream>(std::move(stream), info.Size,
                                                DeriveHwpxKey(*password_, e.Salt, e.IterationCount), e);
  }

  // Parses a package part for its data; false when it is missing or cannot
  // be read ("Wrong password" and the bounds still stop the load).
  bool ReadPackagePart(const std::string& path, TXmlHandler& handler) {
    try {
      auto stream = OpenPart(layer_, path);
      if (!stream) return false;
      TXmlParser(handler).Parse(*stream);
      return true;
    } catch (const EStreamError&) {
      return false;
    }
  }

  bool Exists(const std::string& path) {
    TVirtualLayer_ZIP::TEntryInfo info;
    return layer_.FindEntry(path, info);
  }

  // An href from the package root first, then from the package document's folder.
  std::string Resolve(const std::string& href) {
    const std::string fromRoot = TVirtualLayer_ZIP::CanonicalPath(href);
    if (Exists(fromRoot)) return fromRoot;
    const std::string fromPackage = TVirtualLayer_ZIP::CanonicalPath(packageFolder_ + "/" + href);
    if (Exists(fromPackage)) return fromPackage;
    return std::string();
  }

  std::vector<std::string> SectionList() {
    std::vector<std::string> sections;
    TContainerHandler container;
    if (ReadPackagePart(kContainerPath, container)) {
      const std::string& root = !container.byType.empty() ? container.byType : container.byName;
      if (!root.empty()) {
        const std::string rootPath = TVirtualLayer_ZIP::CanonicalPath(root);
        packageFolder_ = rootPath.substr(0, rootPath.rfind('/'));
        if (ReadPackagePart(rootPath, package_)) {
          // Each entry once: a spine naming a part again cannot multiply the work.
          std::unordered_set<std::string> seen;
          for (const std::string& idref : package_.spine) {
            const auto item = package_.items.find(idref);
            if (item == package_.items.end() || !IsSectionName(LastComponent(item->second))) continue;
            const std::string path = Resolve(item->second);
            if (!path.empty() && seen.insert(path).second) sections.push_back(path);
          }
        }
      }
    }
    if (!sections.empty()) return sections;
    // Every Contents/sectionN.xml, by ascending N.
    std::vector<std::pair<std::string, std::string>> numbered;  // digits without leading zeros, path
    constexpr std::string_view kPrefix = "/Contents/section";
    for (const std::string& path : layer_.EntryPaths()) {
      if (!path.starts_with(kPrefix) || !path.ends_with(".xml")) continue;
      const std::string digits = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 4);
      if (digits.empty() ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
      numbered.emplace_back(digits.substr(first), path);
    }
    std::sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) {
      if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
      if (a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    });
    for (auto& entry : numbered) sections.push_back(std::move(entry.second));
    return sections;
  }

  // A master page's paragraphs, read once per part and kept for further
  // references; null when the idRef names no entry. Its faults count for
  // the section that names it.
  const TParagraphs* MasterPage(TVirtualLayer_ZIP& layer, const std::string& idRef, size_t section) {
    std::string path;
    if (const auto item = package_.items.find(idRef); item != package_.items.end())
      path = Resolve(item->second);
    if (path.empty()) {
      path = TVirtualLayer_ZIP::CanonicalPath("Contents/" + idRef + ".xml");
      if (!Exists(path)) return nullptr;
    }
    // Held while the part is read, so that sections on other threads wait
    // for it instead of reading it again. Map nodes stay where they are.
    const std::lock_guard hold(masterPageLock_);
    if (const auto it = masterPages_.find(path); it != masterPages_.end()) return &it->second;
    TParagraphCollector collector(nullptr, nullptr, budget_);
    ReadPart(layer, path, collector, section, nullptr);
    TParagraphs page = collector.TakeParagraphs();
    if (budget_.cachedParagraphs.fetch_add(static_cast<int64_t>(page.size())) +
            static_cast<int64_t>(page.size()) >
        static_cast<int64_t>(kMaxHeldParagraphs))
      throw EStreamError(kDamagedStream, "master pages hold more than 2^20 paragraphs");
    return &masterPages_.emplace(path, std::move(page)).first->second;
  }

  void ReadSection(TVirtualLayer_ZIP& layer, const std::string& path, size_t section, TSectionWriter* writer,
                   const std::atomic<bool>* cancel) {
    TParagraphCollector collector(
        writer, [this, &layer, section](const std::string& id) { return MasterPage(layer, id, section); },
        budget_);
    ReadPart(layer, path, collector, section, cancel);
  }

  // Faults of the part's data or XML are "Damaged section N"; the bounds,
  // "Wrong password" and faults already reported as a damaged section pass.
  void ReadPart(TVirtualLayer_ZIP& layer, const std::string& path, TXmlHandler& handler, size_t section,
                const std::atomic<bool>* cancel) {
    try {
      auto stream = OpenPart(layer, path);
      if (!stream) return;
      TXmlParser(handler, cancel).Parse(*stream);
    } catch (const EStreamError& e) {
      throw Exception(kDamagedSection + std::to_string(section), path + ": " + e.Detail());
    }
  }

  TStream& stream_;
  std::mutex streamLock_;  // before layer_, which reads through it
  TVirtualLayer_ZIP layer_;
  TSectionWriter writer_;
  const std::optional<std::string>& password_;
  const int threads_;
  std::map<std::string, THwpxEncryption> encrypted_;
  std::mutex keyLock_;
  int64_t keyIterations_ = 0;
  TPackageHandler package_;
  std::string packageFolder_;
  TTextBudget budget_;
  std::mutex masterPageLock_;
  std::map<std::string, TParagraphs> masterPages_;
};
}  // namespace

THWPFileX::THWPFileX(std::optional<std::string> password) : password_(std::move(password)) {}

THWPFileX::~THWPFileX() = default;

bool THWPFileX::LoadFromFile(const std::string& fileName, TTextSink& sink) {
  if (!IsExistingFile(fileName)) return false;
  TFileStream file(fileName, TFileMode::OpenRead);
  LoadFromStream(file, sink);
  return true;
}

void THWPFileX::LoadFromStream(TStream& stream, TTextSink& sink) {
  stream.SetPosition(0);
  THwpxLoad(stream, sink, password_, threads_).Run();
}

bool HasZipSignature(TStream& stream) {
  uint8_t head[4] = {};
  stream.SetPosition(0);
  int32_t got = 0;
  while (got < 4) {
    const int32_t n = stream.Read(head + got, 4 - got);
    if (n <= 0) break;
    got += n;
  }
  return HasZipSignature(head, static_cast<size_t>(got));
}

bool HasZipSignature(const uint8_t* head, size_t size) {
  return size >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4;
}

void LoadHwpxDocument(TStream& stream, TTextSink& sink, const std::optional<std::string>& password,
                      int threads) {
  THWPFileX reader(password);
  reader.SetThreads(threads);
  reader.LoadFromStream(stream, sink);
}

}  // namespace korvix
