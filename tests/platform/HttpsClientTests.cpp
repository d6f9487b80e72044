// The HTTPS client against a loopback server with a CA made for this run.

#include "platform/HttpsClient.h"
#include "tests/support/HttpsTestServer.h"
#include "tests/support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <memory>

using platform::HttpsClient::get;
using platform::HttpsRequest;
using namespace std::chrono_literals;

namespace {

// One server is shared by the whole suite, made before the first test and gone after the last. The
// proxy settings are ordinary members, so they are set anew for each test and put around its
// requests.
class HttpsClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<testsupport::HttpsTestServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    // Gives a request that trusts the test CA and ends after 30 s at the latest, so a hung
    // transfer fails its test instead of blocking the run. It is returned by value: a test changes
    // the one field it is about.
    HttpsRequest request(const std::string& path) const {
        HttpsRequest r;
        r.url = server->url(path);
        r.caFile = server->caFile();
        r.totalTimeout = 30s;
        return r;
    }

    static std::unique_ptr<testsupport::HttpsTestServer> server;
    // A proxy from the environment would stand between us and the loopback server.
    testsupport::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};
    // Programs differ in whether they read the lower-case or the upper-case name, so both are set.
    testsupport::ScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1"};
};

std::unique_ptr<testsupport::HttpsTestServer> HttpsClientTest::server;

TEST_F(HttpsClientTest, AnswersCarryTheirStatusAndBody) {
    const auto ok = get(request("/bytes/5"));
    // The failure text is dereferenced only when the assertion fails, which is when ok() is false
    // and there is a text to show.
    ASSERT_TRUE(ok.ok()) << *ok.failure;
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "xxxxx");

    // ok() tells whether an answer arrived, not whether it was a good one: a 404 is ok, and
    // callers must look at the status themselves.
    const auto missing = get(request("/status/404"));
    ASSERT_TRUE(missing.ok()) << *missing.failure;
    EXPECT_EQ(missing.status, 404);
}

TEST_F(HttpsClientTest, BodiesFromTheLimitAreRefusedWithOrWithoutALength) {
    struct Case {
        const char* path;
        bool refused;
    };
    // The limit is the first size refused: with 262144 a body of 262143 bytes passes and one of
    // 262144 does not. Where no length is announced, the client can find this out only by counting
    // what arrives.
    const Case cases[] = {
        {"/bytes/262143", false},
        {"/bytes/262144", true},
        {"/bytes/262143?unsized", false},
        {"/bytes/262144?unsized", true},
        {"/bytes/1000000?unsized", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = request(c.path);
        r.refuseFromBytes = 262144;
        const auto response = get(r);
        EXPECT_EQ(!response.ok(), c.refused);
        EXPECT_EQ(response.bodyTooLarge, c.refused);
        if (!c.refused) {
            EXPECT_EQ(response.body.size(), 262143u);
        } else {
            // A refused response may keep a part of the body, but never as much as the limit.
            EXPECT_LT(response.body.size(), 262144u);
        }
    }
}

TEST_F(HttpsClientTest, RedirectsAreFollowedOnlyOnHttps) {
    const auto followed = get(request("/redirect?to=" + server->url("/bytes/3")));
    ASSERT_TRUE(followed.ok()) << *followed.failure;
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "xxx");

    // The first hop is HTTPS and only the target is plain HTTP, so it is the redirect that must be
    // refused, with nothing of the target's body handed over.
    const auto downgraded = get(request("/redirect?to=" + server->httpURL("/bytes/3")));
    EXPECT_FALSE(downgraded.ok());
    EXPECT_EQ(downgraded.body, "");
}

TEST_F(HttpsClientTest, PlainHttpAndUntrustedServersAreRefused) {
    auto plain = request("/bytes/3");
    plain.url = server->httpURL("/bytes/3");
    const auto refusedPlain = get(plain);
    EXPECT_FALSE(refusedPlain.ok());
    // Status 0 means that no HTTP answer was received at all.
    EXPECT_EQ(refusedPlain.status, 0);

    // Without the test CA the system store decides, and it does not know this server.
    auto untrusted = request("/bytes/3");
    untrusted.caFile.clear();
    const auto refusedUntrusted = get(untrusted);
    ASSERT_FALSE(refusedUntrusted.ok());
    EXPECT_EQ(refusedUntrusted.body, "");
    EXPECT_NE(refusedUntrusted.failure->find("SSL"), std::string::npos) << *refusedUntrusted.failure;
    EXPECT_EQ(refusedUntrusted.failureKind, platform::TransportFailure::certificate);

    // Nobody listens on port 1 of this machine.
    auto closed = request("/bytes/3");
    closed.url = "https://127.0.0.1:1/bytes/3";
    const auto refusedConnection = get(closed);
    ASSERT_FALSE(refusedConnection.ok());
    EXPECT_EQ(refusedConnection.failureKind, platform::TransportFailure::refused) << *refusedConnection.failure;
}

TEST_F(HttpsClientTest, AStalledTransferEnds) {
    auto stalled = request("/stall");
    // The stall limit of 1 s is far below the 30 s for the whole transfer, so timedOut can only
    // come from the stall.
    stalled.stallTimeout = 1s;
    const auto response = get(stalled);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.failureKind, platform::TransportFailure::timedOut) << *response.failure;
    EXPECT_FALSE(response.bodyTooLarge);
    EXPECT_EQ(response.body, "");

    // A whole-transfer limit that passes is told apart from a stall: a trickle never stalls.
    auto capped = request("/trickle/100?every=100");
    // Only the whole-transfer limit is lowered here, from 30 s to 1 s, so the failure must be
    // deadline and not timedOut.
    capped.totalTimeout = 1s;
    const auto late = get(capped);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.failureKind, platform::TransportFailure::deadline) << *late.failure;
}

TEST_F(HttpsClientTest, HeadersAreSent) {
    auto r = request("/echo-agent");
    // Each header is one whole "Name: value" line; the server echoes only the value.
    r.headers = {"User-Agent: Tallyport/9.8.7"};
    const auto response = get(r);
    ASSERT_TRUE(response.ok()) << *response.failure;
    EXPECT_EQ(response.body, "Tallyport/9.8.7");
}

TEST_F(HttpsClientTest, ASinkThatRefusesEndsTheTransfer) {
    std::string seen;
    // The sink refuses on its first call, after keeping the piece. The piece is a view, so its
    // bytes are copied into `seen` during the call.
    const auto response = platform::HttpsClient::stream(request("/bytes/100000"), [&seen](std::string_view piece) {
        seen.append(piece);
        return false;
    });
    EXPECT_FALSE(response.ok());
    // A refusal by the sink is a failure of its own and must not be reported as a body over the
    // size limit.
    EXPECT_FALSE(response.bodyTooLarge);
    EXPECT_LT(seen.size(), 100000u);
}

}  // namespace
