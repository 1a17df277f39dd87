#pragma once

// How the lines screen lays out its tiles; one choice for all accounts, kept across launches.

#include <QtCore/QString>
#include <array>
#include <memory>

#include "core/util/graph.h"

namespace velmora {

class Preferences;

enum class LineLayout { comfortable, compact, cards };

inline constexpr std::array<LineLayout, 3> kLineLayouts = {LineLayout::comfortable,
                                                           LineLayout::compact, LineLayout::cards};
inline constexpr const char* kLineLayoutKey = "lines.layout";

QString lineLayoutName(LineLayout layout);
// "lineLayoutComfortable", "lineLayoutCompact", "lineLayoutCards".
QString lineLayoutLabelKey(LineLayout layout);
// The label key followed by "Hint".
QString lineLayoutHintKey(LineLayout layout);
// The layout whose name equals text; else comfortable.
LineLayout lineLayoutFromName(const QString& text);

class LineLayoutController : public StateNotifier<LineLayout> {
 public:
  explicit LineLayoutController(std::shared_ptr<Preferences> prefs);
  // A different layout is published and stored under "lines.layout".
  void set(LineLayout layout);

 private:
  std::shared_ptr<Preferences> prefs_;
};

extern const Controller<LineLayoutController> lineLayoutProvider;

}  // namespace velmora
