// The "signal_batch" message built in place goes on the wire byte for byte as the message
// the general publish() route makes from the same fields.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sensor/worker/radio_worker/message_publisher.h"
#include "sensor/worker/radio_worker/radio_worker.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "sensor/channel/worker_queues/frame_codec.h"
#include "sensor/channel/worker_queues/memory_queue.h"

namespace sensor {
namespace {

// Two batches of made-up samples are sent through a MessagePublisher by two routes, and the
// encoded frames are compared. Both routes read the same batch objects, so a difference in bytes
// can only come from how the message is put together. Each frame comes from its own publisher and
// queues, so nothing carries over from one route to the other.
SignalBatchPtr wire_test_batch(SignalKind kind, int channels, int first_index) {
    auto b = std::make_shared<SignalBatch>();
    b->_deviceMac = "C0:4B:10:00:00:01";
    b->_deviceName = "Band-7";
    b->_signalKind = kind;
    b->_sampleRate = 1000;
    b->_channelCount = channels;
    b->_minPackageSampleCount = 10;
    b->_lostPackageCount = 2;
    b->_channelSamples.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < 10; ++k) {
            Sample s;
            s._channelIndex = c;
            s._sampleIndex = first_index + k;
            // For first_index 100, k 0 and channel 0 this gives 3100 - 50000 = -46900, so the
            // values are signed and differ between neighbouring samples and channels.
            s._rawData = (first_index * 31 + k * 7 + c) % 100000 - 50000;
            // One sample per channel is marked lost, index 103 in a batch starting at 100, so both
            // values of the flag get encoded.
            s._isLost = k == 3;
            b->_channelSamples[static_cast<size_t>(c)].push_back(s);
        }
    b->_startTimeStamp = 1'700'000'000'123;
    b->_startTimeSec = 1'700'000'000.123;
    b->_delay = 42;
    return b;
}

std::vector<std::uint8_t> published_frame(const std::function<void(MessagePublisher&)>& publish) {
    auto results = std::make_shared<InMemoryQueue>(10);
    auto data = std::make_shared<InMemoryQueue>(10);
    // The flag is already set, so run() can be called on this thread and still return; publish
    // must therefore come first.
    auto exit_flag = std::make_shared<std::atomic<bool>>(true);
    MessagePublisher publisher(results, data, exit_flag);
    publish(publisher);
    publisher.run();  // hands everything on, then ends on the exit flag
    auto msg = data->try_get();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a missing message
    // gives an empty frame.
    EXPECT_TRUE(msg);
    return msg ? encode_frame(*msg) : std::vector<std::uint8_t>{};
}

TEST(SignalBatchMessage, SameBytesOnTheWireAsThroughThePublishRoute) {
    const std::string mac = "C0:4B:10:00:00:01";
    // Indexes 100 to 109, then 110 to 119, so the second batch follows on without a gap.
    const std::vector<SignalBatchPtr> batches{wire_test_batch(SignalKind::NTF_EEG, 8, 100),
                                              wire_test_batch(SignalKind::NTF_EEG, 8, 110)};
    const auto general = published_frame([&](MessagePublisher& p) {
        // No "type" field here: publish() adds it from its first argument.
        p.publish("signal_batch", QueueMessage{{"device_mac", mac}, {"data", batches_to_wire(batches)}});
    });
    const auto in_place = published_frame([&](MessagePublisher& p) {
        std::vector<QueueMessage> group{RadioWorker::signal_batch_message(mac, batches)};
        p.publish_messages(group);
    });
    // Two empty frames would compare equal, so this stops the test before that could count as a
    // match.
    ASSERT_GT(general.size(), 64u);
    EXPECT_EQ(in_place, general);
    // A map of three keys, "type" first: 0x83, then fixstr "type", fixstr "signal_batch".
    const std::vector<std::uint8_t> head{0x83, 0xa4, 't', 'y', 'p', 'e', 0xac, 's', 'i', 'g', 'n', 'a', 'l', '_',
                                         'b', 'a', 't', 'c', 'h', 0xaa, 'd', 'e', 'v', 'i', 'c', 'e', '_', 'm', 'a', 'c'};
    // The map starts after the frame's first four bytes, hence the offset.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), in_place.begin() + 4));
}

}  // namespace
}  // namespace sensor
