#include "kivo-metadata-core/src/output_file.h"

#include "Tallyport/core/XXHash64.h"
#include "platform/AtomicFile.h"
#include "platform/Fd.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::output {

namespace {

unsigned temporary_counter = 0;

// The file-creation mask set aside while a file is made with exact permission bits; the
// extractor has one thread, so nothing else creates a file meanwhile.
class NoCreationMask {
public:
    NoCreationMask() : saved_(::umask(0)) {}
    ~NoCreationMask() { ::umask(saved_); }
    NoCreationMask(const NoCreationMask&) = delete;
    NoCreationMask& operator=(const NoCreationMask&) = delete;

private:
    mode_t saved_;
};

// 0 when the file may be written. Root passes every permission check, so a file without any
// write bit counts as read-only for root too: someone made it so on purpose.
int may_write(const std::string& path, const struct stat& st) {
    if (::access(path.c_str(), W_OK) != 0) return errno;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
    return 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int write_in_place(const std::string& path, std::string_view bytes) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return errno;
    if (S_ISDIR(target.st_mode)) return EISDIR;
    if (S_ISREG(target.st_mode)) {
        if (const int refused = may_write(path, target)) return refused;
    }
    // No O_CREAT: a link that leads nowhere is not a place to make a file.
    platform::UniqueFd fd(platform::openRetrying(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return errno;
    int out = fd.get();
    // "/dev/stdout" and its kind reopen what standard output is; written through the descriptor
    // itself, the bytes land where that stream stands instead of over what it already wrote.
    struct stat standard_output {};
    if (::fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(opened, standard_output)) {
        out = STDOUT_FILENO;
    } else if (S_ISREG(opened.st_mode) && ::ftruncate(out, 0) != 0) {
        return errno;
    }
    const platform::IoResult written = platform::writeFull(out, bytes.data(), bytes.size());
    if (written.error != 0) return written.error;
    if (written.bytes != bytes.size()) return EIO;
    if (out == fd.get()) return fd.close();
    return 0;
}

// The regular file a link leads to, by the path that names it without links, when the file is
// an ordinary one that a new file can replace: its temporary goes beside it and is renamed over
// it, so a full disk leaves the earlier file whole and the link stays. None for anything else,
// which is written in place: what the link leads to is not a regular file, leads nowhere, or is
// this process's own standard output ("/dev/stdout" and its kind, under /proc, whose target
// path names no place a file could be renamed to).
std::optional<std::string> regular_file_behind_link(const std::string& path) {
    struct stat through {};
    if (::stat(path.c_str(), &through) != 0 || !S_ISREG(through.st_mode)) return std::nullopt;
    struct stat standard_output {};
    if (::fstat(STDOUT_FILENO, &standard_output) == 0 && same_file(through, standard_output)) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    const std::string target(resolved.get());
    if (target.starts_with("/proc/") || target.starts_with("/dev/")) return std::nullopt;
    struct stat named {};
    if (::lstat(target.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !same_file(named, through)) return std::nullopt;
    return target;
}

}  // namespace

std::string temporary_beside(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string unique = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temporary_counter++);
    if (1 + name.size() + unique.size() <= NAME_MAX) return folder + "." + name + unique;
    tallyport::XXHash64 hash;
    hash.update(name.data(), name.size());
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash.digest()));
    return folder + "." + hex + unique;
}

int replace_atomically(const std::string& path, std::string_view bytes, std::optional<unsigned> mode) {
    platform::AtomicWriteOptions options;
    options.temporary = temporary_beside(path);
    if (!mode) {
        const platform::AtomicWriteResult result = platform::writeFileAtomically(path, bytes, options);
        return result.ok() ? 0 : result.error;
    }
    options.mode = *mode;
    const NoCreationMask exact;
    const platform::AtomicWriteResult result = platform::writeFileAtomically(path, bytes, options);
    return result.ok() ? 0 : result.error;
}

int write_file_content(const std::string& path, std::string_view bytes) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0) {
        if (errno != ENOENT) return errno;
        return replace_atomically(path, bytes);
    }
    if (S_ISREG(own.st_mode)) {
        if (const int refused = may_write(path, own)) return refused;
        // Set-user-ID and the like are not carried over to a file someone else wrote.
        return replace_atomically(path, bytes, static_cast<unsigned>(own.st_mode & 0777));
    }
    if (S_ISDIR(own.st_mode)) return EISDIR;
    if (S_ISLNK(own.st_mode)) {
        if (const auto target = regular_file_behind_link(path)) {
            struct stat st {};
            if (::stat(target->c_str(), &st) != 0) return errno;
            if (const int refused = may_write(*target, st)) return refused;
            return replace_atomically(*target, bytes, static_cast<unsigned>(st.st_mode & 0777));
        }
    }
    return write_in_place(path, bytes);
}

}  // namespace kivo::output
