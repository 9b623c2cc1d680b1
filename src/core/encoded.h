// Pages encoded by one thread for the writer of another (EncodeGFilePage,
// WriteGFileEncodedPage).
#ifndef KADRIX_CORE_ENCODED_H
#define KADRIX_CORE_ENCODED_H

#include <cstdint>
#include <vector>

namespace kadrix {

// The bytes a writer stores for the page of the WriteGFileEncodedPage call
// running on this thread, in place of encoding the pixels itself; null in
// every other call.
const std::vector<uint8_t>* EncodedPageInHand();

}  // namespace kadrix

#endif
