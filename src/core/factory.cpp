// The one place that names every format class: type code -> constructor.
#include <new>

#include "internal.h"

namespace {

template <class T>
CBaseFile* Make(const char* path) {
    return new (std::nothrow) T(path);
}

struct FormatClass {
    int type;
    CBaseFile* (*create)(const char* path);
};

// One row per type code that has a class; a format adds its rows here.
// Codes without a row (AVI, MP4, MOV, M4V) have no class.
const FormatClass kFormatClasses[] = {
    // camera: MRF/MCF, BLD, DVCR
    {12, Make<CMrcFile>},
    {14, Make<CMrcFile>},
    {15, Make<CBldFile>},
    {19, Make<CDvcFile>},


    // camera: TP2/T2C, FBA
    {5, Make<CTp2File>},
    {6, Make<CFbaFile>},
    {21, Make<CTp2File>},


    // standard: TIFF, JPEG
    {1, Make<CTifFile>},
    {11, Make<CTifFile>},
    {3, Make<CJpgFile>},


    // standard: BMP, PNG, DPX
    {2, Make<CBtmFile>},
    {4, Make<CPngFile>},
    {7, Make<CDpxFile>},


    // MPEG
    {16, Make<CMpgFile>},


    {0, nullptr},
};

}  // namespace

namespace kadrix {

CBaseFile* CreateFormatObject(int type, const char* path) {
    for (const FormatClass* row = kFormatClasses; row->create; ++row)
        if (row->type == type) return row->create(path);
    return nullptr;
}

}  // namespace kadrix
