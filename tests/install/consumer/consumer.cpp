// A program using the installed library: its version, a document's format and
// text (argument given), its structure through a handler of its own and as
// JSON, and an error raised across the library boundary.
#include <korvix/korvix.h>

#include <iostream>

struct TCount : korvix::DocumentHandler {
  int paragraphs = 0;
  void BeginParagraph(const korvix::ParagraphInfo&) override { ++paragraphs; }
};

int main(int argc, char** argv) {
  std::cout << "korvix " << korvix::Version() << "\n";
  if (argc > 1) {
    std::cout << korvix::ExtractText(argv[1]).format << "\n";
    TCount count;
    korvix::Parse(argv[1], count);
    std::cout << "paragraphs: " << count.paragraphs << "\n";
    const std::string json = korvix::Convert(argv[1], korvix::Output::Json).output;
    std::cout << "json: " << (json.rfind("{\"format\":", 0) == 0 && json.back() == '\n' ? "ok" : json)
              << "\n";
  }
  try {
    korvix::ExtractTextFromMemory("short", 5);
  } catch (const korvix::Error& e) {
    std::cout << "error: " << e.what() << "\n";
  }
}
