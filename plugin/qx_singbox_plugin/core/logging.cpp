/*
 * Defines the Qt logging category "velmora.core", reached through lcCore().
 */
#include "qx_singbox_plugin/core/logging.h"

namespace velmora::singbox {
Q_LOGGING_CATEGORY(lcCore, "velmora.core")
}
