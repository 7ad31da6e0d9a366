// Distribution documents keep their real text in "/ViewText/Section%d":
// a 256-byte key record, then the section's records encrypted with AES-128 in
// ECB mode (and raw-deflate compressed before that when the document is).
#pragma once

#include <cstdint>
#include <span>

#include "base/limits.h"
#include "base/stream.h"
#include "hwp/uhwpfile_inflate.h"

namespace korvix {

// Tag and payload size of the key record that opens every ViewText stream.
inline constexpr uint32_t kViewTextKeyTag = 0x1C;
inline constexpr uint32_t kViewTextKeySize = 256;

// Decodes one ViewText section stream, read from source at its position to its
// end, into records (emptied first). compressed is the document's compressed
// flag. Returns false, with records empty, when the data cannot be decoded
// (wrong first record, a length that is no whole number of cipher blocks,
// broken deflate data); the caller then reads the BodyText section instead.
// Raises the limit's message when the decoded records would pass its bytes
// (a plain count: kDecodedTooLarge); errors of the source stream itself pass
// through.
bool DecodeViewTextSection(TStream& source, bool compressed, TMemoryStream& records,
                           TDecodedLimit limit = {});
bool DecodeViewTextSection(std::span<const uint8_t> raw, bool compressed, TMemoryStream& records,
                           TDecodedLimit limit = {});

}  // namespace korvix
