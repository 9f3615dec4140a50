// A session published through the public API: the library is found through
// KELVANA_LSL_LIBRARY, batches and markers go out from the session's data thread whether or
// not the application has callbacks, and the streams keep their source ids across a reconnect
// and a new publisher.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>

#include "kelvana/lsl_outlet.h"
#include "sensor/channel/worker_queues/batch_wire.h"
#include "tests/app/device_session/session_test_support.h"
#include "tests/app/lsl_outlet/stub_lsl.h"

namespace sensor::testing {
namespace {

using lsl::testing::make_batch;
using lsl::testing::StubLsl;
using ::testing::ElementsAre;

Json batch_message(SignalBatchPtr batch) {
    std::vector<SignalBatchPtr> list{std::move(batch)};
    return {{"type", "signal_batch"}, {"device_mac", kMac}, {"data", batches_to_wire(list)}};
}

struct LslSessionFixture : SessionFixture {
    LslSessionFixture() { ::setenv(lsl::kLibraryPathEnv, LSL_STUB_PATH, 1); }
    std::vector<std::string> source_ids(const std::string& type) const {
        std::vector<std::string> ids;
        for (const auto& outlet : stub.outlets_of_type(type)) ids.push_back(outlet["info"]["source_id"]);
        return ids;
    }
    StubLsl stub;
};

TEST(LslSession, PublishesFromTheDataThreadWithoutApplicationCallbacks) {
    LslSessionFixture f;
    ASSERT_EQ(LslPublisher::unavailableReason(), "");
    std::string error = "stale";
    auto publisher = LslPublisher::publish(f.session, {}, &error);
    ASSERT_TRUE(publisher) << error;
    EXPECT_EQ(error, "");

    f.make_streaming();
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 0, 4)));
    f.settle();
    const auto outlets = f.stub.outlets_of_type("EEG");
    ASSERT_EQ(outlets.size(), 1u);
    EXPECT_EQ(outlets[0]["info"]["name"], "Dev EEG");
    const auto pushes = f.stub.pushes_to(outlets[0]["outlet"]);
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["data"].size(), 8u);

    // The link drops and comes back; the kit restores the stream, which goes on in the same outlet.
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    // The flag is set before the start is handed to the data thread: its marker is what tells.
    ASSERT_TRUE(wait_until([&] { return f.stub.markers().size() == 5; }));
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 0, 4)));
    f.settle();
    EXPECT_THAT(f.stub.markers(),
                ElementsAre("stream started", "stream stopped", "link lost", "link restored", "stream started"));
    EXPECT_EQ(f.stub.pushes_to(outlets[0]["outlet"]).size(), 2u);

    // The application's callback still gets the same batches.
    Reports seen;
    f.session->setOnDataCallback([&](DeviceSession&, const std::vector<SignalBatchPtr>& batches) {
        seen.add(std::to_string(batches.at(0)->channelSamples().at(0).size()));
    });
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 4, 3)));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.items(), std::vector<std::string>{"3"});
    f.settle();
    EXPECT_EQ(f.stub.pushes_to(outlets[0]["outlet"]).size(), 3u);
}

// The tool publishes a session once it is up: the first loss of its link is told too.
TEST(LslSession, ASessionPublishedOnceUpHasItsFirstLinkLossTold) {
    LslSessionFixture f;
    f.make_streaming();
    f.settle();  // the start's marker would have gone before publishing
    auto publisher = LslPublisher::publish(f.session, {});
    ASSERT_TRUE(publisher);
    f.deliver(state_msg("Disconnected"));
    f.make_ready();
    // The kit restores the stream once the link is back.
    ASSERT_TRUE(wait_until([&] { return f.stub.markers().size() == 4; }));
    EXPECT_THAT(f.stub.markers(), ElementsAre("stream stopped", "link lost", "link restored", "stream started"));
}

TEST(LslSession, SourceIdsStayTheSameForANewPublisher) {
    LslSessionFixture f;
    f.make_streaming();
    auto first = LslPublisher::publish(f.session);
    ASSERT_TRUE(first);
    std::string error;
    EXPECT_FALSE(LslPublisher::publish(f.session, {}, &error));  // one publisher at a time
    EXPECT_EQ(error, "LSL: " + kMac + " is already published");
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 0, 1)));
    f.settle();
    first->close();
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 1, 1)));
    f.settle();
    EXPECT_EQ(f.stub.calls("lsl_push_chunk_dtnp").size(), 1u);  // nothing after the close

    // As after a restart of the application.
    auto second = LslPublisher::publish(f.session);
    ASSERT_TRUE(second);
    f.deliver(batch_message(make_batch(SignalKind::NTF_EEG, 2, 2, 1)));
    f.settle();
    EXPECT_THAT(f.source_ids("EEG"), ElementsAre(kMac + "/NTF_EEG", kMac + "/NTF_EEG"));
    EXPECT_THAT(f.source_ids("Markers"), ElementsAre(kMac + "/Markers", kMac + "/Markers"));
    EXPECT_EQ(f.stub.calls("lsl_push_chunk_dtnp").size(), 2u);
}

TEST(LslSession, APublisherOutlivingItsSessionStillClosesItsOutlets) {
    StubLsl stub;
    auto f = std::make_unique<LslSessionFixture>();
    auto publisher = LslPublisher::publish(f->session);
    ASSERT_TRUE(publisher);
    f.reset();
    EXPECT_TRUE(stub.calls("lsl_destroy_outlet").empty());
    publisher.reset();
    EXPECT_EQ(stub.calls("lsl_destroy_outlet").size(), 1u);  // the marker outlet
}

}  // namespace
}  // namespace sensor::testing
