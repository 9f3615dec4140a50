#pragma once
// --lsl of `demo`, `stream` and `replay`: each device's data kinds and its events on the Lab
// Streaming Layer while the command runs (docs/lsl.md).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kelvana/device_session.h>
#include <kelvana/lsl_outlet.h>

namespace CLI {
class App;
}  // namespace CLI

namespace kelvana {

void add_lsl_flag(CLI::App& command, bool& lsl);

// Before the kit starts: with --lsl and no usable liblsl, says why and gives kExitUsage;
// absent when the command may go on.
std::optional<int> refuse_unusable_lsl(const std::string& command, bool lsl);

// Publishes `session` (`label` names it in what is printed); null, after saying why, when
// the outlets could not be opened: the command goes on without them. `replayed_files` (a
// replay's capture and its continuations, in the order replayed; none for a live session):
// the samples' recorded times are moved to now, and the files' link and stream events are
// the markers.
std::shared_ptr<sensor::LslPublisher> publish_on_lsl(const sensor::DeviceSessionPtr& session, const std::string& label,
                                                     const std::vector<std::string>& replayed_files = {});

}  // namespace kelvana
