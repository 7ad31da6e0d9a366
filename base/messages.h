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

// The library interface (include/korvix/korvix.h) and its Python module.
inline constexpr const char* kNoSuchFile = "No such file";
inline constexpr const char* kIsADirectory = "Is a directory";
inline constexpr const char* kNotADirectory = "Not a directory";
inline constexpr const char* kNotARegularFile = "Not a regular file";
inline constexpr const char* kNotACompoundFile = "Not a compound file";
inline constexpr const char* kNoSuchStream = "No such stream or storage";
inline constexpr const char* kIsAStorage = "Is a storage";
inline constexpr const char* kNotAStorage = "Not a storage";
inline constexpr const char* kBadStreamName = "A stream name needs 1 to 31 characters";
inline constexpr const char* kOpenForReading = "Compound file is open for reading only";
inline constexpr const char* kCompoundFileClosed = "Compound file is closed";
inline constexpr const char* kStoragesTooDeep = "Storages nested too deeply";
inline constexpr const char* kDirectoryTooLarge = "Compound file directory too large to list";
inline constexpr const char* kChangesNotSaved = "Changes not saved: an earlier write failed";
inline constexpr const char* kUnableToReplaceFile = "Unable to replace \"";  // + path + "\""

// The command-line programs.
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kCannotWriteStdout = "Cannot write to standard output";
inline constexpr const char* kUnableToWriteStdout = "Unable to write standard output";
inline constexpr const char* kUnableToReadStdin = "Unable to read standard input";
inline constexpr const char* kCannotCreateTemporary = "Cannot create a temporary file";
inline constexpr const char* kCannotWriteTemporary = "Cannot write a temporary file";
inline constexpr const char* kOutputOverwritesInput = " would overwrite an input file";  // "Output " + path +
inline constexpr const char* kOutputAlreadyWritten =
    " was already written for another input";                                            // "Output " + path +
inline constexpr const char* kOutputOverwritesDocument = " would overwrite a document";  // "Output " + path +
inline constexpr const char* kNotACompoundFileSuffix = ": not a compound file";          // path +
inline constexpr const char* kUnableToCreateContainer = "Unable to create a container";
inline constexpr const char* kDigestUnavailable = "SHA-256 not available";
inline constexpr const char* kDigestFailed = "SHA-256 failed";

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
// HWPX: a section or master-page part that cannot be read (+ its 0-based
// number in the section list).
inline constexpr const char* kDamagedSection = "Damaged section ";
// HWPML: an XML document whose root element is not HWPML; one that is not
// well-formed XML, declares a document type or entities, nests past the
// bound or holds bytes its encoding cannot decode.
inline constexpr const char* kNotHwpmlDocument = "Not an HWPML document";
inline constexpr const char* kDamagedDocument = "Damaged document";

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
