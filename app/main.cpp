#include "app/main.h"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <string>

#include "base/exception.h"

namespace korvix {
namespace {

// What follows the last '/', '\' or ':' of the path, or the whole path.
QString FileNamePart(const QString& path) {
  const qsizetype cut = std::max({path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'), path.lastIndexOf(u':')});
  return path.mid(cut + 1);
}

// The text as the text area shows it, built in one pass straight from the
// UTF-16 units (a large text is copied once, not converted twice): HWP 3.0
// ends paragraphs with a lone CR, HWP 5.0 with CR LF, and each becomes one
// '\n'; an unpaired surrogate becomes U+FFFD.
QString DisplayText(const std::u16string& text) {
  QString shown(static_cast<qsizetype>(text.size()), Qt::Uninitialized);
  QChar* out = shown.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    const char16_t unit = text[i];
    if (unit == u'\r') {
      *out++ = u'\n';
      if (i + 1 < size && text[i + 1] == u'\n') ++i;
    } else if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(text[i + 1])) {
      *out++ = QChar(unit);
      *out++ = QChar(text[++i]);
    } else if (QChar::isSurrogate(unit)) {
      *out++ = QChar(QChar::ReplacementCharacter);
    } else {
      *out++ = QChar(unit);
    }
  }
  shown.truncate(out - shown.constData());
  return shown;
}

// Qt reads "[*]" in a window title as the modified marker and drops it; a
// doubled marker shows one literally.
QString LiteralTitle(QString title) { return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")); }

// The busy cursor over the application while it lives.
class TBusyCursor {
 public:
  TBusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      Button1(this),
      Memo1(this),
      OpenDialog1(this),
      LoadDocument([](const std::string& fileName, TTextSink& sink, const TLoadOptions& options) {
        return LoadHwpDocument(fileName, sink, options);
      }),
      memo1Anchors_(this),
      loadShortcut_(QKeySequence(Qt::CTRL | Qt::Key_O), this) {
  setWindowTitle(QStringLiteral("Korvix"));
  move(256, 141);
  resize(558, 444);

  Button1.setText(QStringLiteral("Load Hwp"));
  Button1.setGeometry(8, 8, 75, 25);

  // Starts empty, editable, wraps at the widget's width, scroll bars as needed;
  // Tab moves the focus on instead of typing a tab.
  Memo1.setGeometry(8, 40, 547, 400);
  Memo1.setTabChangesFocus(true);
  memo1Anchors_.setContentsMargins(8, 40, 558 - (8 + 547), 444 - (40 + 400));
  memo1Anchors_.addWidget(&Memo1);

  setTabOrder(&Button1, &Memo1);

  OpenDialog1.setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog1.setFileMode(QFileDialog::AnyFile);  // one name, which need not exist
  OpenDialog1.setViewMode(QFileDialog::Detail);
  OpenDialog1.setNameFilters(
      {QStringLiteral("HWP File (*.hwp *.hwpx *.hml)"), QStringLiteral("All Files (*)")});
  OpenDialog1.selectNameFilter(QStringLiteral("HWP File (*.hwp *.hwpx *.hml)"));
  OpenDialog1.setDefaultSuffix(QStringLiteral("hwp"));

  // Files dropped on the window, and on the text area (whose viewport gets
  // the drag events), load; the text area keeps its own text drops.
  setAcceptDrops(true);
  Memo1.viewport()->installEventFilter(this);

  connect(&Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(&loadShortcut_, &QShortcut::activated, &Button1, &QPushButton::click);
}

TForm1::~TForm1() { Memo1.viewport()->removeEventFilter(this); }

void TForm1::Button1Click() {
  if (OpenDialog1.exec() != QDialog::Accepted || OpenDialog1.selectedFiles().isEmpty()) return;
  LoadFile(OpenDialog1.selectedFiles().constFirst());
}

void TForm1::LoadFile(const QString& fileName) {
  const std::string path = fileName.toStdString();
  std::u16string text;
  TLoadOptions options;
  try {
    for (;;) {
      try {
        const TBusyCursor busy;
        text.clear();
        TStringSink sink(text);
        LoadDocument(path, sink, options);
        break;
      } catch (const EProtectedFile&) {
        // Only an HWPX package can be opened with a password; a protected
        // HWP 5.0 document stays refused without asking.
        if (options.Password || DetectHwpFormat(path) != THwpFormat::Hwpx) throw;
        std::optional<QString> password = AskPassword(fileName);
        if (!password) throw;
        options.Password = password->toStdString();
      }
    }
  } catch (const std::exception& error) {
    // Plain text: a message that quotes a file name must not be read as markup.
    QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(),
                    QString::fromUtf8(error.what()), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  const TBusyCursor busy;  // a large text takes a while to lay out
  QString shown = DisplayText(text);
  std::u16string().swap(text);
  Memo1.setPlainText(shown);
  setWindowTitle(LiteralTitle(QStringLiteral("Korvix ") + FileNamePart(fileName)));
}

std::optional<QString> TForm1::AskPassword(const QString& fileName) {
  QInputDialog dialog(this);
  dialog.setWindowTitle(QCoreApplication::applicationName());
  dialog.setInputMode(QInputDialog::TextInput);
  dialog.setTextEchoMode(QLineEdit::Password);
  dialog.setLabelText(QStringLiteral("Password for %1:").arg(FileNamePart(fileName)));
  // The label shows the file name as it is, never as markup.
  for (QLabel* label : dialog.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

QString DroppedFile(const QMimeData& data) {
  if (!data.hasUrls()) return {};
  for (const QUrl& url : data.urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty() && !QFileInfo(path).isDir()) return path;
  }
  return {};
}

bool TForm1::AcceptFileDrag(QDropEvent& event) {
  const QMimeData* data = event.mimeData();
  // Only ever a copy: a move would let the source delete the file.
  if (data == nullptr || !(event.possibleActions() & Qt::CopyAction) || DroppedFile(*data).isEmpty()) {
    return false;
  }
  event.setDropAction(Qt::CopyAction);
  event.accept();
  return true;
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!AcceptFileDrag(*event)) event->ignore();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (!AcceptFileDrag(*event)) event->ignore();
}

void TForm1::dropEvent(QDropEvent* event) {
  if (!AcceptFileDrag(*event)) {
    event->ignore();
    return;
  }
  // Loaded once the drop is over, so the source is not kept waiting while a
  // message box or the password dialog is open.
  QTimer::singleShot(0, this, [this, fileName = DroppedFile(*event->mimeData())] { LoadFile(fileName); });
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == Memo1.viewport() &&
      (type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop)) {
    auto* drag = static_cast<QDropEvent*>(event);
    // A drag that carries a local file is the window's, also when it is
    // refused (move only): the text area would insert its URL as text.
    if (drag->mimeData() != nullptr && !DroppedFile(*drag->mimeData()).isEmpty()) {
      if (type == QEvent::Drop) {
        dropEvent(drag);
      } else if (!AcceptFileDrag(*drag)) {
        drag->ignore();
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void AddCommandLine(QCommandLineParser& parser) {
  parser.setApplicationDescription(QStringLiteral("Shows the plain text of HWP documents."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("FILE"),
                               QStringLiteral("The document to show (the first one when several are given)."),
                               QStringLiteral("[FILE...]"));
}

void ShowAndLoad(TForm1& form, const QStringList& files) {
  form.show();
  if (files.isEmpty() || files.constFirst().isEmpty()) return;
  // The full path, as the dialog gives it (messages that quote it read the same).
  QTimer::singleShot(0, &form, [&form, fileName = QFileInfo(files.constFirst()).absoluteFilePath()] {
    form.LoadFile(fileName);
  });
}

}  // namespace korvix
