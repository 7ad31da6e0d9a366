#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"
#include "support/temp_dir.h"
#include "support/test_io.h"
#include "tools/korvix_text/text_output.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

using Result = TRunResult;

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

  // Runs the tool; stdin is the file given, or /dev/null.
  Result Run(const std::vector<std::string>& args, const std::string& stdinFile = "/dev/null") {
    return RunProgram(std::string(KORVIX_TOOLS_DIR) + "/korvix-text", args, dir_ / "capture", stdinFile);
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

  // An HWP 5.0 document of one section holding the paragraphs.
  static std::string Doc5(const std::vector<std::u16string>& paragraphs, uint32_t flags = 0) {
    THwp5Document doc;
    doc.flags = flags;
    doc.docInfo = HwpDocInfo(1);
    for (const auto& p : paragraphs) doc.sections[0] += HwpParagraph(p);
    return BuildHwp5(doc);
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

  // Nor a document that is no input of this run (a later list entry, say).
  fs::create_directories(dir_ / "out");
  const fs::path document = dir_ / "out" / "later.txt";
  WriteFileBytes(document, bytes);
  const std::string later = Input("later.hwp", Doc({u"later"}));
  const Result again = Run({"-o", (dir_ / "out").string(), later});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "korvix-text: " + later + ": Output " + document.string() + " would overwrite a document\n");
  EXPECT_EQ(ReadFileBytes(document), bytes);
  EXPECT_EQ(Entries(dir_ / "out"), (std::set<std::string>{"later.txt"}));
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
      {{"-j", "0", a}, 2},
      {{"--jobs=many", a}, 2},
      {{"-j"}, 2},
      {{"--jsonl", "-o", dir_.string(), a}, 2},
      {{"--files-from", (dir_ / "no-list").string(), a}, 2},
      {{"--password-file", (dir_ / "no-password").string(), a}, 2},
      {{"--ask-password", a}, 2},  // standard input is no terminal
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

TEST_F(KorvixText, JsonLinesRecordsAreExactAndValidUtf8) {
  // Text that needs JSON's escapes: TAB, quote, backslash, line ends, U+2028,
  // a character outside the BMP, and an unpaired surrogate (U+FFFD).
  const std::u16string first = u"tab" + Control8(9) + u"\"q\" back\\slash";
  const std::u16string second = u"\u2028\U0001F600" + std::u16string(1, char16_t(0xD800)) + u"end";
  const std::string doc5 = Input("five.hwp", Doc5({first, second}));
  const std::string doc3 = Input("three.hwp", Doc({u"\uD55C"}));
  const std::string empty = Input("empty.hwp", Doc({}));
  const std::string odd = Input("q\"\\\xFF.hwp", Doc({u"odd"}));  // not UTF-8
  const std::string missing = (dir_ / "in" / "missing.hwp").string();
  const std::string in = (dir_ / "in").string();
  const std::string tail =
      "\xF0\x9F\x98\x80\xEF\xBF\xBD"
      "end";

  Result r = Run({"--jsonl", doc5, doc3, empty, odd, missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"path\": \"" + in + "/five.hwp\", \"format\": \"hwp5\", \"text\": " +
                       R"("tab\t\"q\" back\\slash\n\u2028)" + tail +
                       R"(\n"})"
                       "\n"
                       "{\"path\": \"" +
                       in +
                       "/three.hwp\", \"format\": \"hwp3\", \"text\": \"\xED\x95\x9C\\n\"}\n"
                       "{\"path\": \"" +
                       in +
                       "/empty.hwp\", \"format\": \"hwp3\", \"text\": \"\"}\n"
                       "{\"path\": \"" +
                       in +
                       R"(/q\"\\\u0000FF.hwp", "format": "hwp3", "text": "odd\n"})"
                       "\n"
                       "{\"path\": \"" +
                       in + "/missing.hwp\", \"error\": \"No such file\"}\n");
  EXPECT_EQ(r.err, "korvix-text: " + missing + ": No such file\n");

  r = Run({"--jsonl", "--raw", doc5});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"path\": \"" + in + "/five.hwp\", \"format\": \"hwp5\", \"text\": " +
                       R"("tab\t\"q\" back\\slash\r\n\u2028)" + tail + "\"}\n");
  // The plain mode writes the same text as the record holds.
  r = Run({doc5});
  EXPECT_EQ(r.out, "tab\t\"q\" back\\slash\n\xE2\x80\xA8" + tail + "\n");
}

// Every paragraph's text in a document model, depth first.
std::vector<std::string> ParagraphTexts(const nlohmann::json& value) {
  std::vector<std::string> texts;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_object() && v.value("type", "") == "paragraph") texts.push_back(v["text"]);
    if (v.is_structured())
      for (const auto& child : v) walk(child);
  };
  walk(value);
  return texts;
}

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(KorvixText, JsonGivesOneDocumentPerInputInEveryMode) {
  const std::string a = Input("a.hwp", Doc5({u"one", u"t\"wo"}));
  const std::string b = Input("b.hwp", Doc({u"b1", u"", u"b2"}));
  const std::string missing = (dir_ / "in" / "missing.hwp").string();
  const std::string cut = Input("cut.hwp", Doc({u"x"}).substr(0, 100));
  using nlohmann::json;

  Result r = Run({"--to", "json", a, missing, cut, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvix-text: " + missing + ": No such file\nkorvix-text: " + cut + ": Read Error\n");
  ASSERT_EQ(r.out.back(), '\n');
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  std::vector<json> docs;
  for (const std::string& line : lines) docs.push_back(json::parse(line));
  EXPECT_EQ(docs[0]["format"], "hwp5");
  EXPECT_EQ(ParagraphTexts(docs[0]), (std::vector<std::string>{"one", "t\"wo"}));
  EXPECT_EQ(docs[1],
            json({{"metadata", json::object()}, {"sections", json::array()}, {"error", "No such file"}}));
  EXPECT_EQ(docs[2]["error"], "Read Error");
  EXPECT_EQ(docs[3]["format"], "hwp3");
  EXPECT_FALSE(docs[3].contains("error"));
  EXPECT_EQ(ParagraphTexts(docs[3]), (std::vector<std::string>{"b1", "", "b2"}));
  for (const char* jobs : {"2", "4"})
    EXPECT_EQ(Run({"--to=json", "-j", jobs, a, missing, cut, b}).out, r.out);

  // JSON Lines: the same documents as "document".
  r = Run({"--jsonl", "--to", "json", a, missing, b});
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> records = Lines(r.out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "{\"path\": \"" + a + "\", \"format\": \"hwp5\", \"document\": " + lines[0] + "}");
  EXPECT_EQ(records[1], "{\"path\": \"" + missing + "\", \"error\": \"No such file\"}");
  EXPECT_EQ(records[2], "{\"path\": \"" + b + "\", \"format\": \"hwp3\", \"document\": " + lines[3] + "}");

  // -o: NAME.json for the inputs read, nothing for the others.
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  r = Run({"--to", "json", "-o", out.string(), a, cut, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Entries(out), (std::set<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(ReadFileBytes(out / "a.json"), lines[0] + "\n");
  EXPECT_EQ(ReadFileBytes(out / "b.json"), lines[3] + "\n");
  // The -o rules hold: no output replaces an input.
  r = Run({"--to", "json", "-o", (dir_ / "in").string(), Input("c.json", Doc({u"c"}))});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Doc({u"c"}), ReadFileBytes(dir_ / "in" / "c.json"));
}

TEST_F(KorvixText, OutputKindUsageErrors) {
  const std::string a = Input("a.hwp", Doc({u"one"}));
  const std::vector<std::vector<std::string>> cases = {
      {"--to", "pdf", a},
      {"--to", a},
      {"--raw", "--to", "json", a},
      {"--to", "md", "--md-tables=grid", a},
      {"--to", "md", "--md-math", "latex", a},
      {"--to", "json", "--md-tables=html", a},
      {"--no-headers-footers", a},
      {"--to", "html", "--images", (dir_ / "nowhere").string(), a},
  };
  for (const auto& args : cases) {
    const Result r = Run(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("korvix-text: "), std::string::npos);
  }
}

TEST_F(KorvixText, FilesFromListsCombineWithArguments) {
  const std::string a = Input("a.hwp", Doc({u"A"}));
  const std::string b = Input("b.hwp", Doc({u"B"}));
  const std::string c = Input("c.hwp", Doc({u"C"}));
  const std::string newline = Input("new\nline.hwp", Doc({u"N"}));
  const fs::path lines = dir_ / "lines.txt";
  WriteFileBytes(lines, b + "\n\n" + c + "\n");
  Result r = Run({a, "--files-from", lines.string(), a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "A\nB\nC\nA\n");

  // NUL-separated on standard input, a name holding a newline, no final NUL.
  const fs::path nul = dir_ / "nul.lst";
  WriteFileBytes(nul, newline + std::string(1, '\0') + b);
  r = Run({"-0", "--files-from=-"}, nul.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "N\nB\n");
  r = Run({"--null", "--files-from", "-", "--jsonl"}, nul.string());
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "{\"path\": \"" + (dir_ / "in").string() +
                "/new\\nline.hwp\", \"format\": \"hwp3\", \"text\": \"N\\n\"}");
}

TEST_F(KorvixText, RecursiveWalkIsSortedByteWiseAndFollowsNoDirectoryLinks) {
  const fs::path root = dir_ / "tree";
  fs::create_directories(root / "a");
  WriteFileBytes(root / "b.hwp", Doc({u"b"}));
  WriteFileBytes(root / "a" / "z.HWPX", Doc({u"z"}));      // the content decides the reader
  WriteFileBytes(root / "a.x.hwp", Doc({u"ax"}));          // "a.x" sorts before "a/"
  WriteFileBytes(root / "\xED\x95\x9C.hwp", Doc({u"h"}));  // bytes above 0x7F sort last
  WriteFileBytes(root / "a" / "m.Hml",
                 "<HWPML><BODY><SECTION><P><TEXT><CHAR>m</CHAR></TEXT></P></SECTION></BODY></HWPML>");
  WriteFileBytes(root / "a" / "notes.txt", Doc({u"skipped"}));
  fs::create_directory_symlink(root, root / "a" / "loop");
  fs::create_symlink(root / "b.hwp", root / "link.hwp");  // a link to a file is a file
  fs::create_symlink(root / "nowhere", root / "dangling.hwp");

  Result r = Run({"-r", "--jsonl", root.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string base = root.string();
  const auto line = [&](const std::string& name, const std::string& text) {
    return "{\"path\": \"" + base + "/" + name + "\", \"format\": \"hwp3\", \"text\": \"" + text + "\\n\"}\n";
  };
  const std::string hwpml =
      "{\"path\": \"" + base + "/a/m.Hml\", \"format\": \"hwpml\", \"text\": \"m\\n\"}\n";
  EXPECT_EQ(r.out, line("a.x.hwp", "ax") + hwpml + line("a/z.HWPX", "z") + line("b.hwp", "b") +
                       line("link.hwp", "b") + line("\xED\x95\x9C.hwp", "h"));
  // Given again with a trailing slash, and mixed with a plain file.
  r = Run({"--recursive", base + "/a/", (root / "b.hwp").string()});
  EXPECT_EQ(r.out, "m\nz\nb\n");

  r = Run({root.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvix-text: " + base + ": Is a directory\n");

  if (::geteuid() != 0) {  // root reads every directory
    fs::create_directories(root / "locked");
    fs::permissions(root / "locked", fs::perms::none);
    r = Run({"-r", root.string()});
    fs::permissions(root / "locked", fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ax\nz\nb\nb\nh\n");
    EXPECT_EQ(r.err, "korvix-text: " + base + "/locked: Permission denied\n");
  }
}

TEST_F(KorvixText, OutputIsTheSameForAnyNumberOfJobs) {
  // Small and large texts (the large ones exceed what a waiting input may
  // hold in memory), failures, and two inputs with the same output name.
  std::vector<std::u16string> many(8000, u"\uAC00\uAC01\uAC02 long paragraph of the large document");
  const std::string big = Doc(many);
  const std::string big5 = Doc5(std::vector<std::u16string>(2000, u"section text of the big HWP 5.0 one"));
  fs::create_directories(dir_ / "in" / "x");
  fs::create_directories(dir_ / "in" / "y");
  std::vector<std::string> inputs;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0:
        inputs.push_back(Input("big" + n + ".hwp", big));
        break;
      case 1:
        inputs.push_back(Input("small" + n + ".hwp", Doc({u"small " + std::u16string(n.begin(), n.end())})));
        break;
      case 2:
        inputs.push_back(Input("cut" + n + ".hwp", big.substr(0, 100)));
        break;
      case 3:
        inputs.push_back(Input("big5_" + n + ".hwp", big5));
        break;
      case 4:
        inputs.push_back((dir_ / "in" / ("missing" + n + ".hwp")).string());
        break;
      default:
        inputs.push_back(Input(std::string(i % 12 == 5 ? "x" : "y") + "/dup.hwp", Doc({u"dup"})));
        break;
    }
  }
  ASSERT_GT(Run({inputs[0]}).out.size(), 300'000u);
  const auto runWith = [&](std::vector<std::string> args, const std::string& jobs) {
    args.insert(args.begin(), {"-j", jobs});
    args.insert(args.end(), inputs.begin(), inputs.end());
    return Run(args);
  };
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--raw"}, std::vector<std::string>{"--jsonl"}}) {
    const Result one = runWith(mode, "1");
    const Result eight = runWith(mode, "8");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(eight.status, one.status);
    EXPECT_TRUE(eight.out == one.out) << ::testing::PrintToString(mode);
    EXPECT_EQ(eight.err, one.err);
  }
  const fs::path out = dir_ / "out";
  std::map<std::string, std::string> first;
  std::string firstErr;
  for (const std::string jobs : {"1", "8"}) {
    fs::remove_all(out);
    fs::create_directories(out);
    const Result r = runWith({"-o", out.string()}, jobs);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(out))
      files[e.path().filename().string()] = ReadFileBytes(e.path());
    EXPECT_EQ(files.count("dup.txt"), 1u);
    if (jobs == "1") {
      first = files;
      firstErr = r.err;
      EXPECT_NE(r.err.find("dup.txt was already written for another input"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(files == first);
      EXPECT_EQ(r.err, firstErr);
    }
  }
}

TEST_F(KorvixText, ProgressGoesToStandardErrorOnly) {
  const std::string a = Input("a.hwp", Doc({u"A"}));
  const std::string b = Input("b.hwp", Doc({u"B"}));
  const std::string cut = Input("cut.hwp", Doc({u"x"}).substr(0, 100));
  Result r = Run({"--progress", a, cut, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "A\nB\n");
  EXPECT_NE(r.err.find("korvix-text: " + cut + ": Read Error\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("korvix-text: 3/3 files, 1 failed, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find_first_of("\r\x1B"), std::string::npos) << r.err;  // a log, not a terminal
  r = Run({"--progress", "--no-progress", a, b});
  EXPECT_EQ(r.err, "");
  r = Run({"--progress", a});  // one input: nothing to show
  EXPECT_EQ(r.err, "");
}

// On a terminal the progress line rewrites itself and is ended at the end;
// the text on standard output is untouched.
TEST_F(KorvixText, ProgressOnATerminalRewritesOneLine) {
  const std::string a = Input("a.hwp", Doc({u"A"}));
  const std::string b = Input("b.hwp", Doc({u"B"}));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const std::string tool = std::string(KORVIX_TOOLS_DIR) + "/korvix-text";
  const std::string out = (dir_ / "capture" / "out").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    ::dup2(::open(slave.c_str(), O_RDWR), 2);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::execl(tool.c_str(), tool.c_str(), a.c_str(), b.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string screen;
  char buffer[256];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<size_t>(n));
  ::close(master);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(out), "A\nB\n");
  EXPECT_NE(screen.find("\rkorvix-text: 2/2 files, 0 failed, "), std::string::npos) << screen;
  EXPECT_NE(screen.find("\x1B[K"), std::string::npos) << screen;
  EXPECT_TRUE(screen.ends_with("\n")) << screen;
}

TEST_F(KorvixText, InterruptLeavesNoPartialOutputFile) {
  const std::string doc = Doc(std::vector<std::u16string>(
      1500,
      u"\uD55C\uAE00 \uD55C\uAE00 a paragraph long enough to take a while to write out, again and again"));
  const std::string one = Input("doc.hwp", doc);
  const std::string expected = Run({one}).out;
  ASSERT_FALSE(expected.empty());
  std::vector<std::string> args = {std::string(KORVIX_TOOLS_DIR) + "/korvix-text", "-j", "2", "-o",
                                   (dir_ / "out").string()};
  for (int i = 0; i < 400; ++i) {
    const fs::path link = dir_ / "in" / ("d" + std::to_string(i) + ".hwp");
    fs::create_hard_link(one, link);
    args.push_back(link.string());
  }
  fs::create_directories(dir_ / "out");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Interrupt once the first outputs are there.
  const auto start = std::chrono::steady_clock::now();
  while (Entries(dir_ / "out").size() < 3 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const auto interrupted = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  const std::set<std::string> left = Entries(dir_ / "out");
  EXPECT_LT(left.size(), 400u);
  for (const std::string& name : left) {
    EXPECT_NE(name[0], '.') << name;  // no temporary file
    EXPECT_TRUE(ReadFileBytes(dir_ / "out" / name) == expected) << name;
  }
}

TEST_F(KorvixText, PasswordIsNeverShownAndVerboseAddsTheDetail) {
  const std::string secret = "s3cret-Passw0rd";
  const fs::path file = dir_ / "password";
  WriteFileBytes(file, secret + "\nsecond line\n");
  const std::string a = Input("a.hwp", Doc({u"A"}));
  // HWP 5.0 protection stays refused, with or without a password.
  const std::string locked = Input("locked.hwp", Doc5({u"x"}, kHwpFlagProtected));
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"--jsonl"}}) {
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"--verbose", "--password-file", file.string(), locked, a});
    const Result r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "korvix-text: " + locked + ": Cannot work with protected file.\n");
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);
  }
  // A failure with a detail: no file can be created in /proc.
  if (fs::is_directory("/proc")) {
    const std::string plain = Run({"-o", "/proc", a}).err;
    EXPECT_EQ(plain, "korvix-text: " + a + ": Unable to create file \"/proc/a.txt\"\n");
    const std::string verbose = Run({"--verbose", "-o", "/proc", a}).err;
    ASSERT_GT(verbose.size(), plain.size() + 3);
    EXPECT_EQ(verbose.substr(0, plain.size() - 1) + "\n", plain);
    EXPECT_EQ(verbose.substr(plain.size() - 1, 2), " (");
    EXPECT_EQ(verbose.substr(verbose.size() - 2), ")\n");
  }
}

TEST_F(KorvixText, PasswordFileOpensProtectedPackages) {
  THwpxPackage package;
  package.sections = {HwpxSection(HwpxPara("first") + HwpxPara("second"))};
  package.password = "open sesame";
  const std::string locked = Input("locked.hwpx", BuildHwpx(package));
  const fs::path right = dir_ / "right", wrong = dir_ / "wrong";
  WriteFileBytes(right, "open sesame\r\nnot this line\n");
  WriteFileBytes(wrong, "open sesam\n");
  const std::string path = "{\"path\": " + ("\"" + locked + "\"");

  Result r = Run({"--jsonl", "--password-file", right.string(), locked});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, path + ", \"format\": \"hwpx\", \"text\": \"first\\nsecond\\n\"}\n");
  r = Run({"--jsonl", "--verbose", "--password-file", wrong.string(), locked});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path + ", \"error\": \"Wrong password\"}\n");
  EXPECT_EQ(r.err.find("sesam"), std::string::npos) << r.err;
  r = Run({locked});
  EXPECT_EQ(r.err, "korvix-text: " + locked + ": Cannot work with protected file.\n");
}

// A document that fails after some of its text was delivered: plain output
// keeps that text (ending in one line end), a JSON record is only the error,
// -o leaves no file.
TEST_F(KorvixText, FailureMidwayKeepsTheTextAlreadyWrittenOnlyOnStandardOutput) {
  THwpxPackage package;
  package.sections = {HwpxSection(HwpxPara("before")), "<not xml"};
  const std::string half = Input("half.hwpx", BuildHwpx(package));
  const std::string a = Input("a.hwp", Doc({u"A"}));
  const std::string error = "korvix-text: " + half + ": Damaged section 1\n";
  for (const std::string jobs : {"1", "4"}) {
    Result r = Run({"-j", jobs, half, a});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "before\nA\n");
    EXPECT_EQ(r.err, error);
    r = Run({"-j", jobs, "--raw", half, a});
    EXPECT_EQ(r.out, "before\r\nA");  // the section separator came before the failure
    r = Run({"-j", jobs, "--jsonl", half});
    EXPECT_EQ(r.out, "{\"path\": \"" + half + "\", \"error\": \"Damaged section 1\"}\n");
    const fs::path out = dir_ / ("out" + jobs);
    fs::create_directories(out);
    r = Run({"-j", jobs, "-o", out.string(), half, a});
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(Entries(out), (std::set<std::string>{"a.txt"}));
  }
}

TEST_F(KorvixText, AskPasswordPromptsOnTheTerminalWithoutEcho) {
  const std::string secret = "s3cret-Typed";
  const std::string locked = Input("locked.hwp", Doc5({u"x"}, kHwpFlagProtected));
  const std::string a = Input("a.hwp", Doc({u"A"}));
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  const std::string tool = std::string(KORVIX_TOOLS_DIR) + "/korvix-text";
  const std::string out = (dir_ / "capture" / "out").string(), err = (dir_ / "capture" / "err").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int terminal = ::open(slave.c_str(), O_RDWR);
    ::dup2(terminal, 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    ::execl(tool.c_str(), tool.c_str(), "--ask-password", "--verbose", locked.c_str(), a.c_str(), nullptr);
    ::_exit(127);
  }
  // What the terminal shows; the password is typed after the prompt.
  std::string screen;
  char buffer[256];
  while (screen.find("Password: ") == std::string::npos) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<size_t>(n));
  }
  const std::string typed = secret + "\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
    screen.append(buffer, static_cast<size_t>(n));
  ::close(master);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(screen.find(secret), std::string::npos) << screen;
  EXPECT_EQ(ReadFileBytes(out), "A\n");
  EXPECT_EQ(ReadFileBytes(err), "korvix-text: " + locked + ": Cannot work with protected file.\n");
}

// The converter's pieces, gathered.
struct TGather : tools::TByteOut {
  void Write(const char* data, size_t size) override {
    largest = std::max(largest, size);
    bytes.append(data, size);
  }
  std::string bytes;
  size_t largest = 0;
};

// Whatever way the reader splits its text into Append calls, the output is
// the same: pairs, CR LF and escapes are joined across calls.
TEST(KorvixTextOutput, SinkOutputDoesNotDependOnHowTheTextIsSplit) {
  const char16_t lone = 0xDC00;
  const std::u16string text = u"a\r\nb\U0001F600c\rd\ne\"\\" + std::u16string(1, lone) + u"\u2028\r";
  struct Mode {
    bool raw, json;
    std::string expected;
  };
  const Mode modes[] = {
      {false, false,
       "a\nb\xF0\x9F\x98\x80"
       "c\nd\ne\"\\\xEF\xBF\xBD\xE2\x80\xA8\n\n"},
      {true, false,
       "a\r\nb\xF0\x9F\x98\x80"
       "c\rd\ne\"\\\xEF\xBF\xBD\xE2\x80\xA8\r"},
      {false, true,
       "a\\nb\xF0\x9F\x98\x80"
       "c\\nd\\ne\\\"\\\\\xEF\xBF\xBD\\u2028\\n\\n"},
      {true, true,
       "a\\r\\nb\xF0\x9F\x98\x80"
       "c\\rd\\ne\\\"\\\\\xEF\xBF\xBD\\u2028\\r"},
  };
  for (const Mode& mode : modes) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      TGather out;
      tools::TUtf8Sink sink(out, mode.raw, mode.json);
      sink.Append(text.data(), cut);
      sink.Append(text.data() + cut, text.size() - cut);
      sink.Finish();
      EXPECT_EQ(out.bytes, mode.expected) << mode.raw << mode.json << " cut at " << cut;
    }
    TGather out;
    tools::TUtf8Sink sink(out, mode.raw, mode.json);
    for (char16_t u : text) sink.Append(&u, 1);
    sink.Finish();
    EXPECT_EQ(out.bytes, mode.expected);
  }
  // A high surrogate at the very end, and an empty text (no final line end).
  TGather out;
  tools::TUtf8Sink cut(out, false, false);
  cut.Append(u"x\xD800", 2);
  cut.Finish();
  EXPECT_EQ(out.bytes, "x\xEF\xBF\xBD\n");
  TGather none;
  tools::TUtf8Sink empty(none, false, false);
  empty.Finish();
  EXPECT_EQ(none.bytes, "");
}

// The converter's output, one unit at a time and written plainly: the model
// the fast converter must match byte for byte.
std::string ModelUtf8(const std::u16string& text, bool raw, bool json) {
  std::string out;
  const auto put = [&](char32_t c) {
    if (json) {
      const char* named = c == '"'    ? "\\\""
                          : c == '\\' ? "\\\\"
                          : c == '\n' ? "\\n"
                          : c == '\r' ? "\\r"
                          : c == '\t' ? "\\t"
                                      : nullptr;
      if (named) return void(out += named);
      if (c < 0x20 || c == 0x2028 || c == 0x2029) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        return void(out += escape);
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  bool afterCr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    const bool cr = afterCr;
    afterCr = false;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      put(0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[++i] - 0xDC00));
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put(0xFFFD);
    } else if (!raw && u == '\r') {
      put('\n');
      afterCr = true;
    } else if (!raw && u == '\n') {
      if (!cr) put('\n');
    } else {
      put(u);
    }
  }
  if (!raw && !text.empty()) put('\n');
  return out;
}

// The sink's output for text handed on in pieces cut at the given points.
std::string SinkUtf8(const std::u16string& text, bool raw, bool json, const std::vector<size_t>& cuts) {
  TGather out;
  tools::TUtf8Sink sink(out, raw, json);
  size_t from = 0;
  for (size_t cut : cuts) {
    sink.Append(text.data() + from, cut - from);
    from = cut;
  }
  sink.Append(text.data() + from, text.size() - from);
  sink.Finish();
  return out.bytes;
}

// Units of every kind the converter tells apart, in runs long enough for its
// vector paths and cut off at every offset within them.
TEST(KorvixTextOutput, ConverterMatchesTheModelOnTrickyInputs) {
  const char16_t high = 0xD83D, low = 0xDE00;
  const std::u16string hangul = u"한국어문서텍스트추출하기위한";
  const std::u16string cases[] = {
      u"",
      u"plain ascii text, longer than one block of eight units",
      hangul + hangul,
      u"한글 문서 파일 형식 the document, 2026 (주) 보고서\t계획",
      u"é£ßΩж" + hangul + u"abcdefgh",
      std::u16string(17, u'\r') + u"x" + std::u16string(9, u'\n') + u"\r\n\r\r\n\n",
      u"abcdefg\rhijklmn\r\nopqrstu\nvwxyz01\"\\\"\\",
      std::u16string{0x0001, 0x001F, 0x0020, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF,
                     0x2027, 0x2028, 0x2029, 0x202A, 0xF800, 0xFFFE, 0x00A0},
      std::u16string{high, low, high, low, high, low, high, low, high, low} + u"abcdefgh",
      std::u16string{low, high, u'a', high, high, low, low, u'b', u'c', u'd', u'e', u'f', u'g', u'h', high},
      hangul + std::u16string{high} + hangul + std::u16string{low} + u"abcdefg" + std::u16string{high},
      u"\u2028\u2029\u2028\u2029\u2028\u2029\u2028\u2029\u2028",
      std::u16string(3, u'\0') + u"abc",
  };
  for (const std::u16string& base : cases) {
    for (size_t shift = 0; shift < 9; ++shift) {
      // Shifted by ASCII or by Hangul, so that every unit falls on every
      // position of a block.
      const std::u16string text = std::u16string(shift, shift % 2 ? u'가' : u'a') + base;
      for (const bool raw : {false, true}) {
        for (const bool json : {false, true}) {
          const std::string expected = ModelUtf8(text, raw, json);
          EXPECT_EQ(SinkUtf8(text, raw, json, {}), expected) << raw << json << " shift " << shift;
          for (size_t cut = 1; cut < text.size(); ++cut)
            ASSERT_EQ(SinkUtf8(text, raw, json, {cut}), expected) << raw << json << " cut at " << cut;
        }
      }
      std::string library = ModelUtf8(text, true, false);
      EXPECT_TRUE(Utf16ToUtf8(text) == library) << "shift " << shift;
    }
  }
}

// Random texts drawn mostly from runs of one kind of unit, cut at random
// points, against the model; some are longer than the sink's blocks.
TEST(KorvixTextOutput, ConverterMatchesTheModelOnRandomTexts) {
  std::mt19937 random(20261222);
  const std::u16string kinds[] = {
      u"abcdefghijklmnopqrstuvwxyz 0123456789,.",
      u"가각한글문서파일형식텍스트추출힣",
      u"éñüßΩжЯא",
      u"\r\n\t\"\\\x01\x1f",
      std::u16string{0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE00},
      std::u16string{0x2028, 0x2029, 0x0800, 0xD7FF, 0xE000, 0xFFFF, 0x007F, 0x0080, 0x07FF},
  };
  for (int round = 0; round < 400; ++round) {
    std::u16string text;
    const size_t length = round % 20 == 0 ? 20000 + random() % 5000 : random() % 300;
    while (text.size() < length) {
      const std::u16string& kind = kinds[random() % std::size(kinds)];
      const size_t run = 1 + random() % (random() % 4 == 0 ? 40 : 6);
      for (size_t k = 0; k < run; ++k) text += kind[random() % kind.size()];
    }
    std::vector<size_t> cuts;
    for (size_t at = 0; text.size() > 0 && at < text.size();) {
      at += 1 + random() % (random() % 2 ? 7 : 3000);
      if (at < text.size()) cuts.push_back(at);
    }
    for (const bool raw : {false, true}) {
      for (const bool json : {false, true}) {
        ASSERT_EQ(SinkUtf8(text, raw, json, cuts), ModelUtf8(text, raw, json))
            << raw << json << " round " << round;
      }
    }
    ASSERT_TRUE(Utf16ToUtf8(text) == ModelUtf8(text, true, false)) << "round " << round;
  }
}

TEST(KorvixTextOutput, SinkHandsOnBoundedPieces) {
  std::u16string text;
  for (int i = 0; i < 100'000; ++i) text += u"\U0001F600\uD55C\r\n";
  TGather out;
  tools::TUtf8Sink sink(out, false, false);
  sink.Append(text);
  sink.Finish();
  EXPECT_LE(out.largest, tools::TUtf8Sink::kMaxPiece);
  std::string expected;
  for (int i = 0; i < 100'000; ++i) expected += "\xF0\x9F\x98\x80\xED\x95\x9C\n";
  EXPECT_TRUE(out.bytes == expected + "\n");
}

// Decodes a JSON string as JsonString writes it (no surrogate escapes), then
// restores the bytes marked by U+0000.
std::string RestoreJsonPath(const std::string& json) {
  std::string text;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] != '\\') {
      text += json[i];
      continue;
    }
    const char e = json[++i];
    if (e == 'u') {
      const unsigned cp = std::stoul(json.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (cp < 0x80) {
        text += static_cast<char>(cp);
      } else {  // U+2028, U+2029
        text += "\xE2\x80";
        text += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
  }
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      bytes += static_cast<char>(std::stoul(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// A renderer's UTF-8 inside a JSON Lines record: however the bytes are cut,
// the escaped string JsonString would write for the whole, every invalid byte
// as U+FFFD.
TEST(KorvixTextOutput, RenderedOutputBecomesOneJsonString) {
  struct TKeep : tools::TByteOut {
    std::string bytes;
    void Write(const char* data, size_t size) override { bytes.append(data, size); }
  };
  const std::string valid =
      "md \"q\" \\ \t\n\x01 \xED\x95\x9C\xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9 \xE2\x82\xAC end";
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    TKeep kept;
    tools::TJsonStringOut out(kept);
    for (size_t at = 0; at < valid.size();) {
      const size_t n = std::min<size_t>(valid.size() - at, random() % 4);
      out.Write(valid.data() + at, n);
      at += n;
    }
    out.Finish();
    const std::string whole = tools::JsonString(valid);
    ASSERT_EQ(kept.bytes, whole.substr(1, whole.size() - 2));
  }
  const std::pair<std::string, std::string> invalid[] = {{"a\xFF", "a\xEF\xBF\xBD"},
                                                         {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
                                                         {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  for (const auto& [in, expected] : invalid) {
    TKeep kept;
    tools::TJsonStringOut out(kept);
    out.Write(in.data(), in.size());
    out.Finish();
    EXPECT_EQ(kept.bytes, expected);
  }
}

TEST(KorvixTextOutput, JsonPathsAreValidUtf8AndReversible) {
  const std::string cases[] = {
      "plain/\xED\x95\x9C.hwp",  // valid UTF-8 stays itself
      "over\xC0\x80long",        // overlong NUL
      "sur\xED\xA0\x80rogate",   // a surrogate encoded in UTF-8
      "big\xF4\x90\x80\x80",     // beyond U+10FFFF
      "cut\xE2\x82",             // a sequence cut short
      "\xFF\xFE lone \x80",      // bytes that start nothing
      "q\"b\\c\x01\x1F\x7F\t",   // escapes
      "sep\xE2\x80\xA8\xE2\x80\xA9",
  };
  for (const std::string& path : cases) {
    const std::string json = tools::JsonString(path);
    for (size_t i = 0; i < json.size();) {
      const size_t n = Utf8SequenceLength(json, i);
      ASSERT_GT(n, 0u) << json;
      if (n == 1) {
        EXPECT_GE(static_cast<unsigned char>(json[i]), 0x20) << json;
      }
      i += n;
    }
    EXPECT_EQ(RestoreJsonPath(json), path) << json;
  }
  EXPECT_EQ(tools::JsonString("plain/\xED\x95\x9C.hwp"), "\"plain/\xED\x95\x9C.hwp\"");
  EXPECT_EQ(tools::JsonString("a\xFF"), "\"a\\u0000FF\"");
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
