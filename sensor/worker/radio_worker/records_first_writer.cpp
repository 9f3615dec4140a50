#include "sensor/worker/radio_worker/records_first_writer.h"

#include "sensor/capture/capture_writer/bin_record_writer.h"

namespace sensor {
namespace {

class RecordsFirstWriter final : public QueueWriter {
public:
    explicit RecordsFirstWriter(std::shared_ptr<QueueWriter> data) : _data(std::move(data)) {}

    bool try_put(const QueueMessage& msg) override {
        records_first();
        return _data->try_put(msg);
    }
    bool put(const QueueMessage& msg, std::chrono::milliseconds timeout) override {
        records_first();
        return _data->put(msg, timeout);
    }
    std::size_t try_put_many(std::span<const QueueMessage> msgs) override {
        records_first();
        return _data->try_put_many(msgs);
    }
    std::size_t put_many(std::span<const QueueMessage> msgs, std::chrono::milliseconds timeout) override {
        records_first();
        return _data->put_many(msgs, timeout);
    }
    std::size_t try_put_frames(std::span<const EncodedFrame> frames) override {
        records_first();
        return _data->try_put_frames(frames);
    }
    std::size_t put_frames(std::span<const EncodedFrame> frames, std::chrono::milliseconds timeout) override {
        records_first();
        return _data->put_frames(frames, timeout);
    }
    bool closed() const override { return _data->closed(); }
    void close() override { _data->close(); }
    std::size_t maxsize() const override { return _data->maxsize(); }

private:
    static void records_first() { capture_writer::hand_over_written_records(); }
    std::shared_ptr<QueueWriter> _data;
};

}  // namespace

std::shared_ptr<QueueWriter> records_first(std::shared_ptr<QueueWriter> data) {
    if (!data) return data;
    return std::make_shared<RecordsFirstWriter>(std::move(data));
}

}  // namespace sensor
