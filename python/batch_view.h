#pragma once
// SignalBatch as Python sees it: the kit's batch (held, so the kit does not reuse its storage
// while Python keeps it) and its samples as arrays.
//
// A batch keeps each channel's samples in a vector of its own, 56-byte records holding the
// physical value beside the raw value, index, time and flags. So a channels x samples float64
// array cannot be a view of it: numpy.asarray(batch) gets a copy of the physical values
// (8 bytes per sample), made on first use and kept with the batch. channel(i) is a view
// without a copy (a strided array over channel i's records).
#include <memory>
#include <vector>

#include "arrays.h"
#include "kelvana/signal_batch.h"

namespace kelvana_python {

class BatchView {
public:
    explicit BatchView(sensor::SignalBatchPtr batch) : _batch(std::move(batch)) {}
    const sensor::SignalBatch& batch() const { return *_batch; }
    size_t channels() const { return _batch->channelSamples().size(); }
    // Samples per channel in this batch (the shortest channel's count).
    size_t samples() const;
    // channels x samples physical values, built once.
    const ExportedArray& values();
    ExportedArray channel(size_t index) const;
    std::vector<double> timestamps() const;
    std::vector<unsigned char> lost() const;

private:
    sensor::SignalBatchPtr _batch;
    std::unique_ptr<ExportedArray> _values;
};

}  // namespace kelvana_python
