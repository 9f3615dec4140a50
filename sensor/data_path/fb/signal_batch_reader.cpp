/*
 * Checks a serialised batch for alignment, size and structure, in that order, before handing out
 * its root table.
 */
#include "sensor/data_path/fb/signal_batch_reader.h"

#include <stdexcept>
#include <string>

namespace sensor::fb {

// The returned reference points into `buf`, so the bytes must outlive it and stay unchanged.
const SignalBatch& verified_root(std::span<const uint8_t> buf) {
    if (reinterpret_cast<uintptr_t>(buf.data()) % alignof(Sample) != 0) {
        throw std::invalid_argument("SignalBatch buffer is not 8-byte aligned");
    }
    // The verifier asserts on sizes it cannot address; refuse those first.
    if (buf.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        throw std::runtime_error("SignalBatch buffer too large: " + std::to_string(buf.size()) + " bytes");
    }
    flatbuffers::Verifier verifier(buf.data(), buf.size());
    // A buffer too short to hold the root offset, an empty one included, is refused here before
    // the verifier reads anything.
    if (buf.size() < sizeof(flatbuffers::uoffset_t) || !VerifySignalBatchBuffer(verifier)) {
        throw std::runtime_error("SignalBatch buffer failed verification (" + std::to_string(buf.size()) +
                                 " bytes)");
    }
    return *GetSignalBatch(buf.data());
}

}  // namespace sensor::fb
