/*
 * Prepares the HTML of public pages for display, in two independent ways. publicDocumentHtml()
 * parses the page with libxml2, cleans its links, picks the article in the user's language and
 * returns either the whole page or a fragment for the reader. plainDocumentText() works on the
 * string with regular expressions and returns text without markup. The tree helpers pass raw node
 * pointers that belong to the document, so a pointer is good only until its node or an ancestor is
 * freed.
 */
#include "core/web/public_html.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include "core/web/public_pages.h"

namespace velmora {

namespace {

const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

bool isElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

bool named(const xmlNode* n, const char* name) {
  return isElement(n) && xmlStrcasecmp(n->name, x(name)) == 0;
}

bool hasAttr(xmlNode* n, const char* name) { return xmlHasProp(n, x(name)) != nullptr; }

QString attr(xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, x(name));
  if (!v) return QString();
  const QString out = QString::fromUtf8(reinterpret_cast<const char*>(v));
  // xmlGetProp() returns a copy that the caller must free, so the text is converted first.
  xmlFree(v);
  return out;
}

void setAttr(xmlNode* n, const char* name, const QString& value) {
  xmlSetProp(n, x(name), x(value.toUtf8().constData()));
}

void setText(xmlNode* n, const QString& text) {
  while (n->children) {
    xmlNode* c = n->children;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
  // The text is stored literally and escaped when written out, so a "<" in a title cannot become
  // markup.
  xmlAddChild(n, xmlNewDocText(n->doc, x(text.toUtf8().constData())));
}

bool hasClass(xmlNode* n, const QString& name) {
  return attr(n, "class")
      .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)
      .contains(name);
}

// Every element below n (n included), in document order.
void collect(xmlNode* n, std::vector<xmlNode*>& out) {
  for (; n; n = n->next) {
    if (isElement(n)) {
      out.push_back(n);
      collect(n->children, out);
    }
  }
}

// Starts from the children because collect() also walks siblings and, given the root itself, would
// run on into the nodes after it. The result is a snapshot: once an element is removed, its entry
// and those of its descendants must not be used.
std::vector<xmlNode*> elements(xmlNode* root) {
  std::vector<xmlNode*> out;
  if (root) {
    out.push_back(root);
    collect(root->children, out);
  }
  return out;
}

xmlNode* first(xmlNode* root, const std::function<bool(xmlNode*)>& match) {
  for (xmlNode* n : elements(root)) {
    if (match(n)) return n;
  }
  return nullptr;
}

// The first element matching `inner` that lies inside an element carrying `ancestorAttr`.
xmlNode* firstInside(xmlNode* root, const char* ancestorAttr,
                     const std::function<bool(xmlNode*)>& inner) {
  return first(root, [&](xmlNode* n) {
    if (!inner(n)) return false;
    // Starts at the parent, so the attribute on the element itself does not count. The walk ends
    // at the document node, which is not an element.
    for (xmlNode* p = n->parent; isElement(p); p = p->parent) {
      if (hasAttr(p, ancestorAttr)) return true;
    }
    return false;
  });
}

void removeNode(xmlNode* n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

QString serialize(const std::function<void(xmlOutputBuffer*)>& write) {
  xmlOutputBuffer* out = xmlAllocOutputBuffer(nullptr);
  if (!out) return QString();
  write(out);
  // Flushed so that the buffer holds everything written. The content belongs to the buffer and is
  // therefore copied before the close.
  xmlOutputBufferFlush(out);
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(xmlOutputBufferGetContent(out)),
                        static_cast<qsizetype>(xmlOutputBufferGetSize(out)));
  xmlOutputBufferClose(out);
  return text;
}

QString innerHtml(xmlDoc* doc, xmlNode* n) {
  return serialize([&](xmlOutputBuffer* out) {
    // Writes the children only, so the element's own tag is not part of the result.
    for (xmlNode* c = n->children; c; c = c->next) {
      htmlNodeDumpFormatOutput(out, doc, c, "UTF-8", 0);
    }
  });
}

// A link's value after sanitising, or none when the attribute must go.
std::optional<QString> safeLink(const QString& value, const QUrl& base) {
  if (value.startsWith(QLatin1Char('#')) || value.startsWith(QLatin1String("data:"))) {
    return value;
  }
  // Relative links become absolute: against a base path of "/a/b.html", "c.png" becomes
  // "/a/c.png". Whatever does not resolve to https on the expected port loses its attribute.
  const QUrl resolved = base.resolved(QUrl(value));
  if (resolved.isValid() && resolved.scheme() == QLatin1String("https") &&
      resolved.userInfo().isEmpty() && resolved.port(443) == secureWebPort()) {
    return resolved.toString(QUrl::FullyEncoded);
  }
  return std::nullopt;
}

void sanitizeLinks(xmlNode* root, const QUrl& base) {
  for (xmlNode* n : elements(root)) {
    for (const char* name : {"href", "src"}) {
      if (!hasAttr(n, name)) continue;
      const QString value = attr(n, name);
      if (value.isEmpty()) continue;
      if (const auto kept = safeLink(value, base)) {
        setAttr(n, name, *kept);
      } else {
        xmlUnsetProp(n, x(name));
      }
    }
  }
}

}  // namespace

QString publicDocumentHtml(const QString& html, bool forReader, const QUrl& baseUri, bool dark,
                           const QString& localeTag, double textScale) {
  const QByteArray utf8 = html.toUtf8();
  // The document owns every node used below, so results are turned into strings before it goes out
  // of scope.
  DocPtr doc(htmlReadMemory(
      utf8.constData(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET));
  if (!doc) return html;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return html;
  const QString locale = documentLocale(localeTag);

  // Only a marked page is searched for articles, and the first whose lang equals the locale
  // exactly is chosen. Without a match, selected stays null and the page is handled as an ordinary
  // one.
  const bool isPublic = attr(root, "data-orvik-public") == QLatin1String("1");
  std::vector<xmlNode*> articles;
  xmlNode* selected = nullptr;
  if (isPublic) {
    for (xmlNode* n : elements(root)) {
      if (named(n, "article") && hasAttr(n, "data-orvik-document")) articles.push_back(n);
    }
    for (xmlNode* a : articles) {
      if (attr(a, "lang") == locale) {
        selected = a;
        break;
      }
    }
  }

  // Comes before the reader's early return, so the links in a selected article are rewritten too.
  sanitizeLinks(root, baseUri);

  if (selected) {
    if (forReader) return innerHtml(doc.get(), selected);
    for (xmlNode* a : articles) {
      if (a == selected) {
        // "hidden" works by being present, even with an empty value, so the chosen article must
        // lose the attribute altogether.
        xmlUnsetProp(a, x("hidden"));
      } else {
        setAttr(a, "hidden", QString());
      }
    }
    setAttr(root, "lang", locale);
    setAttr(root, "data-theme", dark ? QStringLiteral("dark") : QStringLiteral("light"));
    if (xmlNode* h1 =
            firstInside(root, "data-orvik-cover", [](xmlNode* n) { return named(n, "h1"); })) {
      // Title and introduction come from attributes of the chosen article, which puts the shared
      // cover in the same language.
      setText(h1, attr(selected, "data-document-title"));
    }
    if (xmlNode* intro = firstInside(root, "data-orvik-cover", [](xmlNode* n) {
          return hasClass(n, QStringLiteral("intro"));
        })) {
      setText(intro, attr(selected, "data-document-intro"));
    }
    if (xmlNode* language =
            first(root, [](xmlNode* n) { return hasClass(n, QStringLiteral("language")); })) {
      // Freeing this element also frees everything inside it, so it comes after the last use of
      // selected.
      removeNode(language);
    }
    // NaN, infinity, zero and negative values fall back to 1. A scale of 1.25 gives "zoom:1.25",
    // which replaces any style the root had.
    const double scale = std::isfinite(textScale) && textScale > 0 ? textScale : 1.0;
    setAttr(root, "style", QStringLiteral("zoom:") + QString::number(scale));
  }

  if (!forReader) {
    return serialize(
        [&](xmlOutputBuffer* out) { htmlDocContentDumpFormatOutput(out, doc.get(), "UTF-8", 0); });
  }

  const auto dropped = [](xmlNode* n) {
    for (const char* name : {"script", "style", "link", "meta", "base", "iframe", "form"}) {
      if (named(n, name)) return true;
    }
    return false;
  };
  // Only the outermost ones: removing an element frees what is inside it.
  std::vector<xmlNode*> outermost;
  for (xmlNode* n : elements(root)) {
    if (!dropped(n)) continue;
    bool inside = false;
    // For a script inside a form only the form is listed. Removing the script as well would touch
    // memory already freed with the form.
    for (xmlNode* p = n->parent; isElement(p); p = p->parent) inside = inside || dropped(p);
    if (!inside) outermost.push_back(n);
  }
  for (xmlNode* n : outermost) removeNode(n);
  xmlNode* body = first(root, [](xmlNode* n) { return named(n, "body"); });
  if (!body) return html;
  return innerHtml(doc.get(), body);
}

// The order of the steps matters. Scripts and styles go first, together with their content; then
// line breaks and closing block tags become newlines, before the remaining tags are deleted.
// Entities are decoded last, so "&lt;b&gt;" ends up as the visible text "<b>" and is not removed
// as a tag.
QString plainDocumentText(const QString& html) {
  using RE = QRegularExpression;
  static const RE scripts(QStringLiteral("<(script|style)\\b[^>]*>[\\s\\S]*?</\\1\\s*>"),
                          RE::CaseInsensitiveOption);
  static const RE breaks(QStringLiteral("<br\\s*/?>|</(?:p|div|li|h[1-6]|blockquote|tr)\\s*>"),
                         RE::CaseInsensitiveOption);
  static const RE tags(QStringLiteral("<[^>]*>"));
  static const RE entities(
      QStringLiteral("&(amp|lt|gt|quot|apos|nbsp|#[0-9]+|#[xX][0-9a-fA-F]+);"));
  static const RE blankRuns(QStringLiteral("\\n(?:\\h*\\n){2,}"));

  QString text = html;
  text.replace(scripts, QString());
  text.replace(breaks, QStringLiteral("\n"));
  text.replace(tags, QString());

  QString decoded;
  decoded.reserve(text.size());
  qsizetype last = 0;
  // One pass over the text, copying the stretch before each entity. Decoded output is not scanned
  // again, so "&amp;lt;" becomes "&lt;" and stays that way.
  for (auto it = entities.globalMatch(text); it.hasNext();) {
    const auto m = it.next();
    decoded += QStringView(text).mid(last, m.capturedStart() - last);
    last = m.capturedEnd();
    const QString name = m.captured(1);
    if (name == QLatin1String("amp")) {
      decoded += QLatin1Char('&');
    } else if (name == QLatin1String("lt")) {
      decoded += QLatin1Char('<');
    } else if (name == QLatin1String("gt")) {
      decoded += QLatin1Char('>');
    } else if (name == QLatin1String("quot")) {
      decoded += QLatin1Char('"');
    } else if (name == QLatin1String("apos")) {
      decoded += QLatin1Char('\'');
    } else if (name == QLatin1String("nbsp")) {
      decoded += QLatin1Char(' ');
    } else {
      const bool hex =
          name.size() > 1 && (name[1] == QLatin1Char('x') || name[1] == QLatin1Char('X'));
      bool ok = false;
      // The captured name includes the "#": "#x41" is read as hexadecimal 41 and gives "A", as
      // does "#65" in decimal.
      const qulonglong code =
          hex ? name.mid(2).toULongLong(&ok, 16) : name.mid(1).toULongLong(&ok, 10);
      // Zero, surrogates and values beyond Unicode are not characters, so such an entity stays in
      // the text as written.
      if (ok && code >= 1 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
        const char32_t c = static_cast<char32_t>(code);
        decoded += QString::fromUcs4(&c, 1);
      } else {
        decoded += m.captured(0);
      }
    }
  }
  decoded += QStringView(text).mid(last);

  // Three or more line breaks, with or without spaces between them, shrink to two, leaving one
  // blank line.
  decoded.replace(blankRuns, QStringLiteral("\n\n"));
  return decoded.trimmed();
}

}  // namespace velmora
