#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"
#include "support/temp_dir.h"
#include "support/test_io.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class KorvixText : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "in");
    fs::create_directories(dir_ / "capture");
  }

  std::string Input(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / "in" / name;
    WriteFileBytes(path, bytes);
    return path.string();
  }

  Result Run(const std::vector<std::string>& args) {
    std::string command = Quote(std::string(KORVIX_TOOLS_DIR) + "/korvix-text");
    for (const std::string& arg : args) command += " " + Quote(arg);
    const fs::path out = dir_ / "capture" / "out", err = dir_ / "capture" / "err";
    command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
    const int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadFileBytes(out);
    r.err = ReadFileBytes(err);
    return r;
  }

  std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  static std::string Doc(std::vector<std::u16string> paragraphs) {
    Hwp3Document doc;
    // An empty paragraph holds its paragraph-end control.
    for (const auto& p : paragraphs)
      doc.body.push_back(p.empty() ? Hwp3Para({Hwp3Control(13)}) : Hwp3Para(p));
    return BuildHwp3(doc);
  }

  const TTempDir temp_{"korvix-text"};
  const fs::path dir_ = temp_.Path();
};

TEST_F(KorvixText, WritesEachTextAndReportsFailuresAndGoesOn) {
  const std::string a = Input("a.hwp", Doc({u"one", u"\uD55C\uAE00"}));
  const std::string missing = (dir_ / "in" / "missing.hwp").string();
  const std::string cut = Input("cut.hwp", Doc({u"x"}).substr(0, 100));
  const std::string empty = Input("empty.hwp", Doc({}));
  const std::string b = Input("b.hwp", Doc({u"b1", u"", u"b2"}));

  Result r = Run({a, missing, cut, empty, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "one\n\xED\x95\x9C\xEA\xB8\x80\nb1\n\nb2\n");
  EXPECT_EQ(r.err, "korvix-text: " + missing + ": No such file\nkorvix-text: " + cut + ": Read Error\n");

  r = Run({"--raw", a, b});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "one\r\xED\x95\x9C\xEA\xB8\x80"
            "b1\r\rb2");
  EXPECT_EQ(r.err, "");

  r = Run({dir_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvix-text: " + dir_.string() + ": Is a directory\n");
}

TEST_F(KorvixText, OutputDirGetsOneFilePerInputAndNothingElse) {
  const std::string a = Input("a.hwp", Doc({u"one", u"two"}));
  const std::string b = Input("b.v3.hwp", Doc({u"bee"}));
  const std::string cut = Input("cut.hwp", Doc({u"x"}).substr(0, 100));
  const fs::path out = dir_ / "out";
  fs::create_directories(out);

  Result r = Run({"-o", out.string(), a, cut, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvix-text: " + cut + ": Read Error\n");
  EXPECT_EQ(Entries(out), (std::set<std::string>{"a.txt", "b.v3.txt"}));
  EXPECT_EQ(ReadFileBytes(out / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(ReadFileBytes(out / "b.v3.txt"), "bee\n");

  r = Run({"--raw", "--output-dir", out.string(), a});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFileBytes(out / "a.txt"), "one\rtwo");
}

TEST_F(KorvixText, NeverOverwritesAnInput) {
  // An input whose output name is itself.
  const std::string bytes = Doc({u"self"});
  const std::string self = Input("self.txt", bytes);
  const Result r = Run({"-o", (dir_ / "in").string(), self});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("korvix-text: " + self + ": "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(self), bytes);
}

TEST_F(KorvixText, SecondInputWithTheSameNameDoesNotReplaceTheFirstOutput) {
  const std::string first = Input("same.hwp", Doc({u"first"}));
  fs::create_directories(dir_ / "in" / "other");
  const std::string second = (dir_ / "in" / "other" / "same.hwp").string();
  WriteFileBytes(second, Doc({u"second"}));
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const Result r = Run({"-o", out.string(), first, second});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("korvix-text: " + second + ": "), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(out / "same.txt"), "first\n");
}

TEST_F(KorvixText, UsageErrorsHelpAndVersion) {
  const std::string a = Input("a.hwp", Doc({u"one"}));
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 2},
      {{"--bogus", a}, 2},
      {{a, "-o"}, 2},
      {{"-o", (dir_ / "nowhere").string(), a}, 2},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("korvix-text: "), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  Result r = Run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: korvix-text"), std::string::npos);
  r = Run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("korvix-text ") + KORVIX_VERSION + "\n");
  // After "--" a name that starts with a dash is a file.
  r = Run({"--", "-o"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvix-text: -o: No such file\n");
}

// --raw reproduces every shared HWP 3.0 expectation byte for byte.
TEST_F(KorvixText, RawReproducesTheCorpus) {
  const fs::path corpus = fs::path(KORVIX_CORPUS_DIR) / "hwp3";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << corpus << " is absent";
  int documents = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    fs::path expected = corpus / (name + ".expected-allcodes.txt");
    if (!fs::exists(expected)) expected = corpus / (name + ".expected.txt");
    if (name.ends_with(".expected.txt") || !fs::exists(expected)) continue;
    ++documents;
    const Result r = Run({"--raw", entry.path().string()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_TRUE(r.out == ReadFileBytes(expected)) << name;
  }
  EXPECT_GT(documents, 0);
}

}  // namespace
}  // namespace korvix
