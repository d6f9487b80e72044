/*
 * Decodes an image file through the function table and reports its size in pixels. `load` checks
 * that the table exists before a ReportLogo can be made, so the size methods dereference it
 * without asking again.
 */
#include "Tallyport/records/ReportLogo.h"

#include "Tallyport/records/ReportDrawingLibraries.h"

namespace tallyport {

namespace {

// gdk-pixbuf's calls, once `load` has found them loaded.
const ReportDrawingLibraries& logoCalls() { return *ReportDrawingLibraries::loaded(); }

}  // namespace

std::optional<ReportLogo> ReportLogo::load(const std::string& path) {
    if (path.empty() || !ReportDrawingLibraries::loaded()) return std::nullopt;
    GError* error = nullptr;
    GdkPixbuf* raw = logoCalls().gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (error) logoCalls().g_error_free(error);
    if (!raw) return std::nullopt;
    // Owns the one reference the decode returned, so the early return below releases it too.
    std::shared_ptr<GdkPixbuf> pixbuf(raw, [](GdkPixbuf* p) { logoCalls().g_object_unref(p); });
    if (logoCalls().gdk_pixbuf_get_width(raw) <= 0 || logoCalls().gdk_pixbuf_get_height(raw) <= 0) return std::nullopt;
    return ReportLogo(std::move(pixbuf));
}

int ReportLogo::pixelWidth() const { return logoCalls().gdk_pixbuf_get_width(pixbuf_.get()); }
int ReportLogo::pixelHeight() const { return logoCalls().gdk_pixbuf_get_height(pixbuf_.get()); }

}  // namespace tallyport
