#pragma once

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtQml/QQmlParserStatus>
#include <optional>

#include "core/util/graph.h"
#include "core/util/subscription.h"
#include "core/web/public_pages.h"

namespace velmora {

// One public document by name: loading, failure with retry, then either the reading view's HTML
// or (for the quick-start guide) the whole rewritten page.
class PublicPageViewModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_NAMED_ELEMENT(PublicPageModel)
  Q_PROPERTY(QString name MEMBER name_ NOTIFY nameChanged)
  // Inputs of the rewrite; the page binds them to the theme, text size and language.
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY documentChanged)
  Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY documentChanged)
  Q_PROPERTY(QString localeTag READ localeTag WRITE setLocaleTag NOTIFY documentChanged)
  Q_PROPERTY(Phase phase READ phase NOTIFY stateChanged)
  Q_PROPERTY(QString errorKey READ errorKey NOTIFY stateChanged)
  Q_PROPERTY(QString documentUrl READ documentUrl NOTIFY documentChanged)
  Q_PROPERTY(QString readerHtml READ readerHtml NOTIFY documentChanged)
  Q_PROPERTY(QString pageHtml READ pageHtml NOTIFY documentChanged)

 public:
  enum Phase { Loading, Error, Loaded };
  Q_ENUM(Phase)

  explicit PublicPageViewModel(QObject* parent = nullptr);
  ~PublicPageViewModel() override;

  void classBegin() override {}
  void componentComplete() override;

  bool dark() const { return dark_; }
  void setDark(bool dark);
  double textScale() const { return textScale_; }
  void setTextScale(double scale);
  QString localeTag() const { return localeTag_; }
  void setLocaleTag(const QString& tag);

  Phase phase() const { return phase_; }
  QString errorKey() const { return errorKey_; }
  QString documentUrl() const { return document_ ? document_->uri.toString() : QString(); }
  QString readerHtml() const { return readerHtml_; }
  QString pageHtml() const { return pageHtml_; }

  // Drops the loaded document and loads it again.
  Q_INVOKABLE void retry();

 signals:
  void nameChanged();
  void stateChanged();
  void documentChanged();

 private:
  void listen();
  void apply(const AsyncValue<PublicDocument>& v);
  void rewrite();

  QString name_;
  bool dark_ = false;
  double textScale_ = 1;
  QString localeTag_;
  Phase phase_ = Loading;
  QString errorKey_;
  std::optional<PublicDocument> document_;
  QString readerHtml_;
  QString pageHtml_;
  Subscription sub_;
};

// The reading view's paragraphs: the document's plain text split at blank lines.
class HtmlReaderModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(HtmlReaderModel)
  Q_PROPERTY(QString html READ html WRITE setHtml NOTIFY paragraphsChanged)
  Q_PROPERTY(QStringList paragraphs READ paragraphs NOTIFY paragraphsChanged)
  // Each paragraph escaped into one rich-text block with a line height of 1.8.
  Q_PROPERTY(QStringList styledParagraphs READ styledParagraphs NOTIFY paragraphsChanged)

 public:
  using QObject::QObject;
  QString html() const { return html_; }
  void setHtml(const QString& html);
  QStringList paragraphs() const { return paragraphs_; }
  QStringList styledParagraphs() const;

 signals:
  void paragraphsChanged();

 private:
  QString html_;
  QStringList paragraphs_;
};

QStringList readerParagraphs(const QString& html);

// The agreements the agreement list shows, in order (every public document but the quick start).
class WebDocuments : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QStringList agreements READ agreements CONSTANT)

 public:
  using QObject::QObject;
  static QStringList agreements();
};

}  // namespace velmora
