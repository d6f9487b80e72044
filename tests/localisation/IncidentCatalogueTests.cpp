// Every key an incident can carry is in the catalogue in Romanian, English and Spanish, with one
// "%@" per argument the incident gives it. The incidents come from the builder itself, fed
// findings that make every kind it knows, so a key added there cannot be forgotten here.
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/localisation/Catalogue.h"
#include "Tallyport/localisation/L.h"

#include <gtest/gtest.h>

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport {
namespace {

// The row of a key in the first table that holds it, as L::t looks it up; none when no table
// does (where L::t would hand back the key itself).
const CatalogueRow* rowOf(std::string_view key) {
    for (const auto table : {mainCatalogue(), extraCatalogue(), routeCatalogue()}) {
        for (const CatalogueRow& row : table) {
            if (row.key == key) return &row;
        }
    }
    return nullptr;
}

std::size_t countOf(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Inputs that make every incident the builder knows, each cause variant included.
std::vector<Incident> everyIncident() {
    std::vector<Incident> all;
    auto add = [&](const std::vector<Incident>& more) { all.insert(all.end(), more.begin(), more.end()); };

    IncidentBuilder::PrepareInput before;
    for (const auto code : allPreflightCodes())
        before.issues.push_back({code, PreflightIssue::Severity::blocking, "/p/" + std::string(rawValue(code))});
    before.cardWarnings = {{"/media/a/CARD", "warning"}};
    before.spaceShortfalls = {{"/media/a/SSD", 1000}};
    before.depth = VerificationDepth::sizeOnly;
    before.unknownDevices = {"/srv/x"};
    before.resumeFolder = "/media/a/SSD/Zi 1";
    before.disconnectedDestinations = {"/media/a/RAID"};
    before.heldDestinations = {"/media/a/HELD"};
    before.missingProfilePaths = {"/media/a/GONE"};
    before.profileName = "Nuntă";
    // A destination with a few names it cannot hold, and one with more than an incident lists.
    DestinationNameRefusal few{"/media/a/CARD", "vfat", {{"a:b.MOV", NameFault::forbiddenCharacter}}};
    DestinationNameRefusal many{"/media/a/SHUTTLE", "exfat", {}};
    for (std::size_t i = 0; i <= IncidentBuilder::listedNameCount; ++i)
        many.names.push_back({"take " + std::to_string(i) + ".", NameFault::endsInDotOrSpace});
    before.nameRefusals = {few, many};
    add(IncidentBuilder::prepare(before));
    // Every reason a start is refused, each with its own cause.
    for (const StartRefusal why : {StartRefusal::preflight, StartRefusal::unsafeFolderName, StartRefusal::noFiles,
                                   StartRefusal::space, StartRefusal::jobFolderInUse, StartRefusal::jobFolderUnusable,
                                   StartRefusal::sameJobFolderTwice, StartRefusal::anotherSourcesFolder,
                                   StartRefusal::destinationDisconnected, StartRefusal::unholdableNames}) {
        IncidentBuilder::PrepareInput refused;
        refused.refusedStart = why;
        refused.refusedFolder = "2026-01-01_Nunta_A001";
        add(IncidentBuilder::prepare(refused));
    }

    DestinationLiveState gone;
    gone.destRoot = "/d/gone";
    gone.available = false;
    DestinationLiveState failing;
    failing.destRoot = "/d/failing";
    failing.filesFailed = 2;
    add(IncidentBuilder::transfer({gone, failing}));

    DestinationResult cancelled, unconfirmed, recovered;
    cancelled.destRoot = "/d/c";
    cancelled.cancelled = true;
    unconfirmed.destRoot = "/d/u";
    unconfirmed.failCount = 1;
    recovered.destRoot = "/d/r";
    recovered.recoveredCount = 1;
    DestinationResult unread;
    unread.destRoot = "/d/n";
    unread.failCount = 1;
    unread.sourceReadFailures = {{"C0001.MP4", {"/media/A001/C0001.MP4", "Nu pot citi"}}};
    add(IncidentBuilder::result({cancelled, unconfirmed, recovered, unread}));

    MetadataSummary summary;
    summary.helperError = "missing";
    summary.failed = summary.partial = summary.notVerified = summary.refusedForeign = summary.sidecarErrors =
        summary.keptCopied = 1;
    summary.failed = 2;
    summary.stoppedByCancel = 1;  // one of them
    summary.reportFiles = {{"/d/a", "/d/a/r.html"}, {"/d/b", "/d/b/r.html"}};
    summary.csvFiles = {{"/d/b", "/d/b/r.csv"}};
    summary.excludedFromCSV = {"x"};
    add(IncidentBuilder::metadata(summary));
    summary.exiftoolMissing = true;  // the other cause of a partial read
    add(IncidentBuilder::metadata(summary));
    return all;
}

TEST(IncidentCatalogue, EveryKeyExistsInEveryLanguageWithOnePlaceholderPerArgument) {
    const auto incidents = everyIncident();
    // Both causes of the two rows that have two.
    std::set<std::string> causes;
    for (const auto& incident : incidents) causes.insert(incident.causeKey);
    EXPECT_TRUE(causes.contains("incident.meta.partial.noExiftool"));
    EXPECT_TRUE(causes.contains("incident.meta.partial.cause"));
    EXPECT_TRUE(causes.contains("incident.meta.where.causeCsv"));
    EXPECT_TRUE(causes.contains("incident.meta.where.cause"));
    EXPECT_TRUE(causes.contains("incident.names.cause"));
    EXPECT_TRUE(causes.contains("incident.names.causeMore"));

    std::set<std::string> checked;
    for (const auto& incident : incidents) {
        struct Use {
            std::string key;
            std::size_t arguments;
        };
        std::vector<Use> uses = {{incident.titleKey, incident.titleArgs.size()},
                                 {incident.causeKey, incident.causeArgs.size()}};
        if (incident.actionKey) uses.push_back({*incident.actionKey, incident.actionArgs.size()});
        for (const auto& use : uses) {
            checked.insert(use.key);
            const CatalogueRow* row = rowOf(use.key);
            ASSERT_NE(row, nullptr) << use.key << " (of " << incident.id << ") is in no table";
            for (const AppLanguage language : allAppLanguages()) {
                const std::string_view text = row->texts[static_cast<std::size_t>(language)];
                EXPECT_FALSE(text.empty()) << use.key << " has no " << rawValue(language) << " text";
                EXPECT_EQ(countOf(text, "%@"), use.arguments)
                    << use.key << " in " << rawValue(language) << ": \"" << text << "\"";
            }
        }
    }
    // 18 findings x 3 keys; card, space, depth 3 each, unknown and resume 2; gone, failing,
    // cancel, unconfirmed, recovered, unreadable 3 each; eight metadata families of 3, partial and
    // where of 4; an offline destination 2 of its own (its title is the gone one's), a profile's
    // missing path 3, a refused start 1 title and 10 causes, names a destination cannot hold 4
    // (two causes), a destination still holding a job's writes 3.
    EXPECT_EQ(checked.size(), 54u + 13u + 18u + 32u + 2u + 3u + 11u + 4u + 3u);
}

TEST(IncidentCatalogue, FailingHeadlineTakesTheDestinationAndTheCount) {
    const CatalogueRow* row = rowOf("incident.failing.title");
    ASSERT_NE(row, nullptr);
    for (const AppLanguage language : allAppLanguages())
        EXPECT_EQ(countOf(row->texts[static_cast<std::size_t>(language)], "%@"), 2u) << rawValue(language);
}

}  // namespace
}  // namespace tallyport
