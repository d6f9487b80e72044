/*
 * Indexes catalogue rows by key and resolves a key across several tables. The index holds views
 * and pointers into the rows, so these must outlive the table.
 */
#include "Tallyport/localisation/StringTable.h"

namespace tallyport {

StringTable::StringTable(std::span<const CatalogueRow> rows) {
    rows_.reserve(rows.size());
    // emplace leaves an existing entry untouched, which is what makes the first row of a repeated
    // key win.
    for (const CatalogueRow& row : rows) rows_.emplace(row.key, &row);
}

const CatalogueRow* StringTable::find(std::string_view key) const {
    const auto found = rows_.find(key);
    return found == rows_.end() ? nullptr : found->second;
}

std::string lookupText(std::string_view key, AppLanguage language,
                       std::span<const StringTableSource> tables) {
    const CatalogueRow* row = nullptr;
    for (const StringTableSource source : tables) {
        row = source().find(key);
        if (row) break;
    }
    if (!row) return std::string(key);
    // Relies on AppLanguage's order matching the texts: ro 0, en 1, es 2.
    const std::string_view wanted = row->texts[static_cast<std::size_t>(language)];
    if (!wanted.empty()) return std::string(wanted);
    const std::string_view romanian = row->texts[static_cast<std::size_t>(AppLanguage::ro)];
    if (!romanian.empty()) return std::string(romanian);
    return std::string(key);
}

}  // namespace tallyport
