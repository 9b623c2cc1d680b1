// The formats as the library's code sees them: each format's source file
// ends with its descriptor (a FormatDescriptor named k<Name>Format), and
// formats.def lists the descriptors in their search order. Code that needs a
// fact about a format asks its descriptor, never compares type codes.
#ifndef KADRIX_CORE_REGISTRY_H
#define KADRIX_CORE_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "Kadrix.h"

namespace kadrix {

struct PageSurvey;

// The sample depths one colour form keeps: bit d - 1 set when pages of d bits
// per channel are written and read back as d bits (exactly, unless the
// descriptor says `lossless` false).
constexpr uint32_t Depth(unsigned bits) { return 1u << (bits - 1); }
constexpr uint32_t Depths(unsigned from, unsigned to) { return from > to ? 0u : Depth(from) | Depths(from + 1, to); }

// What the writer keeps, per colour form, in one convention.
struct FormKeeps {
    uint32_t grey = 0;       // colour format 0
    uint32_t palette = 0;    // colour format 1
    uint32_t rgb = 0;        // colour format 2, depth per channel
    uint32_t greyAlpha = 0;  // colour format 3
    uint32_t rgbAlpha = 0;   // colour format 4
    uint32_t mosaic = 0;     // raw colour-mosaic samples (`bayer` set), depth per sample
    uint32_t mosaicPhases = 0;  // bit p set when mosaic phase p is kept
    bool paletteColours = false;  // the colours of a palette page are stored, not only its indices

    // For the descriptors, which state only the forms they keep. A palette
    // page keeps what a grey one does: its indices are grey samples.
    constexpr FormKeeps& Grey(uint32_t depths) {
        grey = palette = depths;
        return *this;
    }
    constexpr FormKeeps& Rgb(uint32_t depths) {
        rgb = depths;
        return *this;
    }
    constexpr FormKeeps& Alpha(uint32_t depths) {
        greyAlpha = rgbAlpha = depths;
        return *this;
    }
    constexpr FormKeeps& Mosaic(uint32_t depths, uint32_t phases) {
        mosaic = depths;
        mosaicPhases = phases;
        return *this;
    }
    constexpr FormKeeps& PaletteColours() {
        paletteColours = true;
        return *this;
    }
};

// The facts a format has or has not (FormatDescriptor::With).
constexpr unsigned kMultiPage = 1u << 0;        // multiPage
constexpr unsigned kStackInStandard = 1u << 1;  // stackInStandard
constexpr unsigned kRateInHeader = 1u << 2;     // headerKeepsRate
constexpr unsigned kLossless = 1u << 3;         // lossless
constexpr unsigned kChecksKeptFile = 1u << 4;   // checksKeptFile
constexpr unsigned kPagesVary = 1u << 5;        // pagesVary

struct FormatDescriptor {
    int type;                  // GFILE_TYPE_*
    const char* ext;           // upper case, with the dot: ".TIF"
    const char* standardExts;  // space-separated, upper case with dots; standard convention only
    CBaseFile* (*create)(const char* path);  // null when the type has no class
    int supported;             // IsGFileTypeSupported's answer
    // The class and the answer in the standard convention, for types that
    // have a class there only (the video files); null: as `create`, `supported`.
    CBaseFile* (*standardCreate)(const char* path);
    int standardSupported;
    bool multiPage;            // one file holds every page
    bool stackInStandard;      // one page per file in the legacy convention, every page in the standard one
    unsigned writes;           // GFILE_WRITES_*
    int family;                // the type whose class reads it (GFILE_TYPE_TIF for MPT)
    int records[2];            // GFILE_RECORDS_* in the legacy and the standard convention
    bool headerKeepsRate;      // the file keeps the frame rate without a record
    bool lossless;             // pixel values are stored exactly
    FormKeeps keeps[2];        // legacy, standard
    int mosaicPhase;           // GFILE_PHASE_*: how the mosaic phase is coded
    int pageCount;             // GFILE_COUNT_*: what keeps the count of pages
    // The survey and repair of the count (both null without a count).
    int (*survey)(const char* path, PageSurvey* survey);
    int (*repair)(const char* path, const PageSurvey& survey);
    // Whether `n` first bytes of a file show this format; null for formats
    // whose files begin with raw pixels and are never claimed by content.
    bool (*sniff)(const uint8_t* bytes, size_t n);
    bool weakMagic;            // sniffed only after every distinctive magic
    const char* (*tagName)(int tag);  // what a tag of ReadGFileTag means, "" when nothing; may be null
    uint8_t recordFileFormat;  // BORDER_DATA.fileFormat of the frames stored in this type
    // Name of part `part` of a recording split over several files; null for
    // formats that keep a recording in one file.
    std::string (*partName)(const std::string& path, int part);
    // Where the pages lie when every page is stored as it is delivered at a
    // fixed stride (GetGFileFrameLayout); null when they never are.
    int (*frameLayout)(const char* path, GFILE_FRAME_LAYOUT* layout);
    // What the writer keeps beyond `writes` and `keeps` under the process's
    // settings now (H.264 asked for 10 bits takes deep pages); may be null.
    void (*settingsKeep)(unsigned* writes, FormKeeps* keeps);
    // Encodes a page apart from any file, into the bytes the writer stores
    // for it, so that other threads encode while one writes (EncodeGFilePage);
    // thread-safe. 0, or a result code. Null when only the writer encodes.
    int (*encodePage)(const _GFILE_INFO& info, const unsigned char* pixels, std::vector<uint8_t>* encoded);
    // Its handles read through a descriptor they keep and check the file on
    // each read themselves (CheckKeptFile), in place of the name's check.
    bool checksKeptFile;
    // The pages of one file may differ in size, depth, colour form and
    // palette (ReadGFilePageHeader describes each), and the writer keeps
    // such pages as they are.
    bool pagesVary;

    // A format's descriptor is Describe(...) and a chain of these, naming
    // only what is the format's own; what it leaves out is unset (null, zero,
    // false), as in every descriptor.
    constexpr FormatDescriptor& StandardExts(const char* list) {
        standardExts = list;
        return *this;
    }
    constexpr FormatDescriptor& Supported(int answer) {
        supported = answer;
        return *this;
    }
    constexpr FormatDescriptor& StandardClass(CBaseFile* (*make)(const char*), int answer) {
        standardCreate = make;
        standardSupported = answer;
        return *this;
    }
    constexpr FormatDescriptor& ReadBy(int familyType) {
        family = familyType;
        return *this;
    }
    constexpr FormatDescriptor& With(unsigned traits) {
        multiPage = multiPage || (traits & kMultiPage) != 0;
        stackInStandard = stackInStandard || (traits & kStackInStandard) != 0;
        headerKeepsRate = headerKeepsRate || (traits & kRateInHeader) != 0;
        lossless = lossless || (traits & kLossless) != 0;
        checksKeptFile = checksKeptFile || (traits & kChecksKeptFile) != 0;
        pagesVary = pagesVary || (traits & kPagesVary) != 0;
        return *this;
    }
    constexpr FormatDescriptor& Writes(unsigned kinds) {
        writes = kinds;
        return *this;
    }
    constexpr FormatDescriptor& Records(int legacy, int standard) {
        records[0] = legacy;
        records[1] = standard;
        return *this;
    }
    constexpr FormatDescriptor& Records(int both) { return Records(both, both); }
    constexpr FormatDescriptor& Keeps(const FormKeeps& legacy, const FormKeeps& standard) {
        keeps[0] = legacy;
        keeps[1] = standard;
        return *this;
    }
    constexpr FormatDescriptor& Keeps(const FormKeeps& both) { return Keeps(both, both); }
    constexpr FormatDescriptor& MosaicPhase(int coding) {
        mosaicPhase = coding;
        return *this;
    }
    constexpr FormatDescriptor& Count(int keeper, int (*surveyOf)(const char*, PageSurvey*),
                                      int (*repairOf)(const char*, const PageSurvey&)) {
        pageCount = keeper;
        survey = surveyOf;
        repair = repairOf;
        return *this;
    }
    // `weak`: the magic is short or common, tried after every distinctive one.
    constexpr FormatDescriptor& Sniff(bool (*test)(const uint8_t*, size_t), bool weak = false) {
        sniff = test;
        weakMagic = weak;
        return *this;
    }
    constexpr FormatDescriptor& Tags(const char* (*names)(int)) {
        tagName = names;
        return *this;
    }
    constexpr FormatDescriptor& RecordFileFormat(uint8_t code) {
        recordFileFormat = code;
        return *this;
    }
    constexpr FormatDescriptor& Parts(std::string (*nameOf)(const std::string&, int)) {
        partName = nameOf;
        return *this;
    }
    constexpr FormatDescriptor& FrameLayout(int (*layoutOf)(const char*, GFILE_FRAME_LAYOUT*)) {
        frameLayout = layoutOf;
        return *this;
    }
    constexpr FormatDescriptor& SettingsKeep(void (*widen)(unsigned*, FormKeeps*)) {
        settingsKeep = widen;
        return *this;
    }
    constexpr FormatDescriptor& EncodePage(int (*encode)(const _GFILE_INFO&, const unsigned char*,
                                                         std::vector<uint8_t>*)) {
        encodePage = encode;
        return *this;
    }
};

// The start of every descriptor: the type code, its extension in both
// conventions and the class that reads it (null for a type known by name
// only), which reads no other type's files.
constexpr FormatDescriptor Describe(int type, const char* ext, CBaseFile* (*create)(const char*)) {
    FormatDescriptor d{};
    d.type = type;
    d.ext = ext;
    d.standardExts = "";
    d.create = create;
    d.family = type;
    return d;
}

template <class T>
CBaseFile* Construct(const char* path) {
    return new (std::nothrow) T(path);
}

// Whether the first bytes start with `magic` at `at`.
inline bool HasMagic(const uint8_t* bytes, size_t n, const char* magic, size_t length, size_t at = 0) {
    if (n < at + length) return false;
    for (size_t i = 0; i < length; ++i)
        if (bytes[at + i] != static_cast<uint8_t>(magic[i])) return false;
    return true;
}

// Every format's descriptor, defined at the end of its source file.
#define KADRIX_FORMAT(name) extern const FormatDescriptor k##name##Format;
#define KADRIX_NAME_ONLY(name) KADRIX_FORMAT(name)
#define KADRIX_STANDARD_ONLY(name) KADRIX_FORMAT(name)
#include "core/formats.def"
#undef KADRIX_STANDARD_ONLY
#undef KADRIX_NAME_ONLY
#undef KADRIX_FORMAT

// The descriptors in their search order.
const FormatDescriptor* const* FormatRows(size_t* count);
// The descriptor of a type code, or null.
const FormatDescriptor* FindFormat(int type);
// Whether the type keeps all its pages in one file, in the calling thread's convention.
bool IsMultiPageType(int type);
bool MultiPageNow(const FormatDescriptor& format);
// Where the type keeps its per-frame records in the calling thread's
// convention (GFILE_RECORDS_NONE for an unknown type).
int RecordPlaceOf(int type);
// What the type's writer keeps in the calling thread's convention, under the
// process's settings now.
FormKeeps KeepsOf(const FormatDescriptor& format);
unsigned WritesOf(const FormatDescriptor& format);
// The class and the IsGFileTypeSupported answer of the type in the calling
// thread's convention.
CBaseFile* (*CreatorOf(const FormatDescriptor& format))(const char* path);
int SupportedOf(const FormatDescriptor& format);
// The extension a type is known by in the calling thread's convention
// (upper case with its dot), "" when it has none there.
const char* ExtensionOf(const FormatDescriptor& format);

}  // namespace kadrix

#endif
