// The korvix program: one window that shows the text of HWP documents; a
// document named on the command line is loaded at start.
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QIcon>
#include <cstring>

#include "app/main.h"

namespace {

// Whether the command line asks for the help or the version text (before a
// "--" that ends the options). "--help-all" lists the window system's options
// too, so it goes the way of a normal start.
bool AsksHelpOrVersion(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    for (const char* option : {"-h", "-?", "--help", "-v", "--version"}) {
      if (std::strcmp(argv[i], option) == 0) return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName(QStringLiteral("korvix"));
  QCoreApplication::setApplicationVersion(QStringLiteral(KORVIX_VERSION));

  // The help and version texts need no display: they are printed (and the
  // program exits 0) before the window system is opened.
  if (AsksHelpOrVersion(argc, argv)) {
    const QCoreApplication core(argc, argv);
    QCommandLineParser parser;
    korvix::AddCommandLine(parser);
    parser.process(core);
  }

  QApplication application(argc, argv);
  QApplication::setDesktopFileName(QStringLiteral("korvix"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("korvix")));

  // An unknown option is reported and exits 1.
  QCommandLineParser parser;
  korvix::AddCommandLine(parser);
  parser.process(application);

  korvix::TForm1 Form1;
  korvix::ShowAndLoad(Form1, parser.positionalArguments());
  return QApplication::exec();
}
