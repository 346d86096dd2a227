#pragma once
// What the sender's annotation lines do to the application's annotation
// workspace and its stored pen state (AppDelegateAnnotationCommands.cpp).
// Main thread only.

#include "app/system/SenderLines.h"
#include "app/veltrane/AppDelegate.h"

namespace veltrane::app {

class AppDelegate::SenderLineBridge final : public SenderAnnotationTarget {
public:
    explicit SenderLineBridge(AppDelegate& delegate) : delegate_(delegate) {}

    bool annotationWorkspaceExists() override;
    void openAnnotationWorkspaceWithoutSender() override;
    void applyRemoteZoom(std::int64_t thousandths) override;
    void applyRemotePan(std::int64_t dx, std::int64_t dy) override;
    void setAnnotationMode(AnnotationMode mode) override;
    bool annotationPDFHasDocument() override;
    void openPDFWithoutSender() override;
    void importImage(const std::filesystem::path& file) override;
    void setPenColor(int rgb) override;
    void setPenWidth(double points) override;
    void setPenTool(int tool) override;
    void setEraserEnabled(bool enabled) override;
    void setInkEnabled(bool enabled) override;

private:
    AppDelegate& delegate_;
};

}  // namespace veltrane::app
