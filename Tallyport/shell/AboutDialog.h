#pragma once

#include <QDialog>

#include <string>

namespace tallyport::shell {

// The About window: the name, the version and the credits, as plain text. Not modal.
class AboutDialog : public QDialog {
public:
    // "about.credits", a line break, "© ", `year`, a space and "about.rights".
    static std::string credits(int year);

    // `version`: the product's version; the year is read now.
    explicit AboutDialog(const std::string& version, QWidget* parent = nullptr);
};

}  // namespace tallyport::shell
