#include "Tallyport/updates/window/UpdateProgressWindow.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>

namespace tallyport::updatewindow {

namespace {

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The platform's text sizes are given at a 13-point body; they follow the desktop's font.
QFont sized(double points, QFont::Weight weight) {
    QFont font = QGuiApplication::font();
    const double body = font.pointSizeF() > 0 ? font.pointSizeF() : 13;
    font.setPointSizeF(points * body / 13.0);
    font.setWeight(weight);
    return font;
}

// The layout is given from the bottom-left corner; Qt counts from the top.
QRect fromBottom(int x, int y, int w, int h) { return {x, UpdateProgressWindow::height - y - h, w, h}; }

}  // namespace

UpdateProgressWindow::UpdateProgressWindow(const std::string& version, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("updateProgress"));
    setWindowTitle(fromUtf8(L::t("update.available.title")));
    setFixedSize(width, height);

    auto* heading = new QLabel(QStringLiteral("Tallyport ") + fromUtf8(version), this);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(sized(13, QFont::Bold));
    heading->setGeometry(fromBottom(20, 70, 320, 20));

    status_ = new ui::TPText(QString(), sized(11, QFont::Normal), ui::TP::textSecondary(), this);
    status_->setObjectName(QStringLiteral("statusLabel"));
    status_->setWrapping(true);
    // Two lines at most: the frame is two lines high and clips a third.
    status_->setGeometry(fromBottom(20, 30, 320, 34));

    spinner_ = new QProgressBar(this);
    spinner_->setObjectName(QStringLiteral("spinner"));
    spinner_->setRange(0, 0);  // busy, with no amount
    spinner_->setTextVisible(false);
    spinner_->setGeometry(fromBottom(20, 12, 320, 6));

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
}

void UpdateProgressWindow::setStatus(const std::string& text) { status_->setText(fromUtf8(text)); }

QString UpdateProgressWindow::status() const { return status_->text(); }

bool UpdateProgressWindow::isBusy() const { return spinner_->maximum() == 0; }

void UpdateProgressWindow::finish() {
    spinner_->setRange(0, 1);
    spinner_->setValue(0);
    finishing_ = true;
    close();
}

void UpdateProgressWindow::closeEvent(QCloseEvent* event) {
    // The window manager may still offer to close it; the update goes on, so it stays.
    if (finishing_)
        event->accept();
    else
        event->ignore();
}

}  // namespace tallyport::updatewindow
