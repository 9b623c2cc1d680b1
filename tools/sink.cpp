// Writing pages through the public interface: one file, or a numbered series.
#include "sink.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"
#include "files.h"
#include "format_table.h"
#include "recover.h"

namespace cli {

// --- Sink ---

Sink::Sink(const std::string& name, int pageCount) : name_(name), pageCount_(pageCount) {
    pattern_ = ParsePattern(name);
    std::string typed = pattern_.Name(0);
    type_ = GetGFileType(typed.c_str());
    if (type_ == 0) BadUsage(name + ": the name gives no known file type (an extension like .tif or .mrf)");
    CBaseFile* probe = nullptr;
    const int rc = OpenGFile(typed.c_str(), &probe);
    CloseGFile(probe);
    if (rc != 0) Fail(typed + ": " + FormatName(type_) + " is not supported by this library");
    // Container pages the workers can encode for the one writer.
    encodes_ = !pattern_.numbered && IsGFilePageEncodingSupported(type_) == 0;
    if (IsSingleImageType(type_) && pageCount > 1 && !pattern_.numbered)
        BadUsage(name + ": " + FormatName(type_) +
                 " holds one page per file: number the names (like out_%06d." + FormatName(type_) +
                 ") or choose one page with --pages");
    // Say why an output cannot be made before any work is done.
    size_t slash = typed.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : typed.substr(0, slash));
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) Fail(typed + ": cannot create: " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) Fail(typed + ": cannot create: " + dir + " is not a directory");
    if (access(dir.c_str(), W_OK | X_OK) != 0) Fail(typed + ": cannot create: " + strerror(errno));
}

Sink::~Sink() { CloseGFile(handle_); }

namespace {

// The TP2 writers take the frame's record, in the camera's byte order, from
// behind the pixels; its geometry is the file's header, so it must match.
std::vector<uint8_t> PixelsWithCameraRecord(const _GFILE_INFO& info, int type, int page,
                                            const std::vector<uint8_t>& pixels, const Record* record) {
    BORDER_DATA bd;
    if (record && !IsEmptyRecord(*record))
        memcpy(&bd, record->data(), sizeof bd);
    else
        SetPageBorder(&bd, &info, type, page, nullptr);
    bd.imageWidth = static_cast<uint16_t>(info.width);
    bd.imageHeight = static_cast<uint16_t>(info.height);
    bd.sensorType = info.bayer ? 1 : 2;
    if (!record || IsEmptyRecord(*record)) {
        bd.frameWidth = bd.imageWidth;
        bd.frameHeight = bd.imageHeight;
        bd.frameRate = static_cast<uint32_t>(info.frameRate);
        bd.bayerPattern = static_cast<uint8_t>((info.bayerPattern + 1) & 3);
    }
    ChangeBorderEndianess(&bd);
    std::vector<uint8_t> out(pixels);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&bd);
    out.insert(out.end(), raw, raw + sizeof bd);
    return out;
}

}  // namespace

// What the writer of page `index` is given: its descriptor, record and bytes.
struct Sink::Prepared {
    _GFILE_INFO desc{};
    Record rec;
    bool withRecord = false;
    std::vector<uint8_t> copy;
    unsigned char* data = nullptr;
};

void Sink::Prepare(int index, const _GFILE_INFO& info, const std::vector<uint8_t>* pixels, const Record* record,
                   Prepared* p) const {
    p->desc = info;
    p->desc.size = sizeof p->desc;
    p->withRecord = record && !IsEmptyRecord(*record);
    if (p->withRecord) {
        p->rec = *record;
        MarkCurrentSignature(&p->rec);
    }
    p->desc.hasBorderData = p->withRecord ? 1 : 0;
    if (!pixels) return;  // the page comes encoded
    const bool camera = FormatOf(type_).records == GFILE_RECORDS_IN_FRAME;
    p->data = const_cast<unsigned char*>(pixels->data());
    if (camera) {
        p->copy = PixelsWithCameraRecord(info, type_, index, *pixels, p->withRecord ? &p->rec : nullptr);
        p->data = p->copy.data();
    } else {
        // A writer that does not know the mosaic layout takes bitsPerPixel at
        // face value and reads up to three times the samples: give it that
        // many bytes, so that it cannot read past the page.
        CBaseFile* probe = nullptr;
        unsigned long long need = 0;
        if (OpenGFile(pattern_.Name(0).c_str(), &probe) == 0 && probe)
            need = probe->FrameSize(info.width, info.height, info.bitsPerPixel);
        CloseGFile(probe);
        if (need > pixels->size()) {
            p->copy.assign(static_cast<size_t>(need), 0);
            memcpy(p->copy.data(), pixels->data(), pixels->size());
            p->data = p->copy.data();
        }
    }
}

bool Sink::Encode(int index, const _GFILE_INFO& info, const std::vector<uint8_t>& pixels, const Record* record,
                  EncodedPage* encoded) const {
    if (!encodes_) return false;
    Prepared p;
    Prepare(index, info, &pixels, record, &p);
    GFILE_ENCODED_PAGE* page = encoded->get();
    const int rc = EncodeGFilePage(type_, &p.desc, p.data, &page);
    if (page != encoded->get()) encoded->reset(page);
    if (rc == GFILE_ERR_UNSUPPORTED) return false;  // not under these settings: the writer encodes it
    if (rc != 0) Fail(PathFor(index) + ": cannot encode page " + std::to_string(index) + ": " + ResultText(rc, type_));
    return true;
}

void Sink::Write(int index, const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
                 const Record* record, const GFILE_ENCODED_PAGE* encoded) {
    tagRGBQUAD pal[256];
    if (palette) memcpy(pal, palette, sizeof pal);
    Prepared p;
    Prepare(index, info, encoded ? nullptr : &pixels, record, &p);
    _GFILE_INFO& desc = p.desc;
    unsigned char* data = p.data;
    unsigned char* extra = p.withRecord ? p.rec.data() : nullptr;

    std::string path = PathFor(index);
    int rc;
    errno = 0;  // what the system says of a failed write
    if (pattern_.numbered) {
        Note(path, index);
        CBaseFile* h = nullptr;
        rc = OpenGFile(path.c_str(), &h);
        if (rc == 0) rc = WriteGFilePage(h, 0, 1, &desc, palette ? pal : nullptr, extra, data);
        CloseGFile(h);
    } else {
        if (!handle_) {
            Note(path, index);
            rc = OpenGFile(path.c_str(), &handle_);
            if (rc != 0) Fail(path + ": " + ResultText(rc, type_));
        }
        rc = encoded ? WriteGFileEncodedPage(handle_, index, pageCount_, &desc, palette ? pal : nullptr, extra, encoded)
                     : WriteGFilePage(handle_, index, pageCount_, &desc, palette ? pal : nullptr, extra, data);
    }
    if (rc != 0)
        Fail(path + ": cannot write page " + std::to_string(index) + ": " + ResultText(rc, type_) +
             (LibraryRefused() ? "" : WriteFailureReason(rc, errno)));
    {
        std::lock_guard<std::mutex> hold(filesLock_);
        ++written_;
    }
    // A one-page file that no reader finds was not written (no directory, no permission).
    if (pattern_.numbered && !FileExists(path)) Fail(path + ": cannot create or write" + SystemReason(errno));
}

void Sink::Finish(bool check) {
    errno = 0;
    int rc = CloseGFile(handle_);
    handle_ = nullptr;
    if (check && rc != 0 && !firstFile_.empty())
        Fail(firstFile_ + ": cannot finish the file: " + ResultText(rc, type_) + WriteFailureReason(rc, errno));
    if (check && !firstFile_.empty() && !FileExists(firstFile_) && PartsOf(firstFile_).empty())
        Fail(firstFile_ + ": cannot create or write");
}

std::vector<std::string> Sink::Files() const {
    std::lock_guard<std::mutex> hold(filesLock_);
    std::vector<std::string> all;
    for (const std::string& f : files_) {
        all.push_back(f);
        if (FileExists(f + ".extra.bin")) all.push_back(f + ".extra.bin");
        for (const std::string& part : PartsOf(f)) all.push_back(part);
    }
    return all;
}

// Records `path` as written by this sink, and which of its files were there before.
void Sink::Note(const std::string& path, int index) {
    std::vector<std::string> there;
    for (const std::string& name : {path, path + ".extra.bin"})
        if (FileExists(name)) there.push_back(name);
    std::lock_guard<std::mutex> hold(filesLock_);
    existed_.insert(existed_.end(), there.begin(), there.end());
    files_.push_back(path);
    if (index < firstIndex_) {
        firstIndex_ = index;
        firstFile_ = path;
    }
}

std::vector<std::string> Sink::CreatedFiles() const {
    std::vector<std::string> created;
    const std::vector<std::string> all = Files();
    std::lock_guard<std::mutex> hold(filesLock_);
    for (const std::string& f : all)
        if (std::find(existed_.begin(), existed_.end(), f) == existed_.end()) created.push_back(f);
    return created;
}

std::string Sink::PathFor(int index) const {
    if (index >= 0 && static_cast<size_t>(index) < numbers_.size()) return pattern_.Name(numbers_[static_cast<size_t>(index)]);
    return pattern_.Name(index);
}

std::vector<std::string> Sink::Targets() const {
    std::vector<std::string> out;
    for (int i = 0; i < (pattern_.numbered ? pageCount_ : 1); ++i) {
        out.push_back(PathFor(i));
        out.push_back(PathFor(i) + ".extra.bin");
    }
    return out;
}

std::string Sink::FirstFile() const {
    std::lock_guard<std::mutex> hold(filesLock_);
    return firstFile_.empty() ? PathFor(0) : firstFile_;
}

}  // namespace cli
