#pragma once
// A batch given, in place, the values it would have after SignalBatch::to_flatbuffers
// and from_flatbuffers, without building the buffer: for a batch that stays in this
// process but must read exactly as one that crossed the result queue.
namespace sensor {

class SignalBatch;

// Single-precision fields rounded and widened again, the kind passed through its
// schema byte, a zero scalar field without its sign. Throws what to_flatbuffers
// throws, with the same text; a refused batch is left partly fitted. Without
// `values_wanted` (a reader of indices and times alone) the batch is refused just the
// same, and its samples' value fields are left as they are, unrounded.
void fit_to_schema(SignalBatch& batch, bool values_wanted = true);

}  // namespace sensor
