// The worker's command line, both ways; the same on every system but for how the worker
// reaches its channels.
#include "sensor/channel/worker_queues/worker_process.h"

#include <charconv>
#include <stdexcept>

namespace sensor {
namespace {

// Turns launch settings into a flat list of option and value pairs, and such a list back into
// settings. worker_arguments() writes the pairs on the starting side; parse_worker_arguments()
// walks them two at a time on the worker's side and hands numbers, flags and bounds to the small
// parsers here, which throw std::invalid_argument on text they cannot read in full. The two must
// change together: an option that one writes and the other does not know ends the parse with an
// exception.
long long parse_number(std::string_view text, const char* what) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the end check is what rejects a
    // remainder: "12x" yields 12 but leaves end at the x. Empty text and numbers too large for
    // long long fail through ec.
    if (ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string("bad value for ") + what + ": " + std::string(text));
    return value;
}

bool parse_flag(std::string_view text, const char* what) {
    if (text == "1") return true;
    if (text == "0") return false;
    throw std::invalid_argument(std::string("bad flag for ") + what + ": " + std::string(text));
}

ChannelBounds parse_bounds(std::string_view text) {
    std::size_t b[3];
    for (int i = 0; i < 3; ++i) {
        const auto comma = text.find(',');
        // The first two rounds need a comma and the last must have none, so only three fields
        // pass: "8,4" fails at i = 1, "8,4,2,1" at i = 2.
        if ((i < 2) != (comma != std::string_view::npos)) throw std::invalid_argument("bad --bounds");
        const long long v = parse_number(text.substr(0, comma), "--bounds");
        if (v <= 0) throw std::invalid_argument("bad --bounds");
        b[i] = static_cast<std::size_t>(v);
        text = i < 2 ? text.substr(comma + 1) : std::string_view{};
    }
    return {b[0], b[1], b[2]};
}

}  // namespace

std::vector<std::string> worker_arguments(const WorkerLaunchArgs& a) {
    std::vector<std::string> out = {
#ifdef _WIN32
        "--channel-port", std::to_string(a.channel_port),
        "--terminate-event", std::to_string(a.terminate_event),
#else
        "--cmd-fd", std::to_string(a.fds.commands),
        "--result-fd", std::to_string(a.fds.results),
        "--data-fd", std::to_string(a.fds.data),
#endif
        "--bounds", std::to_string(a.bounds.commands) + "," + std::to_string(a.bounds.results) + "," +
                        std::to_string(a.bounds.data),
        "--file-output", a.log.file_output_enabled ? "1" : "0",
        "--debug", a.log.debug_enabled ? "1" : "0",
    };
    // An absent setting adds nothing and stays absent after parsing. Name and value go in
    // together, since the parser steps in twos.
    if (a.log.log_dir) out.insert(out.end(), {"--log-dir", *a.log.log_dir});
    if (a.log.controller_log_path) out.insert(out.end(), {"--controller-log-path", *a.log.controller_log_path});
    if (a.capture_root) out.insert(out.end(), {"--capture-root", *a.capture_root});
    return out;
}

WorkerLaunchArgs parse_worker_arguments(int argc, const char* const* argv) {
    WorkerLaunchArgs a;
#ifdef _WIN32
    bool seen_port = false;
#else
    bool seen_fds[3] = {false, false, false};
#endif
    // argv[0] is the program's name, so the pairs start at 1. A repeated option overwrites the
    // earlier value.
    for (int i = 1; i < argc; i += 2) {
        const std::string_view key = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(key));
        const std::string_view value = argv[i + 1];
#ifdef _WIN32
        if (key == "--channel-port") {
            const long long port = parse_number(value, "--channel-port");
            if (port <= 0 || port > 65535) throw std::invalid_argument("bad port");
            a.channel_port = static_cast<std::uint16_t>(port);
            seen_port = true;
        } else if (key == "--terminate-event") {
            const long long handle = parse_number(value, "--terminate-event");
            if (handle < 0) throw std::invalid_argument("bad handle");
            a.terminate_event = static_cast<std::uintptr_t>(handle);
        } else
#else
        if (key == "--cmd-fd") {
            a.fds.commands = static_cast<int>(parse_number(value, "--cmd-fd"));
            seen_fds[0] = true;
        } else if (key == "--result-fd") {
            a.fds.results = static_cast<int>(parse_number(value, "--result-fd"));
            seen_fds[1] = true;
        } else if (key == "--data-fd") {
            a.fds.data = static_cast<int>(parse_number(value, "--data-fd"));
            seen_fds[2] = true;
        } else
#endif
        if (key == "--bounds") {
            // This chain continues the one in the platform block above, whose trailing else takes
            // in this if; a new platform option has to keep that else last.
            a.bounds = parse_bounds(value);
        } else if (key == "--file-output") {
            a.log.file_output_enabled = parse_flag(value, "--file-output");
        } else if (key == "--debug") {
            a.log.debug_enabled = parse_flag(value, "--debug");
        } else if (key == "--log-dir") {
            a.log.log_dir = std::string(value);
        } else if (key == "--controller-log-path") {
            a.log.controller_log_path = std::string(value);
        } else if (key == "--capture-root") {
            a.capture_root = std::string(value);
        } else {
            throw std::invalid_argument("unknown argument " + std::string(key));
        }
    }
#ifdef _WIN32
    if (!seen_port) throw std::invalid_argument("channel port missing");
#else
    // Presence is tracked apart from the value, so a descriptor left out and one given as -1 fail
    // with different messages. Bounds and log options have no such test: when left out they keep
    // the defaults of WorkerLaunchArgs.
    if (!(seen_fds[0] && seen_fds[1] && seen_fds[2])) throw std::invalid_argument("channel descriptors missing");
    if (a.fds.commands < 0 || a.fds.results < 0 || a.fds.data < 0) throw std::invalid_argument("bad descriptor");
#endif
    return a;
}

}  // namespace sensor
