/*
 * Tests the update check from version comparison and endpoint rules up to whole requests against a
 * local fake HTTP server. The server-backed cases build a configuration from the server's origin,
 * run check_update and compare the release or the exact error text. A successful check has two
 * layers: the result says the check worked, and the optional inside it says whether an update is
 * offered. The expected paths and platform keys are fixed to linux and x86_64.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include "support/fake_http.h"
#include "update/minisign_signer.h"
#include "util/version.h"

namespace zirv::update {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::reply;

// Numbers compare as numbers, so 0.1.10 is above 0.1.9 and beta.10 above beta.9, where text order
// would say the opposite. A pre-release ranks below its own release but above the previous one.
// Text that is no full version is never newer: 01.2.3 would win if read as 1.2.3, but its leading
// zero rules it out.
TEST(UpdaterVersion, SemanticOrder) {
    struct Case { const char* candidate; const char* current; bool newer; };
    const Case cases[] = {
        {"0.1.3", "0.1.2", true},  {"0.2.0", "0.1.9", true},  {"1.0.0", "0.99.99", true},
        {"0.1.2", "0.1.2", false}, {"0.1.1", "0.1.2", false}, {"0.1.10", "0.1.9", true},
        {"0.1.3-beta.1", "0.1.2", true}, {"0.1.2-beta.1", "0.1.2", false},
        {"0.1.2-beta.2", "0.1.2-beta.1", true}, {"0.1.2-beta.10", "0.1.2-beta.9", true},
        {"0.1.2-rc.1", "0.1.2-beta.1", true}, {"v0.1.3", "0.1.2", true},
        {"0.1.3+build.5", "0.1.2", true}, {"garbage", "0.1.2", false}, {"0.1", "0.1.2", false},
        {"01.2.3", "0.1.2", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdaterConfigCheck, EndpointRules) {
    // One configuration is changed step by step, so each check depends on the fields set before
    // it.
    UpdaterConfig c;
    EXPECT_EQ(validate_config(c).error(), "Updater does not have any endpoints set.");
    c.endpoints = {"http://example.com/api/update/{{target}}/{{arch}}/{{current_version}}"};
    EXPECT_EQ(validate_config(c).error(),
              "The configured updater endpoint must use a secure protocol like `https`.");
    c.allow_loopback_http = true;  // only plain loopback addresses pass, even then
    EXPECT_FALSE(validate_config(c));
    // The loopback permission is still on from the step above, so the host alone turns the refusal
    // into a pass.
    c.endpoints = {"http://127.0.0.1:5/x"};
    EXPECT_TRUE(validate_config(c));
}

// The set-up refuses what the check would refuse, so a configuration that cannot be used stops
// start-up instead of failing each update check later.
TEST(UpdaterConfigCheck, SetUpRefusesAnEndpointWithoutHttps) {
    const std::string tail = "/api/update/{{target}}/{{arch}}/{{current_version}}";
    auto plain = set_up_updater({"http://updates.example.com" + tail}, "key");
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    // The first endpoint is valid, so the error can only come from the second one.
    auto second = set_up_updater({"https://updates.example.com" + tail, "ftp://updates.example.com" + tail}, "key");
    ASSERT_FALSE(second.ok()) << "every endpoint is checked, not just the first";
    EXPECT_EQ(second.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    auto none = set_up_updater({}, "key");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Updater does not have any endpoints set.");

    auto good = set_up_updater({"https://updates.example.com" + tail}, "key");
    ASSERT_TRUE(good.ok()) << good.error();
    EXPECT_EQ(good->endpoints, std::vector<std::string>{"https://updates.example.com" + tail});
    // The text "key" is no minisign key file, yet the set-up succeeds and hands it on unchanged: a
    // malformed key is not refused at this point.
    EXPECT_EQ(good->pubkey, "key");
    // The program asks as the version it was built as.
    EXPECT_EQ(endpoint_url(good->endpoints[0], *good),
              "https://updates.example.com/api/update/linux/x86_64/" + std::string(app_version()));
}

// Gives each test its own key pair and a configuration aimed at that test's server.
class UpdateService : public ::testing::Test {
protected:
    UpdaterConfig config_for(const FakeHttpServer& s) {
        UpdaterConfig c;
        // The origin belongs to a running server, so the configuration is useful only while that
        // server lives. It is plain http, which is why the loopback permission is needed below.
        c.endpoints = {s.origin() + "/api/update/{{target}}/{{arch}}/{{current_version}}"};
        c.pubkey = keys.public_key_config();
        c.allow_loopback_http = true;
        c.current_version = "0.1.2";  // the cases below are written against this version
        return c;
    }
    test::MinisignKeys keys;
};

TEST_F(UpdateService, RequestsTheTemplatePathWithJsonAccept) {
    FakeHttpServer server([](const FakeRequest&) { return reply(204, ""); });
    auto r = check_update(config_for(server));
    ASSERT_TRUE(r) << r.error();
    // Status 204 is a successful check with nothing to offer, not an error.
    EXPECT_FALSE(r->has_value());
    auto reqs = server.requests();
    // A fatal check, since the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/update/linux/x86_64/0.1.2");
    EXPECT_EQ(reqs[0].header("Accept").value_or(""), "application/json");
}

// Each row is one server reply with the outcome it must give. The signatures here were not made
// with the fixture's keys and the accepted rows still succeed, so check_update passes a signature
// on without verifying it.
TEST_F(UpdateService, ReplyTable) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;        // empty: success
        std::string version;      // empty: no update offered
        std::string url;
    };
    const std::string top = R"({"version":"0.2.0","notes":"n","pub_date":"2026-12-01T00:00:00Z","url":"https://h/p.zip","signature":"c2ln"})";
    // The Windows entry comes first, so taking the first platform instead of looking up
    // `linux-x86_64` would return w.zip and fail the row.
    const std::string plat = R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://h/w.zip","signature":"w"},"linux-x86_64":{"url":"https://h/l.zip","signature":"bA=="}}})";
    // The equal and older rows carry a url and a signature, so the version alone decides that
    // nothing is offered. The rows with a missing field use 0.3.0, a newer version, so they cannot
    // end as "no update". A 500 reply gives the same error as a body that is not JSON.
    const Case cases[] = {
        {"no update", 204, "", "", "", ""},
        {"newer at the top level", 200, top, "", "0.2.0", "https://h/p.zip"},
        {"platforms form", 200, plat, "", "0.3.0", "https://h/l.zip"},
        {"equal version", 200, R"({"version":"0.1.2","url":"u","signature":"s"})", "", "", ""},
        {"older version", 200, R"({"version":"0.1.0","url":"u","signature":"s"})", "", "", ""},
        {"missing platform", 200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the platform `linux-x86_64` was not found in the response `platforms` object", "", ""},
        {"missing url", 200, R"({"version":"0.3.0","signature":"s"})",
         "the `url` field was not set on the updater response", "", ""},
        {"missing signature", 200, R"({"version":"0.3.0","url":"u"})",
         "the `signature` field was not set on the updater response", "", ""},
        {"not json", 200, "<html>oops</html>", "Could not fetch a valid release JSON from the remote", "", ""},
        {"server error", 500, "{}", "Could not fetch a valid release JSON from the remote", "", ""},
    };
    for (const auto& c : cases) {
        // A new server for each row keeps replies apart. The handler refers to the row and must
        // not outlive this pass of the loop.
        FakeHttpServer server([&](const FakeRequest&) {
            return reply(c.status, c.body, {{"Content-Type", "application/json"}});
        });
        auto r = check_update(config_for(server));
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
            // A failed result holds no release, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->has_value(), !c.version.empty()) << c.name;
        if (r->has_value()) {
            EXPECT_EQ((*r)->version, c.version) << c.name;
            EXPECT_EQ((*r)->url, c.url) << c.name;
            // The replies carry no such field: this is the version from the configuration, handed
            // back with the offer.
            EXPECT_EQ((*r)->current_version, "0.1.2");
        }
    }
}

TEST_F(UpdateService, UnreachableServiceGivesNoValidRelease) {
    UpdaterConfig c;
    // The test counts on nothing listening on port 1 of the loopback address, so the connection
    // itself fails.
    c.endpoints = {"http://127.0.0.1:1/api/update/{{target}}/{{arch}}/{{current_version}}"};
    // Without this the plain http address would break the endpoint rule, and the test would not
    // reach the connection failure.
    c.allow_loopback_http = true;
    auto r = check_update(c);
    ASSERT_FALSE(r);
    // The same text as for a bad reply, so a caller cannot tell an unreachable service from an
    // invalid one by the error.
    EXPECT_EQ(r.error(), "Could not fetch a valid release JSON from the remote");
}

}  // namespace
}  // namespace zirv::update
