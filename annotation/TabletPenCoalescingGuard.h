#pragma once
// Keeps every pen sample for the length of a tablet stroke: Qt merges
// high-frequency pointer events by default, which turns a fast pen stroke
// into a few straight segments.

#include <QObject>
#include <QPointer>
#include <QPointerEvent>
#include <QStringView>

#include <optional>

namespace veltrane::annotation {

class TabletPenCoalescingGuard final : public QObject {
public:
    // The pen device of the tablet sender (its uinput tablet); events from
    // any other device leave the application's settings alone.
    static constexpr QStringView kTabletPenDeviceName = u"Veltrane Tablet Pen";

    TabletPenCoalescingGuard() = default;
    ~TabletPenCoalescingGuard() override;
    TabletPenCoalescingGuard(const TabletPenCoalescingGuard&) = delete;
    TabletPenCoalescingGuard& operator=(const TabletPenCoalescingGuard&) = delete;

    // On the press that starts a stroke or an erasure. With a tablet-pen event
    // and a window: saves the application's event compression, switches it
    // off, and watches for the stroke's end (a left release anywhere in the
    // application, or `window` losing activation). Anything a previous begin
    // left is undone first.
    void begin(const QPointerEvent& event, QObject* window);
    // Restores what begin saved; nothing when idle. Any number of calls.
    void end();

    bool active() const { return previousCoalescing_.has_value(); }
    static bool isTabletPenEvent(const QPointerEvent& event);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Compression {
        bool highFrequency;  // Qt::AA_CompressHighFrequencyEvents
        bool tablet;         // Qt::AA_CompressTabletEvents
    };
    std::optional<Compression> previousCoalescing_;
    bool mouseUpMonitor_ = false;      // the application-wide filter is installed
    QPointer<QObject> focusObserver_;  // the window whose deactivation ends it
};

}  // namespace veltrane::annotation
