#pragma once

#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tallyport {

// A catalogue table indexed by key. Immutable once built, so it may be read from any thread.
// Where a key repeats inside one table the first row wins.
class StringTable {
public:
    explicit StringTable(std::span<const CatalogueRow> rows);

    const CatalogueRow* find(std::string_view key) const;
    std::size_t size() const { return rows_.size(); }

private:
    std::unordered_map<std::string_view, const CatalogueRow*> rows_;
};

// A table reached through a function, so that each table is built only when a lookup first
// needs it.
using StringTableSource = const StringTable& (*)();

// The lookup behind L::t: the first table in `tables` that holds `key` supplies the row (later
// tables are not reached); its text in `language`, else its Romanian text, else the key. A key
// that no table holds comes back unchanged.
std::string lookupText(std::string_view key, AppLanguage language,
                       std::span<const StringTableSource> tables);

}  // namespace tallyport
