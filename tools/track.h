// Measuring motion: a feature followed from page to page by normalised
// cross-correlation on the stored samples, and the calibration that turns
// pixels into millimetres. `kadrix track` and the viewer share this code, so
// both give the same numbers.
#ifndef KADRIX_TOOL_TRACK_H
#define KADRIX_TOOL_TRACK_H

#include <string>
#include <vector>

#include "Kadrix.h"
#include "layout.h"

namespace cli {

struct TrackPoint {
    int page = 0;
    double x = 0, y = 0;  // pixel centres at whole numbers
};

struct TrackSettings {
    int templateRadius = 8;  // the feature: a square of 2r+1 samples
    int searchRadius = 12;   // how far from where it is expected it is looked for
};

// Follows one feature. Anchor() takes its look from one page; Next() finds it
// on the following page, starting from where its last two positions say it
// should be. Pages are the stored samples of a Source's layout.
class Tracker {
public:
    Tracker(const _GFILE_INFO& info, const Layout& layout, const tagRGBQUAD* palette, TrackSettings settings = {});
    // False with `why` when the point lies too near the edge for the feature's square.
    bool Anchor(const std::vector<uint8_t>& pixels, const TrackPoint& at, std::string* why);
    // The feature on `page`; false with `why` when it has left the search window or the page.
    bool Next(const std::vector<uint8_t>& pixels, int page, TrackPoint* found, std::string* why);
    const std::vector<TrackPoint>& points() const { return points_; }

private:
    double Grey(const uint8_t* pixels, int x, int y) const;
    int width_, height_;
    Layout layout_;
    const tagRGBQUAD* palette_;
    TrackSettings settings_;
    std::vector<double> template_;  // zero mean
    double templateNorm_ = 0;
    double offsetX_ = 0, offsetY_ = 0;  // the anchor's fraction of a pixel
    std::vector<TrackPoint> points_;
};

// The calibration of a recording, kept beside it in REC.scale.json.
struct Calibration {
    double pxPerMm = 0;  // 0: none
    bool fromPoints = false;
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0, mm = 0;
};
std::string CalibrationPath(const std::string& recording);
// False when there is no side file; fails when it is there but unusable.
bool ReadCalibration(const std::string& recording, Calibration* c);
void WriteCalibration(const std::string& recording, const Calibration& c);

// The track as CSV: page, from_trigger_s, x_px, y_px, x_mm, y_mm, v_mm_s;
// `fromTrigger` per page of the recording (NaN where unknown), `pxPerMm` 0
// when uncalibrated (the millimetre columns stay empty).
std::string TrackCsv(const std::vector<TrackPoint>& points, const std::vector<double>& fromTrigger, double frameRate,
                     double pxPerMm);

int TrackCommand(const std::string& recording, double atX, double atY, int page, int to, double pxPerMm,
                 const TrackSettings& settings, const std::string& output, bool force);

}  // namespace cli

#endif
