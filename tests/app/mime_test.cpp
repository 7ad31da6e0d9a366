// The HWPX and HWPML MIME types as a desktop sees them: the package file installed for
// shared-mime-info, read by Qt's MIME database from a private data folder
// that holds only it (installed, it is compiled into the one system database).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The first local file header of a ZIP whose first entry, stored, is `name`
// holding `data`, followed by the data (CRC left zero: the type is judged
// from these bytes alone).
QByteArray ZipStart(const QByteArray& name, const QByteArray& data) {
  QByteArray bytes("PK\x03\x04", 4);
  auto put16 = [&](int value) { bytes.append(char(value & 0xFF)).append(char((value >> 8) & 0xFF)); };
  auto put32 = [&](qsizetype value) {
    put16(int(value & 0xFFFF));
    put16(int((value >> 16) & 0xFFFF));
  };
  put16(10);  // version needed
  put16(0);   // flags
  put16(0);   // stored
  put16(0);   // time
  put16(0);   // date
  put32(0);   // CRC-32
  put32(data.size());
  put32(data.size());
  put16(int(name.size()));
  put16(0);  // no extra field
  return bytes + name + data;
}

}  // namespace

class MimeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("mime/packages")));
    QVERIFY(QFile::copy(QStringLiteral(KORVIX_MIME_FILE), home_.filePath("mime/packages/korvix.xml")));
    // Read before the database is first used; the user's own folder is empty.
    QVERIFY(QDir(home_.path()).mkpath(QStringLiteral("user")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath("user")));
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home_.path()));
  }

  // The type, its alias, its parent and its glob.
  void declaration() {
    const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(QStringLiteral("application/hwp+zip"));
    QVERIFY(type.isValid());
    QCOMPARE(type.globPatterns(), QStringList{"*.hwpx"});
    QVERIFY(type.inherits(QStringLiteral("application/zip")));
    QCOMPARE(db.mimeTypeForName(QStringLiteral("application/vnd.hancom.hwpx")).name(), type.name());
    QCOMPARE(db.mimeTypeForFile(QStringLiteral("보고서.HWPX"), QMimeDatabase::MatchExtension).name(),
             type.name());
  }

  // By content, whatever the name: only a ZIP whose first entry is
  // "mimetype" holding exactly the HWPX type.
  void magic_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("hwpx");
    const QByteArray type("application/hwp+zip");
    QTest::newRow("package") << ZipStart("mimetype", type + "META-INF/...") << true;
    QTest::newRow("other package type") << ZipStart("mimetype", "application/epub+zip") << false;
    QTest::newRow("other first entry") << ZipStart("mimetypf", type) << false;
    QTest::newRow("not a ZIP") << QByteArray("PK\x05\x06", 4) + ZipStart("mimetype", type).mid(4) << false;
  }
  void magic() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, hwpx);
    const QMimeDatabase db;
    QCOMPARE(db.mimeTypeForData(bytes).name() == QStringLiteral("application/hwp+zip"), hwpx);
  }

  // HWPML: an XML type named *.hml.
  void hwpmlDeclaration() {
    const QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(QStringLiteral("application/x-hwpml"));
    QVERIFY(type.isValid());
    QCOMPARE(type.globPatterns(), QStringList{"*.hml"});
    QVERIFY(type.inherits(QStringLiteral("application/xml")));
    QCOMPARE(db.mimeTypeForFile(QStringLiteral("계약서.HML"), QMimeDatabase::MatchExtension).name(),
             type.name());
  }

  // By content: the root tag near the start, in UTF-8 or UTF-16; other XML
  // is not HWPML.
  void hwpmlMagic_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("hwpml");
    const QByteArray declared("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>");
    const QByteArray root(
        "<HWPML Style=\"embed\" SubVersion=\"8.0.0.0\" Version=\"2.8\"><HEAD SecCnt=\"1\">");
    const auto utf16 = [](const QByteArray& text, bool bigEndian) {
      QByteArray out = bigEndian ? QByteArray("\xFE\xFF", 2) : QByteArray("\xFF\xFE", 2);
      for (char c : text) out += bigEndian ? QByteArray(1, '\0') + c : QByteArray(1, c) + '\0';
      return out;
    };
    QTest::newRow("declared") << declared + "\n" + root << true;
    QTest::newRow("UTF-8 mark") << "\xEF\xBB\xBF" + declared + root << true;
    QTest::newRow("UTF-16LE") << utf16(declared + root, false) << true;
    QTest::newRow("UTF-16BE") << utf16(declared + root, true) << true;
    QTest::newRow("other XML") << declared + "<svg xmlns=\"http://www.w3.org/2000/svg\"/>" << false;
    QTest::newRow("other case") << declared + "<hwpml style=\"embed\">" << false;
  }
  void hwpmlMagic() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, hwpml);
    const QMimeDatabase db;
    QCOMPARE(db.mimeTypeForData(bytes).name() == QStringLiteral("application/x-hwpml"), hwpml);
  }

 private:
  QTemporaryDir home_;
};

QTEST_GUILESS_MAIN(MimeTest)
#include "mime_test.moc"
