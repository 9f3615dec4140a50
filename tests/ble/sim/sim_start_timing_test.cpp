// How the simulated sensors time the first packages of a stream: the family's processing
// delay plus a connection-event phase drawn per start from a seed, as on a real link, so
// an aligned start that misses its spread limit can make it on a retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include "ble/sim/scenario.h"
#include "ble/sim/sim_sensor.h"
#include "sensor/data_path/vorlix/protocol.h"

namespace ble::sim {
namespace {

using namespace std::chrono_literals;
namespace v = sensor::vorlix;
using Duration = SimClock::Duration;

// Records the simulation time of every data notification; in a universal stream, only of
// those that open with a data frame (command answers travel there too).
class TimedLink : public SensorLink {
public:
    TimedLink(std::shared_ptr<SimClock> clock, std::string data_char, bool universal)
        : _clock(std::move(clock)), _data(std::move(data_char)), _universal(universal) {}
    void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) override {
        if (uuid != _data || bytes.empty() || (_universal && bytes[0] != v::kDataFrameHeader)) return;
        times.push_back(_clock->now());
    }
    void on_link_lost() override {}
    std::vector<Duration> times;

private:
    std::shared_ptr<SimClock> _clock;
    std::string _data;
    bool _universal;
};

// One sensor on a link, started and stopped the way its family is.
struct Started {
    std::shared_ptr<SimSensor> sensor;
    std::shared_ptr<TimedLink> link;

    Started(std::shared_ptr<SimSensor> s, const std::shared_ptr<SimClock>& clock)
        : sensor(std::move(s)),
          link(std::make_shared<TimedLink>(clock, sensor->data_char(), sensor->profile().family == Family::RFSTAR)) {
        EXPECT_TRUE(sensor->connect(link));
        if (rfstar()) sensor->set_notify(link.get(), sensor->data_char(), true);
    }
    bool rfstar() const { return sensor->profile().family == Family::RFSTAR; }
    void subscribe(uint32_t mask) {
        std::vector<uint8_t> req{static_cast<uint8_t>(v::Command::SET_DATA_NOTIF_SWITCH)};
        for (int i = 0; i < 4; ++i) req.push_back(static_cast<uint8_t>(mask >> (8 * i)));
        sensor->write(link.get(), sensor->cmd_char(), req, true);
    }
    uint32_t kinds() const {
        return (sensor->profile().features & v::feature::EMG) ? v::EMG_RAW | v::DNF_CONCAT_BLE : v::DNF_EEG;
    }
    // The start write's time.
    Duration start() {
        link->times.clear();
        if (rfstar()) {
            subscribe(kinds());
            return sensor->writes().back().at;
        }
        subscribe(kinds());
        return sensor->set_notify(link.get(), sensor->data_char(), true);
    }
    void stop() {
        if (rfstar()) subscribe(0);
        else sensor->set_notify(link.get(), sensor->data_char(), false);
    }
};

TEST(SimStartTiming, FirstPackageAfterTheFamilysProcessingAtADrawnPhaseThenAPeriodApart) {
    for (const Family family : {Family::ZAQ, Family::RFSTAR}) {
        SCOPED_TRACE(family == Family::ZAQ ? "ZAQ" : "RFSTAR");
        const StartTiming timing = SensorProfile::link_start_timing(family);
        ASSERT_GT(timing.processing.count(), 0);
        auto clock = std::make_shared<SimClock>(1'000'000);
        auto profile = SensorProfile::eeg_headband(family);
        profile.start_timing = timing;
        Started s(std::make_shared<SimSensor>(profile, clock), clock);
        const Duration period = 40ms;  // 10 rows at 250 Hz
        std::set<Duration> delays;
        for (int start = 0; start < 20; ++start) {
            const Duration at = s.start();
            clock->advance(period + kConnectionInterval + timing.processing);
            ASSERT_FALSE(s.link->times.empty());
            const Duration delay = s.link->times[0] - at;
            EXPECT_GE(delay, timing.processing);
            EXPECT_LT(delay, timing.processing + timing.connection_interval);
            // The next package leaves a period after the first (framed streams also send
            // what is left of a notification at the next connection event).
            EXPECT_NE(std::find(s.link->times.begin(), s.link->times.end(), s.link->times[0] + period),
                      s.link->times.end());
            delays.insert(delay);
            s.stop();
        }
        // The phase moves from one start to the next, across most of the interval.
        ASSERT_GT(delays.size(), 10u);
        EXPECT_GT(*delays.rbegin() - *delays.begin(), timing.connection_interval / 2);
    }
}

// The same seed and address give the same phases, so a run repeats; another seed, or
// another sensor, gives others.
TEST(SimStartTiming, PhasesRepeatWithTheSeed) {
    const auto delays_of = [](uint8_t id, std::optional<uint32_t> seed) {
        auto clock = std::make_shared<SimClock>(1'000'000);
        auto profile = SensorProfile::eeg_headband(Family::ZAQ, id);
        profile.start_timing = SensorProfile::link_start_timing(Family::ZAQ);
        auto sensor = std::make_shared<SimSensor>(profile, clock);
        if (seed) sensor->set_random_faults({.seed = *seed});
        Started s(sensor, clock);
        std::vector<Duration> out;
        for (int start = 0; start < 8; ++start) {
            const Duration at = s.start();
            clock->advance(20ms);
            out.push_back(s.link->times.at(0) - at);
            s.stop();
        }
        return out;
    };
    const auto first = delays_of(1, std::nullopt);
    EXPECT_EQ(delays_of(1, std::nullopt), first);
    EXPECT_EQ(delays_of(1, RandomFaults{}.seed), first);  // the default seed
    EXPECT_NE(delays_of(1, 7), first);
    EXPECT_NE(delays_of(2, std::nullopt), first);
}

// The mixed scenario's three devices, started together up to three times as the aligned
// start does, get within its default 5 ms spread on most seeds, and not always at the first
// attempt: the retries are what makes most runs align.
TEST(SimStartTiming, MixedScenarioAlignsWithinThreeAttemptsOnMostSeeds) {
    constexpr int kSeeds = 100, kAttempts = 3;
    constexpr int64_t kLimitMs = 5;
    int aligned = 0, at_first = 0;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        auto clock = std::make_shared<SimClock>(1'000'000);
        auto radio = make_scenario("mixed", clock);
        ScenarioFaults faults;
        faults.random.seed = seed;
        apply_faults(*radio, faults);
        std::vector<Started> devices;
        for (const auto& s : radio->sensors()) devices.emplace_back(s, clock);
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            std::vector<int64_t> delays_ms;
            std::vector<Duration> starts;
            for (auto& d : devices) starts.push_back(d.start());  // one instant, as the write gate releases them
            clock->advance(50ms);
            for (size_t i = 0; i < devices.size(); ++i) {
                ASSERT_FALSE(devices[i].link->times.empty()) << seed;
                delays_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        devices[i].link->times[0] - starts[i]).count());
            }
            for (auto& d : devices) d.stop();
            const auto [lo, hi] = std::minmax_element(delays_ms.begin(), delays_ms.end());
            if (*hi - *lo <= kLimitMs) {
                ++aligned;
                at_first += attempt == 1;
                break;
            }
        }
    }
    EXPECT_GE(aligned, kSeeds * 9 / 10);
    EXPECT_LT(at_first, aligned);
}

}  // namespace
}  // namespace ble::sim
