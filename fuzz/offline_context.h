#pragma once
// One data context without a device, built once per fuzzing process and reset for each
// input by loading a replay configuration, as a capture replay does.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"

namespace kelvana_fuzz {

struct OfflineContext {
    std::shared_ptr<sensor::RawQueue> raw = std::make_shared<sensor::RawQueue>(4096);
    sensor::ParsedQueue parsed{2000};
    std::shared_ptr<sensor::DeviceSessionDataCtx> ctx;

    OfflineContext() {
        sensor::DataCtxClock clock;
        clock.limits.watchdog_interval = 3600.0;  // inputs are fed directly; no stall rules
        ctx = sensor::DeviceSessionDataCtx::create(nullptr, "C0:FF:EE:00:00:01", raw, {}, clock);
        ctx->_on_data_callback = [](std::vector<sensor::SignalBatchPtr>) {};
    }

    static OfflineContext& get() {
        static auto* instance = new OfflineContext();  // never destroyed: fuzzers exit without cleanup
        return *instance;
    }

    // Loads a configuration as a replay does, from the same starting point every time
    // (a key the configuration leaves out would otherwise keep the previous input's value).
    void load(const nlohmann::ordered_json& config) {
        ctx->isUniversalStream.store(false);
        ctx->load_replay_config(config);
    }

    // Hands each notification to the context's consumer and scans, in the framing the
    // loaded configuration selects, then delivers what was parsed.
    void feed(const std::vector<std::vector<uint8_t>>& notifications) {
        const bool universal = ctx->isUniversalStream.load();
        for (const auto& n : notifications) {
            raw->try_put_reusing([&](std::vector<uint8_t>& into) { into.assign(n.begin(), n.end()); });
            ctx->_intake(parsed, {}, universal, "Unexpected error");
            if (universal) {
                asio::io_context io;
                asio::co_spawn(io, ctx->_scan_universal_pass(parsed, {}), [](std::exception_ptr) {});
                io.run();
            } else if (ctx->_concat_framing_on()) {
                ctx->_scan_concat_pass(parsed, {});
            }
            while (ctx->_drain_parsed_one(parsed)) {
            }
        }
        while (raw->try_get()) {
        }
    }
};

// Splits bytes into notifications: each is one length byte (0 to 255) and that many bytes.
inline std::vector<std::vector<uint8_t>> split_notifications(std::span<const uint8_t> bytes) {
    std::vector<std::vector<uint8_t>> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t announced = bytes[pos++];
        const size_t n = std::min(announced, bytes.size() - pos);
        out.emplace_back(bytes.begin() + pos, bytes.begin() + pos + n);
        pos += n;
    }
    return out;
}

}  // namespace kelvana_fuzz
