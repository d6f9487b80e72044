#pragma once

#include <cstddef>
#include <vector>

namespace tallyport::reportpdf {

// Fixed geometry of the A4 delivery report, in PDF points (origin bottom-left, y upwards). A
// "top" is the y of a text block's top edge; an "offset" or a "gap" is a distance downwards.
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

// Text blocks: the room between the lines of one block, and between the paragraphs of a cell.
inline constexpr double kLineSpacing = 1;
inline constexpr double kParagraphGap = 1;

// Line widths: the thin rules (footer, summary band, below each row), the header's rule, the
// rule under the table header, and the verdict box's outline (heavier for a failed job).
inline constexpr double kThinRuleWidth = 0.6;
inline constexpr double kHeaderRuleWidth = 1.2;
inline constexpr double kTableHeaderRuleWidth = 0.9;
inline constexpr double kVerdictOutlineWidth = 1.4;
inline constexpr double kFailedVerdictOutlineWidth = 2.4;

// ---- every page's frame ----

// The product mark's 20-point square, by its top-left corner.
inline constexpr double kMarkLeft = kLeft;
inline constexpr double kMarkTop = 802;
inline constexpr double kProductNameLeft = 69;
inline constexpr double kProductNameTop = 798;
inline constexpr double kProductNameWidth = 120;
// The document kind, right-aligned against the content's right edge where page 1 has no logo.
inline constexpr double kDocumentKindWidth = 220;
inline constexpr double kDocumentKindLeft = kRight - kDocumentKindWidth;
inline constexpr double kDocumentKindTop = 800;
// The logo's box on page 1; the logo is scaled to fit it and keeps its right edge at kRight.
inline constexpr double kLogoMaxWidth = 110;
inline constexpr double kLogoMaxHeight = 26;
inline constexpr double kLogoTop = 798;
inline constexpr double kHeaderRuleY = 776;
inline constexpr double kFooterRuleY = 72;
// The footer's two lines of text on the left, the page number right-aligned on the first line.
inline constexpr double kPageNumberWidth = 90;
inline constexpr double kPageNumberLeft = kRight - kPageNumberWidth;
inline constexpr double kFooterTextWidth = kPageNumberLeft - kLeft;
inline constexpr double kFooterFirstLineTop = 66;
inline constexpr double kFooterSecondLineTop = 56;

// ---- page 1's opening block, top to bottom ----

inline constexpr double kTitleGap = 4;
inline constexpr double kDestinationGap = 14;

// The verdict box: a coloured bar on its left edge, the symbol centred in a column of its own,
// then the verdict's title and help text; the text sets the box's height, never below the
// minimum, with the padding above and below.
inline constexpr double kVerdictBarWidth = 6;
inline constexpr double kVerdictSymbolLeft = 54;
inline constexpr double kVerdictSymbolWidth = 44;
// The symbol's line height, which the box centres.
inline constexpr double kVerdictSymbolHeight = 30;
inline constexpr double kVerdictTextLeft = 110;
inline constexpr double kVerdictTextWidth = 439;
inline constexpr double kVerdictTextGap = 4;
inline constexpr double kVerdictTextMinHeight = 44;
inline constexpr double kVerdictBoxPadding = 10;
// The outline lies inside the box by half its normal width, for the heavier one too.
inline constexpr double kVerdictOutlineInset = 0.7;
// Dash patterns of the outline (on, off): dotted when cancelled, dashed with warnings.
inline constexpr double kCancelledVerdictDash[2] = {1.5, 2.5};
inline constexpr double kWarningsVerdictDash[2] = {5, 3};
inline constexpr double kVerdictBoxGap = 12;

// The summary band: one outlined row of equal cells across the content width, a label over a
// value in each.
inline constexpr double kSummaryBandHeight = 40;
inline constexpr double kSummaryTextLeftInset = 8;
inline constexpr double kSummaryTextRightInset = 4;
inline constexpr double kSummaryLabelOffset = 7;
inline constexpr double kSummaryValueOffset = 20;
inline constexpr double kSummaryBandGap = 14;

// The details: a label column and a value column filling the rest of the content width.
inline constexpr double kDetailLabelWidth = 150;
inline constexpr double kDetailValueLeft = kLeft + kDetailLabelWidth;
inline constexpr double kDetailValueWidth = kContentWidth - kDetailLabelWidth;
inline constexpr double kDetailRowGap = 3;
inline constexpr double kDetailsGap = 10;

// The notes: an amber bar at the content's left edge, the text indented to the right edge.
inline constexpr double kNotesBarWidth = 2.5;
inline constexpr double kNotesTextLeft = 54;
inline constexpr double kNotesTextWidth = kRight - kNotesTextLeft;
inline constexpr double kNotesGap = 12;

inline constexpr double kFilesHeadingGap = 4;
inline constexpr double kSampleNoticeGap = 4;

// ---- the file table ----

inline constexpr double kTableHeaderHeight = 16;
inline constexpr double kTableHeaderTextOffset = 5;
// Room in a row above and below its tallest cell; below it includes the point a text block
// reaches past its measured height.
inline constexpr double kRowPaddingTop = 4;
inline constexpr double kRowPaddingBottom = 5;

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

// Where the logo goes on page 1: scaled to fit kLogoMaxWidth × kLogoMaxHeight (up or down), its
// right edge at kRight and its top at kLogoTop.
Rect logoRect(int pixelWidth, int pixelHeight);

}  // namespace tallyport::reportpdf
