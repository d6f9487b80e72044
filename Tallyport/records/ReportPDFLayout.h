#pragma once

#include <cstddef>
#include <vector>

namespace tallyport::reportpdf {

// Fixed geometry of the A4 delivery report, in PDF points (origin bottom-left, y upwards).
inline constexpr double kPageWidth = 595;
inline constexpr double kPageHeight = 842;
inline constexpr double kLeft = 42;
inline constexpr double kContentWidth = 511;
inline constexpr double kRight = kLeft + kContentWidth;
inline constexpr double kFirstPageTop = 766;
inline constexpr double kLaterTableTop = 760;
inline constexpr double kLaterPageRoom = 668;
inline constexpr double kFirstPageRoomConstant = 694;
inline constexpr double kColumnWidths[5] = {22, 200, 54, 142, 93};
inline constexpr double kColumnLefts[5] = {42, 64, 264, 318, 460};
inline constexpr double kCellInset = 4;

// The room left for table rows on page 1, from the heights of the opening block, the files
// heading and the sample notice (0 without one; it already holds its 4-point gap).
double firstPageRoom(double openingBlock, double filesHeading, double sampleNotice);

// Splits rows of the given heights into pages (each a list of row indexes). Page 1 is always
// there, even empty; a row taller than a whole later page gets a page of its own.
std::vector<std::vector<std::size_t>> paginate(double firstPageRoom, const std::vector<double>& rowHeights);

struct Rect {
    double x = 0;
    double y = 0;  // bottom edge
    double width = 0;
    double height = 0;
};

// Where the logo goes on page 1: scaled to fit 110 × 26 points (up or down), its right edge at
// x 553 and its top at y 798.
Rect logoRect(int pixelWidth, int pixelHeight);

}  // namespace tallyport::reportpdf
