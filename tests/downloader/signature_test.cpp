// Downloads that must carry a signature: the .minisig beside the file is
// fetched first, and the completed file replaces the target only when it
// matches the key, the signature, the trusted comment and the URL's path.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "commands/network.hpp"
#include "downloader/loopback_server.hpp"
#include "updater/fixtures.hpp"

namespace ardovane::commands {
namespace {

using ardovane::testing::Connection;
using ardovane::testing::LoopbackServer;
using ardovane::testing::Request;
using ardovane::testing::Transport;
using updater::testing::read_file;
using updater::testing::SigningKey;
using updater::testing::TempDirectory;
using updater::testing::write_file;
namespace fs = std::filesystem;

// The caller's `fields` go in verbatim between Content-Length and Connection, so each header line
// passed there must end in "\r\n" itself. The length comes from the body: answer(404, "not found")
// announces 9 bytes.
std::string answer(int status, const std::string& body, const std::string& fields = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           fields + "Connection: close\r\n\r\n" + body;
}

// The two signing keys are shared by the whole suite, while the directory, client settings and
// server belong to one test. A test sets up a server, usually through download_jar(), and then
// compares the result, the files left on the disk and the requests the server recorded.
class SignedDownloads : public ::testing::Test {
protected:
    // Runs once, before the first test. The directory comes first because both keys are given
    // paths inside it. Tests must treat the keys as read-only, since a change would reach the
    // tests that follow.
    static void SetUpTestSuite() {
        keys = new TempDirectory();
        key = new SigningKey(keys->path() / "key");
        other_key = new SigningKey(keys->path() / "other");
    }
    // The directory goes last, after the keys whose paths lie inside it.
    static void TearDownTestSuite() {
        delete other_key;
        delete key;
        delete keys;
    }

    void SetUp() override {
        // A proxy configured on the machine could otherwise come between the client and the
        // loopback server. The variables are removed for the whole process and not put back.
        for (auto name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            ::unsetenv(name);
        // The server answers over TLS, so the client needs the roots of the local test PKI to
        // accept its certificate.
        client_.roots_pem = read_file(fs::path{ARDOVANE_LOCAL_PKI} / "roots.pem");
        // By default a signature is required and only `key` is carried. Whatever `other_key` signs
        // therefore counts as made by an unknown key until a test changes `signatures_.keys`.
        signatures_ = {.required = true, .keys = key->public_key_text()};
    }

    // The .minisig text for `content` signed by `signer` with `comment`.
    std::string sign(const std::string& content, const SigningKey& signer, const std::string& comment) {
        // Each call writes over the same file. The signature is returned as text, so a test can
        // hold several of them at once.
        auto file = work_ / "signed";
        write_file(file, content);
        signer.sign(file, false, comment);
        return read_file(file.string() + ".minisig");
    }

    // Serves `routes` (path -> body; a missing path is a 404) and downloads
    // /Ardovane.jar over the existing jar "old jar".
    std::expected<int, std::string> download_jar(const std::map<std::string, std::string>& routes) {
        // The routes are captured by value because the server outlives this call and its threads
        // may still run the responder after the argument is gone.
        server_.emplace(Transport::tls, [routes](LoopbackServer&, Connection& connection, const Request& request) {
            auto route = routes.find(request.path());
            // An ETag makes a part file worth keeping for a resume.
            connection.send(route == routes.end() ? answer(404, "not found")
                                                  : answer(200, route->second, "ETag: \"v1\"\r\n"));
        });
        // The port is known only once the server exists, so the URL is set here and tests read
        // `url_` after the call.
        url_ = server_->origin() + "/Ardovane.jar";
        // Written on every call, so each case of a loop starts from the same target even when the
        // case before it replaced the jar.
        write_file(jar_, "old jar");
        return download(
            url_, jar_.string(), client_, [](std::uint64_t) {}, signatures_);
    }

    // Plain pointers, so that the suite hooks above decide when the keys are made and destroyed.
    // They are null outside the suite's run.
    static inline TempDirectory* keys = nullptr;
    static inline SigningKey* key = nullptr;
    static inline SigningKey* other_key = nullptr;
    // Must stay above `jar_` and `part_`: members are initialized in the order of declaration, and
    // both paths are built from this directory.
    TempDirectory work_;
    fs::path jar_ = work_ / "Ardovane Launcher.jar";
    // This has to be the name the downloader gives its part file. With another name the checks
    // that no part file is left would pass without testing anything; the resume test, which reads
    // this file's size, would notice.
    fs::path part_ = work_ / ".Ardovane Launcher.jar.ardovane-part";
    downloader::ClientSettings client_;
    DownloadSignatures signatures_;
    // Optional so that a test can put a fresh server in its place. emplace() destroys the old one
    // first, and the new one starts with an empty request list.
    std::optional<LoopbackServer> server_;
    std::string url_;
};

// 21 bytes against the 7 of "old jar", so the two differ in size as well as in content.
const std::string new_jar = "new jar, another size";
// The fields of a trusted comment are separated by tabs, and `file:` holds the path of the URL
// that download_jar() asks for.
const std::string jar_comment = "timestamp:1700000000\tfile:/Ardovane.jar";

TEST_F(SignedDownloads, AMatchingSignatureLetsTheFileIn) {
    auto answered =
        download_jar({{"/Ardovane.jar", new_jar}, {"/Ardovane.jar.minisig", sign(new_jar, *key, jar_comment)}});
    // The message is evaluated only when the assertion fails, which is the case where error() may
    // be called. Tests that expect a refusal assert that first, for the same reason.
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(read_file(jar_), new_jar);
    EXPECT_FALSE(fs::exists(part_));
    auto requests = server_->requests();
    // Asserted rather than expected because the next lines index into the list. Exactly two
    // requests also rules out a separate size probe or a repeated fetch.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path(), "/Ardovane.jar.minisig") << "the signature comes first";
    EXPECT_EQ(requests[1].path(), "/Ardovane.jar");
}

// The jar's step asks for its size and its signature in the same moment: the
// probe is answered only once the signature's request has come too (asked
// one after the other, the probe would wait out the pause), and the download
// that follows takes that signature instead of asking again, once.
TEST_F(SignedDownloads, TheSizeProbeAsksForTheSignatureBesideIt) {
    const std::string signature = sign(new_jar, *key, jar_comment);
    // Written on a server thread and read on the test's thread.
    std::atomic<bool> both_asked = false;
    server_.emplace(Transport::tls, [&](LoopbackServer& server, Connection& connection, const Request& request) {
        if (request.path() == "/Ardovane.jar.minisig") {
            connection.send(answer(200, signature));
            return;
        }
        // requests() returns a copy, so every call has to take a new one to see a request that
        // arrived in the meantime.
        auto asked = [&server] {
            auto requests = server.requests();
            return std::ranges::any_of(requests, [](const Request& r) { return r.path() == "/Ardovane.jar.minisig"; });
        };
        // Waits at most 100 times 20 ms, about two seconds. When the time is up the probe is
        // answered anyway, so a client that asks one after the other fails the check on
        // `both_asked` instead of hanging.
        for (int wait = 0; wait < 100 && !asked(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only a GET counts, so a probe by another method would leave the flag false. The later
        // download also GETs the jar, which is why the flag is checked before that download
        // starts.
        if (request.head.starts_with("GET ") && asked())
            both_asked = true;
        connection.send(answer(200, new_jar));
    });
    url_ = server_->origin() + "/Ardovane.jar";

    EXPECT_EQ(checkfilesize(url_, client_, signatures_), std::to_string(new_jar.size()));
    EXPECT_TRUE(both_asked);

    // Counts afresh on each call, on whichever server `server_` holds at that moment. Once the
    // server is replaced further down, the count starts from zero again.
    auto signature_requests = [&] {
        return std::ranges::count_if(server_->requests(),
                                     [](const Request& r) { return r.path() == "/Ardovane.jar.minisig"; });
    };
    ASSERT_EQ(signature_requests(), 1);
    auto answered = download(
        url_, jar_.string(), client_, [](std::uint64_t) {}, signatures_);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(read_file(jar_), new_jar);
    // The signature fetched beside the probe is the one stored next to the jar, just as if the
    // download had fetched it itself.
    EXPECT_EQ(read_file(jar_.string() + ".minisig"), signature);
    EXPECT_EQ(signature_requests(), 1) << "the signature asked beside the probe is used";
    // Taken once: the next renewal asks again.
    ASSERT_TRUE(download_if_newer(
        url_, jar_.string(), jar_.string() + ".minisig", client_, [](std::uint64_t) {}, signatures_));
    EXPECT_EQ(signature_requests(), 2);

    // Without signatures the probe goes alone.
    EXPECT_EQ(checkfilesize(url_, client_, {}), std::to_string(new_jar.size()));
    EXPECT_EQ(signature_requests(), 2);

    // A signature that does not come is not asked for again by the download:
    // the step meets the refusal once, as when it asked one after the other.
    server_.emplace(Transport::tls, [](LoopbackServer&, Connection& connection, const Request& request) {
        connection.send(request.path() == "/Ardovane.jar.minisig" ? answer(404, "not found") : answer(200, new_jar));
    });
    // The new server has its own port, so the URL must be built again.
    url_ = server_->origin() + "/Ardovane.jar";
    EXPECT_EQ(checkfilesize(url_, client_, signatures_), std::to_string(new_jar.size()));
    auto refused = download(
        url_, jar_.string(), client_, [](std::uint64_t) {}, signatures_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to verify '" + url_ + "': no signature at '" + url_ + ".minisig' (HTTP 404)");
    // One request in all on this server: the probe's 404 is remembered and handed to the download.
    EXPECT_EQ(signature_requests(), 1);
}

TEST_F(SignedDownloads, ARefusedFileLeavesTheTargetAsItWas) {
    struct Case {
        const char* name;
        std::optional<std::string> signature; // nullopt: 404
        std::string reason;                   // after "Failed to verify '<url>': "
        // True only for a signature that passes every check possible without the file, so that the
        // mismatch shows up after the body has arrived.
        bool file_fetched = true;
    };
    // The reasons are compared as prefixes, so some stop where the text goes on with a key.
    // "{url}" stands in for the address, which is unknown until the case's server runs. The
    // oversized signature is one byte over `signature_max_bytes`.
    const Case cases[] = {
        {"missing", std::nullopt, "no signature at '{url}.minisig' (HTTP 404)", false},
        {"too large", std::string(signature_max_bytes + 1, 'x'),
         "the signature at '{url}.minisig' is larger than 8192 bytes", false},
        // Everything but the file itself is checked before the file is fetched.
        {"other key", sign(new_jar, *other_key, jar_comment), "Verify signature error: the signature was made with key",
         false},
        {"signed for the runtime archive",
         sign(new_jar, *key, "timestamp:1700000000\tfile:/java/jre18.0.2+10-linux-amd64-full.zip"),
         "the signature is for '/java/jre18.0.2+10-linux-amd64-full.zip', not for '/Ardovane.jar'", false},
        {"no file field", sign(new_jar, *key, "timestamp:1700000000"),
         "the trusted comment of the signature names no file", false},
        {"signed file without the slash", sign(new_jar, *key, "timestamp:1\tfile:Ardovane.jar"),
         "the signature is for 'Ardovane.jar', not for '/Ardovane.jar'", false},
        {"garbage", std::string("<html>moved</html>"), "Verify signature error: the signature file must have 4 lines",
         false},
        // The file on the server is not the one that was signed.
        {"another file signed", sign("old jar", *key, jar_comment),
         "Verify signature error: the signature does not match the file"},
    };
    for (const Case& tested : cases) {
        // The jar is served in every case, so a fetch count of zero shows that the client chose
        // not to ask for it.
        std::map<std::string, std::string> routes{{"/Ardovane.jar", new_jar}};
        if (tested.signature)
            routes["/Ardovane.jar.minisig"] = *tested.signature;

        auto answered = download_jar(routes);

        ASSERT_FALSE(answered) << tested.name;
        std::string reason = tested.reason;
        // Replaces the 5 characters of "{url}" with the real address; a reason holds it at most
        // once.
        if (auto at = reason.find("{url}"); at != std::string::npos)
            reason.replace(at, 5, url_);
        EXPECT_TRUE(answered.error().starts_with("Failed to verify '" + url_ + "': " + reason))
            << tested.name << ": " << answered.error();
        EXPECT_EQ(refusal_reason(answered.error()), "signature") << tested.name;
        EXPECT_EQ(read_file(jar_), "old jar") << tested.name;
        EXPECT_FALSE(fs::exists(part_)) << tested.name << ": a refused file is not kept for a resume";
        auto requests = server_->requests();
        // Compares whole paths, so requests for signatures are left out of the count, including
        // the one for a single key's signature that follows an answer from an unknown key.
        EXPECT_EQ(std::ranges::count(requests, std::string("/Ardovane.jar"), &Request::path),
                  tested.file_fetched ? 1 : 0)
            << tested.name;
    }
}

// The signature that admitted the installed jar is kept beside it; a jar
// signed earlier never replaces it.
TEST_F(SignedDownloads, AnOlderSignedFileNeverReplacesTheInstalledOne) {
    const fs::path kept = jar_.string() + ".minisig";
    const std::string offered = sign(new_jar, *key, "timestamp:1700000000\tfile:/Ardovane.jar");
    struct Case {
        const char* name;
        // Inside the loop `tested.kept` is this text, while plain `kept` is the path it is written
        // to.
        std::optional<std::string> kept; // nullopt: none kept
        bool replaced;
    };
    // The offered signature is dated 1700000000. Only a kept one with a later time blocks it, such
    // as 1700086400, which is 86400 seconds or one day more. An equal time passes, and a kept
    // signature that cannot be read counts as none.
    const Case cases[] = {
        {"nothing kept (installed before signatures were kept)", std::nullopt, true},
        {"kept signed earlier", sign("old jar", *key, "timestamp:1600000000\tfile:/Ardovane.jar"), true},
        {"kept signed at the same time", sign("old jar", *key, "timestamp:1700000000\tfile:/Ardovane.jar"), true},
        {"kept signed a day later", sign("old jar", *key, "timestamp:1700086400\tfile:/Ardovane.jar"), false},
        // A key this loader no longer carries (retired by a later release)
        // made it when its file came in: its time still counts.
        {"kept by a key no longer carried, signed earlier",
         sign("old jar", *other_key, "timestamp:1600000000\tfile:/Ardovane.jar"), true},
        {"kept by a key no longer carried, signed a day later",
         sign("old jar", *other_key, "timestamp:1700086400\tfile:/Ardovane.jar"), false},
        {"kept but unreadable", std::string("garbage"), true},
    };
    for (const Case& tested : cases) {
        // An accepted case leaves its signature beside the jar, and the next case would be judged
        // against it. Removing a file that is not there is no error.
        fs::remove(kept);
        if (tested.kept)
            write_file(kept, *tested.kept);

        auto answered = download_jar({{"/Ardovane.jar", new_jar}, {"/Ardovane.jar.minisig", offered}});

        if (tested.replaced) {
            ASSERT_TRUE(answered) << tested.name << ": " << answered.error();
            EXPECT_EQ(read_file(jar_), new_jar) << tested.name;
            EXPECT_EQ(read_file(kept), offered) << tested.name << ": the admitting signature is kept";
        } else {
            ASSERT_FALSE(answered) << tested.name;
            // The whole text can be compared because both refused cases use the same pair of
            // times.
            EXPECT_EQ(answered.error(), "Failed to verify '" + url_ +
                                            "': the file is signed at 1700000000, earlier than the installed one "
                                            "(signed at 1700086400); the installed file stays");
            EXPECT_EQ(refusal_reason(answered.error()), "older");
            EXPECT_EQ(read_file(jar_), "old jar") << tested.name;
            EXPECT_EQ(read_file(kept), *tested.kept) << tested.name;
            // The times are compared as soon as the signature is in, which saves fetching a jar
            // that would be refused.
            EXPECT_EQ(server_->requests().size(), 1u) << tested.name << ": the jar itself is not fetched";
        }
        EXPECT_FALSE(fs::exists(part_)) << tested.name;
    }
}

// "<url>.minisig" is made by the publisher's first key; a loader that does not
// carry it asks for "<url>.<KEYID>.minisig" of each key it carries, in order,
// and checks the first one the server has.
TEST_F(SignedDownloads, ALoaderWithoutTheFirstKeyAsksForItsOwnKeysSignatures) {
    // A third key that signs nothing here. It serves as a carried key for which the server has no
    // signature.
    SigningKey stranger(work_.path() / "stranger");
    // Gives the key's id in the form used in the signature's file name. The result of
    // public_key_id() is dereferenced unchecked, so the key text must be valid.
    auto id = [](const SigningKey& signer) {
        return updater::key_id_text(*updater::public_key_id(signer.public_key_text()));
    };
    // Both signatures cover the same bytes and the same comment; they differ only in the key that
    // made them.
    const std::string by_first = sign(new_jar, *key, jar_comment);
    const std::string by_spare = sign(new_jar, *other_key, jar_comment);
    const std::string spare_path = "/Ardovane.jar." + id(*other_key) + ".minisig";
    const std::string stranger_path = "/Ardovane.jar." + id(stranger) + ".minisig";
    struct Case {
        const char* name;
        updater::KeyRing keys;
        std::map<std::string, std::string> signatures; // path -> body beside the jar
        std::vector<std::string> asked;                // the paths requested, in order
        const char* refusal;                           // nullptr: the jar comes in
    };
    // With the stranger and the spare carried, the client gets the first key's signature, which it
    // cannot use, then a 404 under the stranger's id, then the spare's signature, and last the
    // jar. The final case shows that the name alone proves nothing: a signature under the spare's
    // id but made by the first key is refused.
    const Case cases[] = {
        {"the first key carried",
         updater::KeyRing({key->public_key_text(), other_key->public_key_text()}),
         {{"/Ardovane.jar.minisig", by_first}, {spare_path, by_spare}},
         {"/Ardovane.jar.minisig", "/Ardovane.jar"},
         nullptr},
        {"the spare alone",
         other_key->public_key_text(),
         {{"/Ardovane.jar.minisig", by_first}, {spare_path, by_spare}},
         {"/Ardovane.jar.minisig", spare_path, "/Ardovane.jar"},
         nullptr},
        {"each carried key in order",
         updater::KeyRing({stranger.public_key_text(), other_key->public_key_text()}),
         {{"/Ardovane.jar.minisig", by_first}, {spare_path, by_spare}},
         {"/Ardovane.jar.minisig", stranger_path, spare_path, "/Ardovane.jar"},
         nullptr},
        {"none for a carried key",
         other_key->public_key_text(),
         {{"/Ardovane.jar.minisig", by_first}},
         {"/Ardovane.jar.minisig", spare_path},
         "Verify signature error: the signature was made with key "},
        {"one under the spare's name made by another key",
         other_key->public_key_text(),
         {{"/Ardovane.jar.minisig", by_first}, {spare_path, by_first}},
         {"/Ardovane.jar.minisig", spare_path},
         "Verify signature error: the signature was made with key "},
    };
    for (const Case& tested : cases) {
        fs::remove(jar_.string() + ".minisig");
        signatures_.keys = tested.keys;
        auto routes = tested.signatures;
        routes["/Ardovane.jar"] = new_jar;
        auto answered = download_jar(routes);
        std::vector<std::string> asked;
        for (const Request& request : server_->requests())
            asked.push_back(request.path());
        // Comparing the full list checks the order and also that nothing else was requested.
        EXPECT_EQ(asked, tested.asked) << tested.name;
        if (!tested.refusal) {
            ASSERT_TRUE(answered) << tested.name << ": " << answered.error();
            EXPECT_EQ(read_file(jar_), new_jar) << tested.name;
            // The jar is the last request of an accepted case, so the one before it is the
            // signature that admitted the jar: index 0 of two requests, index 2 of four.
            EXPECT_EQ(read_file(jar_.string() + ".minisig"), routes[tested.asked[tested.asked.size() - 2]])
                << tested.name << ": the admitting signature is kept";
            // An accepted case must not go on, because its `refusal` is null and is added to a
            // string below.
            continue;
        }
        ASSERT_FALSE(answered) << tested.name;
        EXPECT_TRUE(answered.error().starts_with("Failed to verify '" + url_ + "': " + tested.refusal))
            << tested.name << ": " << answered.error();
        EXPECT_EQ(read_file(jar_), "old jar") << tested.name;
    }
}

// The "size:" field bounds the body: a longer one stops at once and leaves
// no part file for a later resume.
TEST_F(SignedDownloads, TheSignedSizeBoundsTheBody) {
    struct Case {
        const char* name;
        std::string comment;
        bool replaced;
    };
    const std::string size = std::to_string(new_jar.size());
    // The body has 21 bytes, so "size:20" is one too few, and "size:3" is refused although it
    // stands before the file field. Each signature is valid for the served jar, so only the size
    // can cause a refusal.
    const Case cases[] = {
        {"no size field: as before", "timestamp:1\tfile:/Ardovane.jar", true},
        {"the body's own size", "timestamp:1\tfile:/Ardovane.jar\tsize:" + size, true},
        {"one byte less than served", "timestamp:1\tfile:/Ardovane.jar\tsize:" + std::to_string(new_jar.size() - 1),
         false},
        {"a size field before the file field", "timestamp:1\tsize:3\tfile:/Ardovane.jar", false},
    };
    for (const Case& tested : cases) {
        fs::remove(jar_.string() + ".minisig");
        auto answered =
            download_jar({{"/Ardovane.jar", new_jar}, {"/Ardovane.jar.minisig", sign(new_jar, *key, tested.comment)}});
        if (tested.replaced) {
            ASSERT_TRUE(answered) << tested.name << ": " << answered.error();
            EXPECT_EQ(read_file(jar_), new_jar) << tested.name;
        } else {
            ASSERT_FALSE(answered) << tested.name;
            // The text is that of a failed GET, not of a failed verification, because the transfer
            // is cut off before there is a complete file to check.
            EXPECT_TRUE(answered.error().starts_with("Failed to GET from '" + url_ + "': the body is larger than the "))
                << tested.name << ": " << answered.error();
            EXPECT_EQ(refusal_reason(answered.error()), "size") << tested.name;
            EXPECT_EQ(read_file(jar_), "old jar") << tested.name;
        }
        EXPECT_FALSE(fs::exists(part_)) << tested.name;
    }
}

// The runtime's renewal: only a signature newer than the kept one brings
// the download; the new signature waits beside the archive.
TEST_F(SignedDownloads, RenewalOnlyForANewerSignature) {
    // The kept signature lies in the installed tree, apart from the archive, so its path is passed
    // to download_if_newer() separately.
    const fs::path installed = work_ / "tree" / "runtime.minisig";
    const fs::path archive = work_ / "java-ardovane.zip";
    const std::string offered = sign(new_jar, *key, "timestamp:1700000000\tfile:/java/jre.zip");
    struct Case {
        const char* name;
        std::optional<std::string> kept;
        // 1 when a newer archive was downloaded, 0 when there was nothing newer. Both are
        // successes.
        int answer;
    };
    // One second more is enough for a renewal. An equal time answers 0, unlike in download(),
    // which lets a file signed at the same time in.
    const Case cases[] = {
        {"nothing kept", std::nullopt, 1},
        {"kept signed earlier", sign("x", *key, "timestamp:1699999999\tfile:/java/jre.zip"), 1},
        {"kept signed at the same time", sign("x", *key, "timestamp:1700000000\tfile:/java/jre.zip"), 0},
        {"kept signed later", sign("x", *key, "timestamp:1800000000\tfile:/java/jre.zip"), 0},
    };
    for (const Case& tested : cases) {
        // Clears the kept signature, the archive and its new signature, so that the checks below
        // see only what this case produced.
        fs::remove_all(installed.parent_path());
        fs::remove(archive);
        fs::remove(archive.string() + ".minisig");
        if (tested.kept)
            write_file(installed, *tested.kept);
        server_.emplace(Transport::tls, [&](LoopbackServer&, Connection& connection, const Request& request) {
            connection.send(request.path() == "/java/jre.zip" ? answer(200, new_jar) : answer(200, offered));
        });
        auto answered = download_if_newer(
            server_->origin() + "/java/jre.zip", archive.string(), installed.string(), client_, [](std::uint64_t) {},
            signatures_);
        ASSERT_TRUE(answered) << tested.name << ": " << answered.error();
        EXPECT_EQ(*answered, tested.answer) << tested.name;
        // The signature is fetched in every case, the archive only when that signature is newer.
        EXPECT_EQ(server_->requests().size(), tested.answer ? 2u : 1u) << tested.name;
        EXPECT_EQ(fs::exists(archive), tested.answer == 1) << tested.name;
        if (tested.answer) {
            EXPECT_EQ(read_file(archive.string() + ".minisig"), offered) << tested.name;
        }
    }
}

// The signature's hash is taken while the body lands, from the part file
// itself: a resumed download hashes the prefix that the first one left on
// the disk, and a download that has to start over hashes only its new body.
TEST_F(SignedDownloads, TheHashCoversThePartFileAsItIsOnTheDisk) {
    // Several blocks of the reader, and not a whole number of them.
    std::string body(3 * 1024 * 1024 + 4321, '\0');
    // Without the shifted term the bytes would repeat every 256. With it, neighbouring stretches
    // of 4096 bytes differ, so pieces joined at a wrong offset are more likely to change the hash.
    for (std::size_t index = 0; index < body.size(); ++index)
        body[index] = static_cast<char>((index * 131) ^ (index >> 12));
    // 2 * 1048576 + 17 is 2097169, the offset at which the second download's Range header must
    // start.
    const std::size_t broken_off = 2 * 1024 * 1024 + 17;
    struct Case {
        const char* name;
        std::function<void(ardovane::testing::Resource&)> change; // on the server before the second download
        bool damage_prefix;                                       // the kept prefix changed on the disk
        bool replaced;
        const char* range; // of the second download's first request
    };
    // In the second case the server sends correct bytes and only the disk is wrong, so the refusal
    // shows that the prefix is hashed from the part file. In the third the 206 starts at byte 5,
    // so the kept prefix has to be dropped, and the jar still comes in.
    const Case cases[] = {
        {"resumed", {}, false, true, "bytes=2097169-"},
        {"resumed over a prefix damaged on the disk", {}, true, false, "bytes=2097169-"},
        {"started over after a 206 from elsewhere", [](auto& served) { served.wrong_range_start = 5; }, false, true,
         "bytes=2097169-"},
    };
    const std::string signature = sign(body, *key, jar_comment);
    for (const Case& tested : cases) {
        fs::remove(jar_.string() + ".minisig");
        std::mutex mutex;
        // The ETag lets the second download name the file's version in If-Range; the early stop
        // makes the first one break off.
        ardovane::testing::Resource served{.body = body, .etag = "\"v1\"", .stop_at = broken_off};
        server_.emplace(Transport::tls, [&](LoopbackServer& self, Connection& connection, const Request& request) {
            if (request.path() == "/Ardovane.jar.minisig")
                return (void)connection.send(answer(200, signature));
            // The lock is held for the whole reply, so the test cannot change `served` while a
            // body is still being sent from it.
            std::lock_guard lock{mutex};
            ardovane::testing::serve_resource(self, connection, request, served);
        });
        url_ = server_->origin() + "/Ardovane.jar";
        write_file(jar_, "old jar");
        auto first = download(
            url_, jar_.string(), client_, [](std::uint64_t) {}, signatures_);
        ASSERT_FALSE(first) << tested.name;
        // Checks that the first download left exactly the bytes it received, which the expected
        // Range header relies on.
        ASSERT_EQ(fs::file_size(part_), broken_off) << tested.name << ": kept for a resume";
        if (tested.damage_prefix) {
            // Opened for reading and writing so that the file is not truncated. Seven bytes at
            // offset 1000 are overwritten, which keeps the length and therefore the Range header.
            // The stream closes at the end of this block, before the second download reads the
            // file.
            std::fstream part{part_, std::ios::in | std::ios::out | std::ios::binary};
            part.seekp(1000);
            part.write("damaged", 7);
        }
        {
            std::lock_guard lock{mutex};
            served.stop_at.reset();
            // An empty std::function throws when called, and two of the cases have nothing to
            // change.
            if (tested.change)
                tested.change(served);
        }

        auto second = download(
            url_, jar_.string(), client_, [](std::uint64_t) {}, signatures_);

        auto requests = server_->requests();
        ASSERT_GE(requests.size(), 4u) << tested.name;
        // Each download asks for the signature and then the jar, so index 3 is the second
        // download's first jar request. Starting over adds a further request, hence the check for
        // at least four.
        EXPECT_EQ(requests[3].field("Range"), tested.range) << tested.name;
        if (tested.replaced) {
            ASSERT_TRUE(second) << tested.name << ": " << second.error();
            // Compared inside EXPECT_TRUE so that a failure does not print two bodies of three
            // megabytes.
            EXPECT_TRUE(read_file(jar_) == body) << tested.name;
        } else {
            ASSERT_FALSE(second) << tested.name;
            EXPECT_EQ(second.error(),
                      "Failed to verify '" + url_ + "': Verify signature error: the signature does not match the file");
            EXPECT_EQ(read_file(jar_), "old jar") << tested.name;
        }
        // This matters most for the damaged prefix: if it stayed, the next attempt would resume on
        // the same bad bytes.
        EXPECT_FALSE(fs::exists(part_)) << tested.name;
    }
}

TEST_F(SignedDownloads, WithoutAKeyNothingIsFetched) {
    // The signature is still required, but the empty key ring cannot accept one. The refusal comes
    // before the server is contacted, even for the signature.
    signatures_.keys = {};
    auto answered = download_jar({{"/Ardovane.jar", new_jar}});
    ASSERT_FALSE(answered);
    EXPECT_TRUE(answered.error().starts_with("Failed to verify '" + url_ + "': ")) << answered.error();
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(read_file(jar_), "old jar");
}

TEST_F(SignedDownloads, NoAnswerForTheSignatureIsTheGetText) {
    // Nothing listens on this port, so the very first request fails. That request is for the
    // signature, which is why the error names the ".minisig" address.
    auto url = "https://127.0.0.1:" + std::to_string(ardovane::testing::closed_port()) + "/Ardovane.jar";
    write_file(jar_, "old jar");
    auto answered = download(
        url, jar_.string(), client_, [](std::uint64_t) {}, signatures_);
    EXPECT_EQ(answered, std::unexpected("Failed to GET from '" + url + ".minisig'"));
    EXPECT_EQ(refusal_reason(answered.error()), std::nullopt) << "no answer is no refusal";
    EXPECT_EQ(read_file(jar_), "old jar");
}

// The build setting "off": sizes decide alone, as before.
TEST_F(SignedDownloads, NotRequiredFetchesTheFileAlone) {
    // The keys stay set, which shows that this flag alone switches the signature off. The server
    // has no signature to offer, and the single request confirms that none was asked for.
    signatures_.required = false;
    auto answered = download_jar({{"/Ardovane.jar", new_jar}});
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(read_file(jar_), new_jar);
    ASSERT_EQ(server_->requests().size(), 1u);
}

TEST(SignedFile, IsTheFileFieldOfTheTrustedComment) {
    EXPECT_EQ(signed_file("timestamp:1\tfile:/Ardovane.jar\tversion:3"), "/Ardovane.jar");
    EXPECT_EQ(signed_file("file:/a"), "/a");
    // "profile:" ends in "file:", but a field has to begin with the name. In the next line a space
    // stands where the tab should be, so the text is one field that begins with "timestamp:".
    EXPECT_EQ(signed_file("timestamp:1\tprofile:/a"), std::nullopt);
    EXPECT_EQ(signed_file("timestamp:1 file:/a"), std::nullopt);
    // Scheme, host, port and query are dropped; the rest is the form a signature's `file:` field
    // is compared with.
    EXPECT_EQ(url_path("https://h:1/java/jre18.0.2+10-linux-amd64-full.zip?x=1"),
              "/java/jre18.0.2+10-linux-amd64-full.zip");
}

} // namespace
} // namespace ardovane::commands
