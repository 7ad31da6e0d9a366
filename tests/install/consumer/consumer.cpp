// A program using the installed library: its version, a document's format and
// text (argument given), and an error raised across the library boundary.
#include <korvix/korvix.h>

#include <iostream>

int main(int argc, char** argv) {
  std::cout << "korvix " << korvix::Version() << "\n";
  if (argc > 1) std::cout << korvix::ExtractText(argv[1]).format << "\n";
  try {
    korvix::ExtractTextFromMemory("short", 5);
  } catch (const korvix::Error& e) {
    std::cout << "error: " << e.what() << "\n";
  }
}
