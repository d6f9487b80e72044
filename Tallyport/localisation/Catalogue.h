#pragma once

#include <array>
#include <span>
#include <string_view>

namespace tallyport {

// One row of the built-in string catalogue: a dotted key and its texts indexed by AppLanguage
// (ro, en, es). An empty text means the row has none for that language.
struct CatalogueRow {
    std::string_view key;
    std::array<std::string_view, 3> texts;
};

// The three built-in tables, in lookup order. Their rows are generated at build time from
// Tallyport/localisation/catalogue/*.tsv; the order of rows carries no meaning.
std::span<const CatalogueRow> mainCatalogue();
std::span<const CatalogueRow> extraCatalogue();
std::span<const CatalogueRow> routeCatalogue();

}  // namespace tallyport
