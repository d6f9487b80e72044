/*
 * Hands web addresses, files and folders to the desktop through an opener program, and keeps the
 * one Workspace the program shares. The open methods check their argument first and then meet in
 * launch(), which waits a limited time for the opener to end. revealFile() first asks the file
 * manager over D-Bus and falls back to opening the parent folder. A mutex guards the shared
 * handle, which install() can replace.
 */
#include "platform/Workspace.h"

#include "platform/Desktop.h"
#include "platform/Process.h"

#include <gio/gio.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace platform {

namespace {

std::mutex installedLock;
std::shared_ptr<Workspace> installed;

// The opener reads an argument that begins with "-" as one of its options ("--help" succeeds and
// opens nothing), so only absolute paths reach it.
bool isAbsolute(const std::filesystem::path& path) {
    return path.is_absolute() && !path.native().empty() && path.native().front() == '/';
}

// Asks the file manager to select the file; false when there is no bus or no file manager.
bool showInFileManager(const std::filesystem::path& file) {
    if (!hasSessionBus()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (!uri) {
        g_object_unref(bus);
        return false;
    }
    // ShowItems takes a list of URIs, ended here by a null pointer, and a startup id, left empty.
    // The call blocks for at most 2000 ms; a timeout counts as failure, so revealFile() goes on to
    // its fallback.
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

// The handle is dropped on return, so the reference lasts only while the object stays installed or
// is held elsewhere; keep a sharedHandle() to outlast an install().
Workspace& Workspace::shared() { return *sharedHandle(); }

std::shared_ptr<Workspace> Workspace::sharedHandle() {
    std::lock_guard lock(installedLock);
    // Also applies after install() was given a null pointer, which thus brings the desktop default
    // back.
    if (!installed) installed = std::make_shared<DesktopWorkspace>();
    return installed;
}

void Workspace::install(std::shared_ptr<Workspace> workspace) {
    std::lock_guard lock(installedLock);
    installed = std::move(workspace);
}

DesktopWorkspace::DesktopWorkspace(std::string opener, std::chrono::milliseconds answerWithin)
    : opener_(std::move(opener)), answerWithin_(answerWithin) {}

bool DesktopWorkspace::openURL(const std::string& url) {
    if (url.rfind("https://", 0) != 0 || url.size() == 8) return false;
    return launch(url);
}

bool DesktopWorkspace::openPath(const std::filesystem::path& path) {
    std::error_code error;
    if (!isAbsolute(path) || !std::filesystem::exists(path, error)) return false;
    return launch(path.string());
}

bool DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!isAbsolute(folder) || !std::filesystem::is_directory(folder, error)) return false;
    return launch(folder.string());
}

bool DesktopWorkspace::revealFile(const std::filesystem::path& file) {
    if (!isAbsolute(file)) return false;
    if (showInFileManager(file)) return true;
    return openFolder(file.parent_path());
}

bool DesktopWorkspace::launch(const std::string& argument) {
    ProcessOptions options;
    options.program = opener_;
    options.arguments = {argument};
    const DetachedEnd end = spawnDetachedAndWait(options, answerWithin_);
    if (!end.launch.launched || end.unknown) return false;
    // Still running: a viewer it started in its own foreground holds it.
    if (!end.ended) return true;
    return end.succeeded();
}

}  // namespace platform
