// Helpers shared by the metadata sources; nothing here is exported.
#ifndef KADRIX_METADATA_INTERNAL_H
#define KADRIX_METADATA_INTERNAL_H

#include <cstdint>

namespace kadrix {

// The 1024-byte default record with the legacy signature "KV-100K".
const uint8_t* DefaultBorderBytes();

// `frameRateIndex` of a record for a rate: 0 for 0, 1 to 12 for the standard
// rates 30 to 100000, 14 for any other.
uint8_t FrameRateIndex(int rate);

}  // namespace kadrix

#endif
