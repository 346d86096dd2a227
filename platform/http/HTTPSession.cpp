/*
 * Runs HTTPSession's GET requests with libcurl. Each get builds its own easy handle, header list
 * and body buffer. One share handle, made in the constructor and freed in the destructor, lets
 * every transfer reuse connections, name lookups and TLS sessions behind one mutex per kind of
 * data. collect gathers the body up to the request's limit, and transferFailure turns a failing
 * code into a sentence for the caller.
 */
#include "platform/http/HTTPSession.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

namespace veltrane::http {
namespace {

void initialiseOnce() {
    static std::once_flag once;
    // Global setup runs once per process, before the first share handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What collect receives as its context: the easy handle lets it ask for the announced length.
struct Body {
    CURL* easy;
    std::string data;
    std::size_t limit;
};

std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& body = *static_cast<Body*>(context);
    const std::size_t n = size * count;
    // Reserving happens only on the first call. An announced 10 MB with the default 4 MiB limit
    // reserves 4 MiB; an unknown length (-1) reserves nothing.
    if (body.data.empty()) {
        // One allocation of the announced size rather than a growing copy.
        curl_off_t length = -1;
        if (curl_easy_getinfo(body.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0)
            body.data.reserve(std::min<std::size_t>(static_cast<std::size_t>(length), body.limit));
    }
    // Returning less than we were given fails the transfer.
    if (body.data.size() + n > body.limit) return 0;
    body.data.append(bytes, n);
    return n;
}

// strcasecmp compares ASCII letters without case: "user-agent" matches "User-Agent".
bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The share handle's caches are used by every thread's transfers; libcurl
// asks for a lock per kind of data.
struct HTTPSession::Share {
    CURLSH* handle = nullptr;
    // Indexed by curl_lock_data, so each kind of shared data has its own mutex.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Share*>(self)->locks[data].unlock(); }
};

// When curl_share_init fails, handle stays null and requests run unshared.
HTTPSession::HTTPSession(std::vector<Header> headers) : headers_(std::move(headers)), share_(new Share) {
    initialiseOnce();
    share_->handle = curl_share_init();
    if (share_->handle) {
        curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        // The callbacks get share_ back as `self`; the pointer stays the same for the session's
        // life.
        curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_);
        curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HTTPSession::~HTTPSession() {
    if (share_->handle) curl_share_cleanup(share_->handle);
    // The share handle goes before the Share whose mutexes its callbacks lock.
    delete share_;
}

namespace {

// CURLE_COULDNT_RESOLVE_HOST with detail "Could not resolve host: x" gives "name lookup failed:
// Could not resolve host: x"; an empty detail takes curl_easy_strerror's text.
std::string transferFailure(CURLcode code, const char* detail) {
    const char* kind = "transfer failed";
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: kind = "name lookup failed"; break;
        case CURLE_COULDNT_CONNECT: kind = "connection failed"; break;
        case CURLE_OPERATION_TIMEDOUT: kind = "timed out"; break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: kind = "TLS failed"; break;
        default: break;
    }
    return std::string(kind) + ": " + (detail && *detail ? detail : curl_easy_strerror(code));
}

}  // namespace

std::optional<Response> HTTPSession::get(const GetRequest& request, std::string* failure) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        if (failure) *failure = "transfer failed: no transfer handle";
        return std::nullopt;
    }
    CURL* c = easy.get();

    curl_slist* raw = nullptr;
    auto append = [&raw](const Header& h) {
        const std::string line = h.name + ": " + h.value;
        // When an append fails, raw keeps the list it had: that header is dropped and nothing is
        // leaked.
        if (auto* next = curl_slist_append(raw, line.c_str())) raw = next;
    };
    for (const auto& h : headers_) {
        bool replaced = false;
        // A session "User-Agent: A" with a request "user-agent: B" sends only B.
        for (const auto& mine : request.headers) replaced = replaced || sameName(mine.name, h.name);
        if (!replaced) append(h);
    }
    for (const auto& h : request.headers) append(h);
    // libcurl does not copy the header list, so it must live until perform returns.
    std::unique_ptr<curl_slist, ListDeleter> list(raw);

    Body body{c, {}, request.maxBodyBytes};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // Time-outs without SIGALRM: names resolve on the library's own thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A zero or negative timeout becomes 1 ms, since libcurl reads 0 as never timing out.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.timeout.count() > 0 ? request.timeout.count() : 1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // An empty string offers every encoding libcurl supports and has it decode the body.
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (share_->handle) curl_easy_setopt(c, CURLOPT_SHARE, share_->handle);

    char detail[CURL_ERROR_SIZE] = {};
    // The buffer must stay valid through perform, which writes the detail of a failure into it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
        if (failure) *failure = transferFailure(code, detail);
        return std::nullopt;
    }
    Response response;
    // The status is that of the last response, after any redirects.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body.data);
    return response;
}

}  // namespace veltrane::http
