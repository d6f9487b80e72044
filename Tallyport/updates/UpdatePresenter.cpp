/*
 * Turns the result of an update check into an alert, a log record or the start of an update.
 * `presentLaunchCheck` filters first: it only logs errors, up-to-date results and postponed
 * versions, and hands the remaining offers to `present`. The two share the dismissed version in
 * the settings, which `present` writes when an optional offer is declined and the launch check
 * reads next time.
 */
#include "Tallyport/updates/UpdatePresenter.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/records/StructuredLog.h"
#include "platform/Settings.h"

namespace tallyport {

UpdatePresenter::UpdatePresenter(Setup setup) : setup_(std::move(setup)) {}

void UpdatePresenter::logCheckFailed(const std::string& reason) const {
    setup_.log->log(LogLevel::warning, "update", "update.checkFailed", "Verificarea actualizărilor nu a reușit", std::nullopt,
                    std::nullopt, LogFields{{"reason", reason}});
}

void UpdatePresenter::present(const UpdateCheckResult& result, bool automatic) const {
    switch (result.kind) {
    case UpdateCheckResult::Kind::error:
        logCheckFailed(result.reason);
        // The failure is already logged above, so an automatic check ends here without disturbing
        // the user.
        if (automatic) return;
        // Without a release key no check can succeed: the connection is not what to look at.
        setup_.prompts->runAlert({UpdateAlert::Style::informational, L::t("update.error.title"),
                                  L::t(result.reason == "no_pinned_release_key" ? "update.error.noReleaseKey" : "update.error.body"),
                                  {"OK"}});
        return;
    case UpdateCheckResult::Kind::upToDate:
        setup_.prompts->runAlert({UpdateAlert::Style::informational, L::t("update.upToDate.title"),
                                  formatText(L::t("update.upToDate.body"), {setup_.installedVersion()}), {"OK"}});
        return;
    case UpdateCheckResult::Kind::newVersion:
        break;
    }
    // Relies on a `newVersion` result carrying its manifest, as the factory of that name ensures;
    // the optional is not tested here.
    const kivo::ReleaseManifest& manifest = *result.manifest;
    const std::string body = formatText(L::t("update.available.body"), {manifest.version, setup_.installedVersion()});
    const auto notes = UpdateChecker::notes(manifest, L::current());
    UpdateAlert offer{UpdateAlert::Style::informational, L::t("update.available.title"), notes ? *notes + "\n\n" + body : body,
                      {L::t("update.download")}};
    // A mandatory release offers the download button alone.
    if (!manifest.mandatory) offer.buttons.push_back(L::t("update.later"));
    // Index 0 is the download button. Both "later" (1) and an alert closed without a choice (-1)
    // count as declining, and a declined mandatory release is not remembered, so the next launch
    // check offers it again.
    if (setup_.prompts->runAlert(offer) != 0) {
        if (!manifest.mandatory) setup_.settings->setString(dismissedVersionKey, manifest.version);
        return;
    }
    setup_.startUpdate(manifest);
}

void UpdatePresenter::presentLaunchCheck(const UpdateCheckResult& result) const {
    switch (result.kind) {
    case UpdateCheckResult::Kind::error:
        logCheckFailed(result.reason);
        return;
    case UpdateCheckResult::Kind::upToDate:
        setup_.log->log(LogLevel::info, "update", "update.upToDate", "La zi", std::nullopt, std::nullopt,
                        LogFields{{"version", setup_.installedVersion()}});
        return;
    case UpdateCheckResult::Kind::newVersion:
        break;
    }
    const kivo::ReleaseManifest& manifest = *result.manifest;
    // A value of another type is no postponed version.
    const auto dismissed = setup_.settings->stringValue(dismissedVersionKey);
    // Compared for equality, not order: after 2.1 was postponed, 2.1 is only logged, while 2.2
    // brings the offer back. Postponing 2.2 then replaces 2.1, as one key holds a single version.
    if (!dismissed.isPresent() || manifest.mandatory || dismissed.value != manifest.version) {
        present(result, true);
        return;
    }
    setup_.log->log(LogLevel::info, "update", "update.deferred", "Versiune nouă amânată", std::nullopt, std::nullopt,
                    LogFields{{"version", manifest.version}});
}

}  // namespace tallyport
