#include "app/veltrane/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>

#include <unistd.h>

#include "platform/system/PrivateFile.h"

namespace veltrane::app {

namespace {

constexpr const char* kActivateLine = "activate\n";
// A running copy listens within a moment of taking the lock; this only keeps
// a copy that never does from holding the new one forever.
constexpr int kKnockPatienceMs = 10000;
constexpr int kKnockStepMs = 200;

// The folder of the lock and the socket; `refusal` says why there is none.
QString runtimeDirectory(QString& refusal) {
    QString directory = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (directory.isEmpty()) {
        // The shared temporary folder stands in. Another user may have made
        // that name first, to delete our lock or listen in our socket's place.
        directory = QDir::tempPath() + QStringLiteral("/veltrane-%1").arg(::getuid());
        try {
            sys::openPrivateFolder(QFile::encodeName(directory).toStdString());
        } catch (const sys::FolderRefused& refused) {
            refusal = QString::fromStdString(refused.what());
        }
    }
    return directory;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name) : name_(name) { directory_ = runtimeDirectory(refusal_); }

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::socketPath() const { return directory_ + QLatin1Char('/') + name_; }
QString SingleInstance::lockPath() const { return socketPath() + QStringLiteral(".lock"); }

SingleInstance::Outcome SingleInstance::acquireOrActivate(QString& error) {
    if (!refusal_.isEmpty()) {
        error = refusal_;
        return Outcome::failed;
    }
    lock_ = std::make_unique<QLockFile>(lockPath());
    // A lock is stale only when its process is gone, never by age.
    lock_->setStaleLockTime(0);
    const QDeadlineTimer deadline(kKnockPatienceMs);
    while (true) {
        if (lock_->tryLock(0)) return listen(error) ? Outcome::first : Outcome::failed;
        if (lock_->error() == QLockFile::PermissionError || lock_->error() == QLockFile::UnknownError) {
            error = QStringLiteral("cannot create the lock file %1").arg(lockPath());
            return Outcome::failed;
        }
        if (knock()) return Outcome::activatedOther;
        if (deadline.hasExpired()) {
            error = QStringLiteral("the running copy does not answer on %1").arg(socketPath());
            return Outcome::failed;
        }
        QThread::msleep(kKnockStepMs);
    }
}

bool SingleInstance::listen(QString& error) {
    // Under the lock no other copy listens: a socket file left is stale.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        error = QStringLiteral("cannot listen on %1: %2").arg(socketPath(), server_->errorString());
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                while (peer->canReadLine()) {
                    if (peer->readLine(64) == kActivateLine) emit activationRequested();
                }
                // A knock is one short line; anything longer is not ours.
                if (peer->bytesAvailable() > 64) peer->abort();
            });
        }
    });
    return true;
}

bool SingleInstance::knock() {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kKnockStepMs)) return false;
    socket.write(kActivateLine);
    const bool written = socket.waitForBytesWritten(kKnockStepMs * 5);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(kKnockStepMs);
    return written;
}

}  // namespace veltrane::app
