/*
 * Implements the display, annotation and run target interfaces of the sender-line processor in one
 * object, so a test can pass the same instance for all three. Each action call becomes a short
 * text appended to actions in call order, with numbers written in fixed forms so that tests can
 * compare whole vectors of strings. Log calls bypass actions: appended text is added to shownLog,
 * replaced text overwrites it, and summary updates overwrite lastSummary. The two queries answer
 * from the workspace and pdfDocument flags, which a test sets before feeding lines.
 */
#pragma once
// The three sender-line targets in one that writes down every action as a
// short text, for the line tests and the fuzz target.

#include <cstdio>
#include <string>
#include <vector>

#include "app/system/SenderLines.h"

namespace veltrane::testing {

class RecordingSenderTarget : public app::SenderDisplayTarget,
                              public app::SenderAnnotationTarget,
                              public app::SenderRunTarget {
public:
    std::vector<std::string> actions;  // in the order they came
    std::string shownLog;              // what the log view would show
    app::ConnectionSummary lastSummary;
    // These flags are returned as they stand. Opening the workspace or the PDF panel does not set
    // them, so a test controls what the processor sees afterwards.
    bool workspace = false;
    bool pdfDocument = false;

    void applyResolutionMarker(std::string_view line) override { add("resolutions " + std::string(line)); }
    void setVirtualDisplayMode(std::int64_t w, std::int64_t h, std::int64_t s) override {
        add("mode " + std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(s));
    }
    void orientVirtualDisplay(bool portrait) override { add(portrait ? "portrait" : "landscape"); }
    bool annotationWorkspaceExists() override { return workspace; }
    void openAnnotationWorkspaceWithoutSender() override { add("open workspace"); }
    void applyRemoteZoom(std::int64_t v) override { add("zoom " + std::to_string(v)); }
    void applyRemotePan(std::int64_t dx, std::int64_t dy) override {
        add("pan " + std::to_string(dx) + " " + std::to_string(dy));
    }
    void setAnnotationMode(app::AnnotationMode mode) override {
        add(mode == app::AnnotationMode::pdf ? "mode pdf" : "mode whiteboard");
    }
    bool annotationPDFHasDocument() override { return pdfDocument; }
    void openPDFWithoutSender() override { add("open pdf panel"); }
    void importImage(const std::filesystem::path& file) override { add("import " + file.string()); }
    void setPenColor(int rgb) override {
        char text[16];
        // The colour is written as six uppercase hex digits with leading zeros, so 0x00FF00
        // records "color 00FF00".
        std::snprintf(text, sizeof text, "%06X", static_cast<unsigned>(rgb));
        add(std::string("color ") + text);
    }
    void setPenWidth(double points) override {
        char text[32];
        // One decimal place, so a width of 12 records "width 12.0" and 0.5 records "width 0.5".
        std::snprintf(text, sizeof text, "%.1f", points);
        add(std::string("width ") + text);
    }
    void setPenTool(int tool) override { add("tool " + std::to_string(tool)); }
    void setEraserEnabled(bool on) override { add(on ? "eraser on" : "eraser off"); }
    void setInkEnabled(bool on) override { add(on ? "ink on" : "ink off"); }
    void logAppended(std::string_view text) override { shownLog.append(text); }
    void logReplaced(std::string_view text) override { shownLog.assign(text); }
    void updateConnectionSummary(const app::ConnectionSummary& summary) override { lastSummary = summary; }
    void tabletStatusChanged(app::TabletStatus status) override {
        // Any status other than connected or captureActive is recorded as "tablet disconnected".
        add(status == app::TabletStatus::connected       ? "tablet connected"
            : status == app::TabletStatus::captureActive ? "capture active"
                                                         : "tablet disconnected");
    }

private:
    void add(std::string action) { actions.push_back(std::move(action)); }
};

}  // namespace veltrane::testing
