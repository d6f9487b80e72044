#pragma once

#include "Tallyport/core/FormatControls.h"
#include "Tallyport/localisation/L.h"

#include <QString>

#include <string>
#include <string_view>

namespace tallyport::ui {

// Our UTF-8 text as Qt's.
inline QString qt(const std::string& text) { return QString::fromStdString(text); }

// A name (a file, a folder, a volume, a profile) as people see it, by the rule the documents
// follow: every hidden character as a mark ("⟨U+202E⟩"), the name isolated from the text around
// it. Bytes that are not UTF-8 become U+FFFD.
inline QString qtName(std::string_view name) { return qt(isolatedName(name)); }

// The catalogue text of `key` on a button: a "&" would otherwise be taken for a shortcut marker.
inline QString buttonLabel(std::string_view key) {
    return qt(L::t(key)).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace tallyport::ui
