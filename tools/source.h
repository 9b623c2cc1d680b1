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
    const _GFILE_INFO& info() const { return info_; }
    const _GFILE_INFO& storedInfo() const { return stored_; }
    const tagRGBQUAD* palette() const { return palette_; }
    int pages() const { return pages_; }
    const Layout& layout() const { return layout_; }

    // Reads `page` into `pixels` (resized to the frame) and its record into
    // `record` (all zero when the file holds none for this page).
    void Read(int page, std::vector<uint8_t>* pixels, Record* record);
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
    // The part files of a recording split into parts, empty for others.
    const std::vector<std::string>& parts() const { return parts_; }
    // The last file of a series that was left out as not whole, or "".
    const std::string& partialFile() const { return partial_; }
    // The frame rate: the header's, or the first record's when the header keeps none.
    float frameRate() const { return info_.frameRate; }

private:
    void Init(const SeriesOptions& options);
    void Open(const std::string& file);
    int Resolve(const std::string& file);
    std::string path_;
    SeriesFiles series_;
    std::string partial_;
    std::vector<std::string> parts_;
    std::string openFile_;
    int type_ = 0;
    _GFILE_INFO info_{}, stored_{};
    tagRGBQUAD palette_[256]{};
    int pages_ = 0;
    std::vector<uint8_t> packed_;
    Layout layout_;
    CBaseFile* handle_ = nullptr;
};

// The files a recording is read from (the series' files, or the file and its sidecar).
std::vector<std::string> InputFiles(const Source& src);

}  // namespace cli

#endif
