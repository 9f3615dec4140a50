#pragma once
// Safe entry to the flatc-generated accessors of the batch schema: nothing reads a
// serialised batch before it has been verified, so no read leaves the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "sensor/fb/signal_batch_generated.h"

namespace sensor::fb {

static_assert(sizeof(Sample) == 40 && alignof(Sample) == 8, "struct Sample layout is fixed at 40 bytes, align 8");

// Verifies `buf` as one finished SignalBatch buffer (root offset first, no file
// identifier, no size prefix) and returns its root table. Throws
// std::invalid_argument when `buf` does not start on an 8-byte boundary (the
// generated accessors read scalars in place) and std::runtime_error when the bytes
// are not a well-formed batch, an empty buffer included.
const SignalBatch& verified_root(std::span<const uint8_t> buf);

// Element j of a verified `samples` vector, copied out so that a struct that a
// foreign writer placed off its 8-byte alignment is still read safely. The caller
// keeps j below samples.size().
inline Sample load_sample(const flatbuffers::Vector<const Sample*>& samples, size_t j) {
    Sample s;
    std::memcpy(static_cast<void*>(&s), samples.Data() + j * sizeof(Sample), sizeof(Sample));
    return s;
}

}  // namespace sensor::fb
