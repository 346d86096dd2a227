#pragma once
// The USB button: a tablet that streams over the network moves to a cable.
// One setup at a time, run off the main thread; the button stays disabled
// from the click until the result shows. Main thread only.

#include <memory>
#include <string>

namespace veltrane::dispatch {
class ConcurrentQueue;
}

namespace veltrane::app {

class AppDelegate;
struct AppState;

class UsbConnection {
public:
    UsbConnection(AppDelegate& app, const AppState& state) : app_(app), state_(state) {}

    // Checks the sender and the port field, finds adb, then runs the setup.
    void connect();
    // Lets the button be used again and shows `message` unchanged (it is
    // never translated).
    void finish(const std::string& message);
    // The button is usable while the sender runs and no setup is under way.
    void updateButton();
    bool running() const { return running_; }

private:
    AppDelegate& app_;
    const AppState& state_;
    bool running_ = false;
    // The work holds the queue, and reaches this object only while `alive_`
    // lives (the result is dropped after).
    std::shared_ptr<int> alive_;
    std::shared_ptr<dispatch::ConcurrentQueue> queue_;
};

}  // namespace veltrane::app
