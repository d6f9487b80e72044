#include "Tallyport/ui/DesignSystem.h"

#include <QApplication>
#include <QFontDatabase>

#include <atomic>

namespace tallyport::ui {

namespace {

std::atomic<bool> darkFlag{false};

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }
QColor grey(double white, double alpha) { return QColor::fromRgbF(float(white), float(white), float(white), float(alpha)); }

// The platform's text styles in points at its 13-point body size.
enum class TextStyle { largeTitle, title, title3, headline, callout, subheadline, caption, caption2 };

double platformSize(TextStyle style) {
    switch (style) {
    case TextStyle::largeTitle: return 26;
    case TextStyle::title: return 22;
    case TextStyle::title3: return 15;
    case TextStyle::headline: return 13;
    case TextStyle::callout: return 12;
    case TextStyle::subheadline: return 11;
    case TextStyle::caption: return 10;
    case TextStyle::caption2: return 10;
    }
    return 13;
}

QFont styled(TextStyle style, QFont::Weight weight = QFont::Normal, bool monospaced = false) {
    const QFont desktop = QApplication::font();
    QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : desktop;
    const double body = desktop.pointSizeF() > 0 ? desktop.pointSizeF() : 13;
    font.setPointSizeF(platformSize(style) * body / 13.0);
    font.setWeight(weight);
    return font;
}

}  // namespace

QColor DynamicColor::resolve() const { return TP::isDark() ? dark : light; }

namespace TP {

bool isDark() { return darkFlag.load(std::memory_order_relaxed); }
void setDark(bool dark) { darkFlag.store(dark, std::memory_order_relaxed); }

DynamicColor dynamic(QColor light, QColor dark) { return DynamicColor{light, dark}; }

const DynamicColor& accent() {
    static const DynamicColor c = dynamic(rgb(0.72, 0.40, 0.16), rgb(0.93, 0.60, 0.32));
    return c;
}
const DynamicColor& verified() {
    static const DynamicColor c = dynamic(rgb(0.10, 0.52, 0.27), rgb(0.35, 0.80, 0.48));
    return c;
}
const DynamicColor& warning() {
    static const DynamicColor c = dynamic(rgb(0.70, 0.45, 0.00), rgb(0.98, 0.75, 0.25));
    return c;
}
const DynamicColor& failure() {
    static const DynamicColor c = dynamic(rgb(0.75, 0.15, 0.15), rgb(1.00, 0.45, 0.42));
    return c;
}
const DynamicColor& surface() {
    static const DynamicColor c = dynamic(grey(1.0, 1.0), grey(0.235, 1.0));
    return c;
}
const DynamicColor& surfaceSunken() {
    static const DynamicColor c = dynamic(grey(0.93, 1.0), grey(0.13, 1.0));
    return c;
}
const DynamicColor& border() {
    static const DynamicColor c = dynamic(grey(0.0, 0.14), grey(1.0, 0.10));
    return c;
}
const DynamicColor& consoleBackground() {
    static const DynamicColor c = dynamic(grey(0.97, 1.0), grey(0.08, 1.0));
    return c;
}
// The platform's semantic colours have no Linux counterpart that follows the appearance, so they
// get fixed values of their own in each variant. In the dark variant the secondary and tertiary
// texts are lighter than the platform's: over this window grey its values read at about 2:1, and
// the tertiary text here names things (the template's tokens, captions); both now read at 4.5:1
// or more on the window background.
const DynamicColor& info() {
    static const DynamicColor c = dynamic(QColor(0x00, 0x7A, 0xFF), QColor(0x0A, 0x84, 0xFF));
    return c;
}
const DynamicColor& textPrimary() {
    static const DynamicColor c = dynamic(grey(0.0, 0.85), grey(1.0, 0.85));
    return c;
}
const DynamicColor& textSecondary() {
    static const DynamicColor c = dynamic(grey(0.0, 0.50), grey(1.0, 0.70));
    return c;
}
const DynamicColor& textTertiary() {
    static const DynamicColor c = dynamic(grey(0.0, 0.26), grey(1.0, 0.55));
    return c;
}
const DynamicColor& background() {
    static const DynamicColor c = dynamic(QColor(0xEC, 0xEC, 0xEC), QColor(0x32, 0x32, 0x32));
    return c;
}

QPalette palette(bool dark) {
    auto pick = [dark](const DynamicColor& c) { return dark ? c.dark : c.light; };
    // Text colours are composited over the window colour: a palette colour with alpha is drawn
    // as such by most of the style, but not everywhere (selections, disabled text).
    const QColor window = pick(background());
    auto over = [](QColor top, QColor base) {
        const double a = top.alphaF();
        return QColor::fromRgbF(float(top.redF() * a + base.redF() * (1 - a)),
                                float(top.greenF() * a + base.greenF() * (1 - a)),
                                float(top.blueF() * a + base.blueF() * (1 - a)), 1.0f);
    };
    const QColor text = over(pick(textPrimary()), window);
    const QColor base = pick(surface());
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, pick(surfaceSunken()));
    p.setColor(QPalette::Text, over(pick(textPrimary()), base));
    p.setColor(QPalette::Button, dark ? grey(0.30, 1.0) : grey(0.98, 1.0));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, pick(failure()));
    p.setColor(QPalette::Highlight, pick(accent()));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, pick(info()));
    p.setColor(QPalette::PlaceholderText, over(pick(textTertiary()), base));
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, dark ? grey(0.40, 1.0) : grey(1.0, 1.0));
    p.setColor(QPalette::Midlight, dark ? grey(0.33, 1.0) : grey(0.90, 1.0));
    p.setColor(QPalette::Mid, dark ? grey(0.25, 1.0) : grey(0.75, 1.0));
    p.setColor(QPalette::Dark, dark ? grey(0.15, 1.0) : grey(0.60, 1.0));
    p.setColor(QPalette::Shadow, grey(0.0, 1.0));
    // Disabled text stays readable (3:1 or more on the window, the buttons and the fields) while
    // plainly greyer than enabled text.
    const QColor disabled = dark ? grey(0.66, 1.0) : grey(0.46, 1.0);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::PlaceholderText, disabled);
    // A disabled button sinks towards the window, so that its label keeps its contrast.
    p.setColor(QPalette::Disabled, QPalette::Button, dark ? grey(0.22, 1.0) : grey(0.95, 1.0));
    return p;
}

const DynamicColor& tone(TPStatus status) {
    switch (status) {
    case TPStatus::neutral: return textSecondary();
    case TPStatus::active: return accent();
    case TPStatus::verified: return verified();
    case TPStatus::warning: return warning();
    case TPStatus::failure: return failure();
    }
    return textSecondary();
}

const char* symbolName(TPStatus status) {
    switch (status) {
    case TPStatus::neutral: return "circle";
    case TPStatus::active: return "arrow.triangle.2.circlepath";
    case TPStatus::verified: return "checkmark.seal.fill";
    case TPStatus::warning: return "exclamationmark.triangle.fill";
    case TPStatus::failure: return "xmark.octagon.fill";
    }
    return "circle";
}

namespace Font {
QFont sectionTitle() { return styled(TextStyle::caption, QFont::DemiBold); }
QFont label() { return styled(TextStyle::callout); }
QFont detail() { return styled(TextStyle::caption); }
QFont note() { return styled(TextStyle::subheadline); }
QFont panelTitle() { return styled(TextStyle::headline, QFont::DemiBold); }
// "Rounded" has no family of its own here: the default family's digits are already tabular.
QFont figure() { return styled(TextStyle::title, QFont::DemiBold); }
QFont figureCompact() { return styled(TextStyle::title3, QFont::DemiBold); }
QFont deviceName() { return styled(TextStyle::title3, QFont::Bold); }
QFont roleChip() { return styled(TextStyle::caption2, QFont::Black); }
QFont screenTitle() { return styled(TextStyle::largeTitle, QFont::DemiBold); }
QFont mono() { return styled(TextStyle::caption, QFont::Normal, true); }
}  // namespace Font

}  // namespace TP

}  // namespace tallyport::ui
