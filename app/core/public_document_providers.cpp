/*
 * Loads the service's public documents by name through the dependency graph. The document entry
 * gathers the language tag, API client, page repository, configuration and device id, then hands
 * them to a coroutine that makes sure an origin is active, builds the page address and loads it.
 * The values it watches decide when a document is loaded again; those it merely reads do not.
 */
#include "core/public_document_providers.h"

#include <velmora/build_settings.h>

#include "core/app_providers.h"
#include "core/session_providers.h"

namespace velmora {

const Value<std::shared_ptr<PublicPageRepository>> publicPagesRepositoryProvider(
    "publicPagesRepositoryProvider", [](Ref& ref) {
      PublicPageRepository::Options o;
      o.clock = ref.read(clockProvider);
      o.platform = QString::fromUtf8(build::kPlatformName);
      auto repository = std::make_shared<PublicPageRepository>(std::move(o));
      ref.onDispose([repository] { repository->close(); });
      return repository;
    });

const Stream<QString> publicDocumentLocaleProvider("publicDocumentLocaleProvider",
                                                   [](Ref& ref, Emitter<QString> sink) {
                                                     sink(ref.read(languageTagProvider)());
                                                   });

const AsyncFamily<PublicDocument, QString> publicDocumentProvider(
    "publicDocumentProvider", [](Ref& ref, const QString& name) -> QCoro::Task<PublicDocument> {
      ref.watch(sessionEpochProvider);
      const auto streamed = ref.watch(publicDocumentLocaleProvider);
      // Until the stream has delivered its first value, the tag is taken straight from the
      // language provider, so loading need not wait.
      const QString tag = streamed.hasData() ? *streamed.data : ref.read(languageTagProvider)();
      auto api = ref.watch(apiProvider);
      auto repository = ref.watch(publicPagesRepositoryProvider);
      const AppConfig config = ref.read(configProvider);
      const QString deviceId = ref.read(deviceIdProvider);
      // The inputs are parameters, not captures: parameters are copied into the coroutine frame,
      // while captures would die with this temporary lambda at the first suspension.
      return [](std::shared_ptr<ApiClient> api, std::shared_ptr<PublicPageRepository> repository,
                AppConfig config, QString deviceId, QString name,
                QString tag) -> QCoro::Task<PublicDocument> {
        if (!api->activeOrigin()) {
          try {
            co_await api->initialize();
          } catch (const ApiFailure&) {
            // No origin answered: reported below as the network being unavailable.
          }
        }
        // Asked again because initialize() may have set it; still having none ends the load,
        // whether or not initialize() threw.
        const auto origin = api->activeOrigin();
        if (!origin) throw failures::networkUnavailable();
        const QUrl uri = publicPageUri(*origin, name, config.appKey, repository->securePort());
        auto document = co_await repository->load(uri, config, deviceId, tag);
        co_return document;
      }(std::move(api), std::move(repository), config, deviceId, name, tag);
    });

}  // namespace velmora
