/*
 * Decides by a file lock which process is the running instance, and passes a later start's request
 * to it over a local socket. acquire tries the lock once: the winner listens and keeps the
 * descriptor and the server until release, while a loser goes through handOver. Ownership rests on
 * the lock alone, so a leftover socket file does not stop a new holder. Each path that returns
 * unguarded first sets failure_.
 */
#include "Tallyport/app/InstanceGuard.h"

#include "platform/Paths.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tallyport::app {

namespace {

// The newline is part of the message: the holder reads whole lines and compares them with it
// included.
constexpr const char* activateMessage = "activate\n";
// sockaddr_un's path holds 108 bytes with its terminating zero.
constexpr std::size_t longestSocketPath = 107;
// A holder that has just taken the lock may not listen yet.
constexpr int connectRetryMs = 5000;

// Tries a fresh socket until one connects or the deadline passes. The deadline is tested only
// after a failed attempt, so one begun at 4.9 s may still wait its 500 ms. True means the bytes
// were written, not that the holder acted on them.
bool handOver(const QString& socketPath) {
    QDeadlineTimer deadline(connectRetryMs);
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (socket.waitForConnected(500)) {
            socket.write(activateMessage);
            const bool sent = socket.waitForBytesWritten(2000);
            socket.disconnectFromServer();
            return sent;
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
}

}  // namespace

std::filesystem::path InstanceGuard::defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable counts as unset, since it would give the relative path "Tallyport".
    if (runtime && *runtime) return std::filesystem::path(runtime) / "Tallyport";
    return platform::paths::cacheDir();
}

InstanceGuard::InstanceGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}

InstanceGuard::~InstanceGuard() { release(); }

void InstanceGuard::release() {
    // The server goes while the lock is still held; afterwards, a new holder's socket could
    // already stand at the same path.
    delete server_;
    server_ = nullptr;
    letGoOfTheLock();
}

void InstanceGuard::letGoOfTheLock() {
    if (lockFd_ >= 0) ::close(lockFd_);
    // The -1 makes a repeated call, such as the destructor's after release, do nothing instead of
    // closing a reused descriptor number.
    lockFd_ = -1;
}

InstanceGuard::Role InstanceGuard::acquire(std::function<void()> onActivate) {
    onActivate_ = std::move(onActivate);
    const std::filesystem::path socketPath = folder_ / "instance.socket";
    // Counted in bytes: "/instance.socket" takes 16, so a folder of 91 bytes just fits and one of
    // 92 is refused.
    if (socketPath.native().size() > longestSocketPath) {
        failure_ = "the socket path is longer than " + std::to_string(longestSocketPath) + " bytes: " +
                   socketPath.string();
        return Role::unguarded;
    }
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    ::chmod(folder_.c_str(), 0700);
    const std::filesystem::path lockPath = folder_ / "instance.lock";
    // A flock lasts while any copy of its descriptor is open; O_CLOEXEC keeps programs started
    // from here from holding it on.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) {
        failure_ = "cannot open " + lockPath.string() + ": " + std::strerror(errno);
        return Role::unguarded;
    }
    const QString serverPath = QString::fromStdString(socketPath.string());
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        if (handOver(serverPath)) return Role::handedOver;
        failure_ = "another copy holds the lock but does not answer on " + socketPath.string();
        return Role::unguarded;
    }
    // A holder killed without cleaning up leaves its socket file behind.
    QLocalServer::removeServer(serverPath);
    server_ = new QLocalServer;
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(serverPath)) {
        failure_ = "cannot listen on " + socketPath.string() + ": " + server_->errorString().toStdString();
        return Role::unguarded;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto read = [this, socket] {
                while (socket->canReadLine()) {
                    if (socket->readLine() == QByteArray(activateMessage) && onActivate_) onActivate_();
                }
            };
            connect(socket, &QLocalSocket::readyRead, this, read);
            // Data that arrived before readyRead was connected raises no new signal, so it is read
            // once by hand.
            read();
        }
    });
    return Role::holder;
}

}  // namespace tallyport::app
