#pragma once
// The dispatch main queue runs on the Qt event loop: each enqueue, from any
// thread, posts one drain of the queue to the loop's thread.

class QObject;

namespace veltrane::app {

// `context` is an object of the GUI thread that lives as long as the loop
// (the application object); the waker is removed when it goes.
void installMainQueueWaker(QObject* context);

}  // namespace veltrane::app
