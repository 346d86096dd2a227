// What the sender's annotation lines do: the annotation host stores the pen
// fields (the workspace takes them when it is opened) and applies them to the
// workspace while it exists.
#include <algorithm>
#include <limits>

#include "annotation/AnnotationPDFView.h"
#include "annotation/AnnotationWorkspace.h"
#include "app/veltrane/AnnotationHost.h"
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

bool AppDelegate::SenderLineBridge::annotationWorkspaceExists() { return delegate_.annotationWorkspace() != nullptr; }

void AppDelegate::SenderLineBridge::openAnnotationWorkspaceWithoutSender() { delegate_.openAnnotationWorkspace(false); }

void AppDelegate::SenderLineBridge::applyRemoteZoom(std::int64_t thousandths) {
    if (auto* workspace = delegate_.annotationWorkspace()) workspace->applyRemoteZoom(toInt(thousandths));
}

void AppDelegate::SenderLineBridge::applyRemotePan(std::int64_t dx, std::int64_t dy) {
    if (auto* workspace = delegate_.annotationWorkspace()) workspace->applyRemotePan(toInt(dx), toInt(dy));
}

void AppDelegate::SenderLineBridge::setAnnotationMode(AnnotationMode mode) {
    if (auto* workspace = delegate_.annotationWorkspace())
        workspace->setMode(mode == AnnotationMode::pdf ? annotation::AnnotationWorkspace::Mode::pdf
                                                       : annotation::AnnotationWorkspace::Mode::whiteboard);
}

bool AppDelegate::SenderLineBridge::annotationPDFHasDocument() {
    auto* workspace = delegate_.annotationWorkspace();
    return workspace && workspace->pdfView().document() != nullptr;
}

void AppDelegate::SenderLineBridge::openPDFWithoutSender() {
    if (auto* workspace = delegate_.annotationWorkspace()) workspace->openPDF();
}

void AppDelegate::SenderLineBridge::importImage(const std::filesystem::path& file) {
    if (auto* workspace = delegate_.annotationWorkspace()) workspace->importImage(file);
}

void AppDelegate::SenderLineBridge::setPenColor(int rgb) { delegate_.annotationHost_->setPenColor(rgb); }

void AppDelegate::SenderLineBridge::setPenWidth(double points) { delegate_.annotationHost_->setPenWidth(points); }

void AppDelegate::SenderLineBridge::setPenTool(int tool) { delegate_.annotationHost_->setPenTool(tool); }

void AppDelegate::SenderLineBridge::setEraserEnabled(bool enabled) {
    delegate_.annotationHost_->setEraserEnabled(enabled);
}

void AppDelegate::SenderLineBridge::setInkEnabled(bool enabled) { delegate_.annotationHost_->setInkEnabled(enabled); }

}  // namespace veltrane::app
