// Numbered names, and the numbered series of files read as one recording.
#include "series.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include "Kadrix.h"
#include "errors.h"
#include "files.h"
#include "layout.h"

namespace cli {

// --- series ---

namespace {

bool HasGlob(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// "10, 12 to 15 and 3 more" for people.
std::string NumberList(const std::vector<long long>& missing) {
    std::string out;
    size_t shown = 0, i = 0;
    while (i < missing.size() && shown < 8) {
        size_t j = i;
        while (j + 1 < missing.size() && missing[j + 1] == missing[j] + 1) ++j;
        out += (shown ? ", " : "") + std::to_string(missing[i]);
        if (j > i) out += " to " + std::to_string(missing[j]);
        ++shown;
        i = j + 1;
    }
    if (i < missing.size()) out += " and more";
    return out;
}

// The number in a file name of a glob match: its last run of digits.
bool LastNumber(const std::string& path, long long* n) {
    std::string base = path.substr(DirOf(path).size());
    size_t end = base.find_last_of("0123456789");
    if (end == std::string::npos) return false;
    size_t begin = end;
    while (begin > 0 && isdigit(static_cast<unsigned char>(base[begin - 1]))) --begin;
    if (end - begin > 17) return false;
    *n = std::stoll(base.substr(begin, end - begin + 1));
    return true;
}

}  // namespace

std::vector<std::string> SeriesLeftovers(const NamePattern& pattern, const std::vector<int>& numbers) {
    std::vector<std::string> left;
    if (!pattern.numbered || numbers.empty()) return left;
    std::set<int> written(numbers.begin(), numbers.end());
    // Between the first and the last number (a series written every N-th page).
    for (int n = *written.begin() + 1; n < *written.rbegin(); ++n)
        if (!written.count(n) && FileExists(pattern.Name(n))) left.push_back(pattern.Name(n));
    // After the last, as far as the numbers go on without a gap.
    for (long long n = *written.rbegin() + 1LL; n <= INT_MAX && FileExists(pattern.Name(static_cast<int>(n))); ++n)
        left.push_back(pattern.Name(static_cast<int>(n)));
    return left;
}

std::string FileRange(const std::vector<std::string>& files) {
    if (files.size() <= 3) {
        std::string out;
        for (size_t i = 0; i < files.size(); ++i) out += (i ? (i + 1 == files.size() ? " and " : ", ") : "") + files[i];
        return out;
    }
    return files.front() + " to " + files.back() + " (" + std::to_string(files.size()) + " files)";
}

SeriesFiles FindSeries(const std::string& path, const SeriesOptions& options) {
    SeriesFiles found;
    if (FileExists(path)) return found;
    std::vector<std::pair<long long, std::string>> items;
    if (path.find('%') != std::string::npos) {
        NamePattern p = ParsePattern(path);
        if (!p.numbered) return found;
        std::string dir = DirOf(p.head), head = p.head.substr(dir.size());
        if (p.tail.find('/') != std::string::npos) BadUsage(path + ": the number must be in the file's name");
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) Fail(path + ": cannot read the folder: " + strerror(errno));
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() <= head.size() + p.tail.size() || name.compare(0, head.size(), head) != 0 ||
                name.compare(name.size() - p.tail.size(), p.tail.size(), p.tail) != 0)
                continue;
            std::string digits = name.substr(head.size(), name.size() - head.size() - p.tail.size());
            size_t lead = digits.find_first_not_of(' ');  // "%4d" pads with spaces
            if (lead == std::string::npos || digits.size() - lead > 17 ||
                digits.find_first_not_of("0123456789", lead) != std::string::npos)
                continue;
            long long n = std::stoll(digits.substr(lead));
            if (n > INT_MAX || p.Name(static_cast<int>(n)) != dir + name) continue;  // another width
            items.push_back({n, dir + name});
        }
        closedir(d);
    } else if (HasGlob(path)) {
        glob_t g;
        int rc = glob(path.c_str(), 0, nullptr, &g);
        if (rc == 0)
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                long long n;
                std::string name = g.gl_pathv[i];
                if (!LastNumber(name, &n)) {
                    globfree(&g);
                    Fail(path + ": " + name + " has no number to put it in order by");
                }
                items.push_back({n, name});
            }
        globfree(&g);
        if (items.empty()) Fail(path + ": no file matches");
    } else {
        return found;
    }
    std::sort(items.begin(), items.end());
    for (size_t i = 1; i < items.size(); ++i)
        if (items[i].first == items[i - 1].first)
            Fail(path + ": " + items[i - 1].second + " and " + items[i].second + " carry the same number");
    if (options.start >= 0) {
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const std::pair<long long, std::string>& it) { return it.first < options.start; }),
                    items.end());
        if (items.empty() || items[0].first != options.start)
            Fail(path + ": no file numbered " + std::to_string(options.start) + " (--start)");
    }
    if (items.empty()) Fail(path + ": no file of the series");
    std::vector<long long> missing;
    for (size_t i = 1; i < items.size() && missing.size() < 1000; ++i)
        for (long long n = items[i - 1].first + 1; n < items[i].first && missing.size() < 1000; ++n)
            missing.push_back(n);
    if (!missing.empty() && !options.allowGaps)
        Fail(path + ": the series from " + std::to_string(items.front().first) + " to " +
             std::to_string(items.back().first) + " misses number" + (missing.size() > 1 ? "s " : " ") +
             NumberList(missing) + " (--allow-gaps reads the files there are)");
    for (const auto& it : items) {
        found.numbers.push_back(it.first);
        found.files.push_back(it.second);
    }
    return found;
}

bool WholeSingleFile(const std::string& file, int type) {
    _GFILE_INFO info{};
    info.size = sizeof info;
    Layout layout;
    std::string why;
    if (ReadGFileHeader(file.c_str(), &info) != 0 || !PageLayout(info, &layout, &why)) return false;
    (void)type;
    std::vector<unsigned char> page(layout.frameBytes);
    CBaseFile* h = nullptr;
    int rc = OpenGFileStream(file.c_str(), 0, &h);
    if (rc == 0) rc = ReadGFilePage(h, 0, layout.rowBytes, layout.rows, page.data(), nullptr);
    CloseGFile(h);
    return rc == 0;
}

std::string PartialText(const std::string& file) {
    return "incomplete: the last file " + file + " is not whole (a writer that stopped leaves it so; "
           "'kadrix repair' sets it aside)";
}

std::string PartialLastFile(const SeriesFiles& series, int type) {
    if (series.files.size() < 2 || WholeSingleFile(series.files.back(), type)) return "";
    return series.files.back();
}

// --- names ---

std::string NamePattern::Name(int n) const {
    if (!numbered) return head;
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), pad);
    return head + digits + tail;
}

NamePattern ParsePattern(const std::string& text) {
    NamePattern p;
    std::string* part = &p.head;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *part += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            ++i;
            continue;
        }
        size_t j = i + 1;
        char pad = ' ';
        if (j < text.size() && text[j] == '0') {
            pad = '0';
            ++j;
        }
        int width = 0;
        while (j < text.size() && isdigit(static_cast<unsigned char>(text[j])) && width < 100)
            width = width * 10 + (text[j++] - '0');
        if (p.numbered || j >= text.size() || text[j] != 'd' || width >= 100)
            BadUsage(text + ": a numbered name takes exactly one %d (like out_%06d.png)");
        p.numbered = true;
        p.pad = pad;
        p.width = width;
        part = &p.tail;
        i = j;
    }
    return p;
}

}  // namespace cli
