// Without a usable liblsl: one error, no publisher, and the session goes on as before.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>

#include "kelvana/lsl_outlet.h"
#include "sensor/app/lsl_outlet/lsl_library.h"
#include "tests/app/device_session/session_test_support.h"

namespace sensor::testing {
namespace {

using ::testing::HasSubstr;

// Points the library path at a missing file and expects publish to fail with the same text
// unavailableReason gives. A null session gets its own message even then, so that check outranks
// the load failure.
TEST(LslAbsent, PublishingFailsWithTheReasonAndTheSessionIsUntouched) {
    ::setenv(lsl::kLibraryPathEnv, "/nonexistent/liblsl.so", 1);
    // The path is set before any LslPublisher call because the expected reason quotes it; it stays
    // set for the rest of the process.
    SessionFixture f;
    const std::string reason = LslPublisher::unavailableReason();
    EXPECT_THAT(reason, HasSubstr("liblsl could not be loaded from /nonexistent/liblsl.so"));
    std::string error;
    EXPECT_FALSE(LslPublisher::publish(f.session, {}, &error));
    EXPECT_EQ(error, reason);
    EXPECT_FALSE(LslPublisher::publish(nullptr, {}, &error));
    EXPECT_EQ(error, "LSL: no session to publish");
    EXPECT_EQ(f.core().taps(), nullptr);
    f.make_streaming();
    EXPECT_TRUE(f.session->isDataTransfering());
}

}  // namespace
}  // namespace sensor::testing
