// The main window: one button that loads a document, a text area that shows
// its text, and the open dialog. All document work is behind the loader.
#pragma once

#include <QCommandLineParser>
#include <QFileDialog>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "hwp/uhwpfile.h"

namespace korvix {

// How the window reads a document into a sink: LoadHwpDocument unless a test
// puts a stand-in in its place.
using TDocumentLoader =
    std::function<THwpFormat(const std::string& fileName, TTextSink& sink, const TLoadOptions& options)>;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  // Stops watching Memo1 before the controls go.
  ~TForm1() override;

  // The window's controls, public like designer fields so tests can drive them.
  QPushButton Button1;
  QPlainTextEdit Memo1;
  QFileDialog OpenDialog1;

  // Asks for a document and loads it (LoadFile); Cancel changes nothing.
  void Button1Click();

  // Shows the text of fileName and names it in the caption. An error is shown
  // in a message box and leaves the text area and the caption as they were. A
  // protected HWPX package asks for its password first; Cancel there shows
  // the protected-file message.
  void LoadFile(const QString& fileName);

  // What LoadFile reads documents with.
  TDocumentLoader LoadDocument;

 protected:
  // Local files dropped on the window load like a choice in the dialog.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // The same for files dropped on Memo1; its own text drops pass through.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Accepts (as a copy) a drag that carries a local file; false otherwise.
  static bool AcceptFileDrag(QDropEvent& event);
  // The password for fileName, or nothing when the user cancels.
  std::optional<QString> AskPassword(const QString& fileName);

  // Keeps Memo1's four margins to the window's edges as it is resized.
  // Declared after Memo1: built after it, destroyed before it.
  QVBoxLayout memo1Anchors_;
  // Ctrl+O presses Button1.
  QShortcut loadShortcut_;
};

// The first local file (not a folder) a drag carries; empty when it carries
// none, e.g. only text or only remote URLs.
QString DroppedFile(const QMimeData& data);

// The program's command line: [FILE...], --help and --version.
void AddCommandLine(QCommandLineParser& parser);

// Shows the form and, once the event loop runs (the window is up, so a
// message box has its parent), loads the first of files if there is one,
// made absolute against the current folder.
void ShowAndLoad(TForm1& form, const QStringList& files);

}  // namespace korvix
