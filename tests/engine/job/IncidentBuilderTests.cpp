// The incidents of a job before, during and after it: which findings give which incident, with
// which keys and arguments, and in which order the window shows them.
#include "Tallyport/engine/job/IncidentBuilder.h"
#include "Tallyport/localisation/L.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tallyport {
namespace {

using Severity = Incident::Severity;
using Strings = std::vector<std::string>;

// The parts of an incident a table row names; an absent advice is "".
struct Expected {
    std::string id;
    Severity severity;
    std::string titleKey;
    Strings titleArgs;
    std::string causeKey;
    Strings causeArgs;
    std::string actionKey;
    std::string subject;
    bool blocksStart = false;
};

void expectIncidents(const std::vector<Incident>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("incident " + std::to_string(i) + " " + want[i].id);
        const Incident& g = got[i];
        EXPECT_EQ(g.id, want[i].id);
        EXPECT_EQ(g.severity, want[i].severity);
        EXPECT_EQ(g.titleKey, want[i].titleKey);
        EXPECT_EQ(g.titleArgs, want[i].titleArgs);
        EXPECT_EQ(g.causeKey, want[i].causeKey);
        EXPECT_EQ(g.causeArgs, want[i].causeArgs);
        EXPECT_EQ(g.actionKey.value_or(""), want[i].actionKey);
        EXPECT_TRUE(g.actionArgs.empty());
        EXPECT_EQ(g.subject, want[i].subject);
        EXPECT_EQ(g.blocksStart, want[i].blocksStart);
    }
}

PreflightIssue issue(PreflightIssue::Code code, PreflightIssue::Severity severity, std::string path) {
    return PreflightIssue{code, severity, std::move(path)};
}

TEST(IncidentsBeforeAJob, EachFindingGivesItsIncidentInDisplayOrder) {
    using C = PreflightIssue::Code;
    using S = PreflightIssue::Severity;
    struct Case {
        const char* name;
        IncidentBuilder::PrepareInput input;
        std::vector<Expected> want;
    };
    IncidentBuilder::PrepareInput everything;
    everything.issues = {issue(C::sameVolumeAsSource, S::warning, "/media/ana/BACKUP"),
                         issue(C::destinationMissing, S::blocking, "/media/ana/RAID/Zi 1")};
    everything.cardWarnings = {{"/media/ana/A001", "Cardul e gol"}, {"/media/ana/B002/", "Fără DCIM"}};
    everything.spaceShortfalls = {{"/media/ana/SSD", 1'500'000}};
    everything.depth = VerificationDepth::sizeOnly;
    everything.unknownDevices = {"/srv/share/cards"};
    everything.resumeFolder = "/media/ana/SSD/Zi 1";

    IncidentBuilder::PrepareInput blockingCardDevice;
    blockingCardDevice.unknownDevices = {"/mnt/x/CARD"};
    blockingCardDevice.cardWarnings = {{"/mnt/x/CARD", "w"}};
    blockingCardDevice.issues = {issue(C::noDestinations, S::blocking, "")};

    // A drive gone, and one still mounted whose disk does not answer: each told as what it is.
    IncidentBuilder::PrepareInput offline;
    offline.disconnectedDestinations = {"/media/ana/GONE"};
    offline.silentDestinations = {"/media/ana/DHD"};

    IncidentBuilder::PrepareInput checksumDepth;
    checksumDepth.depth = VerificationDepth::streamChecksum;
    IncidentBuilder::PrepareInput readBackDepth;
    readBackDepth.depth = VerificationDepth::readBack;

    const Case cases[] = {
        {"empty", {}, {}},
        {"stream checksum gives no depth incident", checksumDepth, {}},
        {"read-back gives no depth incident", readBackDepth, {}},
        {"one blocking finding, a card warning and an unknown device",
         blockingCardDevice,
         {{"pf-noDestinations|",
           Severity::blocking,
           "preflight.noDestinations",
           {},
           "incident.cause.noDestinations",
           {},
           "incident.action.noDestinations",
           "",
           true},
          {"card-0",
           Severity::warning,
           "incident.card.title",
           {"CARD"},
           "incident.card.cause",
           {"w"},
           "incident.card.action",
           ""},
          {"unknown-/mnt/x/CARD",
           Severity::info,
           "incident.unknown.title",
           {"CARD"},
           "incident.unknown.cause",
           {},
           "",
           "/mnt/x/CARD"}}},
        {"a destination gone and one not answering",
         offline,
         {{"offline-/media/ana/GONE",
           Severity::blocking,
           "incident.disconnected.title",
           {"GONE"},
           "incident.offline.cause",
           {"/media/ana/GONE"},
           "incident.offline.action",
           "/media/ana/GONE",
           true},
          {"offline-/media/ana/DHD",
           Severity::blocking,
           "incident.destinationSilent.title",
           {"DHD"},
           "incident.destinationSilent.cause",
           {"/media/ana/DHD"},
           "incident.destinationSilent.action",
           "/media/ana/DHD",
           true}}},
        {"every kind at once",
         everything,
         {// The later blocking finding moves ahead of the earlier warning.
          {"pf-destinationMissing|/media/ana/RAID/Zi 1",
           Severity::blocking,
           "preflight.destinationMissing",
           {},
           "incident.cause.destinationMissing",
           {},
           "incident.action.destinationMissing",
           "/media/ana/RAID/Zi 1",
           true},
          {"pf-sameVolumeAsSource|/media/ana/BACKUP",
           Severity::warning,
           "preflight.sameVolumeAsSource",
           {},
           "incident.cause.sameVolumeAsSource",
           {},
           "incident.action.sameVolumeAsSource",
           "/media/ana/BACKUP",
           false},
          // Card warnings are numbered across all sources; headlines show only the last component.
          {"card-0",
           Severity::warning,
           "incident.card.title",
           {"A001"},
           "incident.card.cause",
           {"Cardul e gol"},
           "incident.card.action",
           ""},
          {"card-1",
           Severity::warning,
           "incident.card.title",
           {"B002"},
           "incident.card.cause",
           {"Fără DCIM"},
           "incident.card.action",
           ""},
          {"space-/media/ana/SSD",
           Severity::warning,
           "incident.space.title",
           {"SSD"},
           "incident.space.cause",
           {"1.5 MB"},
           "incident.space.action",
           "/media/ana/SSD"},
          {"depth",
           Severity::warning,
           "incident.sizeOnly.title",
           {},
           "incident.sizeOnly.cause",
           {},
           "incident.sizeOnly.action",
           ""},
          {"unknown-/srv/share/cards",
           Severity::info,
           "incident.unknown.title",
           {"cards"},
           "incident.unknown.cause",
           {},
           "",
           "/srv/share/cards"},
          {"resume",
           Severity::info,
           "incident.resume.title",
           {},
           "incident.resume.cause",
           {"/media/ana/SSD/Zi 1"},
           "",
           ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectIncidents(IncidentBuilder::prepare(c.input), c.want);
    }
}

TEST(IncidentsBeforeAJob, EveryFindingCodeNamesItsOwnKeys) {
    for (const auto code : allPreflightCodes()) {
        const std::string c(rawValue(code));
        IncidentBuilder::PrepareInput input;
        input.issues = {issue(code, PreflightIssue::Severity::warning, "/p/" + c)};
        const auto got = IncidentBuilder::prepare(input);
        ASSERT_EQ(got.size(), 1u) << c;
        EXPECT_EQ(got[0].id, "pf-" + c + "|/p/" + c);
        EXPECT_EQ(got[0].titleKey, "preflight." + c);
        EXPECT_EQ(got[0].causeKey, "incident.cause." + c);
        EXPECT_EQ(got[0].actionKey, "incident.action." + c);
        EXPECT_FALSE(got[0].blocksStart);
    }
}

// A start refused for names: the refusal, then one incident per destination that lists the first
// names it cannot hold and counts the rest.
TEST(IncidentsBeforeAJob, NamesADestinationCannotHoldAreListedUpToABound) {
    IncidentBuilder::PrepareInput input;
    input.refusedStart = StartRefusal::unholdableNames;
    DestinationNameRefusal card{"/media/ana/CARD", "vfat", {{"a:b.MOV", NameFault::forbiddenCharacter},
                                                             {"big.MXF", NameFault::fileTooLarge}}};
    DestinationNameRefusal shuttle{"/media/ana/SHUTTLE", "fuseblk", {}};
    for (int i = 1; i <= 7; ++i) shuttle.names.push_back({"T" + std::to_string(i) + ".", NameFault::endsInDotOrSpace});
    input.nameRefusals = {card, shuttle};
    expectIncidents(IncidentBuilder::prepare(input),
                    {{"refused", Severity::blocking, "incident.refused.title", {}, "incident.refused.unholdableNames",
                      {}, "", ""},
                     {"names-/media/ana/CARD", Severity::blocking, "incident.names.title", {"CARD"},
                      "incident.names.cause", {"vfat", "a:b.MOV, big.MXF"}, "incident.names.action",
                      "/media/ana/CARD"},
                     {"names-/media/ana/SHUTTLE", Severity::blocking, "incident.names.title", {"SHUTTLE"},
                      "incident.names.causeMore", {"fuseblk", "T1., T2., T3., T4., T5.", "2"},
                      "incident.names.action", "/media/ana/SHUTTLE"}});
    // The driver lists more of them.
    EXPECT_EQ(IncidentBuilder::nameRefusals({shuttle}, 20).front().causeKey, "incident.names.cause");
}

DestinationLiveState live(std::string root, int failed, bool available) {
    DestinationLiveState s;
    s.destRoot = std::move(root);
    s.filesFailed = failed;
    s.available = available;
    return s;
}

TEST(IncidentsWhileAJobRuns, FirstConditionThatHoldsDecides) {
    DestinationLiveState silent = live("/media/ana/QHD", 2, false);
    silent.notAnswering = true;  // given up while still mounted
    const std::vector<DestinationLiveState> states = {
        live("/media/ana/OK", 0, true),
        live("/media/ana/FAILING/", 3, true),
        live("/media/ana/GONE", 5, false),  // gone wins over failing files
        silent,
    };
    expectIncidents(IncidentBuilder::transfer(states), {{"fail-/media/ana/FAILING/",
                                                         Severity::blocking,
                                                         "incident.failing.title",
                                                         {"FAILING", "3"},
                                                         "incident.failing.cause",
                                                         {},
                                                         "incident.failing.action",
                                                         "/media/ana/FAILING/"},
                                                        {"gone-/media/ana/GONE",
                                                         Severity::blocking,
                                                         "incident.disconnected.title",
                                                         {"GONE"},
                                                         "incident.disconnected.cause",
                                                         {},
                                                         "incident.disconnected.action",
                                                         "/media/ana/GONE"},
                                                        // A disk that stopped answering is never told as unplugged.
                                                        {"silent-/media/ana/QHD",
                                                         Severity::blocking,
                                                         "incident.silent.title",
                                                         {"QHD"},
                                                         "incident.silent.cause",
                                                         {},
                                                         "incident.silent.action",
                                                         "/media/ana/QHD"}});
    EXPECT_TRUE(IncidentBuilder::transfer({}).empty());
}

// A destination that got to copy: some of its files were confirmed.
DestinationResult finished(std::string root, bool cancelled, int failed, int recovered,
                           std::optional<std::string> csv = std::nullopt) {
    DestinationResult r;
    r.destRoot = std::move(root);
    r.okCount = 5;
    r.cancelled = cancelled;
    r.failCount = failed;
    r.recoveredCount = recovered;
    r.csvPath = std::move(csv);
    return r;
}

TEST(IncidentsAfterAJob, FirstConditionThatHoldsDecides) {
    std::vector<DestinationResult> results = {
        finished("/d/CANCELLED", true, 4, 2),  // cancelled, whatever its counts
        finished("/d/RECOVERED", false, 0, 2),
        finished("/d/CLEAN", false, 0, 0),
        finished("/d/BOTH", false, 1, 1, "/d/BOTH/Zi 1/offload_report.csv"),  // only the unconfirmed one
        finished("/d/NOCSV", false, 12345, 0),
        // A disk given up is told as such: after confirming every copy, with failures, or in a
        // cancelled job.
        finished("/d/SILENT", false, 0, 1),
        finished("/d/SILENTFAIL", false, 3, 0),
        finished("/d/SILENTSTOP", true, 0, 0),
    };
    for (auto& result : results) result.notAnswering = result.destRoot.starts_with("/d/SILENT");
    expectIncidents(IncidentBuilder::result(results),
                    {{"unconfirmed-/d/BOTH", Severity::blocking, "incident.unconfirmed.title", {"BOTH", "1"},
                      "incident.unconfirmed.cause", {}, "incident.unconfirmed.action",
                      "/d/BOTH/Zi 1/offload_report.csv"},
                     {"unconfirmed-/d/NOCSV", Severity::blocking, "incident.unconfirmed.title", {"NOCSV", "12345"},
                      "incident.unconfirmed.cause", {}, "incident.unconfirmed.actionNoDocument", "/d/NOCSV"},
                     {"silent-/d/SILENT", Severity::blocking, "incident.silent.title", {"SILENT"},
                      "incident.silent.cause", {}, "incident.silent.action", "/d/SILENT"},
                     {"silent-/d/SILENTFAIL", Severity::blocking, "incident.silent.title", {"SILENTFAIL"},
                      "incident.silent.cause", {}, "incident.silent.action", "/d/SILENTFAIL"},
                     {"silent-/d/SILENTSTOP", Severity::blocking, "incident.silent.title", {"SILENTSTOP"},
                      "incident.silent.cause", {}, "incident.silent.action", "/d/SILENTSTOP"},
                     {"recovered-/d/RECOVERED", Severity::warning, "incident.recovered.title", {"RECOVERED", "2"},
                      "incident.recovered.cause", {}, "incident.recovered.action", ""},
                     {"cancel-/d/CANCELLED", Severity::info, "incident.cancelled.title", {"CANCELLED"},
                      "incident.cancelled.cause", {}, "incident.cancelled.action", ""}});
    EXPECT_TRUE(IncidentBuilder::result({}).empty());
}

// A destination missing documents keeps its copies: one warning names what is missing, beside
// whatever else it has to say; a cancelled or given-up one says only that.
TEST(IncidentsAfterAJob, MissingDocumentsAreNamedInAWarning) {
    DestinationResult pdf = finished("/d/RAID", false, 0, 0, "/d/RAID/Zi1/offload_report.csv");
    pdf.missingDocuments = {"PDF"};
    DestinationResult both = finished("/d/SHUTTLE", false, 0, 1);
    both.missingDocuments = {"HTML", "PDF"};
    DestinationResult silent = finished("/d/SILENT", false, 0, 0);
    silent.notAnswering = true;
    silent.missingDocuments = {"CSV", "HTML", "PDF"};
    expectIncidents(IncidentBuilder::result({pdf, both, silent}), {{"silent-/d/SILENT",
                                                                    Severity::blocking,
                                                                    "incident.silent.title",
                                                                    {"SILENT"},
                                                                    "incident.silent.cause",
                                                                    {},
                                                                    "incident.silent.action",
                                                                    "/d/SILENT"},
                                                                   {"recovered-/d/SHUTTLE",
                                                                    Severity::warning,
                                                                    "incident.recovered.title",
                                                                    {"SHUTTLE", "1"},
                                                                    "incident.recovered.cause",
                                                                    {},
                                                                    "incident.recovered.action",
                                                                    ""},
                                                                   {"documents-/d/RAID",
                                                                    Severity::warning,
                                                                    "incident.documents.title",
                                                                    {"RAID"},
                                                                    "incident.documents.causeMissing",
                                                                    {"PDF"},
                                                                    "incident.documents.actionMissing",
                                                                    "/d/RAID"},
                                                                   {"documents-/d/SHUTTLE",
                                                                    Severity::warning,
                                                                    "incident.documents.title",
                                                                    {"SHUTTLE"},
                                                                    "incident.documents.causeMissing",
                                                                    {"HTML, PDF"},
                                                                    "incident.documents.actionMissing",
                                                                    "/d/SHUTTLE"}});
}

// Nothing is said of verified copies where none was confirmed (a job cancelled while it was
// prepared); a copy confirmed again on a resume (skipped) is one.
TEST(IncidentsAfterAJob, MissingDocumentsVouchForCopiesOnlyWhereSomeWereConfirmed) {
    struct Case {
        const char* name;
        int ok, skipped;
        std::vector<std::string> missing, incomplete;
        const char* cause;
    };
    const std::vector<Case> cases = {
        {"none confirmed, documents missing", 0, 0, {"MHL"}, {}, "incident.documents.causeMissingNoCopy"},
        {"none confirmed, a CSV cut short", 0, 0, {}, {"CSV"}, "incident.documents.causeIncompleteNoCopy"},
        {"none confirmed, both", 0, 0, {"MHL", "PDF"}, {"CSV"}, "incident.documents.causeBothNoCopy"},
        {"one copied", 1, 0, {"MHL"}, {}, "incident.documents.causeMissing"},
        {"one confirmed again", 0, 1, {}, {"CSV"}, "incident.documents.causeIncomplete"},
        {"several, both", 3, 2, {"MHL"}, {"CSV"}, "incident.documents.causeBoth"},
    };
    for (const auto& c : cases) {
        DestinationResult r = finished("/d/RAID", true, 0, 0);
        r.okCount = c.ok;
        r.skipCount = c.skipped;
        r.missingDocuments = c.missing;
        r.incompleteDocuments = c.incomplete;
        const auto incidents = IncidentBuilder::result({r});
        const auto documents = std::find_if(incidents.begin(), incidents.end(),
                                            [](const Incident& i) { return i.id == "documents-/d/RAID"; });
        ASSERT_NE(documents, incidents.end()) << c.name;
        EXPECT_EQ(documents->causeKey, c.cause) << c.name;
    }
    // Every text says it in each language, and the texts that vouch for copies are not among them.
    for (const char* key : {"incident.documents.causeMissingNoCopy", "incident.documents.causeIncompleteNoCopy",
                            "incident.documents.causeBothNoCopy"}) {
        for (const AppLanguage language : allAppLanguages()) {
            const std::string text = L::t(key, language);
            EXPECT_NE(text, key) << key;
            for (const char* vouching : {"rămân valabile", "still stand", "siguen siendo válidas"})
                EXPECT_EQ(text.find(vouching), std::string::npos) << key << ": " << text;
        }
    }
}

// A start refused because a disk did not answer names the paths on that disk.
TEST(IncidentsBeforeAJob, AStartRefusedByASilentDiskNamesIt) {
    IncidentBuilder::PrepareInput input;
    input.refusedStart = StartRefusal::diskNotAnswering;
    input.silentPaths = {"/media/ana/RAID", "/media/ana/SHUTTLE"};
    expectIncidents(IncidentBuilder::prepare(input), {{"refused",
                                                       Severity::blocking,
                                                       "incident.refused.title",
                                                       {},
                                                       "incident.refused.diskNotAnswering",
                                                       {"/media/ana/RAID, /media/ana/SHUTTLE"},
                                                       "",
                                                       ""}});
}

// A file the card could not read failed at every destination: the card is named, with the read's
// error and the file, once; each destination is blamed only for failures of its own.
TEST(IncidentsAfterAJob, FilesTheCardCouldNotReadAreTheCardsNotTheDestinations) {
    const SourceReadFailure clip{"/media/u/SONYQ/PRIVATE/M4ROOT/CLIP/C0002.MP4", "Nu pot citi C0002.MP4: Input/output error"};
    const SourceReadFailure folder{"/media/u/SONYQ/PRIVATE/M4ROOT/SUB", "Nu pot citi /media/u/SONYQ/PRIVATE/M4ROOT/SUB"};
    const SourceReadFailure other{"/media/u/B002/C0009.MP4", "Nu pot citi C0009.MP4: Input/output error"};
    DestinationResult first = finished("/d/SHUTTLE1", false, 2, 0, "/d/SHUTTLE1/Zi1/offload_report.csv");
    first.sourceReadFailures = {{"PRIVATE/M4ROOT/CLIP/C0002.MP4", clip}, {"PRIVATE/M4ROOT/SUB/", folder}};
    DestinationResult second = finished("/d/RAID", false, 3, 0, "/d/RAID/Zi1/offload_report.csv");
    second.sourceReadFailures = first.sourceReadFailures;  // and one write of its own failed
    DestinationResult third = finished("/d/SINGLE", false, 1, 0);
    third.sourceReadFailures = {{"C0009.MP4", other}};  // a second card of the job
    expectIncidents(IncidentBuilder::result({first, second, third}),
                    {{"unreadable-/media/u/B002", Severity::blocking, "incident.unreadable.title", {"B002", "1"},
                      "incident.unreadable.cause", {other.error}, "incident.unreadable.action", other.sourcePath},
                     {"unreadable-/media/u/SONYQ", Severity::blocking, "incident.unreadable.title", {"SONYQ", "2"},
                      "incident.unreadable.cause", {clip.error}, "incident.unreadable.action", clip.sourcePath},
                     {"unconfirmed-/d/RAID", Severity::blocking, "incident.unconfirmed.title", {"RAID", "1"},
                      "incident.unconfirmed.cause", {}, "incident.unconfirmed.action", "/d/RAID/Zi1/offload_report.csv"}});
}

// A CSV cut short is no CSV to send the crew to: the advice falls back on the report, or on the
// log when there is none, and each document missing or incomplete is named.
TEST(IncidentsAfterAJob, DocumentsMissingOrIncompleteAreNamedAndNeverOffered) {
    DestinationResult torn = finished("/d/TORN", false, 2, 0);  // its CSV was cut back to its last whole row
    torn.targetFolder = "/d/TORN/Zi1";
    torn.htmlPath = "/d/TORN/Zi1/offload_report.html";
    torn.pdfPath = "/d/TORN/Zi1/offload_report.pdf";
    torn.incompleteDocuments = {"CSV"};
    DestinationResult bare = finished("/d/BARE", false, 1, 0);
    bare.targetFolder = "/d/BARE/Zi1";
    bare.missingDocuments = {"MHL", "HTML", "PDF"};
    bare.incompleteDocuments = {"CSV"};
    DestinationResult nomhl = finished("/d/NOMHL", false, 0, 0, "/d/NOMHL/Zi1/offload_report.csv");
    nomhl.missingDocuments = {"MHL"};
    DestinationResult silent = finished("/d/SILENT", false, 0, 0);  // told by its own incident
    silent.notAnswering = true;
    silent.missingDocuments = {"CSV", "HTML", "PDF"};
    const std::vector<Incident> incidents = IncidentBuilder::result({torn, bare, nomhl, silent});
    expectIncidents(
        incidents,
        {{"unconfirmed-/d/TORN", Severity::blocking, "incident.unconfirmed.title", {"TORN", "2"},
          "incident.unconfirmed.cause", {}, "incident.unconfirmed.actionReport", "/d/TORN/Zi1/offload_report.html"},
         {"unconfirmed-/d/BARE", Severity::blocking, "incident.unconfirmed.title", {"BARE", "1"},
          "incident.unconfirmed.cause", {}, "incident.unconfirmed.actionNoDocument", "/d/BARE"},
         {"silent-/d/SILENT", Severity::blocking, "incident.silent.title", {"SILENT"}, "incident.silent.cause", {},
          "incident.silent.action", "/d/SILENT"},
         {"documents-/d/TORN", Severity::warning, "incident.documents.title", {"TORN"},
          "incident.documents.causeIncomplete", {"CSV"}, "incident.documents.action", "/d/TORN/Zi1"},
         {"documents-/d/BARE", Severity::warning, "incident.documents.title", {"BARE"}, "incident.documents.causeBoth",
          {"MHL, HTML, PDF", "CSV"}, "incident.documents.action", "/d/BARE/Zi1"},
         {"documents-/d/NOMHL", Severity::warning, "incident.documents.title", {"NOMHL"},
          "incident.documents.causeMissing", {"MHL"}, "incident.documents.actionMissing", "/d/NOMHL"}});
    // No whole CSV anywhere: the card's incident does not send the crew to one either.
    DestinationResult unread = finished("/d/TORN", false, 1, 0);
    unread.incompleteDocuments = {"CSV"};
    unread.sourceReadFailures = {{"C0001.MP4", SourceReadFailure{"/media/u/CARD/C0001.MP4", "Nu pot citi"}}};
    const auto card = IncidentBuilder::result({unread});
    ASSERT_FALSE(card.empty());
    EXPECT_EQ(card.front().actionKey, "incident.unreadable.actionNoCSV");
    // Every key these use is in the catalogue.
    for (const Incident& each : incidents) {
        for (const std::string& key : {each.titleKey, each.causeKey, each.actionKey.value_or(each.titleKey)})
            EXPECT_NE(L::t(key, AppLanguage::en), key) << key;
    }
    EXPECT_NE(L::t("incident.unreadable.actionNoCSV", AppLanguage::es), "incident.unreadable.actionNoCSV");
}

// A sidecar the extractor could not write: the cause is its own error, not a guess.
TEST(IncidentsOfMetadata, ASidecarNotWrittenIsToldWithTheExtractorsOwnError) {
    MetadataSummary s;
    s.sidecarErrors = 2;
    EXPECT_EQ(IncidentBuilder::metadata(s).front().causeKey, "incident.meta.sidecarError.cause");
    s.sidecarError = "File name too long (os error 36)";
    const Incident incident = IncidentBuilder::metadata(s).front();
    EXPECT_EQ(incident.id, "meta-sidecar-error");
    EXPECT_EQ(incident.causeKey, "incident.meta.sidecarError.causeError");
    EXPECT_EQ(incident.causeArgs, Strings{"File name too long (os error 36)"});
    EXPECT_EQ(incident.titleArgs, Strings{"2"});
    EXPECT_NE(L::t(incident.causeKey, AppLanguage::es), incident.causeKey);
}

TEST(IncidentsOfMetadata, EachCountGivesItsIncidentInProductionOrder) {
    struct Case {
        const char* name;
        std::optional<MetadataSummary> summary;
        std::vector<Expected> want;
    };
    MetadataSummary quiet;
    quiet.found = 40;
    quiet.noMetadata = 3;
    quiet.excludedFromCSV = {"A001/c1.mov"};  // alone it gives nothing

    MetadataSummary everything;
    everything.helperError = "Helperul lipsește";
    everything.failed = 1;
    everything.partial = 2;
    everything.exiftoolMissing = true;
    everything.notVerified = 3;
    everything.refusedForeign = 4;
    everything.sidecarErrors = 5;
    everything.keptCopied = 6;
    // Decomposed, "O" + U+0308 sorts before "Zed" by bytes (the map's order); composed, it is
    // U+00D6 and comes after it.
    everything.reportFiles = {{"/media/Zed", "/media/Zed/Zi 1/metadata.html"},
                              {"/media/O\xCC\x88lung", "/media/Ölung/Zi 1/metadata.html"},
                              {"/media/Alfa", "/media/Alfa/Zi 1/metadata.html"}};
    everything.csvFiles = {{"/media/Zed", "/media/Zed/Zi 1/resolve.csv"}};
    everything.excludedFromCSV = {"a", "b"};

    MetadataSummary partialWithExiftool;
    partialWithExiftool.partial = 1;

    // A cancel ended one extraction; two other clips failed on their own.
    MetadataSummary stoppedAndFailed;
    stoppedAndFailed.failed = 3;
    stoppedAndFailed.stoppedByCancel = 1;
    MetadataSummary stoppedAlone;
    stoppedAlone.failed = 1;
    stoppedAlone.stoppedByCancel = 1;

    const Case cases[] = {
        {"no summary", std::nullopt, {}},
        {"nothing to report, even with CSV exclusions", quiet, {}},
        {"partial with exiftool",
         partialWithExiftool,
         {{"meta-partial", Severity::warning, "incident.meta.partial.title", {"1"}, "incident.meta.partial.cause", {},
           "incident.meta.partial.action", ""}}},
        {"clips stopped by a cancel are told apart from failed ones",
         stoppedAndFailed,
         {{"meta-failed", Severity::warning, "incident.meta.failed.title", {"2"}, "incident.meta.failed.cause", {},
           "incident.meta.failed.action", ""},
          {"meta-stopped", Severity::info, "incident.meta.stopped.title", {"1"}, "incident.meta.stopped.cause", {},
           "incident.meta.stopped.action", ""}}},
        {"a clip stopped by a cancel is no failure of the extractor",
         stoppedAlone,
         {{"meta-stopped", Severity::info, "incident.meta.stopped.title", {"1"}, "incident.meta.stopped.cause", {},
           "incident.meta.stopped.action", ""}}},
        {"everything",
         everything,
         {{"meta-helper", Severity::warning, "incident.meta.helper.title", {}, "incident.meta.helper.cause",
           {"Helperul lipsește"}, "incident.meta.helper.action", ""},
          {"meta-failed", Severity::warning, "incident.meta.failed.title", {"1"}, "incident.meta.failed.cause", {},
           "incident.meta.failed.action", ""},
          {"meta-partial", Severity::warning, "incident.meta.partial.title", {"2"},
           "incident.meta.partial.noExiftool", {}, "incident.meta.partial.action", ""},
          {"meta-unverified", Severity::warning, "incident.meta.unverified.title", {"3"},
           "incident.meta.unverified.cause", {}, "incident.meta.unverified.action", ""},
          {"meta-foreign", Severity::info, "incident.meta.foreign.title", {"4"}, "incident.meta.foreign.cause", {},
           "incident.meta.foreign.action", ""},
          {"meta-sidecar-error", Severity::warning, "incident.meta.sidecarError.title", {"5"},
           "incident.meta.sidecarError.cause", {}, "incident.meta.sidecarError.action", ""},
          {"meta-kept", Severity::info, "incident.meta.kept.title", {"6"}, "incident.meta.kept.cause", {},
           "incident.meta.kept.action", ""},
          {"meta-where-/media/Alfa", Severity::info, "incident.meta.where.title", {"Alfa"},
           "incident.meta.where.cause", {}, "incident.meta.where.action", "/media/Alfa/Zi 1/metadata.html"},
          {"meta-where-/media/Zed", Severity::info, "incident.meta.where.title", {"Zed"},
           "incident.meta.where.causeCsv", {}, "incident.meta.where.action", "/media/Zed/Zi 1/metadata.html"},
          {"meta-where-/media/O\xCC\x88lung", Severity::info, "incident.meta.where.title", {"O\xCC\x88lung"},
           "incident.meta.where.cause", {}, "incident.meta.where.action", "/media/Ölung/Zi 1/metadata.html"},
          {"meta-csv-dups", Severity::info, "incident.meta.csvdup.title", {"2"}, "incident.meta.csvdup.cause", {},
           "incident.meta.csvdup.action", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectIncidents(IncidentBuilder::metadata(c.summary), c.want);
    }
}

TEST(IncidentOrder, SortIsStableOverManyEqualSeverities) {
    // Enough equal keys that an unstable sort (introsort past its insertion-sort threshold)
    // would shuffle them.
    std::vector<Incident> input;
    const Severity cycle[] = {Severity::info, Severity::warning, Severity::blocking, Severity::warning, Severity::info};
    for (int i = 0; i < 300; ++i) {
        Incident incident;
        incident.id = std::to_string(i);
        incident.severity = cycle[i % 5];
        input.push_back(incident);
    }
    const auto sorted = IncidentBuilder::sorted(input);
    ASSERT_EQ(sorted.size(), input.size());
    std::vector<std::string> want;
    for (const Severity s : {Severity::blocking, Severity::warning, Severity::info})
        for (const auto& incident : input)
            if (incident.severity == s) want.push_back(incident.id);
    std::vector<std::string> got;
    for (const auto& incident : sorted) got.push_back(incident.id);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tallyport
