#pragma once
// The seven tabs of the settings window. Each is a page of form sections whose controls are
// filled from their stores (with their change handlers silenced) and write their store at once,
// text fields once the typing stops;
// each refreshes itself when a store changes elsewhere, and stops listening when destroyed.

#include "Tallyport/core/SettingsTable.h"
#include "Tallyport/settingswindow/SettingsForm.h"
#include "Tallyport/settingswindow/SettingsWindow.h"

#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tallyport::settingswindow {

class GeneralTab : public QWidget {
public:
    explicit GeneralTab(QWidget* parent = nullptr);

private:
    void refresh();

    QComboBox* language_ = nullptr;
    QComboBox* appearance_ = nullptr;
    QCheckBox* autoOpenDestFolder_ = nullptr;
    QCheckBox* ejectSourceWhenDone_ = nullptr;
    QCheckBox* autoStartOnCardInsert_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

class VerificationTab : public QWidget {
public:
    explicit VerificationTab(QWidget* parent = nullptr);

private:
    void refresh();

    QComboBox* model_ = nullptr;
    QCheckBox* readBack_ = nullptr;
    QLabel* depth_ = nullptr;
    QCheckBox* extractMetadata_ = nullptr;
    QCheckBox* metadataCSV_ = nullptr;
    QCheckBox* generateMHL_ = nullptr;
    QCheckBox* retryFailedFiles_ = nullptr;
    QCheckBox* resume_ = nullptr;
    QLineEdit* exclusions_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

class ReportsTab : public QWidget {
public:
    ReportsTab(std::function<std::optional<std::string>(QWidget*)> chooseLogoFile, QWidget* parent = nullptr);

    // The preview of the folder name: the template expanded for a sample card of a sample
    // project ("project" in the interface language), with the stored camera and operator.
    static std::string folderPreview(const std::string& folderTemplate, const std::string& camera,
                                     const std::string& operatorName, std::chrono::system_clock::time_point date);

private:
    void refresh();
    // The preview of what the fields hold now.
    void showPreview();
    void chooseLogo();

    std::function<std::optional<std::string>(QWidget*)> chooseLogoFile_;
    QLineEdit* client_ = nullptr;
    QLineEdit* operator_ = nullptr;
    QLineEdit* camera_ = nullptr;
    QLabel* logoName_ = nullptr;
    QPushButton* removeLogo_ = nullptr;
    QPushButton* chooseLogo_ = nullptr;
    QLineEdit* folderTemplate_ = nullptr;
    QLabel* preview_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

class PerformanceTab : public QWidget {
public:
    explicit PerformanceTab(QWidget* parent = nullptr);

    // Mebibytes as the pickers show them: below 1024 "<n> MB", else whole gibibytes "<n> GB".
    static std::string size(int mb);

private:
    void refresh();

    QComboBox* buffer_ = nullptr;
    QComboBox* ramLimit_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

// Asks rclone whether it is there and for its remotes, off the main thread, every time the tab
// comes into view; shows a progress indicator until the first answer.
class CloudTab : public QWidget {
public:
    CloudTab(std::string rclone, SettingsBackgroundWork& work, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void query();
    void answered(bool available, std::vector<std::string> remotes);
    void refresh();

    std::string rclone_;
    SettingsBackgroundWork& work_;
    // Held by the answers in flight; gone with the tab, so a late answer is dropped.
    std::shared_ptr<CloudTab*> alive_;
    bool loaded_ = false;
    bool available_ = false;
    std::vector<std::string> remotes_;
    QProgressBar* loading_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QComboBox* remote_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLabel* hint_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

class AccountTab : public QWidget {
public:
    static constexpr const char* profileNameKey = settings::profileName.key;
    static constexpr const char* profileEmailKey = settings::profileEmail.key;

    AccountTab(std::function<void()> checkForUpdates, std::function<void()> uninstallAction, QWidget* parent = nullptr);
    // Starts the application's uninstall unless one runs: its alerts are answered on the main
    // thread while it waits on its own, and it ends the application when it is done.
    static void startUninstall();

private:
    void refresh();

    QLineEdit* name_ = nullptr;
    QLineEdit* email_ = nullptr;
    std::unique_ptr<StoreWatch> watch_;
};

class DiagnosticsTab : public QWidget {
public:
    explicit DiagnosticsTab(QWidget* parent = nullptr);

private:
    void exportBundle();

    QCheckBox* includePaths_ = nullptr;
    QLabel* lastExport_ = nullptr;
    QLabel* exportError_ = nullptr;
};

}  // namespace tallyport::settingswindow
