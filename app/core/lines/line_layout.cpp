/*
 * Turns the tile layout into its stored name and its localisation keys, and holds the current
 * choice. The controller reads the preferences once, when it is built; after that set() publishes
 * a change first and stores it second. The name is the storage format, so lineLayoutName() and
 * lineLayoutFromName() must stay in step or saved choices are lost.
 */
#include "core/lines/line_layout.h"

#include "core/app_providers.h"
#include "core/storage/preferences.h"

namespace velmora {

QString lineLayoutName(LineLayout layout) {
  switch (layout) {
    case LineLayout::comfortable:
      return QStringLiteral("comfortable");
    case LineLayout::compact:
      return QStringLiteral("compact");
    case LineLayout::cards:
      return QStringLiteral("cards");
  }
  return QStringLiteral("comfortable");
}

QString lineLayoutLabelKey(LineLayout layout) {
  switch (layout) {
    case LineLayout::comfortable:
      return QStringLiteral("lineLayoutComfortable");
    case LineLayout::compact:
      return QStringLiteral("lineLayoutCompact");
    case LineLayout::cards:
      return QStringLiteral("lineLayoutCards");
  }
  return QStringLiteral("lineLayoutComfortable");
}

QString lineLayoutHintKey(LineLayout layout) {
  return lineLayoutLabelKey(layout) + QStringLiteral("Hint");
}

// The match is exact and case-sensitive: "cards" gives cards, while "Cards" falls back to
// comfortable.
LineLayout lineLayoutFromName(const QString& text) {
  for (LineLayout layout : kLineLayouts) {
    if (lineLayoutName(layout) == text) return layout;
  }
  return LineLayout::comfortable;
}

// The base is initialised before prefs_, so prefs is read here before it is moved from.
LineLayoutController::LineLayoutController(std::shared_ptr<Preferences> prefs)
    : StateNotifier<LineLayout>(lineLayoutFromName(
          prefs ? prefs->getString(QString::fromLatin1(kLineLayoutKey)).value_or(QString())
                : QString())),
      prefs_(std::move(prefs)) {}

void LineLayoutController::set(LineLayout layout) {
  if (layout == state()) return;
  setState(layout);
  // Without a store the choice lasts only as long as this controller.
  if (prefs_) prefs_->setString(QString::fromLatin1(kLineLayoutKey), lineLayoutName(layout));
}

const Controller<LineLayoutController> lineLayoutProvider("lineLayoutProvider", [](Ref& ref) {
  return std::make_shared<LineLayoutController>(ref.watch(preferencesProvider));
});

}  // namespace velmora
