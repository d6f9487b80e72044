#pragma once

#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/mainwindow/content/ContentPart.h"

#include <cstdint>
#include <vector>

namespace tallyport::mainwindow {

// Transfer profiles applied to the window and saved from it.
class ProfileActions : public ContentPart {
public:
    explicit ProfileActions(ContentView& view);

    // Applying one replaces both lists with its paths that exist now (links followed), in its
    // order, and writes its copy settings to the job options and the stored options; nothing is
    // logged and no card is checked. The paths are looked at off the window's thread, so the
    // profile applies once they answered (or were given up on: such a path joins the route
    // offline); a later apply replaces one whose looks are still out. Saving stores the current setup under
    // newProfileName trimmed of spaces and tabs (a blank name saves nothing and keeps the text), then empties the name.
    void applyProfile(const TransferProfile& profile);
    void saveCurrentAsProfile();
    // The store profiles are listed from and saved to: the process's own unless replaced (tests).
    TransferProfileStore& profileStore() const;
    void setProfileStore(TransferProfileStore* store) { profileStore_ = store; }

private:
    // A path whose look was still out when the profile applied (its disk slow, or stopping) is
    // being checked: it joins the route, whose check tells which.
    enum class PathLook { there, missing, silent, checking };
    void applyLooked(const TransferProfile& profile, const std::vector<PathLook>& looks);

    TransferProfileStore* profileStore_ = nullptr;
    std::uint64_t applyGeneration_ = 0;
};

}  // namespace tallyport::mainwindow
