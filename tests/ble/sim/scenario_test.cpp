/*
 * Checks that a scenario name yields a simulated radio with the right sensors, that environment
 * variables select the radio and its faults, and that the fault setting is parsed, described and
 * applied to sensors. Scans go through the general Central interface, as a client's would. Parsing
 * turns the text into a faults value, which apply_faults then spreads over a radio's sensors.
 * Tests that depend on the environment hold a ScopedEnv, because the variables belong to the whole
 * process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "ble/sim/scenario.h"

using namespace ble::sim;

namespace {

// Runs one discovery to its end on the calling thread. io.run() must come before get(): nothing
// else drives the coroutine, so waiting on the future first would block for good. An exception
// thrown by the scan comes out of get().
std::vector<ble::DiscoveredDevice> scan(ble::Central& central) {
    asio::io_context io;
    auto scanner = central.make_scanner();
    auto result = asio::co_spawn(io, scanner->discover(0.0), asio::use_future);
    io.run();
    return result.get();
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // A null value removes the variable for the scope. The old value is copied into a string,
    // because the pointer from getenv may not survive the setenv that follows.
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // A variable that was absent is removed again, not left behind as an empty one.
    ~ScopedEnv() {
        if (_old) setenv(_name, _old->c_str(), 1);
        else unsetenv(_name);
    }

private:
    // Held as a bare pointer, so the name must outlive the object.
    const char* _name;
    std::optional<std::string> _old;
};

}  // namespace

TEST(SimScenario, NamedScenariosHoldTheirSensors) {
    auto clock = std::make_shared<SimClock>();
    struct Case {
        const char* name;
        size_t sensors;
    };
    for (auto c : {Case{"headband", 1}, Case{"headband-rfstar", 1}, Case{"armband", 1}, Case{"mixed", 3}, Case{"empty", 0}}) {
        auto radio = make_scenario(c.name, clock);
        EXPECT_EQ(radio->sensors().size(), c.sensors) << c.name;
        // Counts by scanning as well, so a sensor that exists but does not advertise would fail
        // here.
        EXPECT_EQ(scan(*radio).size(), c.sensors) << c.name;
    }
    auto mixed = make_scenario("mixed", clock);
    // The set merges equal addresses, so two sensors sharing one would leave fewer than three.
    std::set<std::string> addresses;
    for (const auto& s : mixed->sensors()) addresses.insert(s->address());
    EXPECT_EQ(addresses.size(), 3u) << "every sensor of a scenario has its own MAC";
    EXPECT_THROW(make_scenario("nonsense", clock), std::invalid_argument);
}

TEST(SimScenario, ScanHearsOnlySensorsThatAreNotConnected) {
    auto radio = make_scenario("mixed", std::make_shared<SimClock>());
    auto found = scan(*radio);
    ASSERT_EQ(found.size(), 3u);
    for (const auto& d : found) {
        EXPECT_TRUE(d.device.handle);
        EXPECT_TRUE(d.device.name.has_value());
    }
    // The least a link needs in order to connect; this test has no interest in notifications or
    // link loss.
    struct Quiet : SensorLink {
        void on_notify(const std::string&, std::vector<uint8_t>) override {}
        void on_link_lost() override {}
    };
    // One of the three sensors is now connected and stops being heard, which leaves two.
    ASSERT_TRUE(radio->sensors()[0]->connect(std::make_shared<Quiet>()));
    EXPECT_EQ(scan(*radio).size(), 2u);
}

TEST(SimScenario, PlatformSettingSelectsTheSimulatedRadio) {
    {
        // Removes the variable even if the shell running the tests has set it. Each block has its
        // own scope so that its setting is undone before the next begins.
        ScopedEnv env(kScenarioEnv, nullptr);
        auto central = platform_central();
        EXPECT_EQ(central->backend_name(), "rudiz");
        EXPECT_TRUE(scan(*central).empty());
    }
    {
        // A misspelt name is refused, naming the scenarios, not taken for a radio that hears nothing.
        ScopedEnv env(kScenarioEnv, "unknown-scenario");
        // Caught by hand instead of with EXPECT_THROW, because the text is checked too: it has to
        // list the valid names.
        try {
            platform_central();
            ADD_FAILURE() << "an unknown scenario was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "KELVANA_SIM_SCENARIO=unknown-scenario is no scenario; choose one of: headband, "
                                   "headband-rfstar, armband, mixed, empty");
        }
    }
    {
        ScopedEnv env(kScenarioEnv, "armband");
        auto central = platform_central();
        // The cast proves that the platform returned the simulated radio, and gives access to its
        // clock and scan settings.
        auto radio = dynamic_cast<SimRadio*>(central.get());
        ASSERT_NE(radio, nullptr);
        radio->set_real_scan_duration(false);  // keep the test off the real clock
        auto found = scan(*central);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].device.name, std::optional<std::string>("Kelvana-A1"));

        // The platform's radio runs on real time for as long as the central lives.
        const auto before = radio->clock()->now();
        bool advanced = false;
        // Polls for at least two seconds before giving up, and stops as soon as the clock moves. A
        // single fixed sleep would be slower or would fail on a loaded machine.
        for (int i = 0; i < 2000 && !advanced; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            advanced = radio->clock()->now() > before;
        }
        EXPECT_TRUE(advanced);
    }
}

TEST(SimScenario, FaultSettingIsParsedAndDescribed) {
    auto f = parse_scenario_faults("loss=0.25,seed=7,first_packet_delay_ms=120,mtu=100,corrupt=0.5");
    EXPECT_DOUBLE_EQ(f.random.loss, 0.25);
    EXPECT_DOUBLE_EQ(f.random.corrupt, 0.5);
    EXPECT_EQ(f.random.seed, 7u);
    EXPECT_EQ(f.first_packet_delay, std::chrono::milliseconds(120));
    EXPECT_EQ(f.mtu, std::optional<int>(100));
    // The description follows its own fixed order, not that of the input: corrupt was given last
    // and comes out second.
    EXPECT_EQ(describe_faults(f), "loss=0.25,corrupt=0.5,seed=7,first_packet_delay_ms=120,mtu=100");
    EXPECT_EQ(describe_faults(parse_scenario_faults("")), "none");
    // A probability of zero counts as no fault, and the trailing comma adds no entry.
    EXPECT_EQ(describe_faults(parse_scenario_faults("loss=0,")), "none");

    // Link faults, for every sensor and for one, are listed too (a zero delay that is set
    // included), in the form the setting takes back.
    const std::string links = "seed=3,connect_hang=1,drop_after_connect_ms=0,conn_params=7.5/0/4000/247,"
                              "drop_on_write@AA:BB:CC:DD:EE:FF=3,connect_delay_ms@AA:BB:CC:DD:EE:FF=50,"
                              "drop_on_notification@AA:BB:CC:DD:EE:FF=400,start_delay_ms@AA:BB:CC:DD:EE:FF=40,"
                              "start_stall_ms=3000/20,start_stall_ms@AA:BB:CC:DD:EE:FF=300";
    // The entries are given out of order on purpose. drop_after_connect_ms=0 has to survive,
    // unlike loss=0, since dropping the link right after connecting is a fault in itself.
    const std::string described = describe_faults(parse_scenario_faults(links));
    EXPECT_EQ(described, "seed=3,connect_hang=1,start_stall_ms=3000/20,drop_after_connect_ms=0,"
                         "conn_params=7.5/0/4000/247,connect_delay_ms@AA:BB:CC:DD:EE:FF=50,"
                         "start_delay_ms@AA:BB:CC:DD:EE:FF=40,start_stall_ms@AA:BB:CC:DD:EE:FF=300,"
                         "drop_on_write@AA:BB:CC:DD:EE:FF=3,"
                         "drop_on_notification@AA:BB:CC:DD:EE:FF=400");
    // Parsing the description and describing it again must change nothing, so a printed
    // description can be used as a setting.
    EXPECT_EQ(describe_faults(parse_scenario_faults(described)), described);

    auto radio = make_scenario("headband", std::make_shared<SimClock>());
    // The parsed mtu=100 has to reach the sensor itself, not just the faults value.
    apply_faults(*radio, f);
    EXPECT_EQ(radio->sensors()[0]->mtu(), 100);
}

namespace ble::sim {
namespace {

// The help names each key with what it takes; every key has that form.
TEST(SimScenario, EveryFaultKeySaysWhatItTakes) {
    for (auto key : fault_key_names()) {
        const std::string form = fault_key_form(key);
        // rfind with position 0 looks only at the start of the string, so this asks whether the
        // form begins with the key and an equals sign. The size check below then requires
        // something after that sign.
        EXPECT_EQ(form.rfind(std::string(key) + "=", 0), 0u) << key;
        EXPECT_GT(form.size(), key.size() + 1) << key;
    }
    EXPECT_EQ(fault_key_form("loss"), "loss=0..1");
    EXPECT_EQ(fault_key_form("seed"), "seed=0..4294967295");
    EXPECT_EQ(fault_key_form("disconnect_hang"), "disconnect_hang=1");
    EXPECT_EQ(fault_key_form("conn_params"), "conn_params=INTERVAL/LATENCY/TIMEOUT[/MTU]");
    // An unknown key gives an empty form, even when it is the beginning of a real key.
    EXPECT_EQ(fault_key_form("los"), "");
}

TEST(SimScenario, LinkFaultsApplyToEverySensorOrToTheOneAddressed) {
    const auto f = parse_scenario_faults(
        "connect_hang=1,drop_on_write=3,conn_params=30/0/4000/247,"
        "disconnect_hang@C0:4B:20:00:00:01=1,connect_delay_ms@C0:4B:20:00:00:01=250,"
        "silent_link_loss@C0:4B:20:00:00:01=1,drop_after_connect_ms@C0:4B:20:00:00:01=0");
    // Entries without an address land in f.link, the set for sensors that have no entries of their
    // own.
    EXPECT_TRUE(f.link.connect_hangs);
    EXPECT_EQ(f.link.drop_on_write, 3);
    ASSERT_TRUE(f.link.parameter_report);
    EXPECT_EQ(f.link.parameter_report->interval_ms, 30.0);
    EXPECT_EQ(f.link.parameter_report->latency, 0);
    EXPECT_EQ(f.link.parameter_report->supervision_timeout_ms, 4000);
    EXPECT_EQ(f.link.parameter_report->mtu, 247);

    auto radio = make_scenario("mixed", std::make_shared<SimClock>());
    apply_faults(*radio, f);
    // This sensor has no entry of its own, so it takes the shared connect_hang, and the
    // disconnect_hang addressed to the other one must not reach it.
    const auto zaq = radio->sensor("C0:4B:10:00:00:01")->link_faults();
    const auto rfstar = radio->sensor("C0:4B:20:00:00:01")->link_faults();
    EXPECT_TRUE(zaq.connect_hangs);
    EXPECT_FALSE(zaq.disconnect_hangs);
    // The addressed sensor takes its own entries instead of the shared ones.
    EXPECT_FALSE(rfstar.connect_hangs);
    EXPECT_TRUE(rfstar.disconnect_hangs);
    EXPECT_TRUE(rfstar.silent_loss_after_connect);
    EXPECT_EQ(rfstar.connect_delay, std::chrono::milliseconds(250));
    EXPECT_EQ(rfstar.drop_after_connect, std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace ble::sim

TEST(SimScenario, MalformedFaultEntriesAreRefusedByName) {
    // Besides broken syntax, the list holds well-formed values out of range: loss=5 lies outside
    // 0..1, seed=1e12 exceeds 4294967295, and the addresses have too few octets, too many, or the
    // wrong separator.
    const char* bad[] = {"garbage", "los=0.5",   "loss=5",  "loss=nan", "loss=",     "duplicate=-1", "reorder=abc",
                         "seed=1e12", "seed=1.5", "mtu=9000", "mtu=22",  "corrupt=0.1x", "=1",
                         // link faults
                         "connect_hang=2", "drop_on_write=0", "drop_on_write=x", "drop_on_notification=0", "drop_on_notification=1.5", "connect_delay_ms=-1",
                         "conn_params=30/0", "conn_params=30/0/4000/247/1", "conn_params=0/0/4000",
                         "conn_params=30/0/50", "conn_params=30//4000", "conn_params=30/0/4000/600",
                         "start_stall_ms=1000/2/3", "start_stall_ms=1000/-1", "start_stall_ms=1000/2.5",
                         "silent_link_loss@=1", "disconnect_hang=yes", "drop_after_connect_ms@ZZ=100",
                         "connect_hang@C0:4B:20:00:00=1", "connect_hang@C0-4B-20-00-00-01=1",
                         "connect_hang@C0:4B:20:00:00:01:02=1"};
    for (const char* entry : bad) {
        // A valid entry goes first, so the parser has to get past it and name the bad one.
        const std::string setting = std::string("loss=0.1,") + entry;
        try {
            parse_scenario_faults(setting);
            ADD_FAILURE() << setting << " was accepted";
        } catch (const std::invalid_argument& e) {
            // The message must quote the offending entry on its own and name the variable, so that
            // a user can find the mistake in a long setting.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + entry + "\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("KELVANA_SIM_FAULTS"), std::string::npos) << e.what();
        }
    }
    // An address is matched in the sensors' own upper-case form.
    EXPECT_EQ(describe_faults(parse_scenario_faults("connect_hang@c0:4b:20:00:00:0a=1")), "connect_hang@C0:4B:20:00:00:0A=1");
    // The platform refuses to simulate something other than what was asked for.
    ScopedEnv scenario(kScenarioEnv, "headband");
    // The scenario name is valid, so the exception can only come from the fault setting. Both
    // variables are restored when the test ends.
    ScopedEnv faults(kFaultsEnv, "garbage");
    EXPECT_THROW(platform_central(), std::invalid_argument);
}
