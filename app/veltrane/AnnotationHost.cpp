#include "app/veltrane/AnnotationHost.h"

#include <QGuiApplication>
#include <QList>
#include <QScreen>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "annotation/AnnotationWorkspace.h"
#include "app/system/AnnotationBridge.h"

namespace veltrane::app {

namespace {

// A tablet photo is read, and then deleted, only from our own import folder.
bool importableTabletPhoto(const std::filesystem::path& file) {
    const std::optional<std::filesystem::path> folder = tabletImportDirectory();
    return folder && isImportableTabletFile(file, *folder);
}

}  // namespace

AnnotationHost::AnnotationHost(std::function<bool(std::string_view)> writeToSender,
                               std::function<QScreen*()> managedScreen)
    : writeToSender_(std::move(writeToSender)), managedScreen_(std::move(managedScreen)) {}

AnnotationHost::~AnnotationHost() = default;

void AnnotationHost::open() {
    if (!workspace_) {
        workspace_ = std::make_unique<annotation::AnnotationWorkspace>(importableTabletPhoto);
        workspace_->setOnStateChanged([this](const annotation::AnnotationPenState& pen) {
            pen_ = pen;
            sendState();
        });
    }
    // Each setter reports, so the stored state follows what the workspace
    // accepted, one step at a time; the values are read before the first.
    const annotation::AnnotationPenState stored = pen_;
    workspace_->setInkEnabled(stored.inkEnabled);
    workspace_->setPenColor(stored.color);
    workspace_->setPenWidth(stored.width);
    workspace_->setPenTool(stored.tool);
    workspace_->setEraserEnabled(stored.eraserEnabled);
    // The managed virtual display's screen once that display exists; until
    // then the last screen, as a tablet's extended display usually is.
    const QList<QScreen*> screens = QGuiApplication::screens();
    QScreen* managed = managedScreen_();
    workspace_->show(managed ? managed : screens.isEmpty() ? QGuiApplication::primaryScreen() : screens.back());
}

bool AnnotationHost::mayQuit() { return !workspace_ || workspace_->unsavedInk().mayDiscardInk(); }

void AnnotationHost::sendState() {
    const bool key = workspace_ && workspace_->window()->isActiveWindow();
    const std::string line = annotationStateLine(pen_, key);
    // A writer set in its place (a test's pipe) stands in for the running
    // sender's input; with neither, nothing is written.
    if (senderInputWriter_)
        senderInputWriter_(line);
    else
        writeToSender_(line);
}

void AnnotationHost::setSenderInputWriter(std::function<void(std::string_view)> writer) {
    senderInputWriter_ = std::move(writer);
}

template <class Value>
void AnnotationHost::penField(Value annotation::AnnotationPenState::*field, Value value,
                              void (annotation::AnnotationWorkspace::*setter)(Value)) {
    pen_.*field = value;
    if (workspace_)
        (workspace_.get()->*setter)(value);
    else
        sendState();
}

void AnnotationHost::setInkEnabled(bool enabled) {
    penField(&annotation::AnnotationPenState::inkEnabled, enabled, &annotation::AnnotationWorkspace::setInkEnabled);
}

void AnnotationHost::setEraserEnabled(bool enabled) {
    penField(&annotation::AnnotationPenState::eraserEnabled, enabled,
             &annotation::AnnotationWorkspace::setEraserEnabled);
}

void AnnotationHost::setPenColor(int rgb) {
    penField(&annotation::AnnotationPenState::color, rgb, &annotation::AnnotationWorkspace::setPenColor);
}

void AnnotationHost::setPenWidth(double points) {
    penField(&annotation::AnnotationPenState::width, points, &annotation::AnnotationWorkspace::setPenWidth);
}

void AnnotationHost::setPenTool(int tool) {
    penField(&annotation::AnnotationPenState::tool, tool, &annotation::AnnotationWorkspace::setPenTool);
}

}  // namespace veltrane::app
