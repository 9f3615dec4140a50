#pragma once

namespace kelvana {

// `kelvana radio`: says which Bluetooth radio the kit finds, and what to do without one.
// 0 when there is a radio (real or simulated), 1 when there is none.
int print_radio();

}  // namespace kelvana
