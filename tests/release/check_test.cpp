/*
 * Runs the update check and its HTTP client against a local TLS server, then compares the record,
 * the error text and the requests the server saw. The fixture owns the server and builds settings
 * that point at it; a test gives a path its reply, runs check_for_update and reads the outcome. A
 * reply stays in force until its path is given another, and the request list grows through the
 * whole test, so the order of replies and checks matters. The last two tests work without the
 * fixture, on the redirect rules and on the choice of certificate store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "release/check.hpp"
#include "release/held_back.hpp"
#include "updater/fixtures.hpp"
#include "updater/tls_server.hpp"

namespace ardovane::updater {
namespace {

using namespace std::chrono_literals;
using testing::local_pki;
using testing::Reply;
using testing::TlsServer;

// One text stands for several failures: an unreachable server, a refused certificate, an error
// status with a JSON body and an answer past the limits. A test that compares with it must
// therefore rule out the other causes by its own setup.
constexpr const char* no_release = "Could not fetch a valid release JSON from the remote";

// The server's certificate verifies because of ca.pem; the untrusted case further down swaps in
// the default file and is refused.
CertificateStore test_store() {
    return {local_pki("ca.pem"), std::string(default_certificate_directory)};
}

Reply json_reply(int status, std::string body) {
    return Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests do not carry over
// from one test to the next.
class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck() : server(local_pki("server.pem"), local_pki("server.key")) {}

    // The running version is 3.4.1, so the default endpoint resolves to /update/linux/3.4.1, the
    // path most tests give a reply. Tests change the returned copy to vary one setting at a time.
    CheckSettings settings(std::optional<std::string> endpoint = std::nullopt) const {
        return CheckSettings{
            .endpoints = {endpoint.value_or(update_endpoint(server.origin()))},
            .current = *parse_version("3.4.1"),
            .certificates = test_store(),
            .appimage = std::filesystem::path("/opt/Ardovane.AppImage"),
            .executable = running_executable(),
        };
    }

    // An origin where nothing listens.
    static std::string closed_origin() {
        // The port in the zeroed address is 0, so bind lets the kernel pick a free one, and
        // getsockname is needed to learn which. The socket never listens, and closing it leaves
        // nothing to accept a connection.
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        close(probe); // nothing listens there now
        return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }

    // Replaces any earlier reply for the path and checks at once, so one test can call it again
    // and again. The path is the one for version 3.4.1; a check with another current version asks
    // elsewhere and needs its own route.
    std::expected<UpdateRecord, std::string> check_with(Reply reply) {
        server.route("/update/linux/3.4.1", std::move(reply));
        return check_for_update(settings());
    }

    TlsServer server;
};

// The endpoint carries its placeholders percent-encoded: %7B%7Btarget%7D%7D is {{target}}. The
// check decodes first and fills in afterwards, so the server sees /update/linux/3.4.1 and no
// braces.
TEST_F(UpdateCheck, AsksTheDecodedEndpointWithTheClientHeaders) {
    EXPECT_EQ(update_endpoint("https://localhost:47443"),
              "https://localhost:47443/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D");
    auto record = check_with(json_reply(200, R"({"version":"3.4.1","url":"https://h/p","signature":"s"})"));
    ASSERT_TRUE(record) << record.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/update/linux/3.4.1");
    EXPECT_EQ(requests[0].headers["accept"], "application/json");
    EXPECT_EQ(requests[0].headers["accept-encoding"], "gzip, deflate");
    EXPECT_EQ(requests[0].headers.count("connection"), 0u); // the connection is kept for the downloads
    EXPECT_EQ(requests[0].headers["user-agent"], "ArdovaneUpdater/3.4.1");
}

// Escapes decode alike in either case, %7B and %7b, and the query string is decoded along with the
// path.
TEST_F(UpdateCheck, PlaceholdersAreReplacedInOrderAfterDecoding) {
    // "{{arch}}" is replaced last, so a target or version that produced the
    // text would be replaced too; a percent-escape of invalid UTF-8 becomes
    // U+FFFD.
    EXPECT_EQ(endpoint_url("https://h/%7B%7Barch%7D%7D/%7b%7btarget%7d%7d/%7B%7Bcurrent_version%7D%7D?x=%ff",
                           *parse_version("3.4.1")),
              "https://h/x86_64/linux/3.4.1?x=\xEF\xBF\xBD");
}

// The version field picks the branch of the loop: when set, a record is expected and error is not
// read; when null, a failure is expected and should_update is not read.
struct CheckCase {
    const char* name;
    Reply reply;
    const char* version; // record expected with this version, or nullptr
    bool should_update;
    const char* error; // exact text, or beginning when it ends in "..."
};

TEST_F(UpdateCheck, AnswersEachServerReply) {
    // The two fields a usable reply needs, spliced in at the top level or inside a platform entry.
    // The signature is compared as the same text later, so the check hands it on undecoded.
    const std::string package = R"("url":"https://localhost/p.tar.gz","signature":"c2ln")";
    // The running version is 3.4.1, so 3.4.2 and 3.5.0-rc.1 are updates while 3.4.1 and 3.4.0 give
    // a record without one. Build identifiers take part in the order here, although semantic
    // versioning gives them no precedence: 3.4.1+1 is newer than 3.4.1. An error status with a
    // JSON body ends in no_release, but a body that does not parse reports the parser's error,
    // even with status 500.
    const CheckCase cases[] = {
        {"newer, with a v", json_reply(200, R"({"version":"v3.4.2",)" + package + "}"), "3.4.2", true, nullptr},
        {"same version", json_reply(200, R"({"version":"3.4.1",)" + package + "}"), "3.4.1", false, nullptr},
        {"older", json_reply(200, R"({"version":"3.4.0",)" + package + "}"), "3.4.0", false, nullptr},
        {"build identifiers count", json_reply(200, R"({"version":"3.4.1+1",)" + package + "}"), "3.4.1+1", true,
         nullptr},
        {"pre-release of a later version", json_reply(200, R"({"version":"3.5.0-rc.1",)" + package + "}"), "3.5.0-rc.1",
         true, nullptr},
        {"name instead of version", json_reply(200, R"({"name":"3.5.0",)" + package + "}"), "3.5.0", true, nullptr},
        {"gzip-encoded body", Reply{.status = 200, .body = R"({"version":"3.5.0",)" + package + "}", .gzip = true},
         "3.5.0", true, nullptr},
        {"platform key entry", json_reply(200, R"({"version":"3.5.0","platforms":{"linux-x86_64":{)" + package + "}}}"),
         "3.5.0", true, nullptr},

        {"both version and name", json_reply(200, R"({"version":"3.5.0","name":"3.5.0",)" + package + "}"), nullptr,
         false, "duplicate field `version`..."},
        {"only another platform, even when older",
         json_reply(200, R"({"version":"3.0.0","platforms":{"windows-x86_64":{)" + package + "}}}"), nullptr, false,
         "the platform `linux-x86_64` was not found on the response `platforms` object"},
        {"no url", json_reply(200, R"({"version":"3.5.0"})"), nullptr, false,
         "the `url` field was not set on the updater response"},
        {"no signature", json_reply(200, R"({"version":"3.5.0","url":"https://h/p"})"), nullptr, false,
         "the `signature` field was not set on the updater response"},
        {"bad pub_date", json_reply(200, R"({"version":"3.5.0","pub_date":"yesterday",)" + package + "}"), nullptr,
         false, "invalid value for `pub_date`: ..."},
        {"version no semver", json_reply(200, R"({"version":"3.5",)" + package + "}"), nullptr, false,
         "invalid value for `version`: ..."},
        {"204 with an empty body", json_reply(204, ""), nullptr, false, "[json.exception.parse_error..."},
        // HTTP gives a 204 no body, so even one sent after it is never read.
        {"204 with JSON", json_reply(204, "{}"), nullptr, false, "[json.exception.parse_error..."},
        {"404 with JSON", json_reply(404, R"({"error":"not found"})"), nullptr, false, no_release},
        {"500 with JSON", json_reply(500, "null"), nullptr, false, no_release},
        {"500 with an HTML page", Reply{.status = 500, .body = "<html><body>oops</body></html>"}, nullptr, false,
         "[json.exception.parse_error..."},
        {"200 with an empty body", json_reply(200, ""), nullptr, false, "[json.exception.parse_error..."},
    };
    for (const CheckCase& test : cases) {
        auto record = check_with(test.reply);
        if (test.version) {
            // ASSERT ends the whole test at the first case without a record, because the lines
            // below dereference it.
            ASSERT_TRUE(record) << test.name << ": " << record.error();
            EXPECT_EQ(record->version.text(), test.version) << test.name;
            EXPECT_EQ(record->should_update, test.should_update) << test.name;
            EXPECT_EQ(record->download_url, "https://localhost/p.tar.gz") << test.name;
            EXPECT_EQ(record->signature, "c2ln") << test.name;
            continue;
        }
        ASSERT_FALSE(record) << test.name;
        // Each case without a version must give an error text, since a string_view cannot be built
        // from a null pointer.
        std::string_view expected = test.error;
        // Three dots at the end ask for a prefix match: "invalid value for `version`: ..." is cut
        // to the part before the dots, and whatever detail follows in the real error is left open.
        if (expected.ends_with("...")) {
            expected.remove_suffix(3);
            EXPECT_TRUE(record.error().starts_with(expected)) << test.name << ": " << record.error();
        } else {
            EXPECT_EQ(record.error(), expected) << test.name;
        }
    }
}

TEST_F(UpdateCheck, KeepsTheRecordForTheInstall) {
    auto record =
        check_with(json_reply(200, R"({"version":"3.5.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00+03:00",
        "url":"https://h/top","signature":"top",
        "platforms":{"linux-x86_64":{"url":"https://h/linux","signature":"linux"}}})"));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->date, "2026-12-01T10:00:00+03:00");
    EXPECT_EQ(record->body, "Fixes");
    EXPECT_EQ(record->download_url, "https://h/linux");
    EXPECT_EQ(record->signature, "linux");
    EXPECT_EQ(record->current.text(), "3.4.1");
    EXPECT_EQ(record->program_file, "/opt/Ardovane.AppImage");

    // A missing pub_date leaves no date at all, while missing notes leave an empty text.
    record = check_with(json_reply(200, R"({"version":"3.5.0","url":"https://h/p","signature":"s"})"));
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->date);
    EXPECT_EQ(record->body, "");

    // Without APPIMAGE the program file is the executable's directory.
    CheckSettings without_appimage = settings();
    // The reply given just above is still in force, so this check can run without a new route.
    without_appimage.appimage.reset();
    record = check_for_update(without_appimage);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->program_file, running_executable()->parent_path());
}

// A newer release that failed here before, or whose rollout has not reached
// this machine, is no update; one that is older than the running version
// stays no update without a reason.
TEST_F(UpdateCheck, FailedVersionsAndTheRolloutHoldANewerReleaseBack) {
    testing::TempDirectory directory;
    auto failed = directory / "ardovane-failed-versions";
    // The check finds this file through failed_record, and the reason given here comes back in
    // parentheses at the end of the held_back text.
    record_failed(failed, *parse_version("3.5.0"), FailureKind::final_failure, "its first run: ended by signal 11");
    const std::string machine = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // The bucket depends on the machine and on the version, so it is worked out for 3.6.0, the
    // version offered in the rollout cases. A release is taken only when the bucket is below the
    // rollout: were the bucket 40, a rollout of 40 would still leave this machine out and 41 would
    // take it in. A rollout of 0 therefore takes in no machine.
    unsigned bucket = rollout_bucket(machine, *parse_version("3.6.0"));
    struct HoldCase {
        const char* name;
        std::string version;
        std::optional<unsigned> rollout;
        std::optional<std::string> held_back; // nullopt: taken when newer
        bool should_update;
    } cases[] = {
        {"a version that failed here", "3.5.0", std::nullopt,
         "version 3.5.0 failed on this machine before and is not taken again (its first run: ended by signal 11)",
         false},
        {"a newer one is tried", "3.6.0", std::nullopt, std::nullopt, true},
        {"rollout 0 halts it", "3.6.0", 0,
         "version 3.6.0 is rolled out to 0 % of machines, which does not include this one yet", false},
        {"a share up to this machine's bucket", "3.6.0", bucket,
         "version 3.6.0 is rolled out to " + std::to_string(bucket) +
             " % of machines, which does not include this one yet",
         false},
        {"a share past it", "3.6.0", bucket + 1, std::nullopt, true},
        {"an older version: nothing to hold back", "3.4.0", 0, std::nullopt, false},
    };
    CheckSettings held = settings();
    held.failed_record = failed;
    held.machine = machine;
    for (const auto& test : cases) {
        // Without a rollout the field is left out of the document altogether, and 3.6.0 is then
        // taken. The fragment brings its own comma, so the JSON stays valid either way.
        std::string rollout = test.rollout ? R"(,"rollout":)" + std::to_string(*test.rollout) : "";
        server.route("/update/linux/3.4.1",
                     json_reply(200, R"({"version":")" + test.version +
                                         R"(","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s")" +
                                         rollout + "}}}"));
        auto record = check_for_update(held);
        ASSERT_TRUE(record) << test.name << ": " << record.error();
        EXPECT_EQ(record->should_update, test.should_update) << test.name;
        // Compared as optionals: a release that is taken, or one that is merely older, must carry
        // no reason, not even an empty one.
        EXPECT_EQ(record->held_back, test.held_back) << test.name;
    }
}

// An older release is taken only by the loader whose version a withdrawal
// names, when the withdrawal's signature of "withdraw <running> for
// <offered>" verifies with the loader's key; it then goes through the
// rollout like any update. Every other withdrawal is no update, and no error.
TEST_F(UpdateCheck, ASignedWithdrawalOffersTheOlderReleaseToTheWithdrawnVersionOnly) {
    testing::TempDirectory directory;
    // Only the first key goes into the loader's key ring. The second makes a well-formed signature
    // of the right message that must still be refused.
    testing::SigningKey key(directory / "key");
    testing::SigningKey other(directory / "other");
    // Each call writes the same message file, and the signature file beside it belongs to the
    // latest call.
    auto signed_text = [&](const testing::SigningKey& signer, std::string_view message) {
        testing::write_file(directory / "message", message);
        return signer.sign(directory / "message");
    };
    // This must stay directly before the read of message.minisig below, which would otherwise pick
    // up the signature of another message. The signed text has no leading v and no line end; an
    // offer written as v3.4.0 is still matched against 3.4.0, while a signed line end makes the
    // signature useless.
    const std::string accepted = signed_text(key, "withdraw 3.4.1 for 3.4.0");
    // The accepted signature with its trusted comment altered: line 4 no
    // longer signs it.
    std::string forged_text = testing::read_file(directory / "message.minisig");
    // Both texts are 11 characters long, so a single digit changes and the layout of the signature
    // file stays whole. If the signer's comment lacked this text, find would return npos and
    // replace would throw.
    forged_text.replace(forged_text.find("timestamp:0"), 11, "timestamp:9");
    const std::string forged = testing::base64(forged_text);
    // Names both versions, so it fits only the cases that withdraw 3.4.1 and offer 3.4.0. Those
    // cases add "..." to it, because the verifier's own words follow.
    const std::string unsigned_prefix = "the withdrawal of version 3.4.1 for 3.4.0 is not signed with the update key: ";
    // A withdrawal of 3.4.1 with a signature that does not verify leaves a diagnostic. One of
    // another version, one that is no object and one without a signature are passed over silently,
    // and for a newer release the withdrawal plays no part.
    struct WithdrawalCase {
        const char* name;
        std::string offered;
        std::string withdrawn; // the `withdrawn` value, JSON; empty: none
        bool should_update;
        // The diagnostic, or its beginning when ending in "...": only a
        // withdrawal of this loader's version concerns it.
        std::string held_back;
        // One case lowers this to 0; in the others the withdrawal and the offered version alone
        // decide.
        std::string rollout = "100";
    } cases[] = {
        {"accepted", "3.4.0", R"({"version":"3.4.1","signature":")" + accepted + R"("})", true, ""},
        {"accepted, with a v on the offered version", "v3.4.0",
         R"({"version":"3.4.1","signature":")" + accepted + R"("})", true, ""},
        {"accepted, but the rollout leaves this machine out", "3.4.0",
         R"({"version":"3.4.1","signature":")" + accepted + R"("})", false,
         "version 3.4.0 is rolled out to 0 % of machines, which does not include this one yet", "0"},
        {"a forged signature", "3.4.0", R"({"version":"3.4.1","signature":")" + forged + R"("})", false,
         unsigned_prefix + "..."},
        {"signed by another key", "3.4.0",
         R"({"version":"3.4.1","signature":")" + signed_text(other, "withdraw 3.4.1 for 3.4.0") + R"("})", false,
         unsigned_prefix + "..."},
        {"signed with a line end", "3.4.0",
         R"({"version":"3.4.1","signature":")" + signed_text(key, "withdraw 3.4.1 for 3.4.0\n") + R"("})", false,
         unsigned_prefix + "..."},
        {"signed for another offered version", "3.4.0",
         R"({"version":"3.4.1","signature":")" + signed_text(key, "withdraw 3.4.1 for 3.3.9") + R"("})", false,
         unsigned_prefix + "..."},
        {"a signed withdrawal of another version", "3.4.0",
         R"({"version":"3.4.2","signature":")" + signed_text(key, "withdraw 3.4.2 for 3.4.0") + R"("})", false, ""},
        {"no withdrawal", "3.4.0", "", false, ""},
        {"a withdrawal that is no object", "3.4.0", R"("3.4.1")", false, ""},
        {"a withdrawal without a signature", "3.4.0", R"({"version":"3.4.1"})", false, ""},
        {"a newer release, withdrawal or not", "3.5.0", R"({"version":"3.4.1","signature":"bm90aGluZw=="})", true, ""},
    };
    CheckSettings loader = settings();
    // The fixture's settings give no keys, so without this line no withdrawal could verify against
    // the key made above.
    loader.keys = KeyRing(key.public_key_text());
    loader.machine = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    for (const auto& test : cases) {
        // The withdrawal sits at the top level of the document, beside `platforms`, while the
        // rollout belongs to the platform entry. An empty value leaves the whole field out.
        std::string withdrawn = test.withdrawn.empty() ? "" : R"(,"withdrawn":)" + test.withdrawn;
        server.route(
            "/update/linux/3.4.1",
            json_reply(200, R"({"version":")" + test.offered +
                                R"(","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s","rollout":)" +
                                test.rollout + "}}" + withdrawn + "}"));
        auto record = check_for_update(loader);
        ASSERT_TRUE(record) << test.name << ": " << record.error();
        EXPECT_EQ(record->should_update, test.should_update) << test.name;
        // The flag marks a step back to an older release that is really taken. The 3.5.0 case
        // updates because it is newer, so its flag stays false, and so does that of the valid
        // withdrawal stopped by a rollout of 0.
        EXPECT_EQ(record->withdrawal, test.should_update && test.offered != "3.5.0") << test.name;
        // Here no reason and an empty reason count as the same, unlike in the rollout test above.
        std::string held_back = record->held_back.value_or("");
        std::string_view expected = test.held_back;
        if (expected.ends_with("...")) {
            expected.remove_suffix(3);
            EXPECT_TRUE(held_back.starts_with(expected)) << test.name << ": " << held_back;
        } else {
            EXPECT_EQ(held_back, expected) << test.name;
        }
    }

    // A loader at the offered version, or older, reads the document as before.
    server.route("/update/linux/3.4.0", json_reply(200, R"({"version":"3.4.0","url":"https://h/p","signature":"s",
        "withdrawn":{"version":"3.4.1","signature":")" + accepted +
                                                            R"("}})"));
    server.route("/update/linux/3.3.0", json_reply(200, R"({"version":"3.4.0","url":"https://h/p","signature":"s",
        "withdrawn":{"version":"3.4.1","signature":")" + accepted +
                                                            R"("}})"));
    // Both documents offer 3.4.0 and withdraw 3.4.1. At 3.4.0 that is the same version and no
    // update; at 3.3.0 it is an ordinary newer release. Neither loader is the withdrawn one, so
    // the flag and the reason stay unset.
    for (const char* current : {"3.4.0", "3.3.0"}) {
        CheckSettings at = loader;
        // Changing the version also changes the path that is asked, which is why each version has
        // its own route.
        at.current = *parse_version(current);
        auto record = check_for_update(at);
        ASSERT_TRUE(record) << current << ": " << record.error();
        EXPECT_EQ(record->should_update, std::string_view(current) == "3.3.0") << current;
        EXPECT_FALSE(record->withdrawal) << current;
        EXPECT_FALSE(record->held_back) << current;
    }
}

// The report of the last update attempt goes with one check that a server
// answered, whatever the answer; a check that reached no server keeps it for
// the next one.
TEST_F(UpdateCheck, TheFieldReportIsSentOnceByACheckThatWasAnswered) {
    testing::TempDirectory directory;
    auto file = directory / "ardovane-field-report";
    // The three parts become event, offered and reason in the query, in this order.
    const FieldReport crashed{"trial-failed", "3.4.2", "SIGSEGV"};
    const std::string query = "/update/linux/3.4.1?event=trial-failed&offered=3.4.2&reason=SIGSEGV";
    CheckSettings reporting = settings();
    reporting.field_report = file;

    record_field_report(file, crashed);
    CheckSettings unreachable = reporting;
    unreachable.endpoints = {update_endpoint(closed_origin())};
    EXPECT_FALSE(check_for_update(unreachable));
    EXPECT_EQ(read_field_report(file), crashed);

    // A 500 fails the check but is still an answer, so it uses the report up: the check after it
    // asks without the query.
    server.route("/update/linux/3.4.1", json_reply(500, R"({"error":"busy"})"));
    EXPECT_FALSE(check_for_update(reporting));
    server.route("/update/linux/3.4.1", json_reply(200, R"({"version":"3.4.1","url":"https://h/p","signature":"s"})"));
    EXPECT_TRUE(check_for_update(reporting));
    auto requests = server.requests();
    // Two and not three, since the first check went to a port where this server does not listen.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, query);
    EXPECT_EQ(requests[1].target, "/update/linux/3.4.1");
    EXPECT_FALSE(std::filesystem::exists(file));

    // Without a report file (reports off) the check asks as it always did and
    // leaves one that is there alone.
    record_field_report(file, crashed);
    EXPECT_TRUE(check_for_update(settings()));
    EXPECT_EQ(server.requests().back().target, "/update/linux/3.4.1");
    EXPECT_EQ(read_field_report(file), crashed);
}

TEST_F(UpdateCheck, UnreachableServerAndUntrustedCertificateFindNoRelease) {
    auto record = check_for_update(settings(update_endpoint(closed_origin())));
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), no_release);

    // The route holds a valid newer release, so only the refused certificate can explain the
    // failure below.
    server.route("/update/linux/3.4.1", json_reply(200, R"({"version":"3.5.0","url":"https://h/p","signature":"s"})"));
    CheckSettings untrusted = settings();
    untrusted.certificates = {std::string(default_certificate_file), std::string(default_certificate_directory)};
    record = check_for_update(untrusted);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), no_release);
}

// The check's request made as the program starts: the first check takes its
// answer instead of asking; a later one asks anew.
TEST_F(UpdateCheck, TakesTheEarlyAnswerOnce) {
    // Two different documents show where an answer came from. The early request gets the newer
    // release and the route then changes to the running version, so an update can come only from
    // the early answer, and no update only from a fresh request.
    const char* newer = R"({"version":"3.5.0","url":"https://h/p","signature":"s"})";
    const char* same = R"({"version":"3.4.1","url":"https://h/p","signature":"s"})";
    server.route("/update/linux/3.4.1", json_reply(200, newer));
    CheckSettings early = settings();
    // The early answer is made from the finished settings and then stored in them, where
    // check_for_update looks for it.
    early.early = early_answer(early);
    ASSERT_TRUE(early.early);
    // The request has to be answered by the time this returns, because the next line replaces the
    // reply.
    early.early->fetch(early);
    server.route("/update/linux/3.4.1", json_reply(200, same));

    auto first = check_for_update(early);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->should_update);
    // Still the one request made by fetch; the check sent none of its own.
    EXPECT_EQ(server.requests().size(), 1u);

    // The same settings object is used again, so the early answer must count as spent after the
    // first check.
    auto second = check_for_update(early);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->should_update);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateCheck, WithoutTheEarlyRequestTheCheckAsksItself) {
    EXPECT_FALSE(early_answer(settings("/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D"))); // no server set

    server.route("/update/linux/3.4.1", json_reply(200, R"({"version":"3.5.0","url":"https://h/p","signature":"s"})"));
    CheckSettings abandoned = settings();
    abandoned.early = early_answer(abandoned);
    // Nothing was fetched before this, so the single request counted at the end is the one the
    // check made itself.
    abandoned.early->abandon();
    auto record = check_for_update(abandoned);
    ASSERT_TRUE(record) << record.error();
    EXPECT_TRUE(record->should_update);
    EXPECT_EQ(server.requests().size(), 1u);
}

// These failures come before any request, and the empty request list at the end covers all three
// checks. They keep their own texts and are not folded into no_release.
TEST_F(UpdateCheck, EarlyFailures) {
    CheckSettings no_endpoint = settings();
    no_endpoint.endpoints.clear();
    EXPECT_EQ(check_for_update(no_endpoint).error(), "Unable to check update, `url` is required.");

    CheckSettings no_executable = settings();
    no_executable.executable = std::unexpected("No such file or directory (os error 2)");
    EXPECT_EQ(check_for_update(no_executable).error(), "No such file or directory (os error 2)");

    // Decoded and filled in, this reads "no url/linux", which has no scheme or host to connect to.
    auto record = check_for_update(settings("no%20url/%7B%7Btarget%7D%7D"));
    ASSERT_FALSE(record);
    EXPECT_NE(record.error(), no_release); // the URL parser's own text, at once
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, AnswersPastTheLimitsFindNoRelease) {
    const std::string document = R"({"version":"3.5.0","url":"https://h/p","signature":"s"})";
    CheckSettings limited = settings();
    // At one byte every 100 ms, about ten of the document's 55 bytes arrive within this second, so
    // the trickled reply is cut off long before it is whole.
    limited.document_deadline = 1s;
    struct LimitCase {
        const char* name;
        Reply reply;
    };
    // Each of these answers is a valid document that a check without limits
    // would read.
    const LimitCase cases[] = {
        // 16 MiB of trailing spaces: about 16 KiB on the wire.
        {"gzip bomb", Reply{.body = document + std::string(16 << 20, ' '), .gzip = true}},
        // A byte every 100 ms: whole after 5.5 s.
        {"trickled past the deadline", Reply{.body = document, .pause = 100ms, .piece = 1}},
        // The same port answers plain HTTP with the document.
        {"redirect to plain HTTP",
         Reply{.status = 302, .headers = {{"Location", server.plain_origin() + "/plain/update"}}}},
    };
    // A complete answer waits behind the redirect, so following it to plain HTTP would show up as
    // a record and not as some other failure.
    server.route("/plain/update", json_reply(200, document));
    for (const LimitCase& test : cases) {
        server.route("/update/linux/3.4.1", test.reply);
        auto record = check_for_update(limited);
        // A record turns into the text "a record of 3.5.0", which cannot equal no_release, so one
        // comparison handles both outcomes and prints what was found.
        EXPECT_EQ(record ? "a record of " + record->version.text() : record.error(), no_release) << test.name;
    }
    // Plain requests arrive on the same port and would be in this list too, so it also shows a
    // redirect that was followed but gave no record.
    for (const auto& request : server.requests())
        EXPECT_TRUE(request.tls) << request.target;

    // Up to the cap the decoded document is read.
    server.route("/update/linux/3.4.1", Reply{.body = document, .gzip = true});
    // The cap is inclusive and counts bytes after gzip decoding: the 55-byte document is read with
    // a cap of 55 and refused with 54.
    limited.max_document_bytes = document.size();
    EXPECT_TRUE(check_for_update(limited));
    limited.max_document_bytes = document.size() - 1;
    EXPECT_EQ(check_for_update(limited), std::unexpected(std::string(no_release)));
}

TEST(UpdateClient, FollowsFiveRedirectsWithinHttpsAndFailsTheSixth) {
    TlsServer server(local_pki("server.pem"), local_pki("server.key"));
    // One status for each of hops 0 to 5, and each hop points to the next. Starting at /hop1 takes
    // five redirects to reach /hop6, and starting at /hop0 takes six, one more than allowed.
    const int codes[] = {301, 302, 303, 307, 308, 302};
    for (int hop = 0; hop < 6; ++hop) {
        // The Location is a path without an origin, so the client must resolve it against the URL
        // it has just asked.
        server.route("/hop" + std::to_string(hop),
                     Reply{.status = codes[hop], .headers = {{"Location", "/hop" + std::to_string(hop + 1)}}});
    }
    server.route("/hop6", Reply{.status = 200, .body = "arrived"});
    UpdateClient client(test_store(), user_agent("3.4.1"));

    auto five = client.get(server.origin() + "/hop1", "*/*");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->body, "arrived");

    auto six = client.get(server.origin() + "/hop0", "*/*");
    ASSERT_FALSE(six);
    EXPECT_NE(six.error().find("too many redirects"), std::string::npos) << six.error();

    // A 300 is an answer, not a redirect.
    server.route("/choices", Reply{.status = 300, .headers = {{"Location", "/hop6"}}, .body = "pick"});
    // Had the Location been followed, the status would be 200 from /hop6 and not 300.
    auto choices = client.get(server.origin() + "/choices", "*/*");
    ASSERT_TRUE(choices) << choices.error();
    EXPECT_EQ(choices->status, 300);

    // From HTTPS, never to plain HTTP.
    server.route("/leave", Reply{.status = 307, .headers = {{"Location", server.plain_origin() + "/hop6"}}});
    // The reply for /hop6 exists, so the redirect is refused for its scheme and not for a missing
    // target. The last request seen is still a TLS one: the plain address was never asked.
    auto left = client.get(server.origin() + "/leave", "*/*");
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), "refused the redirect from '" + server.origin() + "/leave' to '" + server.plain_origin() +
                                "/hop6': an HTTPS request is redirected only to HTTPS");
    EXPECT_TRUE(server.requests().back().tls);
}

TEST(CertificateStore, ComesFromTheEnvironmentWhichStaysAsItWas) {
    const char* saved_file = std::getenv("SSL_CERT_FILE");
    const char* saved_directory = std::getenv("SSL_CERT_DIR");
    // Copied before the environment changes, since setenv and unsetenv can invalidate the pointers
    // from getenv.
    std::string file = saved_file ? saved_file : "";
    std::string directory = saved_directory ? saved_directory : "";

    // One variable is unset and the other empty, to show that both lead to the defaults. The
    // checks on getenv below make sure that reading the store leaves them in exactly this state.
    unsetenv("SSL_CERT_FILE");
    setenv("SSL_CERT_DIR", "", 1);
    CertificateStore defaults = certificate_store_from_environment();
    EXPECT_EQ(defaults.file, default_certificate_file);
    EXPECT_EQ(defaults.directory, default_certificate_directory);
    EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "");
    // With no store named, the loader's own roots when it gives them.
    CertificateStore own = certificate_store_from_environment("roots");
    // The given roots take the place of the default file and are not added to it, so the file is
    // empty.
    EXPECT_EQ(own.roots_pem, "roots");
    EXPECT_EQ(own.file, "");

    // A certificate file the user named before start is the one used.
    setenv("SSL_CERT_FILE", local_pki("ca.pem").c_str(), 1);
    // A file named in the environment wins over the roots passed in, which are dropped.
    CertificateStore chosen = certificate_store_from_environment("roots");
    EXPECT_EQ(chosen.file, local_pki("ca.pem"));
    EXPECT_EQ(chosen.roots_pem, "");
    // A real request follows, because matching paths alone would not show that the chosen file is
    // used to verify a server.
    TlsServer server(local_pki("server.pem"), local_pki("server.key"));
    server.route("/ok", Reply{.status = 200, .body = "{}"});
    auto response = UpdateClient(chosen, user_agent("3.4.1")).get(server.origin() + "/ok", "application/json");
    EXPECT_TRUE(response) << response.error();

    // The environment belongs to the whole process, so later tests would see these values. The
    // checks above are all EXPECT, so a mismatch does not skip the restoring.
    file.empty() ? unsetenv("SSL_CERT_FILE") : setenv("SSL_CERT_FILE", file.c_str(), 1);
    directory.empty() ? unsetenv("SSL_CERT_DIR") : setenv("SSL_CERT_DIR", directory.c_str(), 1);
}

} // namespace
} // namespace ardovane::updater
