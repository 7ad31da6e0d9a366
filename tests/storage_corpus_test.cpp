// Real containers of the shared corpus (skipped when it is absent): every
// stream as the .streams files list it, containers left byte for byte as they
// were, and damaged files ending in output or an error.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/stream.h"
#include "storage/uvirtuallayer_ole.h"
#include "storage/uvirtuallayer_stream.h"
#include "support/cfb_writer.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    hex += buf;
  }
  return hex;
}

std::string Escape(const std::string& path) {
  std::string out;
  char buf[8];
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void Collect(TVirtualLayer_OLE& layer, const std::string& folder, std::set<int32_t>& seen,
             std::vector<std::string>& out) {
  const auto list = layer.FindList(folder, "*");
  for (size_t i = 0; i < list->Count(); ++i) {
    const std::string path = folder + (*list)[i].Name;
    if (!(*list)[i].IsFolder)
      out.push_back(path);
    else if (const int32_t index = layer.FindEntry(path); index >= 0 && seen.insert(index).second)
      Collect(layer, path + "/", seen, out);
  }
}

// The container's streams in the .streams form.
std::string StreamsListing(TVirtualLayer_OLE& layer) {
  std::set<int32_t> seen{0};
  std::vector<std::string> paths;
  Collect(layer, "/", seen, paths);
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& p : paths) rows.emplace_back(Escape(p.substr(1)), p);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::string out;
  for (const auto& [shown, path] : rows) {
    const std::string data = fixtures::ReadLayerStream(layer, path).value_or("");
    out += shown + "\t" + std::to_string(data.size()) + "\t" + Sha256Hex(data) + "\n";
  }
  return out;
}

// The listing a container must give: NAME.streams-fulldir (every entry of
// the directory chain, free ones between) where it stands, else NAME.streams.
fs::path ExpectedStreams(const fs::path& p) {
  for (const char* suffix : {".streams-fulldir", ".streams"})
    if (fs::exists(p.string() + suffix)) return p.string() + suffix;
  return {};
}

std::vector<fs::path> CorpusFiles(const std::string& folder, bool withStreamsOnly) {
  std::vector<fs::path> files;
  const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / folder;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    const fs::path p = e.path();
    if (p.extension() == ".streams" || p.extension() == ".txt" || p.string().ends_with(".expected-error") ||
        p.string().ends_with(".streams-fulldir"))
      continue;
    if (withStreamsOnly && ExpectedStreams(p).empty()) continue;
    files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(CfbCorpus, StreamsMatchAndFilesStayUnchanged) {
  std::vector<fs::path> files = CorpusFiles("cfb", true);
  const auto hwp5 = CorpusFiles("hwp5", true);
  files.insert(files.end(), hwp5.begin(), hwp5.end());
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  for (const fs::path& p : files) {
    const std::string bytes = fixtures::ReadFileBytes(p);
    TMemoryStream source(bytes);
    std::string listing;
    {
      TVirtualLayer_OLE layer(&source);
      ASSERT_TRUE(layer.Initialize()) << p;
      listing = StreamsListing(layer);
    }
    EXPECT_EQ(listing, fixtures::ReadFileBytes(ExpectedStreams(p))) << p;
    EXPECT_TRUE(std::string(source.Bytes().begin(), source.Bytes().end()) == bytes) << p << " was changed";
  }
}

// A put into a copy of each real container either is refused, or adds its
// stream and keeps every other one as it was.
TEST(CfbCorpus, PutKeepsEveryOtherStream) {
  std::vector<fs::path> files = CorpusFiles("cfb", true);
  const auto hwp5 = CorpusFiles("hwp5", true);
  files.insert(files.end(), hwp5.begin(), hwp5.end());
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  const std::string data = "written by the corpus test\n";
  std::set<std::string> refused;
  for (const fs::path& p : files) {
    TMemoryStream copy(fixtures::ReadFileBytes(p));
    try {
      TVirtualLayer_OLE layer(&copy);
      ASSERT_TRUE(layer.Initialize()) << p;
      auto s = layer.CreateStream("/KorvixPut", kOpenCreate);
      ASSERT_TRUE(s) << p;
      s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
      s->Close();
      layer.Close();
    } catch (const Exception& e) {
      // Refused before anything changed: only damaged containers.
      EXPECT_STREQ(e.what(), kDamagedNotWritten) << p;
      EXPECT_TRUE(std::string(copy.Bytes().begin(), copy.Bytes().end()) == fixtures::ReadFileBytes(p)) << p;
      refused.insert(p.filename().string());
      continue;
    }
    TVirtualLayer_OLE layer(&copy);
    ASSERT_TRUE(layer.Initialize()) << p;
    EXPECT_EQ(fixtures::ReadLayerStream(layer, "/KorvixPut").value_or(""), data) << p;
    const std::string row = "KorvixPut\t" + std::to_string(data.size()) + "\t" + Sha256Hex(data) + "\n";
    std::string listing = StreamsListing(layer);
    const size_t at = listing.find(row);
    ASSERT_NE(at, std::string::npos) << p;
    listing.erase(at, row.size());
    EXPECT_EQ(listing, fixtures::ReadFileBytes(ExpectedStreams(p))) << p;
  }
  // Two of its streams share sectors: writing one would change the other.
  if (fs::exists(fs::path(KORVIX_CORPUS_DIR) / "cfb" / "poi__61300.bin")) {
    EXPECT_TRUE(refused.count("poi__61300.bin"));
  }
}

TEST(CfbCorpus, BrokenFilesEndInOutputOrError) {
  const auto files = CorpusFiles("broken", false);
  if (files.empty()) GTEST_SKIP() << "corpus not present";
  for (const fs::path& p : files) {
    const std::string bytes = fixtures::ReadFileBytes(p);
    TMemoryStream source(bytes);
    try {
      TVirtualLayer_OLE layer(&source);
      if (layer.Initialize()) StreamsListing(layer);
    } catch (const Exception& e) {
      EXPECT_GT(std::string(e.what()).size(), 0u) << p;
    }
    EXPECT_TRUE(std::string(source.Bytes().begin(), source.Bytes().end()) == bytes) << p << " was changed";
    // A put is refused, or it keeps every stream that could be read.
    const auto before = fixtures::CfbSnapshot(bytes);
    if (!before) continue;
    const std::string data = fixtures::PatternBytes(5000, 1);
    TMemoryStream copy(bytes);
    try {
      TVirtualLayer_OLE layer(&copy);
      if (!layer.Initialize()) continue;
      auto s = layer.CreateStream("/KorvixPut", kOpenCreate);
      if (!s) continue;
      s->WriteBuffer(data.data(), static_cast<int64_t>(data.size()));
      s->Close();
      layer.Close();
    } catch (const Exception&) {
      continue;
    }
    EXPECT_EQ(fixtures::CfbPutProblem(*before, std::string(copy.Bytes().begin(), copy.Bytes().end()),
                                      "/KorvixPut", data),
              "")
        << p;
  }
}

}  // namespace
}  // namespace korvix
