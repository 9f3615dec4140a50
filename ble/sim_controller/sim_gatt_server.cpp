/*
 * Plays the peer's side of ATT on the simulated controller's links. The controller's callbacks
 * only queue jobs, which one thread runs in order: a link coming up finds its sensor by address
 * and gets a Peer, a frame goes to the Peer of its handle, and a link going down disconnects the
 * sensor. A request yields one response PDU, sent back through the controller, while a write
 * command yields none. Notifications skip the queue and go from the sensor straight through its
 * Peer. Peers reach the controller only through Shared, whose pointer is cleared when the server
 * goes.
 */
#include "ble/sim_controller/sim_gatt_server.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "ble/sim_controller/sim_advertiser.h"

namespace ble::sim {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t ATT_CID = 0x0004;
// ATT op codes and error codes (Core Specification, Vol 3, Part F, 3.4).
constexpr uint8_t ERROR_RSP = 0x01, MTU_REQ = 0x02, MTU_RSP = 0x03, FIND_INFO_REQ = 0x04, FIND_INFO_RSP = 0x05,
                  READ_BY_TYPE_REQ = 0x08, READ_BY_TYPE_RSP = 0x09, READ_REQ = 0x0A, READ_RSP = 0x0B,
                  READ_BLOB_REQ = 0x0C, READ_BLOB_RSP = 0x0D, READ_BY_GROUP_REQ = 0x10, READ_BY_GROUP_RSP = 0x11,
                  WRITE_REQ = 0x12, WRITE_RSP = 0x13, WRITE_CMD = 0x52, NOTIFICATION = 0x1B;
constexpr uint8_t INVALID_HANDLE = 0x01, READ_NOT_PERMITTED = 0x02, WRITE_NOT_PERMITTED = 0x03,
                  INVALID_PDU = 0x04, REQUEST_NOT_SUPPORTED = 0x06, INVALID_OFFSET = 0x07,
                  ATTRIBUTE_NOT_FOUND = 0x0A, UNLIKELY_ERROR = 0x0E, UNSUPPORTED_GROUP_TYPE = 0x10;
// An HCI disconnect reason, not an ATT error: the host sees the link end as if the peer had hung
// up.
constexpr uint8_t REMOTE_USER_TERMINATED = 0x13;

// ATT fields are little-endian: 0x2803 goes out as 03 28.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Checks no bounds, so callers must test the PDU's size before they read from it.
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

Bytes uuid16(uint16_t v) {
    Bytes b;
    put16(b, v);
    return b;
}

// The on-air octets of a UUID's text: two for one on the Bluetooth Base UUID with a
// 16-bit value, else all sixteen, least significant first.
Bytes uuid_bytes(const std::string& text) {
    Bytes be;
    // A pair of digits moves i on twice, here and in the loop's header, and a dash once. std::stoi
    // throws when the text does not start with a hex digit.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '-') continue;
        be.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        ++i;
    }
    static const Bytes base_tail{0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    // The size test comes first because the others index into be.
    // 0000180f-0000-1000-8000-00805f9b34fb has 18 at be[2] and 0F at be[3], and so becomes 0F 18.
    if (be.size() == 16 && be[0] == 0 && be[1] == 0 && std::equal(base_tail.begin(), base_tail.end(), be.begin() + 4))
        return {be[3], be[2]};
    return Bytes(be.rbegin(), be.rend());
}

struct Attribute {
    uint16_t handle;
    Bytes type;   // on-air UUID octets
    Bytes value;  // static value (declarations, the name)
    // Last handle the service covers; a host discovering services carries on from the one after
    // it.
    uint16_t group_end = 0;  // services only
};

// Five octets in all: error(0x0A, 0x0006, 0x02) gives 01 0A 06 00 02.
Bytes error(uint8_t request, uint16_t handle, uint8_t code) {
    Bytes b{ERROR_RSP, request};
    put16(b, handle);
    b.push_back(code);
    return b;
}

}  // namespace

// Owned jointly by the server and its Peers. The mutex guards the controller pointer and stays
// held during calls through it, so clearing the pointer waits for a send under way. Callbacks that
// run under the controller's lock must not take this mutex, or the two locks could be taken in
// opposite orders.
struct SimGattServer::Shared {
    std::mutex mu;
    SimController* controller = nullptr;  // null once the server is gone
    std::atomic<bool> silent{false};
    std::atomic<size_t> fragment_size{251};
    std::atomic<uint64_t> command_notifications{0}, data_notifications{0};
};

// One link to one sensor: its attribute table and the sensor's view of the central.
struct SimGattServer::Peer : SensorLink, std::enable_shared_from_this<Peer> {
    Peer(std::shared_ptr<Shared> shared, uint16_t handle, std::shared_ptr<SimSensor> sensor)
        : shared(std::move(shared)), handle(handle), sensor(std::move(sensor)) {
        // The parameter of the same name has been moved from, so the member must be named through
        // this.
        const auto& s = *this->sensor;
        const bool zaq = s.profile().family == Family::ZAQ;
        // Value of a characteristic declaration: properties, value handle, UUID. The name's is 02
        // 03 00 00 2A.
        auto decl = [](uint8_t props, uint16_t value_handle, Bytes uuid) {
            Bytes v{props};
            put16(v, value_handle);
            v.insert(v.end(), uuid.begin(), uuid.end());
            return v;
        };
        // Rows must stay in ascending handle order and agree with the handle constants, since the
        // range requests walk them from the top and stop early. Properties 0x1C are write without
        // response, write and notify; 0x10 is notify alone. The values left empty are never used
        // by read(), which treats those handles apart.
        table = {
            {0x0001, uuid16(0x2800), uuid16(0x1800), 0x0003},
            {0x0002, uuid16(0x2803), decl(0x02, NAME_VALUE_HANDLE, uuid16(0x2A00))},
            {NAME_VALUE_HANDLE, uuid16(0x2A00), Bytes(s.profile().name.begin(), s.profile().name.end())},
            {0x0004, uuid16(0x2800), uuid16(zaq ? 0xFFD0 : 0x1812), DATA_CCCD_HANDLE},
            {0x0005, uuid16(0x2803), decl(0x1C, CMD_VALUE_HANDLE, uuid_bytes(s.cmd_char()))},
            {CMD_VALUE_HANDLE, uuid_bytes(s.cmd_char()), {}},
            {CMD_CCCD_HANDLE, uuid16(0x2902), {}},
            {0x0008, uuid16(0x2803), decl(0x10, DATA_VALUE_HANDLE, uuid_bytes(s.data_char()))},
            {DATA_VALUE_HANDLE, uuid_bytes(s.data_char()), {}},
            {DATA_CCCD_HANDLE, uuid16(0x2902), {}},
        };
    }

    void send(const Bytes& pdu) {
        std::lock_guard lock(shared->mu);
        if (shared->controller) shared->controller->send_l2cap(handle, ATT_CID, pdu, shared->fragment_size.load());
    }

    void on_notify(const std::string& uuid, std::vector<uint8_t> bytes) override {
        // Any UUID other than the command characteristic's counts as the data one.
        const uint16_t attribute = uuid == sensor->cmd_char() ? CMD_VALUE_HANDLE : DATA_VALUE_HANDLE;
        // A value longer than the link allows goes out cut at its first MTU-3 octets.
        const size_t room = static_cast<size_t>(mtu.load()) - 3;
        Bytes pdu{NOTIFICATION};
        put16(pdu, attribute);
        pdu.insert(pdu.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(std::min(room, bytes.size())));
        send(pdu);
        // notify_raw() calls send() directly, so its notifications are not counted.
        ++(attribute == CMD_VALUE_HANDLE ? shared->command_notifications : shared->data_notifications);
    }
    // Only asks the controller to end the link; the Peer leaves the server's map later, when the
    // queued link-down job runs.
    void on_link_lost() override {
        std::lock_guard lock(shared->mu);
        if (shared->controller) shared->controller->drop_link(handle, REMOTE_USER_TERMINATED);
    }

    const Attribute* find(uint16_t h) const {
        for (const auto& a : table)
            if (a.handle == h) return &a;
        return nullptr;
    }

    Bytes answer(const Bytes& req);
    Bytes read_by_group(const Bytes& req);
    Bytes read_by_type(const Bytes& req);
    Bytes find_information(const Bytes& req);
    Bytes read(const Bytes& req, bool blob);
    std::optional<Bytes> write(const Bytes& req, bool with_response);

    std::shared_ptr<Shared> shared;
    uint16_t handle;
    std::shared_ptr<SimSensor> sensor;
    std::vector<Attribute> table;
    // Atomic because the server thread sets it while notifications read it on other threads. It
    // never falls below 23, so subtracting ATT headers cannot wrap.
    std::atomic<int> mtu{23};
    // Indexed by h == DATA_CCCD_HANDLE. A new link gets a new Peer, so subscriptions start
    // cleared.
    uint16_t cccd_bits[2] = {0, 0};  // command, data
};

// Needs at least the op code octet; on_frame() drops empty frames beforehand.
Bytes SimGattServer::Peer::answer(const Bytes& req) {
    const uint8_t op = req[0];
    switch (op) {
    case MTU_REQ: {
        if (req.size() != 3) return error(op, 0, INVALID_PDU);
        const int server = sensor->mtu();
        // The link uses the smaller of the two sizes, but at least 23: a host's 517 against a
        // sensor's 247 gives 247, and a host's 10 gives 23. The response carries the sensor's own
        // size, not the result.
        mtu = std::max(23, std::min<int>(get16(req, 1), server));
        Bytes rsp{MTU_RSP};
        put16(rsp, static_cast<uint16_t>(server));
        return rsp;
    }
    case READ_BY_GROUP_REQ:
        return read_by_group(req);
    case READ_BY_TYPE_REQ:
        return read_by_type(req);
    case FIND_INFO_REQ:
        return find_information(req);
    case READ_REQ:
        return read(req, false);
    case READ_BLOB_REQ:
        return read(req, true);
    case WRITE_REQ:
        // With a response asked for, write() returns a PDU on every path, so there is always a
        // value here.
        return *write(req, true);
    default:
        return error(op, 0, REQUEST_NOT_SUPPORTED);
    }
}

// Checks a start/end range request; the error response when it is not valid.
static std::optional<Bytes> bad_range(const Bytes& req, size_t size_a, size_t size_b) {
    // Op code and two handles make 5 octets; a 16-bit type brings them to 7 and a 128-bit one to
    // 21.
    if (req.size() != size_a && req.size() != size_b) return error(req[0], 0, INVALID_PDU);
    const uint16_t start = get16(req, 1), end = get16(req, 3);
    if (start == 0 || start > end) return error(req[0], start, INVALID_HANDLE);
    return std::nullopt;
}

Bytes SimGattServer::Peer::read_by_group(const Bytes& req) {
    if (auto bad = bad_range(req, 7, 21)) return *bad;
    const uint16_t start = get16(req, 1), end = get16(req, 3);
    if (Bytes(req.begin() + 5, req.end()) != uuid16(0x2800)) return error(req[0], start, UNSUPPORTED_GROUP_TYPE);
    Bytes rsp{READ_BY_GROUP_RSP, 0};
    size_t length = 0;
    for (const auto& a : table) {
        if (a.handle < start || a.handle > end || a.type != uuid16(0x2800)) continue;
        const size_t entry = 4 + a.value.size();
        // One length octet describes all entries, so a different size ends the response, as does a
        // full MTU. Both services here have 16-bit UUIDs: 2 + 6 + 6 = 14 octets, which fit even in
        // 23.
        if (length && (entry != length || rsp.size() + entry > static_cast<size_t>(mtu.load()))) break;
        length = entry;
        put16(rsp, a.handle);
        put16(rsp, a.group_end);
        rsp.insert(rsp.end(), a.value.begin(), a.value.end());
    }
    if (!length) return error(req[0], start, ATTRIBUTE_NOT_FOUND);
    rsp[1] = static_cast<uint8_t>(length);
    return rsp;
}

Bytes SimGattServer::Peer::read_by_type(const Bytes& req) {
    if (auto bad = bad_range(req, 7, 21)) return *bad;
    const uint16_t start = get16(req, 1), end = get16(req, 3);
    const Bytes type(req.begin() + 5, req.end());
    Bytes rsp{READ_BY_TYPE_RSP, 0};
    size_t length = 0;
    for (const auto& a : table) {
        if (a.handle < start || a.handle > end || a.type != type) continue;
        const size_t entry = 2 + a.value.size();
        // A declaration with a 16-bit UUID makes an entry of 7 octets, one with a 128-bit UUID 21.
        // Where the sizes change the response ends, and the host asks again from the next handle.
        if (length && (entry != length || rsp.size() + entry > static_cast<size_t>(mtu.load()))) break;
        length = entry;
        put16(rsp, a.handle);
        rsp.insert(rsp.end(), a.value.begin(), a.value.end());
    }
    if (!length) return error(req[0], start, ATTRIBUTE_NOT_FOUND);
    rsp[1] = static_cast<uint8_t>(length);
    return rsp;
}

Bytes SimGattServer::Peer::find_information(const Bytes& req) {
    if (auto bad = bad_range(req, 5, 5)) return *bad;
    const uint16_t start = get16(req, 1), end = get16(req, 3);
    Bytes rsp{FIND_INFO_RSP, 0};
    size_t uuid_size = 0;
    for (const auto& a : table) {
        if (a.handle < start || a.handle > end) continue;
        // Zero means no entry yet. One format octet covers the whole response, so UUIDs of 2 and
        // 16 octets cannot mix. At an MTU of 23, handles 0x0001 to 0x0005 take 2 + 5 * 4 = 22
        // octets and a sixth does not fit.
        if (uuid_size && (a.type.size() != uuid_size || rsp.size() + 2 + uuid_size > static_cast<size_t>(mtu.load())))
            break;
        uuid_size = a.type.size();
        put16(rsp, a.handle);
        rsp.insert(rsp.end(), a.type.begin(), a.type.end());
    }
    if (!uuid_size) return error(req[0], start, ATTRIBUTE_NOT_FOUND);
    rsp[1] = uuid_size == 2 ? 0x01 : 0x02;
    return rsp;
}

Bytes SimGattServer::Peer::read(const Bytes& req, bool blob) {
    if (req.size() != (blob ? 5u : 3u)) return error(req[0], 0, INVALID_PDU);
    const uint16_t h = get16(req, 1);
    const size_t offset = blob ? get16(req, 3) : 0;
    const Attribute* a = find(h);
    if (!a) return error(req[0], h, INVALID_HANDLE);
    Bytes value = a->value;
    // Descriptors are read from this link's own bits, not from the table.
    if (h == CMD_CCCD_HANDLE || h == DATA_CCCD_HANDLE) value = uuid16(cccd_bits[h == DATA_CCCD_HANDLE]);
    else if (h == CMD_VALUE_HANDLE || h == DATA_VALUE_HANDLE) return error(req[0], h, READ_NOT_PERMITTED);
    // An offset equal to the size is valid and gives an empty part, which tells a host reading in
    // pieces that it has reached the end.
    if (offset > value.size()) return error(req[0], h, INVALID_OFFSET);
    Bytes rsp{blob ? READ_BLOB_RSP : READ_RSP};
    // With an MTU of 23, a 30-octet name comes as 22 octets from a read and 8 from a blob read at
    // offset 22.
    const size_t n = std::min(value.size() - offset, static_cast<size_t>(mtu.load()) - 1);
    rsp.insert(rsp.end(), value.begin() + static_cast<ptrdiff_t>(offset),
               value.begin() + static_cast<ptrdiff_t>(offset + n));
    return rsp;
}

// Without a response, errors too end in nullopt, as ATT commands are never answered.
std::optional<Bytes> SimGattServer::Peer::write(const Bytes& req, bool with_response) {
    if (req.size() < 3) return with_response ? std::optional(error(req[0], 0, INVALID_PDU)) : std::nullopt;
    const uint16_t h = get16(req, 1);
    Bytes value(req.begin() + 3, req.end());
    uint8_t code = 0;
    try {
        if (h == CMD_VALUE_HANDLE || h == DATA_VALUE_HANDLE) {
            sensor->write(this, h == CMD_VALUE_HANDLE ? sensor->cmd_char() : sensor->data_char(), std::move(value),
                          with_response);
        } else if (h == CMD_CCCD_HANDLE || h == DATA_CCCD_HANDLE) {
            if (value.size() != 2) {
                code = INVALID_PDU;
            } else {
                // Bit 0 enables notifications: 01 00 turns them on, while 00 00 and 02 00 count as
                // off.
                cccd_bits[h == DATA_CCCD_HANDLE] = get16(value, 0);
                sensor->set_notify(this, h == CMD_CCCD_HANDLE ? sensor->cmd_char() : sensor->data_char(),
                                   (value[0] & 0x01) != 0);
            }
        } else {
            code = find(h) ? WRITE_NOT_PERMITTED : INVALID_HANDLE;
        }
    } catch (const std::exception&) {
        // An exception must not leave the server's thread, where it would end the process; a
        // request gets an error instead.
        code = UNLIKELY_ERROR;
    }
    if (!with_response) return std::nullopt;
    if (code) return error(req[0], h, code);
    return Bytes{WRITE_RSP};
}

SimGattServer::SimGattServer(SimController& controller)
    : _controller(controller), _shared(std::make_shared<Shared>()) {
    _shared->controller = &controller;
    _thread = std::thread([this] { run(); });
    // Runs under the controller's lock, so it only copies its arguments and queues. The queue's
    // order puts a link's up job ahead of its frames.
    controller.set_link_listener([this](uint16_t handle, const std::array<uint8_t, 6>& peer, bool up, uint8_t) {
        post([this, handle, peer, up] { on_link(handle, peer, up); });
    });
    controller.set_l2cap_responder([this](SimController&, const SimL2capFrame& frame) {
        if (frame.cid == ATT_CID) post([this, frame] { on_frame(frame); });
    });
}

SimGattServer::~SimGattServer() {
    // The callbacks hold this, so they go first; after that the controller queues nothing more.
    _controller.set_link_listener(nullptr);
    _controller.set_l2cap_responder(nullptr);
    {
        std::lock_guard lock(_jobs_mu);
        _stop = true;
    }
    _jobs_cv.notify_all();
    // Once joined, no other thread touches the peers, and jobs still queued are dropped.
    _thread.join();
    {
        std::lock_guard lock(_shared->mu);
        _shared->controller = nullptr;
    }
    // The controller pointer is already null, so whatever a sensor sends while disconnecting goes
    // nowhere.
    for (auto& [handle, peer] : _peers) peer->sensor->disconnect(peer.get());
}

void SimGattServer::add_sensor(std::shared_ptr<SimSensor> sensor) {
    // Queued because the map belongs to the server's thread. A later sensor with the same address
    // replaces the earlier one for new links.
    post([this, sensor] { _sensors[advertiser_for(sensor->profile()).address_le] = sensor; });
}

void SimGattServer::set_silent(bool silent) { _shared->silent = silent; }
// Zero is raised to 1, so a packet always has room for data.
void SimGattServer::set_fragment_size(size_t bytes) { _shared->fragment_size = std::max<size_t>(1, bytes); }
uint64_t SimGattServer::notifications_sent(uint16_t attribute) const {
    return attribute == CMD_VALUE_HANDLE ? _shared->command_notifications.load() : _shared->data_notifications.load();
}

void SimGattServer::notify_raw(uint16_t attribute, std::vector<uint8_t> value) {
    // Queued because it walks the peers, so it returns before anything is sent. Unlike
    // on_notify(), it does not cut the value to the MTU.
    post([this, attribute, value] {
        Bytes pdu{NOTIFICATION};
        put16(pdu, attribute);
        pdu.insert(pdu.end(), value.begin(), value.end());
        for (auto& [handle, peer] : _peers) peer->send(pdu);
    });
}

void SimGattServer::post(std::function<void()> job) {
    {
        std::lock_guard lock(_jobs_mu);
        _jobs.push_back(std::move(job));
    }
    _jobs_cv.notify_one();
}

void SimGattServer::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(_jobs_mu);
            _jobs_cv.wait(lock, [&] { return _stop || !_jobs.empty(); });
            // Tested before the queue, so stopping does not wait for the remaining jobs.
            if (_stop) return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        // Runs with the queue unlocked: a job may wait for the controller's lock while a callback
        // holding that lock waits in post().
        job();
    }
}

void SimGattServer::on_link(uint16_t handle, const std::array<uint8_t, 6>& address, bool up) {
    if (!up) {
        auto it = _peers.find(handle);
        if (it == _peers.end()) return;
        it->second->sensor->disconnect(it->second.get());
        _peers.erase(it);
        return;
    }
    auto sensor = _sensors.find(address);
    if (sensor == _sensors.end()) return;  // an advertiser without a server
    auto peer = std::make_shared<Peer>(_shared, handle, sensor->second);
    // A sensor that refuses the connection leaves no Peer, so frames on that link are ignored.
    if (sensor->second->connect(peer)) _peers[handle] = peer;
}

void SimGattServer::on_frame(const SimL2capFrame& frame) {
    if (frame.payload.empty()) return;
    auto it = _peers.find(frame.handle);
    if (it == _peers.end()) return;
    auto& peer = *it->second;
    const uint8_t op = frame.payload[0];
    // Comes before the silent test, so write commands still reach the sensor of a silent server,
    // while its write requests do not.
    if (op == WRITE_CMD) {
        peer.write(frame.payload, false);
        return;
    }
    // Commands (bit 6) and confirmations need no answer.
    if ((op & 0x40) || op == 0x1E || _shared->silent) return;
    peer.send(peer.answer(frame.payload));
}

}  // namespace ble::sim
