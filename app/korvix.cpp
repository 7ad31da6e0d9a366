// The korvix program: one window that shows the text of HWP documents.
#include <QApplication>
#include <QIcon>

#include "app/main.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("korvix"));
  QApplication::setDesktopFileName(QStringLiteral("korvix"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("korvix")));

  korvix::TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
