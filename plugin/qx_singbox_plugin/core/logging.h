/*
 * Declares the lcCore() logging category for sources that include it.
 */
#pragma once

#include <QLoggingCategory>

namespace velmora::singbox {
Q_DECLARE_LOGGING_CATEGORY(lcCore)
}
