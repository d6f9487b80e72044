#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// What the desktop does with a web address, a file or a folder: open it with the user's default
// application or show it in the file manager. Windows reach it through `shared()`, which tests
// replace with a recorder. Every call returns at once; false when the request was refused here or
// its opener could not be started (what the opened application then does is not known).
class Workspace {
public:
    virtual ~Workspace() = default;

    // An https address only: anything else could reach the opener as an option or a local file.
    [[nodiscard]] virtual bool openURL(const std::string& url) = 0;
    // An absolute path to an existing file, opened with its default application.
    [[nodiscard]] virtual bool openPath(const std::filesystem::path& path) = 0;
    // An absolute path to an existing folder (never a file that now stands there).
    [[nodiscard]] virtual bool openFolder(const std::filesystem::path& folder) = 0;
    // Shows the file selected in the file manager; its parent folder is opened where no file
    // manager answers.
    [[nodiscard]] virtual bool revealFile(const std::filesystem::path& file) = 0;

    // The process's workspace: the desktop's unless one was installed.
    static Workspace& shared();
    // Replaces the process's workspace (tests); null goes back to the desktop's.
    static void install(std::shared_ptr<Workspace> workspace);
};

// The freedesktop workspace: xdg-open, started detached (a viewer may stay in the foreground of a
// bare session as long as it is open), and the file manager's ShowItems over the session bus.
class DesktopWorkspace : public Workspace {
public:
    // `opener`: the program given the path or address (a name looked up in PATH, or a path).
    explicit DesktopWorkspace(std::string opener = "xdg-open");

    bool openURL(const std::string& url) override;
    bool openPath(const std::filesystem::path& path) override;
    bool openFolder(const std::filesystem::path& folder) override;
    bool revealFile(const std::filesystem::path& file) override;

private:
    bool launch(const std::string& argument);

    std::string opener_;
};

}  // namespace platform
