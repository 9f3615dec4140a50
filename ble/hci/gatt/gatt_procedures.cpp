/*
 * Runs the GATT client procedures over one ATT bearer: discovery, reads, writes and subscriptions.
 * Discovery goes from services to characteristics to descriptors, with each level searching the
 * handle range found by the one above. A level sends a request, checks the entries and continues
 * behind the last one until the range is used up or the peer reports nothing more. Notifications
 * and indications take a separate path, from the bearer's handlers into the router, where
 * subscribe registers receivers by value handle. Malformed or out-of-order answers end a discovery
 * with an AttError.
 */
#include "ble/hci/gatt/gatt_procedures.h"

#include <algorithm>
#include <string>

#include "ble/hci/defs/byte_reader.h"

namespace ble::hci {

namespace {

// One round of a discovery; none when the peer answers "attribute not found", which ends
// the discovery rather than failing it.
asio::awaitable<std::optional<Bytes>> discovery_round(AttBearer& bearer, Bytes pdu) {
    // Other ATT errors pass through to the caller, so a refused discovery is not mistaken for one
    // that reached its end.
    try {
        co_return co_await bearer.request(std::move(pdu));
    } catch (const AttErrorResponse& e) {
        if (e.code() != att::ECODE_ATTRIBUTE_NOT_FOUND) throw;
    }
    co_return std::nullopt;
}

// Handles go out little-endian. The Read By Type and Read By Group Type callers append the 16-bit
// attribute type themselves, while Find Information is complete as built here.
Bytes range_request(uint8_t opcode, uint16_t start, uint16_t end) {
    Bytes pdu{opcode};
    put_u16(pdu, start);
    put_u16(pdu, end);
    return pdu;
}

// The entries of a Read By Type or Read By Group Type response: a length octet, then
// entries of that length. Nullopt for a response that does not hold whole entries.
std::optional<std::vector<std::span<const uint8_t>>> entries_of(std::span<const uint8_t> response, size_t at_least) {
    // The first octet is the op code and is skipped. With a length of 7, 14 octets behind it give
    // two entries and 13 give nullopt. The returned spans point into the response, so it must
    // outlive them.
    ByteReader r(response.subspan(1));
    auto length = r.u8();
    if (!length || *length < at_least) return std::nullopt;
    std::vector<std::span<const uint8_t>> out;
    while (r.remaining() > 0) {
        auto entry = r.take(*length);
        if (!entry) return std::nullopt;
        out.push_back(*entry);
    }
    // The callers continue from the last entry, so an empty list would make them repeat the same
    // request without end.
    if (out.empty()) return std::nullopt;
    return out;
}

// The caller must make sure that at + 1 lies inside b; the minimum lengths passed to entries_of do
// this for the fixed fields.
uint16_t u16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Prints the low 16 bits as four digits, so 0x2A becomes 0x002A.
std::string hex4(uint32_t v) {
    static const char* digits = "0123456789ABCDEF";
    return std::string{'0', 'x', digits[(v >> 12) & 0xF], digits[(v >> 8) & 0xF], digits[(v >> 4) & 0xF], digits[v & 0xF]};
}

std::string range_text(uint32_t first, uint32_t last) { return hex4(first) + ".." + hex4(last); }

// The peer's answers must come in ascending handles inside the range asked for: a
// characteristic's descriptors are those between its value and the next declaration, so
// an entry out of place would credit a descriptor (a CCCD that a subscription writes) to
// another characteristic. `what` names the entry, `after` the last handle accepted.
void check_in_order(const char* what, uint32_t handle, uint32_t after, uint32_t first, uint32_t last) {
    if (handle < first || handle > last)
        throw AttError(std::string("GATT discovery: ") + what + " " + hex4(handle) + " outside " + range_text(first, last));
    // An equal handle fails too. This rejects duplicates and makes each accepted entry move the
    // search forward.
    if (handle <= after)
        throw AttError(std::string("GATT discovery: ") + what + " " + hex4(handle) + " out of order after " + hex4(after));
}

}  // namespace

// Searches the descriptors already filled in, so discovery must have run for this characteristic
// first. The first match is used.
std::optional<uint16_t> GattCharacteristic::cccd_handle() const {
    const Uuid cccd = Uuid::from_16(gatt::CLIENT_CHARACTERISTIC_CONFIGURATION);
    for (const auto& d : descriptors)
        if (d.uuid == cccd) return d.handle;
    return std::nullopt;
}

std::shared_ptr<GattProcedures> GattProcedures::attach(std::shared_ptr<AttBearer> bearer,
                                                       std::shared_ptr<Connection> connection,
                                                       std::string peer_address) {
    // The object must be owned by a shared_ptr before its coroutines run, since they call
    // shared_from_this. The handlers hold it weakly because it owns the bearer: a strong capture
    // would let the two keep each other alive. A value that arrives after the object is gone is
    // dropped.
    std::shared_ptr<GattProcedures> self(new GattProcedures(bearer, connection, std::move(peer_address)));
    std::weak_ptr<GattProcedures> weak = self;
    bearer->set_notification_handler([weak](uint16_t handle, std::span<const uint8_t> value) {
        if (auto s = weak.lock()) s->_router.on_notification(handle, value);
    });
    bearer->set_indication_handler([weak](uint16_t handle, std::span<const uint8_t> value) {
        if (auto s = weak.lock()) s->_router.on_indication(handle, value);
    });
    return self;
}

GattProcedures::GattProcedures(std::shared_ptr<AttBearer> bearer, std::weak_ptr<Connection> connection,
                               std::string peer)
    : _bearer(std::move(bearer)), _connection(std::move(connection)), _router(std::move(peer)) {}

uint16_t GattProcedures::mtu() const {
    // The connection is held weakly, so it may be gone by now; the default MTU then stands in. The
    // value is read afresh on each call and can differ between two calls in one procedure.
    auto c = _connection.lock();
    return c ? c->att_mtu : att::DEFAULT_MTU;
}

asio::awaitable<std::vector<GattService>> GattProcedures::discover_all() {
    // The coroutine frame holds a reference to the object, so it stays alive across suspensions
    // even if the caller lets go of it. The other coroutine members do the same.
    auto self = shared_from_this();
    auto services = co_await discover_primary_services();
    for (auto& service : services) {
        service.characteristics = co_await discover_characteristics(service);
        for (auto& c : service.characteristics) c.descriptors = co_await discover_descriptors(c);
    }
    co_return services;
}

asio::awaitable<std::vector<GattService>> GattProcedures::discover_primary_services() {
    auto self = shared_from_this();
    std::vector<GattService> out;
    // Kept in 32 bits so that the step past 0xFFFF gives 0x10000 and ends the loop. In 16 bits it
    // would wrap to 0 and start over.
    uint32_t start = 0x0001;
    while (start <= 0xFFFF) {
        Bytes pdu = range_request(att::READ_BY_GROUP_TYPE_REQ, static_cast<uint16_t>(start), 0xFFFF);
        put_u16(pdu, gatt::PRIMARY_SERVICE);
        auto round = co_await discovery_round(*_bearer, std::move(pdu));
        if (!round) break;
        const Bytes& rsp = *round;
        // Handle, end group handle, then a 16- or 128-bit service UUID.
        auto entries = entries_of(rsp, 6);
        if (!entries) throw AttError("malformed Read By Group Type Response");
        // One below the start, so an entry exactly at the start counts as in order.
        uint32_t last = start - 1;
        for (auto e : *entries) {
            // What follows the two handles is the UUID, so the entry length decides its size: 6
            // leaves two octets, 20 leaves sixteen. A size that from_le_bytes refuses is reported
            // as malformed.
            auto uuid = Uuid::from_le_bytes(e.subspan(4));
            const uint16_t first = u16_at(e, 0), end = u16_at(e, 2);
            if (!uuid || end < first) throw AttError("malformed service entry");
            check_in_order("service", first, last, start, 0xFFFF);  // services do not overlap
            out.push_back({first, end, *uuid, {}});
            // Continues from the end of the group, not its first handle. After a service at
            // 0x0001..0x0007 the next one may start at 0x0008 at the earliest.
            last = end;
        }
        start = static_cast<uint32_t>(last) + 1;
    }
    co_return out;
}

asio::awaitable<std::vector<GattCharacteristic>> GattProcedures::discover_characteristics(const GattService& service) {
    auto self = shared_from_this();
    std::vector<GattCharacteristic> out;
    uint32_t start = service.start_handle;
    while (start <= service.end_handle) {
        Bytes pdu = range_request(att::READ_BY_TYPE_REQ, static_cast<uint16_t>(start), service.end_handle);
        put_u16(pdu, gatt::CHARACTERISTIC);
        auto round = co_await discovery_round(*_bearer, std::move(pdu));
        if (!round) break;
        const Bytes& rsp = *round;
        // Declaration handle, then its value: properties, value handle, UUID.
        auto entries = entries_of(rsp, 7);
        if (!entries) throw AttError("malformed Read By Type Response");
        uint32_t last = start - 1;
        for (auto e : *entries) {
            auto uuid = Uuid::from_le_bytes(e.subspan(5));
            // The properties octet sits at index 2, which puts the value handle at index 3 and the
            // UUID at index 5.
            const uint16_t decl = u16_at(e, 0), value = u16_at(e, 3);
            if (!uuid) throw AttError("malformed characteristic entry");
            // The declaration comes after the previous characteristic's value (and after
            // this round's start), its own value after it, both inside the service.
            const uint32_t after = out.empty() ? last : std::max(last, static_cast<uint32_t>(out.back().value_handle));
            check_in_order("characteristic declaration", decl, after, service.start_handle, service.end_handle);
            check_in_order("characteristic value", value, decl, service.start_handle, service.end_handle);
            // The service end is a provisional end handle, since the next declaration may come in
            // a later round. With declarations at 0x0010 and 0x0015 in a service ending at 0x0020,
            // the first is later shortened to 0x0014 and the last keeps 0x0020.
            out.push_back({decl, value, service.end_handle, e[2], *uuid, {}});
            last = decl;
        }
        start = static_cast<uint32_t>(last) + 1;
    }
    // Each characteristic's descriptors end where the next declaration begins.
    for (size_t i = 0; i + 1 < out.size(); ++i) out[i].end_handle = static_cast<uint16_t>(out[i + 1].declaration_handle - 1);
    co_return out;
}

asio::awaitable<std::vector<GattDescriptor>> GattProcedures::discover_descriptors(const GattCharacteristic& c) {
    auto self = shared_from_this();
    std::vector<GattDescriptor> out;
    // Descriptors can start right behind the value. If the value handle is already the end handle,
    // the loop does not run and no request is sent.
    uint32_t start = static_cast<uint32_t>(c.value_handle) + 1;
    while (start <= c.end_handle) {
        auto round = co_await discovery_round(
            *_bearer, range_request(att::FIND_INFORMATION_REQ, static_cast<uint16_t>(start), c.end_handle));
        if (!round) break;
        const Bytes& rsp = *round;
        // Format 1: handle and 16-bit UUID; format 2: handle and 128-bit UUID.
        ByteReader r(std::span<const uint8_t>(rsp).subspan(1));
        auto format = r.u8();
        if (!format || (*format != 1 && *format != 2)) throw AttError("malformed Find Information Response");
        const size_t uuid_size = *format == 1 ? 2 : 16;
        uint32_t last = start - 1;
        while (r.remaining() > 0) {
            auto handle = r.u16();
            auto bytes = r.take(uuid_size);
            if (!handle || !bytes) throw AttError("malformed Find Information Response");
            check_in_order("descriptor", *handle, last, start, c.end_handle);
            out.push_back({*handle, *Uuid::from_le_bytes(*bytes)});
            last = *handle;
        }
        // Without a pair, last is still start - 1, and the next round would ask for the same range
        // again.
        if (last < start) throw AttError("empty Find Information Response");
        start = static_cast<uint32_t>(last) + 1;
    }
    co_return out;
}

asio::awaitable<Bytes> GattProcedures::read(uint16_t handle) {
    auto self = shared_from_this();
    Bytes req{att::READ_REQ};
    put_u16(req, handle);
    Bytes rsp = co_await _bearer->request(std::move(req));
    Bytes value(rsp.begin() + 1, rsp.end());
    // A full answer may have more behind it.
    size_t part = rsp.size() - 1;
    // A part that fills the MTU may have been cut short. At an MTU of 23 a first part of 22 octets
    // leads to a request at offset 22; if that brings 5 octets, reading stops with 27. The size
    // limit keeps the next offset within its 16-bit field.
    while (part == static_cast<size_t>(mtu() - 1) && value.size() < 0xFFFF) {
        Bytes blob{att::READ_BLOB_REQ};
        put_u16(blob, handle);
        put_u16(blob, static_cast<uint16_t>(value.size()));
        try {
            rsp = co_await _bearer->request(std::move(blob));
        } catch (const AttErrorResponse& e) {
            // These two errors mean that nothing lies behind the octets already read, as when the
            // value exactly filled the last part. Other errors discard the partial value.
            if (e.code() == att::ERROR_ATTRIBUTE_NOT_LONG || e.code() == att::ERROR_INVALID_OFFSET) break;
            throw;
        }
        part = rsp.size() - 1;
        value.insert(value.end(), rsp.begin() + 1, rsp.end());
    }
    co_return value;
}

asio::awaitable<void> GattProcedures::write(uint16_t handle, std::span<const uint8_t> value, bool with_response) {
    auto self = shared_from_this();
    // Op code and handle take 3 octets, so an MTU of 23 leaves room for 20. Longer values are
    // refused, not split.
    if (value.size() + 3 > mtu()) throw AttError("value of " + std::to_string(value.size()) + " bytes exceeds the ATT MTU");
    Bytes pdu{with_response ? att::WRITE_REQ : att::WRITE_CMD};
    put_u16(pdu, handle);
    // The value is copied before the first suspension, so the caller's octets must stay valid
    // until the coroutine has started and reached this point.
    pdu.insert(pdu.end(), value.begin(), value.end());
    // With a response, the coroutine finishes after the peer has answered, and an error answer
    // reaches the caller as an exception. A command gets no answer, so finishing says nothing
    // about its effect on the peer.
    if (with_response) co_await _bearer->request(std::move(pdu));
    else _bearer->send_command(pdu);
}

asio::awaitable<void> GattProcedures::subscribe(const GattCharacteristic& c, Subscription kind,
                                                NotificationRouter::Subscriber subscriber) {
    // The characteristic is taken by reference and read again after the write, so it must outlive
    // this coroutine.
    auto self = shared_from_this();
    auto cccd = c.cccd_handle();
    if (!cccd) throw AttError("characteristic " + c.uuid.to_string() + " has no configuration descriptor");
    const uint8_t bits = kind == Subscription::Notify ? 0x01 : kind == Subscription::Indicate ? 0x02 : 0x00;
    // Subscribed before the write, so a value sent right after the peer's answer is not lost.
    if (kind == Subscription::Off) {
        // Delivery stops here before the peer is told, and the registration is not restored if the
        // write fails.
        _router.unsubscribe(c.value_handle);
    } else if (subscriber) {
        // The handle is cleared before the new registration, which replaces what was there.
        // Without a subscriber the router is left as it is and just the descriptor is written.
        _router.unsubscribe(c.value_handle);
        if (kind == Subscription::Notify) _router.subscribe_notifications(c.value_handle, std::move(subscriber));
        else _router.subscribe_indications(c.value_handle, std::move(subscriber));
    }
    // The descriptor is a 16-bit little-endian field with the chosen bit in its first octet:
    // Notify writes 01 00, Indicate 02 00 and Off 00 00.
    const uint8_t value[2] = {bits, 0x00};
    std::exception_ptr failed;
    try {
        co_await write(*cccd, value, true);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The peer did not confirm the setting, so the registration made ahead of the write is
        // taken back before the caller sees the error.
        if (kind != Subscription::Off) _router.unsubscribe(c.value_handle);
        std::rethrow_exception(failed);
    }
}

}  // namespace ble::hci
