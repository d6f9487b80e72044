// The main window at its minimum size, in every language and appearance, with the fonts the machine
// has: before a job (a card and two copies), during it and after it failed on a copy, no text is
// cut, across or down, but the names of drives and folders, which are cut in the middle by design.
#include "tests/gui/mainwindow/JobTestSupport.h"

#include "Tallyport/core/Error.h"
#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Components.h"

#include <QLabel>

#include <set>

namespace {

using namespace jobtest;

// Texts that show a name of the user's (a drive's, a card's, a folder's, a path): cut in the middle
// when long, by design.
const std::set<QString> namesOfData = {QStringLiteral("endpointName"), QStringLiteral("previewFolderName"),
                                       QStringLiteral("shelfItemName")};

bool shown(const QWidget* widget, const QWidget* root) {
    for (const QWidget* w = widget; w && w != root; w = w->parentWidget())
        if (!w->isVisible()) return false;
    return true;
}

// Every text drawn in `root` that is cut: narrower than its text, or lower than its lines.
std::vector<std::string> cutTexts(QWidget* root) {
    std::vector<std::string> cut;
    // TPText has no meta-object of its own: findChildren<TPText*> would give every widget.
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        auto* text = dynamic_cast<ui::TPText*>(widget);
        if (!text || !shown(text, root) || text->text().isEmpty()) continue;
        const std::string what = text->objectName().toStdString() + " \"" + text->text().toStdString() + "\"";
        if (text->hasHeightForWidth()) {
            if (text->height() < text->heightForWidth(text->width()))
                cut.push_back(what + " lower than its lines: " + std::to_string(text->height()) + " < " +
                              std::to_string(text->heightForWidth(text->width())));
            continue;
        }
        if (text->height() < text->sizeHint().height())
            cut.push_back(what + " lower than its line: " + std::to_string(text->height()) + " < " +
                          std::to_string(text->sizeHint().height()));
        if (text->width() < text->sizeHint().width() - 1 && !namesOfData.contains(text->objectName()))
            cut.push_back(what + " cut: " + std::to_string(text->width()) + " < " +
                          std::to_string(text->sizeHint().width()));
    }
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!shown(label, root) || label->text().isEmpty() || !label->pixmap().isNull()) continue;
        const std::string what = label->objectName().toStdString() + " \"" + label->text().toStdString() + "\"";
        if (label->wordWrap()) {
            if (label->height() < label->heightForWidth(label->width())) cut.push_back(what + " lower than its lines");
        } else if (label->height() < label->sizeHint().height() ||
                   (label->width() < label->sizeHint().width() && !namesOfData.contains(label->objectName()))) {
            cut.push_back(what + " cut");
        }
    }
    return cut;
}

class MinimumSizeTest : public ::testing::Test {
protected:
    void SetUp() override { resetStores(); }
    void TearDown() override { resetStores(); }
    testsupport::TempDir dir;
};

TEST_F(MinimumSizeTest, NoTextIsCutBeforeDuringOrAfterAJobInAnyLanguageOrAppearance) {
    const fs::path card = makeCard(dir / "A001");
    fs::create_directories(dir / "copy");
    fs::create_directories(dir / "bad");
    for (const AppLanguage language : {AppLanguage::ro, AppLanguage::en, AppLanguage::es}) {
        for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
            const std::string look = std::string(rawValue(language)) + "-" + std::string(rawValue(theme));
            SCOPED_TRACE(look);
            LanguageStore::shared().setLang(language);
            guitest::ForcedTheme forced(theme);
            JobWindow window;
            window->resize(MainWindow::minimumWidth, MainWindow::minimumHeight);
            window.route({card}, {dir / "copy", dir / "bad"});
            window.awaitChecks();
            window->refresh();
            guitest::settle();
            ASSERT_EQ(window->size(), QSize(MainWindow::minimumWidth, MainWindow::minimumHeight));
            EXPECT_EQ(cutTexts(window.get()), std::vector<std::string>{});
            guitest::saveScreenshot(window.get(), "minimum", "prepare-" + look);

            // A job that failed on the second copy: the result names it, and what to do.
            FanOutIO failing = FanOutIO::system();
            failing.write = [write = failing.write](int fd, std::span<const std::uint8_t> chunk,
                                                    const std::string& path) {
                if (path.find("/bad/") != std::string::npos) throw posixError(EIO, "write " + path);
                write(fd, chunk, path);
            };
            guitest::ReadHold hold;
            window.runner().setFanOutIO(hold.io(failing));
            window.name("Nunta", "A001-" + look);
            window.content().attemptStart();
            // Held at its first read: the transfer stage.
            ASSERT_TRUE(guitest::waitUntil([&] { return hold.reached(); }));
            guitest::settle();
            window->refresh();
            guitest::settle();
            EXPECT_EQ(cutTexts(window.get()), std::vector<std::string>{});
            guitest::saveScreenshot(window.get(), "minimum", "transfer-" + look);
            hold.release();
            ASSERT_TRUE(window.waitForIdle());
            ASSERT_EQ(window.runnerState().lastOutcome, TransferOutcome::partialFailure)
                << window.runnerState().statusText;
            window->refresh();
            guitest::settle();
            EXPECT_EQ(cutTexts(window.get()), std::vector<std::string>{});
            guitest::saveScreenshot(window.get(), "minimum", "result-" + look);
        }
    }
}

}  // namespace
