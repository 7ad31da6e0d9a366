// Writes the documents the server tests send, made by the fixture builders:
// one of each format, a protected package, decompression bombs and bytes of
// no format, into the folder given.
//
//   korvix_server_fixtures DIR
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/deflate_bombs.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"

using namespace korvix::fixtures;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvix_server_fixtures DIR\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;

  Hwp3Document hwp3;
  hwp3.compressed = true;
  hwp3.body = {Hwp3Para(u"첫째 문단 <&>"), Hwp3Para(u""), Hwp3Para(u"second \"paragraph\"")};
  files.emplace_back("hwp3.hwp", BuildHwp3(hwp3));

  THwp5Document hwp5;
  hwp5.flags = kHwpFlagCompressed;
  hwp5.docInfo = HwpDocInfo(1);
  hwp5.sections[0] = HwpParagraph(u"한글 문서 *one*") + HwpTableParagraph({u"칸 1", u"cell <2>"}) +
                     HwpParagraph(u"tab\there & there");
  // Its summary information: every metadata key the server names.
  hwp5.extraStreams.push_back(
      {kHwpSummaryStream, HwpSummaryInformation({{2, u"시험 문서"},
                                                 {3, u"subject \"quoted\""},
                                                 {4, u"작성자"},
                                                 {5, u"one, two"},
                                                 {6, u"a comment"},
                                                 {8, u"editor"}},
                                                {{12, 129225153735400000ull}, {13, 133537247990000000ull}})});
  files.emplace_back("hwp5.hwp", BuildHwp5(hwp5));

  // A long text, for answers that take a while to send.
  THwp5Document big;
  big.flags = kHwpFlagCompressed;
  big.docInfo = HwpDocInfo(1);
  std::u16string line;
  for (int i = 0; i < 50; ++i) line += u"긴 문서 ";
  for (int i = 0; i < 20000; ++i) big.sections[0] += HwpParagraph(line);
  files.emplace_back("big.hwp", BuildHwp5(big));

  THwpxPackage hwpx;
  hwpx.sections = {HwpxSection(HwpxPara("첫 구역") + HwpxPara("a &amp; b")), HwpxSection(HwpxPara("second"))};
  files.emplace_back("hwpx.hwpx", BuildHwpx(hwpx));

  THwpxPackage empty;
  empty.sections = {HwpxSection("")};
  files.emplace_back("empty.hwpx", BuildHwpx(empty));

  THwpxPackage locked;
  locked.sections = {HwpxSection(HwpxPara("locked text"))};
  locked.password = "secret-42";
  files.emplace_back("protected.hwpx", BuildHwpx(locked));

  for (TBombPlace place :
       {TBombPlace::kDocInfo, TBombPlace::kSection, TBombPlace::kBehindTrailer, TBombPlace::kHwp3Body})
    files.emplace_back(std::string("bomb-") + BombPlaceName(place) + ".hwp", BombDocument(place, 100));

  files.emplace_back("not-a-document.bin",
                     std::string("This is no document at all, only a line of plain text.\n"));

  for (const auto& [name, bytes] : files) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "korvix_server_fixtures: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
