// The string catalogue checked as data: the three tables together, every row complete and
// consistent, every enumeration-keyed family complete, and a sample of rows byte for byte.
#include "Tallyport/localisation/AppTheme.h"
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/core/Outcomes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {
namespace {

struct NamedTable {
    const char* name;
    std::span<const CatalogueRow> rows;
};

std::vector<NamedTable> allTables() {
    return {{"main", mainCatalogue()}, {"extra", extraCatalogue()}, {"route", routeCatalogue()}};
}

const CatalogueRow* findRow(std::string_view key) {
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            if (row.key == key) return &row;
        }
    }
    return nullptr;
}

// The placeholders of a text, split into those taken in order ("%@", "%d", kept in sentence
// order) and those taken by position ("%2$@", compared as a set because a translation may
// move them). "%%" is a literal percent; any other "%" is reported as stray.
struct Placeholders {
    std::vector<std::string> sequential;
    std::multiset<std::string> positional;
    std::vector<std::string> stray;
    bool operator==(const Placeholders&) const = default;
};

Placeholders placeholdersOf(std::string_view text) {
    Placeholders found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const std::string_view rest = text.substr(i + 1);
        if (rest.starts_with("%")) {
            ++i;
        } else if (rest.starts_with("@") || rest.starts_with("d")) {
            found.sequential.emplace_back(text.substr(i, 2));
            ++i;
        } else if (rest.size() >= 3 && rest[0] >= '1' && rest[0] <= '9' && rest[1] == '$' &&
                   rest[2] == '@') {
            found.positional.emplace(text.substr(i, 4));
            i += 3;
        } else {
            found.stray.emplace_back(text.substr(i, 2));
        }
    }
    return found;
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        if (c >= 0x80) {
            if ((c & 0xE0) == 0xC0) extra = 1;
            else if ((c & 0xF0) == 0xE0) extra = 2;
            else if ((c & 0xF8) == 0xF0) extra = 3;
            else return false;
        }
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}

TEST(Catalogue, KeysAreUniqueAcrossAllThreeTables) {
    std::map<std::string_view, std::string> seenIn;
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            const auto [it, inserted] = seenIn.emplace(row.key, table.name);
            EXPECT_TRUE(inserted) << row.key << " is in both " << it->second << " and " << table.name;
        }
    }
}

TEST(Catalogue, TablesHoldEveryRowTheyAreDeliveredWith) {
    // Guards against rows lost from the data files: 162 + 2 (the seventh help step), 111 + 3 + 6
    // (the six menu titles of the application's File and Help menus) + 3 (the metadata incident
    // of a cancel-stopped extraction) and 162 + 6 (three more
    // preflight codes, each with its title, cause and action); main + 5: the update check without a
    // release key and four transport failures of the download; then + 7, + 4 and + 20 for what the
    // window refuses (the queue's end, the overwrite question, the eject, the stop question, an
    // offline destination, a profile's missing path, a refused start and the queue's cards); + 1
    // with why a gone destination's documents cannot open; one more preflight code (two destinations
    // on one disk) adds its title to the second and its cause and action to the third; + 5 to the
    // third for names a destination cannot hold (a refused start's cause, a title, two causes, an
    // action); + 4 to the first for the history's clearing, the keyring an uninstall could not
    // clear and a download's cancel and deadline; + 2 to the second for a file or folder the
    // desktop could not open; + 6 to the third for a start prepared off the window's thread (three
    // statuses, two refusals) and a volume that does not answer; + 3 to the first for what the
    // job driver says of the card's eject (ejected, its client silent, its outcome unknown);
    // main - 9 + 3 + 5: the never-shown rows of moving the application gone, an uninstall refused
    // for a transfer and one whose package stayed, and the flush texts of Linux's calls; + 1 to
    // the second for the metadata clips a cancel left untried; + 2 to the third for a result in
    // one copy and the card a queue's route shows; + 3 to the third for files the card could not
    // read, told about the card, and + 1 for a card's critical marker; + 3 to the third for a
    // destination whose disk stopped answering, told at the result; + 8 to the third for documents
    // missing or incomplete and the advice that sends the crew to no CSV when there is none whole;
    // + 3 to the second for the metadata line's counts of sidecars not written and clips left out
    // of the Resolve CSV, and the extractor's own error; + 3 to the third for a destination's
    // missing documents, + 1 to the second for what a result missing one means, + 1 to the third
    // for a start refused by a disk that did not answer; + 6 to the first for the footer's counts
    // of sources and destinations, each in its number; + 1 to the third for a disk that does not
    // answer mid-job; + 5 to the third for that disk as an incident of the transfer, and for a card
    // that does not answer before a start; + 1 to the second for the counts of a job folder's
    // result line, + 3 to the third for documents missing where no copy was confirmed, + 3 to the
    // third for a destination that does not answer before a start; + 6 to the second for the job
    // driver's own lines (a cancel asked for, one before the start, two destinations that are one
    // folder, no free folder name, another source's folder, the space a destination lacks); + 4 to
    // the second for the words of a destination given up on its result line and the documents that
    // line names missing or incomplete; + 1 to the second for a route path being checked; + 1 to
    // the first for a queued card that never started, in the history; + 7 to the third for a
    // destination still holding a job's writes (its incident and its line), the states a drive
    // reads in after a job, and why Start is blocked; + 2 to the third for a figure being checked
    // and a start that waits for an offline drive.
    EXPECT_EQ(mainCatalogue().size(), 189u);
    EXPECT_EQ(extraCatalogue().size(), 148u);
    EXPECT_EQ(routeCatalogue().size(), 243u);
}

TEST(Catalogue, EveryRowHasThreeWellFormedTexts) {
    // Romanian is written with the comma-below letters; the cedilla forms are a typing slip.
    const std::vector<std::string_view> cedillas{"\u015F", "\u0163", "\u015E", "\u0162"};
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            SCOPED_TRACE(std::string(table.name) + " " + std::string(row.key));
            bool dottedKey = row.key.find('.') != std::string_view::npos && row.key.front() != '.' &&
                             row.key.back() != '.' && row.key.find("..") == std::string_view::npos &&
                             row.key.find_first_of(" \t\n") == std::string_view::npos;
            EXPECT_TRUE(dottedKey);
            for (const AppLanguage language : allAppLanguages()) {
                const std::string_view text = row.texts[static_cast<std::size_t>(language)];
                EXPECT_FALSE(text.empty()) << rawValue(language);
                EXPECT_TRUE(isValidUtf8(text)) << rawValue(language);
                EXPECT_EQ(text.find('\t'), std::string_view::npos) << rawValue(language);
            }
            for (const std::string_view cedilla : cedillas) {
                EXPECT_EQ(row.texts[0].find(cedilla), std::string_view::npos);
            }
        }
    }
}

TEST(Catalogue, EveryLanguageOfARowCarriesTheSamePlaceholders) {
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            SCOPED_TRACE(std::string(table.name) + " " + std::string(row.key));
            const Placeholders romanian = placeholdersOf(row.texts[0]);
            EXPECT_TRUE(romanian.stray.empty());
            EXPECT_EQ(placeholdersOf(row.texts[1]), romanian) << row.texts[1];
            EXPECT_EQ(placeholdersOf(row.texts[2]), romanian) << row.texts[2];
        }
    }
}

TEST(Catalogue, PlaceholdersMatchWhatCallersPass) {
    // Keys whose callers format them, with the arguments they pass, in order.
    const std::map<std::string, std::vector<std::string>> expected{
        {"footer.summary", {"%d", "%d"}},
        {"footer.sources.one", {"%d"}},
        {"footer.sources.many", {"%d"}},
        {"footer.sources.manyOf", {"%d"}},
        {"footer.destinations.one", {"%d"}},
        {"footer.destinations.many", {"%d"}},
        {"footer.destinations.manyOf", {"%d"}},
        {"incident.documents.causeMissing", {"%@"}},
        {"incident.documents.causeBoth", {"%@", "%@"}},
        {"fig.notAnswering", {"%@"}},
        {"incident.notAnswering.title", {"%@"}},
        {"incident.notAnswering.cause", {"%@"}},
        {"incident.sourceSilent.title", {"%@"}},
        {"incident.sourceSilent.cause", {"%@"}},
        {"incident.refused.diskNotAnswering", {"%@"}},
        {"update.available.body", {"%@", "%@"}},
        {"update.upToDate.body", {"%@"}},
        {"update.installFailed.body", {"%@"}},
        {"uninstall.packageKept.body", {"%@"}},
        {"permission.message", {"%@"}},
        {"volume.newCard.message", {"%@"}},
        {"metadata.summaryLine", {"%d", "%d", "%d", "%d", "%d"}},
        {"metadata.summaryNotTried", {"%d"}},
        {"metadata.progress", {"%@"}},
        {"monitor.confirmed", {"%d", "%@"}},
        {"monitor.failedFiles", {"%d"}},
        {"result.fig.files", {"%d", "%d"}},
        {"result.fig.read", {"%@"}},
        {"diag.correlation", {"%@", "%@"}},
        {"card.clips", {"%d"}},
        {"card.warn.zeroBytes", {"%@"}},
        {"card.warn.subfolder", {"%@", "%@"}},
        {"incident.failing.title", {"%@", "%@"}},
        {"incident.unconfirmed.title", {"%@", "%@"}},
        {"incident.recovered.title", {"%@", "%@"}},
        {"incident.disconnected.title", {"%@"}},
        {"incident.cancelled.title", {"%@"}},
        {"incident.card.title", {"%@"}},
        {"incident.card.cause", {"%@"}},
        {"incident.space.title", {"%@"}},
        {"incident.space.cause", {"%@"}},
        {"incident.unknown.title", {"%@"}},
        {"incident.resume.cause", {"%@"}},
        {"incident.meta.helper.cause", {"%@"}},
        {"incident.meta.where.title", {"%@"}},
        {"queue.titleCount", {"%d"}},
        {"role.sourceN", {"%d"}},
        {"role.copyN", {"%d"}},
        {"prep.freeShort", {"%@"}},
        {"incidents.blocked", {"%d"}},
        {"incidents.readyWarnings", {"%d"}},
        {"incidents.count", {"%d"}},
        {"node.rates", {"%@", "%@"}},
        {"node.eta", {"%@"}},
        {"fig.usedOf", {"%@", "%@"}},
        {"fig.ofVolume", {"%@"}},
        {"fig.duration", {"%@"}},
    };
    for (const auto& [key, placeholders] : expected) {
        const CatalogueRow* row = findRow(key);
        ASSERT_NE(row, nullptr) << key;
        EXPECT_EQ(placeholdersOf(row->texts[0]).sequential, placeholders) << key;
    }
    const CatalogueRow* space = findRow("space.message");
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(placeholdersOf(space->texts[0]).positional,
              (std::multiset<std::string>{"%1$@", "%2$@", "%3$@", "%4$@"}));
    // Rows without arguments must not carry a placeholder the caller would leave showing.
    for (const char* key : {"update.error.body", "metadata.helperMissing", "duplicate.message",
                            "card.warn.empty", "card.warn.large", "incident.meta.where.cause"}) {
        const CatalogueRow* row = findRow(key);
        ASSERT_NE(row, nullptr) << key;
        EXPECT_EQ(placeholdersOf(row->texts[0]), Placeholders{}) << key;
    }
}

TEST(Catalogue, EveryEnumerationKeyedFamilyIsComplete) {
    struct Family {
        std::string prefix;
        std::vector<std::string> cases;
    };
    const std::vector<std::string> preflightCodes{
        "noSources", "noDestinations", "sourceMissing", "destinationMissing",
        "destinationNotWritable", "destinationNotDirectory", "destinationInsideSource",
        "sourceInsideDestination", "sameAsSource", "duplicateDestination", "nestedDestinations",
        "sameVolumeAsSource", "sourceNameCollision", "symlinkSource", "duplicateSource",
        "nestedSources", "sourceNotFileOrFolder", "sameVolumeAsDestination"};
    std::vector<std::string> phases, depths, outcomes, destOutcomes, themes;
    for (const TransferPhase phase : allTransferPhases()) phases.emplace_back(rawValue(phase));
    for (const VerificationDepth depth : {VerificationDepth::sizeOnly, VerificationDepth::streamChecksum,
                                          VerificationDepth::readBack}) {
        depths.emplace_back(rawValue(depth));
    }
    for (const TransferOutcome outcome :
         {TransferOutcome::success, TransferOutcome::successWithWarnings, TransferOutcome::partialFailure,
          TransferOutcome::failure, TransferOutcome::cancelled}) {
        outcomes.emplace_back(rawValue(outcome));
        EXPECT_NE(findRow(labelKey(outcome)), nullptr) << labelKey(outcome);
    }
    for (const DestinationOutcome outcome : {DestinationOutcome::verified, DestinationOutcome::verifiedWithWarnings,
                                             DestinationOutcome::failed, DestinationOutcome::cancelled}) {
        destOutcomes.emplace_back(rawValue(outcome));
    }
    for (const AppTheme theme : allAppThemes()) {
        themes.emplace_back(rawValue(theme));
        EXPECT_NE(findRow(labelKey(theme)), nullptr) << labelKey(theme);
    }
    const std::vector<Family> families{
        // Verification models are keyed by case name, not by the stored raw value ("marime").
        {"verif.", {"xxhash64", "md5", "sha1", "sha256", "sha512", "sizeOnly"}},
        {"phase.", phases},
        {"depth.", depths},
        {"depth.short.", depths},
        {"outcome.", outcomes},
        {"outcomeHelp.", outcomes},
        {"destOutcome.", destOutcomes},
        {"theme.", themes},
        {"preflight.", preflightCodes},
        {"incident.cause.", preflightCodes},
        {"incident.action.", preflightCodes},
        {"device.", {"cfexpress", "sdCard", "memoryCard", "ssd", "hdd", "usbStick", "internalVolume",
                     "folder", "externalDevice"}},
        {"conn.", {"usb", "thunderbolt", "sdReader", "sata", "internal", "virtual", "network"}},
        {"why.", {"folder", "internal", "network", "virtual", "sdReader", "cameraCardModelCF",
                  "cameraCardModelSD", "cameraCard", "usbRemovable", "solidState", "rotational",
                  "nameHintHDD", "nameHintSSD", "nameHintCard", "unknown"}},
        {"io.preset.", {"eco", "standard", "high", "extreme"}},
        {"settingsTab.", {"general", "verification", "reports", "performance", "cloud", "account",
                          "diagnostics"}},
        {"severity.", {"blocking", "warning", "info", "ok"}},
        {"badge.", {"online", "offline", "reading", "writing", "warning"}},
    };
    for (const Family& family : families) {
        for (const std::string& name : family.cases) {
            EXPECT_NE(findRow(family.prefix + name), nullptr) << family.prefix + name;
        }
    }
    for (int step = 1; step <= 7; ++step) {
        for (const char* part : {".title", ".body"}) {
            const std::string key = "help.step" + std::to_string(step) + part;
            EXPECT_NE(findRow(key), nullptr) << key;
        }
    }
}

TEST(Catalogue, IncidentFamiliesHaveTheirTitleCauseAndAction) {
    const std::map<std::string, std::vector<std::string>> families{
        {"incident.card.", {"title", "cause", "action"}},
        {"incident.space.", {"title", "cause", "action"}},
        {"incident.sizeOnly.", {"title", "cause", "action"}},
        {"incident.unknown.", {"title", "cause"}},
        {"incident.resume.", {"title", "cause"}},
        {"incident.disconnected.", {"title", "cause", "action"}},
        {"incident.failing.", {"title", "cause", "action"}},
        {"incident.unconfirmed.", {"title", "cause", "action"}},
        {"incident.recovered.", {"title", "cause", "action"}},
        {"incident.cancelled.", {"title", "cause", "action"}},
        {"incident.meta.helper.", {"title", "cause", "action"}},
        {"incident.meta.failed.", {"title", "cause", "action"}},
        {"incident.meta.stopped.", {"title", "cause", "action"}},
        {"incident.meta.partial.", {"title", "cause", "noExiftool", "action"}},
        {"incident.meta.unverified.", {"title", "cause", "action"}},
        {"incident.meta.foreign.", {"title", "cause", "action"}},
        {"incident.meta.csvdup.", {"title", "cause", "action"}},
        {"incident.meta.sidecarError.", {"title", "cause", "action"}},
        {"incident.meta.kept.", {"title", "cause", "action"}},
        {"incident.meta.where.", {"title", "cause", "causeCsv", "action"}},
    };
    for (const auto& [prefix, parts] : families) {
        for (const std::string& part : parts) {
            EXPECT_NE(findRow(prefix + part), nullptr) << prefix + part;
        }
    }
}

struct QuotedRow {
    const char* key;
    const char* ro;
    const char* en;
    const char* es;
};

// Rows whose texts are given word for word, sampled across the families: typographic quotes
// next to straight ones, dashes, ellipses, middle dots, line breaks, positional
// placeholders and rows written without diacritics.
const QuotedRow kQuotedRows[] = {
    {"space.message",
     "Pe „%1$@\" mai sunt %3$@ liberi, dar transferul are nevoie de %2$@ și de o marjă de siguranță de %4$@ lăsată "
     "liberă. Eliberează spațiu sau alege altă destinație.",
     "“%1$@\" has %3$@ free, but the transfer needs %2$@ and a safety margin of %4$@ left free. Free up space or pick "
     "another destination.",
     "En «%1$@» quedan %3$@ libres, pero la transferencia necesita %2$@ y un margen de seguridad de %4$@ que queda "
     "libre. Libera espacio o elige otro destino."},
    {"footer.summary",
     "%d surse -> %d destinatie(i)",
     "%d sources -> %d destination(s)",
     "%d orígenes -> %d destino(s)"},
    {"footer.paused",
     "Pauza — apasa Continua pentru a relua",
     "Paused — press Resume to continue",
     "En pausa — pulsa Continuar para seguir"},
    {"activation.copy",
     "Copiaza",
     "Copy",
     "Copiar"},
    {"footer.recovered",
     "recuperate la reîncercare",
     "recovered on retry",
     "recuperados al reintentar"},
    {"settings.productionTitle",
     "PRODUCȚIE & RAPOARTE",
     "PRODUCTION & REPORTS",
     "PRODUCCIÓN E INFORMES"},
    {"verif.xxhash64",
     "xxHash64 (recomandat — cel mai rapid)",
     "xxHash64 (recommended — fastest)",
     "xxHash64 (recomendado — el más rápido)"},
    {"verif.sizeOnly",
     "Doar dimensiune (rapid, mai putin sigur)",
     "Size only (fast, less safe)",
     "Solo tamaño (rápido, menos seguro)"},
    {"uninstall.button",
     "Dezinstalează complet aplicația…",
     "Uninstall the app completely…",
     "Desinstalar la aplicación por completo…"},
    {"update.available.body",
     "Versiunea %@ este disponibila (ai %@).",
     "Version %@ is available (you have %@).",
     "La versión %@ está disponible (tienes %@)."},
    {"queue.title",
     "COADĂ CARDURI",
     "CARD QUEUE",
     "COLA DE TARJETAS"},
    {"io.preset.high",
     "Performanta Inalta",
     "High Performance",
     "Alto Rendimiento"},
    {"metadata.summaryLine",
     "Metadate: %d citite complet · %d parțiale · %d fără metadate · %d eșuate · %d neextrase (copie neverificată)",
     "Metadata: %d read in full · %d partial · %d without metadata · %d failed · %d not extracted (copy unverified)",
     "Metadatos: %d leídos por completo · %d parciales · %d sin metadatos · %d fallidos · %d sin extraer (copia no verificada)"},
    {"metadata.helperMissing",
     "Extragerea metadatelor nu e disponibilă: componenta KIVO Metadata lipsește din aplicație. Copierea continuă fără ea.",
     "Metadata extraction is unavailable: the KIVO Metadata component is missing from the app. Copying continues without it.",
     "La extracción de metadatos no está disponible: falta el componente KIVO Metadata en la aplicación. La copia continúa sin ella."},
    {"depth.streamChecksum",
     "Checksum în flux: sursa și fiecare copie, calculate din aceleași date la scriere",
     "In-stream checksum: source and each copy, computed from the same data while writing",
     "Suma de verificación en flujo: la del origen y la de cada copia, calculadas de los mismos datos al escribir"},
    {"outcomeHelp.partialFailure",
     "Cel puțin o destinație are fișiere neconfirmate. Nu formata cardul. Destinațiile marcate verificat sunt sigure.",
     "At least one destination has unconfirmed files. Do not format the card. Destinations marked verified are safe.",
     "Al menos un destino tiene archivos sin confirmar. No formatees la tarjeta. Los destinos marcados como verificados son seguros."},
    {"destOutcome.failed",
     "Neconfirmat",
     "Not confirmed",
     "No confirmado"},
    {"preflight.sourceMissing",
     "Sursa nu mai există (card scos?).",
     "The source no longer exists (card removed?).",
     "El origen ya no existe (¿tarjeta extraída?)."},
    {"preflight.blockedStatus",
     "Pornire blocată de preflight — vezi avertismentele.",
     "Start blocked by preflight — see the warnings.",
     "Inicio bloqueado por la comprobación previa — mira los avisos."},
    {"theme.dark",
     "Întunecat",
     "Dark",
     "Oscuro"},
    {"phase.copying",
     "Copiere și verificare",
     "Copying and verifying",
     "Copiando y verificando"},
    {"node.rates",
     "citire %@/s · scriere %@/s",
     "read %@/s · write %@/s",
     "lectura %@/s · escritura %@/s"},
    {"card.warn.subfolder",
     "%@ pare a fi un SUBFOLDER al cardului %@ — copiat singur, pierzi metadatele cardului.",
     "%@ looks like a SUBFOLDER of card %@ — copied alone, the card's metadata is lost.",
     "%@ parece una SUBCARPETA de la tarjeta %@ — copiada sola, se pierden los metadatos de la tarjeta."},
    {"diag.correlation",
     "ID job %@ · sesiune %@ (pentru suport)",
     "Job ID %@ · session %@ (for support)",
     "ID de trabajo %@ · sesión %@ (para soporte)"},
    {"incident.resume.cause",
     "%@ — la reluare, fișierele existente se recitesc și se compară cu sursa, nu se presupun corecte.",
     "%@ — when resuming, existing files are re-read and compared with the source, never assumed correct.",
     "%@ — al reanudar, los archivos existentes se releen y se comparan con el origen, nunca se dan por buenos."},
    {"incident.failing.title",
     "%@: %@ fișier(e) neconfirmate",
     "%@: %@ file(s) not confirmed",
     "%@: %@ archivo(s) sin confirmar"},
    {"screen.prepare.sub",
     "O singură citire a sursei, verificată pentru fiecare copie.",
     "The source is read once and verified for every copy.",
     "El origen se lee una vez y se verifica para cada copia."},
};

TEST(Catalogue, QuotedRowsAreCopiedByteForByte) {
    for (const QuotedRow& quoted : kQuotedRows) {
        const CatalogueRow* row = findRow(quoted.key);
        ASSERT_NE(row, nullptr) << quoted.key;
        EXPECT_EQ(row->texts[0], std::string_view(quoted.ro)) << quoted.key;
        EXPECT_EQ(row->texts[1], std::string_view(quoted.en)) << quoted.key;
        EXPECT_EQ(row->texts[2], std::string_view(quoted.es)) << quoted.key;
    }
}

// Texts of a row that must read exactly so, per language; a null text leaves that language
// to the translators.
struct PinnedRow {
    const char* key;
    const char* ro;
    const char* en;
    const char* es;
};

void expectPinned(std::span<const PinnedRow> pinned) {
    for (const PinnedRow& expected : pinned) {
        const CatalogueRow* row = findRow(expected.key);
        ASSERT_NE(row, nullptr) << expected.key;
        const char* texts[] = {expected.ro, expected.en, expected.es};
        for (std::size_t language = 0; language < 3; ++language) {
            if (texts[language] == nullptr) continue;
            EXPECT_EQ(row->texts[language], std::string_view(texts[language]))
                << expected.key << " [" << language << "]";
        }
    }
}

// The device, connection and reason rows carry the English labels the media classifier names
// its verdicts by; where a label was reworded, its Romanian and Spanish follow it.
const PinnedRow kClassifierLabels[] = {
    {"device.cfexpress", "Card CFexpress", "CFexpress card", "Tarjeta CFexpress"},
    {"device.sdCard", "Card SD", "SD card", "Tarjeta SD"},
    {"device.memoryCard", nullptr, "Memory card", nullptr},
    {"device.ssd", "SSD extern", "External SSD", "SSD externo"},
    {"device.hdd", "HDD extern / RAID", "External HDD / RAID", "HDD externo / RAID"},
    {"device.usbStick", "Stick USB", "USB flash drive", "Memoria USB"},
    {"device.internalVolume", "Volum intern", "Internal volume", "Volumen interno"},
    {"device.folder", "Folder ales manual", "Manually chosen folder", "Carpeta elegida manualmente"},
    {"device.externalDevice", nullptr, "External device", nullptr},
    {"conn.usb", "USB", "USB", "USB"},
    {"conn.thunderbolt", "Thunderbolt / PCIe", "Thunderbolt / PCIe", "Thunderbolt / PCIe"},
    {"conn.sdReader", nullptr, "SD reader", nullptr},
    {"conn.sata", nullptr, "SATA", nullptr},
    {"conn.internal", "intern", "internal", "interno"},
    {"conn.virtual", "virtual / imagine de disc", "virtual / disk image", "virtual / imagen de disco"},
    {"conn.network", "rețea", "network", "red"},
    {"why.folder", "cale aleasă, nu rădăcina unui volum", "chosen path, not a volume root",
     "ruta elegida, no la raíz de un volumen"},
    {"why.internal", "stocarea internă a acestui computer", "this computer's internal storage",
     "almacenamiento interno de este ordenador"},
    {"why.network", nullptr, "network volume", nullptr},
    {"why.virtual", nullptr, "virtual volume or disk image", nullptr},
    {"why.sdReader", "cititorul SD al acestui computer", "this computer's SD reader", "lector SD de este ordenador"},
    {"why.cameraCardModelCF", nullptr, "camera structure; the reader reports CFexpress", nullptr},
    {"why.cameraCardModelSD", nullptr, "camera structure; the reader reports SD", nullptr},
    {"why.cameraCard", nullptr, "camera structure on removable media; card type not reported", nullptr},
    {"why.usbRemovable", nullptr, "removable media on USB", nullptr},
    {"why.solidState", nullptr, "the system reports solid-state media", nullptr},
    {"why.rotational", nullptr, "the system reports rotational media", nullptr},
    {"why.nameHintHDD", nullptr, "hint from the name (media type not reported)", nullptr},
    {"why.nameHintSSD", nullptr, "hint from the name (media type not reported)", nullptr},
    {"why.nameHintCard", nullptr, "hint from the name, on removable media", nullptr},
    {"why.unknown", nullptr, "the system does not report the type", nullptr},
};

TEST(Catalogue, DeviceConnectionAndReasonRowsReadAsTheClassifierNamesThem) {
    expectPinned(kClassifierLabels);
}

// Labels the history window and the report share, and a few words the review settled.
const PinnedRow kSettledWords[] = {
    {"history.failed", "Neconfirmate: ", "Not confirmed: ", "Sin confirmar: "},
    {"history.empty", nullptr, "No transfers yet.", nullptr},
    {"history.openSource", nullptr, "Open the source folder", nullptr},
    {"severity.info", "Informație", nullptr, nullptr},
    {"update.error.title", nullptr, nullptr, "No se pudieron buscar actualizaciones"},
    // The history row joins label and value with nothing between them.
    {"history.source", "Sursa: ", "Source: ", "Origen: "},
    {"history.destination", "Destinatie: ", "Destination: ", "Destino: "},
    // The menu adds the ellipsis of a command that asks for more.
    {"profiles.save", "Salveaza profil", "Save profile", "Guardar perfil"},
    {"menu.checkForUpdates", "Caută actualizări…", "Check for Updates…", "Buscar actualizaciones…"},
    {"action.startHelp", "Pornește (Ctrl+Enter). Avertismentele nu blochează pornirea.",
     "Start (Ctrl+Enter). Warnings do not block starting.", "Iniciar (Ctrl+Enter). Los avisos no bloquean el inicio."},
};

TEST(Catalogue, SettledLabelsReadExactly) {
    expectPinned(kSettledWords);
}

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// What an advice must say, as a phrase each language's text contains (null: not checked).
const PinnedRow kAdviceMustSay[] = {
    // Renaming clips on a camera card breaks the camera's own metadata and relinking: colliding
    // names are resolved by splitting the job, never by touching the card.
    {"incident.action.sourceNameCollision", "transferuri separate", "separate transfers",
     "transferencias separadas"},
    // Extraction only ever runs inside a transfer; there is no command to run it on its own.
    {"incident.meta.failed.action", "pornește din nou același transfer",
     "start the same transfer again", "inicia de nuevo la misma transferencia"},
    {"incident.meta.stopped.action", "din nou același transfer", "the same transfer again",
     "de nuevo la misma transferencia"},
    {"incident.meta.foreign.action", "pornește din nou același transfer",
     "start the same transfer again", "inicia de nuevo la misma transferencia"},
    {"incident.meta.sidecarError.action", "pornește din nou același transfer",
     "start the same transfer again", "inicia de nuevo la misma transferencia"},
    {"incident.card.action", "adaugă întregul card ca sursă", "add the whole card as the source",
     "añade la tarjeta entera como origen"},
    // Uninstalling leaves everything on the destinations, and the package manager removes the
    // program itself.
    {"uninstall.detail", "rapoartele de pe destinații", "reports on the destinations",
     "los informes en los destinos"},
    {"uninstall.detail", "managerul de pachete", "package manager", "gestor de paquetes"},
    {"incident.meta.where.action", "fișierele de metadate", nullptr, "los archivos de metadatos"},
    {"metadata.toggleHelp", "se scriu într-un fișier asociat", "read and written to a sidecar file",
     "se escriben en un archivo asociado"},
    {"metadata.csvHelp", nullptr, "for importing metadata into DaVinci Resolve's Media Pool", nullptr},
    {"incident.cause.sourceNameCollision", nullptr, "would end up with the same name", nullptr},
    {"incident.meta.helper.action", "restaurezi", nullptr, nullptr},
    {"diag.exportHelp", nullptr, nullptr, "archivo comprimido"},
    {"settings.ejectWhenDoneHelp2", nullptr, nullptr, "tenga una copia confirmada"},
    {"help.step1.body", nullptr, nullptr, "elígelo"},
};

TEST(Catalogue, AdviceSaysWhatIsSafeForTheCardAndPossibleInTheApp) {
    for (const PinnedRow& expected : kAdviceMustSay) {
        const CatalogueRow* row = findRow(expected.key);
        ASSERT_NE(row, nullptr) << expected.key;
        const char* phrases[] = {expected.ro, expected.en, expected.es};
        for (std::size_t language = 0; language < 3; ++language) {
            if (phrases[language] == nullptr) continue;
            EXPECT_NE(row->texts[language].find(phrases[language]), std::string_view::npos)
                << expected.key << " [" << language << "] lacks \"" << phrases[language]
                << "\": " << row->texts[language];
        }
    }

    struct Banned {
        std::string_view where;  // a key, or a key prefix ending in '.', or "" for every row
        std::vector<std::string_view> phrases;
    };
    const std::vector<Banned> banned{
        // No advice may send the crew to rename files: on a card that harms the clips.
        {"incident.", {"rename", "redenum", "renombr", "cambia el nombre"}},
        {"", {"extract again", "extrage din nou", "vuelve a extraer", "re-extract"}},
        // The secret store holds the update check's record only; "passwords" would make users
        // fear for logins that uninstalling never touches.
        {"uninstall.detail",
         {"password", "parol", "contraseñ", "trash", "coșul de gunoi", "papelera"}},
    };
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            for (const Banned& rule : banned) {
                const bool applies = rule.where.empty() ||
                                     (rule.where.ends_with('.') ? row.key.starts_with(rule.where)
                                                                : row.key == rule.where);
                if (!applies) continue;
                for (const std::string_view text : row.texts) {
                    const std::string lowered = asciiLower(text);
                    for (const std::string_view phrase : rule.phrases) {
                        EXPECT_EQ(lowered.find(phrase), std::string::npos)
                            << row.key << " says \"" << phrase << "\": " << text;
                    }
                }
            }
        }
    }
}

// A text that sends a crew to another desktop's settings, file manager or keys cannot be
// followed here.
TEST(Catalogue, NoShownTextNamesAnotherDesktop) {
    const std::vector<std::string_view> names{"macos", "finder", "⌘", "system settings", "setări de sistem",
                                              "configuración del sistema", "full disk access", "acces total la disc",
                                              "acceso total al disco", "f_fullfsync", "/applications"};
    for (const NamedTable& table : allTables()) {
        for (const CatalogueRow& row : table.rows) {
            for (const std::string_view text : row.texts) {
                const std::string lowered = asciiLower(text);
                for (const std::string_view name : names) {
                    EXPECT_EQ(lowered.find(name), std::string::npos) << row.key << " names \"" << name << "\": " << text;
                }
                // "Mac" as a word: "Macro" or "machine" are fine.
                for (std::size_t at = text.find("Mac"); at != std::string_view::npos; at = text.find("Mac", at + 1)) {
                    const bool wordStart = at == 0 || !std::isalpha(static_cast<unsigned char>(text[at - 1]));
                    const bool wordEnd = at + 3 == text.size() || !std::isalpha(static_cast<unsigned char>(text[at + 3]));
                    EXPECT_FALSE(wordStart && wordEnd) << row.key << " names the Mac: " << text;
                }
            }
        }
    }
}

TEST(Catalogue, EveryKeyResolvesThroughTheLookupInEveryLanguage) {
    for (const AppLanguage language : allAppLanguages()) {
        L::setCurrent(language);
        for (const NamedTable& table : allTables()) {
            for (const CatalogueRow& row : table.rows) {
                EXPECT_EQ(L::t(row.key), row.texts[static_cast<std::size_t>(language)])
                    << rawValue(language) << " " << row.key;
            }
        }
    }
}

}  // namespace
}  // namespace tallyport
