// The main window: one button that loads a document, a text area that shows
// its text, and the open dialog. All document work is behind LoadHwpText.
#pragma once

#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace korvix {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  // The window's controls, public like designer fields so tests can drive them.
  QPushButton Button1;
  QPlainTextEdit Memo1;
  QFileDialog OpenDialog1;

  // Asks for a document and shows its text; an error is shown in a message
  // box and leaves the text area and the caption as they were.
  void Button1Click();

 private:
  // Keeps Memo1's four margins to the window's edges as it is resized.
  // Declared last: built after Memo1, destroyed before it.
  QVBoxLayout memo1Anchors_;
};

}  // namespace korvix
