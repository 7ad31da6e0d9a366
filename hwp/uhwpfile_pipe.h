// Two stages of one read on two threads: a producer (inflating a part, say)
// hands its bytes in blocks to a consumer (walking records, parsing XML) that
// runs beside it, so that a document's one big part costs about the slower
// stage instead of both. At most a few blocks are in flight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>

#include "base/stream.h"

namespace korvix {

class TBytePipe {
 public:
  explicit TBytePipe(size_t blockSize = size_t{1} << 20, size_t blocks = 4);
  ~TBytePipe();
  TBytePipe(const TBytePipe&) = delete;
  TBytePipe& operator=(const TBytePipe&) = delete;

  // Producer: a write-only stream; a write waits while every block is in
  // flight, and raises TPipeAbandoned once the consumer has given up.
  TStream& Input();
  // Producer: no more bytes; with an error, the consumer raises it once it
  // has taken every byte written before it.
  void Close(std::exception_ptr error = nullptr);

  // Consumer: the next block of bytes (empty at the end; the producer's
  // error is raised there), valid until the next call.
  std::span<const char> Next();
  // Consumer: gives up; the producer's writes raise TPipeAbandoned.
  void Abandon();
  // Consumer: a read-only stream over Next().
  TStream& Output();

  struct TState;

 private:
  std::unique_ptr<TState> state_;
};

// Raised in the producer once its consumer has given up.
struct TPipeAbandoned {};

// Runs produce(pipe input) on a shared section thread while consume(pipe)
// runs on the calling thread. The consumer's error wins; otherwise the
// producer's, delivered after the bytes before it, as a single thread would
// raise it. Not for a task already on the section threads: it would wait for
// a thread of the set it occupies.
void RunPipelined(const std::function<void(TStream&)>& produce,
                  const std::function<void(TBytePipe&)>& consume, size_t blockSize = size_t{1} << 20);

}  // namespace korvix
