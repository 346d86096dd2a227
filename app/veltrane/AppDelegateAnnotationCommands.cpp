// What the sender's annotation lines do. The stored pen fields are written
// whether or not the workspace exists (it takes them when it is opened);
// while it exists its setters apply them and report the state, which then
// goes to the sender; without it the stored state goes to the sender at once.
#include <algorithm>
#include <limits>

#include "annotation/AnnotationPDFView.h"
#include "annotation/AnnotationWorkspace.h"
#include "app/veltrane/SenderLineBridge.h"

namespace veltrane::app {

namespace {

// The workspace's own checks reject what lies outside an int; the sender's
// numbers are only clamped so they reach them.
int toInt(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

}  // namespace

bool AppDelegate::SenderLineBridge::annotationWorkspaceExists() { return delegate_.annotationWorkspace_ != nullptr; }

void AppDelegate::SenderLineBridge::openAnnotationWorkspaceWithoutSender() { delegate_.openAnnotationWorkspace(false); }

void AppDelegate::SenderLineBridge::applyRemoteZoom(std::int64_t thousandths) {
    if (auto* workspace = delegate_.annotationWorkspace_.get()) workspace->applyRemoteZoom(toInt(thousandths));
}

void AppDelegate::SenderLineBridge::applyRemotePan(std::int64_t dx, std::int64_t dy) {
    if (auto* workspace = delegate_.annotationWorkspace_.get()) workspace->applyRemotePan(toInt(dx), toInt(dy));
}

void AppDelegate::SenderLineBridge::setAnnotationMode(AnnotationMode mode) {
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setMode(mode == AnnotationMode::pdf ? annotation::AnnotationWorkspace::Mode::pdf
                                                       : annotation::AnnotationWorkspace::Mode::whiteboard);
}

bool AppDelegate::SenderLineBridge::annotationPDFHasDocument() {
    auto* workspace = delegate_.annotationWorkspace_.get();
    return workspace && workspace->pdfView().document() != nullptr;
}

void AppDelegate::SenderLineBridge::openPDFWithoutSender() {
    if (auto* workspace = delegate_.annotationWorkspace_.get()) workspace->openPDF();
}

void AppDelegate::SenderLineBridge::importImage(const std::filesystem::path& file) {
    if (auto* workspace = delegate_.annotationWorkspace_.get()) workspace->importImage(file);
}

// A pen field from a sender line: stored, then given to the workspace, whose
// own report sends the state; without a workspace the state is sent here.
template <class Value, class Setter>
void AppDelegate::SenderLineBridge::penField(Value AppState::*field, Value value, Setter setter) {
    delegate_.state_.*field = value;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        (workspace->*setter)(value);
    else
        delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setPenColor(int rgb) {
    penField(&AppState::annotationPenColor, rgb, &annotation::AnnotationWorkspace::setPenColor);
}

void AppDelegate::SenderLineBridge::setPenWidth(double points) {
    penField(&AppState::annotationPenWidth, points, &annotation::AnnotationWorkspace::setPenWidth);
}

void AppDelegate::SenderLineBridge::setPenTool(int tool) {
    penField(&AppState::annotationPenTool, tool, &annotation::AnnotationWorkspace::setPenTool);
}

void AppDelegate::SenderLineBridge::setEraserEnabled(bool enabled) {
    penField(&AppState::annotationEraserEnabled, enabled, &annotation::AnnotationWorkspace::setEraserEnabled);
}

void AppDelegate::SenderLineBridge::setInkEnabled(bool enabled) {
    penField(&AppState::annotationInkEnabled, enabled, &annotation::AnnotationWorkspace::setInkEnabled);
}

}  // namespace veltrane::app
