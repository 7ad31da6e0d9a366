// The text rules of HWPX sections: paragraphs and their own text, the
// elements inside hp:t, nested paragraphs depth first, captions, switches,
// master pages and the separators shared with HWP 5.0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/utf.h"
#include "hwp/uhwpfile.h"
#include "support/hwpx_builder.h"

namespace korvix {
namespace {

using namespace fixtures;

// The text of a package as UTF-8, or "error: " and the message.
std::string Load(const std::string& bytes, std::optional<std::string> password = std::nullopt) {
  std::u16string text;
  TStringSink sink(text);
  TMemoryStream stream(bytes);
  try {
    TLoadOptions options;
    options.Password = std::move(password);
    EXPECT_EQ(LoadHwpDocument(stream, sink, options), THwpFormat::Hwpx);
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
  return Utf16ToUtf8(text);
}

std::string OneSection(const std::string& body) {
  THwpxPackage package;
  package.sections = {HwpxSection(body)};
  return BuildHwpx(package);
}

struct TTextCase {
  const char* what;
  std::string body;
  std::string expected;
};

TEST(HwpxText, SectionBodiesGiveTheirText) {
  const std::string table = "<hp:p><hp:run><hp:t>before</hp:t><hp:tbl><hp:tr><hp:tc><hp:subList>" +
                            HwpxPara("cell 1") + "</hp:subList></hp:tc><hp:tc><hp:subList>" +
                            HwpxPara("cell 2") +
                            "</hp:subList></hp:tc></hp:tr></hp:tbl><hp:t>after</hp:t></hp:run></hp:p>";
  const std::vector<TTextCase> cases = {
      {"paragraphs", HwpxPara("one") + HwpxPara("two"), "one\r\ntwo"},
      {"empty paragraphs only after text", HwpxPara("") + HwpxPara("a") + HwpxPara("") + HwpxPara("b"),
       "a\r\n\r\nb"},
      {"runs and several hp:t",
       "<hp:p><hp:run><hp:t>a</hp:t><hp:t>b</hp:t></hp:run><hp:run><hp:t>c</hp:t></hp:run></hp:p>", "abc"},
      {"elements inside hp:t",
       HwpxPara("a<hp:tab width=\"1\"/>b<hp:hyphen/>c<hp:nbSpace/>d<hp:fwSpace/>e<hp:lineBreak/>f"
                "<hp:markpenBegin color=\"#FF\"/>g<hp:markpenEnd/><hp:insertBegin>x</hp:insertBegin>h"),
       "a\tb-c d efgh"},
      {"CR and LF in text dropped", HwpxPara("a\r\nb\nc&#13;d&#10;e"), "abcde"},
      {"entities and character references", HwpxPara("&lt;&amp;&gt;&quot;&apos;&#xAC00;&#44032;"),
       "<&>\"'가가"},
      {"text outside hp:t ignored",
       "<hp:p><hp:run>loose<hp:equation><hp:script>x over "
       "y</hp:script></hp:equation><hp:t>kept</hp:t></hp:run></hp:p>",
       "kept"},
      {"nested paragraphs follow their paragraph's own text", table, "beforeafter\r\ncell 1\r\ncell 2"},
      {"captions before the object's other paragraphs",
       "<hp:p><hp:run><hp:t>x</hp:t><hp:rect><hp:drawText><hp:subList>" + HwpxPara("box") +
           "</hp:subList></hp:drawText><hp:caption><hp:subList>" + HwpxPara("caption") +
           "</hp:subList></hp:caption></hp:rect></hp:run></hp:p>" + HwpxPara("next"),
       "x\r\ncaption\r\nbox\r\nnext"},
      {"a caption inside a cell stays inside its object",
       "<hp:p><hp:run><hp:tbl><hp:tc><hp:subList>" + HwpxPara("c1") +
           "<hp:p><hp:run><hp:pic><hp:caption><hp:subList>" + HwpxPara("pic caption") +
           "</hp:subList></hp:caption></hp:pic><hp:t>c2</hp:t></hp:run></hp:p></hp:subList></hp:tc>"
           "<hp:caption><hp:subList>" +
           HwpxPara("table caption") + "</hp:subList></hp:caption></hp:tbl></hp:run></hp:p>",
       "table caption\r\nc1\r\nc2\r\npic caption"},
      {"switch reads hp:default only",
       "<hp:p><hp:run><hp:switch><hp:case hp:required-namespace=\"x\"><hp:t>case</hp:t>" +
           HwpxPara("case para") +
           "</hp:case><hp:default><hp:t>default</hp:t></hp:default><hp:t>other</hp:t></hp:switch></hp:run></"
           "hp:p>",
       "default"},
      {"the 2016 paragraph namespace",
       "<hp10:p><hp10:run><hp10:t>new<hp10:tab/>style</hp10:t></hp10:run></hp10:p>" + HwpxPara("old"),
       "new\tstyle\r\nold"},
      {"other namespaces are not paragraphs",
       "<x:p xmlns:x=\"urn:other\"><x:t>no</x:t></x:p><p><t>no</t></p>" + HwpxPara("yes"), "yes"},
      {"hidden comments and notes are paragraphs",
       "<hp:p><hp:run><hp:t>body</hp:t><hp:ctrl><hp:footNote><hp:subList>" + HwpxPara("note") +
           "</hp:subList></hp:footNote></hp:ctrl></hp:run></hp:p>",
       "body\r\nnote"},
  };
  for (const TTextCase& c : cases) EXPECT_EQ(Load(OneSection(c.body)), c.expected) << c.what;
}

TEST(HwpxText, SectionsAreJoinedAsInHwp5) {
  THwpxPackage package;
  package.sections = {HwpxSection(HwpxPara("")), HwpxSection(HwpxPara("a")), HwpxSection(HwpxPara("")),
                      HwpxSection(HwpxPara("b") + HwpxPara(""))};
  EXPECT_EQ(Load(BuildHwpx(package)), "a\r\n\r\nb\r\n");
}

std::string SecPr(const std::vector<std::string>& ids) {
  std::string refs;
  for (const std::string& id : ids) refs += "<hp:masterPage idRef=\"" + id + "\"/>";
  return "<hp:p><hp:run><hp:secPr>" + refs + "</hp:secPr><hp:t>first</hp:t></hp:run></hp:p>";
}

TEST(HwpxText, MasterPagesStandWhereTheyAreNamed) {
  THwpxPackage package;
  package.masterPages = {{"masterpage0", HwpxMasterPage(HwpxPara("m0 a") + HwpxPara("m0 b"))},
                         {"masterpage1", HwpxMasterPage(HwpxPara("m1"))}};
  package.sections = {HwpxSection(SecPr({"masterpage0", "masterpage1"}) + HwpxPara("body")),
                      HwpxSection(SecPr({"masterpage0", "missing"}))};
  EXPECT_EQ(Load(BuildHwpx(package)), "first\r\nm0 a\r\nm0 b\r\nm1\r\nbody\r\nfirst\r\nm0 a\r\nm0 b");

  // Not in the manifest: Contents/<idRef>.xml.
  THwpxPackage unlisted;
  unlisted.sections = {HwpxSection(SecPr({"extra"}))};
  unlisted.extra = {{"Contents/extra.xml", HwpxMasterPage(HwpxPara("unlisted"))}};
  EXPECT_EQ(Load(BuildHwpx(unlisted)), "first\r\nunlisted");

  // Only hp:secPr names master pages; their own references are not followed.
  THwpxPackage loose;
  loose.masterPages = {{"masterpage0", HwpxMasterPage(SecPr({"masterpage0"}))}};
  loose.sections = {
      HwpxSection("<hp:p><hp:run><hp:masterPage idRef=\"masterpage0\"/><hp:t>x</hp:t></hp:run></hp:p>" +
                  SecPr({"masterpage0"}))};
  EXPECT_EQ(Load(BuildHwpx(loose)), "x\r\nfirst\r\nfirst");
}

// A long paragraph's own text goes out before the paragraph ends; what it
// holds still follows it, captions first, and text after its objects still
// belongs to it.
TEST(HwpxText, LongParagraphsKeepTheirOrder) {
  const std::string a(3 << 20, 'a');
  const std::string body = "<hp:p><hp:run><hp:t>" + a + "</hp:t><hp:tbl><hp:tc><hp:subList>" +
                           HwpxPara("c1") + "</hp:subList></hp:tc><hp:caption>" + HwpxPara("cap") +
                           "</hp:caption></hp:tbl><hp:t>z<hp:tab/></hp:t></hp:run></hp:p>" + HwpxPara("next");
  EXPECT_EQ(Load(OneSection(body)), a + "z\t\r\ncap\r\nc1\r\nnext");
}

}  // namespace
}  // namespace korvix
