#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/exception.h"
#include "base/stream.h"
#include "hwp/uhwpfile_inflate.h"

namespace korvix {
namespace {

std::string Deflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(InflateSmoke, RoundTrip) {
  const std::string text = "hello hello hello";
  TMemoryStream source(Deflate(text));
  TUnzlibStream unzip(source, true);
  std::string got(100, '\0');
  EXPECT_EQ(unzip.Read(got.data(), 100), static_cast<int32_t>(text.size()));
  got.resize(text.size());
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace korvix
