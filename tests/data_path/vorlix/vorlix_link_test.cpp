// The link: connect, disconnect, drops and their callbacks, connect failures and time limit.
#include <gtest/gtest.h>

#include "sensor/data_path/vorlix/vorlix.h"
#include "tests/data_path/vorlix/vorlix_test_support.h"

using namespace vtest;
using namespace std::chrono_literals;
namespace v = sensor::vorlix;
namespace sim = ble::sim;
using v::Vorlix;

TEST(VorlixLink, LinkDropReachesTheDisconnectCallbackExactlyOnce) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    ble::GattClient* seen = nullptr;
    int calls = 0;
    run(b.io, b.client->connect([&](ble::GattClient* link) { seen = link, ++calls; }, b.queue));
    EXPECT_THROW(run(b.io, b.client->connect(nullptr, b.queue)), ble::BleError) << "one link per client";
    b.sensor->drop_link();
    b.sensor->drop_link();
    settle(b.io);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, b.client->client());
    EXPECT_FALSE(b.client->client()->is_connected());
    run(b.io, b.client->disconnect());
    settle(b.io);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run(b.io, b.client->get_battery_level()), -1);
    EXPECT_TRUE(b.client->last_command_failure_time().has_value());
}

TEST(VorlixLink, OwnDisconnectAlsoReportsOnceAndFreesTheSensor) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    run(b.io, b.client->disconnect());
    settle(b.io);
    EXPECT_EQ(b.disconnects, 1);
    EXPECT_TRUE(b.sensor->advertising());
}

TEST(VorlixLink, PendingCommandEndsAtOnceWhenTheLinkDrops) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->set_timings({2000ms, 60000ms});  // the drop, not the time limit, must end it
    b.sensor->set_command_silent(true);
    std::optional<int> level;
    asio::co_spawn(b.io, b.client->get_battery_level(), [&](std::exception_ptr, int l) { level = l; });
    settle(b.io);
    EXPECT_FALSE(level);
    b.sensor->drop_link();
    while (!level) b.io.run_one();
    EXPECT_EQ(*level, -1);
    EXPECT_EQ(b.disconnects, 1);
}

// The loop a command waits on is destroyed before the client: the link loss that follows
// must not try to wake the command on that loop.
TEST(VorlixLink, CommandWaitingOnALoopThatIsGoneIsLeftAlone) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.connect();
    b.client->set_timings({2000ms, 60000ms});
    b.sensor->set_command_silent(true);
    auto command_loop = std::make_unique<asio::io_context>();
    bool ended = false;
    asio::co_spawn(*command_loop, b.client->get_battery_level(), [&](std::exception_ptr, int) { ended = true; });
    command_loop->poll();
    settle(b.io);
    command_loop->poll();  // written; waiting for an answer that never comes
    ASSERT_FALSE(ended);
    command_loop.reset();
    EXPECT_FALSE(ended) << "a destroyed loop ends its waiting command without running it on";
    b.sensor->drop_link();
    settle(b.io);
    EXPECT_EQ(b.disconnects, 1);
    b.client.reset();
}

TEST(VorlixLink, ConnectFailuresRaise) {
    Bench b(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    b.sensor->set_refuse_connections(true);
    EXPECT_THROW(b.connect(), ble::BleError);
    Vorlix orphan(ble::BLEDevice{"00:00:00:00:00:01", "x", nullptr}, "a", "b", false, &b.io, &b.io,
                  v::BLEChipType::ZAQ);
    EXPECT_THROW(run(b.io, orphan.connect(nullptr, b.queue)), ble::BleError);
    EXPECT_EQ(orphan.client(), nullptr);
}

namespace {
// A link whose connect takes 100 ms of real time.
class SlowLink : public ble::GattClient {
public:
    explicit SlowLink(asio::io_context& io) : _io(io) {}
    const std::string& address() const override { return _address; }
    asio::awaitable<void> connect() override {
        asio::steady_timer t(_io, 100ms);
        co_await t.async_wait(asio::use_awaitable);
        connected = true;
    }
    asio::awaitable<void> disconnect() override {
        connected = false;
        ++disconnects;
        if (on_disconnected) on_disconnected();  // as a real link reports its own close
        co_return;
    }
    bool is_connected() const override { return connected; }
    int mtu_size() const override { return 23; }
    std::optional<ble::ConnectionParameters> connection_parameters() const override { return std::nullopt; }
    asio::awaitable<std::vector<uint8_t>> read_gatt_char(std::string) override { co_return Bytes{}; }
    asio::awaitable<void> write_gatt_char(std::string, std::vector<uint8_t>, bool) override { co_return; }
    asio::awaitable<void> start_notify(std::string, ble::NotifyCallback) override { co_return; }
    asio::awaitable<void> stop_notify(std::string) override { co_return; }
    void set_disconnected_callback(std::function<void()> cb) override { on_disconnected = std::move(cb); }

    std::function<void()> on_disconnected;
    bool connected = false;
    int disconnects = 0;

private:
    asio::io_context& _io;
    std::string _address = "00:00:00:00:00:02";
};

using SlowHandle = TestLinkHandle<SlowLink>;
}  // namespace

TEST(VorlixLink, ConnectPastItsTimeLimitRaisesAndTheLateLinkIsClosed) {
    asio::io_context io;
    auto handle = std::make_shared<SlowHandle>();
    Vorlix client(ble::BLEDevice{"00:00:00:00:00:02", "slow", handle}, "a", "b", false, &io, &io, v::BLEChipType::ZAQ);
    client.set_timings({20ms, 200ms});
    auto queue = std::make_shared<Vorlix::RawQueue>(10);
    int link_lost = 0;
    EXPECT_THROW(run(io, client.connect([&](ble::GattClient*) { ++link_lost; }, queue)), ble::BleError);
    ASSERT_NE(handle->made, nullptr);
    io.restart();
    io.run_for(300ms);
    EXPECT_EQ(handle->made->disconnects, 1);
    EXPECT_FALSE(handle->made->is_connected());
    // The caller treats the connect as failed; a loss report now would have it clean up
    // whatever connection it has made for the device since.
    EXPECT_EQ(link_lost, 0);
}

// Every link takes its family's ATT MTU target to the backend (the dongle's host exchanges
// towards it); a target the caller gave stands.
TEST(VorlixLink, TheLinkAsksForItsFamilysAttMtu) {
    struct Case {
        v::BLEChipType chip;
        ble::ClientKwargs given;
        int asked;
    };
    const Case cases[] = {{v::BLEChipType::RFSTAR, {}, 511},
                          {v::BLEChipType::ZAQ, {}, 247},
                          {v::BLEChipType::Unknown, {{"cfg", std::string("usb:1-1")}}, 247},
                          {v::BLEChipType::RFSTAR, {{ble::ATT_MTU_KWARG, 185}}, 185}};
    for (const auto& c : cases) {
        asio::io_context io;
        auto handle = std::make_shared<StampedHandle>();
        Vorlix client(ble::BLEDevice{"00:00:00:00:00:03", "x", handle}, "a", "b", false, &io, &io, c.chip, c.given);
        run(io, client.connect([](ble::GattClient*) {}, std::make_shared<Vorlix::RawQueue>(10)));
        const auto& kwargs = handle->last_kwargs;
        const auto mtu = kwargs.find(ble::ATT_MTU_KWARG);
        ASSERT_NE(mtu, kwargs.end()) << static_cast<int>(c.chip);
        EXPECT_EQ(std::any_cast<int>(mtu->second), c.asked) << static_cast<int>(c.chip);
        EXPECT_EQ(kwargs.size(), c.given.size() + (c.given.count(ble::ATT_MTU_KWARG) ? 0 : 1));  // the rest passed as given
    }
}
