// The two conventions and every behaviour that differs between them.
//
// The legacy convention (the default) keeps the layouts of the camera's
// stored files; the standard convention follows the format standards. Code
// that behaves differently asks StandardConvention() and nothing else, and
// each such place is listed here (and in docs/CONVENTIONS.md), so a reader
// finds every difference in one list:
//
//   - file types (filetypes.cpp): ".jpeg" is also JPEG and ".mpeg", ".m1v",
//     ".m2v" also MPEG (the "also" column of formats.def)
//   - PNG (png.cpp): 16-bit samples big-endian on disk both ways (legacy:
//     host-order words as they lie in memory)
//   - PNG: 16-bit samples scaled by sBIT b: written v << (16 - b), read
//     v >> (16 - b) and reported as b bits; without sBIT 16 bits unchanged
//     (legacy: written unshifted; grey and grey+alpha without sBIT read as
//     10 bits >> 6, colour without sBIT reported as 30 bits, words unshifted)
//   - PNG: 8-bit grey pages with no palette or the grey ramp written as
//     grey images, colour type 0 (legacy: palette images)
//   - PNG: 16-bit RGBA read with three words a pixel is blended over black
//     as 8-bit RGBA is (legacy: alpha dropped)
//   - PNG: the record and the tags written into the private chunks kxBd and
//     kxTg (legacy: appended after IEND); both forms read in both
//   - DPX (dpx.cpp): written big-endian, rows on 32-bit boundaries, colour
//     red, green, blue on disk both ways; 16-bit samples written and read;
//     10-bit luminance in rows of whole words; 12-bit samples << 4 in their
//     words (packing 1) (legacy: host order, unpadded rows, the caller's
//     blue, green, red bytes, 16 bits refused, 10-bit luminance packed over
//     the whole image, 12-bit words as they are)
//   - DPX: the record written into the user-data area (legacy: not kept);
//     read in both conventions
//   - DPX: headers with several elements, encoded data or other descriptors
//     refused by name, -2 (legacy: -1)
//   - BMP (bmp.cpp): the record written between the palette and the pixel
//     data, the data offset after it (legacy: appended); both read in both
//   - JPEG (jpeg.cpp): the record written into an APP9 segment (legacy:
//     appended after the image); both read in both conventions
//   - MPEG without an acquisition record: the header's frame rate is 0 in
//     the legacy convention, the sequence header's frame rate in the
//     standard one (src/mpeg/decode_adapter.cpp, DecodeCall)
//   - MPG written as an MPEG-1 system stream: a pack and a PTS/DTS for every
//     picture, the sequence header's bit rate that of the file (legacy: the
//     video elementary stream at a nominal 104 Mbit/s; pages appended keep
//     the file's form; src/mpeg/encoder.cpp, mpeg_encode; encode_system.cpp)
//   - MPEG interlaced frames (field pictures, or frame pictures with
//     progressive_frame 0) delivered as the frame, lines interleaved
//     (legacy: the two fields one above the other, top field's lines first;
//     src/mpeg/decode_adapter.cpp, Write_Frame)
//   - TIFF (tiff.cpp): 16-bit samples without MaxSampleValue are 16 bits
//     unshifted (legacy: 10 bits, shifted right by 6; EffectiveMax)
//   - TIFF: a ".tif" has a page for every directory (legacy: always 1;
//     CTifFile::ReadPagesNumber); several pages are written as one stack,
//     BigTIFF past 4 GB, with ImageJ's description (legacy: one file per
//     page; CTifFile::WritePage, WriteMultiple, the pages column of formats.def)
//   - TIFF: 8-bit pages with no palette or the grey ramp written min-is-black
//     grey (legacy: palette images; DoWriteTIFF)
//   - video files (filetypes.cpp, the descriptors' standardCreate): AVI,
//     MP4, MOV and M4V read and written by CVideoFile, ".mkv" the type MKV
//     (33) (legacy: no class for them, OpenGFile -5, IsGFileTypeSupported -2;
//     ".mkv" unknown, 0)
//   - TIFF: 16-bit colour samples are the values up to MaxSampleValue, read
//     and written unshifted like grey (legacy: left-aligned, v << (16 - b)
//     written and shifted back on reading; ColourShiftOfMax, StoredFormOf)
//   - PNG and TIFF: grey+alpha and RGBA pages written (PNG colour types 4
//     and 6, TIFF alpha extra sample) from their two planes (legacy: -4;
//     ChooseForm, StoredFormOf)
//   - TIFF: uncompressed pages in one strip, compressed ones (as
//     SetGFileTiffCompression asks) in strips of about 64 KiB (legacy: one
//     row per strip, uncompressed; DoWriteTIFF)
//   - TIFF and BMP: 8-bit RGBA described as 24 bits, its colour samples, as
//     PNG describes it and every page with alpha is (legacy: 32; tiff.cpp
//     DescribeForm, bmp.cpp FillInfo)
//   - TIFF: a 16-bit ColorMap entry read as its high byte, as writers that
//     scale by 256 mean it (legacy: divided by 257; tiff.cpp DescribeDirectory)
//   (the list grows with each behaviour; add a line when you add a branch)
#ifndef KADRIX_CORE_CONVENTION_H
#define KADRIX_CORE_CONVENTION_H

#include "Kadrix.h"

namespace kadrix {

// True while the calling thread's convention (its own setting, or else the
// process-wide default) is GFILE_CONVENTION_STANDARD.
bool StandardConvention();

}  // namespace kadrix

#endif
