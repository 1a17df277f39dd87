#pragma once

// Rewriting a public page's HTML for display: language version, safe links, theme and zoom; and
// the reading view's plain text.

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace velmora {

// A multi-language public page (root "data-orvik-public" = "1") shows the article whose "lang" is
// the document locale of localeTag. Every "href"/"src" becomes an absolute https address on the
// secure web port or is removed ("#..." and "data:..." stay). For the reader the result is the
// selected article's inner HTML, or the body without scripts, styles, frames and forms; otherwise
// the whole document with the selected article visible, theme, language and zoom set.
QString publicDocumentHtml(const QString& html, bool forReader, const QUrl& baseUri, bool dark,
                           const QString& localeTag, double textScale = 1);

// The text of an HTML page with line breaks for its blocks, entities decoded and runs of blank
// lines shortened to one.
QString plainDocumentText(const QString& html);

}  // namespace velmora
