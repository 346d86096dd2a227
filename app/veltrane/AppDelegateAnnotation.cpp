// The annotation workspace's members of the delegate: the annotation host
// keeps the workspace and its pen state; these hand over to it.
#include <functional>
#include <string_view>
#include <utility>

#include "app/veltrane/AnnotationHost.h"
#include "app/veltrane/AppDelegate.h"

namespace veltrane::app {

void AppDelegate::openAnnotationWorkspace(bool withSender) {
    (void)withSender;  // the control and the sender's lines open it alike
    annotationHost_->open();
}

void AppDelegate::sendAnnotationState() { annotationHost_->sendState(); }

void AppDelegate::setSenderInputWriter(std::function<void(std::string_view)> writer) {
    annotationHost_->setSenderInputWriter(std::move(writer));
}

annotation::AnnotationWorkspace* AppDelegate::annotationWorkspace() const { return annotationHost_->workspace(); }

}  // namespace veltrane::app
