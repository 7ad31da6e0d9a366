// Two stages on two threads: every byte arrives in order, the producer's
// error comes after the bytes before it, and a consumer that stops or fails
// releases the producer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hwp/uhwpfile_pipe.h"

namespace korvix {
namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

TEST(Pipe, BytesArriveInOrderAndErrorsKeepTheirPlace) {
  const std::string data = Pattern(5'000'003);
  for (const bool fail : {false, true}) {
    std::string got;
    std::string error;
    try {
      RunPipelined(
          [&](TStream& out) {
            for (size_t at = 0; at < data.size(); at += 7777)
              out.WriteBuffer(data.data() + at, std::min<size_t>(7777, data.size() - at));
            if (fail) throw std::runtime_error("inflate fault");
          },
          [&](TBytePipe& pipe) {
            char buffer[4096];
            while (const int32_t n = pipe.Output().Read(buffer, sizeof buffer)) got.append(buffer, n);
          },
          65536);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(error, fail ? "inflate fault" : "");
  }
}

TEST(Pipe, ConsumerThatStopsOrFailsReleasesTheProducer) {
  bool abandoned = false;
  RunPipelined(
      [&](TStream& out) {
        const std::string block(1 << 16, 'x');
        try {
          for (;;) out.WriteBuffer(block.data(), block.size());
        } catch (const TPipeAbandoned&) {
          abandoned = true;
          throw;
        }
      },
      [](TBytePipe& pipe) { EXPECT_FALSE(pipe.Next().empty()); }, 65536);
  EXPECT_TRUE(abandoned);
  EXPECT_THROW(RunPipelined([](TStream& out) { out.WriteBuffer("abc", 3); },
                            [](TBytePipe&) { throw std::logic_error("walk fault"); }),
               std::logic_error);
}

}  // namespace
}  // namespace korvix
