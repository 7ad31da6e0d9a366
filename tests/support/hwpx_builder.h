// Builds HWPX packages in code: a minimal ZIP writer of its own (so that a
// fault of libzip's reading is not mirrored by libzip's writing, and hostile
// archives can be made: lying sizes, duplicate names, ZIP64 records, absurd
// counts), section and paragraph XML, and parts encrypted as protected
// packages encrypt them (OpenSSL).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvix::fixtures {

struct TZipEntry {
  TZipEntry() = default;
  TZipEntry(std::string entryName, std::string bytes, bool deflated = true)
      : name(std::move(entryName)), data(std::move(bytes)), deflate(deflated) {}
  std::string name;
  std::string data;                      // the entry's bytes before compression
  bool deflate = true;                   // raw deflate, else stored
  std::optional<uint32_t> declaredSize;  // the size the headers claim
  std::optional<uint32_t> crc;           // the CRC the headers claim
  // Compressed bytes written instead of compressing data (a bomb made once).
  std::optional<std::string> compressed;
  // Stored, its bytes being the whole local record of the next entry: two
  // consistent entries whose data overlap.
  bool wrapsNext = false;
};

struct TZipOptions {
  // Entry count the end record claims (default: the real one).
  std::optional<uint16_t> claimedCount;
  // Writes a ZIP64 end record and locator claiming this many entries.
  std::optional<uint64_t> zip64Count;
};

std::string BuildZip(const std::vector<TZipEntry>& entries, const TZipOptions& options = {});

// Raw deflate of head, count copies of fill, tail, made in pieces: a bomb of
// many MiB without holding its plain bytes.
std::string DeflateRepeated(std::string_view head, char fill, int64_t count, std::string_view tail);
// An entry of those bytes, deflated that way, with its true size and CRC.
TZipEntry RepeatedEntry(std::string name, std::string_view head, char fill, int64_t count,
                        std::string_view tail);

// The paragraph namespace (2011) bound to hp:, the section namespace to hs:.
inline constexpr std::string_view kHwpxNamespaces =
    "xmlns:hp=\"http://www.hancom.co.kr/hwpml/2011/paragraph\" "
    "xmlns:hp10=\"http://www.hancom.co.kr/hwpml/2016/paragraph\" "
    "xmlns:hs=\"http://www.hancom.co.kr/hwpml/2011/section\"";

// A section part: the XML declaration and hs:sec around body.
std::string HwpxSection(std::string_view body);
// A master-page part around body (paragraphs inside an hp:subList).
std::string HwpxMasterPage(std::string_view body);
// <hp:p><hp:run><hp:t>text</hp:t></hp:run></hp:p> (text as XML, not escaped).
std::string HwpxPara(std::string_view text);
// A header part (Contents/header.xml) around body: hh:paraPr, hh:style ...
std::string HwpxHeader(std::string_view body);
// <opf:meta name="name" content="text">value</opf:meta>, for THwpxPackage::metadata.
std::string HwpxMeta(std::string_view name, std::string_view value);

// A manifest item that is no section (a picture's binary data).
struct THwpxItem {
  std::string id;
  std::string href;
  std::string mediaType;
  std::string data = "x";
};

struct THwpxPackage {
  std::string mimetype = "application/hwp+zip";
  std::vector<std::string> sections;  // Contents/section<i>.xml
  // Parts listed in the manifest but not in the spine: id, XML.
  std::vector<std::pair<std::string, std::string>> masterPages;
  std::string header;    // Contents/header.xml ("header" in the manifest) unless empty
  std::string metadata;  // inside opf:metadata of the package document
  std::string version;   // version.xml unless empty
  std::vector<THwpxItem> items;
  bool container = true;        // META-INF/container.xml
  bool packageDocument = true;  // Contents/content.hpf with manifest and spine
  // Encrypts every section and master page with this password (listed in
  // META-INF/manifest.xml); iterations and the stored-size fault are for tests.
  std::optional<std::string> password;
  int iterations = 1024;
  size_t cutStoredBytes = 0;     // drops this many bytes from each encrypted part's end
  std::vector<TZipEntry> extra;  // further entries, after the others
};

std::string BuildHwpx(const THwpxPackage& package);

// The stored bytes of a part encrypted as protected packages do (raw
// deflate, AES-256-CBC with a key from PBKDF2-HMAC-SHA1 over the password's
// SHA-256) and its manifest file-entry.
struct TEncryptedPart {
  std::string stored;
  std::string manifestEntry;
};
TEncryptedPart EncryptHwpxPart(const std::string& path, std::string_view plain, const std::string& password,
                               int iterations, uint8_t seed);

std::string Base64(std::string_view bytes);

}  // namespace korvix::fixtures
