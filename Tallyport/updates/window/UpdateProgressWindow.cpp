#include "Tallyport/updates/window/UpdateProgressWindow.h"

#include "Tallyport/localisation/L.h"
#include "Tallyport/localisation/LanguageStore.h"
#include "Tallyport/ui/Components.h"
#include "Tallyport/ui/DesignSystem.h"
#include "Tallyport/ui/QtString.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace tallyport::updatewindow {

namespace {

using ui::qt;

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
    setWindowTitle(qt(L::t("update.available.title")));
    setFixedSize(width, height);

    auto* heading = new QLabel(QStringLiteral("Tallyport ") + qt(version), this);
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

    // Below the layout above, so that its places stay what they are with or without it.
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setAutoDefault(false);
    cancel_->hide();
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (stopRoad()) close();
    });
    retitle();
    // The language may change while an update runs (the settings window stays usable).
    QPointer<UpdateProgressWindow> self(this);
    const auto observer = LanguageStore::shared().addObserver([self](AppLanguage) {
        if (self) QMetaObject::invokeMethod(self.data(), [self] { if (self) self->retitle(); }, Qt::QueuedConnection);
    });
    connect(this, &QObject::destroyed, [observer] { LanguageStore::shared().removeObserver(observer); });

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width / 2, height / 2));
}

void UpdateProgressWindow::retitle() {
    setWindowTitle(qt(L::t("update.available.title")));
    cancel_->setText(qt(L::t("update.cancel")).replace(QLatin1Char('&'), QStringLiteral("&&")));
    const int buttonWidth = std::max(96, cancel_->sizeHint().width());
    cancel_->setGeometry(width - 20 - buttonWidth, height, buttonWidth, cancelRowHeight - 10);
}

void UpdateProgressWindow::setStopper(std::function<bool()> stop) {
    stop_ = std::move(stop);
    setStoppable(static_cast<bool>(stop_));
}

void UpdateProgressWindow::setStoppable(bool stoppable) {
    stoppable_ = stoppable && stop_;
    cancel_->setVisible(stoppable_);
    setFixedSize(width, stoppable_ ? height + cancelRowHeight : height);
    // A window that will agree to close must not hold the application open after its last main
    // window closed; one that will not (the install under way) keeps it open, as before.
    setAttribute(Qt::WA_QuitOnClose, !stoppable_);
}

bool UpdateProgressWindow::stopRoad() {
    if (!stoppable_ || !stop_ || !stop_()) return false;
    spinner_->setRange(0, 1);
    spinner_->setValue(0);
    finishing_ = true;
    return true;
}

void UpdateProgressWindow::setStatus(const std::string& text) { status_->setText(qt(text)); }

QString UpdateProgressWindow::status() const { return status_->text(); }

bool UpdateProgressWindow::isBusy() const { return spinner_->maximum() == 0; }

void UpdateProgressWindow::finish() {
    spinner_->setRange(0, 1);
    spinner_->setValue(0);
    finishing_ = true;
    close();
}

void UpdateProgressWindow::closeEvent(QCloseEvent* event) {
    // The window manager may still offer to close it, and Quit closes every window: while the road
    // can be stopped that stops it; once it cannot, the update goes on and the window stays.
    if (finishing_ || stopRoad())
        event->accept();
    else
        event->ignore();
}

}  // namespace tallyport::updatewindow
