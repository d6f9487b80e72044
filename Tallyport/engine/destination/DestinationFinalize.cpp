// The end of one destination: uploads drained, last checkpoint, MHL and CSV closed, delivery
// report written as HTML and PDF.
#include "Tallyport/engine/destination/DestinationContext.h"

#include "Tallyport/core/PathText.h"
#include "Tallyport/core/UTF8.h"
#include "Tallyport/core/Version.h"
#include "Tallyport/engine/cloud/CloudUpload.h"
#include "Tallyport/disk/Disk.h"
#include "Tallyport/engine/destination/MediaLineProbes.h"
#include "Tallyport/media/MediaInspector.h"
#include "Tallyport/records/DeliveryReport.h"
#include "Tallyport/records/ReportLogo.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace tallyport {

namespace {

// The threads that probe the report's copies where the job has no probes of its own.
std::size_t probeThreadsAtTheEnd() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8); }

// Beside a PDF that could not be written, for whoever opens the folder.
constexpr const char* pdfFailureNoteName = "offload_report_PDF_EROARE.txt";

// "2024-05-01 12:03:09 +0000": a moment as a date's default text, in UTC.
std::string utcDateText(std::chrono::system_clock::time_point moment) {
    const std::time_t t = std::chrono::system_clock::to_time_t(moment);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return text;
}

}  // namespace

DeliveryReport DestinationContext::deliveryReport(Date finishedAt, const std::optional<std::string>& mhlPath) const {
    DeliveryReport report;
    report.lang = reportLangOf(reportLanguage_);
    report.appVersion = (productVersion().empty() ? std::string("?") : productVersion()) +
                        (buildNumber().empty() ? std::string() : " (" + buildNumber() + ")");
    report.folderName = folderName;
    report.sourceName = sourceRoot ? lastPathComponent(*sourceRoot) : std::string();
    report.destination = targetRoot;
    report.project = meta.project;
    report.card = meta.card;
    report.client = meta.client;
    report.operatorName = meta.operatorName;
    report.camera = meta.camera;
    report.notes = meta.notes;
    report.startedAt = startedAt;
    report.finishedAt = finishedAt;
    report.elapsed = clock().monotonicNow() - startedMonotonic_;
    report.verification = verificationDescription_;
    report.copyCount = copyCount_;
    report.sameDiskDestinations = sameDiskDestinations_;
    report.okCount = counts_.ok;
    report.skipCount = counts_.skipped;
    report.failCount = counts_.failed;
    report.recoveredCount = counts_.recovered;
    report.bytesConfirmed = counts_.bytesConfirmed;
    report.cancelled = cancelled_;
    if (mhlPath) report.mhlFile = lastPathComponent(*mhlPath);
    // The report sends the crew only to a CSV that holds every row.
    if (csv_.path() && !csv_.incomplete()) report.csvFile = lastPathComponent(*csv_.path());
    report.jobID = jobID_;
    report.rows = pdfSampleRows_;
    // Both documents show the same rows: each copy is probed once, before either is built.
    // A probe reads the copy on this destination's disk: each of its calls is a call of its watch.
    auto probed = probedMediaLines_;
    if (!probed) {
        std::vector<const ReportRow*> rows;
        for (const ReportRow& row : report.rows) rows.push_back(&row);
        MediaLineProbes probes(probeThreadsAtTheEnd());
        probed = std::make_shared<const std::map<std::string, std::optional<std::string>>>(
            probes.lines(rows, [watch = watch_](const std::string&) { return watch; }));
    }
    report.mediaLine = [probed, watch = watch_](const ReportRow& row) -> std::optional<std::string> {
        const auto found = probed->find(row.destPath);
        if (found != probed->end()) return found->second;
        if (watch && watch->givenUp()) return std::nullopt;
        const Disk::OnThisThread watched(watch.get());
        return reportMediaLine(row);
    };
    return report;
}

void DestinationContext::probeReportRows(const std::vector<DestinationContext*>& contexts) {
    std::vector<const ReportRow*> rows;
    for (const DestinationContext* c : contexts)
        if (c->answering())
            for (const ReportRow& row : c->pdfSampleRows_) rows.push_back(&row);
    // The contexts of one job share its probes, if it has them; otherwise probes of the moment.
    auto probes = contexts.empty() ? nullptr : contexts.front()->mediaLineProbes_;
    if (!probes) probes = std::make_shared<MediaLineProbes>(probeThreadsAtTheEnd());
    // Each probe is a call of its copy's disk: a disk that stops answering in one is given up by
    // the job's watch, and a probe of a disk given up is not waited for.
    const auto lines =
        probes->lines(rows, [&contexts](const std::string& copyPath) -> std::shared_ptr<Disk> {
            for (const DestinationContext* c : contexts) {
                if (copyPath.starts_with(c->targetRoot + "/")) return c->watch();
            }
            return nullptr;
        });
    for (DestinationContext* c : contexts) {
        if (!c->answering()) continue;
        auto own = std::make_shared<std::map<std::string, std::optional<std::string>>>();
        for (const ReportRow& row : c->pdfSampleRows_) own->insert_or_assign(row.destPath, lines.at(row.destPath));
        c->probedMediaLines_ = std::move(own);
    }
}

DestinationResult DestinationContext::countedResult() const {
    DestinationResult result;
    result.destRoot = destRoot;
    result.okCount = counts_.ok;
    result.skipCount = counts_.skipped;
    result.failCount = counts_.failed;
    result.cancelled = cancelled_;
    result.recoveredCount = counts_.recovered;
    result.targetFolder = targetRoot;
    result.sourceReadFailures = sourceReadFailures_;
    for (const auto& [rel, bytes] : confirmedBytes_) result.confirmedFiles.insert(rel);
    for (const std::string& rel : recoveredRelPaths_) {
        if (result.confirmedFiles.contains(rel)) result.recoveredFiles.insert(rel);
    }
    for (const auto& [rel, entry] : checkpointEntries_.decoded()) {
        if (entry.state == stateFailed) result.failedFiles.insert(rel);
    }
    return result;
}

DestinationResult DestinationContext::notAnsweringResult() const {
    DestinationResult result = countedResult();
    {
        std::lock_guard lock(written_->mutex);
        if (written_->copiesSettled) {
            result.csvPath = written_->csvPath;
            result.mhlPath = written_->mhlPath;
            result.htmlPath = written_->htmlPath;
            if (!result.csvPath) result.missingDocuments.push_back("CSV");
            if (mhl_ && !result.mhlPath) result.missingDocuments.push_back("MHL");
            if (!result.htmlPath) result.missingDocuments.push_back("HTML");
            result.missingDocuments.push_back("PDF");
            if (metadataReportMissing_) result.missingDocuments.push_back("Tallyport-metadata.json");
            return result;
        }
    }
    result.notAnswering = true;
    result.missingDocuments = {"CSV", "HTML", "PDF"};
    if (mhl_) result.missingDocuments.insert(result.missingDocuments.begin() + 1, "MHL");
    if (metadataReportMissing_) result.missingDocuments.push_back("Tallyport-metadata.json");
    return result;
}

void DestinationContext::undoWhatWasLeft() {
    if (mhl_) mhl_->discard();
}

void DestinationContext::drainUploads() {
    if (!cloudUploadQueue || uploadsDrained_.exchange(true)) return;
    if (!cloudUploadQueue->remoteRefused()) activity("Cloud: se așteaptă finalizarea urcărilor rămase…");
    cloudUploadQueue->waitUntilDrained();
}

DestinationResult DestinationContext::finalize() {
    if (!answering()) {
        // Every call on that disk may wait for ever: what the job knows is reported, nothing is
        // written there.
        if (cloudUploadQueue) cloudUploadQueue->cancel();
        return notAnsweringResult();
    }
    drainUploads();
    // The rows and entries handed over are written before anything is closed.
    (void)this->onDisk([] {});
    // Every file call of this thread is a call of the disk for the watch: a disk that keeps
    // answering is waited for however slow, one that stops is given up. The steps that wait on
    // another thread (the checkpoint's saver) or make calls of their own are one call each too.
    // A finalize left behind takes no step after the one it was stuck in, and what that step
    // still writes is not put in place (see platform::diskCallsStopped).
    const Disk::OnThisThread watched(watch_.get());
    const auto onDisk = [this](const auto& step) {
        if (!answering()) return;
        const auto call = Disk::call(watch_);
        step();
    };
    // Each document goes by the job folder's path, and is written only while that path still leads
    // to the folder held (the checkpoint's saver looks on its own): once it leads elsewhere (the
    // folder moved, or another disk mounted over the path) no document is written, there or later.
    // Each is written in the held folder by its descriptor, so that a path that comes to lead
    // elsewhere between that look and the write never takes it there.
    const auto folder = heldFolderFd_;
    const auto inPlace = heldFolderCheck();
    bool folderLeft = !folder;
    const auto folderStillThere = [&] {
        if (!folderLeft && !inPlace()) folderLeft = true;
        return !folderLeft;
    };
    // The look, then the seam before the document named `name` is written.
    const auto writableNow = [&](const std::string& name) {
        if (!folderStillThere()) return false;
        if (beforeDocumentWrite_) beforeDocumentWrite_(name);
        return true;
    };
    onDisk([this] { maybeCheckpoint(true); });
    const auto noteWritten = [this](const auto& note) {
        if (!answering()) return;
        std::lock_guard lock(written_->mutex);
        note(*written_);
    };
    noteWritten([](WrittenDocuments& written) { written.copiesSettled = true; });

    std::optional<std::string> mhlPath;
    const bool mhlAsked = generateMHL && (verificationModel == VerificationModel::xxhash64 ||
                                          verificationModel == VerificationModel::md5 ||
                                          verificationModel == VerificationModel::sha1);
    if (mhl_) {
        onDisk([&] {
            if (writableNow("MHL")) mhlPath = mhl_->close(clock().now());
        });
        if (mhlPath) {
            activity("MHL scris: " + lastPathComponent(*mhlPath) + " (" + std::to_string(mhl_->entryCount()) +
                         " fișiere certificate) → " + destRoot,
                     ActivityKind::success);
        }
    }
    noteWritten([&](WrittenDocuments& written) { written.mhlPath = mhlPath; });
    onDisk([this] { closeCSV(); });
    // The CSV was written through its own descriptor: it is where its path says only while the
    // folder is.
    onDisk([&] { (void)folderStillThere(); });
    noteWritten([this, &folderLeft](WrittenDocuments& written) {
        if (csv_.path() && !csv_.incomplete() && !folderLeft) written.csvPath = csv_.path();
    });

    // The HTML and the PDF share one name, free for both. Where none is left, both fail to be
    // written as on a folder that refuses them: a taken name is never written over.
    const std::string wanted = targetRoot + "/offload_report_" + fileTimeStamp(clock().now());
    std::optional<std::string> base;
    onDisk([&] {
        if (folder) base = freeDocumentBase(wanted, {".html", ".pdf"}, listedTopKeys_, folder->get());
    });
    const std::string pdfPath = base.value_or(wanted) + ".pdf";
    const Date finishedAt = clock().now();
    const std::string htmlPath = base.value_or(wanted) + ".html";
    const DeliveryReport report = deliveryReport(finishedAt, mhlPath);

    DestinationResult result = countedResult();
    if (!csv_.incomplete() && !folderLeft) result.csvPath = csv_.path();
    result.mhlPath = mhlPath;

    if (!answering()) return notAnsweringResult();
    const std::string html = report.html(HTMLReport::logoDataURI(meta.logoPath));
    // Why the HTML is missing, said as the PDF's failure is: where it was to be and what stopped it.
    std::optional<std::string> htmlFailure;
    if (!base) {
        htmlFailure = posixError(EEXIST, "Niciun nume liber pentru raportul HTML \"" + htmlPath + "\"").description();
    } else if (!writableNow("HTML")) {
        htmlFailure =
            posixError(ESTALE, "Calea folderului jobului nu mai duce la folderul ținut: " + targetRoot).description();
    } else if (const int error = platform::writeFileAtomicallyAt(folder->get(), lastPathComponent(htmlPath), html)) {
        htmlFailure = posixError(error, "Nu pot scrie " + htmlPath).description();
    }
    if (!htmlFailure) {
        result.htmlPath = htmlPath;
        noteWritten([&](WrittenDocuments& written) { written.htmlPath = htmlPath; });
    } else {
        activity("Nu s-a putut genera raportul HTML la " + destRoot + ": " + *htmlFailure);
        StructuredLog::shared().log(LogLevel::error, "reporting", "report.html.failed", *htmlFailure, jobID_, logDest());
    }

    std::optional<ReportLogo> logo;
    if (!meta.logoPath.empty()) logo = ReportLogo::load(meta.logoPath);
    ReportWriteResult pdf;
    if (!writableNow("PDF")) {
        pdf = {
            false,
            posixError(ESTALE, "Calea folderului jobului nu mai duce la folderul ținut: " + targetRoot).description()};
    } else if (base) {
        pdf = report.writePDFAt(folder->get(), lastPathComponent(pdfPath), pdfPath, logo ? &*logo : nullptr);
    } else {
        pdf = {false, posixError(EEXIST, "Niciun nume liber pentru raportul PDF \"" + pdfPath + "\"").description()};
    }
    if (pdf.ok) {
        result.pdfPath = pdfPath;
    } else {
        const std::string reason = pdf.error && !pdf.error->empty() ? *pdf.error : "motiv necunoscut";
        activity("Nu s-a putut genera raportul PDF la " + destRoot + ": " + reason);
        StructuredLog::shared().log(LogLevel::error, "reporting", "report.pdf.failed", reason, jobID_, logDest());
        // A note beside the missing PDF, for whoever opens the folder; the failure itself is already
        // in the activity log, the structured log and the missing documents, so a note that cannot
        // be written adds nothing to report.
        // A card file of the note's name keeps its copy: the note is then left out.
        if (!listedTopKeys_.contains(unicode::nameKey(pdfFailureNoteName)) && writableNow(pdfFailureNoteName)) {
            static_cast<void>(platform::writeFileAtomicallyAt(
                folder->get(), pdfFailureNoteName,
                "Generarea raportului PDF a esuat la " + utcDateText(clock().now()) + ".\n\nMotiv: " + reason + "\n"));
        }
    }

    // A last look once every document is written: the folder moved away while the last of them
    // was written is no more where its copies are named than one that went before.
    onDisk([&] { (void)folderStillThere(); });
    // A job folder no longer where it was holds no copy at its name: none counts as confirmed
    // there, whatever was confirmed before it went.
    if (folderLeft) {
        result.failCount += result.okCount + result.skipCount;
        result.okCount = 0;
        result.skipCount = 0;
        result.recoveredCount = 0;
        result.failedFiles.merge(result.confirmedFiles);
        result.confirmedFiles.clear();
        result.recoveredFiles.clear();
    }
    // A destination is complete only with all of its documents; its copies still count.
    // A CSV cut back to its last whole row is there, but not every file is in it.
    if (!csv_.path() || folderLeft) {
        result.missingDocuments.push_back("CSV");
    } else if (csv_.incomplete()) {
        result.incompleteDocuments.push_back("CSV");
    }
    if (mhlAsked && !mhlPath) result.missingDocuments.push_back("MHL");
    if (!result.htmlPath) result.missingDocuments.push_back("HTML");
    if (!result.pdfPath) result.missingDocuments.push_back("PDF");
    if (metadataReportMissing_) result.missingDocuments.push_back("Tallyport-metadata.json");
    if (!result.missingDocuments.empty() || !result.incompleteDocuments.empty()) {
        const auto joined = [](const std::vector<std::string>& list) {
            std::string names;
            for (const auto& name : list) names += (names.empty() ? "" : ", ") + name;
            return names;
        };
        const std::string missing = joined(result.missingDocuments);
        const std::string incomplete = joined(result.incompleteDocuments);
        std::string told;
        if (!missing.empty()) told = "Documente lipsă în " + targetRoot + ": " + missing;
        if (!incomplete.empty()) {
            told += told.empty() ? "Documente incomplete în " + targetRoot + ": " + incomplete
                                 : "; incomplete: " + incomplete;
        }
        // The copies are vouched for only where some were confirmed (a cancel while the job was
        // prepared leaves none).
        const bool anyConfirmed = result.okCount + result.skipCount >= 1;
        activity(told + " — destinația nu e completă" +
                 (anyConfirmed ? " (copiile rămân verificate)." : "; nicio copie nu a fost confirmată aici."));
        LogFields fields{{"documents", missing}};
        if (!incomplete.empty()) fields["incomplete"] = incomplete;
        StructuredLog::shared().log(LogLevel::warning, "reporting", "destination.documentsMissing",
                                    "Documentele destinației nu au fost scrise toate", jobID_, logDest(),
                                    std::move(fields));
    }
    return result;
}

std::string DestinationResult::labelKey() const {
    if (notAnswering) {
        return failCount == 0 && okCount + skipCount >= 1 ? "destOutcome.notAnsweringAfterCopies"
                                                          : "destOutcome.notAnswering";
    }
    return "destOutcome." + std::string(rawValue(outcome()));
}

DestinationOutcome DestinationResult::outcome() const {
    if (notAnswering) return DestinationOutcome::failed;
    if (cancelled) return DestinationOutcome::cancelled;
    if (failCount >= 1) return DestinationOutcome::failed;
    if (recoveredCount >= 1) return DestinationOutcome::verifiedWithWarnings;
    if (!missingDocuments.empty() || !incompleteDocuments.empty()) return DestinationOutcome::verifiedWithWarnings;
    return DestinationOutcome::verified;
}

}  // namespace tallyport
