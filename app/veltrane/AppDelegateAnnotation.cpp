// The annotation workspace as the application keeps it: one workspace made
// on first use, the stored pen state it reports back, and the state line
// written to the streaming sender.
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include "annotation/AnnotationWorkspace.h"
#include "app/system/AnnotationBridge.h"
#include "app/veltrane/AppDelegate.h"

namespace veltrane::app {

namespace {

// A tablet photo is read, and then deleted, only from our own import folder.
bool importableTabletPhoto(const std::filesystem::path& file) {
    const std::optional<std::filesystem::path> folder = tabletImportDirectory();
    return folder && isImportableTabletFile(file, *folder);
}

}  // namespace

void AppDelegate::openAnnotationWorkspace(bool withSender) {
    (void)withSender;  // the control and the sender's lines open it alike
    if (!annotationWorkspace_) {
        annotationWorkspace_ = std::make_unique<annotation::AnnotationWorkspace>(importableTabletPhoto);
        annotationWorkspace_->setOnStateChanged(
            [this](bool inkEnabled, int color, double width, int tool, bool eraserEnabled) {
                annotationStateChanged(inkEnabled, color, width, tool, eraserEnabled);
            });
    }
    // Each setter reports, so the stored state follows what the workspace
    // accepted, one step at a time; the values are read before the first.
    const AppState stored = state_;
    annotation::AnnotationWorkspace& workspace = *annotationWorkspace_;
    workspace.setInkEnabled(stored.annotationInkEnabled);
    workspace.setPenColor(stored.annotationPenColor);
    workspace.setPenWidth(stored.annotationPenWidth);
    workspace.setPenTool(stored.annotationPenTool);
    workspace.setEraserEnabled(stored.annotationEraserEnabled);
    // The managed virtual display's screen once that display exists; until
    // then the last screen, as a tablet's extended display usually is.
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* managed = managedScreen();
    workspace.show(managed ? managed : screens.isEmpty() ? QGuiApplication::primaryScreen() : screens.back());
}

void AppDelegate::annotationStateChanged(bool inkEnabled, int color, double width, int tool, bool eraserEnabled) {
    state_.annotationInkEnabled = inkEnabled;
    state_.annotationPenColor = color;
    state_.annotationPenWidth = width;
    state_.annotationPenTool = tool;
    state_.annotationEraserEnabled = eraserEnabled;
    sendAnnotationState();
}

void AppDelegate::sendAnnotationState() {
    const AnnotationPenState pen{state_.annotationInkEnabled, state_.annotationPenColor, state_.annotationPenWidth,
                                 state_.annotationPenTool, state_.annotationEraserEnabled};
    const bool key = annotationWorkspace_ && annotationWorkspace_->isWindowKey();
    const std::string line = annotationStateLine(pen, key);
    // A writer set in its place (a test's pipe) stands in for the running
    // sender's input; with neither, nothing is written.
    if (senderInputWriter_)
        senderInputWriter_(line);
    else
        writeToSender(line);
}

void AppDelegate::setSenderInputWriter(std::function<void(std::string_view)> writer) {
    senderInputWriter_ = std::move(writer);
}

}  // namespace veltrane::app
