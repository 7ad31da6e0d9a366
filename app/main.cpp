#include "app/main.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>
#include <algorithm>
#include <exception>
#include <string>

#include "base/utf.h"
#include "hwp/uhwpfile.h"

namespace korvix {
namespace {

// What follows the last '/', '\' or ':' of the path, or the whole path.
QString FileNamePart(const QString& path) {
  const qsizetype cut = std::max({path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'), path.lastIndexOf(u':')});
  return path.mid(cut + 1);
}

// HWP 3.0 text ends paragraphs with a lone CR, HWP 5.0 text with CR LF; the
// text area gets one '\n' per line break.
QString WithLineFeeds(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  return text;
}

// Qt reads "[*]" in a window title as the modified marker and drops it; a
// doubled marker shows one literally.
QString LiteralTitle(QString title) { return title.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")); }

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent), Button1(this), Memo1(this), OpenDialog1(this), memo1Anchors_(this) {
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
  OpenDialog1.setNameFilters({QStringLiteral("HWP File (*.hwp)"), QStringLiteral("All Files (*)")});
  OpenDialog1.selectNameFilter(QStringLiteral("HWP File (*.hwp)"));
  OpenDialog1.setDefaultSuffix(QStringLiteral("hwp"));

  connect(&Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
}

void TForm1::Button1Click() {
  if (OpenDialog1.exec() != QDialog::Accepted || OpenDialog1.selectedFiles().isEmpty()) return;
  const QString fileName = OpenDialog1.selectedFiles().constFirst();
  try {
    std::u16string text;
    LoadHwpText(fileName.toStdString(), text);
    Memo1.setPlainText(WithLineFeeds(QString::fromStdString(Utf16ToUtf8(text))));
    setWindowTitle(LiteralTitle(QStringLiteral("Korvix ") + FileNamePart(fileName)));
  } catch (const std::exception& error) {
    // Plain text: a message that quotes a file name must not be read as markup.
    QMessageBox box(QMessageBox::Information, QCoreApplication::applicationName(),
                    QString::fromUtf8(error.what()), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
  }
}

}  // namespace korvix
