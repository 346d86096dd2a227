#pragma once
// Where the sender's lines act in the application: the window's labels and
// log, the Control Deck runtime, the virtual display and (through
// AppDelegateAnnotationCommands.cpp) the annotation workspace. Main thread only.

#include "app/system/SenderLines.h"
#include "app/veltrane/AppDelegate.h"

namespace veltrane::app {

class AppDelegate::SenderLineBridge final : public SenderLineTarget {
public:
    explicit SenderLineBridge(AppDelegate& delegate) : delegate_(delegate) {}

    void applyResolutionMarker(std::string_view line) override;
    void setVirtualDisplayMode(std::int64_t width, std::int64_t height, std::int64_t scale) override;
    void orientVirtualDisplay(bool portrait) override;

    // AppDelegateAnnotationCommands.cpp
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

    void logAppended(std::string_view text) override;
    void logReplaced(std::string_view text) override;
    void updateConnectionSummary(const ConnectionSummary& summary) override;
    void tabletStatusChanged(TabletStatus status) override;

private:
    AppDelegate& delegate_;
};

}  // namespace veltrane::app
