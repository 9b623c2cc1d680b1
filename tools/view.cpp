// kadrix view: an HTTP server on the loopback interface that shows recordings
// in the browser. The page (tools/view/) is built into the tool; the server
// hands it pages as raw samples (exact), JPEG (fast, for playback) or PNG
// (lossless, to save), colour mosaics demosaiced by the library unless asked
// for raw, the records of pages, and runs exports through the
// same code as `kadrix convert`.
#include "view.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <httplib.h>
#include <jpeglib.h>

#include "command.h"
#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "image.h"
#include "record.h"
#include "source.h"
#include "text.h"
#include "pipeline.h"
#include "track.h"
#include "view_pages.h"

namespace cli {

namespace {


constexpr size_t kCacheBytes = 512u << 20;     // decoded pages kept, over all recordings together
constexpr size_t kMaxFrameBytes = 256u << 20;  // a page larger than this is refused
constexpr int kPrefetch = 3;                   // pages read ahead in the direction of travel
// Connections: a client has this long to send a whole request once it starts
// one, and may stay idle this long between requests; the workers and the
// listen backlog leave room for many slow clients beside the page's own.
constexpr auto kRequestTime = std::chrono::seconds(2);
constexpr auto kIdleTime = std::chrono::seconds(5);
constexpr auto kWriteTime = std::chrono::seconds(10);
constexpr size_t kWorkers = 192;
constexpr size_t kQueued = 512;
constexpr int kBacklog = 1024;

struct Frame {
    size_t Bytes() const { return pixels.size() + colour.size(); }
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> colour;  // a mosaic page demosaiced by the library (blue, green, red)
    Record record;
    bool hasTime = false;
    long long elapsedUs = 0;  // elapsed recording time of the record
    std::string irig;         // IRIG time, when the record holds one
};
using FramePtr = std::shared_ptr<const Frame>;

// The time stamps of every page, for the scrubber, the status line and locking.
struct Timeline {
    std::vector<long long> elapsedUs, irigUs;  // -1 where a page has none
    std::vector<double> fromTrigger;          // seconds, NaN where unknown
    std::vector<long long> exposure;          // -1 where a page has no record
    int triggerPage = -1;
};
using TimelinePtr = std::shared_ptr<const Timeline>;

// What identifies the file a recording was read from: a file replaced in
// place (or shortened, or grown) is read anew.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtimeNs = 0;
    bool operator==(const FileIdentity& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs;
    }
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity id;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

struct Recording {
    std::string path;
    std::mutex readMutex;   // a Source serves one thread at a time
    std::mutex stateMutex;  // the fields below
    std::string error;      // why it cannot be shown; empty when it can
    std::shared_ptr<Source> src;
    int generation = 0;     // counts the times the file was read anew
    FileIdentity identity;
    TimelinePtr timeline;   // of this generation, once asked for
};

// A recording as it stands: its source and generation, read together.
struct Opened {
    std::shared_ptr<Source> src;
    int generation = 0;
    std::string error;
};

std::string Basename(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Dirname(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // A bare name lies in the current folder; a file directly under the root, such as /a.mrf,
    // gives "/" and not an empty string.
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Sixteen random bytes written as 32 hex digits, which can stand in a URL without escaping.
std::string RandomToken() {
    uint8_t bytes[16];
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // A short read counts as a failure, because the rest of the array would be uninitialised.
    if (fd < 0 || read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
        if (fd >= 0) close(fd);
        Fail("cannot make an access token: /dev/urandom cannot be read");
    }
    close(fd);
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (uint8_t b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Collects the differences of all characters instead of stopping at the first, so the time
    // taken does not tell how much of a guess was right.
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

// Time stamps of a record: the elapsed recording time, and the IRIG time when present.
void ReadTimes(Frame* f) {
    if (IsEmptyRecord(f->record)) return;
    BORDER_DATA bd;
    // Copied out because the record's bytes need not be aligned for the structure.
    memcpy(&bd, f->record.data(), sizeof bd);
    f->hasTime = true;
    // Minutes and microseconds joined in 64 bits: 2 minutes and 1,500,000 microseconds give
    // 121,500,000.
    f->elapsedUs = static_cast<long long>(bd.elapsedMinutes) * 60000000LL + bd.elapsedMicroseconds;
    if (bd.irigPresent) {
        char text[64] = {};
        ExtractIRIGTime(&bd, text, sizeof text);
        f->irig = text;
    }
}

// --- encoders ---

struct JpegError {
    // Must stay the first member: libjpeg hands back a pointer to it, and JpegFail casts that to
    // the whole structure to reach `jump`.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's own error_exit ends the process, and it must not return to its caller. Jumping back to
// EncodeJpeg turns the error into a Failure of this one page.
void JpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

// A fast JPEG of an 8-bit grey or BGR picture, for playback and scrubbing.
std::string EncodeJpeg(const Picture& pic, int quality) {
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // Reached a second time when JpegFail jumps. The exception is thrown from here, so it never
    // has to pass through the library's C frames.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        free(out);
        Fail("cannot encode the page as JPEG");
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &out, &outSize);
    c.image_width = static_cast<JDIMENSION>(pic.width);
    c.image_height = static_cast<JDIMENSION>(pic.height);
    c.input_components = pic.channels;
    // BGR input is an extension of libjpeg-turbo; it takes the picture's byte order directly and
    // saves a swapped copy.
    c.in_color_space = pic.channels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // The fast integer transform gives up some accuracy for speed, which suits a form made for
    // playback.
    c.dct_method = JDCT_IFAST;
    jpeg_start_compress(&c, TRUE);
    const size_t stride = static_cast<size_t>(pic.width) * pic.channels;
    // jpeg_write_scanlines advances next_scanline itself. Rows are taken to follow each other
    // without padding.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pic.pixels.data() + c.next_scanline * stride);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // `out` and `outSize` are final only after jpeg_finish_compress. The string is made after the
    // last libjpeg call, so no jump can skip its destructor.
    std::string bytes(reinterpret_cast<char*>(out), outSize);
    free(out);
    return bytes;
}

// What is sent of a page: its stored samples, or for a colour mosaic the
// demosaiced ones unless the raw samples are asked for. The layout describes
// what is sent (never a mosaic).
struct Shown {
    // Points into the Frame it was made from; the caller must hold that frame as long as it uses
    // this.
    const std::vector<uint8_t>* samples;
    Layout layout;
};

// A mosaic goes out as three channels or, if raw was asked for or no colour samples exist, as one.
// Clearing the mosaic flag makes the encoders treat those raw samples as plain grey.
Shown ShownSamples(const Source& src, const Frame& f, bool rawMosaic) {
    Shown s{&f.pixels, src.layout()};
    if (s.layout.mosaic) {
        if (!rawMosaic && !f.colour.empty()) {
            s.samples = &f.colour;
            s.layout.channels = 3;
        }
        s.layout.mosaic = false;
    }
    return s;
}

// --- the export: one at a time, through the convert command ---

struct ExportState {
    // Guards the fields below, which the export thread writes while requests read them.
    std::mutex mutex;
    std::string state = "idle";  // idle, running, done, failed
    int done = 0, total = 0;
    std::string message, output;
    std::thread worker;
};

// A bare file name for the export folder: letters, digits and . _ - + %, no
// leading dot; anything else (slashes, "..", control characters) is refused.
bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    // Taken as unsigned char because isalnum is undefined for negative values. The percent sign is
    // let through for numbered patterns, which Targets expands.
    for (unsigned char c : name)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-' && c != '+' && c != '%') return false;
    return true;
}

// A connection's stream with a deadline for reading: the request that is
// being read must be complete by then, however slowly its bytes trickle in.
class DeadlineStream : public httplib::Stream {
public:
    using Clock = std::chrono::steady_clock;
    explicit DeadlineStream(socket_t sock) : sock_(sock) {}
    void SetDeadline(Clock::time_point deadline) {
        deadline_ = deadline;
        late_ = false;
    }
    // Whether a read ran into the deadline: the request was not complete in time.
    bool Late() const { return late_; }
    bool Buffered() const { return offset_ < filled_; }

    bool is_readable() const override { return Buffered() || Wait(POLLIN, deadline_); }
    bool is_writable() const override { return Wait(POLLOUT, Clock::now() + kWriteTime); }
    ssize_t read(char* ptr, size_t size) override {
        if (!Buffered()) {
            if (!Wait(POLLIN, deadline_)) {
                late_ = true;
                return -1;
            }
            ssize_t n;
            do n = recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            offset_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, filled_ - offset_);
        memcpy(ptr, buffer_ + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    socket_t socket() const override { return sock_; }

    // Waits until the socket is ready for `events` or `deadline` passes.
    bool Wait(short events, Clock::time_point deadline) const {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{sock_, events, 0};
            const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (rc > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (rc == 0) return false;
            if (errno != EINTR) return false;
        }
    }

private:
    void Address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        const int rc = remote ? getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                              : getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.ss_family != AF_INET) return;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(in->sin_port);
    }
    socket_t sock_;
    Clock::time_point deadline_ = Clock::now();
    bool late_ = false;
    char buffer_[4096];
    size_t offset_ = 0, filled_ = 0;
};

// The HTTP server with its connections bounded in time: one that sends no
// complete request within kRequestTime of starting it, or stays idle longer
// than kIdleTime, is closed, and its worker is free again.
class ViewServer : public httplib::Server {
public:
    // The library listens with a backlog of 5; many waiting clients need more.
    void WidenBacklog() { ::listen(svr_sock_, kBacklog); }
    // Stops accepting and ends the connections at once, idle ones included
    // (the library's own flag stays up until every worker has returned).
    void Stop() {
        stopping_ = true;
        stop();
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        DeadlineStream stream(sock);
        bool ok = true;
        for (size_t served = 0; !stopping_; ++served) {
            // Idle time is waited in slices, so that stopping the server is prompt.
            const auto idleUntil = DeadlineStream::Clock::now() + kIdleTime;
            bool ready = stream.Buffered();
            while (!ready && !stopping_ && DeadlineStream::Clock::now() < idleUntil)
                ready = stream.Wait(POLLIN, std::min(idleUntil, DeadlineStream::Clock::now() + std::chrono::milliseconds(100)));
            if (!ready || stopping_) break;
            stream.SetDeadline(DeadlineStream::Clock::now() + kRequestTime);
            bool closed = false;
            ok = process_request(stream, served + 1 >= keep_alive_max_count_, closed, [](httplib::Request&) {});
            if (!ok || closed || stream.Late()) break;
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }
    std::atomic<bool> stopping_{false};
};

class Viewer {
public:
    Viewer(const ViewOptions& options) : options_(options), token_(RandomToken()) {
        for (const std::string& path : options.recordings) {
            auto r = std::make_unique<Recording>();
            r->path = path;
            OpenRecording(*r);
            recordings_.push_back(std::move(r));
        }
        exportDir_ = options.exportDir.empty() ? Dirname(options.recordings.at(0)) : options.exportDir;
        char real[PATH_MAX];
        if (!realpath(exportDir_.c_str(), real)) Fail(exportDir_ + ": export folder: " + strerror(errno));
        exportDir_ = real;
        struct stat st;
        if (stat(exportDir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail(exportDir_ + ": not a folder");
    }

    ~Viewer() {
        {
            // Set under the mutex so that the read-ahead thread cannot check the flag, miss the
            // change and then sleep through the wake-up.
            std::lock_guard<std::mutex> lock(prefetchMutex_);
            stopping_ = true;
        }
        prefetchWake_.notify_all();
        // Not joinable when Run was never called or failed before starting the thread.
        if (prefetcher_.joinable()) prefetcher_.join();
        // Waits for a running export to end, since its thread uses this object.
        if (export_.worker.joinable()) export_.worker.join();
    }

    int Run() {
        Routes();
        int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                      : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
        if (port <= 0)
            Fail("cannot listen on 127.0.0.1" + (options_.port ? ":" + std::to_string(options_.port) : std::string()));
        port_ = port;
        server_.WidenBacklog();
        prefetcher_ = std::thread([this] { PrefetchLoop(); });
        printf("http://127.0.0.1:%d/?t=%s\n", port_, token_.c_str());
        for (const auto& r : recordings_)
            if (!r->error.empty()) fprintf(stderr, "kadrix: %s\n", r->error.c_str());
        fflush(stdout);
        std::thread stopper([this] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            int sig = 0;
            sigwait(&set, &sig);
            server_.Stop();
        });
        stopper.detach();
        server_.listen_after_bind();
        return 0;
    }

private:
    // A worker pool of fixed size whose queue is bounded: when it is full the
    // accept loop waits, so a flood of connections cannot grow memory.
    class BoundedPool : public httplib::TaskQueue {
    public:
        BoundedPool(size_t threads, size_t queued) : limit_(queued) {
            // The threads start at once and sleep in Work until a job comes.
            for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
        }
        void enqueue(std::function<void()> fn) override {
            std::unique_lock<std::mutex> lock(mutex_);
            // Shutdown also ends the wait, so the accepting thread cannot hang on a full queue
            // while the server stops.
            space_.wait(lock, [&] { return jobs_.size() < limit_ || shutdown_; });
            jobs_.push_back(std::move(fn));
            ready_.notify_one();
        }
        void shutdown() override {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                shutdown_ = true;
            }
            ready_.notify_all();
            space_.notify_all();
            // A std::thread destroyed unjoined ends the process, so the pool must be shut down
            // before it is deleted; httplib does this when it stops listening.
            for (auto& t : threads_) t.join();
        }

    private:
        void Work() {
            for (;;) {
                std::function<void()> fn;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                    // Reached with an empty queue only on shutdown. Jobs still queued are run
                    // first, so accepted connections are not dropped.
                    if (jobs_.empty()) return;
                    fn = std::move(jobs_.front());
                    jobs_.pop_front();
                    space_.notify_one();
                }
                // Runs outside the lock; otherwise the pool would handle one connection at a time.
                fn();
            }
        }
        size_t limit_;
        bool shutdown_ = false;
        std::mutex mutex_;
        std::condition_variable ready_, space_;
        std::deque<std::function<void()>> jobs_;
        std::vector<std::thread> threads_;
    };

    static void SendError(httplib::Response& res, int status, const std::string& message) {
        res.status = status;
        res.set_content("{\"error\":" + JsonString(message) + "}", "application/json");
    }

    // False for a parameter that is absent, not a number or out of range. In the last case `*v`
    // has already been overwritten, so callers with a default must set it again.
    static bool IntParam(const httplib::Request& req, const char* name, long long min, long long max, long long* v) {
        if (!req.has_param(name)) return false;
        return ParseInt(req.get_param_value(name), v) && *v >= min && *v <= max;
    }

    // (Re)reads the description of `r` from its file: the source, its
    // identity, and a new generation, so that nothing cached of the file
    // as it was is served again.
    static void OpenRecording(Recording& r) {
        Opened now;
        const FileIdentity identity = IdentityOf(r.path);
        try {
            now.src = std::make_shared<Source>(r.path);
            if (now.src->layout().frameBytes > kMaxFrameBytes)
                Fail(r.path + ": pages of " + std::to_string(now.src->layout().frameBytes) +
                     " bytes are too large to show");
        } catch (const Failure& f) {
            now.src.reset();
            now.error = f.message;
        } catch (const std::bad_alloc&) {
            now.src.reset();
            now.error = r.path + ": out of memory";
        }
        std::lock_guard<std::mutex> lock(r.stateMutex);
        r.src = now.src;
        r.error = now.error;
        r.identity = identity;
        r.timeline.reset();
        ++r.generation;
    }

    static Opened Current(Recording& r) {
        std::lock_guard<std::mutex> lock(r.stateMutex);
        return {r.src, r.generation, r.error};
    }

    // Whether the file of `r` is still the one described; when it is not,
    // the description is read again (and the caller told so).
    bool Replaced(Recording& r) {
        const FileIdentity now = IdentityOf(r.path);
        {
            std::lock_guard<std::mutex> lock(r.stateMutex);
            if (now == r.identity) return false;
        }
        std::lock_guard<std::mutex> readLock(r.readMutex);
        {
            std::lock_guard<std::mutex> lock(r.stateMutex);
            if (now == r.identity) return false;  // read anew by another request meanwhile
        }
        OpenRecording(r);
        DropCached(&r);
        return true;
    }

    // The recording that parameter r names, as it stands now; null when the
    // answer is an error (a replaced file: 409 with "changed", after which
    // the page asks for the list again).
    Recording* RecordingParam(const httplib::Request& req, httplib::Response& res, Opened* opened) {
        long long id;
        if (!IntParam(req, "r", 0, static_cast<long long>(recordings_.size()) - 1, &id)) {
            SendError(res, 400, "no such recording");
            return nullptr;
        }
        Recording* r = recordings_[static_cast<size_t>(id)].get();
        if (Replaced(*r)) {
            res.status = 409;
            res.set_content("{\"changed\":true,\"error\":" +
                                JsonString(Basename(r->path) + " changed on disk; its description was read again") +
                                "}",
                            "application/json");
            return nullptr;
        }
        *opened = Current(*r);
        if (!opened->src) {
            SendError(res, 422, opened->error);
            return nullptr;
        }
        return r;
    }

    bool Allowed(const httplib::Request& req) const {
        // The Host header must name this server: pages of other sites that
        // resolve their own name to 127.0.0.1 get nothing. Browsers leave
        // out the port when it is the default one.
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(port_);
        const bool bare = port_ == 80 && (host == "127.0.0.1" || host == "localhost");
        if (host != "127.0.0.1" + port && host != "localhost" + port && !bare) return false;
        std::string given = req.has_param("t") ? req.get_param_value("t") : req.get_header_value("X-Kadrix-Token");
        return SameSecret(given, token_);
    }

    void Routes() {
        server_.new_task_queue = [] { return new BoundedPool(kWorkers, kQueued); };
        // No SO_REUSEPORT (which the library would set): a second server on
        // the same port would share its requests, token and all.
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_payload_max_length(64 * 1024);
        server_.set_keep_alive_max_count(100000);
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            if (!Allowed(req)) {
                res.status = 403;
                res.set_content("forbidden\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string message = "internal error";
            try {
                std::rethrow_exception(ep);
            } catch (const Failure& f) {
                message = f.message;
            } catch (const std::bad_alloc&) {
                message = "out of memory";
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
            }
            SendError(res, 500, message);
        });
        // The page files, by exact name: nothing of the file system is reached.
        for (const PageFile& file : PageFiles()) {
            std::string route = std::string("/") + file.name;
            if (route == "/index.html") route = "/";
            std::string body(reinterpret_cast<const char*>(file.data), file.size);
            // The page names its scripts and styles with the token, so that they load too.
            for (size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token_);
            const std::string type = file.type;
            server_.Get(route, [body, type](const httplib::Request&, httplib::Response& res) {
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
                               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
                res.set_content(body, type);
            });
        }
        server_.Get("/api/recordings", [this](const httplib::Request&, httplib::Response& res) { List(res); });
        server_.Get("/api/timeline", [this](const httplib::Request& req, httplib::Response& res) { TimelineOf(req, res); });
        server_.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
        server_.Get("/api/record", [this](const httplib::Request& req, httplib::Response& res) { RecordOf(req, res); });
        server_.Post("/api/export", [this](const httplib::Request& req, httplib::Response& res) { Export(req, res); });
        server_.Get("/api/export", [this](const httplib::Request&, httplib::Response& res) { ExportStatus(res); });
        server_.Post("/api/calibration", [this](const httplib::Request& req, httplib::Response& res) { Calibrate(req, res); });
        server_.Get("/api/track", [this](const httplib::Request& req, httplib::Response& res) { TrackRequest(req, res, false); });
        server_.Post("/api/track", [this](const httplib::Request& req, httplib::Response& res) { TrackRequest(req, res, true); });
        server_.Get("/api/track.csv", [this](const httplib::Request& req, httplib::Response& res) { TrackTable(req, res); });
    }

    // --- calibration ---

    // The calibration of `r`: its side file, else the command line's --scale.
    std::string CalibrationJson(const Recording& r) {
        Calibration c;
        std::string from = "none";
        try {
            if (ReadCalibration(r.path, &c)) from = "file";
        } catch (const Failure& f) {
            return "{\"pxPerMm\":null,\"from\":\"none\",\"error\":" + JsonString(f.message) + "}";
        }
        if (from == "none" && options_.pxPerMm > 0) {
            c.pxPerMm = options_.pxPerMm;
            from = "option";
        }
        return "{\"pxPerMm\":" + (c.pxPerMm > 0 ? JsonNumber(c.pxPerMm) : std::string("null")) +
               ",\"from\":" + JsonString(from) + "}";
    }

    double PxPerMm(const Recording& r) {
        Calibration c;
        try {
            if (ReadCalibration(r.path, &c)) return c.pxPerMm;
        } catch (const Failure&) {
            return 0;
        }
        return options_.pxPerMm;
    }

    static bool NumberParam(const httplib::Request& req, const char* name, double* v) {
        if (!req.has_param(name)) return false;
        const std::string text = req.get_param_value(name);
        char* end = nullptr;
        *v = strtod(text.c_str(), &end);
        return !text.empty() && *end == 0 && std::isfinite(*v);
    }

    // Two points on a page and the distance between them in mm, kept beside the recording.
    void Calibrate(const httplib::Request& req, httplib::Response& res) {
        Opened o;
        Recording* r = RecordingParam(req, res, &o);
        if (!r) return;
        Calibration c;
        c.fromPoints = true;
        if (!NumberParam(req, "x1", &c.x1) || !NumberParam(req, "y1", &c.y1) || !NumberParam(req, "x2", &c.x2) ||
            !NumberParam(req, "y2", &c.y2) || !NumberParam(req, "mm", &c.mm) || !(c.mm > 0)) {
            SendError(res, 400, "a calibration needs two points x1,y1 and x2,y2 and their distance mm > 0");
            return;
        }
        const double px = std::hypot(c.x2 - c.x1, c.y2 - c.y1);
        if (!(px > 0)) {
            SendError(res, 400, "the two points of a calibration must differ");
            return;
        }
        c.pxPerMm = px / c.mm;
        try {
            WriteCalibration(r->path, c);
        } catch (const Failure& f) {
            SendError(res, 422, f.message);
            return;
        }
        res.set_content(CalibrationJson(*r), "application/json");
    }

    // --- tracks: followed by the server on the stored samples ---

    static constexpr long long kMaxTracks = 16;

    struct TrackState {
        int generation = 0;
        std::vector<TrackPoint> before;  // kept from before the last correction
        std::unique_ptr<Tracker> tracker;   // from the anchor on
        std::unique_ptr<Tracker> backward;  // from the anchor back, made when first asked
        std::string lost;        // why it ends where it does
        std::string lostBefore;  // why it begins where it does, when followed back
        std::vector<TrackPoint> Points() const {
            const int anchor = tracker->points().front().page;
            std::vector<TrackPoint> all;
            if (backward)
                for (auto q = backward->points().rbegin(); q != backward->points().rend(); ++q)
                    if (q->page < anchor) all.push_back(*q);
            // What came before a correction stays where the track has not been followed back anew.
            const int from = all.empty() ? anchor : all.front().page;
            std::vector<TrackPoint> kept;
            for (const TrackPoint& q : before)
                if (q.page < from) kept.push_back(q);
            all.insert(all.begin(), kept.begin(), kept.end());
            all.insert(all.end(), tracker->points().begin(), tracker->points().end());
            return all;
        }
    };

    std::string TrackJson(const TrackState& t) {
        std::string out = "{\"points\":[";
        char num[96];
        const std::vector<TrackPoint> points = t.Points();
        for (size_t k = 0; k < points.size(); ++k) {
            snprintf(num, sizeof num, "%s[%d,%.3f,%.3f]", k ? "," : "", points[k].page, points[k].x, points[k].y);
            out += num;
        }
        auto text = [](const std::string& why) { return why.empty() ? std::string("null") : JsonString(why); };
        return out + "],\"lost\":" + text(t.lost) + ",\"lostBefore\":" + text(t.lostBefore) + "}";
    }

    // POST: starts track `id` at x,y of page p (a correction starts it again
    // there); GET with `to`: follows it page by page up to page `to`, on from
    // its last page or back from its anchor, as `kadrix track` does.
    void TrackRequest(const httplib::Request& req, httplib::Response& res, bool anchor) {
        Opened o;
        Recording* r = RecordingParam(req, res, &o);
        if (!r) return;
        long long id, page, to;
        if (!IntParam(req, "id", 0, kMaxTracks - 1, &id)) {
            SendError(res, 400, "a track id from 0 to " + std::to_string(kMaxTracks - 1));
            return;
        }
        const auto key = std::make_pair(r, static_cast<int>(id));
        std::lock_guard<std::mutex> lock(tracksMutex_);
        if (anchor && req.has_param("clear")) {
            tracks_.erase(key);
            res.set_content("{\"points\":[],\"lost\":null,\"lostBefore\":null}", "application/json");
            return;
        }
        try {
            if (anchor) {
                double x, y;
                if (!IntParam(req, "p", 0, o.src->pages() - 1, &page) || !NumberParam(req, "x", &x) ||
                    !NumberParam(req, "y", &y)) {
                    SendError(res, 400, "a track starts at a page p and a point x,y");
                    return;
                }
                FramePtr f = Load(*r, o, static_cast<int>(page));
                TrackState t;
                t.generation = o.generation;
                t.tracker = std::make_unique<Tracker>(o.src->info(), o.src->layout(), o.src->palette());
                std::string why;
                if (!t.tracker->Anchor(f->pixels, {static_cast<int>(page), x, y}, &why)) {
                    SendError(res, 422, why);
                    return;
                }
                // A correction keeps what came before it; the track goes on from the new point.
                auto old = tracks_.find(key);
                if (old != tracks_.end() && old->second.generation == o.generation)
                    for (const TrackPoint& q : old->second.Points())
                        if (q.page < page) t.before.push_back(q);
                tracks_[key] = std::move(t);
                res.set_content(TrackJson(tracks_[key]), "application/json");
                return;
            }
            auto it = tracks_.find(key);
            if (it == tracks_.end() || it->second.generation != o.generation) {
                SendError(res, 404, "no such track (start one by clicking a feature)");
                return;
            }
            TrackState& t = it->second;
            if (req.has_param("to")) {
                if (!IntParam(req, "to", 0, o.src->pages() - 1, &to)) {
                    SendError(res, 400, "page out of range (0 to " + std::to_string(o.src->pages() - 1) + ")");
                    return;
                }
                while (t.lost.empty() && t.tracker->points().back().page < to) {
                    const int next = t.tracker->points().back().page + 1;
                    FramePtr f = Load(*r, o, next);
                    TrackPoint found;
                    std::string why;
                    if (!t.tracker->Next(f->pixels, next, &found, &why))
                        t.lost = "lost at page " + std::to_string(next) + ": " + why;
                }
                const TrackPoint start = t.tracker->points().front();
                if (to < start.page && !t.backward) {
                    // Backwards a tracker of its own, anchored as the forward one
                    // was: its predictions come from the pages after each page.
                    FramePtr f = Load(*r, o, start.page);
                    auto back = std::make_unique<Tracker>(o.src->info(), o.src->layout(), o.src->palette());
                    std::string why;
                    if (!back->Anchor(f->pixels, start, &why)) t.lostBefore = why;
                    t.backward = std::move(back);
                }
                while (to < start.page && t.lostBefore.empty() && t.backward->points().back().page > to) {
                    const int next = t.backward->points().back().page - 1;
                    FramePtr f = Load(*r, o, next);
                    TrackPoint found;
                    std::string why;
                    if (!t.backward->Next(f->pixels, next, &found, &why))
                        t.lostBefore = "lost at page " + std::to_string(next) + ": " + why;
                }
            }
            res.set_content(TrackJson(t), "application/json");
        } catch (const Failure& f) {
            SendError(res, 422, f.message);
        }
    }

    void TrackTable(const httplib::Request& req, httplib::Response& res) {
        Opened o;
        Recording* r = RecordingParam(req, res, &o);
        if (!r) return;
        long long id;
        if (!IntParam(req, "id", 0, kMaxTracks - 1, &id)) {
            SendError(res, 400, "a track id from 0 to " + std::to_string(kMaxTracks - 1));
            return;
        }
        std::vector<TrackPoint> points;
        {
            std::lock_guard<std::mutex> lock(tracksMutex_);
            auto it = tracks_.find(std::make_pair(r, static_cast<int>(id)));
            if (it == tracks_.end() || it->second.generation != o.generation) {
                SendError(res, 404, "no such track");
                return;
            }
            points = it->second.Points();
        }
        try {
            TimelinePtr t = TimelineFor(*r, o);
            res.set_header("Content-Disposition", "attachment; filename=\"track" + std::to_string(id) + ".csv\"");
            res.set_content(TrackCsv(points, t->fromTrigger, o.src->frameRate(), PxPerMm(*r)), "text/csv");
        } catch (const Failure& f) {
            SendError(res, 422, f.message);
        }
    }

    void List(httplib::Response& res) {
        std::string out = "{\"exportDir\":" + JsonString(exportDir_) + ",\"recordings\":[";
        for (size_t i = 0; i < recordings_.size(); ++i) {
            Recording& r = *recordings_[i];
            Replaced(r);
            const Opened o = Current(r);
            out += i ? "," : "";
            out += "{\"id\":" + std::to_string(i) + ",\"name\":" + JsonString(Basename(r.path)) +
                   ",\"generation\":" + std::to_string(o.generation);
            if (!o.src) {
                out += ",\"error\":" + JsonString(o.error) + "}";
                continue;
            }
            const _GFILE_INFO& info = o.src->info();
            const Layout& l = o.src->layout();
            out += ",\"calibration\":" + CalibrationJson(r);
            out += ",\"format\":" + JsonString(FormatName(o.src->type())) + ",\"width\":" + std::to_string(info.width) +
                   ",\"height\":" + std::to_string(info.height) + ",\"pages\":" + std::to_string(o.src->pages()) +
                   ",\"frameRate\":" + JsonNumber(info.frameRate) + ",\"channels\":" + std::to_string(l.channels) +
                   ",\"sampleBytes\":" + std::to_string(l.sampleBytes) + ",\"depth\":" + std::to_string(l.depth) +
                   ",\"mosaic\":" + (l.mosaic ? "true" : "false") +
                   ",\"mosaicPhase\":" + std::to_string(info.bayerPattern) + ",\"kind\":" + JsonString(KindText(info));
            if (l.palette && l.sampleBytes == 1) {
                std::string pal;
                char hex[8];
                for (int k = 0; k < 256; ++k) {
                    const tagRGBQUAD& q = o.src->palette()[k];
                    snprintf(hex, sizeof hex, "%02x%02x%02x", q.rgbRed, q.rgbGreen, q.rgbBlue);
                    pal += hex;
                }
                out += ",\"palette\":\"" + pal + "\"";
            }
            // The first page's time stamp, for locking recordings by time.
            try {
                FramePtr f = Load(r, o, 0);
                if (f->hasTime) out += ",\"firstElapsedUs\":" + std::to_string(f->elapsedUs);
            } catch (const Failure& f) {
                out += ",\"pageError\":" + JsonString(f.message);
            }
            out += "}";
        }
        out += "]}";
        res.set_content(out, "application/json");
    }

    // The time stamps of every page of `o`, read once per generation.
    TimelinePtr TimelineFor(Recording& r, const Opened& o) {
        {
            std::lock_guard<std::mutex> lock(r.stateMutex);
            if (r.timeline && r.generation == o.generation) return r.timeline;
        }
        auto t = std::make_shared<Timeline>();
        std::vector<unsigned char> records;
        {
            std::lock_guard<std::mutex> readLock(r.readMutex);
            records = AllRecords(*o.src);
        }
        const size_t pages = records.size() / sizeof(BORDER_DATA);
        t->elapsedUs.assign(pages, -1);
        t->irigUs.assign(pages, -1);
        t->exposure.assign(pages, -1);
        for (size_t p = 0; p < pages; ++p) {
            Record rec(records.begin() + static_cast<long>(p * sizeof(BORDER_DATA)),
                       records.begin() + static_cast<long>((p + 1) * sizeof(BORDER_DATA)));
            if (IsEmptyRecord(rec)) continue;
            BORDER_DATA bd;
            memcpy(&bd, rec.data(), sizeof bd);
            t->elapsedUs[p] = static_cast<long long>(bd.elapsedMinutes) * 60000000LL + bd.elapsedMicroseconds;
            t->exposure[p] = bd.exposure;
            if (bd.irigPresent) t->irigUs[p] = IrigMicroseconds(bd);
        }
        const TriggerTimes trigger = TriggerTimesOf(records, o.src->frameRate());
        t->triggerPage = trigger.page;
        t->fromTrigger = trigger.seconds;
        std::lock_guard<std::mutex> lock(r.stateMutex);
        if (r.generation == o.generation) r.timeline = t;
        return t;
    }

    // The IRIG time of a record in microseconds from the start of its year;
    // -1 when its digits make no time.
    static long long IrigMicroseconds(BORDER_DATA& bd) {
        for (uint8_t d : bd.irigDays) if (d > 9) return -1;
        int hours = 0, minutes = 0, seconds = 0, micro = 0;
        ExtractIRIGTime(&bd, hours, minutes, seconds, micro);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 60 || micro < 0)
            return -1;
        const long long day = 100 * bd.irigDays[0] + 10 * bd.irigDays[1] + bd.irigDays[2];
        return (((day * 24 + hours) * 60 + minutes) * 60 + seconds) * 1000000LL + micro;
    }

    static std::string JsonSeries(const std::vector<long long>& v) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + (v[i] < 0 ? std::string("null") : std::to_string(v[i]));
        return out + "]";
    }

    void TimelineOf(const httplib::Request& req, httplib::Response& res) {
        Opened o;
        Recording* r = RecordingParam(req, res, &o);
        if (!r) return;
        TimelinePtr t;
        try {
            t = TimelineFor(*r, o);
        } catch (const Failure& f) {
            SendError(res, 422, f.message);
            return;
        }
        std::string trigger = "[";
        char num[40];
        for (size_t i = 0; i < t->fromTrigger.size(); ++i) {
            const double v = t->fromTrigger[i];
            if (std::isfinite(v)) snprintf(num, sizeof num, "%.9g", v);
            trigger += (i ? "," : "") + (std::isfinite(v) ? std::string(num) : std::string("null"));
        }
        trigger += "]";
        res.set_content("{\"generation\":" + std::to_string(o.generation) +
                            ",\"triggerPage\":" + (t->triggerPage < 0 ? std::string("null") : std::to_string(t->triggerPage)) +
                            ",\"elapsedUs\":" + JsonSeries(t->elapsedUs) + ",\"irigUs\":" + JsonSeries(t->irigUs) +
                            ",\"exposure\":" + JsonSeries(t->exposure) + ",\"fromTrigger\":" + trigger + "}",
                        "application/json");
    }

    // One page cache over every recording, bounded in bytes; least recently used pages go first.
    struct CacheEntry {
        const Recording* rec;
        int generation;
        int page;
        FramePtr frame;
    };

    FramePtr Cached(const Recording& r, int generation, int page) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (it->rec == &r && it->generation == generation && it->page == page) {
                cache_.splice(cache_.begin(), cache_, it);
                return it->frame;
            }
        return nullptr;
    }

    void Keep(const Recording& r, int generation, int page, const FramePtr& f) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        cache_.push_front({&r, generation, page, f});
        cacheBytes_ += f->Bytes();
        while (cacheBytes_ > kCacheBytes && cache_.size() > 1) {
            cacheBytes_ -= cache_.back().frame->Bytes();
            cache_.pop_back();
        }
    }

    // Forgets every page of `r` (null: of every recording).
    void DropCached(const Recording* r) {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        for (auto it = cache_.begin(); it != cache_.end();) {
            if (r && it->rec != r) {
                ++it;
                continue;
            }
            cacheBytes_ -= it->frame->Bytes();
            it = cache_.erase(it);
        }
    }

    // Page `page` of `r` as `o` describes it, from the cache or the library. Throws Failure.
    FramePtr Load(Recording& r, const Opened& o, int page) {
        if (FramePtr f = Cached(r, o.generation, page)) return f;
        std::lock_guard<std::mutex> readLock(r.readMutex);
        if (FramePtr f = Cached(r, o.generation, page)) return f;  // read by another thread meanwhile
        auto f = std::make_shared<Frame>();
        o.src->Read(page, &f->pixels, &f->record);
        if (o.src->layout().mosaic) {
            const _GFILE_INFO& info = o.src->info();
            f->colour.resize(static_cast<size_t>(info.width) * info.height * 3 * o.src->layout().sampleBytes);
            if (DemosaicGFilePage(&info, f->pixels.data(), f->colour.data()) != 0) f->colour.clear();
        }
        ReadTimes(f.get());
        Keep(r, o.generation, page, f);
        return f;
    }

    void Prefetch(Recording& r, const Opened& o, int page, int step) {
        std::lock_guard<std::mutex> lock(prefetchMutex_);
        prefetch_.clear();  // only the latest direction of travel matters
        for (int k = 1; k <= kPrefetch; ++k) {
            long long p = page + static_cast<long long>(step) * k;
            if (p < 0 || p >= o.src->pages()) break;
            prefetch_.push_back({&r, o, static_cast<int>(p)});
        }
        prefetchWake_.notify_one();
    }

    void PrefetchLoop() {
        for (;;) {
            PrefetchJob job;
            {
                std::unique_lock<std::mutex> lock(prefetchMutex_);
                prefetchWake_.wait(lock, [&] { return stopping_ || !prefetch_.empty(); });
                if (stopping_) return;
                job = prefetch_.front();
                prefetch_.pop_front();
            }
            try {
                Load(*job.rec, job.opened, job.page);
            } catch (...) {
                // The page request itself reports the failure.
            }
        }
    }

    // The page that parameters r and p name, read; null when the answer is an error.
    FramePtr PageParam(const httplib::Request& req, httplib::Response& res, Recording** rec, Opened* o,
                       long long* page) {
        Recording* r = *rec = RecordingParam(req, res, o);
        if (!r) return nullptr;
        if (!IntParam(req, "p", 0, o->src->pages() - 1, page)) {
            SendError(res, 400, "page out of range (0 to " + std::to_string(o->src->pages() - 1) + ")");
            return nullptr;
        }
        try {
            return Load(*r, *o, static_cast<int>(*page));
        } catch (const Failure& e) {
            SendError(res, 422, e.message);
            return nullptr;
        }
    }

    void Page(const httplib::Request& req, httplib::Response& res) {
        const std::string form = req.has_param("f") ? req.get_param_value("f") : "raw";
        if (form != "raw" && form != "jpg" && form != "png") {
            SendError(res, 400, "unknown form " + form + " (raw, jpg or png)");
            return;
        }
        Recording* r;
        Opened o;
        long long page, step = 1;
        FramePtr f = PageParam(req, res, &r, &o, &page);
        if (!f) return;
        if (req.has_param("ahead") && !IntParam(req, "ahead", -1000000, 1000000, &step)) step = 1;
        if (step != 0) Prefetch(*r, o, static_cast<int>(page), static_cast<int>(step));
        const Shown shown = ShownSamples(*o.src, *f, req.has_param("mosaic") && req.get_param_value("mosaic") == "raw");
        res.set_header("X-Page", std::to_string(page));
        res.set_header("X-Generation", std::to_string(o.generation));
        res.set_header("X-Channels", std::to_string(shown.layout.channels));
        if (f->hasTime) res.set_header("X-Elapsed-Us", std::to_string(f->elapsedUs));
        if (!f->irig.empty()) res.set_header("X-Irig", f->irig);
        if (form == "raw") {
            res.set_content(reinterpret_cast<const char*>(shown.samples->data()), shown.samples->size(),
                            "application/octet-stream");
        } else if (form == "jpg") {
            long long quality = 85;
            if (req.has_param("q") && !IntParam(req, "q", 1, 100, &quality)) quality = 85;
            res.set_content(EncodeJpeg(ToPicture(o.src->info(), shown.layout, o.src->palette(), *shown.samples),
                                       static_cast<int>(quality)),
                            "image/jpeg");
        } else {
            // Written as `kadrix extract` writes PNG: the stored samples at their
            // true values (demosaiced when shown so), the record with them.
            const bool debayer = o.src->layout().mosaic && shown.layout.channels == 3;
            std::string png;
            try {
                png = ExtractPng(r->path, static_cast<int>(page), debayer);
            } catch (const Failure& e) {
                SendError(res, 422, e.message);
                return;
            } catch (const Usage& e) {
                SendError(res, 422, e.message);
                return;
            }
            res.set_header("Content-Disposition", "attachment; filename=\"page" + std::to_string(page) + ".png\"");
            res.set_content(png, "image/png");
        }
    }

    static std::string ExtractPng(const std::string& path, int page, bool debayer) {
        const std::string dir = MakeTempDir(), out = dir + "/page.png";
        std::vector<std::string> words = {"extract", path, std::to_string(page), out};
        if (debayer) words.push_back("--debayer");
        std::string bytes;
        try {
            RunCommand(words);
            FILE* f = fopen(out.c_str(), "rb");
            if (!f) Fail(out + ": " + strerror(errno));
            char buffer[1 << 16];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
            fclose(f);
        } catch (...) {
            remove(out.c_str());
            rmdir(dir.c_str());
            throw;
        }
        remove(out.c_str());
        rmdir(dir.c_str());
        return bytes;
    }

    void RecordOf(const httplib::Request& req, httplib::Response& res) {
        Recording* r;
        Opened o;
        long long page;
        FramePtr f = PageParam(req, res, &r, &o, &page);
        if (!f) return;
        std::string out = "{\"page\":" + std::to_string(page) + ",\"present\":" +
                          (IsEmptyRecord(f->record) ? "false" : "true") + ",\"fields\":[";
        if (!IsEmptyRecord(f->record)) {
            std::vector<FieldValue> fields = DecodeRecord(f->record);
            for (size_t k = 0; k < fields.size(); ++k)
                out += std::string(k ? "," : "") + "[" + JsonString(fields[k].name) + "," +
                       JsonString(fields[k].text) + "]";
        }
        out += "]";
        if (f->hasTime) out += ",\"elapsedUs\":" + std::to_string(f->elapsedUs);
        if (!f->irig.empty()) out += ",\"irig\":" + JsonString(f->irig);
        out += "}";
        res.set_content(out, "application/json");
    }

    // What the page shows, as convert's options: the demosaic, the window of
    // deep samples (into 8 bits), the crop, the playback rate and overlays.
    // Each value is checked for its exact form, so nothing else reaches the
    // command line.
    bool ShownAs(const httplib::Request& req, const Recording& r, std::vector<std::string>* words, std::string* why) {
        auto param = [&](const char* name, const char* pattern, const char* what) -> std::string {
            if (!req.has_param(name)) return "";
            const std::string v = req.get_param_value(name);
            if (!std::regex_match(v, std::regex(pattern))) {
                *why = std::string(name) + " " + v + ": expected " + what;
                return "\x01";
            }
            return v;
        };
        if (req.has_param("debayer") && req.get_param_value("debayer") == "1") words->push_back("--debayer");
        const std::string window = param("window", "[0-9]{1,5}:[0-9]{1,5}", "LO:HI");
        const std::string crop = param("crop", "[0-9]{1,6},[0-9]{1,6},[0-9]{1,6},[0-9]{1,6}", "X,Y,W,H");
        const std::string fps = param("fps", "[0-9]{1,4}(\\.[0-9]{1,3})?", "a playback rate");
        const std::string overlay = param("overlay", "[a-z]+(,[a-z]+)*", "a list of overlays");
        const std::string at = param("at", "[a-z-]{1,20}", "a corner");
        for (const std::string* v : {&window, &crop, &fps, &overlay, &at})
            if (*v == "\x01") return false;
        if (!window.empty()) words->insert(words->end(), {"--depth", "8", "--window", window});
        if (!crop.empty()) words->insert(words->end(), {"--crop", crop});
        if (!fps.empty()) words->insert(words->end(), {"--fps", fps});
        if (!overlay.empty()) {
            words->insert(words->end(), {"--overlay", overlay});
            if (!at.empty()) words->insert(words->end(), {"--overlay-at", at});
            const double pxPerMm = PxPerMm(r);
            if (overlay.find("scale") != std::string::npos) {
                if (!(pxPerMm > 0)) {
                    *why = "a scale bar needs a calibration (two points, or --scale)";
                    return false;
                }
                char scale[64];
                snprintf(scale, sizeof scale, "%.6gpx/mm", pxPerMm);
                words->insert(words->end(), {"--scale", scale});
            }
        }
        return true;
    }

    // The files an export of pages first..last to `name` would write (the
    // sidecar of a container too); convert numbers them by the source page.
    std::vector<std::string> Targets(const std::string& name, int first, int last) {
        std::vector<std::string> files;
        // Throws Usage for a pattern it refuses; Export turns that into a 400.
        NamePattern pattern = ParsePattern(name);
        if (pattern.numbered) {
            // Numbers follow the source pages: exporting 5 to 7 gives the names for 5, 6 and 7,
            // not 0 to 2.
            for (int page = first; page <= last; ++page) files.push_back(exportDir_ + "/" + pattern.Name(page));
        } else {
            files.push_back(exportDir_ + "/" + name);
            if (!IsSingleImageType(GetGFileType(name.c_str()))) files.push_back(exportDir_ + "/" + name + ".extra.bin");
        }
        return files;
    }

    void Export(const httplib::Request& req, httplib::Response& res) {
        Opened o;
        Recording* r = RecordingParam(req, res, &o);
        if (!r) return;
        long long first, last;
        const long long lastPage = o.src->pages() - 1;
        if (!IntParam(req, "first", 0, lastPage, &first) || !IntParam(req, "last", first, lastPage, &last)) {
            SendError(res, 400, "the range must lie within pages 0 to " + std::to_string(lastPage) +
                                    ", its first page not after its last");
            return;
        }
        const std::string name = req.has_param("name") ? req.get_param_value("name") : "";
        if (!PlainName(name)) {
            SendError(res, 400, "the export name must be a plain file name (letters, digits, . _ - + %), "
                                "without a folder");
            return;
        }
        const int type = GetGFileType(name.c_str());
        if (type == 0) {
            SendError(res, 400, name + ": the name has no known extension");
            return;
        }
        const bool overwrite = req.has_param("overwrite") && req.get_param_value("overwrite") == "1";
        std::vector<std::string> shownAs;
        std::string refused;
        if (!ShownAs(req, *r, &shownAs, &refused)) {
            SendError(res, 400, refused);
            return;
        }
        std::vector<std::string> targets;
        try {
            targets = Targets(name, static_cast<int>(first), static_cast<int>(last));
        } catch (const Usage& u) {
            SendError(res, 400, u.message);
            return;
        }
        std::string existing;
        for (const std::string& t : targets) {
            struct stat st;
            if (lstat(t.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                SendError(res, 409, Basename(t) + " exists and is not a plain file; choose another name");
                return;
            }
            existing += (existing.empty() ? "" : ", ") + Basename(t);
        }
        if (!existing.empty() && !overwrite) {
            res.status = 409;
            res.set_content("{\"exists\":true,\"error\":" + JsonString("already there: " + existing) + "}",
                            "application/json");
            return;
        }
        std::lock_guard<std::mutex> lock(export_.mutex);
        if (export_.state == "running") {
            SendError(res, 409, "an export is still running");
            return;
        }
        if (export_.worker.joinable()) export_.worker.join();
        export_.state = "running";
        export_.done = 0;
        export_.total = static_cast<int>(last - first + 1);
        export_.message.clear();
        export_.output = exportDir_ + "/" + name;
        std::vector<std::string> words = {"convert", r->path, export_.output, "--pages",
                                          std::to_string(first) + ":" + std::to_string(last), "--quiet"};
        words.insert(words.end(), shownAs.begin(), shownAs.end());
        if (overwrite) words.push_back("--force");  // confirmed in the page
        export_.worker = std::thread([this, words] { RunExport(words); });
        res.status = 202;
        res.set_content("{\"started\":true,\"output\":" + JsonString(export_.output) + "}", "application/json");
    }

    void RunExport(const std::vector<std::string>& words) {
        std::function<void(int, int)> listener = [this](int done, int total) {
            std::lock_guard<std::mutex> lock(export_.mutex);
            export_.done = done;
            export_.total = total;
        };
        // The listener belongs to the calling thread, so it must be set here and not in the
        // request handler.
        ListenToProgress(&listener);
        std::string state = "done", message;
        try {
            RunCommand(words);
        } catch (const Failure& f) {
            state = "failed";
            message = f.message;
        } catch (const Usage& u) {
            state = "failed";
            message = u.message;
        } catch (const std::exception& e) {
            state = "failed";
            message = e.what();
        }
        // Taken back before `listener` goes out of scope, since only its address was handed over.
        ListenToProgress(nullptr);
        std::lock_guard<std::mutex> lock(export_.mutex);
        // State and message change under one lock, so a status request never sees "failed" without
        // its reason.
        export_.state = state;
        export_.message = message;
        // Progress reports need not have reached the last page, so a finished export is set to
        // full.
        if (state == "done") export_.done = export_.total;
    }

    void ExportStatus(httplib::Response& res) {
        // One lock for the whole answer keeps the state, the counts and the message consistent
        // with each other.
        std::lock_guard<std::mutex> lock(export_.mutex);
        res.set_content("{\"state\":" + JsonString(export_.state) + ",\"done\":" + std::to_string(export_.done) +
                            ",\"total\":" + std::to_string(export_.total) +
                            ",\"message\":" + JsonString(export_.message) +
                            ",\"output\":" + JsonString(export_.output) + "}",
                        "application/json");
    }

    ViewOptions options_;
    std::string token_;
    std::string exportDir_;
    int port_ = 0;
    std::vector<std::unique_ptr<Recording>> recordings_;
    ViewServer server_;
    std::mutex tracksMutex_;
    std::map<std::pair<const Recording*, int>, TrackState> tracks_;
    std::mutex cacheMutex_;
    std::list<CacheEntry> cache_;  // most recent first
    size_t cacheBytes_ = 0;
    struct PrefetchJob {
        Recording* rec = nullptr;
        Opened opened;
        int page = 0;
    };
    std::mutex prefetchMutex_;
    std::condition_variable prefetchWake_;
    std::deque<PrefetchJob> prefetch_;
    bool stopping_ = false;
    std::thread prefetcher_;
    ExportState export_;
};

}  // namespace

int ViewCommand(const ViewOptions& options) {
    // Ctrl-C ends the server through one thread that waits for it; every
    // other thread (made after this) keeps the signals blocked.
    sigset_t set;
    // New threads inherit the signal mask, so this has to come before the Viewer, whose threads
    // rely on it.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A browser that closes its connection early then causes a failed write instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    Viewer viewer(options);
    return viewer.Run();
}

}  // namespace cli
