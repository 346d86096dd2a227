#include "app/veltrane/MainQueueWaker.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "platform/dispatch/MainQueue.h"

namespace veltrane::app {

void installMainQueueWaker(QObject* context) {
    auto& queue = dispatch::MainQueue::shared();
    // A queued invocation on `context` is safe from any thread; the guard
    // keeps a late enqueue from posting to an object already gone.
    QPointer<QObject> guard(context);
    queue.setWaker([guard] {
        QObject* target = guard.data();
        if (!target) return;
        QMetaObject::invokeMethod(
            target, [] { dispatch::MainQueue::shared().drain(); }, Qt::QueuedConnection);
    });
    QObject::connect(context, &QObject::destroyed, [] { dispatch::MainQueue::shared().setWaker(nullptr); });
}

}  // namespace veltrane::app
