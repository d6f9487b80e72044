/*
 * Measures page 1's room for table rows, spreads the rows over pages in order, and places the
 * logo.
 */
#include "Tallyport/records/ReportPDFLayout.h"

#include <algorithm>

namespace tallyport::reportpdf {

double firstPageRoom(double openingBlock, double filesHeading, double sampleNotice) {
    // Can go negative when the opening content is tall; paginate then leaves page 1 empty.
    return kFirstPageRoomConstant - (openingBlock + filesHeading + kFilesHeadingGap + sampleNotice) - kTableHeaderHeight;
}

std::vector<std::vector<std::size_t>> paginate(double room, const std::vector<double>& rowHeights) {
    std::vector<std::vector<std::size_t>> pages(1);
    for (std::size_t i = 0; i < rowHeights.size(); ++i) {
        const double h = rowHeights[i];
        // Only page 1 may stay empty; a later page takes its first row whatever the height. With
        // room 30, heights 20, 700 and 10 take three pages.
        if (room < h && (pages.size() == 1 || !pages.back().empty())) {
            pages.emplace_back();
            room = kLaterPageRoom;
        }
        pages.back().push_back(i);
        room -= h;
    }
    return pages;
}

Rect logoRect(int pixelWidth, int pixelHeight) {
    if (pixelWidth <= 0 || pixelHeight <= 0) return {};
    // The smaller ratio satisfies both limits: 220 × 26 pixels gives 0.5, so 110 × 13 points.
    const double k = std::min(kLogoMaxWidth / pixelWidth, kLogoMaxHeight / pixelHeight);
    const double w = k * pixelWidth;
    const double h = k * pixelHeight;
    return {kRight - w, kLogoTop - h, w, h};
}

}  // namespace tallyport::reportpdf
