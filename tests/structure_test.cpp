// The structure events: every corpus document's events are well nested and
// give, through the text output, exactly the text LoadHwpText gives; a
// recording replays the same events.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/stream.h"
#include "hwp/uhwpfile.h"
#include "render/text.h"

namespace korvix {
namespace {

namespace fs = std::filesystem;

// Every document of the corpus folders that have documents with expectations.
std::vector<fs::path> CorpusDocuments() {
  std::vector<fs::path> documents;
  std::error_code ec;
  for (const char* folder : {"hwp3", "hwp5", "hwpx", "hwpml", "broken"}) {
    const fs::path dir = fs::path(KORVIX_CORPUS_DIR) / folder;
    if (!fs::is_directory(dir, ec)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".expected") != std::string::npos || name.find(".streams") != std::string::npos ||
          name.ends_with(".tsv") || name.ends_with(".md"))
        continue;
      documents.push_back(entry.path());
    }
  }
  std::sort(documents.begin(), documents.end());
  return documents;
}

struct TOutcome {
  std::u16string text;
  std::string error;
};

TOutcome ViaText(const fs::path& document) {
  TOutcome outcome;
  try {
    LoadHwpText(document.string(), outcome.text);
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// The text through the events, the events checked on the way; a recording
// of them replayed through the text output gives the same text.
TOutcome ViaEvents(const fs::path& document, bool& balanced, std::u16string& replayed) {
  TOutcome outcome;
  TStringSink sink(outcome.text);
  TTextRender render(sink);
  TEventRecorder recorder;
  struct TTee final : TDocumentSink {
    TDocumentSink& a;
    TDocumentSink& b;
    TTee(TDocumentSink& x, TDocumentSink& y) : a(x), b(y) {}
    void BeginDocument(THwpFormat f) override { a.BeginDocument(f), b.BeginDocument(f); }
    void BeginSection() override { a.BeginSection(), b.BeginSection(); }
    void EndSection() override { a.EndSection(), b.EndSection(); }
    void BeginParagraph(const TParagraphInfo& i) override { a.BeginParagraph(i), b.BeginParagraph(i); }
    void Text(const char16_t* u, size_t n) override { a.Text(u, n), b.Text(u, n); }
    void EndParagraph() override { a.EndParagraph(), b.EndParagraph(); }
  } tee(render, recorder);
  TEventChecker checker(&tee);
  balanced = false;
  try {
    LoadHwpDocument(document.string(), checker);
    balanced = checker.Finished();
  } catch (const std::logic_error& e) {
    outcome.error = std::string("unbalanced: ") + e.what();
    return outcome;
  } catch (const std::exception& e) {
    outcome.error = e.what();
    balanced = true;  // a failed load may stop anywhere
  }
  TStringSink replaySink(replayed);
  TTextRender replayRender(replaySink);
  recorder.Replay(replayRender);
  return outcome;
}

TEST(Structure, CorpusEventsAreBalancedAndGiveTheText) {
  const std::vector<fs::path> documents = CorpusDocuments();
  if (documents.empty()) GTEST_SKIP() << "no corpus at " << KORVIX_CORPUS_DIR;
  for (const fs::path& document : documents) {
    const TOutcome text = ViaText(document);
    bool balanced = false;
    std::u16string replayed;
    const TOutcome events = ViaEvents(document, balanced, replayed);
    EXPECT_TRUE(balanced) << document << ": " << events.error;
    EXPECT_EQ(events.error, text.error) << document;
    if (text.error.empty()) {
      EXPECT_TRUE(events.text == text.text) << document << ": text differs";
      EXPECT_TRUE(replayed == text.text) << document << ": replayed text differs";
    }
  }
}

TEST(Structure, CheckerRefusesEventsOutOfPlace) {
  const auto refused = [](auto&& events) {
    TEventChecker checker;
    try {
      events(checker);
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  };
  EXPECT_TRUE(refused([](TDocumentSink& s) { s.BeginSection(); }));  // before BeginDocument
  EXPECT_TRUE(refused([](TDocumentSink& s) {
    s.BeginDocument(THwpFormat::Hwp5), s.BeginSection(), s.BeginParagraph({}), s.BeginTable({});
  }));
  EXPECT_TRUE(refused([](TDocumentSink& s) {
    s.BeginDocument(THwpFormat::Hwp5), s.BeginSection(), s.BeginTable({}), s.BeginCell({}), s.EndCell(),
        s.BeginContainer({TContainerKind::Caption, 0});
  }));
  EXPECT_TRUE(refused([](TDocumentSink& s) {
    s.BeginDocument(THwpFormat::Hwp5), s.BeginSection(), s.BeginTable({}), s.BeginCell({0, 0, 0, 1, false});
  }));
  EXPECT_FALSE(refused([](TDocumentSink& s) {
    s.BeginDocument(THwpFormat::Hwpx), s.BeginSection(), s.BeginTable({2, 2});
    s.BeginContainer({TContainerKind::Caption, 0}), s.EndContainer();
    s.BeginCell({0, 0, 1, 2, true}), s.BeginParagraph({}), s.EndParagraph(), s.EndCell(), s.EndTable();
    s.EndSection(), s.EndDocument();
  }));
}

}  // namespace
}  // namespace korvix
