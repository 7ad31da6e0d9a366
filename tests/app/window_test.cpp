// The window driven through its real widgets on the offscreen platform: a real
// click on Button1, the real (non-native) open dialog answered by typing a
// name, and the real message box read and closed.
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <optional>
#include <vector>

#include "app/main.h"
#include "base/exception.h"
#include "base/utf.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"
#include "support/hwpx_builder.h"

using korvix::TForm1;

namespace {

// What one click on Button1 brought up.
struct ClickOutcome {
  bool dialogShown = false;
  QStringList nameFilters;                      // the dialog's filter entries as shown
  QString selectedNameFilter;                   // the entry selected when it opened
  QStringList messages;                         // texts of the message boxes, in order
  QMessageBox::StandardButtons messageButtons;  // the last message box's buttons
  int messageButtonCount = 0;
  Qt::TextFormat messageFormat = Qt::AutoText;
  bool stuck = false;  // a modal window had to be closed by force
};

// Clicks Button1 and answers the modal windows from a timer: types `typed`
// into the open dialog's name field and clicks Open, or clicks Cancel when
// there is nothing to type; every message box is read and closed with its
// button. A modal window still open after 10 s is closed, so no test hangs.
// `inspect`, when given, looks at the dialog before it is answered; `press`,
// when given, replaces the click.
ClickOutcome ClickLoad(TForm1& form, const std::optional<QString>& typed,
                       const std::function<void(QFileDialog&)>& inspect = {},
                       const std::function<void()>& press = {}) {
  ClickOutcome outcome;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    auto* edit = dialog != nullptr ? dialog->findChild<QLineEdit*>("fileNameEdit") : nullptr;
    // Typing goes to the name field once it has the keyboard focus, as for a
    // user: before that the dialog's completion cannot tell typed text from a
    // selection and would pick the folders named along the typed path.
    const bool dialogReady = edit != nullptr && edit->hasFocus();
    if (dialog != nullptr && !outcome.dialogShown && dialogReady) {
      outcome.dialogShown = true;
      outcome.nameFilters = dialog->nameFilters();
      outcome.selectedNameFilter = dialog->selectedNameFilter();
      if (inspect) inspect(*dialog);
      auto* buttons = dialog->findChild<QDialogButtonBox*>("buttonBox");
      if (typed) {
        edit->clear();
        for (const QChar ch : *typed) {
          if (ch.unicode() < 0x80) {
            QTest::keyClick(edit, ch.toLatin1());
          } else {  // keys with text beyond ASCII, as an input method delivers Hangul
            QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
          }
        }
        QTest::mouseClick(buttons->button(QDialogButtonBox::Open), Qt::LeftButton);
      } else {
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
      }
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      outcome.messages << box->text();
      outcome.messageButtons = box->standardButtons();
      outcome.messageButtonCount = static_cast<int>(box->buttons().size());
      outcome.messageFormat = box->textFormat();
      QTest::mouseClick(box->buttons().constFirst(), Qt::LeftButton);
    } else if (clock.elapsed() > 10000) {
      outcome.stuck = true;
      modal->close();
    }
  });
  poll.start();
  if (press) {
    press();
  } else {
    QTest::mouseClick(&form.Button1, Qt::LeftButton);
  }
  return outcome;
}

// Types text into a widget key by key, as a user (or an input method for
// Hangul) would.
void TypeText(QWidget* widget, const QString& text) {
  for (const QChar ch : text) {
    if (ch.unicode() < 0x80) {
      QTest::keyClick(widget, ch.toLatin1());
    } else {
      QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
  }
}

// Answers the modal windows that come up while it lives, from a 10 ms timer:
// every message box is read and closed; each password dialog gets the next of
// `passwords` typed and OK, or Cancel for a nothing (also when none is left).
class ModalAnswerer {
 public:
  explicit ModalAnswerer(std::vector<std::optional<QString>> passwords = {})
      : passwords_(std::move(passwords)) {
    clock_.start();
    poll_.setInterval(10);
    QObject::connect(&poll_, &QTimer::timeout, [this] { Answer(); });
    poll_.start();
  }

  QStringList messages;                          // texts of the message boxes, in order
  QList<QWidget*> messageParents;                // their parents
  int prompts = 0;                               // password dialogs shown
  QLineEdit::EchoMode echo = QLineEdit::Normal;  // the last password dialog's
  bool busyWhileAsked = false;                   // a busy cursor showed over a modal window
  bool stuck = false;                            // a modal window had to be closed by force

 private:
  void Answer() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible()) return;
    if (QGuiApplication::overrideCursor() != nullptr) busyWhileAsked = true;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      messages << box->text();
      messageParents << box->parentWidget();
      QTest::mouseClick(box->buttons().constFirst(), Qt::LeftButton);
    } else if (auto* dialog = qobject_cast<QInputDialog*>(modal)) {
      ++prompts;
      echo = dialog->textEchoMode();
      auto* buttons = dialog->findChild<QDialogButtonBox*>();
      const std::optional<QString> password =
          passwords_.empty() ? std::nullopt : passwords_[std::min<size_t>(prompts, passwords_.size()) - 1];
      if (password) {
        TypeText(dialog->findChild<QLineEdit*>(), *password);
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
      } else {
        QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
      }
    } else if (clock_.elapsed() > 10000) {
      stuck = true;
      modal->close();
    }
  }

  std::vector<std::optional<QString>> passwords_;
  QElapsedTimer clock_;
  QTimer poll_;
};

// The widget a drag over `widget` is delivered to: the first one up from it
// that accepts drops, as Qt picks it.
QWidget* DropTarget(QWidget* widget) {
  while (widget != nullptr && !widget->acceptDrops()) widget = widget->parentWidget();
  return widget;
}

// A whole drag and drop onto target at pos, as the window system delivers it:
// enter, move, drop (or leave when the move is refused). True when the drop
// was accepted; `action` is the action it was accepted with.
bool DragAndDrop(QWidget* target, const QMimeData& data, Qt::DropActions actions,
                 Qt::DropAction* action = nullptr, QPoint pos = QPoint(20, 20)) {
  if (target == nullptr) return false;  // nothing there takes drops
  QDragEnterEvent enter(pos, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDragMoveEvent move(pos, actions, &data, Qt::LeftButton, Qt::NoModifier);
  if (enter.isAccepted()) QApplication::sendEvent(target, &move);
  if (!enter.isAccepted() || !move.isAccepted()) {
    QDragLeaveEvent leave;
    QApplication::sendEvent(target, &leave);
    return false;
  }
  QDropEvent drop(QPointF(pos), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  if (action != nullptr) *action = drop.dropAction();
  return drop.isAccepted();
}

// The names the dialog's detail view lists (and does not grey out), sorted.
QStringList ShownFiles(const QTreeView& view) {
  QStringList names;
  const QAbstractItemModel* model = view.model();
  for (int row = 0; row < model->rowCount(view.rootIndex()); ++row) {
    const QModelIndex index = model->index(row, 0, view.rootIndex());
    if (model->flags(index) & Qt::ItemIsEnabled) names << index.data().toString();
  }
  names.sort();
  return names;
}

// The text area's lines as it shows them.
QStringList Lines(const QPlainTextEdit& memo) {
  QStringList lines;
  for (QTextBlock block = memo.document()->begin(); block.isValid(); block = block.next())
    lines << block.text();
  return lines;
}

// Writes bytes to path.
bool WriteFile(const QString& path, const std::string& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) &&
         file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size());
}

// An HWP 3.0 document with one paragraph per line.
std::string Hwp3Text(const QStringList& paragraphs, bool compressed = false) {
  korvix::fixtures::Hwp3Document doc;
  doc.compressed = compressed;
  for (const QString& paragraph : paragraphs) {
    doc.body.push_back(korvix::fixtures::Hwp3Para(paragraph.toStdU16String()));
  }
  return korvix::fixtures::BuildHwp3(doc);
}

// The caption as the platform shows it.
QString Caption(const QWidget& form) { return form.windowHandle()->title(); }

// The offscreen platform reports each window feature it lacks; those lines
// would bury the test's own output.
QtMessageHandler gQtHandler = nullptr;
void DropPlatformNotices(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("This plugin does not support"))) return;
  gQtHandler(type, context, message);
}

}  // namespace

// The texts of the two HWP 3.0 documents the tests below load.
QStringList DocA() { return {"first document", "둘째 문단"}; }
QStringList DocB() { return {"second document, compressed"}; }

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QApplication::setApplicationName(QStringLiteral("korvix"));
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    gQtHandler = qInstallMessageHandler(DropPlatformNotices);
    QVERIFY(dir_.isValid());
    QVERIFY(WriteFile(dir_.filePath("doc-a.hwp"), Hwp3Text(DocA())));
    QVERIFY(WriteFile(dir_.filePath("doc-b.hwp"), Hwp3Text(DocB(), true)));
    QVERIFY(WriteFile(dir_.filePath("ten-bytes.hwp"), std::string(10, 'x')));
    korvix::fixtures::THwp5Document locked;
    locked.flags = korvix::fixtures::kHwpFlagProtected;
    locked.sections[0] = korvix::fixtures::HwpParagraph(u"unseen");
    QVERIFY(WriteFile(dir_.filePath("locked.hwp"), korvix::fixtures::BuildHwp5(locked)));
    // A package for the stand-in loader (which never reads it) and one
    // really encrypted.
    korvix::fixtures::THwpxPackage plain;
    plain.sections = {korvix::fixtures::HwpxSection(korvix::fixtures::HwpxPara("unseen"))};
    QVERIFY(WriteFile(dir_.filePath("protected.hwpx"), korvix::fixtures::BuildHwpx(plain)));
    korvix::fixtures::THwpxPackage sealed;
    sealed.sections = {korvix::fixtures::HwpxSection(korvix::fixtures::HwpxPara("봉인된 문서") +
                                                     korvix::fixtures::HwpxPara("second")),
                       korvix::fixtures::HwpxSection(korvix::fixtures::HwpxPara("둘째 구역"))};
    sealed.password = "비밀 pass";
    QVERIFY(WriteFile(dir_.filePath("sealed.hwpx"), korvix::fixtures::BuildHwpx(sealed)));
  }

  // The stored layout, the controls' settings and the tab order.
  void layout() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QCOMPARE(Caption(form), QStringLiteral("Korvix"));
    // Left and Top place the frame on the screen; the client area is the size.
    QCOMPARE(form.frameGeometry().topLeft(), QPoint(256, 141));
    QCOMPARE(form.size(), QSize(558, 444));
    QCOMPARE(form.Button1.text(), QStringLiteral("Load Hwp"));
    QCOMPARE(form.Button1.geometry(), QRect(8, 8, 75, 25));
    QCOMPARE(form.Memo1.geometry(), QRect(8, 40, 547, 400));
    QVERIFY(form.Memo1.toPlainText().isEmpty());
    QVERIFY(!form.Memo1.isReadOnly());
    QCOMPARE(form.Memo1.lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form.Memo1.horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(form.Memo1.verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

    QCOMPARE(QApplication::focusWidget(), &form.Button1);
    QTest::keyClick(&form.Button1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), &form.Memo1);
    QTest::keyClick(&form.Memo1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), &form.Button1);

    QCOMPARE(form.OpenDialog1.acceptMode(), QFileDialog::AcceptOpen);
    QCOMPARE(form.OpenDialog1.fileMode(), QFileDialog::AnyFile);
    QCOMPARE(form.OpenDialog1.defaultSuffix(), QStringLiteral("hwp"));
  }

  // Memo1 keeps its margins (left 8, top 40, right 3, bottom 4) on every side
  // as the window grows and shrinks; Button1 stays where it is.
  void resizeKeepsMargins() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (const QSize size : {QSize(900, 700), QSize(300, 200), QSize(558, 444), QSize(1200, 444)}) {
      form.resize(size);
      QTRY_COMPARE(form.Memo1.geometry(), QRect(8, 40, size.width() - 11, size.height() - 44));
      QCOMPARE(form.Button1.geometry(), QRect(8, 8, 75, 25));
    }
  }

  // The dialog opens with its two filter entries, "HWP File" selected: it
  // lists only *.hwp, *.hwpx and *.hml names, "All Files" every name, also one
  // without a dot.
  // Cancel changes nothing and shows no message.
  void dialogFiltersAndCancel() {
    QTemporaryDir folder;
    for (const char* name : {"doc.hwp", "doc.hwpx", "doc.hml", "notes.txt", "README"}) {
      QVERIFY(WriteFile(folder.filePath(name), "x"));
    }
    TForm1 form;
    form.OpenDialog1.setDirectory(folder.path());
    form.show();
    const ClickOutcome outcome = ClickLoad(form, std::nullopt, [](QFileDialog& dialog) {
      const auto* view = dialog.findChild<QTreeView*>("treeView");
      QTRY_COMPARE(ShownFiles(*view), QStringList({"doc.hml", "doc.hwp", "doc.hwpx"}));
      QTest::keyClick(dialog.findChild<QComboBox*>("fileTypeCombo"), Qt::Key_Down);  // "All Files"
      QTRY_COMPARE(ShownFiles(*view), QStringList({"README", "doc.hml", "doc.hwp", "doc.hwpx", "notes.txt"}));
    });
    QVERIFY(outcome.dialogShown);
    QVERIFY(!outcome.stuck);
    QCOMPARE(outcome.nameFilters, QStringList({"HWP File (*.hwp *.hwpx *.hml)", "All Files (*)"}));
    QCOMPARE(outcome.selectedNameFilter, QStringLiteral("HWP File (*.hwp *.hwpx *.hml)"));
    QVERIFY(outcome.messages.isEmpty());
    QCOMPARE(Caption(form), QStringLiteral("Korvix"));
    QVERIFY(form.Memo1.toPlainText().isEmpty());
  }

  // A name that does not exist is accepted: empty text, the caption names the
  // file, no message. The default suffix is added to a name without one, and
  // the caption takes what follows the last '/', '\' or ':'.
  void missingFileEmptiesTextAndNamesIt_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("caption");
    QTest::newRow("with suffix") << "missing.hwp"
                                 << "Korvix missing.hwp";
    QTest::newRow("default suffix") << "missing"
                                    << "Korvix missing.hwp";
    QTest::newRow("backslash") << "a\\b.hwp"
                               << "Korvix b.hwp";
    QTest::newRow("colon") << "c:d.hwp"
                           << "Korvix d.hwp";
    QTest::newRow("hangul name") << "없는 문서.hwp"
                                 << "Korvix 없는 문서.hwp";
    QTest::newRow("modified marker") << "x[*].hwp"
                                     << "Korvix x[*].hwp";
  }
  void missingFileEmptiesTextAndNamesIt() {
    QFETCH(QString, typed);
    QFETCH(QString, caption);
    TForm1 form;
    form.show();
    form.Memo1.setPlainText(QStringLiteral("typed by the user"));
    const ClickOutcome outcome = ClickLoad(form, dir_.filePath(typed));
    QVERIFY(outcome.dialogShown);
    QVERIFY(!outcome.stuck);
    QVERIFY(outcome.messages.isEmpty());
    QCOMPARE(Caption(form), caption);
    QVERIFY(form.Memo1.toPlainText().isEmpty());
  }

  // One window through a session of loads. Each step types a name (or
  // cancels) and checks the lines shown, the caption and the message.
  void sessionOfLoads() {
    const QStringList first{"Korvix test document", "한글 문단: 가나다", "last line, after a CR"};
    const QStringList second{"another document, its body compressed"};
    QVERIFY(WriteFile(dir_.filePath("first.hwp"), Hwp3Text(first)));
    QVERIFY(WriteFile(dir_.filePath("second.hwp"), Hwp3Text(second, true)));
    QVERIFY(WriteFile(dir_.filePath("empty.hwp"), Hwp3Text({})));
    QVERIFY(WriteFile(dir_.filePath("ten-bytes.hwp"), std::string(10, 'x')));
    // HWP 5.0: compressed, paragraphs separated by CR LF.
    const QStringList fifth{"HWP 5.0 문서", "", "after an empty paragraph"};
    korvix::fixtures::THwp5Document doc5;
    doc5.flags = korvix::fixtures::kHwpFlagCompressed;
    doc5.docInfo = korvix::fixtures::HwpDocInfo(1);
    for (const QString& paragraph : fifth)
      doc5.sections[0] += korvix::fixtures::HwpParagraph(paragraph.toStdU16String());
    QVERIFY(WriteFile(dir_.filePath("fifth.hwp"), korvix::fixtures::BuildHwp5(doc5)));
    korvix::fixtures::THwp5Document noHeader;
    noHeader.omitFileHeader = true;
    noHeader.sections[0] = korvix::fixtures::HwpParagraph(u"unseen");
    QVERIFY(WriteFile(dir_.filePath("no-header.hwp"), korvix::fixtures::BuildHwp5(noHeader)));

    struct Step {
      const char* what;
      std::optional<QString> typed;  // nothing: cancel the dialog
      QStringList lines;
      QString caption;
      QString message;  // empty: no message box
    };
    const Step steps[] = {
        {"HWP 3.0 document", "first.hwp", first, "Korvix first.hwp", ""},
        {"cancel keeps it", std::nullopt, first, "Korvix first.hwp", ""},
        {"failing file keeps it", "ten-bytes.hwp", first, "Korvix first.hwp", "Read Error"},
        {"second replaces", "second.hwp", second, "Korvix second.hwp", ""},
        {"HWP 5.0 document", "fifth.hwp", fifth, "Korvix fifth.hwp", ""},
        {"compound file without a header", "no-header.hwp", fifth, "Korvix fifth.hwp", "Bad File"},
        {"empty document", "empty.hwp", {""}, "Korvix empty.hwp", ""},
        {"failing file again", "ten-bytes.hwp", {""}, "Korvix empty.hwp", "Read Error"},
    };

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (const Step& step : steps) {
      const ClickOutcome outcome =
          ClickLoad(form, step.typed ? std::optional(dir_.filePath(*step.typed)) : std::nullopt);
      const QByteArray where = QByteArray("step: ") + step.what;
      QVERIFY2(outcome.dialogShown && !outcome.stuck, where);
      QVERIFY2(Lines(form.Memo1) == step.lines, where + ": " + Lines(form.Memo1).join('|').toUtf8());
      QVERIFY2(Caption(form) == step.caption, where + ": " + Caption(form).toUtf8());
      if (step.message.isEmpty()) {
        QVERIFY2(outcome.messages.isEmpty(), where + ": " + outcome.messages.join('|').toUtf8());
      } else {
        QVERIFY2(outcome.messages == QStringList{step.message},
                 where + ": " + outcome.messages.join('|').toUtf8());
        QVERIFY2(outcome.messageButtons == QMessageBox::Ok && outcome.messageButtonCount == 1 &&
                     outcome.messageFormat == Qt::PlainText,
                 where);
      }
    }
  }

  // Real HWP 3.0 documents of the shared corpus, when present: the text area
  // shows the expected text, one line per paragraph.
  void corpusDocuments_data() {
    QTest::addColumn<QString>("path");
    const QDir dir(QStringLiteral(KORVIX_CORPUS_DIR "/hwp3"));
    for (const QString& expected : dir.entryList({"*.expected.txt"}, QDir::Files, QDir::Name)) {
      const QString name = expected.chopped(QStringLiteral(".expected.txt").size());
      QTest::newRow(name.toUtf8()) << dir.filePath(name);
    }
    if (!dir.exists()) QTest::newRow("no corpus") << QString();
  }
  void corpusDocuments() {
    QFETCH(QString, path);
    if (path.isEmpty()) QSKIP("the shared corpus is absent");
    QFile expectedFile(QFile::exists(path + ".expected-allcodes.txt") ? path + ".expected-allcodes.txt"
                                                                      : path + ".expected.txt");
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(expectedFile.readAll());
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');

    TForm1 form;
    form.show();
    const ClickOutcome outcome = ClickLoad(form, path);
    QVERIFY(outcome.dialogShown && !outcome.stuck);
    QVERIFY2(outcome.messages.isEmpty(), outcome.messages.join('|').toUtf8());
    QCOMPARE(Caption(form), "Korvix " + QFileInfo(path).fileName());
    QCOMPARE(Lines(form.Memo1).join('\n'), expected);
  }

  // `korvix FILE...` at start: the window comes up, then the first file loads
  // as a choice in the dialog would: by its full path, with its text and
  // caption, or the message in a box over the window with the text and
  // caption left as they were.
  void startArguments_data() {
    // After the program name; "@" stands for the folder, "%" for the folder
    // relative to the current one.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("loads");  // the file the loader gets, in the folder
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("message");
    QTest::newRow("document, then others") << QStringList{"@/doc-a.hwp", "@/doc-b.hwp", "@/ten-bytes.hwp"}
                                           << "doc-a.hwp" << DocA() << "Korvix doc-a.hwp"
                                           << "";
    QTest::newRow("relative path") << QStringList{"%/doc-b.hwp"} << "doc-b.hwp" << DocB()
                                   << "Korvix doc-b.hwp"
                                   << "";
    QTest::newRow("damaged document") << QStringList{"@/ten-bytes.hwp", "@/doc-a.hwp"} << "ten-bytes.hwp"
                                      << QStringList{"before"} << "Korvix"
                                      << "Read Error";
    QTest::newRow("missing file") << QStringList{"@/missing.hwp"} << "missing.hwp" << QStringList{""}
                                  << "Korvix missing.hwp"
                                  << "";
    QTest::newRow("name after --") << QStringList{"--", "@/-x.hwp"} << "-x.hwp" << QStringList{""}
                                   << "Korvix -x.hwp"
                                   << "";
  }
  void startArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, loads);
    QFETCH(QStringList, lines);
    QFETCH(QString, caption);
    QFETCH(QString, message);
    arguments.replaceInStrings("@", dir_.path())
        .replaceInStrings("%", QDir::current().relativeFilePath(dir_.path()));
    QCommandLineParser parser;
    korvix::AddCommandLine(parser);
    QVERIFY(parser.parse(QStringList{"korvix"} + arguments));

    TForm1 form;
    QStringList loaded;
    form.LoadDocument = [&](const std::string& fileName, korvix::TTextSink& sink,
                            const korvix::TLoadOptions& options) {
      loaded << QString::fromStdString(fileName);
      return korvix::LoadHwpDocument(fileName, sink, options);
    };
    form.Memo1.setPlainText(QStringLiteral("before"));
    const ModalAnswerer answerer;
    korvix::ShowAndLoad(form, parser.positionalArguments());
    QVERIFY(form.isVisible());
    const QStringList messages = message.isEmpty() ? QStringList() : QStringList{message};
    QTRY_VERIFY(Caption(form) == caption && answerer.messages == messages && !loaded.isEmpty());
    QTest::qWait(50);  // nothing else follows
    QVERIFY(!answerer.stuck);
    QCOMPARE(loaded, QStringList{dir_.filePath(loads)});
    QCOMPARE(answerer.messages, messages);
    if (!message.isEmpty()) QCOMPARE(answerer.messageParents.constFirst(), &form);
    QCOMPARE(Lines(form.Memo1), lines);
  }

  // --help and --version print and exit 0, with no display at all.
  void helpAndVersion() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(name);
    for (const QString& option : {QStringLiteral("--help"), QStringLiteral("--version")}) {
      QProcess program;
      program.setProcessEnvironment(environment);
      program.start(QStringLiteral(KORVIX_PROGRAM), {option});
      QVERIFY2(program.waitForFinished(30000), qPrintable(option));
      QCOMPARE(program.exitStatus(), QProcess::NormalExit);
      QCOMPARE(program.exitCode(), 0);
      const QString out = QString::fromUtf8(program.readAllStandardOutput());
      if (option == QLatin1String("--help")) {
        QVERIFY2(out.contains(QLatin1String("[FILE...]")) && out.contains(QLatin1String("--version")),
                 qPrintable(out));
      } else {
        QCOMPARE(out, QStringLiteral("korvix " KORVIX_VERSION "\n"));
      }
    }
  }

  // Drags onto the window, the button and the text area. A local file loads
  // (the first one of several; always as a copy, so the source never deletes
  // it); remote URLs, folders, plain text on the window and move-only drags
  // are refused and change nothing.
  void dropFiles_data() {
    QTest::addColumn<QString>("on");        // "window", "button", "text area"
    QTest::addColumn<QStringList>("urls");  // "@" stands for the folder
    QTest::addColumn<QString>("text");      // text the drag carries besides
    QTest::addColumn<bool>("moveOnly");
    QTest::addColumn<QString>("loaded");  // the caption's file name; empty: refused
    QTest::newRow("file on the window")
        << "window" << QStringList{"file://@/doc-a.hwp"} << "" << false << "doc-a.hwp";
    QTest::newRow("file on the button")
        << "button" << QStringList{"file://@/doc-a.hwp"} << "" << false << "doc-a.hwp";
    QTest::newRow("file with its path as text, on the text area")
        << "text area" << QStringList{"file://@/doc-b.hwp"} << "@/doc-b.hwp" << false << "doc-b.hwp";
    QTest::newRow("several files: the first")
        << "text area" << QStringList{"file://@/doc-b.hwp", "file://@/doc-a.hwp"} << "" << false
        << "doc-b.hwp";
    QTest::newRow("remote, then local")
        << "window" << QStringList{"https://example.org/doc-b.hwp", "file://@/doc-a.hwp"} << "" << false
        << "doc-a.hwp";
    QTest::newRow("remote only") << "window" << QStringList{"https://example.org/doc-a.hwp"} << "" << false
                                 << "";
    QTest::newRow("folder") << "window" << QStringList{"file://@"} << "" << false << "";
    QTest::newRow("text on the window") << "window" << QStringList{} << "some words" << false << "";
    QTest::newRow("move only") << "text area" << QStringList{"file://@/doc-a.hwp"} << "" << true << "";
  }
  void dropFiles() {
    QFETCH(QString, on);
    QFETCH(QStringList, urls);
    QFETCH(QString, text);
    QFETCH(bool, moveOnly);
    QFETCH(QString, loaded);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const ModalAnswerer answerer;
    QWidget* over = on == QLatin1String("window")   ? static_cast<QWidget*>(&form)
                    : on == QLatin1String("button") ? static_cast<QWidget*>(&form.Button1)
                                                    : form.Memo1.viewport();
    QMimeData data;
    QList<QUrl> dropped;
    for (const QString& url : urls) dropped << QUrl(QString(url).replace("@", dir_.path()));
    if (!dropped.isEmpty()) data.setUrls(dropped);
    if (!text.isEmpty()) data.setText(QString(text).replace("@", dir_.path()));
    Qt::DropAction action = Qt::IgnoreAction;
    const bool accepted =
        DragAndDrop(DropTarget(over), data,
                    moveOnly ? Qt::MoveAction : Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &action);
    if (loaded.isEmpty()) {
      QVERIFY(!accepted);
      QTest::qWait(50);
      QCOMPARE(Caption(form), QStringLiteral("Korvix"));
    } else {
      QVERIFY(accepted);
      QCOMPARE(action, Qt::CopyAction);
      QTRY_COMPARE(Caption(form), "Korvix " + loaded);
      QCOMPARE(Lines(form.Memo1), loaded == QLatin1String("doc-a.hwp") ? DocA() : DocB());
    }
    QVERIFY(answerer.messages.isEmpty());
  }

  // Plain text dropped into the text area is inserted there, as before; no
  // document is loaded.
  void dropTextIntoTextArea() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Memo1.setPlainText(QStringLiteral("typed"));
    QMimeData data;
    data.setText(QStringLiteral("dropped words "));
    Qt::DropAction action = Qt::IgnoreAction;
    QVERIFY(DragAndDrop(DropTarget(form.Memo1.viewport()), data, Qt::CopyAction, &action, QPoint(1, 1)));
    QCOMPARE(action, Qt::CopyAction);
    QCOMPARE(form.Memo1.toPlainText(), QStringLiteral("dropped words typed"));
    QTest::qWait(50);
    QCOMPARE(Caption(form), QStringLiteral("Korvix"));
  }

  // Ctrl+O presses Load Hwp, also while the text area has the focus, and
  // types nothing there.
  void ctrlOPressesLoad() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Memo1.setFocus();
    const ClickOutcome outcome = ClickLoad(form, dir_.filePath("doc-a.hwp"), {}, [&] {
      QTest::keyClick(&form.Memo1, Qt::Key_O, Qt::ControlModifier);
    });
    QVERIFY(outcome.dialogShown && !outcome.stuck);
    QCOMPARE(Caption(form), QStringLiteral("Korvix doc-a.hwp"));
    QCOMPARE(Lines(form.Memo1), DocA());
  }

  // Text goes into the text area as it always did (the old path through
  // UTF-8 is the reference): CR LF, lone CR and lone LF each end one line;
  // surrogate pairs stay, unpaired surrogates show U+FFFD.
  void shownText_data() {
    QTest::addColumn<QString>("units");
    const auto units = [](std::u16string text) {
      return QString(reinterpret_cast<const QChar*>(text.data()), static_cast<qsizetype>(text.size()));
    };
    QTest::newRow("line breaks") << units(u"a\r\nb\rc\nd\r\r\ne\n\r");
    QTest::newRow("pair") << units(u"x\xD83D\xDE00y");
    QTest::newRow("lone high at the end") << units(u"x\xD83D");
    QTest::newRow("lone high before CR") << units(u"x\xD83D\r\ny");
    QTest::newRow("lone low") << units(u"\xDE00x");
    QTest::newRow("two highs, then a low") << units(u"\xD83D\xD83D\xDE00");
    QTest::newRow("Hangul and CJK") << units(u"한글 漢字\r\n끝");
  }
  void shownText() {
    QFETCH(QString, units);
    const std::u16string text = units.toStdU16String();
    QString before = QString::fromStdString(korvix::Utf16ToUtf8(text));
    before.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    TForm1 form;
    form.LoadDocument = [&](const std::string&, korvix::TTextSink& sink, const korvix::TLoadOptions&) {
      sink.Append(text);
      return korvix::THwpFormat::Hwp5;
    };
    form.LoadFile(dir_.filePath("any.hwp"));
    QCOMPARE(form.Memo1.toPlainText(), before);
  }

  // A protected HWPX package, through a stand-in loader that wants the
  // password "열쇠 key": the password dialog (echo off) comes up without a
  // busy cursor; Cancel shows the protected message and a wrong password
  // "Wrong password", both leaving the previous text and caption; the right
  // one shows the text. A protected HWP 5.0 document is refused without a
  // question. The busy cursor is up during each load and gone after it.
  void passwordDialog() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    std::vector<std::optional<std::string>> passed;  // the password of each load
    bool busy = true;
    form.LoadDocument = [&](const std::string& fileName, korvix::TTextSink& sink,
                            const korvix::TLoadOptions& options) {
      busy = busy && QGuiApplication::overrideCursor() != nullptr &&
             QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
      passed.push_back(options.Password);
      if (!fileName.ends_with(".hwpx")) return korvix::LoadHwpDocument(fileName, sink, options);
      if (!options.Password) throw korvix::EProtectedFile(korvix::kProtectedFile);
      if (*options.Password != "열쇠 key") throw korvix::Exception(korvix::kWrongPassword);
      sink.Append(u"secret text\r\nsecond line");
      return korvix::THwpFormat::Hwpx;
    };
    using Passwords = std::vector<std::optional<std::string>>;
    struct Step {
      const char* what;
      QString file;
      std::optional<QString> answer;  // typed into the password dialog; nothing: Cancel
      int prompts;
      Passwords passed;
      QStringList lines;
      QString caption;
      QString message;
    };
    const Step steps[] = {
        {"plain document", "doc-a.hwp", std::nullopt, 0, {std::nullopt}, DocA(), "Korvix doc-a.hwp", ""},
        {"cancel",
         "protected.hwpx",
         std::nullopt,
         1,
         {std::nullopt},
         DocA(),
         "Korvix doc-a.hwp",
         "Cannot work with protected file."},
        {"wrong password",
         "protected.hwpx",
         "key",
         1,
         {std::nullopt, "key"},
         DocA(),
         "Korvix doc-a.hwp",
         "Wrong password"},
        {"right password",
         "protected.hwpx",
         "열쇠 key",
         1,
         {std::nullopt, "열쇠 key"},
         {"secret text", "second line"},
         "Korvix protected.hwpx",
         ""},
        {"protected HWP 5.0",
         "locked.hwp",
         "열쇠 key",
         0,
         {std::nullopt},
         {"secret text", "second line"},
         "Korvix protected.hwpx",
         "Cannot work with protected file."},
    };
    for (const Step& step : steps) {
      const QByteArray where = QByteArray("step: ") + step.what;
      passed.clear();
      const ModalAnswerer answerer({step.answer});
      form.LoadFile(dir_.filePath(step.file));
      QVERIFY2(!answerer.stuck && !answerer.busyWhileAsked, where);
      QVERIFY2(QGuiApplication::overrideCursor() == nullptr, where);
      QVERIFY2(busy, where);
      QVERIFY2(answerer.prompts == step.prompts, where);
      if (step.prompts > 0) QVERIFY2(answerer.echo == QLineEdit::Password, where);
      QVERIFY2(passed == step.passed, where);
      QVERIFY2(Lines(form.Memo1) == step.lines, where + ": " + Lines(form.Memo1).join('|').toUtf8());
      QVERIFY2(Caption(form) == step.caption, where + ": " + Caption(form).toUtf8());
      const QStringList messages = step.message.isEmpty() ? QStringList() : QStringList{step.message};
      QVERIFY2(answerer.messages == messages, where + ": " + answerer.messages.join('|').toUtf8());
    }
  }

  // A really encrypted package through the real loader: Cancel, a wrong
  // password (the right one's first letters) and the right one in Hangul and
  // ASCII, each through the password dialog.
  void encryptedPackage() {
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.LoadFile(dir_.filePath("doc-a.hwp"));
    struct Step {
      const char* what;
      std::optional<QString> answer;  // nothing: Cancel
      QStringList lines;
      QString caption;
      QString message;
    };
    const Step steps[] = {
        {"cancel", std::nullopt, DocA(), "Korvix doc-a.hwp", "Cannot work with protected file."},
        {"wrong password", "비밀", DocA(), "Korvix doc-a.hwp", "Wrong password"},
        {"right password", "비밀 pass", {"봉인된 문서", "second", "둘째 구역"}, "Korvix sealed.hwpx", ""},
    };
    for (const Step& step : steps) {
      const QByteArray where = QByteArray("step: ") + step.what;
      const ModalAnswerer answerer({step.answer});
      form.LoadFile(dir_.filePath("sealed.hwpx"));
      QVERIFY2(!answerer.stuck && answerer.prompts == 1 && answerer.echo == QLineEdit::Password, where);
      QVERIFY2(Lines(form.Memo1) == step.lines, where + ": " + Lines(form.Memo1).join('|').toUtf8());
      QVERIFY2(Caption(form) == step.caption, where + ": " + Caption(form).toUtf8());
      const QStringList messages = step.message.isEmpty() ? QStringList() : QStringList{step.message};
      QVERIFY2(answerer.messages == messages, where + ": " + answerer.messages.join('|').toUtf8());
    }
  }

  // The shared corpus's HWP 5.0 documents and HWPX packages, when present,
  // loaded as a dialog choice loads them: the expected text (a distribution
  // document's real one), one line per paragraph, or the expected message (a
  // protected HWP 5.0 document without a password question).
  void corpusThroughTheWindow_data() {
    QTest::addColumn<QString>("path");
    bool any = false;
    for (const char* folder : {"hwp5", "hwpx"}) {
      const QDir dir(QStringLiteral(KORVIX_CORPUS_DIR "/") + folder);
      for (const QString& expected :
           dir.entryList({"*.expected.txt", "*.expected-error"}, QDir::Files, QDir::Name)) {
        const QString name = expected.left(expected.lastIndexOf(QStringLiteral(".expected")));
        QTest::newRow((QString(folder) + "/" + name).toUtf8()) << dir.filePath(name);
        any = true;
      }
    }
    if (!any) QTest::newRow("no corpus") << QString();
  }
  void corpusThroughTheWindow() {
    QFETCH(QString, path);
    if (path.isEmpty()) QSKIP("the shared corpus is absent");
    QFile errorFile(path + ".expected-error");
    TForm1 form;
    form.show();
    const ModalAnswerer answerer;
    form.LoadFile(path);
    QVERIFY(!answerer.stuck);
    QCOMPARE(answerer.prompts, 0);
    if (errorFile.open(QIODevice::ReadOnly)) {
      QCOMPARE(answerer.messages, QStringList{QString::fromUtf8(errorFile.readAll()).trimmed()});
      QCOMPARE(Caption(form), QStringLiteral("Korvix"));
      return;
    }
    // A distribution document shows its real text, read from "/ViewText".
    QFile expectedFile(QFile::exists(path + ".expected-viewtext.txt") ? path + ".expected-viewtext.txt"
                                                                      : path + ".expected.txt");
    QVERIFY(expectedFile.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(expectedFile.readAll());
    expected.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QVERIFY2(answerer.messages.isEmpty(), answerer.messages.join('|').toUtf8());
    QCOMPARE(Caption(form), "Korvix " + QFileInfo(path).fileName());
    QCOMPARE(Lines(form.Memo1).join('\n'), expected);
  }

 private:
  QTemporaryDir dir_;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
