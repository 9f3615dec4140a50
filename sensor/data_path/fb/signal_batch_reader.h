#pragma once
// Safe entry to the flatc-generated accessors of the batch schema: nothing reads a
// serialised batch before it has been verified, so no read leaves the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "sensor/data_path/fb/signal_batch_generated.h"

namespace sensor::fb {

static_assert(sizeof(Sample) == 40 && alignof(Sample) == 8, "struct Sample layout is fixed at 40 bytes, align 8");

// Verifies `buf` as one finished SignalBatch buffer (root offset first, no file
// identifier, no size prefix) and returns its root table. Throws
// std::invalid_argument when `buf` does not start on an 8-byte boundary (the
// generated accessors read scalars in place) and std::runtime_error when the bytes
// are not a well-formed batch, an empty buffer included.
const SignalBatch& verified_root(std::span<const uint8_t> buf);

// Read view of one 40-byte Sample struct inside a verified buffer. Each field is
// read with its own unaligned load at its fixed offset, so a struct that a foreign
// writer placed off its 8-byte alignment is still read safely, and nothing is
// copied through a temporary struct.
class SampleView {
public:
    explicit SampleView(const uint8_t* pos) : _pos(pos) {}
    static constexpr size_t SizeOf() { return sizeof(Sample); }

    double absTimeStampInSec() const { return read<double>(0); }
    int32_t channelIndex() const { return read<int32_t>(8); }
    int32_t sampleIndex() const { return read<int32_t>(12); }
    int32_t rawData() const { return read<int32_t>(16); }
    float data() const { return read<float>(20); }
    float impedance() const { return read<float>(24); }
    float saturation() const { return read<float>(28); }
    bool isLost() const { return _pos[32] != 0; }

private:
    template <typename T>
    T read(size_t offset) const {
        T value;
        std::memcpy(&value, _pos + offset, sizeof value);
        return flatbuffers::EndianScalar(value);
    }
    const uint8_t* _pos;
};

// Element j of a verified `samples` vector; the caller keeps j below samples.size().
inline SampleView sample_at(const flatbuffers::Vector<const Sample*>& samples, size_t j) {
    return SampleView(samples.Data() + j * sizeof(Sample));
}

}  // namespace sensor::fb
