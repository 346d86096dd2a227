#include "platform/process/StreamingChild.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "platform/process/ChildProcess.h"

namespace veltrane::process {
namespace {

using namespace std::chrono_literals;

// A pump waits for output or the destructor's wake, never for a time: a
// quiet child costs its reader no wake-ups.
constexpr auto kPumpUnbounded = std::chrono::milliseconds(-1);
// A child that closed its pipes is looked at this often until it ends.
constexpr auto kExitPoll = 50ms;
constexpr auto kTermGrace = 400ms;

}  // namespace

// What the reader thread and the object share: the thread may outlive the
// object when the object is dropped from one of the reader's own handlers.
struct StreamingChild::Shared {
    Shared(std::unique_ptr<ChildProcess> c, Handlers h)
        : child(std::move(c)), handlers(std::move(h)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Shared() {
        if (wakeFd >= 0) ::close(wakeFd);
    }
    std::unique_ptr<ChildProcess> child;  // the reader's alone until it is joined or the object ends on it, but for its input pipe
    Handlers handlers;
    const int wakeFd;  // written once by the object's end; ends the reader's wait
    std::atomic<bool> running{true};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable wake;

    void read();
};

std::unique_ptr<StreamingChild> StreamingChild::start(const std::string& path,
                                                      const std::vector<std::string>& arguments, Handlers handlers,
                                                      std::string& error) {
    return start(path, arguments, ChildProcess::Options{}, std::move(handlers), error);
}

std::unique_ptr<StreamingChild> StreamingChild::start(const std::string& path,
                                                      const std::vector<std::string>& arguments,
                                                      const ChildProcess::Options& options, Handlers handlers,
                                                      std::string& error) {
    auto child = ChildProcess::spawn(path, arguments, options, error);
    if (!child) return nullptr;
    auto streaming = std::unique_ptr<StreamingChild>(new StreamingChild(std::move(child), std::move(handlers)));
    streaming->reader_ = std::thread([shared = streaming->shared_] {
        pthread_setname_np(pthread_self(), "child.reader");
        shared->read();
    });
    return streaming;
}

StreamingChild::StreamingChild(std::unique_ptr<ChildProcess> child, Handlers handlers)
    : pid_(child->pid()), shared_(std::make_shared<Shared>(std::move(child), std::move(handlers))) {}

bool StreamingChild::isRunning() const { return shared_->running; }

StreamingChild::~StreamingChild() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (shared_->wakeFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(shared_->wakeFd, &one, sizeof one);
    }
    if (reader_.get_id() == std::this_thread::get_id())
        reader_.detach();  // dropped from a handler: the reader leaves once it returns
    else if (reader_.joinable())
        reader_.join();
    ChildProcess& child = *shared_->child;
    if (!child.isRunning()) return;
    child.sendSignal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTermGrace;
    while (child.isRunning() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (child.isRunning()) child.sendSignal(SIGKILL);
    // The child object reaps a child that is still ending in the background.
}

bool StreamingChild::writeInput(std::string_view data) { return shared_->child->writeInput(data); }

void StreamingChild::closeInput() { shared_->child->closeInput(); }

void StreamingChild::Shared::read() {
    while (!stopping) {
        if (child->pipesOpen()) {
            // Without the wake descriptor (none could be made) the stop is
            // looked for every 100 ms.
            child->pump(wakeFd >= 0 ? kPumpUnbounded : 100ms,
                        [this](ChildProcess::Stream stream, const char* data, std::size_t size) {
                            if (stream == ChildProcess::Stream::out && handlers.output && !stopping)
                                handlers.output(std::string(data, size));
                        },
                        wakeFd);
            continue;
        }
        if (!child->isRunning()) {
            running = false;
            if (handlers.ended && !stopping) handlers.ended();
            return;
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, kExitPoll, [this] { return stopping.load(); });
    }
}

}  // namespace veltrane::process
