#pragma once

#include "Tallyport/localisation/L.h"

#include <QString>

#include <string>
#include <string_view>

namespace tallyport::ui {

// Our UTF-8 text as Qt's.
inline QString qt(const std::string& text) { return QString::fromStdString(text); }

// The catalogue text of `key` on a button: a "&" would otherwise be taken for a shortcut marker.
inline QString buttonLabel(std::string_view key) {
    return qt(L::t(key)).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace tallyport::ui
