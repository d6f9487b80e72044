#pragma once
// What the settings window's tests share: a window of their own over the process's stores, emptied
// first, in English, its controls by name, a tab brought forward, and the settings file as JSON.

#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/settingswindow/SettingsWindow.h"
#include "platform/Settings.h"
#include "tests/gui/support/GuiTestSupport.h"

#include <QTabWidget>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace settingstest {

using tallyport::AppLanguage;
using tallyport::LanguageStore;
using tallyport::settingswindow::SettingsWindow;
using tallyport::settingswindow::SettingsWindowOptions;

class SettingsWindowTest : public ::testing::Test {
protected:
    // Every test starts from an empty settings file and the job options' defaults: the stores are
    // the process's, and what the tests before it chose is not this test's. The job options, read
    // from the file once per process, are set back first; their file entries then go with the rest.
    void SetUp() override {
        namespace table = tallyport::settings;
        tallyport::JobSettings& job = tallyport::JobSettings::shared();
        job.setVerificationModel(tallyport::VerificationModel::xxhash64);
        job.setReadBackVerification(table::readBackVerification.defaultValue);
        job.setExclusionsText(table::exclusions.defaultValue);
        job.setResumeEnabled(table::resumeEnabled.defaultValue);
        job.setExtractMetadata(table::extractMetadata.defaultValue);
        job.setMetadataCSV(table::metadataCSV.defaultValue);
        job.setCloudRemote("");
        job.setCloudRemoteFolder("");
        job.setShootNotes("");
        platform::Settings::shared().removeAll();
        LanguageStore::shared().setLang(AppLanguage::en);
    }
    void TearDown() override {
        window_.reset();
        guitest::settle();
        tallyport::ThemeManager::shared().set(tallyport::AppTheme::system);
        LanguageStore::shared().setLang(AppLanguage::ro);
    }

    SettingsWindow* open(SettingsWindowOptions options = {}) {
        window_ = std::make_unique<SettingsWindow>(std::move(options));
        window_->show();
        guitest::settle();
        return window_.get();
    }
    template <class T>
    T* control(const char* name) const {
        return guitest::named<T>(window_.get(), name);
    }
    // Brings the tab of catalogue key `key` forward.
    QWidget* showTab(const char* key) const {
        QWidget* page = window_->tabs()->findChild<QWidget*>(QString::fromLatin1(key));
        EXPECT_NE(page, nullptr) << key;
        window_->tabs()->setCurrentWidget(page);
        guitest::settle();
        return page;
    }

    static std::string settingsFileText() {
        std::ifstream in(platform::Settings::shared().file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The stored value of `key` as the file holds it; null when absent.
    static nlohmann::json stored(const std::string& key) {
        const std::string text = settingsFileText();
        if (text.empty()) return nullptr;
        const nlohmann::json all = nlohmann::json::parse(text);
        return all.contains(key) ? all.at(key) : nlohmann::json();
    }

    std::unique_ptr<SettingsWindow> window_;
};

}  // namespace settingstest
