/*
 * Runs the GATT client procedures against a simulated sensor, from a real connection down to the
 * ATT requests that arrive at the simulated controller. The rig builds sensor, stack, connection,
 * bearer and procedures in that order, each needing the one before. Tests start operations from
 * their own thread through `dongle.host.run`, which hands back the result or rethrows the error.
 * They then check both ends: what the client returned, and what the sensor or controller recorded.
 */
#include <gtest/gtest.h>

#include "ble/hci/gatt/gatt_procedures.h"
#include "sensor/dongle/bumble_client/bumble_stack.h"
#include "tests/dongle/bumble_client/client_rig.h"

using namespace bctest;
using namespace ble::hci;

namespace {

// A link to one sensor's GATT server, with its ATT bearer and GATT procedures.
struct ProcedureRig {
    explicit ProcedureRig(sim::SensorProfile profile) {
        sensor = dongle.add_sensor(std::move(profile));
        stack = dongle.host.run(sensor::rudiz_bumble::BumbleStack::for_transport(dongle.transport));
        const auto peer = parse_address(sensor->address());
        connection = dongle.host.run(stack->connections()->connect(peer, 0x00));
        // Bearer and procedures are built on the host's loop, where their traffic is handled. The
        // rig keeps no pointer of its own to the bearer.
        gatt = dongle.host.on_loop([&] {
            auto bearer = AttBearer::attach(connection, clock);
            return GattProcedures::attach(bearer, connection, address_of(*sensor));
        });
    }
    // Declared first, so destroyed last: the rig drops its stack, connection and procedures while
    // the dongle and its loop still exist.
    Dongle dongle;
    std::shared_ptr<sim::SimSensor> sensor;
    std::shared_ptr<sensor::rudiz_bumble::BumbleStack> stack;
    // Set by its initializer before the constructor body runs, so the bearer can take it there.
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Connection> connection;
    std::shared_ptr<GattProcedures> gatt;
};

std::string u16text(uint16_t v) { return Uuid::from_16(v).to_string(); }

}  // namespace

TEST(Uuid, TextRoundTripsAndShortFormsOnTheBaseUuid) {
    auto rfstar = Uuid::from_string("00000002-0000-1000-8000-00805F9B34FB");
    ASSERT_TRUE(rfstar);
    // A UUID on the Bluetooth base shrinks to its 16-bit form, low byte first: 0x0002 gives 02 00.
    EXPECT_EQ(rfstar->to_le_bytes(), (Bytes{0x02, 0x00}));
    auto zaq = Uuid::from_string("f000ffe1-0451-4000-b000-000000000000");
    ASSERT_TRUE(zaq);
    // Off the base all 16 bytes stay, in reverse text order: the leading f000ffe1 ends up as E1 FF
    // 00 F0.
    EXPECT_EQ(zaq->to_le_bytes(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xB0, 0, 0x40, 0x51, 0x04, 0xE1, 0xFF, 0x00, 0xF0}));
    EXPECT_EQ(zaq->to_string(), "f000ffe1-0451-4000-b000-000000000000");
    // In turn: empty, one digit short, a wrong separator, a non-hex digit.
    for (const char* bad : {"", "f000ffe1-0451-4000-b000-00000000000", "f000ffe1x0451-4000-b000-000000000000",
                            "g000ffe1-0451-4000-b000-000000000000"})
        EXPECT_FALSE(Uuid::from_string(bad)) << bad;
}

TEST(GattProcedures, DiscoversServicesCharacteristicsAndDescriptorsOfBothFamilies) {
    for (auto family : {sim::Family::ZAQ, sim::Family::RFSTAR}) {
        ProcedureRig rig(sim::SensorProfile::eeg_headband(family));
        auto services = rig.dongle.host.run(rig.gatt->discover_all());
        ASSERT_EQ(services.size(), 2u);
        EXPECT_EQ(services[0].uuid.to_string(), u16text(0x1800));
        EXPECT_EQ(services[0].start_handle, 1);
        // Handle 1 declares the service, 2 the characteristic, and 3 holds its value, which leaves
        // no handle for a descriptor.
        EXPECT_EQ(services[0].end_handle, 3);
        ASSERT_EQ(services[0].characteristics.size(), 1u);
        EXPECT_EQ(services[0].characteristics[0].value_handle, 3);
        EXPECT_TRUE(services[0].characteristics[0].descriptors.empty());

        const auto& device = services[1];
        EXPECT_EQ(device.uuid.to_string(), u16text(family == sim::Family::ZAQ ? 0xFFD0 : 0x1812));
        ASSERT_EQ(device.characteristics.size(), 2u);
        const auto& cmd = device.characteristics[0];
        const auto& data = device.characteristics[1];
        EXPECT_EQ(cmd.uuid.to_string(), rig.sensor->cmd_char());
        EXPECT_EQ(data.uuid.to_string(), rig.sensor->data_char());
        EXPECT_EQ(cmd.value_handle, sim::SimGattServer::CMD_VALUE_HANDLE);
        // The data value sits at 9 and its declaration at 8, so this range stops at 7.
        EXPECT_EQ(cmd.end_handle, 7);  // up to the next declaration
        EXPECT_EQ(cmd.properties, gatt::PROP_WRITE | gatt::PROP_WRITE_WITHOUT_RESPONSE | gatt::PROP_NOTIFY);
        EXPECT_EQ(cmd.cccd_handle(), sim::SimGattServer::CMD_CCCD_HANDLE);
        EXPECT_EQ(data.cccd_handle(), sim::SimGattServer::DATA_CCCD_HANDLE);
        EXPECT_EQ(data.end_handle, 10);  // the service's end
    }
}

TEST(GattProcedures, ReadsALongValueThroughReadBlobAndRefusesWhatTheServerRefuses) {
    auto profile = sim::SensorProfile::eeg_headband(sim::Family::ZAQ);
    profile.name = std::string(50, 'n') + "-end";  // longer than two 22-byte answers at the default MTU
    ProcedureRig rig(profile);
    EXPECT_EQ(rig.connection->att_mtu, 23);
    const Bytes name = rig.dongle.host.run(rig.gatt->read(sim::SimGattServer::NAME_VALUE_HANDLE));
    EXPECT_EQ(std::string(name.begin(), name.end()), profile.name);
    const auto att_requests = [&] {
        std::vector<uint8_t> ops;
        // CID 4 is the fixed ATT channel, and the first payload byte is the opcode.
        for (auto& f : rig.dongle.controller().l2cap_received())
            if (f.cid == 0x0004) ops.push_back(f.payload[0]);
        return ops;
    };
    // The 54-byte name arrives as 22 + 22 + 10, and the short third answer ends the read. The
    // match is exact, so connecting and attaching must send no ATT request themselves.
    EXPECT_EQ(att_requests(), (std::vector<uint8_t>{att::READ_REQ, att::READ_BLOB_REQ, att::READ_BLOB_REQ}));

    EXPECT_THROW(rig.dongle.host.run(rig.gatt->read(sim::SimGattServer::DATA_VALUE_HANDLE)), AttErrorResponse);
    // Discovery ends at handle 10, so 0x0042 names no attribute.
    EXPECT_THROW(rig.dongle.host.run(rig.gatt->read(0x0042)), AttErrorResponse);
    const Bytes too_long(21, 0x01);  // 21 + 3 > MTU 23
    // Opcode and handle take 3 bytes, leaving 20 for the value.
    EXPECT_THROW(rig.dongle.host.run(rig.gatt->write(sim::SimGattServer::CMD_VALUE_HANDLE, too_long, true)), AttError);
    // Handle 2 is a characteristic declaration, which is read-only.
    EXPECT_THROW(rig.dongle.host.run(rig.gatt->write(0x0002, Bytes{1}, true)), AttErrorResponse);
}

TEST(GattProcedures, SubscriptionWritesTheDescriptorAndRoutesUntilSwitchedOff) {
    ProcedureRig rig(sim::SensorProfile::eeg_headband(sim::Family::ZAQ));
    auto services = rig.dongle.host.run(rig.gatt->discover_all());
    const auto data = services.at(1).characteristics.at(1);
    // Counts bytes rather than notifications, and is atomic because the handler runs on the host's
    // loop while the test thread polls.
    std::atomic<int> values{0};
    rig.dongle.host.run(rig.gatt->subscribe(data, GattProcedures::Subscription::Notify,
                                            [&](std::span<const uint8_t> v) { values += static_cast<int>(v.size()); }));
    auto writes = rig.sensor->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(writes.back().cccd);
    // Bit 0 of the little-endian descriptor value turns notifications on.
    EXPECT_EQ(writes.back().data, (Bytes{0x01, 0x00}));
    rig.dongle.server.notify_raw(sim::SimGattServer::DATA_VALUE_HANDLE, Bytes{1, 2, 3});
    ASSERT_TRUE(eventually([&] { return values == 3; }));

    rig.dongle.host.run(rig.gatt->subscribe(data, GattProcedures::Subscription::Off));
    EXPECT_EQ(rig.sensor->writes().back().data, (Bytes{0x00, 0x00}));
    // Created before the notification goes out, so its log line is caught.
    LogLines log;
    rig.dongle.server.notify_raw(sim::SimGattServer::DATA_VALUE_HANDLE, Bytes{4});
    // This wait proves the notification was handled. Without it, the unchanged count below could
    // just mean it had not arrived yet.
    ASSERT_TRUE(log.wait_for("!!! received notification with no subscriber (peer=" + address_of(*rig.sensor) +
                             ", handle=0x0009)"));
    EXPECT_EQ(values, 3);
}
