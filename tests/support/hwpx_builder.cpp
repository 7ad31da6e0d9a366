#include "support/hwpx_builder.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "support/hwp3_writer.h"

namespace korvix::fixtures {
namespace {

void U16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void U32(std::string& out, uint32_t v) {
  U16(out, v & 0xFFFF);
  U16(out, v >> 16);
}
void U64(std::string& out, uint64_t v) {
  U32(out, static_cast<uint32_t>(v));
  U32(out, static_cast<uint32_t>(v >> 32));
}

uint32_t Crc(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

}  // namespace

namespace {

struct TLocal {
  std::string record;   // local header and data
  std::string central;  // central record without its offset
  uint32_t centralOffsetField = 0;
};

// The local record of entries[i] (including the entries it wraps) and its
// central record, offset field left zero at centralOffsetField.
std::string LocalRecord(const std::vector<TZipEntry>& entries, size_t i, std::string& central,
                        std::vector<std::pair<size_t, std::string>>& wrapped) {
  const TZipEntry& e = entries[i];
  std::string body;
  if (e.wrapsNext && i + 1 < entries.size()) {
    std::string innerCentral;
    body = LocalRecord(entries, i + 1, innerCentral, wrapped);
    wrapped.emplace_back(i + 1, innerCentral);
  } else {
    body = e.compressed ? *e.compressed : e.deflate ? RawDeflate(e.data) : e.data;
  }
  const bool deflate = e.deflate && !e.wrapsNext;
  const uint16_t method = deflate ? 8 : 0;
  const uint32_t crc = e.crc ? *e.crc : Crc(e.wrapsNext ? body : e.data);
  const uint32_t size =
      e.declaredSize ? *e.declaredSize : static_cast<uint32_t>(e.wrapsNext ? body.size() : e.data.size());
  std::string out;
  U32(out, 0x04034b50);
  U16(out, 20);
  U16(out, 0x0800);  // UTF-8 names
  U16(out, method);
  U16(out, 0);
  U16(out, 0x21);
  U32(out, crc);
  U32(out, static_cast<uint32_t>(body.size()));
  U32(out, size);
  U16(out, static_cast<uint32_t>(e.name.size()));
  U16(out, 0);
  out += e.name;
  out += body;
  central.clear();
  U32(central, 0x02014b50);
  U16(central, 20);
  U16(central, 20);
  U16(central, 0x0800);
  U16(central, method);
  U16(central, 0);
  U16(central, 0x21);
  U32(central, crc);
  U32(central, static_cast<uint32_t>(body.size()));
  U32(central, size);
  U16(central, static_cast<uint32_t>(e.name.size()));
  U16(central, 0);
  U16(central, 0);
  U16(central, 0);
  U16(central, 0);
  U32(central, 0);
  U32(central, 0);  // offset, set by the caller
  central += e.name;
  return out;
}

void SetOffset(std::string& central, uint32_t offset) {
  for (int k = 0; k < 4; ++k) central[42 + k] = static_cast<char>((offset >> (8 * k)) & 0xFF);
}

}  // namespace

std::string BuildZip(const std::vector<TZipEntry>& entries, const TZipOptions& options) {
  std::string out;
  std::string central;
  uint32_t records = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string record;
    std::vector<std::pair<size_t, std::string>> wrapped;
    const auto offset = static_cast<uint32_t>(out.size());
    out += LocalRecord(entries, i, record, wrapped);
    SetOffset(record, offset);
    central += record;
    ++records;
    // A wrapped entry starts right after the header of the one wrapping it.
    uint32_t inner = offset;
    size_t outer = i;
    for (auto it = wrapped.rbegin(); it != wrapped.rend(); ++it) {
      inner += 30 + static_cast<uint32_t>(entries[outer].name.size());
      SetOffset(it->second, inner);
      central += it->second;
      ++records;
      outer = it->first;
      i = it->first;
    }
  }
  const auto centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  if (options.zip64Count) {
    const auto zip64Offset = static_cast<uint64_t>(out.size());
    U32(out, 0x06064b50);
    U64(out, 44);
    U16(out, 45);
    U16(out, 45);
    U32(out, 0);
    U32(out, 0);
    U64(out, *options.zip64Count);
    U64(out, *options.zip64Count);
    U64(out, central.size());
    U64(out, centralOffset);
    U32(out, 0x07064b50);
    U32(out, 0);
    U64(out, zip64Offset);
    U32(out, 1);
  }
  const uint16_t count = options.zip64Count ? 0xFFFF : options.claimedCount ? *options.claimedCount : records;
  U32(out, 0x06054b50);
  U16(out, 0);
  U16(out, 0);
  U16(out, count);
  U16(out, count);
  U32(out, options.zip64Count ? 0xFFFFFFFF : static_cast<uint32_t>(central.size()));
  U32(out, options.zip64Count ? 0xFFFFFFFF : centralOffset);
  U16(out, 0);
  return out;
}

std::string DeflateRepeated(std::string_view head, char fill, int64_t count, std::string_view tail) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::vector<char> buffer(1 << 16);
  const std::string piece(1 << 16, fill);
  const auto feed = [&](std::string_view data, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (int64_t left = count; left > 0; left -= static_cast<int64_t>(piece.size()))
    feed(std::string_view(piece).substr(0, static_cast<size_t>(std::min<int64_t>(left, piece.size()))),
         Z_NO_FLUSH);
  feed(tail, Z_FINISH);
  deflateEnd(&z);
  return out;
}

TZipEntry RepeatedEntry(std::string name, std::string_view head, char fill, int64_t count,
                        std::string_view tail) {
  TZipEntry entry(std::move(name), "");
  entry.compressed = DeflateRepeated(head, fill, count, tail);
  entry.declaredSize = static_cast<uint32_t>(head.size() + static_cast<uint64_t>(count) + tail.size());
  const std::string piece(1 << 16, fill);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  for (int64_t left = count; left > 0; left -= static_cast<int64_t>(piece.size()))
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()),
                static_cast<uInt>(std::min<int64_t>(left, static_cast<int64_t>(piece.size()))));
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  entry.crc = static_cast<uint32_t>(crc);
  return entry;
}

std::string HwpxSection(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><hs:sec " +
         std::string(kHwpxNamespaces) + ">" + std::string(body) + "</hs:sec>";
}

std::string HwpxMasterPage(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><masterPage " + std::string(kHwpxNamespaces) +
         " id=\"mp\"><hp:subList>" + std::string(body) + "</hp:subList></masterPage>";
}

std::string HwpxPara(std::string_view text) {
  return "<hp:p><hp:run><hp:t>" + std::string(text) + "</hp:t></hp:run></hp:p>";
}

std::string HwpxHeader(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><hh:head "
         "xmlns:hh=\"http://www.hancom.co.kr/hwpml/2011/head\"><hh:refList>" +
         std::string(body) + "</hh:refList></hh:head>";
}

std::string HwpxMeta(std::string_view name, std::string_view value) {
  return "<opf:meta name=\"" + std::string(name) + "\" content=\"text\">" + std::string(value) +
         "</opf:meta>";
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

TEncryptedPart EncryptHwpxPart(const std::string& path, std::string_view plain, const std::string& password,
                               int iterations, uint8_t seed) {
  std::string salt(16, '\0'), iv(16, '\0');
  for (int i = 0; i < 16; ++i) {
    salt[i] = static_cast<char>(seed * 31 + i * 7);
    iv[i] = static_cast<char>(seed * 17 + i * 13 + 1);
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  unsigned char key[32];
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(digest), sizeof digest,
                    reinterpret_cast<const unsigned char*>(salt.data()), 16, iterations, EVP_sha1(), 32, key);
  const std::string compressed = RawDeflate(plain);
  std::string stored(compressed.size() + 32, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(stored.data()), &n1,
                    reinterpret_cast<const unsigned char*>(compressed.data()),
                    static_cast<int>(compressed.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(stored.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  stored.resize(static_cast<size_t>(n1 + n2));
  unsigned char check[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), std::min<size_t>(plain.size(), 1024), check);
  TEncryptedPart part;
  part.stored = stored;
  part.manifestEntry =
      "<odf:file-entry odf:full-path=\"" + path + "\" odf:media-type=\"application/xml\" odf:size=\"" +
      std::to_string(plain.size()) +
      "\"><odf:encryption-data "
      "odf:checksum-type=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k\" "
      "odf:checksum=\"" +
      Base64(std::string_view(reinterpret_cast<const char*>(check), sizeof check)) +
      "\"><odf:algorithm odf:algorithm-name=\"http://www.w3.org/2001/04/xmlenc#aes256-cbc\" "
      "odf:initialisation-vector=\"" +
      Base64(iv) +
      "\"/><odf:start-key-generation "
      "odf:start-key-generation-name=\"http://www.w3.org/2000/09/xmldsig#sha256\" "
      "odf:key-size=\"32\"/><odf:key-derivation odf:key-derivation-name=\"PBKDF2\" odf:key-size=\"32\" "
      "odf:iteration-count=\"" +
      std::to_string(iterations) + "\" odf:salt=\"" + Base64(salt) +
      "\"/></odf:encryption-data></odf:file-entry>";
  return part;
}

std::string BuildHwpx(const THwpxPackage& package) {
  std::vector<TZipEntry> entries;
  entries.push_back({"mimetype", package.mimetype, false});
  std::string manifestItems, spine, encryption;
  uint8_t seed = 1;
  std::vector<TZipEntry> parts;
  const auto addPart = [&](const std::string& id, const std::string& xml, bool inSpine) {
    const std::string path = "Contents/" + id + ".xml";
    manifestItems += "<opf:item id=\"" + id + "\" href=\"" + path + "\" media-type=\"application/xml\"/>";
    if (inSpine) spine += "<opf:itemref idref=\"" + id + "\" linear=\"yes\"/>";
    if (package.password) {
      const TEncryptedPart part = EncryptHwpxPart(path, xml, *package.password, package.iterations, seed++);
      encryption += part.manifestEntry;
      parts.push_back(
          {path,
           part.stored.substr(0, part.stored.size() - std::min(package.cutStoredBytes, part.stored.size())),
           false});
    } else {
      parts.push_back({path, xml, true});
    }
  };
  if (!package.header.empty()) addPart("header", package.header, false);
  for (size_t i = 0; i < package.masterPages.size(); ++i)
    addPart(package.masterPages[i].first, package.masterPages[i].second, false);
  for (const THwpxItem& item : package.items) {
    manifestItems += "<opf:item id=\"" + item.id + "\" href=\"" + item.href + "\" media-type=\"" +
                     item.mediaType + "\" isEmbeded=\"1\"/>";
    parts.push_back({item.href, item.data, false});
  }
  for (size_t i = 0; i < package.sections.size(); ++i)
    addPart("section" + std::to_string(i), package.sections[i], true);
  if (package.container)
    entries.push_back({"META-INF/container.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ocf:container "
                       "xmlns:ocf=\"urn:oasis:names:tc:opendocument:xmlns:container\"><ocf:rootfiles>"
                       "<ocf:rootfile full-path=\"Contents/content.hpf\" "
                       "media-type=\"application/hwpml-package+xml\"/></ocf:rootfiles></ocf:container>"});
  if (package.packageDocument)
    entries.push_back({"Contents/content.hpf",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><opf:package "
                       "xmlns:opf=\"http://www.idpf.org/2007/opf/\"><opf:metadata>" +
                           package.metadata + "</opf:metadata><opf:manifest>" + manifestItems +
                           "</opf:manifest><opf:spine>" + spine + "</opf:spine></opf:package>"});
  entries.push_back({"META-INF/manifest.xml",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><odf:manifest "
                     "xmlns:odf=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\">" +
                         encryption + "</odf:manifest>"});
  if (!package.version.empty()) entries.push_back({"version.xml", package.version});
  for (TZipEntry& p : parts) entries.push_back(std::move(p));
  for (const TZipEntry& e : package.extra) entries.push_back(e);
  return BuildZip(entries);
}

}  // namespace korvix::fixtures
