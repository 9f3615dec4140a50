// Standard headers before Asio's (see docs/worker_process.md).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "sensor/worker/worker_replay/replay_run.h"

#include "kelvana/trace_log.h"
#include "sensor/capture/capture_decoding/held_notifications.h"
#include "sensor/capture/capture_decoding/stream_marks.h"
#include "sensor/capture/capture_formats/kind_channels.h"
#include "sensor/capture/capture_writer/bin_config.h"
#include "sensor/capture/capture_writer/bin_record_reader.h"
#include "sensor/base/common_tools/await_future.h"
#include "sensor/base/common_tools/event_loop.h"
#include "sensor/data_path/stream_decoder/device_session_data_ctx.h"
#include "sensor/data_path/stream_decoder/first_arrival.h"
#include "sensor/data_path/vorlix/protocol.h"
#include "sensor/worker/worker_connection/device_data_loop.h"

namespace sensor {
namespace {
namespace cw = capture_writer;

constexpr std::string_view kTag = RadioWorker::TAG;
constexpr uint64_t kLow32 = 0xFFFFFFFFull;

std::shared_ptr<DeviceSessionDataCtx> context_of(ConnectionCore& core, const std::string& mac) {
    auto entry = core.devices().get(mac);
    return entry ? entry->data_ctx : nullptr;
}

bool is_streaming(const std::shared_ptr<DeviceSessionDataCtx>& ctx) {
    return ctx && ctx->vorlix != nullptr && ctx->isDataTransfering();
}

// An initialised live context's configuration, taken before a capture's replaces it: the
// device's next stream decodes with what its own init set up, not with the capture's.
struct LiveConfiguration {
    nlohmann::ordered_json fields;                     // flags, chip type, device information
    std::vector<std::shared_ptr<SignalBatch>> slots;  // the kinds' parse records, as they were

    explicit LiveConfiguration(const DeviceSessionDataCtx& ctx) : fields(ctx.dump_replay_config()) {
        for (int i = 0; i < SIGNAL_KIND_COUNT; ++i) slots.push_back(ctx.slot(i));
    }
    void restore(DeviceSessionDataCtx& ctx) const {
        ctx.load_replay_config(fields);
        // The very records, so a kind only the capture had is gone again.
        for (int i = 0; i < SIGNAL_KIND_COUNT; ++i) ctx.set_slot(i, slots[static_cast<std::size_t>(i)]);
    }
};

// Undoes what the run did to the context however the run ends (cancellation included).
struct ContextRelease {
    std::shared_ptr<ConnectionCore> core;
    std::string mac;
    std::shared_ptr<DeviceSessionDataCtx> ctx;
    bool owns = false;
    bool prev_transfering = false;
    std::optional<LiveConfiguration> live_config;  // a reused context's, once a capture's replaced it

    ContextRelease() = default;
    ContextRelease(const ContextRelease&) = delete;
    ContextRelease& operator=(const ContextRelease&) = delete;
    ~ContextRelease() { finish(); }

    void finish() {
        if (!ctx) return;
        finish_with(std::exchange(ctx, nullptr));
    }

private:
    void finish_with(const std::shared_ptr<DeviceSessionDataCtx>& used) {
        if (!owns) {
            if (live_config) {
                try {
                    live_config->restore(*used);
                } catch (...) {
                    TraceLog::exception(kTag, "Restoring the device's configuration after the replay failed: " + mac, mac);
                }
            }
            used->_is_data_transfering.store(prev_transfering);
            return;
        }
        try {
            used->close();
        } catch (...) {
        }
        core->devices().update(mac, [&](DeviceEntry& e) {
            if (e.data_ctx == used) e.data_ctx.reset();
        });
    }
};
// A grouped member counts as running until it has read its last record (or its run
// ends otherwise): until then the group's idle stretches are not cut without it.
struct GroupMembership {
    std::shared_ptr<ReplayGroupClock> group;

    explicit GroupMembership(std::shared_ptr<ReplayGroupClock> g) : group(std::move(g)) {}
    GroupMembership(const GroupMembership&) = delete;
    GroupMembership& operator=(const GroupMembership&) = delete;
    ~GroupMembership() { leave(); }

    void leave() {
        if (auto g = std::exchange(group, nullptr); g && g->members_running > 0) --g->members_running;
    }
};

// Tells the application, once per kind and replay, of a kind the capture's configurations
// leave undecoded, with the conversions' texts: a scale factor the decoder refuses (a note, as
// a conversion's), or one whose values no batch can carry (left out, which a conversion
// refuses the capture for, naming the configuration's record).
class ScaleReports {
public:
    ScaleReports(RadioWorker& worker, std::string mac) : _worker(worker), _mac(std::move(mac)) {}

    void check(const DeviceSessionDataCtx& ctx, uint64_t record_index, uint64_t record_offset) {
        const auto problems = capture_formats::scale_problems(ctx.signalBatchs);
        for (const auto& text : problems.refused)
            if (first_for_kind(text)) say(std::string(kReplayNote) + text);
        for (const auto& text : problems.unscalable)
            if (first_for_kind(text))
                say(std::string(kReplayKindLeftOut) + "record " + std::to_string(record_index) + " at byte " +
                    std::to_string(record_offset) + ": " + text);
    }

private:
    // The texts begin with the kind's name and a colon.
    bool first_for_kind(const std::string& text) {
        std::string kind = text.substr(0, text.find(':'));
        if (std::find(_kinds_said.begin(), _kinds_said.end(), kind) != _kinds_said.end()) return false;
        _kinds_said.push_back(std::move(kind));
        return true;
    }
    void say(const std::string& message) {
        TraceLog::w(kTag, message, _mac);
        _worker.publish("error", QueueMessage{{"device_mac", _mac}, {"message", message}});
    }

    RadioWorker& _worker;
    const std::string _mac;
    std::vector<std::string> _kinds_said;
};
}  // namespace

ReplayWaitClock replay_wait_clock(const ReplayTiming& timing, RadioWorker& worker) {
    ReplayWaitClock clock;
    RadioWorker* w = &worker;
    clock.now = timing.now ? timing.now : std::function<double()>([w] { return w->monotonic(); });
    clock.sleep = timing.sleep ? timing.sleep : [](double seconds) -> asio::awaitable<void> {
        return async_sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
    };
    clock.should_exit = [w] { return w->should_exit(); };
    clock.slice = timing.wait_slice;
    return clock;
}

bool replay_refused_for_streaming(ConnectionCore& core, const std::string& mac) {
    return is_streaming(context_of(core, mac));
}

asio::awaitable<ReplayOutcome> replay_bin_run(std::shared_ptr<const ReplaySetup> setup, RadioWorker& worker,
                                              std::string mac, std::string path, bool realtime,
                                              std::shared_ptr<ReplayControl> ctrl,
                                              std::shared_ptr<ReplayGroupClock> group) {
    if (!ctrl) throw std::invalid_argument("replay needs a control record");
    const ReplayTiming& timing = setup->timing;
    const ReplayWaitClock clock = replay_wait_clock(timing, worker);
    ConnectionCore& core = *setup->core;
    GroupMembership membership(group);

    // 1. The context: refuse a live stream, reuse a registered context, else build one.
    ContextRelease release;
    release.core = setup->core;
    release.mac = mac;
    std::shared_ptr<DeviceSessionDataCtx> ctx = context_of(core, mac);
    if (is_streaming(ctx)) co_return ReplayOutcome{kStreamingRefusal, kStreamingRefusal, 0};
    if (!ctx) {
        std::shared_ptr<DeviceSessionDataCtx> built;
        try {
            built = DeviceSessionDataCtx::create(nullptr, mac, std::make_shared<RawQueue>(kRawQueueCapacity), {},
                                                 core.timing().data_ctx_clock);
        } catch (...) {
            if (is_cancellation(std::current_exception())) throw;
            TraceLog::exception(kTag, "Create replay context failed: " + mac, mac);
            const std::string text = "Error: " + failure_text(std::current_exception());
            co_return ReplayOutcome{text, text, 0};
        }
        // Registered only while the MAC has no context; otherwise the one that came first is used.
        ctx = core.devices().update(mac, [&](DeviceEntry& e) {
            if (!e.data_ctx) e.data_ctx = built;
            return e.data_ctx;
        });
        if (ctx != built) {
            built->close();
            if (is_streaming(ctx)) co_return ReplayOutcome{kStreamingRefusal, kStreamingRefusal, 0};
        } else {
            release.owns = true;
            RadioWorker* w = &worker;
            ctx->on_device_info_changed = [w, mac](const nlohmann::ordered_json& fields) {
                w->publish("device_info_update", QueueMessage{{"device_mac", mac}, {"fields", fields}});
            };
        }
    }
    release.ctx = ctx;
    if (!release.owns) {
        release.prev_transfering = ctx->_is_data_transfering.load();
        ctx->_is_data_transfering.store(true);  // the framing decodes data frames only while set
    }

    // 2. Run state.
    const bool owns_ctx = release.owns;
    bool config_seen = ctx->hasInit();
    bool file_config_seen = false;  // a configuration record of this capture was loaded
    // Streams and sample times as the conversions read them (capture_decoding), so that a
    // replay and an export give every sample the same time.
    capture_decoding::StreamMarks marks;
    bool in_stream = false;         // between a stream's start and its stop or the link's loss
    bool after_stop = false;        // between a stream's stop record and the next start
    bool anchored = false;          // times count from a start, or from the first notification fed without one
    bool fed_since_anchor = false;  // data went to the decoder since then
    uint64_t start_ms = 0;          // the latest start record's time
    capture_decoding::HeldNotifications held_before_config;  // fed once a configuration is in place
    uint64_t dropped_before_config = 0;  // past what may wait for it (counted as skipped too)
    ScaleReports scale_reports(worker, mac);
    uint64_t records_read = 0;
    uint64_t next_offset = 0;  // of the record after the one read last
    bool data_loop_started = !owns_ctx;
    const int64_t published_baseline = ctx->_published_signal_batch_msgs.load();
    int64_t processed = 0;
    int64_t skipped = 0;
    bool stopped = false;
    std::optional<uint64_t> last_ts;
    bool pending_first_packet_ts = false;  // the first data package after the start is still to come
    std::optional<std::string> error;
    std::string result;
    RawQueue& raw = *ctx->_rawDataBuffer;

    auto leaving = [&] {
        if (!worker.should_exit() && !ctrl->stop) return false;
        stopped = ctrl->stop;
        return true;
    };
    // Lets the data loop decode what is queued under the state it was fed in (bounded). The
    // data loop of the run's own context runs on this loop and decodes what it takes within its
    // turn, so at full speed the run only gives it turns until the queue is empty: a fixed wait
    // there cost every stream restart 60 ms. A reused context's data loop runs on its device's
    // thread and may still hold what it took last, and paced replay keeps its pace: they poll
    // and settle.
    const bool decoded_on_this_loop = owns_ctx && !realtime;
    auto drain_queued = [&]() -> asio::awaitable<void> {
        const double deadline = clock.now() + timing.config_drain_limit;
        while (!raw.empty() && clock.now() < deadline && !worker.should_exit() && !ctrl->stop) {
            if (decoded_on_this_loop) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            else co_await clock.sleep(timing.config_drain_poll);
        }
        if (!decoded_on_this_loop) co_await clock.sleep(timing.config_settle);
    };
    auto anchor_at = [&](uint64_t ts) {
        ctx->_note_stream_start_ts(static_cast<int64_t>(ts & kLow32), static_cast<int64_t>(ts));
        anchored = true;
        fed_since_anchor = false;
    };
    // Paces (when real time) and queues one data record; false once the run is leaving.
    auto feed = [&](cw::BinRecord& record) -> asio::awaitable<bool> {
        if (realtime) {
            if (group) co_await replay_group_wait(clock, *ctrl, *group, record.ts_ms);
            else co_await replay_pace_sleep(clock, replay_gap_seconds(last_ts, record.ts_ms, timing.max_gap_seconds), *ctrl);
            if (leaving()) co_return false;
        }
        last_ts = record.ts_ms;
        // Without a start before it, a stream's times count from its first notification.
        if (!anchored) anchor_at(record.ts_ms);
        fed_since_anchor = true;
        // The record's time is the notification's arrival, as live.
        const int64_t arrival =
            record.ts_ms <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(record.ts_ms) : RawQueue::kNoTag;
        // Back-pressure instead of loss: a full queue is tried again until it takes the record.
        while (!worker.should_exit() && !ctrl->stop) {
            if (raw.put_or_keep(record.payload, std::chrono::milliseconds(0), arrival)) {
                ++processed;
                co_return !leaving();
            }
            co_await clock.sleep(timing.queue_full_retry);
        }
        leaving();
        co_return false;
    };
    // The first data after the start gives the delay sample times count from, as live. Known
    // once a configuration says which stream this is: the universal stream's start is answered
    // on the data characteristic first (a notification held for the configuration is looked at
    // when it is fed).
    auto note_first_arrival = [&](uint64_t ts, std::span<const uint8_t> payload) {
        if (!pending_first_packet_ts || after_stop ||
            !vorlix::notification_brings_data(ctx->isUniversalStream.load(), payload))
            return;
        pending_first_packet_ts = false;
        if (const auto delay = first_arrival_delay_ms(static_cast<int64_t>(start_ms), static_cast<int64_t>(ts))) {
            ctx->_stream_first_delay_ms.store(*delay);
            ctx->_note_first_packet_arrival(*delay);
        }
    };
    auto start_data_loop = [&] {
        std::weak_ptr<ConnectionCore> weak_core = setup->core;
        std::weak_ptr<DeviceSessionDataCtx> weak_ctx = ctx;
        auto still_ours = [weak_core, weak_ctx, mac] {
            auto c = weak_core.lock();
            auto x = weak_ctx.lock();
            if (!c || !x) return false;
            auto entry = c->devices().get(mac);
            return entry && entry->data_ctx == x;
        };
        worker.main_event_loop()->spawn(run_data_loop(worker, mac, ctx, std::move(still_ours), timing.data_loop_restart_pause));
    };

    try {
        TraceLog::i(kTag, "Replay bin start: " + mac + " file=" + path + " realtime=" + (realtime ? "True" : "False"),
                    mac);
        cw::BinRecordReader reader(path);
        while (auto rec = reader.next()) {
            if (leaving()) break;
            co_await replay_pause_wait(clock, *ctrl, group.get());
            if (leaving()) break;
            const uint64_t ts = rec->ts_ms;
            // The record's place, as a conversion names it.
            const uint64_t record_index = records_read++;
            const uint64_t record_offset =
                std::exchange(next_offset, next_offset + cw::HEADER_SIZE + rec->payload.size());

            if (rec->record_type == cw::BIN_RECORD_CONFIG) {
                try {
                    auto config = cw::decode_bin_config(rec->payload);
                    if (!config) throw std::runtime_error("invalid bin config record");
                    // The data of the previous configuration is decoded with that configuration.
                    if (data_loop_started) co_await drain_queued();
                    if (!owns_ctx && !release.live_config && ctx->hasInit()) release.live_config.emplace(*ctx);
                    // The configuration a device records once its stream's start is answered
                    // (after the first notifications, at times) leaves the stream as it was. No
                    // configuration is a start: the times stay the stream's, as live.
                    const bool within_stream = file_config_seen && in_stream;
                    // Outside a stream it replaces the kinds' slots: the stream before ends whole first.
                    if (!within_stream && fed_since_anchor) co_await ctx->deliver_stream_tail();
                    if (within_stream)
                        ctx->load_replay_config_within_stream(*config);
                    else
                        ctx->load_replay_config(*config);
                    config_seen = true;
                    file_config_seen = true;
                    TraceLog::i(kTag, "Replay config applied: " + mac, mac);
                    scale_reports.check(*ctx, record_index, record_offset);
                } catch (...) {
                    if (is_cancellation(std::current_exception())) throw;
                    TraceLog::exception(kTag, "Replay config record failed: " + mac, mac);
                }
                if (owns_ctx && !data_loop_started && config_seen) {
                    data_loop_started = true;
                    start_data_loop();
                }
                if (config_seen && dropped_before_config > 0) {
                    // Told to the application as the device's other losses are, once: none
                    // is dropped so after a configuration.
                    worker.publish("error", QueueMessage{{"device_mac", mac},
                                                         {"message", std::string(kReplayNote) +
                                                                         capture_decoding::dropped_before_config_text(
                                                                             std::exchange(dropped_before_config, 0))}});
                }
                if (config_seen && held_before_config.size() > 0) {
                    bool going_on = true;
                    for (auto& held : held_before_config.take()) {
                        cw::BinRecord record{cw::BIN_RECORD_DATA, held.ts_ms, std::move(held.bytes)};
                        note_first_arrival(record.ts_ms, record.payload);
                        if (!(going_on = co_await feed(record))) break;
                    }
                    if (!going_on) break;
                }
                continue;
            }
            if (rec->record_type != cw::BIN_RECORD_DATA) {
                const auto mark = marks.mark(*rec);
                if (mark == capture_decoding::StreamMark::Stop || mark == capture_decoding::StreamMark::LinkLost) {
                    in_stream = false;
                    after_stop = after_stop || mark == capture_decoding::StreamMark::Stop;
                }
                if (mark == capture_decoding::StreamMark::Start) {
                    // A stream started again starts its decoding afresh, as live (with or without
                    // a stop before): its package indices begin anew, and the stream before is
                    // decoded whole first, under its own start.
                    if (fed_since_anchor) {
                        co_await drain_queued();
                        co_await ctx->deliver_stream_tail();
                        ctx->clear();
                    }
                    in_stream = true;
                    after_stop = false;
                    start_ms = ts;
                    anchor_at(ts);
                    pending_first_packet_ts = true;
                }
                continue;
            }

            if (config_seen) note_first_arrival(ts, rec->payload);
            // After a stop record: what reached the live kit once the stop was on its way
            // to the device was not decoded there either.
            if (after_stop) {
                ++skipped;
                continue;
            }
            if (!config_seen) {
                if (!held_before_config.hold(ts, std::move(rec->payload))) {
                    ++skipped;
                    ++dropped_before_config;
                }
                continue;
            }
            if (!co_await feed(*rec)) break;
        }
        skipped += static_cast<int64_t>(held_before_config.size());  // no configuration came for them

        membership.leave();
        // End drain: let the decoder take what is queued; a stop skips it.
        const double deadline = clock.now() + timing.end_drain_limit;
        while (!raw.empty() && clock.now() < deadline && !ctrl->stop) co_await clock.sleep(timing.end_drain_poll);
        if (!ctrl->stop && fed_since_anchor) co_await ctx->deliver_stream_tail();  // the capture's end ends its stream
        if (!ctrl->stop) co_await clock.sleep(timing.end_settle);

        if (!config_seen) {
            error = "Error: no config record found in bin file";
            TraceLog::e(kTag, "Replay failed: " + mac + " " + *error, mac);
        }
        if (error && !error->empty()) {
            result = *error;
        } else {
            result = (stopped ? "OK: replay stopped after " : "OK: replayed ") + std::to_string(processed) +
                     " packets (skipped " + std::to_string(skipped) + ")";
        }
    } catch (...) {
        if (is_cancellation(std::current_exception())) throw;
        TraceLog::exception(kTag, "Replay failed: " + mac, mac);
        error = "Error: " + failure_text(std::current_exception());
        result = *error;
    }
    release.finish();
    co_return ReplayOutcome{error, result, ctx->_published_signal_batch_msgs.load() - published_baseline};
}

}  // namespace sensor
