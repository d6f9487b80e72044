#pragma once

#include "Tallyport/media/MediaClassifier.h"

#include <QWidget>

class QPainter;

namespace tallyport::mainwindow {

// The drawn picture of a storage device, from vector shapes, in the light or dark materials. Its
// height is 0.78 of its width. A dimmed picture (an offline device) is grey and half transparent.
class DeviceArt : public QWidget {
public:
    DeviceArt(DeviceKind kind, double size, bool dimmed, QWidget* parent = nullptr);
    DeviceKind kind() const { return kind_; }
    bool dimmed() const { return dimmed_; }

    // Draws the device into a canvas of `size` (width, height = 0.78 width) at the painter's origin.
    static void paint(QPainter& painter, DeviceKind kind, QSizeF size, bool dark);
    // The picture as an image, dimmed as the view draws it.
    static QImage image(DeviceKind kind, double size, bool dimmed, bool dark, qreal devicePixelRatio = 1);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DeviceKind kind_;
    double size_;
    bool dimmed_;
};

}  // namespace tallyport::mainwindow
