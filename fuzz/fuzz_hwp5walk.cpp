// Fuzz target: the HWP 5.0 section walk over arbitrary records. The input's
// first byte picks how many bytes (times 16) go to "/DocInfo" records; the
// rest is split into three sections of records. Every structure the walk
// opens must be closed, in the nesting the event checker enforces, and the
// sections recorded and replayed must give the same events again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "base/lereader.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_hwp5struct.h"
#include "hwp/uhwpfile_records.h"

namespace {

void Walk(const korvix::THwp5DocInfo& info, std::span<const uint8_t> records, korvix::TDocumentSink& sink) {
  sink.BeginSection();
  korvix::THwp5SectionWalk walk(info, sink);
  korvix::TByteReader reader(records);
  korvix::TRecord record;
  while (korvix::NextRecord(reader, record)) walk.Record(record.tag, record.level, record.payload);
  walk.Finish();
  sink.EndSection();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> input(data + 1, size - 1);
  const size_t docInfoSize = std::min<size_t>(input.size(), size_t{data[0]} * 16);
  korvix::THwp5DocInfo info;
  korvix::TByteReader docInfo(input.subspan(0, docInfoSize));
  korvix::TRecord record;
  while (korvix::NextRecord(docInfo, record)) info.Add(record.tag, record.payload);
  info.NameBinItems({});
  const std::span<const uint8_t> body = input.subspan(docInfoSize);
  korvix::TEventRecorder recorder;
  korvix::TEventChecker checker(&recorder);
  checker.BeginDocument(korvix::THwpFormat::Hwp5);
  const size_t third = body.size() / 3;
  for (size_t s = 0; s < 3; ++s)
    Walk(info, body.subspan(s * third, s == 2 ? body.size() - 2 * third : third), checker);
  checker.EndDocument();
  if (!checker.Finished()) __builtin_trap();
  korvix::TEventChecker again;
  recorder.Replay(again);
  if (!again.Finished()) __builtin_trap();
  return 0;
}
