#pragma once
// One running copy per user: a lock file decides which copy runs, and a local
// socket beside it lets a later copy knock ("activate") on the running one.
// Both live in $XDG_RUNTIME_DIR, or without it in "veltrane-<uid>" in the
// temporary folder, which must then be a private folder of this user's.
// Main thread only.

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace veltrane::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome { first, activatedOther, failed };

    // `name` names the socket ("<dir>/<name>") and the lock ("<dir>/<name>.lock").
    explicit SingleInstance(const QString& name);
    ~SingleInstance() override;

    // Becomes the running copy, or knocks on the one that runs. A copy that
    // holds the lock but does not listen yet is waited for; one that dies
    // meanwhile leaves the lock to this copy. `error` says why on failure.
    Outcome acquireOrActivate(QString& error);

    QString socketPath() const;
    QString lockPath() const;

signals:
    void activationRequested();

private:
    bool listen(QString& error);
    bool knock();

    QString directory_;
    QString refusal_;  // why directory_ is not used, when it is not
    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};

}  // namespace veltrane::app
