// kadrix view: an HTTP server on the loopback interface that shows recordings
// in the browser. The page (tools/view/) is built into the tool; the server
// hands it pages as raw samples (exact), JPEG (fast, for playback) or PNG
// (lossless, to save), colour mosaics demosaiced by the library unless asked
// for raw, the records of pages, and runs exports through the
// same code as `kadrix convert`.
#include "view.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include <thread>

#include <httplib.h>
#include <jpeglib.h>
#include <png.h>

#include "cli.h"
#include "pipeline.h"
#include "view_pages.h"

namespace cli {

namespace {


// Shared out evenly among the recordings when the viewer is made; the share then becomes a page
// count for each.
constexpr size_t kCacheBytes = 512u << 20;     // decoded pages kept, over all recordings
constexpr size_t kMaxFrameBytes = 256u << 20;  // a page larger than this is refused
constexpr int kPrefetch = 3;                   // pages read ahead in the direction of travel

// Filled by one thread and then shared as const. A response can go on using a frame that the cache
// has dropped meanwhile, because its pointer keeps the frame alive.
struct Frame {
    std::vector<uint8_t> pixels;
    // Empty for pages that are no mosaic, and also when demosaicing failed; the stored samples are
    // shown then.
    std::vector<uint8_t> colour;  // a mosaic page demosaiced by the library (blue, green, red)
    Record record;
    bool hasTime = false;
    // Means something only when hasTime is set, since 0 is also a valid time.
    long long elapsedUs = 0;  // elapsed recording time of the record
    std::string irig;         // IRIG time, when the record holds one
};
using FramePtr = std::shared_ptr<const Frame>;

// Either `src` is set or `error` says why not. Where both locks are needed, readMutex is taken
// before cacheMutex; the reverse order could deadlock with Load.
struct Recording {
    std::string path;
    std::string error;  // why it cannot be shown; empty when it can
    std::unique_ptr<Source> src;
    std::mutex readMutex;  // a Source serves one thread at a time
    // Separate from readMutex so that a page already in the cache is served while another one is
    // being read.
    std::mutex cacheMutex;
    std::list<std::pair<int, FramePtr>> cache;  // most recent first
    // Counted in pages, not bytes; set from the page size once the recording is open.
    size_t capacity = 4;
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

// libpng calls this for each piece of output; the io pointer is the string given to
// png_set_write_fn.
void PngAppend(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Rows of PNG samples (RGB or grey, 8 or 16 bits big-endian) with their size.
struct PngImage {
    // `bits` is the size of a stored sample, `depth` how many of its bits carry data: 12-bit
    // samples have bits 16 and depth 12.
    int width = 0, height = 0, bits = 8, channels = 1, depth = 8;
    std::vector<uint8_t> rows;
};

// Expects `rows` to hold height rows without padding, in the channel order and byte order of PNG.
std::string WritePng(const PngImage& img) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        Fail("cannot encode the page as PNG");
    }
    // Must be set before the calls below, since libpng jumps here on an error. `out` is declared
    // earlier, so it is still destroyed properly when Failure is thrown.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        Fail("cannot encode the page as PNG");
    }
    png_set_write_fn(png, &out, PngAppend, nullptr);
    // The lowest compression level: larger files but quick answers, with the samples still exact.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), img.bits,
                 img.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Records the real depth in an sBIT chunk. libpng uses the fields that fit the colour type, so
    // setting all four serves grey and RGB alike.
    if (img.bits == 16 && img.depth < 16) {
        png_color_8 sig{};
        sig.gray = sig.red = sig.green = sig.blue = static_cast<png_byte>(img.depth);
        png_set_sBIT(png, info, &sig);
    }
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(img.width) * img.channels * (img.bits / 8);
    for (int y = 0; y < img.height; ++y)
        png_write_row(png, const_cast<png_bytep>(img.rows.data() + static_cast<size_t>(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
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

// A lossless PNG of the samples sent: grey or RGB, 8 or 16 bits (palettes
// resolved to their colours).
std::string EncodePng(const Source& src, const Shown& shown) {
    // Width and height come from the source, while channels and sample size come from `shown`,
    // which can differ from the stored layout after demosaicing.
    const Layout& l = shown.layout;
    PngImage img;
    img.width = static_cast<int>(src.info().width);
    img.height = static_cast<int>(src.info().height);
    img.bits = l.sampleBytes == 2 ? 16 : 8;
    img.depth = l.depth;
    const size_t n = static_cast<size_t>(img.width) * img.height;
    // Eight-bit pages share ToPicture with the JPEG form, so both resolve palettes the same way;
    // only the colour order is changed afterwards.
    if (img.bits == 8) {
        Picture eight = ToPicture(src.info(), l, src.palette(), *shown.samples);
        img.channels = eight.channels;
        img.rows = std::move(eight.pixels);
        if (img.channels == 3)
            for (size_t i = 0; i < n; ++i) std::swap(img.rows[i * 3], img.rows[i * 3 + 2]);  // BGR to RGB
        return WritePng(img);
    }
    // A fourth channel is not written, but `stride` still counts it so that each pixel starts in
    // the right place.
    img.channels = l.channels >= 3 ? 3 : 1;
    img.rows.resize(n * img.channels * 2);
    const size_t stride = static_cast<size_t>(l.channels) * 2;
    static const int rgbOrder[3] = {2, 1, 0};  // stored blue, green, red
    uint8_t* q = img.rows.data();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = shown.samples->data() + i * stride;
        for (int c = 0; c < img.channels; ++c) {
            uint16_t v;
            // For colour, c = 0 takes the third stored sample (red, at byte 4) and c = 2 the first
            // (blue). Values are not scaled: a full 12-bit sample stays 4095.
            memcpy(&v, p + (img.channels == 3 ? rgbOrder[c] : 0) * 2, 2);
            *q++ = static_cast<uint8_t>(v >> 8);  // PNG samples are big-endian
            *q++ = static_cast<uint8_t>(v);
        }
    }
    return WritePng(img);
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

// Opens the recordings, then serves them from Run until a signal comes. Requests run on the pool's
// threads, one thread reads ahead and at most one runs an export. The list of recordings does not
// change after construction, so it is read without a lock; the caches, the read-ahead queue and
// the export state each have a mutex.
class Viewer {
public:
    Viewer(const ViewOptions& options) : options_(options), token_(RandomToken()) {
        // Two recordings get 256 MiB each; with pages of 8 MiB that makes 32 pages. The max keeps
        // an empty list from dividing by zero.
        size_t perRecording = kCacheBytes / std::max<size_t>(1, options.recordings.size());
        for (const std::string& path : options.recordings) {
            auto r = std::make_unique<Recording>();
            r->path = path;
            try {
                r->src = std::make_unique<Source>(path);
                if (r->src->layout().frameBytes > kMaxFrameBytes)
                    Fail(path + ": pages of " + std::to_string(r->src->layout().frameBytes) +
                         " bytes are too large to show");
                // Kept between 4 and 64 pages: large pages still leave room for some reading
                // ahead, and small ones do not make the linear search in Cached long.
                r->capacity = std::max<size_t>(4, std::min<size_t>(64, perRecording / r->src->layout().frameBytes));
            } catch (const Failure& f) {
                // A recording that cannot be shown keeps its place in the list with its reason, so
                // the others still open and the ids stay equal to the positions.
                r->src.reset();
                r->error = f.message;
            } catch (const std::bad_alloc&) {
                r->src.reset();
                r->error = path + ": out of memory";
            }
            recordings_.push_back(std::move(r));
        }
        // Without a folder of its own the export goes beside the first recording; at(0) throws if
        // there is none.
        exportDir_ = options.exportDir.empty() ? Dirname(options.recordings.at(0)) : options.exportDir;
        char real[PATH_MAX];
        // Gives an absolute path with links resolved, and fails if the folder does not exist.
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
        // Port 0 lets the system choose. Either way a failure to bind ends up as a value that the
        // check below refuses.
        int port = options_.port == 0 ? server_.bind_to_any_port("127.0.0.1")
                                      : (server_.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1);
        if (port <= 0)
            Fail("cannot listen on 127.0.0.1" + (options_.port ? ":" + std::to_string(options_.port) : std::string()));
        // Must be known before the first request is served, because Allowed compares the Host
        // header with it.
        port_ = port;
        prefetcher_ = std::thread([this] { PrefetchLoop(); });
        printf("http://127.0.0.1:%d/?t=%s\n", port_, token_.c_str());
        for (const auto& r : recordings_)
            if (!r->error.empty()) fprintf(stderr, "kadrix: %s\n", r->error.c_str());
        // Output to a pipe is buffered; without this a program waiting for the address would not
        // see it while the server runs.
        fflush(stdout);
        // The signals are blocked in every thread, so they stay pending until sigwait takes one.
        // This is ordinary thread code and not a signal handler, so it may call stop().
        std::thread stopper([this] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigaddset(&set, SIGTERM);
            int sig = 0;
            sigwait(&set, &sig);
            server_.stop();
        });
        stopper.detach();
        // Blocks until stop() is called and the connections have ended.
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

    // On null the error response has already been filled in, and the caller just returns.
    Recording* RecordingParam(const httplib::Request& req, httplib::Response& res) {
        long long id;
        // With no recordings the upper bound is -1, so every id is refused.
        if (!IntParam(req, "r", 0, static_cast<long long>(recordings_.size()) - 1, &id)) {
            SendError(res, 400, "no such recording");
            return nullptr;
        }
        Recording* r = recordings_[static_cast<size_t>(id)].get();
        if (!r->src) {
            SendError(res, 422, r->error);
            return nullptr;
        }
        return r;
    }

    bool Allowed(const httplib::Request& req) const {
        // The Host header must name this server: pages of other sites that
        // resolve their own name to 127.0.0.1 get nothing.
        const std::string host = req.get_header_value("Host");
        const std::string port = ":" + std::to_string(port_);
        if (host != "127.0.0.1" + port && host != "localhost" + port) return false;
        // The first page load carries the token in its URL; requests without `t` can give it in a
        // header.
        std::string given = req.has_param("t") ? req.get_param_value("t") : req.get_header_value("X-Kadrix-Token");
        return SameSecret(given, token_);
    }

    void Routes() {
        // httplib owns the returned pool and deletes it. Eight connections are served at a time
        // and up to 64 wait.
        server_.new_task_queue = [] { return new BoundedPool(8, 64); };
        // No SO_REUSEPORT (which the library would set): a second server on
        // the same port would share its requests, token and all.
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server_.set_payload_max_length(64 * 1024);
        server_.set_read_timeout(10, 0);
        server_.set_write_timeout(10, 0);
        // Many requests may share one connection, so playback need not connect anew for every few
        // pages.
        server_.set_keep_alive_max_count(100000);
        // Idle connections are dropped soon: stopping the server waits for them.
        server_.set_keep_alive_timeout(2);
        // Runs before routing, so the token check covers every address, the page files included,
        // and a new route needs no check of its own.
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            // The token is part of page addresses; this keeps the browser from passing it on in a
            // Referer header.
            res.set_header("Referrer-Policy", "no-referrer");
            if (!Allowed(req)) {
                res.status = 403;
                res.set_content("forbidden\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // Catches what the handlers let through and answers with status 500 in the same JSON form
        // as other errors.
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
            // Built once here and captured by value below, since the handler outlives this loop.
            std::string body(reinterpret_cast<const char*>(file.data), file.size);
            // The page names its scripts and styles with the token, so that they load too.
            for (size_t at; (at = body.find("@TOKEN@")) != std::string::npos;) body.replace(at, 7, token_);
            const std::string type = file.type;
            server_.Get(route, [body, type](const httplib::Request&, httplib::Response& res) {
                // Scripts and styles load only from this server, and inline ones do not run, so
                // the page must keep them in files.
                res.set_header("Content-Security-Policy",
                               "default-src 'self'; img-src 'self' blob: data:; connect-src 'self'; "
                               "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
                res.set_content(body, type);
            });
        }
        server_.Get("/api/recordings", [this](const httplib::Request&, httplib::Response& res) { List(res); });
        server_.Get("/api/frame", [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
        server_.Get("/api/record", [this](const httplib::Request& req, httplib::Response& res) { RecordOf(req, res); });
        server_.Post("/api/export", [this](const httplib::Request& req, httplib::Response& res) { Export(req, res); });
        server_.Get("/api/export", [this](const httplib::Request&, httplib::Response& res) { ExportStatus(res); });
    }

    void List(httplib::Response& res) {
        std::string out = "{\"exportDir\":" + JsonString(exportDir_) + ",\"recordings\":[";
        for (size_t i = 0; i < recordings_.size(); ++i) {
            Recording& r = *recordings_[i];
            out += i ? "," : "";
            out += "{\"id\":" + std::to_string(i) + ",\"name\":" + JsonString(Basename(r.path));
            if (!r.src) {
                // Such an entry has only id, name and error; the page must not expect a size or a
                // page count.
                out += ",\"error\":" + JsonString(r.error) + "}";
                continue;
            }
            const _GFILE_INFO& info = r.src->info();
            const Layout& l = r.src->layout();
            out += ",\"format\":" + JsonString(FormatName(r.src->type())) + ",\"width\":" + std::to_string(info.width) +
                   ",\"height\":" + std::to_string(info.height) + ",\"pages\":" + std::to_string(r.src->pages()) +
                   ",\"frameRate\":" + JsonNumber(info.frameRate) + ",\"channels\":" + std::to_string(l.channels) +
                   ",\"sampleBytes\":" + std::to_string(l.sampleBytes) + ",\"depth\":" + std::to_string(l.depth) +
                   ",\"mosaic\":" + (l.mosaic ? "true" : "false") +
                   ",\"mosaicPhase\":" + std::to_string(info.bayerPattern) + ",\"kind\":" + JsonString(KindText(info));
            // Sent as 1536 hex digits, six for each of the 256 entries in the order red, green,
            // blue, so that raw 8-bit samples can be coloured in the browser.
            if (l.palette && l.sampleBytes == 1) {
                std::string pal;
                char hex[8];
                for (int k = 0; k < 256; ++k) {
                    const tagRGBQUAD& q = r.src->palette()[k];
                    snprintf(hex, sizeof hex, "%02x%02x%02x", q.rgbRed, q.rgbGreen, q.rgbBlue);
                    pal += hex;
                }
                out += ",\"palette\":\"" + pal + "\"";
            }
            // The first page's time stamp, for locking recordings by time.
            try {
                FramePtr f = Load(r, 0);
                if (f->hasTime) out += ",\"firstElapsedUs\":" + std::to_string(f->elapsedUs);
            } catch (const Failure& f) {
                // Differs from `error`: the recording stays open and its other pages can still be
                // asked for.
                out += ",\"pageError\":" + JsonString(f.message);
            }
            out += "}";
        }
        out += "]}";
        res.set_content(out, "application/json");
    }

    FramePtr Cached(Recording& r, int page) {
        std::lock_guard<std::mutex> lock(r.cacheMutex);
        for (auto it = r.cache.begin(); it != r.cache.end(); ++it)
            if (it->first == page) {
                // splice relinks the entry without copying it, so `it` stays valid. The move keeps
                // pages in use away from the end, where Load drops them.
                r.cache.splice(r.cache.begin(), r.cache, it);
                return it->second;
            }
        return nullptr;
    }

    // Page `page` of `r`, from the cache or the library. Throws Failure.
    FramePtr Load(Recording& r, int page) {
        // A page in the cache is returned without waiting for a read in progress.
        if (FramePtr f = Cached(r, page)) return f;
        std::lock_guard<std::mutex> readLock(r.readMutex);
        if (FramePtr f = Cached(r, page)) return f;  // read by another thread meanwhile
        // Filled outside the cache: if the read throws, nothing half-made is left for other
        // threads to find.
        auto f = std::make_shared<Frame>();
        r.src->Read(page, &f->pixels, &f->record);
        if (r.src->layout().mosaic) {
            const _GFILE_INFO& info = r.src->info();
            // Three samples for each pixel at the stored sample size: a 1000 x 800 page of 8-bit
            // samples takes 2,400,000 bytes.
            f->colour.resize(static_cast<size_t>(info.width) * info.height * 3 * r.src->layout().sampleBytes);
            if (DemosaicGFilePage(&info, f->pixels.data(), f->colour.data()) != 0) f->colour.clear();
        }
        ReadTimes(f.get());
        // readMutex is still held, so no other thread can have added this page since the second
        // look and the cache gets no duplicate.
        std::lock_guard<std::mutex> lock(r.cacheMutex);
        r.cache.emplace_front(page, f);
        while (r.cache.size() > r.capacity) r.cache.pop_back();
        return f;
    }

    // `step` is the signed distance between pages: page 10 with step 2 queues 12, 14 and 16; page
    // 1 with step -1 queues only 0.
    void Prefetch(Recording& r, int page, int step) {
        std::lock_guard<std::mutex> lock(prefetchMutex_);
        prefetch_.clear();  // only the latest direction of travel matters
        for (int k = 1; k <= kPrefetch; ++k) {
            // Worked out in 64 bits, so a large step near the end cannot wrap back into the valid
            // range.
            long long p = page + static_cast<long long>(step) * k;
            if (p < 0 || p >= r.src->pages()) break;
            prefetch_.push_back({&r, static_cast<int>(p)});
        }
        prefetchWake_.notify_one();
    }

    void PrefetchLoop() {
        for (;;) {
            std::pair<Recording*, int> job;
            {
                std::unique_lock<std::mutex> lock(prefetchMutex_);
                prefetchWake_.wait(lock, [&] { return stopping_ || !prefetch_.empty(); });
                // Pages still queued are dropped, since nobody will ask for them.
                if (stopping_) return;
                job = prefetch_.front();
                prefetch_.pop_front();
            }
            try {
                // Called without prefetchMutex_, so a request can replace the queue during a slow
                // read. The result is ignored; what counts is that Load leaves it in the cache.
                Load(*job.first, job.second);
            } catch (...) {
                // The page request itself reports the failure.
            }
        }
    }

    // The page that parameters r and p name, read; null when the answer is an error.
    FramePtr PageParam(const httplib::Request& req, httplib::Response& res, Recording** rec, long long* page) {
        Recording* r = *rec = RecordingParam(req, res);
        if (!r) return nullptr;
        if (!IntParam(req, "p", 0, r->src->pages() - 1, page)) {
            SendError(res, 400, "page out of range (0 to " + std::to_string(r->src->pages() - 1) + ")");
            return nullptr;
        }
        try {
            // A page that cannot be read gives 422 with the library's reason; other exceptions go
            // on to the server's exception handler.
            return Load(*r, static_cast<int>(*page));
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
        long long page, step = 1;
        FramePtr f = PageParam(req, res, &r, &page);
        if (!f) return;
        // An unusable value counts as one page forward. The reset matters because IntParam leaves
        // an out-of-range number in `step`.
        if (req.has_param("ahead") && !IntParam(req, "ahead", -1000000, 1000000, &step)) step = 1;
        // Done before encoding, so the next pages are read while this one is compressed. A step of
        // 0 turns reading ahead off.
        if (step != 0) Prefetch(*r, static_cast<int>(page), static_cast<int>(step));
        // Refers to samples inside *f, which stays alive to the end of this function even if the
        // cache drops it.
        const Shown shown = ShownSamples(*r->src, *f, req.has_param("mosaic") && req.get_param_value("mosaic") == "raw");
        // Raw samples have no header of their own, so the page number, channels and times travel
        // in HTTP headers, whatever the form.
        res.set_header("X-Page", std::to_string(page));
        res.set_header("X-Channels", std::to_string(shown.layout.channels));
        if (f->hasTime) res.set_header("X-Elapsed-Us", std::to_string(f->elapsedUs));
        if (!f->irig.empty()) res.set_header("X-Irig", f->irig);
        if (form == "raw") {
            res.set_content(reinterpret_cast<const char*>(shown.samples->data()), shown.samples->size(),
                            "application/octet-stream");
        } else if (form == "jpg") {
            long long quality = 85;
            if (req.has_param("q") && !IntParam(req, "q", 1, 100, &quality)) quality = 85;
            res.set_content(EncodeJpeg(ToPicture(r->src->info(), shown.layout, r->src->palette(), *shown.samples),
                                       static_cast<int>(quality)),
                            "image/jpeg");
        } else {
            // Makes the browser save the picture instead of showing it.
            res.set_header("Content-Disposition", "attachment; filename=\"page" + std::to_string(page) + ".png\"");
            res.set_content(EncodePng(*r->src, shown), "image/png");
        }
    }

    void RecordOf(const httplib::Request& req, httplib::Response& res) {
        Recording* r;
        long long page;
        FramePtr f = PageParam(req, res, &r, &page);
        if (!f) return;
        // A page without a record is no error: the answer says present false and has an empty
        // field list.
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

    // Checks everything that can be checked first, then starts the export on its own thread and
    // answers 202 at once; the page follows it through ExportStatus.
    void Export(const httplib::Request& req, httplib::Response& res) {
        Recording* r = RecordingParam(req, res);
        if (!r) return;
        long long first, last;
        const long long lastPage = r->src->pages() - 1;
        // `first` is read before it serves as the lower limit of `last`, so a reversed range is
        // refused.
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
            // lstat does not follow links, so a symbolic link counts as no plain file and is
            // refused even when overwriting was confirmed.
            if (lstat(t.c_str(), &st) != 0) continue;
            if (!S_ISREG(st.st_mode)) {
                SendError(res, 409, Basename(t) + " exists and is not a plain file; choose another name");
                return;
            }
            existing += (existing.empty() ? "" : ", ") + Basename(t);
        }
        if (!existing.empty() && !overwrite) {
            res.status = 409;
            // The `exists` mark sets this apart from other 409 answers: the page can ask the user
            // and send the request again with overwrite=1.
            res.set_content("{\"exists\":true,\"error\":" + JsonString("already there: " + existing) + "}",
                            "application/json");
            return;
        }
        // Held from the check of the state until the thread is started, so two requests at once
        // cannot both begin an export.
        std::lock_guard<std::mutex> lock(export_.mutex);
        if (export_.state == "running") {
            SendError(res, 409, "an export is still running");
            return;
        }
        // An earlier export has ended but its thread is still joinable, and assigning over it
        // would end the process. Joining under the lock cannot deadlock: the state leaves
        // "running" in that thread's last locked step.
        if (export_.worker.joinable()) export_.worker.join();
        export_.state = "running";
        export_.done = 0;
        // Both ends count: pages 10 to 19 make 10.
        export_.total = static_cast<int>(last - first + 1);
        export_.message.clear();
        // The folder is absolute, so the word given to convert starts with a slash and a name with
        // a leading dash is not taken for an option.
        export_.output = exportDir_ + "/" + name;
        std::vector<std::string> words = {"convert", r->path, export_.output, "--pages",
                                          std::to_string(first) + ":" + std::to_string(last), "--quiet"};
        if (overwrite) words.push_back("--force");  // confirmed in the page
        // `words` is copied into the thread, because this handler returns long before the export
        // ends.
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
    // Held by pointer because a Recording contains mutexes and cannot be moved, and because
    // prefetch_ keeps plain pointers to the entries.
    std::vector<std::unique_ptr<Recording>> recordings_;
    httplib::Server server_;
    std::mutex prefetchMutex_;
    std::condition_variable prefetchWake_;
    // Guarded by prefetchMutex_, as is stopping_.
    std::deque<std::pair<Recording*, int>> prefetch_;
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
