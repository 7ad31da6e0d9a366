// File and stream reading shared by the suites.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hwp/uhwpfile_sink.h"

namespace korvix {
class TVirtualLayer;
}

namespace korvix::fixtures {

// The whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
// Creates or replaces the file with bytes; throws when it cannot be written.
void WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);

// Every byte of a layer's stream, read in pieces of the given size (pick one
// that does not divide the sector size to make pieces straddle sectors);
// nullopt when the layer cannot open the path.
std::optional<std::string> ReadLayerStream(TVirtualLayer& layer, const std::string& path,
                                           size_t piece = 65536);

// A sink that keeps the text a reader hands over, the number of pieces and
// the largest, to see how the text came.
class TPieces : public TTextSink {
 public:
  void Append(const char16_t* units, size_t count) override {
    text.append(units, count);
    ++pieces;
    if (count > largest) largest = count;
  }
  std::u16string text;
  size_t pieces = 0;
  size_t largest = 0;
};

// A word for /bin/sh: single-quoted, any quote inside escaped.
std::string ShellQuote(const std::string& arg);

// How a program run by RunProgram ended: its exit status (-1 when it did not
// exit normally) and what it wrote.
struct TRunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program with args, standard input from stdinFile, and captures
// standard output and error through files in captureDir.
TRunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& captureDir, const std::string& stdinFile = "/dev/null");

}  // namespace korvix::fixtures
