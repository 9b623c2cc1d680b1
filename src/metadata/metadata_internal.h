// Helpers shared by the metadata sources; nothing here is exported.
#ifndef KADRIX_METADATA_INTERNAL_H
#define KADRIX_METADATA_INTERNAL_H

#include <cstdint>

namespace kadrix {

// The 1024-byte default record with the legacy signature "KV-100K".
const uint8_t* DefaultBorderBytes();

}  // namespace kadrix

#endif
