/*
 * Checks the two conversions applied to a downloaded public document. publicDocumentHtml() has a
 * reader mode, which returns a reduced fragment, and a page mode, which keeps the whole document
 * and adds theme, zoom, language and cover text; its second argument chooses between them.
 * plainDocumentText() reduces HTML to text with line breaks. Expected addresses are built from
 * secureWebPort(), so the same tables hold when a build uses a port other than 443.
 */
#include "core/web/public_html.h"

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <cmath>
#include <limits>
#include <vector>

#include "core/web/public_pages.h"

namespace velmora {
namespace {

// Addresses on the port this build treats as the secure web port.
QString onSecurePort(const QString& host, const QString& path) {
  QUrl u;
  u.setScheme(QStringLiteral("https"));
  u.setHost(host);
  // A default port is left out, because the expected addresses do not carry ":443".
  if (secureWebPort() != 443) u.setPort(secureWebPort());
  u.setPath(path);
  return u.toString(QUrl::FullyEncoded);
}

// The last path segment matters for relative links: "next" replaces the "k" and gives
// /api/agreement/a/next.
const QUrl kBase(onSecurePort(QStringLiteral("docs.test"), QStringLiteral("/api/agreement/a/k")));

// A public page with an English and a Traditional Chinese version, as the service publishes them.
const QString kPublicPage = QStringLiteral(
    "<!DOCTYPE html>"
    "<html data-orvik-public=\"1\" lang=\"en\"><head><title>Terms</title>"
    "<style>p{color:red}</style><script>var leak = 1;</script></head><body>"
    "<header data-orvik-cover><h1>Cover title</h1><p class=\"lead intro\">Cover intro</p>"
    "</header>"
    "<nav class=\"language\"><a href=\"#en\">EN</a></nav>"
    "<article data-orvik-document=\"terms\" lang=\"en\" data-document-title=\"Terms\" "
    "data-document-intro=\"Read this\"><p>English text <a href=\"javascript:alert(1)\">x</a>"
    "</p></article>"
    "<article data-orvik-document=\"terms\" lang=\"zh-TW\" hidden data-document-title=\"條款\" "
    "data-document-intro=\"請閱讀\"><p>繁體內容 <a href=\"/privacy\">隱私</a></p></article>"
    "</body></html>");

TEST(PublicDocumentHtml, ReaderGetsTheArticleOfTheDocumentLocaleOrTheWholeSanitisedBody) {
  // Both lists hold fragments of the output; the whole text is not compared.
  struct Case {
    const char* tag;
    std::vector<QString> present;
    std::vector<QString> absent;
  };
  const QString privacy = onSecurePort(QStringLiteral("docs.test"), QStringLiteral("/privacy"));
  // The first two tags both lead to the zh-TW article. For zh_CN no article matches, so the reader
  // gets the body with cover, language menu and both articles, including the one marked hidden,
  // rather than a text in the wrong language without notice.
  const std::vector<Case> cases = {
      // Taiwan's Traditional Chinese: only that article, its link made absolute.
      {"zh_TW", {"繁體內容", "href=\"" + privacy + "\""}, {"English text", "<article", "Cover"}},
      {"zh-Hant-HK", {"繁體內容"}, {"English text"}},
      {"en_US", {"English text"}, {"繁體內容", "javascript:"}},
      // Simplified Chinese has no article: the whole body, without scripts and styles.
      {"zh_CN",
       {"English text", "繁體內容", "Cover title", "<article", "class=\"language\""},
       {"<style", "<script", "leak", "<title", "javascript:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const QString out =
        publicDocumentHtml(kPublicPage, true, kBase, false, QString::fromLatin1(c.tag));
    for (const auto& s : c.present) EXPECT_TRUE(out.contains(s)) << out.toStdString();
    for (const auto& s : c.absent) EXPECT_FALSE(out.contains(s)) << out.toStdString();
  }
}

// The chosen article supplies more than its text: its data-document-title replaces the cover
// heading, and its data-document-intro replaces the paragraph below it.
TEST(PublicDocumentHtml, PageShowsTheSelectedVersionWithThemeLanguageCoverAndZoom) {
  const QString out =
      publicDocumentHtml(kPublicPage, false, kBase, true, QStringLiteral("zh_TW"), 1.25);
  EXPECT_TRUE(out.contains("data-theme=\"dark\"")) << out.toStdString();
  EXPECT_TRUE(out.contains("style=\"zoom:1.25\""));
  // The source page has lang="en" on its root element, so finding zh-TW directly before the theme
  // shows that the root was rewritten and not just an article.
  EXPECT_TRUE(out.contains("lang=\"zh-TW\" data-theme")) << "root language";
  EXPECT_TRUE(out.contains("<h1>條款</h1>"));
  EXPECT_TRUE(out.contains("<p class=\"lead intro\">請閱讀</p>"));
  EXPECT_FALSE(out.contains("Cover title"));
  // The language menu is removed, since the version has already been chosen.
  EXPECT_FALSE(out.contains("class=\"language\""));
  // The English version is hidden, the chosen one shown; scripts stay for the page.
  EXPECT_TRUE(out.contains("data-document-intro=\"Read this\" hidden"));
  // In the source the word hidden stands between these two attributes, so their being neighbours
  // proves that it was taken out.
  EXPECT_TRUE(out.contains("lang=\"zh-TW\" data-document-title"));
  EXPECT_FALSE(out.contains("lang=\"zh-TW\" hidden"));
  EXPECT_TRUE(out.contains("<script>"));

  const QString light =
      publicDocumentHtml(kPublicPage, false, kBase, false, QStringLiteral("en"), 1);
  EXPECT_TRUE(light.contains("data-theme=\"light\""));
  // A whole scale is written without decimals, as "1" and not "1.0".
  EXPECT_TRUE(light.contains("style=\"zoom:1\""));
  EXPECT_TRUE(light.contains("<h1>Terms</h1>"));
}

TEST(PublicDocumentHtml, ZoomFallsBackToOneForAScaleThatIsNotPositive) {
  // Infinity is greater than zero and NaN fails every comparison, so a plain test for a positive
  // or a negative number would let one of them through.
  for (double scale : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(scale);
    const QString out =
        publicDocumentHtml(kPublicPage, false, kBase, false, QStringLiteral("en"), scale);
    EXPECT_TRUE(out.contains("style=\"zoom:1\"")) << out.toStdString();
  }
}

TEST(PublicDocumentHtml, PageWithoutASelectedVersionIsLeftAsItWasApartFromLinks) {
  // No article matches zh_CN, so neither the dark theme nor the scale of 2 may leave a trace in
  // the page.
  const QString out =
      publicDocumentHtml(kPublicPage, false, kBase, true, QStringLiteral("zh_CN"), 2);
  EXPECT_FALSE(out.contains("data-theme"));
  EXPECT_FALSE(out.contains("zoom"));
  EXPECT_TRUE(out.contains("Cover title"));
  EXPECT_TRUE(out.contains("class=\"language\""));
  // Links are rewritten even when the rest of the page is left alone.
  EXPECT_FALSE(out.contains("javascript:"));
  // Page mode returns a complete document, so the doctype has to survive the rewriting.
  EXPECT_TRUE(out.startsWith("<!DOCTYPE html>")) << out.left(40).toStdString();
}

TEST(PublicDocumentHtml, LinksAreMadeAbsoluteOrRemovedUnlessTheyAreFragmentsOrData) {
  struct Case {
    QString value;
    std::optional<QString> kept;  // none: the attribute is removed
  };
  // Added to the hosts below so that the port is the accepted one, and a refusal can only come
  // from the part the case is about.
  const QString port =
      secureWebPort() == 443 ? QString() : QStringLiteral(":%1").arg(secureWebPort());
  // The scheme is compared without regard to case. Plain http, ftp, user information and a foreign
  // port each cost the link its attribute. A relative value is resolved against kBase and keeps
  // its query, so "/privacy?x=1" gains the scheme and host and still ends in "?x=1".
  const std::vector<Case> cases = {
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"http://docs.test/page", std::nullopt},
      {"https://user:pw@docs.test" + port + "/page", std::nullopt},
      {"https://docs.test:1/page", std::nullopt},
      {"ftp://docs.test/file", std::nullopt},
      {"#section-2", QStringLiteral("#section-2")},
      {"data:image/png;base64,AAAA", QStringLiteral("data:image/png;base64,AAAA")},
      {"/privacy?x=1",
       onSecurePort(QStringLiteral("docs.test"), QStringLiteral("/privacy")) + "?x=1"},
      {"next", onSecurePort(QStringLiteral("docs.test"), QStringLiteral("/api/agreement/a/next"))},
      {"https://cdn.test" + port + "/a.png", onSecurePort(QStringLiteral("cdn.test"), "/a.png")},
      // An empty value is left as it is.
      {"", QString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    // A single arg() call replaces both %1 markers, so href and src carry the same value.
    const QString html =
        QStringLiteral("<html><body><a href=\"%1\">a</a><img src=\"%1\"></body></html>")
            .arg(c.value);
    // The page has no article, so the reader returns the content of its body.
    const QString out = publicDocumentHtml(html, true, kBase, false, QStringLiteral("en"));
    if (c.kept) {
      EXPECT_TRUE(out.contains("href=\"" + *c.kept + "\"")) << out.toStdString();
      EXPECT_TRUE(out.contains("src=\"" + *c.kept + "\"")) << out.toStdString();
    } else {
      // A refused value removes the whole attribute, but the elements and the link text remain.
      EXPECT_EQ(out, QStringLiteral("<a>a</a><img>"));
    }
  }
}

TEST(PublicDocumentHtml, ReaderDropsActiveAndHiddenElementsButKeepsText) {
  // The head disappears with its base element, which would otherwise change where relative links
  // point. The iframe, the form with its input, and the script and style contents go too, while
  // the text next to them in the div stays.
  const QString html = QStringLiteral(
      "<html><head><meta charset=\"iso-8859-1\"><base href=\"https://evil.test/\">"
      "<link rel=\"stylesheet\" href=\"x.css\"></head><body><p>Kept &amp; shown 條款</p>"
      "<iframe src=\"https://docs.test/\"></iframe><form><input name=\"q\"></form>"
      "<div><script>bad()</script><style>.a{}</style>Also kept</div></body></html>");
  const QString out = publicDocumentHtml(html, true, kBase, false, QStringLiteral("en"));
  // The text arrives decoded: a declared character set changes nothing.
  EXPECT_EQ(out, QStringLiteral("<p>Kept &amp; shown 條款</p><div>Also kept</div>"));
}

TEST(PlainDocumentText, DecodesBreaksAndCollapses) {
  struct Case {
    const char* name;
    QString html;
    QString text;
  };
  // Tags are removed before entities are decoded, which is why "&lt;a&gt;" survives as the text
  // "<a>". Decoding happens once, so "&amp;lt;" ends as "&lt;" and not "<". A number that is no
  // character stays as written: a lone surrogate, zero, or a value above 10FFFF. Several blank
  // lines shrink to one, but a single one is kept.
  const std::vector<Case> cases = {
      {"emoji hex entity", "smile &#x1F600;!", QStringLiteral("smile \U0001F600!")},
      {"upper-case hex", "&#X41;", "A"},
      {"decimal entity", "&#26781;&#27454;", QStringLiteral("條款")},
      {"lone surrogate stays", "a&#55357;b", "a&#55357;b"},
      {"zero and too large stay", "&#0;&#x110000;", "&#0;&#x110000;"},
      {"named entities", "&lt;a&gt; &quot;q&quot; &apos;s&apos; x&nbsp;y", "<a> \"q\" 's' x y"},
      {"decoded once", "&amp;lt;", "&lt;"},
      {"unknown entity stays", "&copy;", "&copy;"},
      {"blocks end lines", "<p>one</p><DIV>two</DIV><li>three</li><h3>four</h3>five",
       "one\ntwo\nthree\nfour\nfive"},
      {"line breaks", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"table rows and quotes", "<tr><td>x</td></tr><blockquote>y</blockquote>z", "x\ny\nz"},
      {"scripts and styles with content",
       "a<script type=\"x\">if (a < b) {}</script>b<STYLE>p{}</style >c", "abc"},
      {"blank lines collapse", "<p>a</p>\n\n\n \n<p>b</p>\n\nc", "a\n\nb\n\nc"},
      {"one blank line stays", "a\n\nb", "a\n\nb"},
      {"trimmed", "\n\n  <h1>Title</h1>\n\n\n", "Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plainDocumentText(c.html), c.text);
  }
}

}  // namespace
}  // namespace velmora
