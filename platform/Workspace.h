#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

// What the desktop does with a web address, a file or a folder: open it with the user's default
// application or show it in the file manager. Windows reach it through `shared()`, which tests
// replace with a recorder. A call waits, a bounded time, for the opener's answer, so it is made off
// a window's thread; false when the request was refused here, its opener could not be started or
// the opener said it failed (what the opened application then does is not known).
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
    // The same, held: a call made on another thread keeps it while it runs.
    static std::shared_ptr<Workspace> sharedHandle();
    // Replaces the process's workspace (tests); null goes back to the desktop's.
    static void install(std::shared_ptr<Workspace> workspace);
};

// The freedesktop workspace: xdg-open, started detached (a viewer may stay in the foreground of a
// bare session as long as it is open), and the file manager's ShowItems over the session bus.
// The opener's exit status is its answer ("no method available" is 3, which Debian's opener gives
// after seconds of looking): only 0 is opened. One still running after `answerWithin`, long after
// any opener has given up, has handed the file to a viewer that stays in its foreground, and
// counts as opened then.
class DesktopWorkspace : public Workspace {
public:
    static constexpr std::chrono::milliseconds defaultAnswerWithin{60'000};

    // `opener`: the program given the path or address (a name looked up in PATH, or a path).
    explicit DesktopWorkspace(std::string opener = "xdg-open",
                              std::chrono::milliseconds answerWithin = defaultAnswerWithin);

    bool openURL(const std::string& url) override;
    bool openPath(const std::filesystem::path& path) override;
    bool openFolder(const std::filesystem::path& folder) override;
    bool revealFile(const std::filesystem::path& file) override;

private:
    bool launch(const std::string& argument);

    std::string opener_;
    std::chrono::milliseconds answerWithin_;
};

}  // namespace platform
