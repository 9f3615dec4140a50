// The kit's BLE host against a controller and a peer it did not write. A scripted
// controller brings the host up (reset, initialisation, scanning) and connects one link;
// from then on the input speaks: HCI events, raw ACL fragments, L2CAP signalling frames
// ATT PDUs and Security Manager commands of the peer, the clock moving on, the link
// dropping, or the scripted GATT peer answering the host's oldest ATT request. The first
// chunks may be frames the peer sends before the layers above the link attach. Meanwhile the GATT client runs the MTU
// exchange, discovery, a read, a subscription and a write.
//
// Input: a sequence of chunks, each a kind octet and (for most kinds) a length octet and
// that many bytes; see `Kind`. Beyond crashes it checks what the host promises: at most
// one parameter update waits per link, every connection update it sends is one a
// controller takes, no notified value is longer than the MTU allows, a discovery that
// succeeds holds its handles in order inside their ranges, and the Security Manager channel
// carries only refusals, one at most per command of the peer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ble/hci/acl/acl_packet.h"
#include "ble/hci/acl/connection_manager.h"
#include "ble/hci/att/att_bearer.h"
#include "ble/hci/defs/byte_reader.h"
#include "ble/hci/gatt/gatt_procedures.h"
#include "ble/hci/host/device.h"
#include "ble/hci/l2cap/le_signalling.h"
#include "ble/hci/l2cap/pairing_refusal.h"
#include "sensor/base/common_tools/event_loop.h"

namespace {

using namespace ble::hci;

constexpr uint16_t LINK = 0x0040;
constexpr uint16_t MTU = 247;  // the host's receive MTU and the one its exchange asks for
const BdAddr PEER{0x01, 0x00, 0x00, 0x10, 0x4B, 0xC0};

enum Kind : uint8_t {
    ANSWER_ATT = 0,      // the scripted peer answers the host's oldest ATT request
    HCI_EVENT = 1,       // length, event bytes (code, length, parameters) as sent
    ACL_RAW = 2,         // length, ACL bytes (header included) as sent
    SIGNALLING = 3,      // length, an LE signalling command, framed on the link
    ATT_PDU = 4,         // length, an ATT PDU of the peer, framed on the link
    ATT_FRAGMENTED = 5,  // fragment size, length, an ATT PDU sent in fragments
    ADVANCE_CLOCK = 6,   // tenths of a second
    DROP_LINK = 7,       // reason
    SECURITY = 8,        // length, a Security Manager command of the peer, framed on the link
    // Only as the input's first chunks: channel (ATT, signalling or Security Manager, by the
    // octet modulo 3), length, a frame the peer sends before the layers above attach.
    BEFORE_LAYERS = 9,
    KINDS = 10,
};

void check(bool holds) {
    if (!holds) __builtin_trap();
}

// A transport whose controller is this harness.
class ScriptedTransport : public Transport {
public:
    using Transport::Transport;
    void send(const Packet& packet) override { sent.push_back(packet); }
    void inject(Packet packet) { deliver(std::move(packet)); }
    std::deque<Packet> sent;

protected:
    asio::awaitable<void> close_on_owner() override { co_return; }
};

Bytes event(uint8_t code, Bytes parameters) {
    Bytes out{code, static_cast<uint8_t>(parameters.size())};
    out.insert(out.end(), parameters.begin(), parameters.end());
    return out;
}

Bytes command_complete(uint16_t opcode, Bytes return_parameters) {
    Bytes p{0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
    p.insert(p.end(), return_parameters.begin(), return_parameters.end());
    return event(evt::COMMAND_COMPLETE, p);
}

Bytes command_status(uint16_t opcode) {
    return event(0x0F, {0x00, 0x01, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)});
}

// An L2CAP basic frame on `cid` of the link, cut into ACL packets of `fragment` bytes.
std::vector<Packet> frame_on_link(uint16_t cid, std::span<const uint8_t> payload, size_t fragment) {
    Bytes frame;
    put_u16(frame, static_cast<uint16_t>(payload.size()));
    put_u16(frame, cid);
    frame.insert(frame.end(), payload.begin(), payload.end());
    auto packets = fragment_acl(LINK, frame, std::max<size_t>(fragment, 1));
    packets.front().bytes[1] |= 0x20;  // a controller hands the host first flushable packets
    return packets;
}

// The peer's GATT server: a GAP service, and a device service with a notifying command
// characteristic (with its CCCD) and a readable, writable data characteristic.
Bytes gatt_answer(std::span<const uint8_t> request) {
    ByteReader r(request);
    const uint8_t op = r.u8().value_or(0);
    const uint16_t a = r.u16().value_or(0), b = r.u16().value_or(0);
    auto not_found = [&](uint16_t handle) { return Bytes{0x01, op, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), 0x0A}; };
    switch (op) {
    case 0x02: return {0x03, 0xF7, 0x00};  // Exchange MTU: 247
    case 0x10:                             // Read By Group Type
        if (a <= 1) return {0x11, 0x06, 0x01, 0x00, 0x03, 0x00, 0x00, 0x18, 0x04, 0x00, 0x0C, 0x00, 0xD0, 0xFF};
        return not_found(a);
    case 0x08: {  // Read By Type: characteristics
        Bytes rsp{0x09, 0x07};
        const Bytes chars[] = {{0x02, 0x00, 0x02, 0x03, 0x00, 0x00, 0x2A},
                               {0x05, 0x00, 0x1C, 0x06, 0x00, 0xE1, 0xFF},
                               {0x09, 0x00, 0x0A, 0x0A, 0x00, 0xE2, 0xFF}};
        for (const auto& c : chars) {
            const uint16_t decl = static_cast<uint16_t>(c[0] | c[1] << 8);
            if (decl >= a && decl <= b) rsp.insert(rsp.end(), c.begin(), c.end());
        }
        return rsp.size() > 2 ? rsp : not_found(a);
    }
    case 0x04: {  // Find Information: the command characteristic's CCCD and a user description
        Bytes rsp{0x05, 0x01};
        const Bytes descriptors[] = {{0x07, 0x00, 0x02, 0x29}, {0x08, 0x00, 0x01, 0x29}, {0x0B, 0x00, 0x01, 0x29}};
        for (const auto& d : descriptors) {
            const uint16_t handle = static_cast<uint16_t>(d[0] | d[1] << 8);
            if (handle >= a && handle <= b) rsp.insert(rsp.end(), d.begin(), d.end());
        }
        return rsp.size() > 2 ? rsp : not_found(a);
    }
    case 0x0A: return {0x0B, 'K', 'e', 'l', 'v', 'a', 'n', 'a', '-', 'H', '1', 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                       0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};  // fills an MTU of 23: a Read Blob follows
    case 0x0C: return {0x0D, 0x42};
    case 0x12: return {0x13};
    default: return {0x01, op, 0x00, 0x00, 0x06};
    }
}

// Discovery results keep ascending handles inside their ranges, or the discovery fails.
void check_discovery(const std::vector<GattService>& services) {
    uint32_t after_service = 0;
    for (const auto& s : services) {
        check(s.start_handle > after_service && s.end_handle >= s.start_handle);
        after_service = s.end_handle;
        uint32_t after = s.start_handle - 1u;
        for (size_t i = 0; i < s.characteristics.size(); ++i) {
            const auto& c = s.characteristics[i];
            check(c.declaration_handle > after && c.value_handle > c.declaration_handle && c.value_handle <= s.end_handle);
            check(c.end_handle >= c.value_handle && c.end_handle <= s.end_handle);
            uint32_t after_descriptor = c.value_handle;
            for (const auto& d : c.descriptors) {
                check(d.handle > after_descriptor && d.handle <= c.end_handle);
                after_descriptor = d.handle;
            }
            after = c.value_handle;
        }
    }
}

struct Harness {
    std::shared_ptr<sensor::EventLoop> loop = sensor::EventLoop::create("fuzz host");
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(loop);
    std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
    std::shared_ptr<Device> device;
    std::shared_ptr<ConnectionManager> manager;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<LeSignalling> signalling;
    std::deque<Bytes> att_requests;  // the host's ATT PDUs not yet answered by the script
    bool link_dropped = false;
    int security_commands = 0;  // the peer's, but for its own Pairing Failed
    int security_refusals = 0;

    // Runs the loop until it has nothing ready, answering what the host sent meanwhile.
    void settle() {
        for (int round = 0; round < 1000; ++round) {
            loop->context().restart();
            const size_t ran = loop->context().poll();
            const bool answered = answer_sent();
            if (ran == 0 && !answered) return;
        }
    }

    bool answer_sent() {
        bool any = false;
        while (!transport->sent.empty()) {
            Packet p = std::move(transport->sent.front());
            transport->sent.pop_front();
            any = true;
            if (p.type == PacketType::Command) answer_command(p.bytes);
            else if (p.type == PacketType::Acl) take_acl(p.bytes);
        }
        return any;
    }

    void inject(Bytes bytes, PacketType type = PacketType::Event) { transport->inject(Packet{type, std::move(bytes)}); }

    void answer_command(const Bytes& bytes) {
        if (bytes.size() < 3) return;
        const uint16_t opcode = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
        switch (opcode) {
        case op::READ_LOCAL_SUPPORTED_COMMANDS: {
            Bytes rp(65, 0x00);
            rp[1 + 26] = 0x1C;  // LE Set Scan Parameters, Set Scan Enable, Create Connection
            rp[1 + 25] = 0x01;  // LE Set Event Mask
            inject(command_complete(opcode, rp));
            return;
        }
        case op::LE_READ_BUFFER_SIZE: inject(command_complete(opcode, {0x00, 0x1B, 0x00, 0x04})); return;
        case op::LE_CREATE_CONNECTION: {
            inject(command_status(opcode));
            // LE Connection Complete: success, the link, central, public peer, 7.5 ms, 0, 3 s.
            Bytes p{0x01, 0x00, static_cast<uint8_t>(LINK), static_cast<uint8_t>(LINK >> 8), 0x00, 0x00};
            p.insert(p.end(), PEER.begin(), PEER.end());
            p.insert(p.end(), {0x06, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00});
            inject(event(evt::LE_META, p));
            return;
        }
        case op::LE_CONNECTION_UPDATE: {
            // Handle, interval min and max, latency, supervision time-out, CE lengths.
            ByteReader p(std::span<const uint8_t>(bytes).subspan(3));
            p.u16(), p.u16();
            const uint32_t interval = p.u16().value_or(0), latency = p.u16().value_or(0xFFFF), timeout = p.u16().value_or(0);
            check(latency <= 499 && timeout >= 10 && timeout <= 3200 && timeout * 8 > (1 + latency) * interval * 2);
            inject(command_status(opcode));
            return;
        }
        case op::DISCONNECT: inject(command_status(opcode)); return;
        default: inject(command_complete(opcode, {0x00})); return;
        }
    }

    void take_acl(const Bytes& bytes) {
        auto acl = parse_acl(bytes);
        if (!acl) return;
        // Every packet the host sends is taken by the controller at once.
        inject(event(evt::NUMBER_OF_COMPLETED_PACKETS, {0x01, static_cast<uint8_t>(acl->handle), static_cast<uint8_t>(acl->handle >> 8), 0x01, 0x00}));
        // Requests are small enough for one fragment: the L2CAP header, then the PDU.
        ByteReader r(acl->data);
        r.u16();
        const auto cid = r.u16();
        if (cid == l2cap::SECURITY_MANAGER_CID) {
            const auto pdu = r.rest();
            check(pdu.size() == 2 && pdu[0] == smp::PAIRING_FAILED && pdu[1] == smp::PAIRING_NOT_SUPPORTED);
            check(++security_refusals <= security_commands);
        }
        if (cid != l2cap::ATT_CID) return;
        auto pdu = r.rest();
        if (!pdu.empty() && att::kind_of(pdu[0]) == att::PduKind::Request) att_requests.emplace_back(pdu.begin(), pdu.end());
    }

    asio::awaitable<void> bring_up() {
        device = Device::from_config_with_hci(DeviceConfiguration{}, transport);
        co_await device->power_on();
        co_await device->start_scanning(true);
        manager = ConnectionManager::create(device->host());
        connection = co_await manager->connect(PEER, 0x00);
    }

    // The GATT client's work on the link; a peer's fault fails it, never the process.
    static asio::awaitable<void> client(std::shared_ptr<AttBearer> bearer, std::shared_ptr<GattProcedures> gatt) {
        try {
            co_await bearer->exchange_mtu(MTU);
        } catch (const std::exception&) {
        }
        std::vector<GattService> services;
        try {
            services = co_await gatt->discover_all();
        } catch (const std::exception&) {
            co_return;
        }
        check_discovery(services);
        for (const auto& s : services)
            for (const auto& c : s.characteristics) {
                try {
                    if (c.cccd_handle())
                        co_await gatt->subscribe(c, GattProcedures::Subscription::Notify,
                                                 [](std::span<const uint8_t> value) { check(value.size() <= MTU - 3); });
                    (void)co_await gatt->read(c.value_handle);
                    const uint8_t value[] = {0x01, 0x02};
                    co_await gatt->write(c.value_handle, value, true);
                } catch (const std::exception&) {
                }
            }
    }

    void run(std::span<const uint8_t> input) {
        auto up = loop->spawn(bring_up());
        settle();
        if (!up.done() || !connection) return finish();
        ByteReader r(input);
        // The peer may speak first: what it says before the layers attach is kept for them.
        while (!r.rest().empty() && r.rest()[0] % KINDS == BEFORE_LAYERS) {
            r.u8();
            const uint16_t channels[] = {l2cap::ATT_CID, l2cap::LE_SIGNALLING_CID, l2cap::SECURITY_MANAGER_CID};
            const uint16_t cid = channels[r.u8().value_or(0) % 3];
            auto bytes = r.take(r.u8().value_or(0));
            if (!bytes) return finish();
            if (cid == l2cap::SECURITY_MANAGER_CID && !bytes->empty() && (*bytes)[0] != smp::PAIRING_FAILED)
                ++security_commands;
            for (auto& p : frame_on_link(cid, *bytes, 251)) inject(p.bytes, PacketType::Acl);
            settle();
        }
        signalling = LeSignalling::attach(connection, device->host(), clock);
        refuse_pairing(connection);
        auto bearer = AttBearer::attach(connection, clock, MTU);
        auto gatt = GattProcedures::attach(bearer, connection, "C0:4B:10:00:00:01/P");
        auto work = loop->spawn(client(bearer, gatt));
        settle();

        while (auto kind = r.u8()) {
            switch (*kind % KINDS) {
            case ANSWER_ATT:
                if (!att_requests.empty() && !link_dropped) {
                    const Bytes answer = gatt_answer(att_requests.front());
                    att_requests.pop_front();
                    for (auto& p : frame_on_link(l2cap::ATT_CID, answer, 27)) inject(p.bytes, PacketType::Acl);
                }
                break;
            case HCI_EVENT:
            case ACL_RAW: {
                auto bytes = r.take(r.u8().value_or(0));
                if (!bytes) return finish();
                inject(Bytes(bytes->begin(), bytes->end()), *kind % KINDS == HCI_EVENT ? PacketType::Event : PacketType::Acl);
                break;
            }
            case SIGNALLING:
            case ATT_PDU:
            case ATT_FRAGMENTED:
            case SECURITY: {
                const size_t fragment = *kind % KINDS == ATT_FRAGMENTED ? r.u8().value_or(1) : 251;
                auto bytes = r.take(r.u8().value_or(0));
                if (!bytes) return finish();
                const uint16_t cid = *kind % KINDS == SIGNALLING ? l2cap::LE_SIGNALLING_CID
                                     : *kind % KINDS == SECURITY ? l2cap::SECURITY_MANAGER_CID
                                                                 : l2cap::ATT_CID;
                if (cid == l2cap::SECURITY_MANAGER_CID && !bytes->empty() && (*bytes)[0] != smp::PAIRING_FAILED &&
                    !link_dropped)
                    ++security_commands;
                // A response of the input's own answers the host's oldest request in place of the script.
                if (cid == l2cap::ATT_CID && !bytes->empty() && att::kind_of((*bytes)[0]) == att::PduKind::Response &&
                    !att_requests.empty())
                    att_requests.pop_front();
                for (auto& p : frame_on_link(cid, *bytes, fragment)) inject(p.bytes, PacketType::Acl);
                break;
            }
            case ADVANCE_CLOCK: clock->advance(std::chrono::milliseconds(100) * r.u8().value_or(0)); break;
            case BEFORE_LAYERS: break;  // the layers are attached by now
            case DROP_LINK:
                inject(event(evt::DISCONNECTION_COMPLETE, {0x00, static_cast<uint8_t>(LINK), static_cast<uint8_t>(LINK >> 8), r.u8().value_or(0x08)}));
                link_dropped = true;
                break;
            }
            settle();
            // However often the peer asks, one parameter update waits at most.
            check(signalling->pending_updates() <= 1);
        }
        finish();
    }

    void finish() {
        settle();
        auto closing = loop->spawn(transport->close());
        settle();
        // What still waits for the peer is cancelled and run to its end.
        loop->cancel_all_tasks();
        for (int round = 0; round < 1000 && loop->unfinished_task_count() > 0; ++round) {
            loop->context().restart();
            loop->context().poll();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness harness;
    harness.run(std::span<const uint8_t>(data, size));
    return 0;
}
