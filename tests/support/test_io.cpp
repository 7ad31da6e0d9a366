#include "support/test_io.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "storage/uvirtuallayer.h"
#include "storage/uvirtuallayer_stream.h"

namespace korvix::fixtures {

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::optional<std::string> ReadLayerStream(TVirtualLayer& layer, const std::string& path, size_t piece) {
  auto stream = layer.CreateStream(path, kOpenRead);
  if (!stream) return std::nullopt;
  std::string out;
  std::vector<char> buffer(piece);
  for (int32_t n; (n = stream->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;)
    out.append(buffer.data(), static_cast<size_t>(n));
  return out;
}

std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& captureDir, const std::string& stdinFile) {
  std::string command = ShellQuote(program);
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  const std::filesystem::path out = captureDir / "out", err = captureDir / "err";
  command +=
      " <" + ShellQuote(stdinFile) + " >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
  const int raw = std::system(command.c_str());
  TRunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFileBytes(out);
  r.err = ReadFileBytes(err);
  return r;
}

}  // namespace korvix::fixtures
