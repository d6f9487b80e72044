#include "Tallyport/records/ReportLogo.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tallyport {

std::optional<ReportLogo> ReportLogo::load(const std::string& path) {
    if (path.empty()) return std::nullopt;
    GError* error = nullptr;
    GdkPixbuf* raw = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (error) g_error_free(error);
    if (!raw) return std::nullopt;
    std::shared_ptr<GdkPixbuf> pixbuf(raw, [](GdkPixbuf* p) { g_object_unref(p); });
    if (gdk_pixbuf_get_width(raw) <= 0 || gdk_pixbuf_get_height(raw) <= 0) return std::nullopt;
    return ReportLogo(std::move(pixbuf));
}

int ReportLogo::pixelWidth() const { return gdk_pixbuf_get_width(pixbuf_.get()); }
int ReportLogo::pixelHeight() const { return gdk_pixbuf_get_height(pixbuf_.get()); }

}  // namespace tallyport
