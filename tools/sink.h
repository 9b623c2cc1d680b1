// Pages written to a file of the type its name gives, or to a numbered
// series of single-image files.
#ifndef KADRIX_TOOL_SINK_H
#define KADRIX_TOOL_SINK_H

#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kadrix.h"
#include "record.h"
#include "series.h"

namespace cli {

// Writes pages to a file of the type its name gives (or to a numbered series
// of single-image files). Every page must have the same descriptor. The
// pages of a numbered series may be written from several threads at once.
struct FreeEncodedPage {
    void operator()(GFILE_ENCODED_PAGE* page) const { FreeGFileEncodedPage(page); }
};
using EncodedPage = std::unique_ptr<GFILE_ENCODED_PAGE, FreeEncodedPage>;

class Sink {
public:
    Sink(const std::string& name, int pageCount);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int type() const { return type_; }
    bool numbered() const { return pattern_.numbered; }
    // Whether Encode takes the pages of this output (see there).
    bool encodes() const { return encodes_; }
    // The file that page `index` goes to: numbered by `numbers[index]` once
    // NumberBy was called, by `index` otherwise.
    std::string PathFor(int index) const;
    void NumberBy(const std::vector<int>& numbers) { numbers_ = numbers; }
    // The files that pages 0 .. pageCount-1 will create (sidecars included).
    std::vector<std::string> Targets() const;
    // Encodes page `index` for Write, in any thread, when the writer of this
    // output takes pages encoded apart; false (nothing done) when it does not.
    bool Encode(int index, const _GFILE_INFO& info, const std::vector<uint8_t>& pixels, const Record* record,
                EncodedPage* encoded) const;
    // Writes page `index` (0 .. pageCount-1); `record` may be null. With
    // `encoded` (made by Encode from the same page), `pixels` are not read.
    void Write(int index, const _GFILE_INFO& info, const tagRGBQUAD* palette, const std::vector<uint8_t>& pixels,
               const Record* record, const GFILE_ENCODED_PAGE* encoded = nullptr);
    // Ends the file; fails when it was not made (`check` false: only closes).
    void Finish(bool check = true);
    // The paths written so far (sidecars included), for sizes and cleanup.
    std::vector<std::string> Files() const;
    // The files of Files() that did not exist before this sink wrote them.
    std::vector<std::string> CreatedFiles() const;
    // The first file written (the one to read back).
    std::string FirstFile() const;

private:
    NamePattern pattern_;
    std::string name_;
    int type_ = 0;
    int pageCount_ = 0;
    int written_ = 0;
    std::vector<int> numbers_;
    CBaseFile* handle_ = nullptr;
    mutable std::mutex filesLock_;  // the lists below, for writes from several threads
    std::vector<std::string> files_;
    std::vector<std::string> existed_;  // names that were there before
    int firstIndex_ = INT_MAX;          // the lowest page written
    std::string firstFile_;
    bool encodes_ = false;
    void Note(const std::string& path, int index);
    struct Prepared;
    void Prepare(int index, const _GFILE_INFO& info, const std::vector<uint8_t>* pixels, const Record* record,
                 Prepared* p) const;
};

}  // namespace cli

#endif
