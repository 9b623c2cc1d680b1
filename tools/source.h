// An open recording read page by page: a file, a split recording or a
// numbered series of single-image files, whatever its name says of it.
#ifndef KADRIX_TOOL_SOURCE_H
#define KADRIX_TOOL_SOURCE_H

#include <cstdint>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "layout.h"
#include "record.h"
#include "series.h"

namespace cli {

// The layout of one page: as the tool hands it on (1-, 2- and 4-bit pages as
// 8-bit palette pages), as the file describes it, and its palette.
struct PageForm {
    _GFILE_INFO info{}, stored{};
    tagRGBQUAD palette[256]{};
    Layout layout;
};
// The same layout and, for palette pages, the same colours.
bool SameLayout(const PageForm& a, const PageForm& b);
// "64 x 48, 8-bit grey"
std::string LayoutText(const PageForm& form);

// An open recording, read page by page.
class Source {
public:
    explicit Source(const std::string& path, const SeriesOptions& series = SeriesOptions());
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    const std::string& path() const { return path_; }
    int type() const { return type_; }
    // The pages as the tool hands them on (1-, 2- and 4-bit pages as 8-bit
    // palette pages), and as the file describes them.
    // Page 0's layout; pages of a file whose pages vary may have others.
    const _GFILE_INFO& info() const { return first_.info; }
    const _GFILE_INFO& storedInfo() const { return first_.stored; }
    const tagRGBQUAD* palette() const { return first_.palette; }
    int pages() const { return pages_; }
    const Layout& layout() const { return first_.layout; }
    const PageForm& firstForm() const { return first_; }
    // Whether pages may differ from page 0 in layout (a multi-page TIFF).
    bool pagesVary() const { return varies_; }
    // The layout of `page`; valid until the next call.
    const PageForm& FormOf(int page);

    // Reads `page` into `pixels` (resized to the frame) and its record into
    // `record` (all zero when the file holds none for this page). With
    // `form`, the page comes in its own layout, which *form describes;
    // without, a page whose layout is not page 0's fails in words.
    void Read(int page, std::vector<uint8_t>* pixels, Record* record, const PageForm** form = nullptr);
    // Reads only the record of `page` where the format keeps records apart
    // from the pixels (a sidecar), the whole page elsewhere.
    void ReadRecord(int page, Record* record);
    // Fails with "page N is beyond the last page (M)" unless 0 <= page < pages.
    void CheckPage(int page) const;
    // The handle of the file last read (page 0 after construction).
    CBaseFile* handle() { return handle_; }
    // The file that holds `page`: the path, or a file of a numbered series.
    std::string FileOf(int page) const;
    // Tag `tag` of the file that holds `page`, read as the source's type.
    int ReadTag(int page, int tag, int* value) const;

    bool series() const { return !series_.files.empty(); }
    // The pages the file's count (or a TIFF's directories) says and the
    // whole pages it holds, as CheckGFilePages found them when the file was
    // first opened in this process at its present size; false when it keeps
    // no count, or the recording is a series or split into parts.
    bool Survey(int* counted, int* whole) const;
    // The part files of a recording split into parts, empty for others.
    const std::vector<std::string>& parts() const { return parts_; }
    // The last file of a series that was left out as not whole, or "".
    const std::string& partialFile() const { return partial_; }
    // The frame rate: the header's, or the first record's when the header keeps none.
    float frameRate() const { return first_.info.frameRate; }

private:
    void Init(const SeriesOptions& options);
    void Open(const std::string& file);
    static void HandOn(PageForm* form, const std::string& file);
    int Resolve(const std::string& file);
    std::string path_;
    SeriesFiles series_;
    std::string partial_;
    std::vector<std::string> parts_;
    std::string openFile_;
    int type_ = 0;
    PageForm first_;
    PageForm page_;      // of page `pageForm_`, when the pages vary
    int pageForm_ = -1;
    bool varies_ = false;
    int pages_ = 0;
    std::vector<uint8_t> packed_;
    CBaseFile* handle_ = nullptr;
};

// The files a recording is read from (the series' files, or the file and its sidecar).
std::vector<std::string> InputFiles(const Source& src);

}  // namespace cli

#endif
