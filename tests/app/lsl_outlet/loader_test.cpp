// Loading liblsl: a usable library, and the one error for each way it can be unusable.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "sensor/app/lsl_outlet/lsl_library.h"
#include "tests/app/lsl_outlet/stub_lsl.h"

namespace sensor::lsl::testing {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Every refusal says how to get a usable library.
const auto kSaysHowToInstall = AllOf(HasSubstr("LSL output unavailable: "), HasSubstr("Install liblsl 1.14 or newer"),
                                     HasSubstr("KELVANA_LSL_LIBRARY"));

TEST(LslLibrary, LoadsEveryFunctionOfAUsableLibrary) {
    StubLsl stub;
    std::string error = "stale";
    auto library = LslLibrary::load(stub.path(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(library->version(), 116);
    const LslApi& api = library->api();
    for (const void* fn : {(const void*)api.library_version, (const void*)api.local_clock,
                           (const void*)api.create_streaminfo, (const void*)api.destroy_streaminfo,
                           (const void*)api.get_desc, (const void*)api.append_child,
                           (const void*)api.append_child_value, (const void*)api.create_outlet,
                           (const void*)api.destroy_outlet, (const void*)api.push_chunk_dtp,
                           (const void*)api.push_sample_strt, (const void*)api.last_error})
        EXPECT_NE(fn, nullptr);
    stub.set_clock(42.5);
    EXPECT_EQ(api.local_clock(), 42.5);
}

TEST(LslLibrary, AMissingLibraryIsOneErrorNamingThePath) {
    std::string error;
    EXPECT_FALSE(LslLibrary::load("/nonexistent/liblsl.so", error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("liblsl could not be loaded from /nonexistent/liblsl.so")));
}

TEST(LslLibrary, ALibraryLackingAFunctionNamesIt) {
    StubLsl stub(LSL_STUB_WITHOUT_CHUNKS_PATH);
    std::string error;
    EXPECT_FALSE(LslLibrary::load(stub.path(), error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("(liblsl 1.16) lacks lsl_push_chunk_dtp."),
                             Not(HasSubstr("lsl_local_clock"))));
}

TEST(LslLibrary, AnOlderLibraryIsRefusedWithItsVersion) {
    StubLsl stub;
    stub.set_version(113);
    std::string error;
    EXPECT_FALSE(LslLibrary::load(stub.path(), error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("is liblsl 1.13, older than the 1.14 the kit needs")));
    stub.set_version(114);  // the oldest accepted
    EXPECT_TRUE(LslLibrary::load(stub.path(), error)) << error;
}

TEST(LslLibrary, ALibraryThatIsNotLiblslIsRefused) {
    std::string error;
    EXPECT_FALSE(LslLibrary::load("libm.so.6", error));
    EXPECT_THAT(error, AllOf(kSaysHowToInstall, HasSubstr("libm.so.6 is not liblsl: it lacks lsl_library_version")));
}

}  // namespace
}  // namespace sensor::lsl::testing
