#pragma once
// What the two systems' ways of asking the worker to end share (termination_flush.h); not
// part of its interface.

namespace sensor::termination_detail {

// Who ends the process: the first to claim it; the other then stays out of its way.
enum class Ending { none, normal, request };

// True when `how` now owns the end (or already did).
bool claim_ending(Ending how);
// Runs every registered step, then the last one, closes the logs and ends the process with
// `status`.
[[noreturn]] void flush_and_exit(int status);

}  // namespace sensor::termination_detail
