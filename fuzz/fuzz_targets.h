// The bodies of the fuzz targets, shared by the libFuzzer programs, the
// regression test and the mutation program, so that a saved input replays
// through exactly the code that found it. Each returns how the input ended; a
// korvix::Exception is an ordinary outcome, anything else escapes as a finding.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "hwp/uhwpfile.h"
#include "hwp/uhwpfile_events.h"
#include "hwp/uhwpfile_hwp3.h"
#include "hwp/uhwpfile_hwp5.h"
#include "hwp/uhwpfile_hwpml.h"
#include "hwp/uhwpfile_hwpx.h"
#include "hwp/uhwpfile_inflate.h"
#include "render/render.h"
#include "render/text.h"
#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_ole_helpers.h"
#include "storage/uvirtuallayer_stream.h"
#include "storage/uvirtuallayer_zip.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"

namespace korvix::fuzz {

enum class TOutcome { Text, Declined, Error };

inline std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Reads a stream to its end in chunks; the count guards against a stream that
// delivers more than its claimed size.
inline int64_t Drain(TStream& stream, int64_t limit) {
  static std::vector<uint8_t> chunk(65536);
  int64_t total = 0;
  while (total < limit) {
    const int32_t got = stream.Read(chunk.data(), static_cast<int32_t>(chunk.size()));
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// The loader's order on an in-memory file: HWP 3.0 first, HWP 5.0 when it declines.
inline TOutcome LoadHwp(std::span<const uint8_t> data) {
  try {
    TMemoryStream file(AsText(data));
    THWPFile3 hwp3;
    if (hwp3.LoadFromStream(file)) return TOutcome::Text;
    file.SetPosition(0);
    THWPFile5 hwp5;
    return hwp5.LoadFromStream(file) ? TOutcome::Text : TOutcome::Declined;
  } catch (const Exception&) {
    return TOutcome::Error;
  }
}

// Lists a folder and everything below it, reading every stream whole. The
// walk bounds its own depth and item count: a directory whose storages link
// back to an ancestor has paths of any length.
inline void WalkFolder(TVirtualLayer& layer, const std::string& folder, int depth, int& budget,
                       std::string& firstStream) {
  auto list = layer.FindList(folder, "*");
  for (size_t i = 0; i < list->Count() && budget > 0; ++i, --budget) {
    const TVirtualLayer_Item& item = (*list)[i];
    const std::string path = folder + item.Name;
    if (item.IsFolder) {
      if (depth < 8) WalkFolder(layer, path + "/", depth + 1, budget, firstStream);
      continue;
    }
    if (firstStream.empty()) firstStream = path;
    if (auto stream = layer.CreateStream(path, kOpenRead)) Drain(*stream, int64_t{1} << 32);
  }
}

// Opens a container, walks it, then on a copy creates (or empties) a stream,
// writes it, closes the layer and reads the stream back from a fresh layer.
inline TOutcome WalkCfb(std::span<const uint8_t> data) {
  std::string firstStream;
  try {
    TMemoryStream file(AsText(data));
    TVirtualLayer_OLE layer(&file);
    if (!layer.Initialize()) return TOutcome::Declined;
    int budget = 512;
    WalkFolder(layer, "/", 0, budget, firstStream);
  } catch (const Exception&) {
    return TOutcome::Error;
  }
  try {
    TMemoryStream copy(AsText(data));
    const std::string path = (data.size() & 1) && !firstStream.empty() ? firstStream : "/KorvixFuzz";
    const std::string payload(data.size() & 2 ? 5000 : 100, 'k');
    {
      TVirtualLayer_OLE layer(&copy);
      if (!layer.Initialize()) return TOutcome::Declined;
      {
        auto stream = layer.CreateStream(path, kOpenCreate);
        if (!stream) return TOutcome::Text;
        stream->WriteBuffer(payload.data(), static_cast<int64_t>(payload.size()));
      }
      layer.Close();
    }
    TVirtualLayer_OLE layer(&copy);
    if (!layer.Initialize()) return TOutcome::Error;
    if (auto stream = layer.CreateStream(path, kOpenRead)) Drain(*stream, int64_t{1} << 32);
    return TOutcome::Text;
  } catch (const Exception&) {
    return TOutcome::Error;
  }
}

// First byte: bit 0 picks TUnzlibStream (read in chunks of 1 + (byte >> 1)
// bytes at first) over InflateStream; the rest is the compressed stream.
inline TOutcome Inflate(std::span<const uint8_t> data) {
  if (data.empty()) return TOutcome::Declined;
  const uint8_t mode = data[0];
  try {
    TMemoryStream source(AsText(data.subspan(1)));
    if (mode & 1) {
      // A few thousand small reads, then large ones (which decode straight
      // into the caller's buffer) up to 16 MiB.
      TUnzlibStream unzip(source, true);
      static std::vector<uint8_t> buffer(1 << 20);
      const int32_t small = 1 + (mode >> 1);
      int64_t total = 0;
      for (int calls = 0; total < (int64_t{16} << 20); ++calls) {
        const int32_t want = calls < 4096 ? small : static_cast<int32_t>(buffer.size());
        const int32_t got = unzip.Read(buffer.data(), want);
        if (got < 0 || got > want) __builtin_trap();
        if (got == 0) break;
        total += got;
      }
    } else {
      // Kept between inputs so that its memory is not faulted in afresh each time.
      static TMemoryStream target;
      target.SetSize(0);
      target.SetPosition(0);
      InflateStream(source, target);
    }
    return TOutcome::Text;
  } catch (const Exception&) {
    return TOutcome::Error;
  }
}

// Input: mask, a zero byte, name (no zero byte: the whole input is both). The
// path helpers get the whole input.
inline TOutcome MaskAndPaths(std::span<const uint8_t> data) {
  const std::string_view text = AsText(data);
  const size_t zero = text.find('\0');
  const std::string mask(text.substr(0, zero));
  const std::string name(zero == std::string_view::npos ? text : text.substr(zero + 1));
  const bool matched = TMaskFile(mask).Matches(name);
  const std::string whole(text);
  std::vector<std::string> parts;
  TVirtualLayer::SplitPath(whole, parts);
  const std::string folder = TVirtualLayer::NormalizePath(whole);
  if (folder.empty() || folder.front() != '/' || folder.back() != '/') __builtin_trap();
  std::string dir, file;
  TVirtualLayer::SplitFileName(whole, dir, file);
  if (dir.size() + file.size() != whole.size()) __builtin_trap();
  return matched ? TOutcome::Text : TOutcome::Declined;
}

// A one-part package around xml: the mimetype and Contents/section0.xml,
// both stored, with correct CRCs, so that the fuzzer's bytes reach the XML
// reader instead of failing the archive's checks.
inline std::string StoredHwpx(std::string_view xml) {
  struct TPart {
    std::string_view name, data;
  };
  const TPart parts[] = {{"mimetype", "application/hwp+zip"}, {"Contents/section0.xml", xml}};
  std::string out, central;
  const auto u16 = [](std::string& o, uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto u32 = [&](std::string& o, uint32_t v) {
    u16(o, v & 0xFFFF);
    u16(o, v >> 16);
  };
  for (const TPart& part : parts) {
    const auto crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(part.data.data()), static_cast<uInt>(part.data.size())));
    const auto size = static_cast<uint32_t>(part.data.size());
    const auto offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0x21u}) u16(out, v);
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, static_cast<uint32_t>(part.name.size()));
    u16(out, 0);
    out += part.name;
    out += part.data;
    u32(central, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, static_cast<uint32_t>(part.name.size()));
    for (int k = 0; k < 4; ++k) u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += part.name;
  }
  const auto centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  for (uint32_t v : {0u, 0u, 2u, 2u}) u16(out, v);
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, centralOffset);
  u16(out, 0);
  return out;
}

// An input that begins with the ZIP local-header signature is a whole
// package; any other is one section's XML, wrapped by StoredHwpx. A protected
// package is read again with the password "fuzz"; inputs of odd size read
// their sections on two threads. The text goes to a sink that keeps only its
// length.
inline TOutcome LoadHwpx(std::span<const uint8_t> data) {
  struct TCountingSink : TTextSink {
    uint64_t units = 0;
    void Append(const char16_t*, size_t count) override { units += count; }
  } sink;
  const std::string_view input = AsText(data);
  const std::string bytes =
      input.starts_with(std::string_view("PK\x03\x04", 4)) ? std::string(input) : StoredHwpx(input);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      TMemoryStream file(bytes);
      THWPFileX reader(attempt == 0 ? std::nullopt : std::optional<std::string>("fuzz"));
      // Inputs of odd size read their sections on two threads.
      reader.SetThreads(1 + static_cast<int>(data.size() & 1));
      reader.LoadFromStream(file, sink);
      return TOutcome::Text;
    } catch (const EProtectedFile&) {
      continue;
    } catch (const Exception&) {
      return TOutcome::Error;
    }
  }
  return TOutcome::Error;
}

// The readers of the JSON path's targets.
enum class TJsonReader { Hwp3, Hwp5, Hwpx, Hwpml };

// The document a JSON-path target reads: an input that already is one of the
// reader's format (its signature first) as it is; any other is the part
// inside that the fuzzer is best at: an HWP 3.0 paragraph list (uncompressed,
// after a built header and font and style tables), an HWP 5.0 section's
// records (uncompressed, in a built compound file), an HWPX section's XML (in
// a built package), an HWPML section's content (in a built document).
inline std::string JsonTargetDocument(TJsonReader reader, std::string_view input) {
  switch (reader) {
    case TJsonReader::Hwp3: {
      const std::string signature = fixtures::Hwp3Signature();
      if (input.starts_with(signature)) return std::string(input);
      const fixtures::Hwp3Document document;
      std::string body;
      fixtures::AppendHwp3Tables(body, document.fontCounts, document.styleCount);
      body += input;
      return fixtures::Hwp3File(document, body);
    }
    case TJsonReader::Hwp5: {
      if (input.starts_with(
              std::string_view(reinterpret_cast<const char*>(kOleSignature), sizeof kOleSignature)))
        return std::string(input);
      fixtures::THwp5Document document;
      document.docInfo = fixtures::HwpDocInfo(1);
      document.sections[0] = std::string(input);
      return fixtures::BuildHwp5(document);
    }
    case TJsonReader::Hwpx:
      return input.starts_with(std::string_view("PK\x03\x04", 4)) ? std::string(input) : StoredHwpx(input);
    case TJsonReader::Hwpml:
      if (input.substr(0, 512).find("<HWPML") != std::string_view::npos) return std::string(input);
      return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HWPML Version=\"2.8\"><BODY><SECTION>" +
             std::string(input) + "</SECTION></BODY></HWPML>";
  }
  return {};
}

// The JSON path: LoadHwpDocument's events pass a TEventChecker (which raises
// std::logic_error, a finding, at an event out of place) into the JSON
// renderer. A load that succeeds must close everything it opened; after one
// that fails the renderer's Abort must still leave one valid JSON document.
// Inputs of odd size read their sections on two threads; the password is
// "fuzz" (the protected seeds').
inline TOutcome LoadJson(TJsonReader reader, std::span<const uint8_t> data) {
  const std::string bytes = JsonTargetDocument(reader, AsText(data));
  static std::string out;
  out.clear();
  TStringByteSink sink(out);
  const auto renderer = MakeRenderer(TOutputKind::Json, sink);
  TEventChecker checker(renderer.get());
  TLoadOptions options;
  options.Threads = 1 + static_cast<int>(data.size() & 1);
  options.Password = "fuzz";
  TOutcome outcome = TOutcome::Text;
  try {
    TMemoryStream file(bytes);
    LoadHwpDocument(file, checker, options);
    if (!checker.Finished()) __builtin_trap();
    renderer->Finish();
  } catch (const Exception& e) {
    renderer->Abort(e.what());
    outcome = TOutcome::Error;
  }
  if (!nlohmann::json::accept(out)) __builtin_trap();
  return outcome;
}

// The HWPML reader: its events go through a nesting checker (an event out of
// place escapes as std::logic_error) into the text output, whose text a sink
// counts; a load that succeeded must have closed everything it opened.
inline TOutcome LoadHwpml(std::span<const uint8_t> data) {
  struct TCountingSink : TTextSink {
    uint64_t units = 0;
    void Append(const char16_t*, size_t count) override { units += count; }
  } sink;
  TTextRender text(sink);
  TEventChecker checker(&text);
  try {
    TMemoryStream file(AsText(data));
    LoadHwpmlDocument(file, checker);
  } catch (const Exception&) {
    return TOutcome::Error;
  }
  if (!checker.Finished()) __builtin_trap();
  return TOutcome::Text;
}

}  // namespace korvix::fuzz
