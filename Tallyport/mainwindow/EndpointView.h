#pragma once

#include "Tallyport/mainwindow/RouteLayout.h"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

namespace tallyport::mainwindow {

// The role chip and status markers of a card: the full form with words when it fits the width it
// is given, else symbols only with the words as tooltips. One accessibility element, whose spoken
// text is the same in both forms.
class DeviceBadges : public QWidget {
public:
    DeviceBadges(RouteRole role, bool online, DeviceActivity activity, bool warning, int sourceCount,
                 QWidget* parent = nullptr);
    bool isCompact() const { return compact_; }
    QString chipText() const { return chip_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Item {
        const char* symbol;
        QString text;
        int tone;  // 0 verified, 1 tertiary, 2 accent, 3 warning
    };
    int width(bool compact) const;
    void choose();

    QString chip_;
    bool chipFilled_ = true;
    std::vector<Item> items_;
    bool compact_ = false;
};

// The card of one source or destination: picture, badges, name, kind, figure, bar, secondary
// line, outcome. It draws the RouteEndpoint it was built with and keeps no state of its own.
class EndpointView : public QWidget {
public:
    EndpointView(RouteEndpoint endpoint, RouteStage stage, RouteLayout::Density density, int sourceCount,
                 bool routeCompact, std::function<void(const std::string&)> onRemove, QWidget* parent = nullptr);

    const RouteEndpoint& model() const { return endpoint_; }
    int infoWidth() const { return infoWidth_; }

private:
    RouteEndpoint endpoint_;
    int infoWidth_ = 0;
};

}  // namespace tallyport::mainwindow
