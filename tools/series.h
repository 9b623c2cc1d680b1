// Numbered file names (out_%06d.png) and the numbered series of single-image
// files that are read as one recording.
#ifndef KADRIX_TOOL_SERIES_H
#define KADRIX_TOOL_SERIES_H

#include <string>
#include <vector>

namespace cli {

// A numbered file name: the text before and after one %d conversion.
struct NamePattern {
    bool numbered = false;
    std::string head, tail;
    int width = 0;
    char pad = ' ';
    std::string Name(int n) const;
};
// Parses `text`; "out_%06d.png" is numbered, "out.png" is not. Wrong usage
// for any other conversion than one %d (with optional 0 and width) or %%.
NamePattern ParsePattern(const std::string& text);

// How a numbered series (shot_%06d.tif, or a quoted glob 'shot_*.tif') is
// found: from the lowest number there is, or from `start`; a missing number
// between the first and the last is an error unless `allowGaps`.
struct SeriesOptions {
    long long start = -1;
    bool allowGaps = false;
};

// The files of the series that `path` names, in numeric order, with their
// numbers; empty when `path` is a file of its own (or names no series).
struct SeriesFiles {
    std::vector<std::string> files;
    std::vector<long long> numbers;
};
SeriesFiles FindSeries(const std::string& path, const SeriesOptions& options);
// The files of an earlier series under `pattern` that a series written
// with `numbers` leaves, and that would read back as part of it: those
// between its first and last number that it does not write, and those that
// go on from its last number without a gap. Files below its first number
// stay out of it (a series written in parts, 0:99 then 100:199).
std::vector<std::string> SeriesLeftovers(const NamePattern& pattern, const std::vector<int>& numbers);
// "a to b (N files)", or up to three files by name, for people.
std::string FileRange(const std::vector<std::string>& files);
// The last file of a series when it cannot be read whole (a writer that
// stopped in the middle of it); "" when it reads, or the series has one file.
std::string PartialLastFile(const SeriesFiles& series, int type);
// "incomplete: the last file F is not whole", for info and notes.
std::string PartialText(const std::string& file);

}  // namespace cli

#endif
