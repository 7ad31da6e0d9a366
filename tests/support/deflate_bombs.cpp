#include "support/deflate_bombs.h"

#include <zlib.h>

#include <stdexcept>

#include "support/cfb_writer.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"

namespace korvix::fixtures {

std::string ZeroBomb(std::string_view prefix, int64_t megabytes, std::string_view suffix) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  auto run = [&](std::string_view in, int flush) {
    std::string produced;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char buffer[65536];
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buffer);
      zs.avail_out = sizeof buffer;
      deflate(&zs, flush);
      produced.append(buffer, sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0);
    return produced;
  };
  std::string out = run(prefix, Z_FULL_FLUSH);
  const std::string zeros(1 << 20, '\0');
  const std::string block = run(zeros, Z_FULL_FLUSH);
  if (megabytes >= 2 && run(zeros, Z_FULL_FLUSH) != block) throw std::logic_error("zero blocks differ");
  out.reserve(out.size() + block.size() * static_cast<size_t>(megabytes) + 1024);
  for (int64_t i = megabytes >= 2 ? 2 : 1; i < megabytes; ++i) out += block;
  if (megabytes >= 1) out += block;
  if (megabytes >= 2) out += block;
  out += run(suffix, Z_FINISH);
  deflateEnd(&zs);
  return out;
}

const char* BombPlaceName(TBombPlace place) {
  switch (place) {
    case TBombPlace::kDocInfo:
      return "hwp5-docinfo";
    case TBombPlace::kSection:
      return "hwp5-section";
    case TBombPlace::kBehindTrailer:
      return "hwp5-behind-trailer";
    case TBombPlace::kHwp3Body:
      return "hwp3-body";
  }
  return "?";
}

namespace {

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Hwp5With(const std::string& docInfo, const std::string& section) {
  return BuildCfb({{"FileHeader", HwpFileHeader(kHwpFlagCompressed)},
                   {"DocInfo", docInfo},
                   {"BodyText/Section0", section}});
}

}  // namespace

std::string BombDocument(TBombPlace place, int64_t megabytes) {
  const std::string paragraph = HwpParagraph(u"before the bomb");
  switch (place) {
    case TBombPlace::kDocInfo:
      return Hwp5With(ZeroBomb(HwpDocInfo(1), megabytes, ""), HwpCompress(paragraph));
    case TBombPlace::kSection:
      return Hwp5With(HwpCompress(HwpDocInfo(1)), ZeroBomb(paragraph, megabytes, ""));
    case TBombPlace::kBehindTrailer:
      return Hwp5With(HwpCompress(HwpDocInfo(1)),
                      ZeroBomb(paragraph, megabytes, "") + Le32(static_cast<uint32_t>(paragraph.size())));
    case TBombPlace::kHwp3Body: {
      // A data block (control 5) that claims every decoded byte after it.
      const std::string marker = "<<skipped data begins here>>";
      Hwp3Element block = Hwp3Control(5);
      block.payload = marker;
      block.length = static_cast<int32_t>(
          std::min<int64_t>(INT32_MAX, static_cast<int64_t>(marker.size()) + (megabytes << 20)));
      Hwp3Paragraph p = Hwp3Para(u"before");
      p.elements.push_back(block);
      Hwp3Document doc;
      doc.body = {p, Hwp3Para(u"after")};
      const std::string body = Hwp3Body(doc);
      const size_t cut = body.find(marker) + marker.size();
      std::string file = Hwp3File(doc, body).substr(0, Hwp3BodyOffset(doc));
      file[kHwp3CompressionFlagOffset] = 1;
      return file +
             ZeroBomb(std::string_view(body).substr(0, cut), megabytes, std::string_view(body).substr(cut));
    }
  }
  return {};
}

}  // namespace korvix::fixtures
