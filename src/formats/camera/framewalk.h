// Reaching frame N of a container of fixed-size frames.
#ifndef KADRIX_CAMERA_FRAMEWALK_H
#define KADRIX_CAMERA_FRAMEWALK_H

#include <climits>
#include <cstdint>
#include <cstdio>

#include "Kadrix.h"

namespace kadrix {

// Moves `stream` forward over `count` frames of `stride` bytes from where it
// stands, with relative seeks that each stay within a signed 32-bit offset.
// Where and whether it ends up is what `count` seeks of one frame each give:
// forward seeks on a file cannot fail part of the way, so grouping as many
// whole frames per seek as fit changes neither, but reaching frame 100,000
// takes a few dozen seeks instead of 100,000. Nothing is walked when `count`
// is 0 or negative. Returns 0 or the failing seek's result.
inline int SkipFrames(FILE* stream, int count, long long stride) {
    if (count < 1) return 0;
    if (stride > INT_MAX || stride < INT_MIN) return -1;  // no single frame seek can express it
    if (stride < 0) return Gfseekloop(stream, count, static_cast<int>(stride), SEEK_CUR);
    if (stride == 0) return Gfseek(stream, 0, SEEK_CUR);
    long long perSeek = INT_MAX / stride;
    while (count > 0) {
        int frames = count < perSeek ? count : static_cast<int>(perSeek);
        int rc = Gfseek(stream, static_cast<int>(frames * stride), SEEK_CUR);
        if (rc != 0) return rc;
        count -= frames;
    }
    return 0;
}

}  // namespace kadrix

#endif
