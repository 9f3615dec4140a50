#pragma once
#include <string>

namespace kelvana {

// The radio the kit's worker would use here, as the tool describes it.
struct RadioInUse {
    bool present = false;  // false: scans will find nothing
    std::string description;
    std::string notes;  // what the backend choice had to say about the settings, one line each
};
RadioInUse radio_in_use();

// What to add after a scan that found nothing: where to find out why there is no radio,
// or, when its rounds failed, how to check the radio there is. Empty otherwise.
std::string radio_hint(bool scans_failed);

// `kelvana radio`: says which Bluetooth radio the kit uses, and what to do without one.
// 0 when there is a radio (real, USB dongles or simulated), 1 when there is none or the
// transports it names cannot be opened.
int print_radio();

}  // namespace kelvana
