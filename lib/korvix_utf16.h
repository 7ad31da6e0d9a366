// Not installed: the document reading of korvix/korvix.h with the text left
// in UTF-16, as the readers produce it, and the document model as a stream
// of values, for the Python module (whose strings and objects are built from
// them without a trip through UTF-8 or JSON text). Exported from
// libkorvix.so.0 all the same, for the module of python3-korvix, which links
// the library and depends on its exact version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvix/korvix.h"

namespace korvix {

struct DocumentUtf16 {
  std::string format;
  std::u16string text;  // may hold unpaired surrogates; ExtractText turns each into U+FFFD
};

KORVIX_API DocumentUtf16 ExtractTextUtf16(const std::string& path, const ReadOptions& options = {});
KORVIX_API DocumentUtf16 ExtractTextUtf16FromMemory(const void* data, std::size_t size,
                                                    const ReadOptions& options = {});

// The JSON document model as values, in the order of the JSON output's text:
// keys are ASCII; String() gets valid UTF-8; a string given in UTF-16 pieces
// may have a surrogate pair split between pieces, and an unpaired surrogate
// stands for U+FFFD.
class ModelBuilder {
 public:
  virtual ~ModelBuilder() = default;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view utf8) = 0;
  virtual void BeginString() = 0;
  virtual void StringPiece(const char16_t* units, std::size_t count) = 0;
  virtual void EndString() = 0;
  virtual void Int(std::int64_t value) = 0;
  virtual void Bool(bool value) = 0;
};

// A document read whole into memory as its structure events, so that the
// read (Record*, any thread) and the building of the model (Build) can be
// apart: the Python module reads without the GIL and builds with it.
class KORVIX_API RecordedModel {
 public:
  RecordedModel();
  ~RecordedModel();
  RecordedModel(RecordedModel&&) noexcept;
  RecordedModel& operator=(RecordedModel&&) noexcept;

  const std::string& Format() const;
  // Hands the model's values to builder; may be called more than once.
  void Build(ModelBuilder& builder) const;

  struct Impl;
  Impl& Parts() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads a document (errors raised as by ExtractText).
KORVIX_API RecordedModel RecordModel(const std::string& path, const ReadOptions& options = {});
KORVIX_API RecordedModel RecordModelFromMemory(const void* data, std::size_t size,
                                               const ReadOptions& options = {});

}  // namespace korvix
