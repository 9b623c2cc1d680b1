// Point tracking and calibration, shared by `kadrix track` and the viewer.
#include "track.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "errors.h"
#include "files.h"
#include "record.h"
#include "source.h"

namespace cli {

Tracker::Tracker(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette, TrackSettings settings)
    : width_(static_cast<int>(info.width)),
      height_(static_cast<int>(info.height)),
      layout_(layout),
      palette_(palette),
      settings_(settings) {}

// One grey value per pixel from the stored samples: colour channels
// averaged, palette entries by their colour, and a colour mosaic as the mean
// of the 2 x 2 cell from the pixel on, so that the mosaic's pattern does not
// pull matches to even offsets.
double Tracker::Grey(const uint8_t* pixels, int x, int y) const {
    const int sb = layout_.sampleBytes;
    const size_t pixelBytes = static_cast<size_t>(layout_.channels) * static_cast<size_t>(sb);
    auto at = [&](int px, int py) {
        return pixels + static_cast<size_t>(py) * static_cast<size_t>(layout_.rowBytes) +
               static_cast<size_t>(px) * pixelBytes;
    };
    if (layout_.mosaic) {
        const int x1 = std::min(x + 1, width_ - 1), y1 = std::min(y + 1, height_ - 1);
        return (SampleAt(at(x, y), sb) + SampleAt(at(x1, y), sb) + SampleAt(at(x, y1), sb) + SampleAt(at(x1, y1), sb)) /
               4.0;
    }
    const uint8_t* p = at(x, y);
    if (layout_.channels >= 3) return (SampleAt(p, sb) + SampleAt(p + sb, sb) + SampleAt(p + 2 * sb, sb)) / 3.0;
    if (layout_.palette && palette_ && sb == 1) {
        const tagRGBQUAD& q = palette_[*p];
        return (q.rgbRed + q.rgbGreen + q.rgbBlue) / 3.0;
    }
    return SampleAt(p, sb);
}

bool Tracker::Anchor(const std::vector<uint8_t>& pixels, const TrackPoint& at, std::string* why) {
    const int r = settings_.templateRadius;
    if (!std::isfinite(at.x) || !std::isfinite(at.y)) {
        *why = "the point is not a number";
        return false;
    }
    const long ax = std::lround(at.x), ay = std::lround(at.y);
    if (ax - r < 0 || ay - r < 0 || ax + r >= width_ || ay + r >= height_) {
        *why = "the point " + std::to_string(ax) + "," + std::to_string(ay) + " lies within " + std::to_string(r) +
               " pixels of the edge of the " + std::to_string(width_) + " x " + std::to_string(height_) + " page";
        return false;
    }
    if (pixels.size() < layout_.frameBytes) {
        *why = "the page is short";
        return false;
    }
    const int side = 2 * r + 1;
    template_.assign(static_cast<size_t>(side) * static_cast<size_t>(side), 0.0);
    double sum = 0;
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            const double v = Grey(pixels.data(), static_cast<int>(ax) + dx, static_cast<int>(ay) + dy);
            template_[static_cast<size_t>((dy + r) * side + dx + r)] = v;
            sum += v;
        }
    const double mean = sum / static_cast<double>(template_.size());
    double squares = 0;
    for (double& v : template_) {
        v -= mean;
        squares += v * v;
    }
    if (squares <= 0) {
        *why = "the feature at " + std::to_string(ax) + "," + std::to_string(ay) + " has no contrast to follow";
        return false;
    }
    templateNorm_ = std::sqrt(squares);
    offsetX_ = at.x - static_cast<double>(ax);
    offsetY_ = at.y - static_cast<double>(ay);
    points_.assign(1, at);
    return true;
}

bool Tracker::Next(const std::vector<uint8_t>& pixels, int page, TrackPoint* found, std::string* why) {
    if (points_.empty() || template_.empty()) {
        *why = "no feature to follow";
        return false;
    }
    if (pixels.size() < layout_.frameBytes) {
        *why = "the page is short";
        return false;
    }
    const int r = settings_.templateRadius, s = settings_.searchRadius, side = 2 * r + 1;
    // Where the feature should be: carried on by its last step.
    TrackPoint last = points_.back();
    double px = last.x, py = last.y;
    if (points_.size() >= 2) {
        const TrackPoint& before = points_[points_.size() - 2];
        const double steps = static_cast<double>(page - last.page) / std::max(1, std::abs(last.page - before.page));
        px += (last.x - before.x) * steps;
        py += (last.y - before.y) * steps;
    }
    const long cx = std::lround(px - offsetX_), cy = std::lround(py - offsetY_);
    // The grey samples of the search area, once.
    const long x0 = std::max(0L, cx - s - r), x1 = std::min<long>(width_ - 1, cx + s + r);
    const long y0 = std::max(0L, cy - s - r), y1 = std::min<long>(height_ - 1, cy + s + r);
    if (x1 - x0 + 1 < side || y1 - y0 + 1 < side) {
        *why = "the feature left the page";
        return false;
    }
    const long areaW = x1 - x0 + 1, areaH = y1 - y0 + 1;
    std::vector<double> area(static_cast<size_t>(areaW * areaH));
    for (long y = y0; y <= y1; ++y)
        for (long x = x0; x <= x1; ++x)
            area[static_cast<size_t>((y - y0) * areaW + (x - x0))] =
                Grey(pixels.data(), static_cast<int>(x), static_cast<int>(y));
    const int scoreSide = 2 * s + 1;
    const double none = -std::numeric_limits<double>::infinity();
    std::vector<double> score(static_cast<size_t>(scoreSide * scoreSide), none);
    const double n = static_cast<double>(template_.size());
    int bestX = 0, bestY = 0;
    double best = none;
    for (int dy = -s; dy <= s; ++dy) {
        const long qy = cy + dy;
        if (qy - r < y0 || qy + r > y1) continue;
        for (int dx = -s; dx <= s; ++dx) {
            const long qx = cx + dx;
            if (qx - r < x0 || qx + r > x1) continue;
            double sumI = 0, sumI2 = 0, sumIT = 0;
            const double* t = template_.data();
            for (int ty = 0; ty < side; ++ty) {
                const double* row = area.data() + (qy - r + ty - y0) * areaW + (qx - r - x0);
                for (int tx = 0; tx < side; ++tx) {
                    const double v = row[tx];
                    sumI += v;
                    sumI2 += v * v;
                    sumIT += v * t[tx];
                }
                t += side;
            }
            const double variance = sumI2 - sumI * sumI / n;
            const double ncc = variance > 0 ? sumIT / (std::sqrt(variance) * templateNorm_) : 0;
            score[static_cast<size_t>((dy + s) * scoreSide + dx + s)] = ncc;
            if (ncc > best) {
                best = ncc;
                bestX = dx;
                bestY = dy;
            }
        }
    }
    if (best == none) {
        *why = "the feature left the page";
        return false;
    }
    // Below this the best place looks little like the feature: it is gone
    // (out of the page, hidden) rather than found.
    constexpr double kLeastLikeness = 0.5;
    if (best < kLeastLikeness) {
        char text[96];
        snprintf(text, sizeof text, "nothing within %d pixels looks like it (best correlation %.2f)", s, best);
        *why = text;
        return false;
    }
    // A fraction of a pixel from the parabola through the best score and its neighbours.
    auto at = [&](int dx, int dy) {
        if (std::abs(dx) > s || std::abs(dy) > s) return none;
        return score[static_cast<size_t>((dy + s) * scoreSide + dx + s)];
    };
    auto fraction = [&](double before, double here, double after) {
        if (before == none || after == none) return 0.0;
        const double bend = before - 2 * here + after;
        if (bend >= 0) return 0.0;
        return std::max(-0.5, std::min(0.5, 0.5 * (before - after) / bend));
    };
    const double fx = fraction(at(bestX - 1, bestY), best, at(bestX + 1, bestY));
    const double fy = fraction(at(bestX, bestY - 1), best, at(bestX, bestY + 1));
    found->page = page;
    found->x = static_cast<double>(cx + bestX) + fx + offsetX_;
    found->y = static_cast<double>(cy + bestY) + fy + offsetY_;
    points_.push_back(*found);
    return true;
}

// --- calibration ---

std::string CalibrationPath(const std::string& recording) { return recording + ".scale.json"; }

namespace {

// The number after "key": in a small JSON text; NaN when absent.
double JsonNumberAt(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return std::nan("");
    const size_t colon = text.find(':', at);
    if (colon == std::string::npos) return std::nan("");
    const char* begin = text.c_str() + colon + 1;
    char* end = nullptr;
    const double v = strtod(begin, &end);
    return end == begin ? std::nan("") : v;
}

std::string Fixed(double v, int digits) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

}  // namespace

bool ReadCalibration(const std::string& recording, Calibration* c) {
    const std::string path = CalibrationPath(recording);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buffer[4096];
    const size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    const std::string text(buffer, n);
    const double scale = JsonNumberAt(text, "px_per_mm");
    if (!std::isfinite(scale) || scale <= 0) Fail(path + ": no positive px_per_mm in the calibration file");
    *c = Calibration();
    c->pxPerMm = scale;
    c->mm = JsonNumberAt(text, "mm");
    c->fromPoints = std::isfinite(c->mm);
    return true;
}

void WriteCalibration(const std::string& recording, const Calibration& c) {
    if (!std::isfinite(c.pxPerMm) || c.pxPerMm <= 0) Fail("a calibration needs a positive number of pixels per mm");
    std::string text = "{\"px_per_mm\": " + Fixed(c.pxPerMm, 9);
    if (c.fromPoints)
        text += ", \"points\": [[" + Fixed(c.x1, 3) + ", " + Fixed(c.y1, 3) + "], [" + Fixed(c.x2, 3) + ", " +
                Fixed(c.y2, 3) + "]], \"mm\": " + Fixed(c.mm, 6);
    text += "}\n";
    const std::string path = CalibrationPath(recording), temporary = path + ".tmp";
    FILE* f = fopen(temporary.c_str(), "wb");
    if (!f) Fail(path + ": cannot write the calibration: " + strerror(errno));
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok || rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove(temporary.c_str());
        Fail(path + ": cannot write the calibration: " + strerror(error));
    }
}

// --- the table ---

std::string TrackCsv(const std::vector<TrackPoint>& points, const std::vector<double>& fromTrigger, double frameRate,
                     double pxPerMm) {
    std::string out = "page,from_trigger_s,x_px,y_px,x_mm,y_mm,v_mm_s\n";
    auto triggerTime = [&](int page) {
        return page >= 0 && static_cast<size_t>(page) < fromTrigger.size() ? fromTrigger[static_cast<size_t>(page)]
                                                                          : std::nan("");
    };
    for (size_t k = 0; k < points.size(); ++k) {
        const TrackPoint& p = points[k];
        const double t = triggerTime(p.page);
        out += std::to_string(p.page) + "," + (std::isfinite(t) ? Fixed(t, 6) : "") + "," + Fixed(p.x, 3) + "," +
               Fixed(p.y, 3) + ",";
        if (pxPerMm > 0) out += Fixed(p.x / pxPerMm, 4) + "," + Fixed(p.y / pxPerMm, 4);
        else out += ",";
        out += ",";
        if (pxPerMm > 0 && k > 0) {
            const TrackPoint& q = points[k - 1];
            const double tq = triggerTime(q.page);
            double dt = std::nan("");
            if (std::isfinite(t) && std::isfinite(tq)) dt = t - tq;
            else if (frameRate > 0) dt = (p.page - q.page) / frameRate;
            if (std::isfinite(dt) && dt != 0)
                out += Fixed(std::hypot(p.x - q.x, p.y - q.y) / pxPerMm / std::fabs(dt), 3);
        }
        out += "\n";
    }
    return out;
}

int TrackCommand(const std::string& recording, double atX, double atY, int page, int to, double pxPerMm,
                 const TrackSettings& settings, const std::string& output, bool force) {
    Source src(recording);
    src.CheckPage(page);
    src.CheckPage(to);
    Calibration calibration;
    if (pxPerMm <= 0 && ReadCalibration(recording, &calibration)) pxPerMm = calibration.pxPerMm;
    if (!output.empty()) CheckTargets({output}, InputFiles(src), force);
    Tracker tracker(src.info(), src.layout(), src.palette(), settings);
    std::vector<uint8_t> pixels;
    Record record;
    src.Read(page, &pixels, &record);
    std::string why;
    if (!tracker.Anchor(pixels, {page, atX, atY}, &why)) Fail(recording + ": page " + std::to_string(page) + ": " + why);
    std::string lost;
    const int step = to >= page ? 1 : -1;
    for (int p = page + step; p != to + step; p += step) {
        src.Read(p, &pixels, &record);
        TrackPoint found;
        if (!tracker.Next(pixels, p, &found, &why)) {
            lost = recording + ": the feature was lost at page " + std::to_string(p) + " (" + why + "); " +
                   std::to_string(tracker.points().size()) + " pages tracked";
            break;
        }
    }
    std::vector<TrackPoint> points = tracker.points();
    std::sort(points.begin(), points.end(), [](const TrackPoint& a, const TrackPoint& b) { return a.page < b.page; });
    const std::string csv = TrackCsv(points, FindTriggerTimes(src).seconds, src.frameRate(), pxPerMm);
    if (output.empty()) {
        fputs(csv.c_str(), stdout);
        fflush(stdout);
    } else {
        FILE* f = fopen(output.c_str(), "wb");
        if (!f) Fail(output + ": cannot create: " + strerror(errno));
        const bool ok = fwrite(csv.data(), 1, csv.size(), f) == csv.size();
        if (fclose(f) != 0 || !ok) Fail(output + ": cannot write: " + strerror(errno));
    }
    if (!lost.empty()) Fail(lost);
    return 0;
}

}  // namespace cli
