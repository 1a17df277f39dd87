/*
 * Loads a public document by name and rewrites its HTML for the current theme, text size and
 * language; it also splits such HTML into paragraphs for a reading view. Provider states pass
 * through apply(), which sets phase, document and error together and calls rewrite(). The display
 * setters call rewrite() as well, so they work on the document already held and load nothing.
 */
#include "features/web/public_page_view_model.h"

#include <QtCore/QRegularExpression>
#include <cmath>

#include "core/public_document_providers.h"
#include "core/web/public_html.h"
#include "screen/view_model_support.h"

namespace velmora {

PublicPageViewModel::PublicPageViewModel(QObject* parent) : QObject(parent) {
  connect(this, &PublicPageViewModel::nameChanged, this, [this] {
    // A name set after start-up (not the usual case): follow it.
    if (sub_) listen();
  });
}

PublicPageViewModel::~PublicPageViewModel() = default;

void PublicPageViewModel::componentComplete() { listen(); }

void PublicPageViewModel::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  rewrite();
}

void PublicPageViewModel::setTextScale(double scale) {
  // Scales that differ only by rounding count as equal and cause no rewrite.
  if (qFuzzyCompare(textScale_, scale)) return;
  textScale_ = scale;
  rewrite();
}

void PublicPageViewModel::setLocaleTag(const QString& tag) {
  if (localeTag_ == tag) return;
  localeTag_ = tag;
  rewrite();
}

void PublicPageViewModel::listen() {
  Graph* g = graphOf(this);
  if (!g || name_.isEmpty()) return;
  const auto& entry = publicDocumentProvider(name_);
  sub_ = follow(*g, entry, [this](const AsyncValue<PublicDocument>& v) { apply(v); });
}

void PublicPageViewModel::apply(const AsyncValue<PublicDocument>& v) {
  // Data is tested first, so a value that has both data and an error counts as loaded.
  if (v.hasData()) {
    document_ = *v.data;
    phase_ = Loaded;
    errorKey_.clear();
  } else if (v.hasError()) {
    document_.reset();
    phase_ = Error;
    errorKey_ = failureKey(v.error);
  } else {
    document_.reset();
    phase_ = Loading;
    errorKey_.clear();
  }
  // The HTML is rebuilt before stateChanged, so a page that reacts to the new phase finds matching
  // content.
  rewrite();
  emit stateChanged();
}

void PublicPageViewModel::retry() {
  Graph* g = graphOf(this);
  if (!g || name_.isEmpty()) return;
  g->refresh(publicDocumentProvider(name_));
}

void PublicPageViewModel::rewrite() {
  if (!document_) {
    readerHtml_.clear();
    pageHtml_.clear();
  } else if (name_ == QLatin1String("quickStart")) {
    pageHtml_ =
        publicDocumentHtml(document_->html, false, document_->uri, dark_, localeTag_, textScale_);
    readerHtml_ =
        publicDocumentHtml(document_->html, true, document_->uri, dark_, localeTag_, textScale_);
  } else {
    pageHtml_.clear();
    readerHtml_ =
        publicDocumentHtml(document_->html, true, document_->uri, dark_, localeTag_, textScale_);
  }
  emit documentChanged();
}

QStringList readerParagraphs(const QString& html) {
  // The line break pair may enclose spaces, tabs or carriage returns. "a\nb" stays one paragraph,
  // "a\n \nb" becomes two.
  static const QRegularExpression blankLine(QStringLiteral("\\n[ \\t\\r]*\\n"));
  QStringList out;
  for (const QString& piece : plainDocumentText(html).split(blankLine)) {
    const QString paragraph = piece.trimmed();
    // Four newlines in a row match twice and leave an empty piece between them, which is dropped
    // here.
    if (!paragraph.isEmpty()) out << paragraph;
  }
  return out;
}

void HtmlReaderModel::setHtml(const QString& html) {
  // Equal HTML is skipped only if it gave paragraphs; otherwise it is split and signalled again.
  if (html_ == html && !paragraphs_.isEmpty()) return;
  html_ = html;
  paragraphs_ = readerParagraphs(html);
  emit paragraphsChanged();
}

QStringList HtmlReaderModel::styledParagraphs() const {
  QStringList out;
  out.reserve(paragraphs_.size());
  for (const QString& p : paragraphs_) {
    QString escaped = p.toHtmlEscaped();
    // Must follow the escaping, or the inserted break tags would be escaped and shown as text.
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br>"));
    out << QStringLiteral("<p style=\"line-height:180%\">") + escaped + QStringLiteral("</p>");
  }
  return out;
}

QStringList WebDocuments::agreements() {
  QStringList names = publicDocumentNames();
  names.removeAll(QStringLiteral("quickStart"));
  return names;
}

}  // namespace velmora
