#pragma once

// Graph entries of the service's public documents (agreements, quick start).

#include <QtCore/QString>
#include <memory>

#include "core/util/graph.h"
#include "core/web/public_pages.h"

namespace velmora {

// Closed when the entry is discarded.
extern const Value<std::shared_ptr<PublicPageRepository>> publicPagesRepositoryProvider;
// The interface language tag; gives the current tag once unless the locale layer replaces it
// with one that follows changes.
extern const Stream<QString> publicDocumentLocaleProvider;
// One document per name (publicDocumentNames()); loaded again when the session epoch or the
// interface language changes. Fails with an ApiFailure.
extern const AsyncFamily<PublicDocument, QString> publicDocumentProvider;

}  // namespace velmora
