#include "Tallyport/media/MetadataCoordinator.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/media/MetadataReport.h"
#include "Tallyport/media/MetadataUnits.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Fd.h"
#include "platform/WholeFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace tallyport {

namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds runTimeout{300};

// One extractor run on one destination's copy, shared by the coordinator's queue and the disk's
// work that makes it, which may be left behind on a disk given up and then outlive the coordinator.
struct ExtractorRun {
    MetadataHelper::Slot slot;
    std::vector<json> objects;
    std::optional<std::string> error;
    bool skipped = false;  // the job folder was not there: nothing was run
    // The sidecar's name finds the copy of another card file there: the extractor kept it, and the
    // clip's sidecar counts as refused.
    bool refusedForAnother = false;
};

// Whether the file at `path` is one of the extractor's sidecars (a JSON object whose "schema" is a
// text beginning with "kivo-metadata/"), as the extractor itself tells them from foreign files.
bool isExtractorSidecar(const std::string& path) {
    platform::WholeFileOptions options;
    options.maxBytes = 64 << 20;
    const platform::WholeFile file = platform::readWholeFile(path, options);
    if (!file.wasRead()) return false;
    const json value = json::parse(file.bytes, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    const auto schema = value.find("schema");
    return schema != value.end() && schema->is_string() && schema->get<std::string>().rfind("kivo-metadata/", 0) == 0;
}

// Whether the two names find one file. A FUSE disk may number one file differently under each name
// it answers to: the same size, time and bytes are then taken for the same file (and the same size
// and time alone, for files too large to be compared).
bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::lstat(a.c_str(), &first) != 0 || ::lstat(b.c_str(), &second) != 0) return false;
    if (first.st_dev == second.st_dev && first.st_ino == second.st_ino) return true;
    if (!S_ISREG(first.st_mode) || !S_ISREG(second.st_mode) || first.st_size != second.st_size ||
        first.st_mtim.tv_sec != second.st_mtim.tv_sec || first.st_mtim.tv_nsec != second.st_mtim.tv_nsec) {
        return false;
    }
    platform::WholeFileOptions options;
    options.maxBytes = 64 << 20;
    const platform::WholeFile one = platform::readWholeFile(a, options);
    const platform::WholeFile other = platform::readWholeFile(b, options);
    if (one.error == EFBIG || other.error == EFBIG) return true;
    return one.wasRead() && other.wasRead() && one.bytes == other.bytes;
}

// `work` as work of the destination's disk, or here where it has none.
bool runOnDisk(const JobDestination& destination, std::function<void()> work) {
    if (destination.onDisk) return destination.onDisk(std::move(work));
    work();
    return true;
}

// Another run's result for the same clip joined to the first: each destination's sidecar, and the
// verdict of the first run that did not fail (a copy on one disk may be read where another was not).
void joinRun(MetadataClipResult& into, MetadataClipResult other) {
    auto sidecars = into.sidecars;
    for (auto& [root, sidecar] : other.sidecars) sidecars[root] = sidecar;
    if (into.verdict == MetadataVerdict::failed && other.verdict != MetadataVerdict::failed) into = std::move(other);
    into.sidecars = std::move(sidecars);
}

std::map<std::string, JobDestination> byRoot(const std::vector<JobDestination>& destinations) {
    std::map<std::string, JobDestination> map;
    for (const auto& d : destinations) map.emplace(d.destRoot, d);
    return map;
}

std::vector<std::string> rootsOf(const std::vector<JobDestination>& destinations) {
    std::vector<std::string> roots;
    for (const auto& d : destinations) roots.push_back(d.destRoot);
    return roots;
}

std::map<std::string, std::vector<std::string>> membersToClips(
    const std::map<std::string, std::vector<std::string>>& units) {
    std::map<std::string, std::vector<std::string>> map;
    for (const auto& [clip, members] : units) {
        for (const auto& member : members) map[member].push_back(clip);
    }
    return map;
}

std::set<std::string> nameKeySet(const std::vector<std::string>& relPaths) {
    std::set<std::string> set;
    for (const auto& p : relPaths) set.insert(unicode::nameKey(p));
    return set;
}

std::optional<std::string> textOrNothing(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

MetadataVerdict verdictOf(const json& clipEvent) {
    const auto text = textOrNothing(clipEvent, "verdict");
    if (text == "found") return MetadataVerdict::found;
    if (text == "partial") return MetadataVerdict::partial;
    if (text == "no_metadata") return MetadataVerdict::noMetadata;
    return MetadataVerdict::failed;
}

std::vector<std::string> readersOf(const json& clipEvent) {
    const auto found = clipEvent.find("readers");
    if (found == clipEvent.end() || !found->is_array()) return {};
    std::vector<std::string> readers;
    for (const auto& r : *found) {
        if (!r.is_string()) return {};
        readers.push_back(r.get<std::string>());
    }
    return readers;
}

std::vector<MetadataField> fieldsOf(const json& clipEvent) {
    const auto found = clipEvent.find("fields");
    if (found == clipEvent.end() || !found->is_array()) return {};
    std::vector<MetadataField> fields;
    for (const auto& f : *found) {
        if (!f.is_object()) return {};
        fields.push_back(MetadataField{textOrNothing(f, "id").value_or(""), textOrNothing(f, "value"),
                                       textOrNothing(f, "status").value_or(""), textOrNothing(f, "source"),
                                       textOrNothing(f, "kind")});
    }
    return fields;
}

}  // namespace

std::shared_ptr<MetadataCoordinator> MetadataCoordinator::create(const std::vector<std::string>& relPaths,
                                                                 std::vector<JobDestination> destinations,
                                                                 MetadataHelper helper, bool wantCSV,
                                                                 std::string jobID, Receiver onLine,
                                                                 Receiver onProgress) {
    return std::shared_ptr<MetadataCoordinator>(new MetadataCoordinator(
        relPaths, std::move(destinations), std::move(helper), wantCSV, std::move(jobID), std::move(onLine),
        std::move(onProgress)));
}

MetadataCoordinator::MetadataCoordinator(const std::vector<std::string>& relPaths,
                                         std::vector<JobDestination> destinations, MetadataHelper helper, bool wantCSV,
                                         std::string jobID, Receiver onLine, Receiver onProgress)
    : helper_(std::move(helper)),
      destinations_(byRoot(destinations)),
      order_(rootsOf(destinations)),
      units_(MetadataUnits::units(relPaths)),
      memberToClips_(membersToClips(units_)),
      relPathSet_(nameKeySet(relPaths)),
      wantCSV_(wantCSV),
      jobID_(std::move(jobID)),
      onLine_(std::move(onLine)),
      onProgress_(std::move(onProgress)) {}

MetadataCoordinator::~MetadataCoordinator() = default;

void MetadataCoordinator::confirmed(const FileEntry& entry, const std::string& destRoot) {
    std::lock_guard lock(lock_);
    confirmedOn_[entry.relPath].insert(destRoot);
}

void MetadataCoordinator::entryDone(const FileEntry& entry) {
    std::vector<std::string> clips;
    {
        std::lock_guard lock(lock_);
        done_.insert(entry.relPath);
        if (const auto found = memberToClips_.find(entry.relPath); found != memberToClips_.end()) clips = found->second;
    }
    for (const auto& clip : clips) evaluate(clip);
}

void MetadataCoordinator::evaluate(const std::string& clip) {
    std::vector<std::string> ready;
    std::vector<std::string> fresh;
    {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
        const auto unit = units_.find(clip);
        if (unit == units_.end()) return;
        const auto& members = unit->second;
        if (!std::all_of(members.begin(), members.end(), [&](const auto& m) { return done_.contains(m); })) return;
        for (const auto& root : order_) {
            const bool everyMember = std::all_of(members.begin(), members.end(), [&](const auto& m) {
                const auto on = confirmedOn_.find(m);
                return on != confirmedOn_.end() && on->second.contains(root);
            });
            if (everyMember) ready.push_back(root);
        }
        auto& queued = queuedTargets_[clip];
        for (const auto& root : ready) {
            if (!queued.contains(root)) fresh.push_back(root);
        }
        if (fresh.empty()) return;
        queued.insert(fresh.begin(), fresh.end());
    }
    queue_.async([self = shared_from_this(), clip, fresh = std::move(fresh), ready = std::move(ready)] {
        self->extract(clip, fresh, ready);
    });
}

void MetadataCoordinator::extract(const std::string& clip, const std::vector<std::string>& targets,
                                  const std::vector<std::string>& allVerified) {
    {
        std::lock_guard lock(lock_);
        if (cancelled_) return;
    }
    // The card's own sidecar of the clip is the file of exactly the sidecar's name beside it. A card
    // file that only a case fold (STRASSE beside straße, a Kelvin sign) or a folder in another case
    // makes alike is another file: it is a member, so that a disk that holds both under one name
    // has its copy before the clip is extracted, but it is never kept as the clip's sidecar.
    const std::string ownSidecar = clip + MetadataUnits::sidecarSuffix;
    const std::string sidecarKey = unicode::nameKey(ownSidecar);
    bool cardHasOwn = false;
    std::vector<std::string> alike;
    for (const auto& member : units_.at(clip)) {
        if (member == ownSidecar)
            cardHasOwn = true;
        else if (unicode::nameKey(member) == sidecarKey)
            alike.push_back(member);
    }

    std::optional<MetadataClipResult> joined;
    for (const auto& root : targets) {
        const auto d = destinations_.find(root);
        if (d == destinations_.end()) continue;
        const JobDestination& destination = d->second;
        const std::string copy = destination.targetRoot + "/" + clip;
        bool ownVerified = false;
        if (cardHasOwn) {
            std::lock_guard lock(lock_);
            const auto on = confirmedOn_.find(ownSidecar);
            ownVerified = on != confirmedOn_.end() && on->second.contains(root);
        }
        auto run = std::make_shared<ExtractorRun>();
        {
            std::lock_guard lock(lock_);
            if (cancelled_) break;
            runningExtract_ = std::shared_ptr<MetadataHelper::Slot>(run, &run->slot);
        }
        const bool answered =
            runOnDisk(destination, [run, helper = helper_, copy, ownVerified, alike, folder = destination.targetRoot] {
                // The extractor makes a sidecar's missing folders; a destination whose job folder is
                // no longer there (its disk went away, leaving the empty mount folder) is not handed
                // to it, so that nothing is made on the disk below.
                struct stat st {};
                if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || platform::diskCallsStopped()) {
                    run->skipped = true;
                    return;
                }
                std::vector<std::string> arguments{"extract", copy};
                const std::string sidecar = copy + MetadataUnits::sidecarSuffix;
                if (ownVerified && isExtractorSidecar(sidecar)) {
                    arguments.insert(arguments.end(), {"--keep", copy});
                } else if (!ownVerified) {
                    // Where the sidecar's name finds the copy of another card file (a disk that
                    // ignores case), the extractor is told to leave it: the copy stays as verified,
                    // and the clip's sidecar is refused.
                    for (const auto& other : alike) {
                        if (!sameFile(sidecar, folder + "/" + other)) continue;
                        arguments.insert(arguments.end(), {"--keep", copy});
                        run->refusedForAnother = true;
                        break;
                    }
                }
                try {
                    run->objects = helper.run(arguments, runTimeout, run->slot);
                } catch (const Error& error) {
                    run->error = error.description();
                } catch (const std::exception& error) {
                    run->error = error.what();
                }
            });
        {
            std::lock_guard lock(lock_);
            runningExtract_.reset();
        }
        if (!answered) {
            // Its disk was given up: the run is ended, and whatever it still says is not heard.
            run->slot.close();
            continue;
        }
        if (run->skipped) continue;
        MetadataClipResult result;
        result.relPath = clip;
        result.verdict = MetadataVerdict::failed;
        result.copiesVerified = allVerified;
        if (run->error)
            result.error = run->error;
        else
            result = readObjects(std::move(result), run->objects, {{copy, root}});
        if (run->refusedForAnother) {
            if (auto sidecar = result.sidecars.find(root);
                sidecar != result.sidecars.end() && sidecar->second == "kept_copied") {
                sidecar->second = "refused_foreign";
                refusedForeign(copy);
            }
        }
        if (joined)
            joinRun(*joined, std::move(result));
        else
            joined = std::move(result);
    }
    if (!joined) return;
    MetadataClipResult result = std::move(*joined);

    int processed = 0;
    {
        std::lock_guard lock(lock_);
        // Ended by the job's cancel (the run started before it), not by the clip: said so, in
        // place of the "helper exit 15" of a terminated child.
        const bool stopped = cancelled_ && result.verdict == MetadataVerdict::failed;
        if (stopped) result.error = stoppedByCancelError;
        if (auto earlier = results_.find(clip); earlier != results_.end()) {
            for (auto& [root, sidecar] : result.sidecars) earlier->second.sidecars[root] = sidecar;
            earlier->second.copiesVerified = allVerified;
        } else {
            results_.emplace(clip, result);
            if (stopped) stoppedByCancel_.insert(clip);
        }
        processed = ++processed_;
    }
    if (result.verdict == MetadataVerdict::failed) {
        onLine_("Metadate: " + lastPathComponent(clip) + " — eșuat: " + result.error.value_or("?"));
    }
    onProgress_(std::to_string(processed) + "/" + std::to_string(units_.size()));
}

MetadataClipResult MetadataCoordinator::readObjects(MetadataClipResult result, const std::vector<json>& objects,
                                                    const std::vector<std::pair<std::string, std::string>>& copies) {
    std::size_t sidecarEvents = 0;
    for (const auto& object : objects) {
        const auto event = textOrNothing(object, "event");
        if (event == "clip") {
            result.verdict = verdictOf(object);
            result.error = textOrNothing(object, "error");
            result.readers = readersOf(object);
            result.fields = fieldsOf(object);
            if (textOrNothing(object, "exiftool") == "unavailable") {
                std::lock_guard lock(lock_);
                exiftoolMissing_ = true;
            }
        } else if (event == "sidecar") {
            // One event per copy, in the order the copies were given. The event names its copy as
            // text, with U+FFFD for bytes that are not UTF-8, which no longer matches the copy's
            // own path byte for byte: the order says whose sidecar it is, and the text, made the
            // same way from that copy's path, only confirms it.
            const std::size_t index = sidecarEvents++;
            const auto copy = textOrNothing(object, "clip");
            if (index >= copies.size() || !copy || *copy != replacingInvalidUTF8(copies[index].first)) continue;
            const std::string outcome = textOrNothing(object, "result").value_or("error");
            result.sidecars[copies[index].second] = outcome;
            if (outcome == "error") sidecarNotWritten(copies[index], textOrNothing(object, "error").value_or("?"));
            if (outcome == "refused_foreign") refusedForeign(copies[index].first);
        }
    }
    return result;
}

void MetadataCoordinator::refusedForeign(const std::string& copy) {
    onLine_("Metadate: fișierul asociat al lui " + copy +
            " nu a fost scris: la numele lui stă un fișier străin, lăsat neatins.");
}

void MetadataCoordinator::sidecarNotWritten(const std::pair<std::string, std::string>& copy, const std::string& error) {
    {
        std::lock_guard lock(lock_);
        if (!firstSidecarError_) firstSidecarError_ = error;
    }
    // Each one told where the crew looks and kept in the log; the copy itself is not affected.
    onLine_("Metadate: fișierul asociat al lui " + copy.first + " nu a fost scris: " + error);
    StructuredLog::shared().log(LogLevel::warning, "metadata", "metadata.sidecarFailed", "Fișier asociat nescris",
                                jobID_, destinationLogID(copy.second),
                                LogFields{{"path", copy.first}, {"reason", error}});
}

MetadataSummary MetadataCoordinator::finish() {
    queue_.sync([] {});
    std::map<std::string, MetadataClipResult> results;
    std::set<std::string> stopped;
    MetadataSummary summary;
    {
        std::lock_guard lock(lock_);
        for (const auto& [clip, members] : units_) {
            if (results_.contains(clip)) continue;
            // Every clip is listed. One queued for a destination, or one whose files the job's
            // cancel left unhandled, was never tried; one whose files were all handled and never
            // verified anywhere was not extracted for that.
            const auto queued = queuedTargets_.find(clip);
            const bool wasQueued = queued != queuedTargets_.end() && !queued->second.empty();
            const bool handled =
                std::all_of(members.begin(), members.end(), [&](const auto& m) { return done_.contains(m); });
            MetadataClipResult never;
            never.relPath = clip;
            never.verdict =
                cancelled_ && (wasQueued || !handled) ? MetadataVerdict::notAttempted : MetadataVerdict::notVerified;
            results_.emplace(clip, std::move(never));
        }
        results = results_;
        stopped = stoppedByCancel_;
        summary.exiftoolMissing = exiftoolMissing_;
        summary.sidecarError = firstSidecarError_;
    }
    for (const auto& [clip, result] : results) {
        switch (result.verdict) {
        case MetadataVerdict::found: ++summary.found; break;
        case MetadataVerdict::partial: ++summary.partial; break;
        case MetadataVerdict::noMetadata: ++summary.noMetadata; break;
        case MetadataVerdict::failed:
            ++summary.failed;
            if (stopped.contains(clip)) ++summary.stoppedByCancel;
            break;
        case MetadataVerdict::notVerified: ++summary.notVerified; break;
        case MetadataVerdict::notAttempted: ++summary.notTried; break;
        }
        for (const auto& [root, sidecar] : result.sidecars) {
            if (sidecar == "refused_foreign") ++summary.refusedForeign;
            if (sidecar == "kept_copied") ++summary.keptCopied;
            if (sidecar == "error") ++summary.sidecarErrors;
        }
    }
    // Each destination's report (and CSV) is work of its disk, made with what it owns: one left
    // behind on a disk given up reaches nothing of the coordinator, and its report is not counted.
    const auto shared = std::make_shared<const std::map<std::string, MetadataClipResult>>(std::move(results));
    for (const auto& root : order_) {
        const JobDestination& destination = destinations_.at(root);
        auto slot = std::make_shared<MetadataHelper::Slot>();
        auto written = std::make_shared<MetadataSummary>();
        bool cancelled = false;
        {
            std::lock_guard lock(lock_);
            runningCSV_ = slot;
            cancelled = cancelled_;
        }
        // After the job's cancel no CSV run starts: the report names the CSV as not written.
        if (cancelled) slot->close();
        // Written in the job folder the job holds, by its descriptor: a destination that holds none
        // gets no report.
        const bool byHold = static_cast<bool>(destination.heldFolder);
        auto folder = byHold ? destination.heldFolder() : nullptr;
        const bool answered = runOnDisk(
            destination, [where = JobDestination{destination.destRoot, destination.folderName, destination.targetRoot},
                          shared, slot, written, helper = helper_, jobID = jobID_, wantCSV = wantCSV_,
                          keys = relPathSet_, byHold, folder = std::move(folder)] {
                if (byHold && !folder) return;
                const MetadataReportJob job{jobID, wantCSV, keys, &helper, slot.get()};
                writeMetadataReport(where, *shared, job, *written, folder);
            });
        {
            std::lock_guard lock(lock_);
            runningCSV_.reset();
        }
        if (!answered) {
            slot->close();
            continue;
        }
        summary.reportFiles.insert(written->reportFiles.begin(), written->reportFiles.end());
        summary.csvFiles.insert(written->csvFiles.begin(), written->csvFiles.end());
        for (const auto& [where, reason] : written->csvNotWritten) {
            summary.csvNotWritten[where] = reason;
            onLine_("Metadate: CSV-ul Resolve nu a fost scris în " + destination.targetRoot + ": " + reason + ".");
        }
        for (auto& path : written->excludedFromCSV) {
            auto& list = summary.excludedFromCSV;
            if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
        }
    }
    // Each clip the Resolve CSV left out is named, once, however many destinations left it out.
    for (const auto& clip : summary.excludedFromCSV)
        onLine_("Metadate: " + clip + " — lăsat în afara CSV-ului Resolve (nume ambiguu).");
    {
        std::lock_guard lock(lock_);
        summary.cancelled = cancelled_;
    }
    return summary;
}

void MetadataCoordinator::cancel() {
    std::shared_ptr<MetadataHelper::Slot> extracting;
    std::shared_ptr<MetadataHelper::Slot> writingCSV;
    {
        std::lock_guard lock(lock_);
        cancelled_ = true;
        extracting = runningExtract_;
        writingCSV = runningCSV_;
    }
    if (extracting) extracting->close();
    if (writingCSV) writingCSV->close();
}

}  // namespace tallyport
