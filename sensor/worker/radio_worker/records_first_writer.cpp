/*
 * Wraps the data channel's writer so that each put first passes one gate, which refuses once
 * sealed and otherwise hands the written capture records over before the wrapped writer is called.
 * The factory registers a termination step that seals the gate, and the destructor takes that step
 * out again. The seal is one-way and may be set from the flush's thread while another thread is
 * writing, hence the atomic flag.
 */
#include "sensor/worker/radio_worker/records_first_writer.h"

#include <atomic>

#include "sensor/capture/capture_writer/bin_record_writer.h"
#include "sensor/worker/radio_worker/termination_flush.h"

namespace sensor {
namespace {

class RecordsFirstWriter final : public QueueWriter {
public:
    explicit RecordsFirstWriter(std::shared_ptr<QueueWriter> data) : _data(std::move(data)) {}
    // A flush already under way works on its own copy of the steps, so the seal step can still run
    // after this removal; its weak pointer then finds nothing.
    ~RecordsFirstWriter() override { remove_termination_flush(_seal_step); }

    // A write that began before the seal goes out: its batches were made, and their records
    // written, before the captures closed.
    void seal() { _sealed.store(true); }
    void set_seal_step(int id) { _seal_step = id; }

    bool try_put(const QueueMessage& msg) override {
        if (!records_first()) return false;
        return _data->try_put(msg);
    }
    bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) override {
        if (!records_first()) return false;
        return _data->put(msg, timeout);
    }
    std::size_t try_put_many(std::span<const QueueMessage> msgs) override {
        if (!records_first()) return 0;
        return _data->try_put_many(msgs);
    }
    std::size_t put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout) override {
        if (!records_first()) return 0;
        return _data->put_many(msgs, timeout);
    }
    std::size_t try_put_frames(std::span<const EncodedFrame> frames) override {
        if (!records_first()) return 0;
        return _data->try_put_frames(frames);
    }
    std::size_t put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout) override {
        if (!records_first()) return 0;
        return _data->put_frames(frames, timeout);
    }
    // Reads as closed once sealed, though the wrapped channel may still be open, so a refused put
    // can be told from a full queue.
    bool closed() const override { return _sealed.load() || _data->closed(); }
    void close() override { _data->close(); }
    std::size_t maxsize() const override { return _data->maxsize(); }

private:
    // False once sealed: nothing more goes out.
    bool records_first() const {
        if (_sealed.load()) return false;
        capture_writer::hand_over_written_records();
        return true;
    }
    std::shared_ptr<QueueWriter> _data;
    std::atomic<bool> _sealed{false};
    // Ids start at 1, so 0 matches no step.
    int _seal_step = 0;
};

}  // namespace

std::shared_ptr<QueueWriter> records_first(std::shared_ptr<QueueWriter> data) {
    // A null channel stays null and registers no step.
    if (!data) return data;
    auto writer = std::make_shared<RecordsFirstWriter>(std::move(data));
    // The step list would keep a shared pointer's writer alive, and the destructor that removes
    // the step would never run.
    writer->set_seal_step(add_termination_flush([weak = std::weak_ptr<RecordsFirstWriter>(writer)] {
        if (auto w = weak.lock()) w->seal();
    }));
    return writer;
}

}  // namespace sensor
