#pragma once

// The two platform services the desktop shell drives: the application window and the tray icon.
// The shell's logic sees only these interfaces; the Qt adapters live above the core
// (app/startup), and tests hand in doubles. Every call runs on the application's event loop.

#include <QtCore/QString>
#include <functional>
#include <vector>

#include "core/util/subscription.h"

namespace velmora {

enum class DesktopWindowEvent { close };

class DesktopWindowService {
 public:
  virtual ~DesktopWindowService() = default;
  virtual void initialize() = 0;
  // Calls ready once, when the window can be shown (at once when it already can).
  virtual void waitUntilReadyToShow(std::function<void()> ready) = 0;
  virtual void setResizable(bool resizable) = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  // On: the window's close button raises DesktopWindowEvent::close instead of closing.
  virtual void setPreventClose(bool prevent) = 0;
  // Closes the window for good, which ends the application.
  virtual void destroy() = 0;
  virtual Subscription listen(std::function<void(DesktopWindowEvent)> listener) = 0;
};

enum class DesktopTrayEventKind { leftDown, leftUp, rightDown, rightUp, menuItem };

struct DesktopTrayEvent {
  DesktopTrayEventKind kind = DesktopTrayEventKind::leftDown;
  QString key;  // the chosen menu item's key (menuItem only)
};

// One entry of the tray's context menu; a separator has no key and no label.
struct DesktopTrayMenuItem {
  QString key;
  QString label;
  bool separator = false;
  bool operator==(const DesktopTrayMenuItem&) const = default;
};

// Operations throw (std::exception) when the platform refuses them.
class DesktopTrayService {
 public:
  virtual ~DesktopTrayService() = default;
  // Whether this system shows tray icons at all.
  virtual bool available() const = 0;
  // asset: a path under the application's assets, e.g. "assets/desktop/tray_icon.ico".
  virtual void setIcon(const QString& asset) = 0;
  virtual void setToolTip(const QString& text) = 0;
  virtual void setContextMenu(const std::vector<DesktopTrayMenuItem>& items) = 0;
  virtual void popUpContextMenu() = 0;
  virtual void destroy() = 0;
  virtual Subscription listen(std::function<void(const DesktopTrayEvent&)> listener) = 0;
};

// Where no window or tray is driven (tests of other screens, screenshots): every call does
// nothing. The tray reports itself missing unless made with `available` (screens that only ask
// whether there is one).
class InertWindowService final : public DesktopWindowService {
 public:
  void initialize() override {}
  void waitUntilReadyToShow(std::function<void()>) override {}
  void setResizable(bool) override {}
  void show() override {}
  void focus() override {}
  void hide() override {}
  void setPreventClose(bool) override {}
  void destroy() override {}
  Subscription listen(std::function<void(DesktopWindowEvent)>) override { return {}; }
};

class InertTrayService final : public DesktopTrayService {
 public:
  explicit InertTrayService(bool available = false) : available_(available) {}
  bool available() const override { return available_; }
  void setIcon(const QString&) override {}
  void setToolTip(const QString&) override {}
  void setContextMenu(const std::vector<DesktopTrayMenuItem>&) override {}
  void popUpContextMenu() override {}
  void destroy() override {}
  Subscription listen(std::function<void(const DesktopTrayEvent&)>) override { return {}; }

 private:
  bool available_;
};

}  // namespace velmora
