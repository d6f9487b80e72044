#include "Tallyport/settingswindow/SettingsForm.h"

#include "Tallyport/engine/settings/JobSettings.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/ThemeManager.h"
#include "Tallyport/ui/Components.h"
#include "platform/MainExecutor.h"
#include "platform/Paths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

#include <utility>

namespace tallyport::settingswindow {

QString catalogueText(std::string_view key) { return QString::fromStdString(L::t(std::string(key))); }

QString literalTitle(const QString& title) {
    QString doubled = title;
    doubled.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return doubled;
}

std::string homeAbbreviated(const std::string& path) {
    const std::string home = platform::paths::home().string();
    if (home.empty()) return path;
    std::string result = path;
    for (std::size_t at = result.find(home); at != std::string::npos; at = result.find(home, at + 1)) {
        result.replace(at, home.size(), "~");
    }
    return result;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* caption(std::string_view key, QWidget* parent) {
    QLabel* label = plainLabel(catalogueText(key), parent);
    label->setObjectName(QString::fromStdString("caption:" + std::string(key)));
    label->setWordWrap(true);
    label->setFont(ui::TP::Font::detail());
    tint(label, ui::TP::textSecondary());
    return label;
}

void tint(QLabel* label, const ui::DynamicColor& color) {
    // A later tint replaces this one; the appearance resolves it again when it changes.
    ui::bindTokenColor(label, QPalette::WindowText, color);
}

QLineEdit* storedTextField(const char* name, const char* key, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    QObject::connect(field, &QLineEdit::textEdited, field,
                     [key](const QString& text) { platform::Settings::shared().setString(key, text.toStdString()); });
    return field;
}

QGroupBox* section(const QString& title, QWidget* parent, QFormLayout*& form) {
    auto* group = new QGroupBox(literalTitle(title), parent);
    form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    return group;
}

void showChecked(QCheckBox* box, bool on) {
    const QSignalBlocker blocked(box);
    box->setChecked(on);
}

void showText(QLineEdit* field, const QString& text) {
    if (field->text() == text) return;
    const QSignalBlocker blocked(field);
    field->setText(text);
}

void showSelection(QComboBox* picker, const QVariant& value) {
    const QSignalBlocker blocked(picker);
    picker->setCurrentIndex(picker->findData(value));
}

StoreWatch::StoreWatch(platform::Settings& settings, JobSettings& job, std::function<void()> refresh)
    : settings_(settings), job_(job), refresh_(std::make_shared<std::function<void()>>(std::move(refresh))) {
    std::weak_ptr<std::function<void()>> weak = refresh_;
    settingsObserver_ = settings_.addChangeObserver([weak](const std::string&) {
        platform::MainExecutor::shared().post([weak] {
            if (auto call = weak.lock()) (*call)();
        });
    });
    // Both of these tell on the main thread, from inside the setter a control called: the
    // refresh then runs once the control's handler has returned.
    jobObserver_ = job_.addObserver([weak] {
        platform::MainExecutor::shared().post([weak] {
            if (auto call = weak.lock()) (*call)();
        });
    });
    themeObserver_ = ThemeManager::shared().addObserver([weak](AppTheme) {
        platform::MainExecutor::shared().post([weak] {
            if (auto call = weak.lock()) (*call)();
        });
    });
}

StoreWatch::~StoreWatch() {
    settings_.removeChangeObserver(settingsObserver_);
    job_.removeObserver(jobObserver_);
    ThemeManager::shared().removeObserver(themeObserver_);
}

}  // namespace tallyport::settingswindow
