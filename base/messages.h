// Every message the library shows its users, in one place. The texts are the
// system's own and are compared verbatim by callers and tests.
#pragma once

namespace korvix {

// Streams and files.
inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";
inline constexpr const char* kUnableToOpenFile = "Unable to open file \"";      // + path + "\""
inline constexpr const char* kUnableToCreateFile = "Unable to create file \"";  // + path + "\""
inline constexpr const char* kUnableToOpenStream = "Unable to open ";           // + path

// Decoding streams.
inline constexpr const char* kUnzlibWriteError = "A decoding stream cannot be written";
inline constexpr const char* kUnzlibSeekError = "A decoding stream can only be read forward";

// Resource bounds (base/limits.h holds the numbers).
inline constexpr const char* kDecodedTooLarge = "Decoded data exceeds the 1 GiB limit";
inline constexpr const char* kDecodedOutOfProportion = "Decoded data exceeds 128 times its compressed size";
inline constexpr const char* kTextTooLarge = "Document text exceeds the 1 GiB limit";
inline constexpr const char* kNestedTooDeeply = "Paragraph lists nested too deeply";

// Document readers.
inline constexpr const char* kReadError = "Read Error";
inline constexpr const char* kBadFile = "Bad File";
inline constexpr const char* kBadHeader = "Bad Header";
inline constexpr const char* kProtectedFile = "Cannot work with protected file.";
inline constexpr const char* kWrongPassword = "Wrong password";

// Compound files.
inline constexpr const char* kOleVersionNotSupported = "OLE file version %d not supported.";
inline constexpr const char* kOleSectorShiftNotSupported = "OLE sector shift %d not supported.";
inline constexpr const char* kOleMiniSectorShiftNotSupported = "OLE mini sector shift %d not supported.";
inline constexpr const char* kMiniFATDamaged = "MiniFAT internal structure damaged";
inline constexpr const char* kDamagedStream = "Damaged stream";
inline constexpr const char* kDamagedNotWritten = "Damaged container: not written";
inline constexpr const char* kStreamOpenWriteOnly = "Stream can not be read, open for write only";
inline constexpr const char* kStreamOpenReadOnly = "Stream can not be written, open for read only";
inline constexpr const char* kSeekBeforeBeginning = "Trying to move to before beginning of stream.";
inline constexpr const char* kInvalidSeekMode = "Invalid Seek mode";
inline constexpr const char* kNotImplemented = "Not implemented or not possible to be done.";

}  // namespace korvix
