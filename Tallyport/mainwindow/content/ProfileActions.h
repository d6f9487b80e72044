#pragma once

#include "Tallyport/engine/settings/TransferProfiles.h"
#include "Tallyport/mainwindow/content/ContentPart.h"

namespace tallyport::mainwindow {

// Transfer profiles applied to the window and saved from it.
class ProfileActions : public ContentPart {
public:
    explicit ProfileActions(ContentView& view);

    // Applying one replaces both lists with its paths that exist now (links followed), in its
    // order, and writes its copy settings to the job options and the stored options; nothing is
    // logged and no card is checked. Saving stores the current setup under newProfileName trimmed
    // of spaces and tabs (a blank name saves nothing and keeps the text), then empties the name.
    void applyProfile(const TransferProfile& profile);
    void saveCurrentAsProfile();
    // The store profiles are listed from and saved to: the process's own unless replaced (tests).
    TransferProfileStore& profileStore() const;
    void setProfileStore(TransferProfileStore* store) { profileStore_ = store; }

private:
    TransferProfileStore* profileStore_ = nullptr;
};

}  // namespace tallyport::mainwindow
