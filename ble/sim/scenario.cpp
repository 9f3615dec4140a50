/*
 * Turns two environment settings into a running simulated radio. The scenario name picks the
 * sensors, and the fault text is split into entries, checked against two tables of keys and stored
 * in one ScenarioFaults, which is then handed to each sensor. The tables pair a key with
 * captureless functions, so parsing, key listings and help texts draw on the same rows.
 * platform_central ties the steps together: clock, sensors, faults, and last the pacing of the
 * clock. A misspelt name or key, or a value out of range, ends in std::invalid_argument rather
 * than a default.
 */
#include "ble/sim/scenario.h"

#include <cctype>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ble::sim {

// The error text of platform_central offers these names; a new one has to be made known to
// make_scenario as well.
std::vector<std::string_view> scenario_names() { return {"headband", "headband-rfstar", "armband", "mixed", "empty"}; }

std::shared_ptr<SimRadio> make_scenario(std::string_view name, std::shared_ptr<SimClock> clock) {
    auto radio = std::make_shared<SimRadio>(std::move(clock));
    // The platform's sensors start their streams as on a real link.
    const auto add = [&](SensorProfile profile) {
        profile.start_timing = SensorProfile::link_start_timing(profile.family);
        radio->add_sensor(std::move(profile));
    };
    bool mixed = name == "mixed";
    if (name == "headband" || mixed) add(SensorProfile::eeg_headband(Family::ZAQ));
    if (name == "headband-rfstar" || mixed) add(SensorProfile::eeg_headband(Family::RFSTAR));
    if (name == "armband" || mixed) add(SensorProfile::emg_armband());
    // No sensors means that no name matched, except for "empty", which is valid and adds none.
    if (radio->sensors().empty() && name != "empty")
        throw std::invalid_argument("unknown simulation scenario: " + std::string(name));
    return radio;
}

namespace {

// "a/b/c[/d]" as numbers; empty when malformed.
std::vector<double> numbers_of(const std::string& value) {
    std::vector<double> out;
    size_t start = 0;
    // The <= lets one more pass run on an empty tail: "5/" yields 5, then an empty part, on which
    // stod throws, so the whole text counts as malformed. An empty value fails the same way on the
    // first pass.
    while (start <= value.size()) {
        size_t slash = value.find('/', start);
        std::string part = value.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        size_t used = 0;
        double number = 0;
        try {
            number = std::stod(part, &used);
        } catch (const std::exception&) {
            return {};
        }
        // stod stops at the first character it cannot use, so `used` exposes trailing text: "10ms"
        // gives 10 with 2 of 4 characters used. It also accepts "inf" and "nan", hence the finite
        // check.
        if (used != part.size() || !std::isfinite(number)) return {};
        out.push_back(number);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

// One link-fault key: sets its field from the entry's numbers (false when they do not fit),
// and gives the field back in the setting's form (empty when it is not set).
struct LinkFaultKey {
    std::string_view name;
    std::string_view value;  // what it takes, for help texts
    bool (*apply)(LinkFaults&, const std::vector<double>&);
    // An empty text makes describe_faults leave the key out; otherwise the text is in the form
    // that apply accepts.
    std::string (*show)(const LinkFaults&);
};

std::string number_text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

std::string flag_text(bool on) { return on ? "1" : ""; }
// A set value of zero still prints "0", which matters for drop_after_connect, where zero differs
// from unset; callers with plain durations filter zero out themselves.
std::string millis_text(std::optional<std::chrono::milliseconds> v) {
    return v ? std::to_string(v->count()) : "";
}
std::string report_text(const std::optional<ConnectionReport>& r) {
    if (!r) return "";
    std::string out = number_text(r->interval_ms) + "/" + std::to_string(r->latency) + "/" +
                      std::to_string(r->supervision_timeout_ms);
    if (r->mtu >= 0) out += "/" + std::to_string(r->mtu);
    return out;
}

// Both ends count as inside. The empty list that numbers_of returns for malformed text fails the
// size test, so the setters built on this need no separate check for it.
bool one_in(const std::vector<double>& n, double low, double high) {
    return n.size() == 1 && n[0] >= low && n[0] <= high;
}

bool set_flag(const std::vector<double>& n, bool& out) {
    if (!one_in(n, 0, 1)) return false;
    out = n[0] == 1;
    return true;
}

// Serves plain and optional durations alike, as both can be assigned from milliseconds. The limit
// is ten minutes, and a fraction is cut off: 1.5 becomes 1 ms.
template <typename Millis>
bool set_millis(const std::vector<double>& n, Millis& out) {
    if (!one_in(n, 0, 600000)) return false;
    out = std::chrono::milliseconds(static_cast<int64_t>(n[0]));
    return true;
}

bool set_count(const std::vector<double>& n, std::optional<int>& out) {
    if (!one_in(n, 1, 1e6) || n[0] != std::floor(n[0])) return false;
    out = static_cast<int>(n[0]);
    return true;
}

// interval/latency/timeout[/mtu], each within what a link can report.
bool set_report(const std::vector<double>& n, std::optional<ConnectionReport>& out) {
    if (n.size() < 3 || n.size() > 4) return false;
    if (n[0] <= 0 || n[0] > 4000 || n[1] < 0 || n[1] > 499 || n[2] < 100 || n[2] > 32000) return false;
    if (n.size() == 4 && (n[3] < 0 || n[3] > 517)) return false;
    // "30/4/5000/247" gives 30 ms, latency 4, 5000 ms and MTU 247; with three numbers mtu becomes
    // -1, which leaves the link's MTU unchanged.
    out = ConnectionReport{n[0], static_cast<int>(n[1]), static_cast<int>(n[2]), n.size() == 4 ? static_cast<int>(n[3]) : -1};
    return true;
}

// A start's stall: its length, then how many data notifications the sensor keeps (all when left out).
bool set_stall(const std::vector<double>& n, LinkFaults& f) {
    // "500/3" sets a stall of 500 ms that keeps 3 notifications; "500/0" keeps none. The length
    // goes through set_millis, so the same ten-minute limit holds.
    if (n.empty() || n.size() > 2 || !set_millis({n[0]}, f.start_stall)) return false;
    if (n.size() == 2) {
        if (n[1] < 0 || n[1] > 1e6 || n[1] != std::floor(n[1])) return false;
        f.start_stall_keep = static_cast<int>(n[1]);
    }
    return true;
}

std::string stall_text(const LinkFaults& f) {
    if (f.start_stall.count() == 0) return "";
    return millis_text(f.start_stall) + (f.start_stall_keep >= 0 ? "/" + std::to_string(f.start_stall_keep) : "");
}

using Numbers = std::vector<double>;
// Row order sets the order of the key listings and of the link part of describe_faults. One row is
// enough for a new link fault to be parsed, listed and described, with or without an address.
const LinkFaultKey kLinkFaultKeys[] = {
    {"connect_hang", "1", [](LinkFaults& f, const Numbers& n) { return set_flag(n, f.connect_hangs); },
     [](const LinkFaults& f) { return flag_text(f.connect_hangs); }},
    {"reconnect_hang", "1", [](LinkFaults& f, const Numbers& n) { return set_flag(n, f.reconnect_hangs); },
     [](const LinkFaults& f) { return flag_text(f.reconnect_hangs); }},
    {"connect_delay_ms", "0..600000", [](LinkFaults& f, const Numbers& n) { return set_millis(n, f.connect_delay); },
     [](const LinkFaults& f) { return f.connect_delay.count() ? millis_text(f.connect_delay) : ""; }},
    {"start_delay_ms", "0..600000", [](LinkFaults& f, const Numbers& n) { return set_millis(n, f.start_delay); },
     [](const LinkFaults& f) { return f.start_delay.count() ? millis_text(f.start_delay) : ""; }},
    {"start_stall_ms", "MS[/KEEP]", [](LinkFaults& f, const Numbers& n) { return set_stall(n, f); },
     [](const LinkFaults& f) { return stall_text(f); }},
    {"drop_after_connect_ms", "0..600000", [](LinkFaults& f, const Numbers& n) { return set_millis(n, f.drop_after_connect); },
     [](const LinkFaults& f) { return millis_text(f.drop_after_connect); }},
    {"drop_on_write", "N (the Nth write)", [](LinkFaults& f, const Numbers& n) { return set_count(n, f.drop_on_write); },
     [](const LinkFaults& f) { return f.drop_on_write ? std::to_string(*f.drop_on_write) : ""; }},
    {"drop_on_notification", "N (the Nth data notification)", [](LinkFaults& f, const Numbers& n) { return set_count(n, f.drop_on_notification); },
     [](const LinkFaults& f) { return f.drop_on_notification ? std::to_string(*f.drop_on_notification) : ""; }},
    {"silent_link_loss", "1", [](LinkFaults& f, const Numbers& n) { return set_flag(n, f.silent_loss_after_connect); },
     [](const LinkFaults& f) { return flag_text(f.silent_loss_after_connect); }},
    {"disconnect_hang", "1", [](LinkFaults& f, const Numbers& n) { return set_flag(n, f.disconnect_hangs); },
     [](const LinkFaults& f) { return flag_text(f.disconnect_hangs); }},
    {"conn_params", "INTERVAL/LATENCY/TIMEOUT[/MTU]", [](LinkFaults& f, const Numbers& n) { return set_report(n, f.parameter_report); },
     [](const LinkFaults& f) { return report_text(f.parameter_report); }},
};

[[noreturn]] void refuse(std::string_view item, const std::string& why) {
    throw std::invalid_argument(std::string(kFaultsEnv) + ": bad entry \"" + std::string(item) + "\": " + why);
}

// A device address as six two-digit hex groups joined by ':', in upper case (the form the
// simulated sensors carry); absent for anything else.
std::optional<std::string> canonical_address(std::string_view text) {
    // Six groups of two digits and five colons make 17 characters, which puts the colons at
    // indexes 2, 5, 8, 11 and 14, where i % 3 is 2.
    if (text.size() != 17) return std::nullopt;
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 3 == 2) {
            if (out[i] != ':') return std::nullopt;
        } else if (!std::isxdigit(static_cast<unsigned char>(out[i]))) {
            return std::nullopt;
        }
        out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// Applies a link-fault entry ("key" or "key@ADDRESS"): absent when the key is not a link
// fault, false when its value (or address) does not fit.
std::optional<bool> parse_link_fault(ScenarioFaults& faults, std::string_view item, std::string_view key,
                                     const std::string& value) {
    std::string address;
    bool addressed = false;
    std::optional<std::string> canonical;
    // The table is searched for the part before '@'. A plain key such as loss is not in it, so
    // adding an address to one ends as an unknown key in the caller.
    if (auto at = key.find('@'); at != std::string_view::npos) {
        canonical = canonical_address(key.substr(at + 1));
        address = canonical.value_or("");
        key = key.substr(0, at);
        addressed = true;
    }
    for (const auto& entry : kLinkFaultKeys) {
        if (entry.name != key) continue;
        if (addressed && !canonical) refuse(item, "expected a device address such as C0:4B:20:00:00:01 after '@'");
        // Works on a copy that is stored only after apply succeeds, so apply may change fields
        // before it returns false. Starting from what is already stored lets several entries add
        // up; the first entry for an address starts from default faults, not from the unaddressed
        // ones.
        LinkFaults candidate = address.empty() ? faults.link : faults.link_by_address[address];
        if (!entry.apply(candidate, numbers_of(value))) return false;
        if (address.empty()) faults.link = candidate;
        else faults.link_by_address[address] = candidate;
        return true;
    }
    return std::nullopt;
}

// One key of the fault setting: its range, whether it takes whole numbers only, and
// where its value goes.
struct FaultKey {
    std::string_view key;
    double min, max;
    bool whole;
    void (*apply)(ScenarioFaults&, double);
};

// Ranges are tested before apply runs, which keeps the casts here within their target types.
// describe_faults names these keys one by one, so a new row needs a matching line there.
constexpr FaultKey kFaultKeys[] = {
    {"loss", 0, 1, false, [](ScenarioFaults& f, double v) { f.random.loss = v; }},
    {"duplicate", 0, 1, false, [](ScenarioFaults& f, double v) { f.random.duplicate = v; }},
    {"reorder", 0, 1, false, [](ScenarioFaults& f, double v) { f.random.reorder = v; }},
    {"corrupt", 0, 1, false, [](ScenarioFaults& f, double v) { f.random.corrupt = v; }},
    {"seed", 0, 4294967295.0, true, [](ScenarioFaults& f, double v) { f.random.seed = static_cast<uint32_t>(v); }},
    {"first_packet_delay_ms", 0, 60000, true,
     [](ScenarioFaults& f, double v) { f.first_packet_delay = std::chrono::milliseconds(static_cast<int64_t>(v)); }},
    {"mtu", 23, 517, true, [](ScenarioFaults& f, double v) { f.mtu = static_cast<int>(v); }},
};

}  // namespace

std::vector<std::string_view> fault_key_names() {
    std::vector<std::string_view> names;
    for (const auto& k : kFaultKeys) names.push_back(k.key);
    for (const auto& k : kLinkFaultKeys) names.push_back(k.name);
    return names;
}

std::string fault_key_form(std::string_view key) {
    // Whole bounds go through an integer so that the seed's upper limit prints in full as
    // 4294967295; number_text would round it.
    const auto bound = [](double v) {
        return v == std::floor(v) ? std::to_string(static_cast<int64_t>(v)) : number_text(v);
    };
    for (const auto& k : kFaultKeys)
        if (k.key == key) return std::string(key) + "=" + bound(k.min) + ".." + bound(k.max);
    for (const auto& k : kLinkFaultKeys)
        if (k.name == key) return std::string(key) + "=" + std::string(k.value);
    return {};
}

std::vector<std::string_view> link_fault_key_names() {
    std::vector<std::string_view> names;
    for (const auto& k : kLinkFaultKeys) names.push_back(k.name);
    return names;
}

// Takes entries from left to right, so a later loss replaces an earlier one. "loss=0.1,,mtu=247"
// gives a loss of 0.1 and an MTU of 247, with the empty entry skipped. The first entry that does
// not fit throws, and nothing parsed before it is returned.
ScenarioFaults parse_scenario_faults(std::string_view text) {
    ScenarioFaults faults;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) refuse(item, "expected key=value");
        const std::string_view key = item.substr(0, eq);
        const std::string value(item.substr(eq + 1));
        // Three outcomes: true means the entry is stored, false that the key is known but its
        // value does not fit, and absent that the key must be looked up among the plain ones.
        if (auto link = parse_link_fault(faults, item, key, value)) {
            if (!*link) refuse(item, "not a value this link fault takes");
            continue;
        }
        const FaultKey* known = nullptr;
        for (const auto& k : kFaultKeys)
            if (k.key == key) known = &k;
        if (!known) refuse(item, "unknown key");
        double number = 0;
        size_t used = 0;
        try {
            number = std::stod(value, &used);
        } catch (const std::exception&) {
            // Makes the length test below fail for text such as "abc". An empty value needs its
            // own test there, since 0 would equal its size.
            used = 0;
        }
        if (value.empty() || used != value.size() || !std::isfinite(number)) refuse(item, "not a number");
        if (number < known->min || number > known->max || (known->whole && number != std::floor(number)))
            refuse(item, "expected " + std::string(known->whole ? "a whole number" : "a number") + " from " +
                             number_text(known->min) + " to " + number_text(known->max));
        known->apply(faults, number);
    }
    return faults;
}

// Lists what differs from the defaults as key=value entries that parse_scenario_faults can read.
// With no difference the result is the word "none", which is for display and is not itself a valid
// setting.
std::string describe_faults(const ScenarioFaults& faults) {
    std::string out;
    const auto add = [&](std::string_view key, const std::string& value) {
        out += (out.empty() ? "" : ",") + std::string(key) + "=" + value;
    };
    const ScenarioFaults none;
    if (faults.random.loss != none.random.loss) add("loss", number_text(faults.random.loss));
    if (faults.random.duplicate != none.random.duplicate) add("duplicate", number_text(faults.random.duplicate));
    if (faults.random.reorder != none.random.reorder) add("reorder", number_text(faults.random.reorder));
    if (faults.random.corrupt != none.random.corrupt) add("corrupt", number_text(faults.random.corrupt));
    if (faults.random.seed != none.random.seed) add("seed", std::to_string(faults.random.seed));
    if (faults.first_packet_delay != none.first_packet_delay)
        add("first_packet_delay_ms", std::to_string(faults.first_packet_delay.count()));
    if (faults.mtu) add("mtu", std::to_string(*faults.mtu));
    const auto add_link = [&](const LinkFaults& link, const std::string& suffix) {
        for (const auto& k : kLinkFaultKeys)
            if (const std::string value = k.show(link); !value.empty()) add(std::string(k.name) + suffix, value);
    };
    add_link(faults.link, "");
    for (const auto& [address, link] : faults.link_by_address) add_link(link, "@" + address);
    return out.empty() ? "none" : out;
}

void apply_faults(SimRadio& radio, const ScenarioFaults& faults) {
    for (const auto& s : radio.sensors()) {
        s->set_random_faults(faults.random);
        s->set_first_packet_delay(faults.first_packet_delay);
        if (faults.mtu) s->set_mtu(*faults.mtu);
        // A sensor with an entry of its own gets that one in place of the general link faults, not
        // merged with them: given connect_hang=1 for all and drop_on_write=3 for one address, that
        // sensor drops on its third write but its connects do not hang. An address that no sensor
        // has is ignored.
        auto own = faults.link_by_address.find(s->address());
        s->set_link_faults(own != faults.link_by_address.end() ? own->second : faults.link);
    }
}

namespace {

// Keeps the scenario's clock pacing for as long as the central lives.
struct PacedRadio {
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimRadio> radio;
    // The body runs before the members are released, so pacing stops while clock and radio still
    // exist.
    ~PacedRadio() { clock->stop_realtime(); }
};

}  // namespace

std::shared_ptr<ble::Central> platform_central() {
    const char* name = std::getenv(kScenarioEnv);
    if (!name || !*name) return std::make_shared<ble::NullCentral>();
    auto clock = std::make_shared<SimClock>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::shared_ptr<SimRadio> radio;
    try {
        radio = make_scenario(name, clock);
    } catch (const std::invalid_argument&) {
        // A misspelt name must not pass for a radio that hears nothing.
        std::string names;
        for (auto n : scenario_names()) names += (names.empty() ? "" : ", ") + std::string(n);
        throw std::invalid_argument(std::string(kScenarioEnv) + "=" + name + " is no scenario; choose one of: " + names);
    }
    // Faults go in before the clock is paced, so sensors have them from the start. A bad entry
    // throws std::invalid_argument outside the try above and so keeps its own text.
    if (const char* faults = std::getenv(kFaultsEnv)) apply_faults(*radio, parse_scenario_faults(faults));
    radio->set_real_scan_duration(true);
    // Built in place: a temporary PacedRadio would stop the pacing as it is destroyed.
    auto holder = std::make_shared<PacedRadio>();
    holder->clock = clock;
    holder->radio = radio;
    clock->start_realtime();
    // Aliasing pointer: the central stays valid while the holder keeps the clock running.
    return std::shared_ptr<ble::Central>(holder, radio.get());
}

}  // namespace ble::sim
