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

void AppDelegate::SenderLineBridge::setPenColor(int rgb) {
    delegate_.state_.annotationPenColor = rgb;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setPenColor(rgb);
    else
        delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setPenWidth(double points) {
    delegate_.state_.annotationPenWidth = points;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setPenWidth(points);
    else
        delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setPenTool(int tool) {
    delegate_.state_.annotationPenTool = tool;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setPenTool(tool);
    else
        delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setEraserEnabled(bool enabled) {
    delegate_.state_.annotationEraserEnabled = enabled;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setEraserEnabled(enabled);
    else
        delegate_.sendAnnotationState();
}

void AppDelegate::SenderLineBridge::setInkEnabled(bool enabled) {
    delegate_.state_.annotationInkEnabled = enabled;
    if (auto* workspace = delegate_.annotationWorkspace_.get())
        workspace->setInkEnabled(enabled);
    else
        delegate_.sendAnnotationState();
}

}  // namespace veltrane::app
