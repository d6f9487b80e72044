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
    DeviceBadges(RouteRole role, bool online, DeviceActivity activity, bool warning, bool critical, int sourceCount,
                 QWidget* parent = nullptr);
    // Narrower than the full form: some markers, or all, are symbols only.
    bool isCompact() const { return form_ != Form::full; }
    bool isAllSymbols() const { return form_ == Form::symbols; }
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
        int tone;  // 0 verified, 1 tertiary, 2 accent, 3 warning, 4 failure
    };
    // From the widest down, the first that fits is shown: every word; the words of what needs
    // attention (offline, a warning, critical); those of a warning or critical; symbols only.
    enum class Form { full, attention, gravest, symbols };
    static bool worded(const Item& item, Form form);
    int width(Form form) const;
    void choose();

    QString chip_;
    bool chipFilled_ = true;
    std::vector<Item> items_;
    Form form_ = Form::full;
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
