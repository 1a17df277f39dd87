// The public documents against the real development service: the welcome screen's consent links
// open the agreements in the reader in the interface language, the agreement list opens each
// one, the quick-start guide follows the service's redirect, and a failed load offers a retry.
#include <gtest/gtest.h>

#include <functional>

#include <QtQuick/QQuickItem>

#include "core/app_providers.h"
#include "core/public_document_providers.h"
#include "core/util/clock.h"
#include "dev_service_app.h"
#include "i18n/locale_controller.h"

namespace velmora::testing {
namespace {

class Documents : public DevServiceApp {
 protected:
  // The reader tests share one way in and one way to look: startApp brings up the app with its
  // page repository aimed at the local service, and readerShows polls what paragraphs collects
  // from the item tree.
  Documents()
      : DevServiceApp(QStringLiteral("web-e2e-key-0001"), QStringLiteral("web-e2e-secret16")) {}

  // The service listens on a free port; documents count it as the secure one.
  void startApp(const QString& locale = QStringLiteral("en")) {
    // The port is read once, when this closure is made, and both lambdas hold their own copy. The
    // factory can therefore run after startApp has returned without referring to anything on its
    // stack.
    DevServiceApp::startApp(locale, [port = servicePort()](Graph& g) {
      g.overrideFactory(publicPagesRepositoryProvider, [port](Ref& ref) {
        PublicPageRepository::Options o;
        o.clock = ref.read(clockProvider);
        o.platform = QStringLiteral("linux");
        o.securePort = port;
        auto repository = std::make_shared<PublicPageRepository>(std::move(o));
        // The dispose callback shares ownership, so the repository is still alive when it is
        // closed, even if its other holders have let go by then.
        ref.onDispose([repository] { repository->close(); });
        return repository;
      });
    });
  }

  // The shown reader's paragraphs as plain text.
  QStringList paragraphs() {
    QStringList out;
    // Walks the tree depth first, so paragraphs come out in child order. A std::function is used
    // because the lambda has to call itself. Leaving at an invisible item skips its whole subtree,
    // which keeps the text of a hidden page out of the result.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->objectName() == QLatin1String("reader-paragraph")) {
        QString text;
        // The item is reached through its meta-object, with getText called by name over the range
        // from 0 to its length. That yields the characters without formatting, so phrases can be
        // compared even where the paragraph holds markup. If the call fails, an empty string is
        // still added.
        QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                  Q_ARG(int, item->property("length").toInt()));
        out << text;
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(h_->root());
    return out;
  }
  bool readerShows(const QString& title, const QString& phrase) {
    // The title and the phrase must hold in the same poll, since the page can be shown before its
    // document has arrived. An empty phrase is contained in every string, so passing QString()
    // leaves the decision to the title alone. Checking isShown first avoids reading the text of a
    // title that is not there yet.
    return h_->waitFor(
        [&] {
          return h_->isShown(QStringLiteral("reader-title")) &&
                 h_->text(QStringLiteral("reader-title")) == title &&
                 paragraphs().join(QLatin1Char('\n')).contains(phrase);
        },
        15000);
  }
};

TEST_F(Documents, ConsentLinksOpenTheAgreementsInTheInterfaceLanguage) {
  struct Case {
    const char* locale;
    const char* termsTitle;
    const char* termsPhrase;
    const char* privacyTitle;
  };
  // The texts must match what the service publishes, character for character. Privacy has only a
  // title here, because its body is not compared.
  const Case cases[] = {
      {"en", "Terms of service", "By using the service you accept these terms.", "Privacy policy"},
      {"zh-CN", "用户协议", "使用本服务即表示您同意本文件的条款。", "隐私政策"},
      {"zh-TW", "使用者條款", "使用本服務即表示您同意本文件的條款。", "隱私權政策"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Each round starts a new app in its own locale, so the language comes from the start and not
    // from a switch while running.
    startApp(QString::fromLatin1(c.locale));
    ASSERT_TRUE(h_->waitForShown(QStringLiteral("terms"), 20000));
    ASSERT_TRUE(h_->click(QStringLiteral("terms")));
    ASSERT_TRUE(waitForLocation(QStringLiteral("/legal/terms")));
    EXPECT_TRUE(readerShows(QString::fromUtf8(c.termsTitle), QString::fromUtf8(c.termsPhrase)))
        << paragraphs().join(QLatin1Char('|')).toStdString();
    // Only the article of the interface language is read.
    EXPECT_EQ(paragraphs().join(QLatin1Char('\n')).contains(QStringLiteral("By using")),
              QLatin1String(c.locale) == QLatin1String("en"));

    // The privacy link is on the welcome screen, so the reader has to be left before it can be
    // clicked.
    ASSERT_TRUE(h_->click(QStringLiteral("back")));
    ASSERT_TRUE(waitForLocation(QStringLiteral("/welcome")));
    ASSERT_TRUE(h_->waitForShown(QStringLiteral("privacy")));
    ASSERT_TRUE(h_->click(QStringLiteral("privacy")));
    EXPECT_TRUE(readerShows(QString::fromUtf8(c.privacyTitle), QString()));
    // Tears down this round's app before the next startApp. The ASSERT lines above return from the
    // test early and leave this to the fixture.
    h_.reset();
  }
}

TEST_F(Documents, AnOpenDocumentFollowsALanguageChange) {
  startApp();
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("terms"), 20000));
  ASSERT_TRUE(h_->click(QStringLiteral("terms")));
  ASSERT_TRUE(readerShows(QStringLiteral("Terms of service"), QStringLiteral("By using")));
  // Nothing is clicked or navigated after this, so the open reader itself has to react to the
  // change.
  i18n::LocaleController::instance()->setLocale(QStringLiteral("zh-TW"));
  EXPECT_TRUE(readerShows(QStringLiteral("使用者條款"), QStringLiteral("使用本服務即表示")))
      << paragraphs().join(QLatin1Char('|')).toStdString();
  // The controller is reached through a shared instance, so the language is put back for whatever
  // runs next in this process. The check above is an EXPECT, so this line is reached even when it
  // fails.
  i18n::LocaleController::instance()->setLocale(QStringLiteral("en"));
}

TEST_F(Documents, TheAgreementListOpensEachDocument) {
  startApp();
  startAsGuest();
  router().push(QStringLiteral("/agreements"));
  const std::pair<const char*, const char*> rows[] = {
      {"terms", "Terms of service"},
      {"privacy", "Privacy policy"},
      {"membershipAgreement", "Membership terms"},
      {"renewalAgreement", "Auto-renewal terms"},
      {"cancellationAgreement", "Account cancellation terms"},
  };
  // One name serves as both row and route: "terms" gives the row "agreement-terms" and the
  // location "/legal/terms".
  for (const auto& [name, title] : rows) {
    SCOPED_TRACE(name);
    const QString row = QStringLiteral("agreement-") + QLatin1String(name);
    ASSERT_TRUE(h_->waitForShown(row));
    ASSERT_TRUE(h_->click(row));
    ASSERT_TRUE(waitForLocation(QStringLiteral("/legal/") + QLatin1String(name)));
    // The phrase is the same for all five documents, so it is the title that tells them apart.
    EXPECT_TRUE(readerShows(QString::fromUtf8(title), QStringLiteral("By using the service")));
    EXPECT_EQ(h_->text(QStringLiteral("reader-label")), QStringLiteral("Service & privacy"));
    // Going back each time brings the next row within reach.
    ASSERT_TRUE(h_->click(QStringLiteral("back")));
    ASSERT_TRUE(waitForLocation(QStringLiteral("/agreements")));
  }
  EXPECT_FALSE(h_->find(QStringLiteral("agreement-quickStart")));
}

TEST_F(Documents, TheQuickStartGuideFollowsTheRedirect) {
  startApp();
  startAsGuest();
  // This guide has its own route outside /legal. Only the final page is checked, so the redirect
  // shows through its result.
  router().push(QStringLiteral("/business/quickStart"));
  EXPECT_TRUE(readerShows(QStringLiteral("Quick start"), QStringLiteral("Press connect.")))
      << paragraphs().join(QLatin1Char('|')).toStdString();
}

TEST_F(Documents, AFailedLoadShowsItsReasonAndRetries) {
  startApp();
  // Waiting for the welcome screen ensures the app has finished starting before a route is pushed.
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("terms"), 20000));
  // Not a document the service publishes under any name.
  router().push(QStringLiteral("/legal/unknown"));
  ASSERT_TRUE(h_->waitForShown(QStringLiteral("document-error"), 15000));
  // The message property carries the failure's key, not a sentence for the user, so the comparison
  // does not depend on the language.
  EXPECT_EQ(h_->find(QStringLiteral("document-error"))->property("message").toString(),
            QStringLiteral("invalidRequest"));
  ASSERT_TRUE(h_->click(QStringLiteral("document-retry")));
  EXPECT_TRUE(h_->waitForShown(QStringLiteral("document-error"), 15000));
}

}  // namespace
}  // namespace velmora::testing
