// The settings window under offscreen Qt: every control against the store or JobSettings it
// writes, the defaults of an empty store, changes made elsewhere showing at once, the dependent
// controls, the folder-name preview, the performance sizes and presets, the height that follows
// the tab, the language switch, the menu item, and screenshots of every tab.
#include "Tallyport/app/TallyportApp.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/settingswindow/SettingsTabs.h"
#include "Tallyport/engine/settings/StoredOptions.h"
#include "Tallyport/updates/CommercialConfig.h"
#include "tests/gui/settingswindow/SettingsTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>

#include <ctime>

namespace {

using namespace settingstest;
using tallyport::JobSettings;
using tallyport::VerificationModel;
using tallyport::settingswindow::PerformanceTab;
using tallyport::settingswindow::ReportsTab;
namespace options = tallyport::storedOptions;

// The choice goes by the visible text, so the wording must be that of the current language.
// ASSERT_GE leaves only this helper: the calling test runs on with the old selection after a
// failure.
void pick(QComboBox* picker, const QString& text) {
    const int index = picker->findText(text);
    ASSERT_GE(index, 0) << text.toStdString();
    // Setting the index that is already current emits no change in Qt, so a test that expects
    // something to be stored has to pick a different entry.
    picker->setCurrentIndex(index);
    guitest::settle();
}

// Types into a field, which stores what it holds once the editing finishes (here, Return), and
// waits for the file to be written.
void type(QLineEdit* field, const QString& text) {
    // Keystrokes are inserted at the cursor and replace nothing: a field that already holds text
    // must be cleared by the caller first. Its tab must be in front too, since a hidden field
    // cannot take the focus.
    field->setFocus();
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
    guitest::settle();
    // stored() reads the file and not the store's memory; without this wait a check right after
    // typing could run ahead of the thread that writes.
    tallyport::settingswindow::writeSettingsNow();
}

// Leaves the text pending: with no Return and no move of the focus, it is up to the field's pause,
// or to whatever the test does next, to get it stored.
void typeWithoutFinishing(QLineEdit* field, const QString& text) {
    field->setFocus();
    QTest::keyClicks(field, text);
    guitest::settle();
}

// Filling a control from its default can look like a change by the user and be written back, which
// would turn defaults into stored choices. The file's text is compared before and after for that
// reason.
TEST_F(SettingsWindowTest, AnEmptyStoreShowsEveryDefaultAndVisitingEveryTabWritesNothing) {
    // Taken after SetUp has emptied the store and set the language, so whatever that leaves in the
    // file is part of the comparison; the test does not assume an empty file.
    const std::string before = settingsFileText();
    open();
    EXPECT_EQ(control<QComboBox>("language")->currentText(), "English");
    EXPECT_EQ(control<QComboBox>("appearance")->currentText(), "System");
    for (const char* name : {"autoOpenDestFolder", "ejectSourceWhenDone", "autoStartOnCardInsert", "readBackVerification",
                             "extractMetadata", "metadataCSV", "debugOn", "includePaths"}) {
        EXPECT_FALSE(control<QCheckBox>(name)->isChecked()) << name;
    }
    for (const char* name : {"generateMHL", "retryFailedFiles", "resumeEnabled"}) {
        EXPECT_TRUE(control<QCheckBox>(name)->isChecked()) << name;
    }
    EXPECT_EQ(control<QComboBox>("verificationModel")->currentText().toStdString(), tallyport::L::t("verif.xxhash64"));
    EXPECT_EQ(control<QLineEdit>("folderTemplate")->text(), "{data}_{proiect}_{card}");
    EXPECT_EQ(control<QComboBox>("chunkSizeMB")->currentText(), "8 MB");
    EXPECT_EQ(control<QComboBox>("ramLimitMB")->currentText(), "1 GB");
    for (const char* name : {"clientName", "operatorName", "cameraName", "exclusionsText", "profileName", "profileEmail"}) {
        EXPECT_TRUE(control<QLineEdit>(name)->text().isEmpty()) << name;
    }
    EXPECT_EQ(control<QPushButton>("chooseLogo")->text().toStdString(), tallyport::L::t("meta.chooseLogo"));
    EXPECT_FALSE(control<QLabel>("logoName")->isVisibleTo(window_.get()));
    // Selecting a tab shows its page and may run work that waited for it, so each one is given
    // time to settle before the next.
    for (int index = 0; index < window_->tabs()->count(); ++index) {
        window_->tabs()->setCurrentIndex(index);
        guitest::settle();
    }
    EXPECT_EQ(settingsFileText(), before);
}

// Each control changed as a user would, then read back from where it is kept.
TEST_F(SettingsWindowTest, EveryControlStoresItsSettingAtOnce) {
    open();
    JobSettings& job = JobSettings::shared();
    // The store is empty and these three start off, so a single click turns each on; the file must
    // then hold true for them.
    for (const char* name : {"autoOpenDestFolder", "ejectSourceWhenDone", "autoStartOnCardInsert"}) {
        control<QCheckBox>(name)->click();
    }
    // These two start ticked, so a click turns them off. The file must hold an explicit false,
    // because an absent entry would read as the default, which is on.
    control<QCheckBox>("generateMHL")->click();
    control<QCheckBox>("retryFailedFiles")->click();
    guitest::settle();
    for (const char* key : {options::autoOpenDestFolder, options::ejectSourceWhenDone, options::autoStartOnCardInsert}) {
        EXPECT_EQ(stored(key), nlohmann::json(true)) << key;
    }
    EXPECT_EQ(stored(options::generateMHL), nlohmann::json(false));
    EXPECT_EQ(stored(options::retryFailedFiles), nlohmann::json(false));

    pick(control<QComboBox>("verificationModel"), QString::fromStdString(tallyport::L::t("verif.sha256")));
    control<QCheckBox>("readBackVerification")->click();
    control<QCheckBox>("extractMetadata")->click();
    control<QCheckBox>("metadataCSV")->click();
    control<QCheckBox>("resumeEnabled")->click();
    // click() works on a control whose tab is behind another, but typing needs the focus, so the
    // tab comes forward before the field is used.
    showTab("settingsTab.verification");
    type(control<QLineEdit>("exclusionsText"), ".tmp, Thumbs.db");
    EXPECT_EQ(job.verificationModel(), VerificationModel::sha256);
    EXPECT_TRUE(job.readBackVerification());
    EXPECT_TRUE(job.extractMetadata());
    EXPECT_TRUE(job.metadataCSV());
    EXPECT_FALSE(job.resumeEnabled());
    EXPECT_EQ(job.exclusionsText(), ".tmp, Thumbs.db");
    // The picker was set by its translated wording, yet what is stored is a fixed word, so the
    // choice survives a change of language.
    EXPECT_EQ(stored(JobSettings::verificationModelKey), nlohmann::json("sha256"));
    EXPECT_EQ(stored(JobSettings::exclusionsKey), nlohmann::json(".tmp, Thumbs.db"));

    showTab("settingsTab.reports");
    const std::pair<const char*, const char*> fields[] = {{"clientName", options::clientName},
                                                          {"operatorName", options::operatorName},
                                                          {"cameraName", options::cameraName}};
    for (const auto& [name, key] : fields) {
        // The spaces around the name are deliberate: the text is stored as typed, without
        // trimming.
        type(control<QLineEdit>(name), QStringLiteral(" Ana "));
        EXPECT_EQ(stored(key), nlohmann::json(" Ana ")) << key;
    }
    // The field shows the default template. Without clearing it the typed text would be added to
    // that, giving {data}_{proiect}_{card}{card}.
    control<QLineEdit>("folderTemplate")->clear();
    type(control<QLineEdit>("folderTemplate"), QStringLiteral("{card}"));
    EXPECT_EQ(stored(options::folderTemplate), nlohmann::json("{card}"));

    showTab("settingsTab.performance");
    pick(control<QComboBox>("chunkSizeMB"), QStringLiteral("32 MB"));
    pick(control<QComboBox>("ramLimitMB"), QString::fromStdString(tallyport::L::t("io.noLimit")));
    EXPECT_EQ(stored(options::chunkSizeMB), nlohmann::json(32));
    // The JSON library compares numbers by value, so 32.0 would pass the equality check as well;
    // this one makes sure that an integer was written.
    EXPECT_TRUE(stored(options::chunkSizeMB).is_number_integer());
    // No limit is stored as the number 0, which differs from an absent entry: that one shows as 1
    // GB.
    EXPECT_EQ(stored(options::ramLimitMB), nlohmann::json(0));

    showTab("settingsTab.account");
    type(control<QLineEdit>("profileName"), QStringLiteral("Ana Pop"));
    // Neither the form of the address nor the space at its end is checked or corrected; the field
    // stores what it was given.
    type(control<QLineEdit>("profileEmail"), QStringLiteral("not an address "));
    EXPECT_EQ(stored("tallyport_profile_name"), nlohmann::json("Ana Pop"));
    EXPECT_EQ(stored("tallyport_profile_email"), nlohmann::json("not an address "));

    showTab("settingsTab.general");
    pick(control<QComboBox>("appearance"), QString::fromStdString(tallyport::L::t("theme.dark")));
    EXPECT_EQ(tallyport::ThemeManager::shared().current(), tallyport::AppTheme::dark);
    EXPECT_EQ(stored("Tallyport.appTheme"), nlohmann::json("dark"));
    // The language comes last because changing it builds the tabs anew in other words, and the
    // lookups above expect the English window. Each language is listed under its own name, hence
    // the literal text.
    pick(control<QComboBox>("language"), QStringLiteral("Español"));
    EXPECT_EQ(LanguageStore::shared().lang(), AppLanguage::es);
    EXPECT_EQ(stored("tallyport_lang"), nlohmann::json("es"));
}

// Each keystroke would write the settings file: typing is stored when it stops, and until then
// the field keeps what is typed even when a change elsewhere refreshes its tab.
TEST_F(SettingsWindowTest, TypingIsStoredOnceItPausesOrItsEditingFinishes) {
    platform::Settings& store = platform::Settings::shared();
    // The default template has no {camera}, so the preview would not react to the field typed into
    // below. With this one, Cam C on the sample card A001 gives A001_Cam_C.
    store.setString(options::folderTemplate, "{card}_{camera}");
    open();
    showTab("settingsTab.reports");
    auto* camera = control<QLineEdit>("cameraName");
    const std::string before = settingsFileText();
    typeWithoutFinishing(camera, QStringLiteral("Cam C"));
    EXPECT_EQ(settingsFileText(), before) << "stored at a keystroke";
    EXPECT_FALSE(store.contains(options::cameraName));
    EXPECT_EQ(control<QLabel>("folderPreview")->text(), "A001_Cam_C") << "the preview follows the typing";
    // An unrelated setting is changed only to provoke a refresh. The store has no camera name yet,
    // so a refresh that copied the stored value into the field would blank it.
    store.setBool(options::autoOpenDestFolder, true);
    guitest::settle();
    EXPECT_EQ(camera->text(), "Cam C") << "a refresh replaced the typing not yet stored";

    // Left alone for a moment, the field stores what it holds.
    ASSERT_TRUE(guitest::waitUntil([] { return stored(options::cameraName) == nlohmann::json("Cam C"); }));

    // Return stores at once, and so does the focus moving on: in memory for every reader at once,
    // in the file by the thread that writes it.
    typeWithoutFinishing(camera, QStringLiteral(" 2"));
    // The pause has already stored Cam C and the field still holds it, so typing a space and 2
    // makes the whole value Cam C 2.
    QTest::keyClick(camera, Qt::Key_Return);
    // Read from the store's memory without waiting for the file: readers in the process must see
    // the value as soon as Return is pressed. The file is checked further down, after the write is
    // forced.
    EXPECT_EQ(store.stringValue(options::cameraName).valueOr(""), "Cam C 2");
    auto* client = control<QLineEdit>("clientName");
    typeWithoutFinishing(client, QStringLiteral("Studio"));
    // Moving the focus to another field ends the editing of the client name, which is what stores
    // it here, with no Return pressed.
    camera->setFocus();
    guitest::settle();
    EXPECT_EQ(store.stringValue(options::clientName).valueOr(""), "Studio");
    tallyport::settingswindow::writeSettingsNow();
    EXPECT_EQ(stored(options::cameraName), nlohmann::json("Cam C 2"));
    EXPECT_EQ(stored(options::clientName), nlohmann::json("Studio"));
    store.remove(options::autoOpenDestFolder);
}

// Typing that waits for its pause is stored when its window is closed, when the tabs are built
// anew for another language and when the window is destroyed.
TEST_F(SettingsWindowTest, TypingNotYetStoredIsStoredWhenTheWindowGoes) {
    // Three ways for a field to go before its pause is over, each tried with a different field so
    // that one stored value cannot stand in for another.
    open();
    showTab("settingsTab.account");
    typeWithoutFinishing(control<QLineEdit>("profileName"), QStringLiteral("Ion"));
    window_->close();
    tallyport::settingswindow::writeSettingsNow();
    EXPECT_EQ(stored("tallyport_profile_name"), nlohmann::json("Ion"));

    // Closing only hid the window: window_ still owns it, so the same object is shown again for
    // the next step.
    window_->show();
    guitest::settle();
    showTab("settingsTab.verification");
    typeWithoutFinishing(control<QLineEdit>("exclusionsText"), QStringLiteral("*.lrv"));
    // The rebuild throws away the field that holds the pending text, so the text has to be stored
    // before the old tabs go.
    LanguageStore::shared().setLang(AppLanguage::es);
    guitest::settle();
    tallyport::settingswindow::writeSettingsNow();
    EXPECT_EQ(JobSettings::shared().exclusionsText(), "*.lrv");
    EXPECT_EQ(stored(JobSettings::exclusionsKey), nlohmann::json("*.lrv"));

    // After the rebuild the window is back on its first tab with new controls, so the tab is
    // brought forward again and the field looked up afresh.
    showTab("settingsTab.account");
    typeWithoutFinishing(control<QLineEdit>("profileEmail"), QStringLiteral("ion@example.org"));
    // Destroys the window with the text still pending. Nothing can be read from the field after
    // this, so only the file tells whether the text was kept.
    window_.reset();
    tallyport::settingswindow::writeSettingsNow();
    EXPECT_EQ(stored("tallyport_profile_email"), nlohmann::json("ion@example.org"));
    // The job options live as long as the process, so the pattern is taken back here.
    JobSettings::shared().setExclusionsText("");
}

// No control is touched in this test: values change through the store, the job options and the
// theme, and the controls must follow, those on tabs behind the first included.
TEST_F(SettingsWindowTest, ChangesMadeElsewhereShowInTheOpenWindowAtOnce) {
    open();
    platform::Settings& store = platform::Settings::shared();
    store.setBool(options::ejectSourceWhenDone, true);
    store.setString(options::cameraName, "Cam B");
    // The label shows only what follows the last slash, studio logo.png, and a stored path also
    // changes the button's wording from choosing to changing.
    store.setString(options::logoPath, "/srv/logos/studio logo.png");
    store.setInteger(options::chunkSizeMB, 64);
    store.setString("tallyport_profile_name", "Ion");
    JobSettings::shared().setVerificationModel(VerificationModel::md5);
    JobSettings::shared().setExclusionsText("*.lrv");
    tallyport::ThemeManager::shared().set(tallyport::AppTheme::light);
    guitest::settle();
    EXPECT_TRUE(control<QCheckBox>("ejectSourceWhenDone")->isChecked());
    EXPECT_EQ(control<QLineEdit>("cameraName")->text(), "Cam B");
    EXPECT_EQ(control<QLabel>("logoName")->text(), "studio logo.png");
    EXPECT_EQ(control<QPushButton>("chooseLogo")->text().toStdString(), tallyport::L::t("meta.changeLogo"));
    EXPECT_EQ(control<QComboBox>("chunkSizeMB")->currentText(), "64 MB");
    EXPECT_EQ(control<QLineEdit>("profileName")->text(), "Ion");
    EXPECT_EQ(control<QComboBox>("verificationModel")->currentText().toStdString(), tallyport::L::t("verif.md5"));
    EXPECT_EQ(control<QLineEdit>("exclusionsText")->text(), "*.lrv");
    EXPECT_EQ(control<QComboBox>("appearance")->currentText().toStdString(), tallyport::L::t("theme.light"));

    // A value outside the picker's choices selects nothing and stays stored.
    store.setInteger(options::ramLimitMB, 3000);
    guitest::settle();
    // Qt uses index -1 for a picker with no selection.
    EXPECT_EQ(control<QComboBox>("ramLimitMB")->currentIndex(), -1);
    // Emptying the selection must not count as a choice by the user, or 3000 would be overwritten
    // merely by being shown.
    EXPECT_EQ(stored(options::ramLimitMB), nlohmann::json(3000));
}

TEST_F(SettingsWindowTest, DependentSwitchesAreDisabledAndKeepTheirValues) {
    JobSettings& job = JobSettings::shared();
    // All three start on, so that a switch which is disabled but keeps its value can be told from
    // one that was cleared.
    job.setReadBackVerification(true);
    job.setExtractMetadata(true);
    job.setMetadataCSV(true);
    open();
    showTab("settingsTab.verification");
    auto* model = control<QComboBox>("verificationModel");
    auto* readBack = control<QCheckBox>("readBackVerification");
    auto* depth = control<QLabel>("depth");
    EXPECT_EQ(depth->text().toStdString(), tallyport::L::t("depth.readBack"));

    // With sizes alone compared, read-back does not apply: the switch is greyed out but stays
    // ticked, and the job option stays true. The depth text is what tells the user what the choice
    // now amounts to.
    pick(model, QString::fromStdString(tallyport::L::t("verif.sizeOnly")));
    EXPECT_FALSE(readBack->isEnabled());
    EXPECT_TRUE(readBack->isChecked());
    EXPECT_TRUE(job.readBackVerification());
    EXPECT_EQ(depth->text().toStdString(), tallyport::L::t("depth.sizeOnly"));
    EXPECT_TRUE(guitest::nearColour(depth->palette().color(QPalette::WindowText), tallyport::ui::TP::warning().resolve(), 0));

    // Going back to a checksum enables the switch again, and the value it kept takes effect at
    // once: the depth text says read-back without another click.
    pick(model, QString::fromStdString(tallyport::L::t("verif.sha1")));
    EXPECT_TRUE(readBack->isEnabled());
    EXPECT_EQ(depth->text().toStdString(), tallyport::L::t("depth.readBack"));
    EXPECT_TRUE(guitest::nearColour(depth->palette().color(QPalette::WindowText), tallyport::ui::TP::textPrimary().resolve(), 0));
    // With the switch off and a checksum still selected, the depth falls to the checksum of the
    // stream.
    readBack->click();
    guitest::settle();
    EXPECT_EQ(depth->text().toStdString(), tallyport::L::t("depth.streamChecksum"));

    auto* csv = control<QCheckBox>("metadataCSV");
    // Turns extraction off, on which the CSV switch depends. The second click below turns it on
    // again, and the CSV tick must come back usable and unchanged.
    control<QCheckBox>("extractMetadata")->click();
    guitest::settle();
    EXPECT_FALSE(csv->isEnabled());
    EXPECT_TRUE(csv->isChecked());
    EXPECT_TRUE(job.metadataCSV());
    control<QCheckBox>("extractMetadata")->click();
    guitest::settle();
    EXPECT_TRUE(csv->isEnabled());
    EXPECT_TRUE(csv->isChecked());
}

// A moment in local time for a calendar date. Noon lies far enough from midnight that a clock
// change of an hour cannot move it to a neighbouring day.
std::chrono::system_clock::time_point localNoon(int year, int month, int day) {
    std::tm when{};
    // std::tm counts years from 1900 and months from 0, so 5 March 2026 becomes 126, 2 and 5.
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = 12;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    when.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&when));
}

TEST_F(SettingsWindowTest, ThePreviewExpandsTheTemplateForASampleCard) {
    const auto date = localNoon(2026, 3, 5);
    struct Case {
        const char* folderTemplate;
        const char* camera;
        const char* expected;
    };
    // An empty template falls back to the default one, and {DATA} shows that case does not matter
    // in a placeholder. A camera of slashes alone leaves nothing usable, and the underscore before
    // it goes too: A001, not A001_.
    const Case cases[] = {
        {"{data}_{proiect}_{card}", "", "2026-03-05_Project_A001"},
        {"", "", "2026-03-05_Project_A001"},
        {"{DATA}", "", "2026-03-05"},
        {"{card}_{camera}", "Cam A", "A001_Cam_A"},
        {"{card}_{camera}", "///", "A001"},
    };
    for (const Case& each : cases) {
        EXPECT_EQ(ReportsTab::folderPreview(each.folderTemplate, each.camera, "", date), each.expected) << each.folderTemplate;
    }
    // The sample project's name is translated, though the placeholder itself stays {proiect} in
    // each language.
    LanguageStore::shared().setLang(AppLanguage::es);
    EXPECT_EQ(ReportsTab::folderPreview("{proiect}", "", "", date), "Proyecto");

    // In the window: the stored camera and template, recomputed as they are typed.
    LanguageStore::shared().setLang(AppLanguage::en);
    platform::Settings::shared().setString(options::folderTemplate, "{card}_{camera}");
    open();
    showTab("settingsTab.reports");
    type(control<QLineEdit>("cameraName"), QStringLiteral("Cam A"));
    EXPECT_EQ(control<QLabel>("folderPreview")->text(), "A001_Cam_A");
}

TEST_F(SettingsWindowTest, SizesAndPresets) {
    // From 1024 up the size is given in whole gigabytes, rounded down: 1536 / 1024 gives 1 GB and
    // 65536 / 1024 gives 64 GB, while 1023 stays in megabytes.
    const std::pair<int, const char*> sizes[] = {{512, "512 MB"}, {1023, "1023 MB"}, {1024, "1 GB"}, {1536, "1 GB"}, {65536, "64 GB"}};
    for (const auto& [mb, text] : sizes) EXPECT_EQ(PerformanceTab::size(mb), text) << mb;

    open();
    showTab("settingsTab.performance");
    // The buffer is written before the memory limit.
    std::vector<std::string> order;
    // The observer keeps a reference to the local list, so it has to be removed before the test
    // returns; otherwise a later change would write to a list that is gone.
    const auto observer = platform::Settings::shared().addChangeObserver([&order](const std::string& key) { order.push_back(key); });
    control<QPushButton>("preset:eco")->click();
    guitest::settle();
    EXPECT_EQ(control<QComboBox>("chunkSizeMB")->currentText(), "4 MB");
    EXPECT_EQ(control<QComboBox>("ramLimitMB")->currentText(), "1 GB");
    control<QPushButton>("preset:extreme")->click();
    guitest::settle();
    platform::Settings::shared().removeChangeObserver(observer);
    // The largest preset gives memory, not a piece larger than a copy reads and writes at a time.
    EXPECT_EQ(control<QComboBox>("chunkSizeMB")->currentText(), "8 MB");
    EXPECT_EQ(control<QComboBox>("ramLimitMB")->currentText(), "32 GB");
    // Two presets, two keys each, and nothing besides. The first preset's 1 GB equals the default
    // already shown, yet its key is in the list: a preset writes both values even when the picker
    // does not move.
    EXPECT_EQ(order, (std::vector<std::string>{options::chunkSizeMB, options::ramLimitMB, options::chunkSizeMB, options::ramLimitMB}));
    // The file holds megabytes: 32 GB is 32 * 1024 = 32768.
    EXPECT_EQ(stored(options::ramLimitMB), nlohmann::json(32768));
}

TEST_F(SettingsWindowTest, TheLogoIsChosenFromAFileAndRemoved) {
    // Stands for the file dialog's answer; with no value, no file was chosen. The callback
    // captures it by reference, so assigning it later changes what the next press returns.
    std::optional<std::string> answer;
    SettingsWindowOptions options;
    options.chooseLogoFile = [&answer](QWidget*) { return answer; };
    open(options);
    showTab("settingsTab.reports");
    control<QPushButton>("chooseLogo")->click();
    guitest::settle();
    // A dialog left without a choice must write nothing: the entry is absent, not an empty string.
    EXPECT_TRUE(stored(options::logoPath).is_null());

    // The file name contains markup on purpose, to see that it is shown as text and not
    // interpreted.
    answer = "/srv/logos/<b>studio.png";
    control<QPushButton>("chooseLogo")->click();
    guitest::settle();
    EXPECT_EQ(stored(options::logoPath), nlohmann::json("/srv/logos/<b>studio.png"));
    auto* name = control<QLabel>("logoName");
    EXPECT_EQ(name->text(), "<b>studio.png");
    // text() returns the same string whether or not a label renders it as rich text, so the format
    // needs its own check. A label left on Qt's automatic detection could take the <b> for a tag
    // and hide it.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_TRUE(control<QPushButton>("removeLogo")->isVisibleTo(window_.get()));

    control<QPushButton>("removeLogo")->click();
    guitest::settle();
    // Removing the logo stores an empty string and keeps the entry, unlike the untouched state
    // above, where it was null. Both show the same button wording.
    EXPECT_EQ(stored(options::logoPath), nlohmann::json(""));
    EXPECT_FALSE(control<QPushButton>("removeLogo")->isVisibleTo(window_.get()));
    EXPECT_EQ(control<QPushButton>("chooseLogo")->text().toStdString(), tallyport::L::t("meta.chooseLogo"));
}

TEST_F(SettingsWindowTest, TheVersionRowsTheUpdateButtonAndTheUninstallButton) {
    int checks = 0;
    int uninstalls = 0;
    SettingsWindowOptions options;
    // Both actions are replaced by counters, so pressing the buttons neither looks for an update
    // nor uninstalls anything.
    options.checkForUpdates = [&checks] { ++checks; };
    options.uninstall = [&uninstalls] { ++uninstalls; };
    open(options);
    const QString version = QString::fromStdString(tallyport::CommercialConfig::currentVersion());
    // Two labels share the name version, one on each of these tabs, so each is looked up inside
    // the page that showTab returns and not in the whole window.
    EXPECT_EQ(guitest::named<QLabel>(showTab("settingsTab.general"), "version")->text(), QStringLiteral("Tallyport v") + version);
    EXPECT_EQ(guitest::named<QLabel>(showTab("settingsTab.account"), "version")->text(), QStringLiteral("v") + version);
    // Two presses, two checks of their own.
    control<QPushButton>("checkForUpdates")->click();
    control<QPushButton>("checkForUpdates")->click();
    EXPECT_EQ(checks, 2);
    // Clicking a disabled button does nothing, so this is checked first to tell a disabled button
    // from one that is not connected.
    ASSERT_TRUE(control<QPushButton>("uninstall")->isEnabled());
    control<QPushButton>("uninstall")->click();
    EXPECT_EQ(uninstalls, 1);
    // Still two: uninstalling must not set off a check for updates as well.
    EXPECT_EQ(checks, 2);
}

// Every caption shows all of its lines: its height is at least what its text needs at its width.
void expectCaptionsWhole(QWidget* page) {
    for (QLabel* label : page->findChildren<QLabel*>()) {
        // Captions are recognised by the prefix of their object name. Hidden ones are passed over,
        // because the layout gives them no space and their height says nothing.
        if (!label->objectName().startsWith(QStringLiteral("caption:")) || !label->isVisibleTo(page)) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
    }
}

TEST_F(SettingsWindowTest, TheWindowIsAsHighAsTheSelectedTabAndCutsNoCaption) {
    open();
    // The width stays fixed, so the heights below differ only by what the tabs contain, and the
    // captions wrap at the width the user sees.
    EXPECT_EQ(window_->tabs()->width(), SettingsWindow::width);
    std::vector<int> heights;
    for (int index = 0; index < window_->tabs()->count(); ++index) {
        window_->tabs()->setCurrentIndex(index);
        guitest::settle();
        // The tabs are visited in order, so the window has to shrink as well as grow: Performance
        // comes after the taller Verification and must not keep its height.
        heights.push_back(window_->height());
        expectCaptionsWhole(window_->tabs()->currentWidget());
    }
    // Verification has the most rows, Performance few.
    EXPECT_GT(heights[1], heights[3] + 100);
    // The indices follow the order of the tabs: 0 is General, 1 Verification and 3 Performance.
    EXPECT_GT(heights[1], heights[0]);

    // A caption of several sentences wraps, pushes the rows below it down and keeps every line.
    window_->tabs()->setCurrentIndex(0);
    guitest::settle();
    const int before = window_->height();
    auto* help = window_->findChild<QLabel*>(QStringLiteral("caption:settings.ejectWhenDoneHelp2"));
    ASSERT_NE(help, nullptr);
    // Six copies of the caption need several more lines at the same width, so a window that kept
    // its height would have to cut some of them.
    help->setText(help->text().repeated(6));
    // The new height travels up the nested layouts one posted request at a time.
    EXPECT_TRUE(guitest::waitUntil([&] { return window_->height() > before + 40; })) << window_->height();
    expectCaptionsWhole(window_->tabs()->currentWidget());
}

TEST_F(SettingsWindowTest, ALanguageChangeBuildsEveryTabAnew) {
    open();
    showTab("settingsTab.diagnostics");
    // This tick is not kept in the store, which makes it a sign of the rebuild: a new checkbox
    // starts off again, as the last check expects.
    control<QCheckBox>("includePaths")->click();
    // The rebuild replaces the very picker that caused it, so controls are looked up again by name
    // afterwards and no pointer is kept across this call.
    pick(control<QComboBox>("language"), QStringLiteral("Română"));
    guitest::settle();
    // The rebuilt window starts on its first tab, although Diagnostics was in front before.
    EXPECT_EQ(window_->tabs()->currentIndex(), 0);
    const char* keys[] = {"settingsTab.general", "settingsTab.verification", "settingsTab.reports", "settingsTab.performance",
                          "settingsTab.cloud", "settingsTab.account", "settingsTab.diagnostics"};
    for (int index = 0; index < 7; ++index) {
        QString expected = QString::fromStdString(tallyport::L::t(keys[index]));
        // In a tab's title a single & marks a shortcut letter, so a literal one is doubled: A & B
        // is set as A && B. replace() changes the string in place, which is why it is not const.
        EXPECT_EQ(window_->tabs()->tabText(index), expected.replace(QLatin1Char('&'), QStringLiteral("&&")));
    }
    for (QLabel* label : window_->findChildren<QLabel*>()) {
        const QString name = label->objectName();
        if (name.startsWith(QStringLiteral("caption:"))) {
            // A caption's object name is its catalogue key after the prefix caption:, which is 8
            // characters long; the rest is looked up in the new language and must equal the text
            // shown.
            EXPECT_EQ(label->text().toStdString(), tallyport::L::t(name.mid(8).toStdString()));
        }
    }
    EXPECT_EQ(control<QComboBox>("language")->currentText(), "Română");
    EXPECT_NE(guitest::labelledBy(window_.get(), "settings.appearance"), nullptr);
    EXPECT_FALSE(control<QCheckBox>("includePaths")->isChecked());
}

TEST_F(SettingsWindowTest, ScreenshotsOfEveryTabLightAndDark) {
    platform::Settings::shared().setString(options::cameraName, "Cam A");
    for (const auto theme : {tallyport::AppTheme::light, tallyport::AppTheme::dark}) {
        // The theme is forced until the end of this pass, and the window is destroyed before that,
        // so each theme gets a window built under it.
        const guitest::ForcedTheme forced(theme);
        open();
        // Indexed by tab position, so the names must keep the order of the tabs; a new tab needs
        // an entry here too.
        const char* names[] = {"general", "verification", "reports", "performance", "cloud", "account", "diagnostics"};
        for (int index = 0; index < window_->tabs()->count(); ++index) {
            window_->tabs()->setCurrentIndex(index);
            guitest::settle();
            // Index 4 is the Cloud tab, the one that has to wait for an answer before its picture
            // is complete.
            if (index == 4) {
                // Drawn once rclone has answered (with no remote configured in the test's home).
                auto* loading = control<QWidget>("loading");
                EXPECT_TRUE(guitest::waitUntil([&] { return !loading->isVisibleTo(window_.get()); }));
                guitest::settle();
            }
            // The name combines tab and theme, for example settings-cloud-dark, so no picture
            // overwrites another.
            guitest::saveScreenshot(window_.get(), "settings",
                                    std::string("settings-") + names[index] +
                                        (theme == tallyport::AppTheme::dark ? "-dark" : "-light"));
        }
        window_.reset();
    }
    // The longest titles are the Romanian and Spanish ones.
    for (const auto language : {AppLanguage::ro, AppLanguage::es}) {
        LanguageStore::shared().setLang(language);
        open();
        for (int index : {0, 3}) {
            window_->tabs()->setCurrentIndex(index);
            guitest::settle();
            // Every tab's title fits beside the others: no scrolling of the tab bar.
            EXPECT_LE(window_->tabs()->tabBar()->sizeHint().width(), SettingsWindow::width);
            guitest::saveScreenshot(window_.get(), "settings",
                                    std::string("settings-") + (index == 0 ? "general-" : "performance-") +
                                        (language == AppLanguage::ro ? "ro" : "es") + "-light");
        }
        window_.reset();
    }
}

TEST_F(SettingsWindowTest, TheMenuItemAndTheFooterLinkOpenOneWindow) {
    tallyport::app::TallyportApp app;
    // Quitting is replaced by nothing, so the app object cannot end the test process.
    app.setQuit([] {});
    app.setOpenSettings([] { SettingsWindow::showShared(); });
    QAction* item = app.action("shell.settings");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isEnabled());
    // Qt maps CTRL to the Command key on macOS, so the same shortcut is Command and comma there.
    EXPECT_EQ(item->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    item->trigger();
    guitest::settle();
    auto windows = [] {
        int count = 0;
        // Adds 1 for a visible settings window and 0 for any other top-level widget, since the
        // cast gives null for those.
        for (QWidget* each : QApplication::topLevelWidgets()) count += qobject_cast<SettingsWindow*>(each) && each->isVisible();
        return count;
    };
    EXPECT_EQ(windows(), 1);
    // The footer's way in and the menu item are both used again while the window is open; the
    // count must stay at one.
    app.openSettings();
    item->trigger();
    guitest::settle();
    EXPECT_EQ(windows(), 1);
    // Gives access to the window already open, so that it can be examined and closed.
    SettingsWindow* open = SettingsWindow::showShared();
    EXPECT_FALSE(open->isModal());
    open->close();
    guitest::settle();
    // Deletions requested with deleteLater may wait for a later turn of the event loop. Sending
    // them here finishes them within the test, after which the pointer must not be used.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(windows(), 0);
}

}  // namespace
