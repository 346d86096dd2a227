#pragma once
// The annotation workspace as the application keeps it: one workspace made
// on first use, the stored pen state it reports back, and the state line
// written to the streaming sender. The application delegate owns one and
// hands it the sender's input and the managed screen. Main thread only.

#include <functional>
#include <memory>
#include <string_view>

#include "annotation/AnnotationPenState.h"

class QScreen;

namespace veltrane::annotation {
class AnnotationWorkspace;
}

namespace veltrane::app {

class AnnotationHost {
public:
    // `writeToSender`: the running sender's input (false when none runs);
    // `managedScreen`: the managed virtual display's screen, if any.
    AnnotationHost(std::function<bool(std::string_view)> writeToSender, std::function<QScreen*()> managedScreen);
    ~AnnotationHost();

    // Creates the workspace on first use, re-applies the stored pen state
    // through its setters and shows it on the tablet's screen.
    void open();
    // Writes one "ANNOTATION_STATE ..." line of the stored state.
    void sendState();
    // Stands in for the sender's input (a test's pipe); empty: the sender's.
    void setSenderInputWriter(std::function<void(std::string_view)> writer);

    annotation::AnnotationWorkspace* workspace() const { return workspace_.get(); }
    // Before the user's quit: the workspace asks about unsaved PDF ink;
    // false when the answer keeps it (the quit is then called off).
    bool mayQuit();
    // Not kept between launches.
    annotation::AnnotationPenState& storedPen() { return pen_; }

    // A pen field from a sender line: stored, then given to the workspace,
    // whose own report sends the state; without a workspace it is sent here.
    void setInkEnabled(bool enabled);
    void setEraserEnabled(bool enabled);
    void setPenColor(int rgb);
    void setPenWidth(double points);
    void setPenTool(int tool);

private:
    template <class Value>
    void penField(Value annotation::AnnotationPenState::*field, Value value,
                  void (annotation::AnnotationWorkspace::*setter)(Value));

    std::function<bool(std::string_view)> writeToSender_;
    std::function<QScreen*()> managedScreen_;
    std::function<void(std::string_view)> senderInputWriter_;
    annotation::AnnotationPenState pen_;
    std::unique_ptr<annotation::AnnotationWorkspace> workspace_;
};

}  // namespace veltrane::app
