/*
 * Reads and writes the X11 CLIPBOARD selection through a private connection served by one
 * background thread. A caller builds a Request whose promise the worker fulfils. submit posts it
 * to the Worker's mutex-guarded queue and wakes the thread through an eventfd, starting a fresh
 * Worker when there is none or the old one has ended. Only the worker thread touches the display.
 * Its loop drains X events, expires a pending read, takes queued requests in order while no read
 * is in flight, and otherwise polls the connection and the eventfd. Writes take ownership at a
 * server timestamp and are then served from owned_ on demand. Reads convert the selection into a
 * property on the worker's window, delivered whole or in incremental chunks.
 */
#include "platform/x11/ClipboardSelection.h"

#include <pthread.h>
#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <future>
#include <vector>

#include "platform/x11/X11Connection.h"

namespace veltrane::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// Text handed to us by another program is not kept past this size.
constexpr std::size_t kMaxReadBytes = 16 * 1024 * 1024;

// Each byte from 0x80 up becomes a C2 or C3 lead plus one continuation byte, so E9 becomes C3 A9.
std::string latin1ToUTF8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// None when the text has characters beyond Latin-1.
std::optional<std::string> utf8ToLatin1(const std::string& utf8) {
    // Inverts latin1ToUTF8: C3 A9 gives (3<<6)|0x29 = E9. Any other non-ASCII lead returns
    // nullopt.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

// Carries one caller's job to the worker thread; the caller waits on the future of promise.
struct ClipboardSelection::Request {
    enum class Kind { read, write };
    struct Result {
        bool ok = false;
        std::optional<std::string> text;
    };
    Kind kind = Kind::read;
    std::string text;
    std::promise<Result> promise;
    // promise.set_value throws on a second call, so each request is finished once: in take,
    // beginRead, completeRead or finish.
    void finish(bool ok, std::optional<std::string> text = std::nullopt) {
        promise.set_value(Result{ok, std::move(text)});
    }
};

class ClipboardSelection::Worker {
public:
    // Returns null when no display connection or eventfd can be had. The thread holds a raw
    // pointer, not the shared_ptr, so it never keeps the Worker alive. The destructor joins it
    // before the Worker goes.
    static std::shared_ptr<Worker> start() {
        auto x = X11Connection::open();
        if (!x) return nullptr;
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return nullptr;
        auto worker = std::shared_ptr<Worker>(new Worker(std::move(x), wake));
        worker->thread_ = std::thread([w = worker.get()] {
            pthread_setname_np(pthread_self(), "x11.clipboard");
            w->run();
        });
        return worker;
    }

    // Sets stopping_ under the lock, then wakes poll so run sees it. wakeFd_ is closed only after
    // the join, because run reads it.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
        ::close(wakeFd_);
    }

    // False when the thread has ended (the server went away); the request
    // is then untouched.
    bool post(std::shared_ptr<Request> request) {
        {
            std::lock_guard lock(mutex_);
            // finish sets this once run has left its loop, so later posts are refused and submit
            // starts a new Worker.
            if (finished_) return false;
            queue_.push_back(std::move(request));
        }
        wake();
        return true;
    }

private:
    struct Atoms {
        // Interned once in the constructor.
        Atom clipboard, utf8, targets, timestamp, text, incr, mimeUTF8, property, clock;
    };

    // received collects incremental chunks. target records whether the UTF8_STRING or the fallback
    // STRING conversion is in flight. deadline moves forward with each chunk.
    struct PendingRead {
        std::shared_ptr<Request> request;
        Clock::time_point deadline;
        Atom target = None;
        bool incremental = false;
        std::string received;
    };

    // The 1×1 InputOnly window is never mapped. It is the selection owner, the conversion target
    // and the source of PropertyNotify events through PropertyChangeMask.
    Worker(std::unique_ptr<X11Connection> x, int wakeFd) : x_(std::move(x)), wakeFd_(wakeFd) {
        Display* d = x_->display();
        atoms_ = {x_->atom("CLIPBOARD"), x_->atom("UTF8_STRING"), x_->atom("TARGETS"),
                  x_->atom("TIMESTAMP"), x_->atom("TEXT"),        x_->atom("INCR"),
                  x_->atom("text/plain;charset=utf-8"), x_->atom("VELTRANE_SELECTION"),
                  x_->atom("VELTRANE_CLOCK")};
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        window_ = XCreateWindow(d, x_->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                CWEventMask, &attributes);
        long units = XExtendedMaxRequestSize(d);
        if (units == 0) units = XMaxRequestSize(d);
        // Request sizes are counted in 4-byte units. Example: 262144 units allow 1048576 − 1024 =
        // 1047552 bytes of text in one property change.
        maxPropertyBytes_ = static_cast<std::size_t>(units) * 4 - 1024;
        XFlush(d);
    }

    // The eventfd counter only adds up. Even if this write fails, a nonzero counter keeps the fd
    // readable.
    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }

    void run() {
        Display* d = x_->display();
        for (;;) {
            // XPending reads from the socket into Xlib's queue. Events are handled first, so a
            // reply that came in time completes the read before the deadline check.
            while (!x_->broken() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                handle(event);
            }
            if (x_->broken()) break;
            // The deadline check comes after draining events, so a read that is still pending here
            // has truly run late.
            if (read_ && Clock::now() >= read_->deadline) completeRead(std::nullopt);

            // One read at a time; the rest wait their turn, in order.
            bool handled = false;
            // Writes queued behind a pending read wait too. Each write is finished right away
            // inside take.
            while (!read_) {
                std::shared_ptr<Request> request;
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_ || queue_.empty()) break;
                    request = std::move(queue_.front());
                    queue_.pop_front();
                }
                handled = true;
                if (request->kind == Request::Kind::write)
                    request->finish(take(request->text));
                else
                    beginRead(std::move(request));
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            // take and serverTime may have pulled events into Xlib's queue, which polling the
            // socket would not reveal, so the loop drains again before sleeping.
            if (handled) continue;  // handling may have queued events

            // Requests sent while handling must reach the server before the thread blocks.
            XFlush(d);
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            int timeout = -1;
            if (read_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_->deadline - Clock::now());
                // The extra millisecond keeps poll from waking just before the deadline because of
                // rounding down.
                timeout = static_cast<int>(std::max<long long>(0, left.count()) + 1);
            }
            ::poll(fds, 2, timeout);
            // Reading resets the counter so the next poll blocks again.
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
            }
        }
        finish();
    }

    // A read in flight is completed with no text, while queued requests fail. finished_ is set
    // under the same lock as the swap, so no post can land after it.
    void finish() {
        if (read_) completeRead(std::nullopt);
        std::deque<std::shared_ptr<Request>> left;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            left.swap(queue_);
        }
        for (auto& request : left) request->finish(false);
        if (!x_->broken()) {
            XDestroyWindow(x_->display(), window_);
            XFlush(x_->display());
        }
        x_.reset();
    }

    // --- owning the selection ---

    // A server timestamp, as the selection rules ask for instead of
    // CurrentTime: append nothing to a property of ours and read the time of
    // the change.
    std::optional<Time> serverTime() {
        Display* d = x_->display();
        XChangeProperty(d, window_, atoms_.clock, XA_INTEGER, 32, PropModeAppend, nullptr, 0);
        XFlush(d);
        // Waits at most kWriteTimeout for the matching PropertyNotify.
        const auto deadline = Clock::now() + kWriteTimeout;
        for (;;) {
            XEvent event;
            auto isClock = [](Display*, XEvent* e, XPointer arg) -> Bool {
                auto* self = reinterpret_cast<Worker*>(arg);
                return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
                       e->xproperty.atom == self->atoms_.clock;
            };
            // XCheckIfEvent removes only the matching event; all others stay queued for run.
            if (XCheckIfEvent(d, &event, isClock, reinterpret_cast<XPointer>(this))) return event.xproperty.time;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (x_->broken() || left.count() <= 0) return std::nullopt;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
            XPending(d);  // reads what arrived into the queue
        }
    }

    bool take(const std::string& text) {
        // serve sends the text in one property change with no incremental transfer, so larger text
        // is refused up front.
        if (text.size() > maxPropertyBytes_) return false;
        auto time = serverTime();
        if (!time) return false;
        Display* d = x_->display();
        XSetSelectionOwner(d, atoms_.clipboard, window_, *time);
        // Reading the owner back tells whether the server accepted the change; it can refuse when
        // the time is older than the current owner's.
        if (XGetSelectionOwner(d, atoms_.clipboard) != window_) return false;
        owned_ = text;
        ownedSince_ = *time;
        return true;
    }

    // A reply is always sent. Its property stays None to refuse.
    void serve(const XSelectionRequestEvent& request) {
        Display* d = x_->display();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = d;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Obsolete clients name no property: the target stands in for it.
        const Atom property = request.property != None ? request.property : request.target;

        x_->trapErrors();
        if (owned_ && request.selection == atoms_.clipboard &&
            (request.time == CurrentTime || request.time >= ownedSince_)) {
            const Atom target = request.target;
            bool answered = true;
            if (target == atoms_.targets) {
                // STRING is listed even though conversion fails for text beyond Latin-1; such a
                // request is then refused.
                Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.mimeUTF8, atoms_.text, XA_STRING};
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list), static_cast<int>(std::size(list)));
            } else if (target == atoms_.timestamp) {
                // Xlib takes format-32 data as longs.
                long time = static_cast<long>(ownedSince_);
                XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&time), 1);
            } else if (target == atoms_.utf8 || target == atoms_.mimeUTF8 || target == atoms_.text) {
                // A TEXT request is answered with type UTF8_STRING.
                XChangeProperty(d, request.requestor, property, target == atoms_.text ? atoms_.utf8 : target, 8,
                                PropModeReplace, reinterpret_cast<const unsigned char*>(owned_->data()),
                                static_cast<int>(owned_->size()));
            } else if (auto latin1 = target == XA_STRING ? utf8ToLatin1(*owned_) : std::nullopt) {
                XChangeProperty(d, request.requestor, property, XA_STRING, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(latin1->data()),
                                static_cast<int>(latin1->size()));
            } else {
                answered = false;
            }
            if (answered) reply.property = property;
        }
        XEvent event{};
        event.xselection = reply;
        XSendEvent(d, request.requestor, False, NoEventMask, &event);
        XFlush(d);
    }

    // --- reading another program's selection ---

    void beginRead(std::shared_ptr<Request> request) {
        Display* d = x_->display();
        Window owner = XGetSelectionOwner(d, atoms_.clipboard);
        // An empty clipboard is a successful read with no text.
        if (owner == None) return request->finish(true, std::nullopt);
        // When this window owns the selection, owned_ answers without any request to the server.
        if (owner == window_) {
            if (owned_) return request->finish(true, owned_);
            return request->finish(true, std::nullopt);
        }
        read_ = PendingRead{std::move(request), Clock::now() + kReadTimeout, atoms_.utf8, false, {}};
        // Clearing the property first means any value found later was written for this conversion.
        XDeleteProperty(d, window_, atoms_.property);
        XConvertSelection(d, atoms_.clipboard, atoms_.utf8, atoms_.property, window_, CurrentTime);
    }

    void completeRead(std::optional<std::string> text) {
        // read_ is emptied before finish runs, so the slot is free for the next request.
        auto request = std::move(read_->request);
        read_.reset();
        request->finish(true, std::move(text));
    }

    struct Property {
        Atom type = None;
        std::string bytes;
    };

    // Fetches the whole property and deletes it in the same call; LONG_MAX / 4 units asks for all
    // of it. Only 8-bit data or the INCR marker is accepted, and the marker's own contents are
    // dropped.
    std::optional<Property> takeProperty() {
        Display* d = x_->display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        x_->trapErrors();
        int status = XGetWindowProperty(d, window_, atoms_.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                        &format, &count, &after, &data);
        std::optional<Property> result;
        if (status == Success && (format == 8 || type == atoms_.incr))
            result = Property{type, format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string()};
        if (data != nullptr) XFree(data);
        return result;
    }

    // STRING is converted from Latin-1, the two UTF-8 types pass through unchanged, and any other
    // type gives nullopt.
    std::optional<std::string> decoded(Atom type, std::string bytes) {
        if (type == XA_STRING) return latin1ToUTF8(bytes);
        if (type == atoms_.utf8 || type == atoms_.mimeUTF8) return bytes;
        return std::nullopt;
    }

    void onSelectionNotify(const XSelectionEvent& event) {
        if (!read_ || event.requestor != window_ || event.selection != atoms_.clipboard) return;
        // A None property means the owner refused. Only the first refusal, for UTF8_STRING,
        // retries with STRING.
        if (event.property == None) {
            if (read_->target == atoms_.utf8) {  // an older owner may still offer Latin-1
                read_->target = XA_STRING;
                XConvertSelection(x_->display(), atoms_.clipboard, XA_STRING, atoms_.property, window_, CurrentTime);
                return;
            }
            return completeRead(std::nullopt);
        }
        auto property = takeProperty();  // deleting it tells an incremental sender to go on
        if (!property) return completeRead(std::nullopt);
        if (property->type == atoms_.incr) {
            // The chunks arrive as PropertyNotify NewValue events, handled in onPropertyNotify.
            read_->incremental = true;
            return;
        }
        // Text over kMaxReadBytes is dropped, not truncated.
        if (property->bytes.size() > kMaxReadBytes) return completeRead(std::nullopt);
        completeRead(decoded(property->type, std::move(property->bytes)));
    }

    void onPropertyNotify(const XPropertyEvent& event) {
        if (!read_ || !read_->incremental || event.window != window_ || event.atom != atoms_.property ||
            event.state != PropertyNewValue)
            return;
        auto chunk = takeProperty();
        if (!chunk) return completeRead(std::nullopt);
        // A zero-length chunk ends the transfer; that chunk's type decides the decoding.
        if (chunk->bytes.empty()) return completeRead(decoded(chunk->type, std::move(read_->received)));
        // Stops the transfer as soon as the total would pass kMaxReadBytes.
        if (read_->received.size() + chunk->bytes.size() > kMaxReadBytes) return completeRead(std::nullopt);
        read_->received += chunk->bytes;
        read_->deadline = Clock::now() + kReadTimeout;  // a sender that keeps going is not late
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case SelectionRequest: serve(event.xselectionrequest); break;
            case SelectionClear:
                // Losing ownership forgets the text, so later requests for it are refused.
                if (event.xselectionclear.selection == atoms_.clipboard) owned_.reset();
                break;
            case SelectionNotify: onSelectionNotify(event.xselection); break;
            case PropertyNotify: onPropertyNotify(event.xproperty); break;
            default: break;
        }
    }

    std::unique_ptr<X11Connection> x_;
    int wakeFd_;
    Window window_ = None;
    Atoms atoms_{};
    // Largest text take will accept, set in the constructor.
    std::size_t maxPropertyBytes_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::deque<std::shared_ptr<Request>> queue_;
    bool stopping_ = false;
    bool finished_ = false;

    // Used by the thread only.
    std::optional<std::string> owned_;
    // Server time of the last take, compared with each request's time in serve.
    Time ownedSince_ = CurrentTime;
    // At most one read is in flight; run takes no queued request while it is set.
    std::optional<PendingRead> read_;
};

ClipboardSelection::ClipboardSelection() = default;

// Holds the lock submit uses while posting; the Worker's destructor stops and joins its thread.
ClipboardSelection::~ClipboardSelection() {
    std::lock_guard lock(mutex_);
    worker_.reset();
}

std::optional<std::string> ClipboardSelection::submit(std::shared_ptr<Request> request,
                                                      std::chrono::milliseconds timeout) {
    auto future = request->promise.get_future();
    {
        std::lock_guard lock(mutex_);
        // A worker whose server went away has ended: start over with a new
        // connection.
        if (!worker_ || !worker_->post(request)) {
            worker_ = Worker::start();
            // A fresh worker that cannot be started or refuses the post ends the call with
            // nothing.
            if (!worker_ || !worker_->post(request)) return std::nullopt;
        }
    }
    // The worker answers every request by its own deadline; this wait only
    // guards against a hang.
    if (future.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    auto result = future.get();
    if (!result.ok) return std::nullopt;
    // A successful write returns an empty string so that write can test has_value. For a read,
    // nullopt means an empty clipboard or a failure alike.
    return request->kind == Request::Kind::write ? std::optional<std::string>("") : std::move(result.text);
}

std::optional<std::string> ClipboardSelection::read() {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::read;
    return submit(std::move(request), kReadTimeout);
}

bool ClipboardSelection::write(const std::string& text) {
    auto request = std::make_shared<Request>();
    request->kind = Request::Kind::write;
    request->text = text;
    return submit(std::move(request), kWriteTimeout).has_value();
}

}  // namespace veltrane::x11
