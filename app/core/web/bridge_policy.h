#pragma once

// Which web pages may talk to the application through the page bridge.

#include <QtCore/QUrl>

#include "core/config/app_config.h"
#include "core/web/public_pages.h"

namespace velmora {

class BridgePolicy {
 public:
  // allowInvitePages: pages of the invitation activity on the asset storage host may use it.
  explicit BridgePolicy(AppConfig config, bool allowInvitePages = false,
                        int securePort = secureWebPort());

  bool trusted(const QUrl& uri) const;

 private:
  AppConfig config_;
  bool allowInvitePages_;
  int securePort_;
};

// The page's own address checks before anything else: https with an authority.
bool activityUriConfigured(const QUrl& uri);

}  // namespace velmora
