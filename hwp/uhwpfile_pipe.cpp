#include "hwp/uhwpfile_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "base/exception.h"
#include "base/messages.h"
#include "hwp/uhwpfile_pool.h"

namespace korvix {

struct TBytePipe::TState {
  // Blocks cycle: free -> being filled -> full (queued) -> being read -> free.
  struct TBlock {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };

  class TInput final : public TStream {
   public:
    explicit TInput(TState& s) : s_(s) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* buffer, int32_t count) override {
      if (count <= 0) return 0;
      const char* p = static_cast<const char*>(buffer);
      size_t left = static_cast<size_t>(count);
      while (left > 0) {
        if (!s_.filling) s_.filling = s_.TakeFree();
        const size_t room = s_.blockSize - s_.filling->size;
        const size_t n = std::min(room, left);
        std::memcpy(s_.filling->bytes.get() + s_.filling->size, p, n);
        s_.filling->size += n;
        p += n;
        left -= n;
        written_ += static_cast<int64_t>(n);
        if (s_.filling->size == s_.blockSize) s_.Publish();
      }
      return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
      if (offset == 0 && origin != TSeekOrigin::Beginning) return written_;
      if (origin == TSeekOrigin::Beginning && offset == written_) return offset;
      throw EStreamError(kUnzlibSeekError);
    }
    int64_t GetSize() override { return written_; }

   private:
    TState& s_;
    int64_t written_ = 0;
  };

  class TOutput final : public TStream {
   public:
    explicit TOutput(TBytePipe& p) : pipe_(p) {}
    int32_t Read(void* buffer, int32_t count) override {
      int32_t got = 0;
      while (got < count) {
        if (at_ == block_.size()) {
          // Bytes already taken go out before the next block, whose wait may
          // end in the producer's error.
          if (got > 0) break;
          block_ = pipe_.Next();
          at_ = 0;
          if (block_.empty()) break;
        }
        const size_t n = std::min(block_.size() - at_, static_cast<size_t>(count - got));
        std::memcpy(static_cast<char*>(buffer) + got, block_.data() + at_, n);
        at_ += n;
        got += static_cast<int32_t>(n);
      }
      read_ += got;
      return got;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
      if (offset == 0 && origin != TSeekOrigin::Beginning) return read_;
      throw EStreamError(kUnzlibSeekError);
    }
    int64_t GetSize() override { return read_; }

   private:
    TBytePipe& pipe_;
    std::span<const char> block_;
    size_t at_ = 0;
    int64_t read_ = 0;
  };

  TState(TBytePipe& pipe, size_t size, size_t count) : blockSize(size), input(*this), output(pipe) {
    for (size_t i = 0; i < count; ++i) free.push_back(TBlock{std::make_unique<char[]>(size), 0});
  }

  // Producer side, under no lock of the caller.
  TBlock* TakeFree() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return abandoned || !free.empty(); });
    if (abandoned) throw TPipeAbandoned{};
    filled.push_back(std::move(free.back()));
    free.pop_back();
    return &filled.back();
  }
  void Publish() {
    {
      std::lock_guard lock(mutex);
      ++ready;
      filling = nullptr;
    }
    changed.notify_all();
  }

  const size_t blockSize;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TBlock> free;
  std::deque<TBlock> filled;  // the first `ready` are complete, the last may be filling
  size_t ready = 0;
  TBlock* filling = nullptr;  // producer only
  bool reading = false;       // the consumer holds filled.front()
  bool closed = false;
  bool abandoned = false;
  std::exception_ptr error;
  TInput input;
  TOutput output;
};

TBytePipe::TBytePipe(size_t blockSize, size_t blocks)
    : state_(std::make_unique<TState>(*this, std::max<size_t>(blockSize, 1), std::max<size_t>(blocks, 2))) {}
TBytePipe::~TBytePipe() = default;

TStream& TBytePipe::Input() { return state_->input; }
TStream& TBytePipe::Output() { return state_->output; }

void TBytePipe::Close(std::exception_ptr error) {
  TState& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.filling) {
      ++s.ready;  // the part-filled last block
      s.filling = nullptr;
    }
    s.closed = true;
    s.error = std::move(error);
  }
  s.changed.notify_all();
}

std::span<const char> TBytePipe::Next() {
  TState& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.reading) {
    // The block read last goes back to the free list.
    TState::TBlock block = std::move(s.filled.front());
    s.filled.pop_front();
    --s.ready;
    block.size = 0;
    s.free.push_back(std::move(block));
    s.reading = false;
    s.changed.notify_all();
  }
  s.changed.wait(lock, [&] { return s.ready > 0 || s.closed; });
  if (s.ready == 0) {
    if (s.error) std::rethrow_exception(s.error);
    return {};
  }
  s.reading = true;
  const TState::TBlock& block = s.filled.front();
  return {block.bytes.get(), block.size};
}

void TBytePipe::Abandon() {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
  }
  state_->changed.notify_all();
}

void RunPipelined(const std::function<void(TStream&)>& produce,
                  const std::function<void(TBytePipe&)>& consume, size_t blockSize) {
  TBytePipe pipe(blockSize);
  std::exception_ptr consumerError;
  {
    TPoolTasks producer(1, [&](int) {
      try {
        produce(pipe.Input());
        pipe.Close();
      } catch (const TPipeAbandoned&) {
        pipe.Close();
      } catch (...) {
        pipe.Close(std::current_exception());
      }
    });
    try {
      consume(pipe);
    } catch (...) {
      consumerError = std::current_exception();
    }
    // A consumer that stopped early (or failed) lets the producer go.
    pipe.Abandon();
    producer.Finish();
  }
  if (consumerError) std::rethrow_exception(consumerError);
}

}  // namespace korvix
