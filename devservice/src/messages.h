#pragma once

// The service's own texts in the language of the request: answer messages, the built-in
// notices, generated replies and the fixed words of its pages. Data (line names, plan names,
// addresses, field names) is never translated.

#include <string>
#include <string_view>

#include "http.h"

namespace velmora::devservice {

enum class Lang { En, ZhCn, ZhTw };

// From X-App-Lang: "en", "zh-CN" or "zh-TW" (any case, "_" for "-"). The app sends the bare
// "zh" there and its full locale in X-App-Locale, which then tells the two scripts apart.
// Anything else is English.
Lang requestLang(const HttpRequest& req);

// The value of html's lang attribute.
const char* htmlLangTag(Lang lang);

// `english` in lang. A table entry may hold "{}" for a part the service filled in (a number, a
// field name, a path); that part is carried over unchanged. Texts the table does not know (data
// from a seed file, say) come back as they are.
std::string say(Lang lang, std::string_view english);

}  // namespace velmora::devservice
