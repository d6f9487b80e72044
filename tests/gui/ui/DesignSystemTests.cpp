// The design system's drawn views, in light and dark: the capacity bar's parts at points computed
// from its geometry, the section header's title, and the status badge.
#include "tests/gui/support/GuiTestSupport.h"

#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace tallyport {
// Most tests here force a theme, draw a widget into an image and compare pixels with the colours
// the TP tokens resolve to. The tokens follow the theme in force, so expected colours are resolved
// while the ForcedTheme object lives, and translucent ones are first laid over their ground with
// `over`. The bar is read at computed points, the badge by counting pixels near its tone, and text
// by counting rows with ink. The rest ask QAccessible what a screen reader would be told. PrintTo
// stands in AppTheme's own namespace because gtest looks for it there.
void PrintTo(AppTheme theme, std::ostream* out) { *out << rawValue(theme); }
}  // namespace tallyport

namespace {

using namespace tallyport;
using namespace tallyport::ui;
using guitest::colourText;
using guitest::nearColour;
using guitest::over;

// A bar's input in bytes and the part expected at the two points where the test looks.
struct BarCase {
    const char* name;
    std::int64_t total, free, incoming;
    // What shows halfway along the used part and just inside the bar's end.
    enum Segment { track, used, accent, failure } atUsedMiddle, atEnd;
};

void PrintTo(const BarCase& c, std::ostream* out) { *out << c.name; }

class CapacityBar : public ::testing::TestWithParam<std::tuple<BarCase, AppTheme>> {};

// Resolves in the theme in force, so call it only while the test's ForcedTheme lives. The used
// part is laid over the track, since its colour may let the track through.
QColor expected(BarCase::Segment segment) {
    const QColor trackColour = TP::surfaceSunken().resolve();
    switch (segment) {
    case BarCase::track: return trackColour;
    case BarCase::used: return over(TP::textTertiary().resolve(), trackColour);
    case BarCase::accent: return TP::accent().resolve();
    case BarCase::failure: return TP::failure().resolve();
    }
    return {};
}

TEST_P(CapacityBar, DrawsItsPartsWhereTheGeometrySays) {
    const auto& [c, theme] = GetParam();
    guitest::ForcedTheme forced(theme);
    TPCapacityBar bar(c.total, c.free, c.incoming);
    constexpr int W = 200;
    bar.resize(W, TPCapacityBar::height);
    const QImage image = guitest::render(&bar);
    ASSERT_EQ(image.height(), 6);
    // With a total of 100 and 40 free, used is 0.6: the part is 120 of 200 pixels wide and its
    // middle is at x = 60. A total of 0 would divide by zero, so it counts as nothing used and the
    // point falls at x = 0.
    const double used = c.total < 1 ? 0.0 : double(c.total - c.free) / double(c.total);
    const int middleX = int(std::floor(W * used / 2));
    const int y = TPCapacityBar::height / 2;
    const QColor middle = image.pixelColor(middleX, y);
    // x = 198, one pixel in from the last column, to keep off the bar's very edge.
    const QColor end = image.pixelColor(W - 2, y);
    EXPECT_TRUE(nearColour(middle, expected(c.atUsedMiddle))) << colourText(middle) << " at " << middleX;
    EXPECT_TRUE(nearColour(end, expected(c.atEnd))) << colourText(end);
    guitest::saveScreenshot(&bar, "mainwindow", std::string("capacity-") + c.name + "-" +
                                                    std::string(rawValue(theme)));
}

// In each case with a total, the used part ends at 120 of 200 pixels. Incoming 20 reaches 160 and
// leaves track at the end; 40 fills exactly to 200 and still counts as fitting; 70 is more than
// the 40 free and turns to the failure colour. totalZero has incoming bytes but no scale to draw
// them on, so the track stays bare.
const BarCase barCases[] = {
    {"totalZero", 0, 0, 500, BarCase::track, BarCase::track},
    {"incomingZero", 100, 40, 0, BarCase::used, BarCase::track},
    {"incomingBelowFree", 100, 40, 20, BarCase::used, BarCase::track},
    {"incomingEqualsFree", 100, 40, 40, BarCase::used, BarCase::accent},
    {"incomingAboveFree", 100, 40, 70, BarCase::used, BarCase::failure},
};

// Five cases in two themes make ten tests.
INSTANTIATE_TEST_SUITE_P(Cases, CapacityBar,
                         ::testing::Combine(::testing::ValuesIn(barCases),
                                            ::testing::Values(AppTheme::light, AppTheme::dark)),
                         [](const auto& param) {
                             return std::string(std::get<0>(param.param).name) + "_" +
                                    std::string(rawValue(std::get<1>(param.param)));
                         });

// The table expects the same two colours for incoming 20 as for incoming 0, so it cannot tell
// whether the incoming part is drawn at all. Here one point lies inside that part and one just
// past it.
TEST(CapacityBar, IncomingBelowFreeStopsWhereItsBytesEnd) {
    guitest::ForcedTheme forced(AppTheme::light);
    TPCapacityBar bar(100, 40, 20);
    bar.resize(200, TPCapacityBar::height);
    const QImage image = guitest::render(&bar);
    // Used to 120, incoming from 120 to 160, the track after it.
    EXPECT_TRUE(nearColour(image.pixelColor(140, 3), TP::accent().light));
    EXPECT_TRUE(nearColour(image.pixelColor(170, 3), TP::surfaceSunken().light));
}

TEST(CapacityBar, IsHiddenFromAccessibility) {
    TPCapacityBar bar(100, 40, 20);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->state().invisible);
}

TEST(SectionHeader, ShowsItsTitleInUpperCaseWithDiacriticsAsAHeading) {
    TPSectionHeader header(QStringLiteral("Destinații"));
    header.resize(400, 30);
    // The label holds the capitals as its real text, so the accessible name below has them too; ț
    // must become Ț and keep its comma.
    EXPECT_EQ(header.titleText()->text(), QStringLiteral("DESTINAȚII"));
    QAccessibleInterface* title = QAccessible::queryAccessibleInterface(header.titleText());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->role(), QAccessible::Heading);
    EXPECT_EQ(title->text(QAccessible::Name), QStringLiteral("DESTINAȚII"));
    guitest::settle();
    // Without a trailing view the row ends in empty space.
    header.show();
    guitest::settle();
    // The row is 400 wide; a title stretched across it would end near 400.
    EXPECT_LT(header.titleText()->geometry().right(), 300);
    header.hide();
}

// A line of text keeps all its ink in every text style: the accent over a capital (a chip's
// "INFORMACIÓN") and the underscores of a name in its isolates, whose glyphs another installed font
// may give with a taller line. What the widget draws is held against the same text drawn unclipped.
TEST(TextLine, EveryStyleKeepsTheAccentsAndUnderscoresOfItsLine) {
    // The rows where `image` has ink: a pixel far from white.
    auto inkRows = [](const QImage& image) {
        // Counts rows, not pixels, so the two drawings may have their baselines at different
        // heights and still compare equal. A clipped accent or underscore shows as missing rows.
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (qGray(image.pixel(x, y)) < 200) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    };
    const struct {
        const char* name;
        QFont font;
    } styles[] = {{"sectionTitle", TP::Font::sectionTitle()},   {"label", TP::Font::label()},
                  {"detail", TP::Font::detail()},               {"note", TP::Font::note()},
                  {"panelTitle", TP::Font::panelTitle()},       {"figure", TP::Font::figure()},
                  {"figureCompact", TP::Font::figureCompact()}, {"deviceName", TP::Font::deviceName()},
                  {"roleChip", TP::Font::roleChip()},           {"screenTitle", TP::Font::screenTitle()},
                  {"mono", TP::Font::mono()}};
    const QString texts[] = {QStringLiteral("INFORMACIÓN ÎNCĂRCARE"), QStringLiteral("\u20682026-12-17_Proj_C1.MOV\u2069"),
                             QStringLiteral("gÁ_j\u2068Ș\u2069")};
    for (const auto& style : styles) {
        for (const QString& value : texts) {
            SCOPED_TRACE(std::string(style.name) + " " + value.toStdString());
            // Black in both variants, so the theme in force does not matter to the ink count.
            TPText text(value, style.font, DynamicColor{Qt::black, Qt::black});
            // The size under test is the one the widget asks for itself.
            text.resize(text.sizeHint());
            QImage drawn(text.size(), QImage::Format_ARGB32);
            drawn.fill(Qt::white);
            text.render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren);  // on the white, as below
            // Four times the height with the baseline halfway down, which leaves two line heights
            // of room above and below for glyphs taller than the line.
            QImage whole(text.width(), text.height() * 4, QImage::Format_ARGB32);
            whole.fill(Qt::white);
            {
                // The block ends the painter before the image is read.
                QPainter painter(&whole);
                painter.setFont(style.font);
                painter.setPen(Qt::black);
                painter.drawText(QPointF(0, text.height() * 2), value);
            }
            EXPECT_EQ(inkRows(drawn), inkRows(whole)) << "height " << text.height();
        }
    }
}

TEST(StatusBadge, WithAnEmptyTextStillDrawsItsSymbolAndCapsule) {
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        TPStatusBadge badge(TPStatus::warning, QString());
        badge.resize(badge.sizeHint());
        ASSERT_GT(badge.width(), 16);
        QImage image(badge.size(), QImage::Format_ARGB32);
        const QColor ground = TP::background().resolve();
        image.fill(ground);
        badge.render(&image);
        const QColor tone = TP::warning().resolve();
        // The capsule is the tone at 14 per cent over the ground: a channel of 200 on a ground of
        // 250 gives 250 - 0.14 * 50 = 243.
        QColor capsule = tone;
        capsule.setAlphaF(0.14f);
        // The capsule just inside its right end, where the symbol is not.
        EXPECT_TRUE(nearColour(image.pixelColor(badge.width() - 4, badge.height() / 2), over(capsule, ground)))
            << colourText(image.pixelColor(badge.width() - 4, badge.height() / 2));
        // The capsule is far paler than the tone and there is no text, so pixels this near the
        // tone belong to the symbol.
        int symbolPixels = 0;
        for (int x = 0; x < badge.width(); ++x) {
            for (int y = 0; y < badge.height(); ++y) symbolPixels += nearColour(image.pixelColor(x, y), tone, 10);
        }
        EXPECT_GT(symbolPixels, 15);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&badge);
        EXPECT_EQ(accessible->childCount(), 0);
    }
}

TEST(StatusBadge, EveryStatusDrawsItsSymbolInItsTone) {
    for (AppTheme theme : {AppTheme::light, AppTheme::dark}) {
        guitest::ForcedTheme forced(theme);
        QWidget sheet;
        sheet.setAutoFillBackground(true);
        auto* column = new QVBoxLayout(&sheet);
        for (TPStatus status : {TPStatus::neutral, TPStatus::active, TPStatus::verified, TPStatus::warning, TPStatus::failure}) {
            // Added to the sheet's layout, the badge becomes the sheet's child and is deleted with
            // it at the end of each theme's round.
            auto* badge = new TPStatusBadge(status, QString::fromLatin1(TP::symbolName(status)));
            column->addWidget(badge);
            QImage image(badge->sizeHint(), QImage::Format_ARGB32);
            image.fill(TP::background().resolve());
            badge->resize(badge->sizeHint());
            badge->render(&image);
            // The symbol's box, left of the text inside the padding: some of it is drawn in the
            // tone (strokes are thin and antialiased, so nearer the tone than the capsule counts).
            QColor fill = TP::tone(status).resolve();
            // Multiplied, not set, because a tone may be translucent itself: 0.5 would give 0.07.
            fill.setAlphaF(fill.alphaF() * 0.14f);
            const QColor capsule = over(fill, TP::background().resolve());
            const QColor tone = over(TP::tone(status).resolve(), capsule);
            auto distance = [](const QColor& a, const QColor& b) {
                return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
            };
            int inTone = 0;
            // A square as wide as it is high: for a height of 20, x runs from 8 to 21 and y from 3
            // to 16, 14 pixels each way.
            for (int x = 8; x < 8 + image.height() - 6; ++x) {
                for (int y = 3; y < image.height() - 3; ++y) {
                    const QColor pixel = image.pixelColor(x, y);
                    // A pixel equally far from both does not count.
                    inTone += distance(pixel, tone) < distance(pixel, capsule);
                }
            }
            EXPECT_GT(inTone, 4) << TP::symbolName(status) << " in " << rawValue(theme);
        }
        sheet.resize(sheet.sizeHint());
        // Four times larger, pixel for pixel, so the symbols can be looked at.
        const std::string file = guitest::saveScreenshot(&sheet, "mainwindow", std::string("badges-") + std::string(rawValue(theme)));
        const QImage drawn(QString::fromStdString(file));
        EXPECT_TRUE(drawn.scaled(drawn.size() * 4).save(QString::fromStdString(file)));
    }
}

// With no children, the symbol and the text are not announced as elements of their own.
TEST(StatusBadge, IsOneAccessibleElementNamedByItsText) {
    TPStatusBadge badge(TPStatus::verified, QStringLiteral("Gata de pornire"));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&badge);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Gata de pornire"));
    EXPECT_EQ(accessible->childCount(), 0);
}

}  // namespace
