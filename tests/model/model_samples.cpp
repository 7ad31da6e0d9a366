// Writes the samples the schema check validates into DIR:
//   DIR/events/NAME.json      the JSON output of every hand-made event script,
//                             whole and cut off after every few events (as a
//                             failed read leaves it);
//   DIR/documents/NAME.EXT    small documents of each format with tables,
//                             nesting and hostile texts, which the check reads
//                             with korvix-text --to json.
//   korvix_model_samples DIR
#include <cstdio>
#include <filesystem>
#include <string>

#include "render/render.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/model_scripts.h"
#include "support/test_io.h"

using namespace korvix;
using namespace korvix::fixtures;
namespace fs = std::filesystem;

namespace {

std::string Render(const TEventScript& script, size_t count, bool abort) {
  std::string out;
  TStringByteSink sink(out);
  auto renderer = MakeRenderer(TOutputKind::Json, sink);
  script.Play(*renderer, count);
  if (abort) {
    renderer->Abort("stopped after " + std::to_string(count) + " events");
  } else {
    renderer->Finish();
  }
  return out;
}

void WriteDocuments(const fs::path& dir) {
  {
    Hwp3Document doc;
    doc.body.push_back(Hwp3Para(u"첫 문단 \"quoted\""));
    Hwp3List a{Hwp3Para(u"cell a")}, b{Hwp3Para(u"cell b")};
    doc.body.push_back(Hwp3Para({Hwp3Char(Hwp3Code(u'x')), Hwp3Table({a, b}), Hwp3Control(13)}));
    doc.body.push_back(Hwp3Para(u"last"));
    WriteFileBytes(dir / "hwp3-table.hwp", BuildHwp3(doc));
  }
  {
    THwp5Document doc;
    doc.flags = kHwpFlagCompressed;
    doc.docInfo = HwpDocInfo(2);
    doc.sections[0] = HwpParagraph(u"one") + HwpTableParagraph({u"a", u"b", u"c", u"d"}) +
                      HwpParagraph(u"lone \xD800 half");
    doc.sections[1] = HwpParagraph(u"second section");
    WriteFileBytes(dir / "hwp5-table.hwp", BuildHwp5(doc));
  }
  {
    THwpxPackage package;
    const std::string cell = "<hp:tc><hp:subList>" + HwpxPara("in a cell") +
                             "</hp:subList><hp:cellAddr colAddr=\"7\" rowAddr=\"0\"/>"
                             "<hp:cellSpan colSpan=\"3\" rowSpan=\"0\"/></hp:tc>";
    package.sections.push_back(HwpxSection(HwpxPara("first &amp; &lt;second&gt;") +
                                           "<hp:p><hp:run><hp:tbl rowCnt=\"1\" colCnt=\"2\"><hp:tr>" + cell +
                                           "</hp:tr></hp:tbl><hp:t/></hp:run></hp:p>" + HwpxPara("after")));
    WriteFileBytes(dir / "hwpx-table.hwpx", BuildHwpx(package));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvix_model_samples DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  fs::create_directories(dir / "events");
  fs::create_directories(dir / "documents");
  int written = 0;
  for (const TEventScript& script : ModelScripts()) {
    WriteFileBytes(dir / "events" / (script.Name() + ".json"), Render(script, script.Size(), false));
    ++written;
    const size_t step = std::max<size_t>(1, script.Size() / 40);
    for (size_t k = 0; k < script.Size(); k += step) {
      WriteFileBytes(dir / "events" / (script.Name() + "-cut-" + std::to_string(k) + ".json"),
                     Render(script, k, true));
      ++written;
    }
  }
  WriteDocuments(dir / "documents");
  std::printf("%d event samples, 3 documents\n", written);
  return 0;
}
