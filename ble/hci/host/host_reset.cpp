/*
 * Brings a controller to a known state: a reset, then a fixed run of queries and mask settings,
 * then corrections to what it claims. Each step awaits its answer through send_sync_command, whose
 * default status check throws, so one refusal or time-out ends the whole sequence and leaves the
 * host not initialised. The answers land in the host's public fields, and some later steps depend
 * on the supported-commands mask read near the start.
 */
#include "ble/hci/defs/byte_reader.h"
#include "ble/hci/host/host.h"

namespace ble::hci {

namespace {
Command command(uint16_t opcode, Bytes parameters = {}) { return Command{opcode, std::move(parameters)}; }

// Events the host wants: the defaults of the Core Specification plus the LE meta event.
const Bytes EVENT_MASK{0xFF, 0xFF, 0xFB, 0xFF, 0x07, 0xF8, 0xBF, 0x3D};
// LE Connection Complete, Advertising Report, Connection Update Complete, Read Remote
// Features Complete, Long Term Key Request.
const Bytes LE_EVENT_MASK{0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Copies N octets starting at `at`, or nothing when the answer is too short, so the target then
// keeps its former content. Callers pass 1 to step over the status octet.
template <size_t N>
void copy_out(const Bytes& from, size_t at, std::array<uint8_t, N>& to) {
    if (from.size() >= at + N) std::copy(from.begin() + static_cast<ptrdiff_t>(at), from.begin() + static_cast<ptrdiff_t>(at + N), to.begin());
}
}  // namespace

asio::awaitable<void> Host::reset() {
    auto self = shared_from_this();
    // Clears the flag on every way out, an exception included. Declared after `self`, it is
    // destroyed first, while the host is still held.
    struct Resetting {
        bool& flag;
        ~Resetting() { flag = false; }
    } resetting{_resetting};
    _resetting = true;
    _initialised = false;
    if (_on_links_ended) _on_links_ended(HCI_CONNECTION_TERMINATED_BY_LOCAL_HOST_ERROR);
    co_await initialise();
    // Has to follow initialise(), which overwrites the mask edited here.
    apply_controller_corrections();
    _initialised = true;
}

asio::awaitable<void> Host::initialise() {
    co_await send_sync_command(command(op::RESET));

    auto commands = co_await send_sync_command(command(op::READ_LOCAL_SUPPORTED_COMMANDS));
    // Emptied first, so that a short answer leaves no command marked as supported instead of the
    // previous reset's bits.
    local_supported_commands = {};
    copy_out(commands.return_parameters, 1, local_supported_commands);

    auto features = co_await send_sync_command(command(op::READ_LOCAL_SUPPORTED_FEATURES));
    copy_out(features.return_parameters, 1, local_supported_features);

    auto version = co_await send_sync_command(command(op::READ_LOCAL_VERSION_INFORMATION));
    {
        ByteReader r(version.return_parameters);
        // Skips the status, already checked; fields a short answer lacks become 0.
        r.u8();
        local_version.hci_version = r.u8().value_or(0);
        local_version.hci_subversion = r.u16().value_or(0);
        local_version.lmp_version = r.u8().value_or(0);
        local_version.company_identifier = r.u16().value_or(0);
        local_version.lmp_subversion = r.u16().value_or(0);
    }

    if (supports_command(op::READ_LOCAL_EXTENDED_FEATURES)) {
        for (uint8_t page = 0;; ++page) {
            Bytes page_parameter{page};
            auto extended = co_await send_sync_command(command(op::READ_LOCAL_EXTENDED_FEATURES, page_parameter));
            const auto& rp = extended.return_parameters;
            // The answer made by the host names the asked page as the last one, so page 0 gives 0
            // >= 0 and one pass ends the loop.
            if (rp.size() < 3 || page >= rp[2]) break;
        }
    }

    if (supports_command(op::READ_BD_ADDR)) {
        auto address = co_await send_sync_command(command(op::READ_BD_ADDR));
        copy_out(address.return_parameters, 1, public_address);
    }

    co_await send_sync_command(command(op::SET_EVENT_MASK, EVENT_MASK));
    co_await send_sync_command(command(op::LE_SET_EVENT_MASK, LE_EVENT_MASK));

    auto le_features = co_await send_sync_command(command(op::LE_READ_LOCAL_SUPPORTED_FEATURES));
    copy_out(le_features.return_parameters, 1, le_local_supported_features);

    auto buffers = co_await send_sync_command(command(op::LE_READ_BUFFER_SIZE));
    {
        ByteReader r(buffers.return_parameters);
        r.u8();
        le_acl_data_packet_length = r.u16().value_or(0);
        total_num_le_acl_data_packets = r.u8().value_or(0);
    }
}

void Host::apply_controller_corrections() {
    // These controllers claim LE Extended Create Connection and then refuse it with
    // Unknown HCI Command; without the bit, connections use the legacy command.
    if (!hci_metadata.vendor_id || !CLEAR_EXT_CREATE_VIDS.contains(*hci_metadata.vendor_id)) return;
    const auto bit = supported_command_bit(op::LE_EXTENDED_CREATE_CONNECTION);
    if (!bit) return;
    // For octet 37, bit 7 the operand is 0x7F: 0xFF becomes 0x7F, and the other commands in that
    // octet keep their bits.
    local_supported_commands[bit->octet] &= static_cast<uint8_t>(~(1u << bit->bit));
}

}  // namespace ble::hci
