// What the sender's annotation lines do, and the pen state it is told. No
// annotation workspace exists in this build: the commands update the stored
// pen state, which then goes to the sender.
#include "app/system/AnnotationBridge.h"
#include "app/veltrane/SenderLineBridge.h"

namespace veltrane::app {

namespace {

AnnotationPenState penState(const AppState& state) {
    return {.inkEnabled = state.annotationInkEnabled,
            .color = state.annotationPenColor,
            .width = state.annotationPenWidth,
            .tool = state.annotationPenTool,
            .eraserEnabled = state.annotationEraserEnabled};
}

}  // namespace

void AppDelegate::sendAnnotationState() {
    // Without a workspace its window is never key.
    writeToSender(annotationStateLine(penState(state_), false));
}

bool AppDelegate::SenderLineBridge::annotationWorkspaceExists() { return false; }
void AppDelegate::SenderLineBridge::openAnnotationWorkspaceWithoutSender() {}
void AppDelegate::SenderLineBridge::applyRemoteZoom(std::int64_t) {}
void AppDelegate::SenderLineBridge::applyRemotePan(std::int64_t, std::int64_t) {}
void AppDelegate::SenderLineBridge::setAnnotationMode(AnnotationMode) {}
bool AppDelegate::SenderLineBridge::annotationPDFHasDocument() { return false; }
void AppDelegate::SenderLineBridge::openPDFWithoutSender() {}
void AppDelegate::SenderLineBridge::importImage(const std::filesystem::path&) {}

void AppDelegate::SenderLineBridge::setPenColor(int rgb) {
    delegate_.state_.annotationPenColor = rgb;
    delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setPenWidth(double points) {
    delegate_.state_.annotationPenWidth = points;
    delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setPenTool(int tool) {
    delegate_.state_.annotationPenTool = tool;
    delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setEraserEnabled(bool enabled) {
    delegate_.state_.annotationEraserEnabled = enabled;
    delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setInkEnabled(bool enabled) {
    delegate_.state_.annotationInkEnabled = enabled;
    delegate_.sendAnnotationState();
}

}  // namespace veltrane::app
