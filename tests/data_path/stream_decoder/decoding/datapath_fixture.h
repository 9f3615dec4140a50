#pragma once
// A streaming data context without a device, with hand-configured slots, a
// parse-result queue and a record of what the data callback received.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sensor/base/common_tools/crc.h"
#include "kelvana/signal_batch.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "tests/data_path/stream_decoder/support/ctx_harness.h"

namespace sensor::test {

using Bytes = std::vector<uint8_t>;

struct SlotSpec {
    SignalKind kind = SignalKind::NTF_EEG;
    int bits = 8;
    bool is_signed = false;
    int channels = 1;
    uint64_t mask = 1;
    int package_samples = 1;
    int min_samples = 1;
    int index_length = 1;
    double K = 1.0;
    double rate = 100.0;
};

inline std::shared_ptr<SignalBatch> make_slot(const std::string& mac, const SlotSpec& s) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = mac;
    b->_signalKind = s.kind;
    b->_resolutionBits = s.bits;
    b->_resolutionSigned = s.is_signed ? 1 : 0;
    b->_channelCount = s.channels;
    b->_channelMask = s.mask;
    b->_packageSampleCount = s.package_samples;
    b->_minPackageSampleCount = s.min_samples;
    b->_packageIndexLength = s.index_length;
    b->K_ = s.K;
    b->_sampleRate = s.rate;
    b->clear();
    return b;
}

// kind byte, index (little-endian, `index_length` bytes), then `body`.
inline Bytes package(SignalKind kind, int index, int index_length, std::initializer_list<uint8_t> body = {}) {
    Bytes p{static_cast<uint8_t>(kind)};
    for (int i = 0; i < index_length; ++i) p.push_back(static_cast<uint8_t>((index >> (8 * i)) & 0xFF));
    p.insert(p.end(), body);
    return p;
}

// A data frame of the concatenated framing: 0x55, length, payload, CRC-8.
inline Bytes concat_frame(const Bytes& payload) {
    Bytes f{0x55, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(calc_crc8(payload));
    return f;
}

// A frame of the universal framing: header, length, payload, CRC-16 little-endian.
inline Bytes universal_frame(uint8_t header, const Bytes& payload) {
    Bytes f{header, static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    const uint16_t c = crc16_cal(payload, static_cast<long>(payload.size()));
    f.push_back(static_cast<uint8_t>(c & 0xFF));
    f.push_back(static_cast<uint8_t>(c >> 8));
    return f;
}

inline void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

class DataPathTest : public ::testing::Test {
protected:
    explicit DataPathTest(bool with_client = false) : h(CtxOptions{.with_client = with_client}), ctx(*h.ctx) {
        ctx._is_data_transfering.store(true);
        ctx._on_data_callback = [this](std::vector<SignalBatchPtr> batches) {
            for (auto& b : batches) delivered.push_back(std::move(b));
        };
    }

    SignalBatch& configure(SignalBatchType type, const SlotSpec& spec) {
        ctx.set_slot(type, make_slot(h.mac, spec));
        return *ctx.signalBatchs[type];
    }

    // Delivers everything queued on the parse-result queue.
    void drain() {
        while (ctx._drain_parsed_one(parsed)) {
        }
    }

    // Channel `c` of a slot as text: raw values, "L" for a lost placeholder.
    static std::string channel_text(const SignalBatch& b, size_t c = 0) {
        std::string out;
        if (c >= b._channelSamples.size()) return out;
        for (const auto& s : b._channelSamples[c]) {
            if (!out.empty()) out += ' ';
            out += s._isLost ? std::string("L") : std::to_string(s._rawData);
        }
        return out;
    }

    // Delivered samples of channel `c` over every delivered batch of `kind`.
    std::string delivered_text(SignalKind kind, size_t c = 0) const {
        std::string out;
        for (const auto& b : delivered) {
            if (b->_signalKind != kind) continue;
            const std::string part = channel_text(*b, c);
            if (part.empty()) continue;
            if (!out.empty()) out += ' ';
            out += part;
        }
        return out;
    }

    // Runs the raw-queue consumer until the raw queue is empty and it has idled
    // `idle_rounds` times, then stops it. Errors are reported through `errors`.
    void run_consumer(bool universal, int idle_rounds = 2) {
        asio::io_context io;
        std::shared_ptr<ParsedQueue> buf(&parsed, [](ParsedQueue*) {});
        DataCallback on_data = [this](std::vector<SignalBatchPtr> batches) {
            for (auto& b : batches) delivered.push_back(std::move(b));
        };
        ErrorCallback on_error = [this](const std::string& e) { errors.push_back(e); };
        auto op = universal ? ctx._processUniversalData(buf, on_data, on_error) : ctx._process_data(buf, on_data, on_error);
        auto done = asio::co_spawn(io, std::move(op), asio::use_future);
        auto sleeps = [&] { return std::count(h.client->calls.begin(), h.client->calls.end(), "sleep(0.01)"); };
        const auto start = sleeps();
        for (int guard = 0; guard < 1'000'000; ++guard) {
            if (ctx._rawDataBuffer->empty() && sleeps() - start >= idle_rounds) break;
            io.restart();
            io.poll_one();
        }
        ctx._is_running.store(false);
        io.restart();
        io.run();
        ctx._is_running.store(true);
        done.get();
    }

    void push_raw(const Bytes& notification) { ctx._rawDataBuffer->try_put(notification); }

    CtxHarness h;
    DeviceSessionDataCtx& ctx;
    ParsedQueue parsed{0};
    std::vector<SignalBatchPtr> delivered;
    std::vector<std::string> errors;
};

}  // namespace sensor::test
