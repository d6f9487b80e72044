#pragma once

#include <QDialog>

#include <string>

namespace tallyport::shell {

// The About window: the name, the version and the credits, as plain text. Not modal.
class AboutDialog : public QDialog {
public:
    // The maker, as the package's copyright file names it.
    static constexpr const char* copyrightHolder = "Velmar";
    // "about.credits", a line break, "© ", `year`, the holder, ". " and "about.rights".
    static std::string credits(int year);

    // `version`: the product's version; the year is read now.
    explicit AboutDialog(const std::string& version, QWidget* parent = nullptr);
};

}  // namespace tallyport::shell
