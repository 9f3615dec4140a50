// Notifications through the kit's host: the controller's H4 byte stream is cut into
// packets, ACL fragments are put back together into L2CAP frames, the ATT bearer takes
// the Handle Value Notifications and the router hands each value, stamped, to a raw
// queue of the device client's kind, which a consumer drains as the data context does.
// The baseline is a memcpy of the same H4 bytes. Arguments: the ACL data length of the
// controller (27, the default of LE links, or 251 with a longer data length), so one
// 244-byte notification arrives in ten fragments or in one.
// Run on demand:   build/<config>/bench/hci_host/hci_host_bench
// Items are notifications; the ratios compare bytes per second, to set beside the
// decoder's per-byte figure of bench/data_path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ble/hci/acl/connection_manager.h"
#include "ble/hci/att/att_bearer.h"
#include "ble/hci/gatt/gatt_procedures.h"
#include "ble/hci/host/host.h"
#include "ble/hci/transport/h4_framer.h"
#include "ble/hci/transport/transport.h"
#include "bench/support/ratio_reporter.h"
#include "sensor/base/common_tools/bounded_queue.h"
#include "sensor/base/common_tools/event_loop.h"

namespace {

using ble::hci::Bytes;
constexpr uint16_t HANDLE = 0x0040;
constexpr uint16_t VALUE_HANDLE = 0x0009;
constexpr size_t VALUE_SIZE = 244;  // a full notification at ATT MTU 247
constexpr int NOTIFICATIONS = 256;

// A transport whose packets come from the benchmark.
class FeedTransport : public ble::hci::Transport {
public:
    using Transport::Transport;
    void send(const ble::hci::Packet&) override {}
    void inject(ble::hci::Packet p) { deliver(std::move(p)); }

protected:
    asio::awaitable<void> close_on_owner() override { co_return; }
};

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The controller's side, byte by byte: H4 ACL packets of at most `fragment` data bytes
// carrying one L2CAP frame on the ATT channel.
Bytes h4_notification(size_t fragment, uint8_t seq) {
    Bytes frame;
    put16(frame, static_cast<uint16_t>(3 + VALUE_SIZE));
    put16(frame, 0x0004);
    frame.push_back(0x1B);
    put16(frame, VALUE_HANDLE);
    for (size_t i = 0; i < VALUE_SIZE; ++i) frame.push_back(static_cast<uint8_t>(seq + i));
    Bytes out;
    for (size_t at = 0; at < frame.size(); at += fragment) {
        const size_t n = std::min(fragment, frame.size() - at);
        out.push_back(0x02);
        put16(out, static_cast<uint16_t>(HANDLE | ((at == 0 ? 0x2 : 0x1) << 12)));
        put16(out, static_cast<uint16_t>(n));
        out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(at), frame.begin() + static_cast<ptrdiff_t>(at + n));
    }
    return out;
}

struct Stream {
    std::vector<Bytes> chunks;  // as reads from the transport deliver them: one notification each
    size_t bytes = 0;
};

Stream stream_for(size_t fragment) {
    Stream s;
    for (int i = 0; i < NOTIFICATIONS; ++i) {
        s.chunks.push_back(h4_notification(fragment, static_cast<uint8_t>(i)));
        s.bytes += s.chunks.back().size();
    }
    return s;
}

// LE Connection Complete: status, handle, role central, public peer, interval 6,
// latency 0, time-out 300, clock accuracy.
ble::hci::Packet connection_complete() {
    Bytes event{0x3E, 19, 0x01, 0x00};
    put16(event, HANDLE);
    event.push_back(0x00);
    event.push_back(0x00);
    for (uint8_t b : {1, 2, 3, 4, 5, 6}) event.push_back(b);
    put16(event, 6);
    put16(event, 0);
    put16(event, 300);
    event.push_back(0x00);
    return {ble::hci::PacketType::Event, event};
}

struct HostRig {
    HostRig() {
        transport = std::make_shared<FeedTransport>(loop);
        host = ble::hci::Host::create(transport);
        manager = ble::hci::ConnectionManager::create(host);
        transport->inject(connection_complete());
        connection = manager->find(HANDLE);
        if (!connection) return;
        auto bearer = ble::hci::AttBearer::attach(connection, ble::hci::loop_scheduler(loop));
        gatt = ble::hci::GattProcedures::attach(bearer, connection, "01:02:03:04:05:06/P");
        gatt->router().subscribe_notifications(VALUE_HANDLE, [this](std::span<const uint8_t> value) {
            last_stamp = std::chrono::steady_clock::now().time_since_epoch().count();
            raw.try_put(std::vector<uint8_t>(value.begin(), value.end()));
        });
    }
    void feed(const Stream& s) {
        size_t i = 0;
        for (const auto& chunk : s.chunks) {
            framer.feed(chunk, [this](ble::hci::Packet p) { transport->inject(std::move(p)); });
            if (++i % 8 == 0) drain();
        }
        drain();
    }
    void drain() {
        while (auto e = raw.try_get()) delivered += e->size();
    }

    std::shared_ptr<sensor::EventLoop> loop = sensor::EventLoop::create("bench");
    std::shared_ptr<FeedTransport> transport;
    std::shared_ptr<ble::hci::Host> host;
    std::shared_ptr<ble::hci::ConnectionManager> manager;
    std::shared_ptr<ble::hci::Connection> connection;
    std::shared_ptr<ble::hci::GattProcedures> gatt;
    ble::hci::H4Framer framer;
    sensor::BoundedQueue<std::vector<uint8_t>> raw{2000};
    int64_t last_stamp = 0;
    uint64_t delivered = 0;
};

void finish(benchmark::State& state, const Stream& s) {
    state.SetItemsProcessed(state.iterations() * NOTIFICATIONS);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.bytes));
}

void BM_Memcpy(benchmark::State& state) {
    const Stream s = stream_for(static_cast<size_t>(state.range(0)));
    Bytes dst(4096);
    for (auto _ : state) {
        for (const auto& c : s.chunks) {
            std::memcpy(dst.data(), c.data(), c.size());
            benchmark::ClobberMemory();
        }
    }
    finish(state, s);
}

void BM_HostToRawQueue(benchmark::State& state) {
    const Stream s = stream_for(static_cast<size_t>(state.range(0)));
    HostRig rig;
    if (!rig.gatt) {
        state.SkipWithError("no link");
        return;
    }
    for (auto _ : state) rig.feed(s);
    finish(state, s);
    if (rig.delivered != static_cast<uint64_t>(state.iterations()) * NOTIFICATIONS * VALUE_SIZE)
        state.SkipWithError("notifications lost");
}

void fragments(benchmark::internal::Benchmark* b) { b->Arg(251)->Arg(27); }

BENCHMARK(BM_Memcpy)->Apply(fragments);
BENCHMARK(BM_HostToRawQueue)->Apply(fragments);

}  // namespace

int main(int argc, char** argv) {
    auto options = sensor::bench::RatioOptions::per_byte("BM_Memcpy");
    options.name_arg("251", "one fragment per notification").name_arg("27", "ten fragments per notification");
    return sensor::bench::run_with_ratios(argc, argv, std::move(options));
}
