#pragma once

#include "Tallyport/mainwindow/content/WindowState.h"

#include <functional>
#include <memory>

namespace platform {
class BackgroundThreads;
}  // namespace platform

namespace tallyport {

class OffloadRunner;
class StructuredLog;

namespace mainwindow {

class ContentView;

// What every part of a main window's state shares: the window that owns it, its state, services,
// hooks, runner and background threads, and the window's update and change calls. A part lives as
// long as its window and is used on the main thread only, like the window.
class ContentPart {
protected:
    explicit ContentPart(ContentView& view);
    ~ContentPart() = default;
    ContentPart(const ContentPart&) = delete;
    ContentPart& operator=(const ContentPart&) = delete;

    OffloadRunner& runner() const;
    void update(const std::function<void(WindowState&)>& change) const;
    void changed() const;
    // The part, held through its window: work that finishes after the window has gone does nothing.
    template <class Part>
    std::weak_ptr<Part> weakPart(Part* part) const {
        std::shared_ptr<ContentView> owner = lockView();
        if (!owner) return {};
        return std::shared_ptr<Part>(std::move(owner), part);
    }

    ContentView& view_;
    WindowState& state_;
    ContentServices& services_;
    ContentHooks& hooks_;
    platform::BackgroundThreads& background_;
    StructuredLog*& log_;
    std::shared_ptr<OffloadRunner>& runner_;

private:
    std::shared_ptr<ContentView> lockView() const;
};

}  // namespace mainwindow
}  // namespace tallyport
