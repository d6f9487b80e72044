#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace tallyport {

// A decoded bitmap image for the PDF report's header (the job's logo). Immutable once loaded;
// copies share the pixels.
class ReportLogo {
public:
    // Decodes the file with gdk-pixbuf (loaded by the first call); nothing when it cannot be read
    // or decoded, or gdk-pixbuf cannot be loaded.
    static std::optional<ReportLogo> load(const std::string& path);

    int pixelWidth() const;
    int pixelHeight() const;
    GdkPixbuf* pixbuf() const { return pixbuf_.get(); }

private:
    explicit ReportLogo(std::shared_ptr<GdkPixbuf> pixbuf) : pixbuf_(std::move(pixbuf)) {}
    std::shared_ptr<GdkPixbuf> pixbuf_;
};

}  // namespace tallyport
