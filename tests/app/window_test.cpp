// The window driven through its real widgets on the offscreen platform: a real
// click on Button1, the real (non-native) open dialog answered by typing a
// name, and the real message box read and closed.
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeView>
#include <QWindow>
#include <functional>
#include <optional>

#include "app/main.h"
#include "support/hwp3_writer.h"
#include "support/hwp5_builder.h"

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
// `inspect`, when given, looks at the dialog before it is answered.
ClickOutcome ClickLoad(TForm1& form, const std::optional<QString>& typed,
                       const std::function<void(QFileDialog&)>& inspect = {}) {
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
  QTest::mouseClick(&form.Button1, Qt::LeftButton);
  return outcome;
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

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QApplication::setApplicationName(QStringLiteral("korvix"));
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    gQtHandler = qInstallMessageHandler(DropPlatformNotices);
    QVERIFY(dir_.isValid());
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
  // lists only *.hwp and *.hwpx names, "All Files" every name, also one
  // without a dot.
  // Cancel changes nothing and shows no message.
  void dialogFiltersAndCancel() {
    QTemporaryDir folder;
    for (const char* name : {"doc.hwp", "doc.hwpx", "notes.txt", "README"}) {
      QVERIFY(WriteFile(folder.filePath(name), "x"));
    }
    TForm1 form;
    form.OpenDialog1.setDirectory(folder.path());
    form.show();
    const ClickOutcome outcome = ClickLoad(form, std::nullopt, [](QFileDialog& dialog) {
      const auto* view = dialog.findChild<QTreeView*>("treeView");
      QTRY_COMPARE(ShownFiles(*view), QStringList({"doc.hwp", "doc.hwpx"}));
      QTest::keyClick(dialog.findChild<QComboBox*>("fileTypeCombo"), Qt::Key_Down);  // "All Files"
      QTRY_COMPARE(ShownFiles(*view), QStringList({"README", "doc.hwp", "doc.hwpx", "notes.txt"}));
    });
    QVERIFY(outcome.dialogShown);
    QVERIFY(!outcome.stuck);
    QCOMPARE(outcome.nameFilters, QStringList({"HWP File (*.hwp *.hwpx)", "All Files (*)"}));
    QCOMPARE(outcome.selectedNameFilter, QStringLiteral("HWP File (*.hwp *.hwpx)"));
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

 private:
  QTemporaryDir dir_;
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
