// The record format of HWP 5.0 streams: a 32-bit header (tag in bits 0-9,
// nesting level in bits 10-19, size in bits 20-31; a size of 0xFFF means a
// 32-bit size follows), then the payload.
#pragma once

#include <cstdint>

#include "base/lereader.h"

namespace korvix {

// The parts of a record header.
inline constexpr uint32_t RecordTag(uint32_t header) { return header & 0x3FF; }
inline constexpr uint32_t RecordLevel(uint32_t header) { return (header >> 10) & 0x3FF; }

// One record of a decoded stream: its tag, its nesting level and a reader
// bounded to its payload.
struct TRecord {
  uint32_t tag = 0;
  uint32_t level = 0;
  TByteReader payload;
};

// Takes the next record off reader. False at the end of the data, and for a
// record whose header or payload is cut off by the end: such a partial record
// contributes nothing and the walk ends there. A size of 2^31 or more is
// negative as a signed 32-bit number and can never fit, so it ends the walk as
// well instead of turning the payload's bytes into record headers.
inline bool NextRecord(TByteReader& reader, TRecord& record) {
  constexpr uint32_t kLongSizeMark = 0xFFF;
  uint32_t header = 0;
  if (!reader.ReadU32(header)) {
    reader.Skip(reader.Remaining());
    return false;
  }
  uint32_t size = header >> 20;
  if (size == kLongSizeMark && !reader.ReadU32(size)) {
    reader.Skip(reader.Remaining());
    return false;
  }
  if (static_cast<int32_t>(size) < 0 || size > reader.Remaining()) {
    reader.Skip(reader.Remaining());
    return false;
  }
  record.tag = RecordTag(header);
  record.level = RecordLevel(header);
  record.payload = reader.Sub(size);
  return true;
}

}  // namespace korvix
