/*
 * Runs the update service end to end, from a request event to the replaced program file. The
 * fixture signs a package and serves it from a local TLS server, wires the listener to an event
 * channel and a worker pool, and turns the scripts in the outbox back into events. A test arms the
 * listener, offers a release, emits a check or install request and waits for the event that ends
 * that step. Each wait hands over the events seen so far and empties the list, so the next step is
 * judged by its own events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "bridge/channel_names.hpp"
#include "bridge/event_channel.hpp"
#include "bridge/json.hpp"
#include "bridge/outbox.hpp"
#include "bridge/worker_pool.hpp"
#include "updater/fixtures.hpp"
#include "updater/service.hpp"
#include "updater/tls_server.hpp"

namespace ardovane::updater {
namespace {

using testing::file_mode;
using testing::local_pki;
using testing::make_package;
using testing::read_file;
using testing::Reply;
using testing::SigningKey;
using testing::TempDirectory;
using testing::TlsServer;
using testing::write_file;

// One event as the page would receive it, taken from the "event" and "payload" members of a
// dispatch script.
struct PageEvent {
    std::string name;
    Json payload;
};

// The updater wired onto a real event channel; the page is played by
// reading the dispatch scripts out of the outbox.
class UpdaterService : public ::testing::Test {
protected:
    UpdaterService() {
        // The install's work directory and the record of failed versions
        // go to the test's own directory, never the user's.
        for (const char* name : {"TMPDIR", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            // The value is copied because setenv may invalidate the pointer from getenv. An unset
            // variable is kept as nullopt, apart from an empty one, so that the destructor can
            // unset it again.
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            setenv(name, directory.path().c_str(), 1);
        }
        // The content and the 0700 mode both differ from the packaged program, so the install test
        // can tell that each was replaced.
        write_file(program, "old program", 0700);
        std::string package = make_package(directory.path(), {{"Ardovane.AppImage", new_program, 0755}});
        // make_package leaves its archive at this path. The default trusted comment names
        // package.tar.gz, which is also the last segment of the URL in offer(), and it names no
        // version.
        signature = key.sign(directory / "package.tar.gz");
        server.route("/package.tar.gz", Reply{.body = package});
    }

    ~UpdaterService() override {
        for (const auto& [name, value] : saved)
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }

    // Each test calls this once, before its first emit. A nullopt appimage stands for a program
    // that does not run from an AppImage.
    void arm(std::optional<std::string> appimage, bool field_reports = true) {
        arm_update_listener(events, pool,
                            UpdaterConfig{
                                .endpoints = {update_endpoint(server.origin())},
                                .current_version = "3.4.1",
                                .keys = key.public_key_text(),
                                .appimage = std::move(appimage),
                                .max_package_bytes = 1 << 20,
                                .certificates = {local_pki("ca.pem"), std::string(default_certificate_directory)},
                                // The stand-in program cannot start on trial.
                                .trial = false,
                                .field_reports = field_reports,
                            });
    }

    // The path ends in the current_version given in arm(), so the two must change together. The
    // signature member is read at the time of the call: a test that wants another one sets it
    // first. Calling this again replaces the earlier answer.
    void offer(const std::string& version) {
        Json document{{"version", version}, {"url", server.origin() + "/package.tar.gz"}, {"signature", signature}};
        server.route("/update/linux/3.4.1", Reply{.body = document.dump()});
    }

    // Collects the events sent to the page until one matches `last`.
    std::vector<PageEvent> page_events_until(const std::function<bool(const PageEvent&)>& last) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The deadline bounds a test whose event does not come. The failure is recorded without
        // ending the test, and the caller still gets the events seen up to then.
        while (std::chrono::steady_clock::now() < deadline) {
            bool done = collect(last);
            // A batch is collected whole, so events that follow the match within it are returned
            // as well.
            if (done)
                return std::exchange(seen, {});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the expected event did not come";
        return std::exchange(seen, {});
    }

    static bool is_status(const PageEvent& event, const char* status) {
        // The name is tested first because other events, such as the requests, carry a null
        // payload that has no status to look up.
        return event.name == update_status_event && event.payload["status"] == status;
    }

    static std::vector<PageEvent> named(const std::vector<PageEvent>& events, std::string_view name) {
        std::vector<PageEvent> matching;
        for (const PageEvent& event : events)
            if (event.name == name)
                matching.push_back(event);
        return matching;
    }

    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    // Declared before the paths, key and package that are made inside it, so it exists first and
    // is removed after they are gone. It is also created before the constructor changes TMPDIR,
    // and so lies in the regular temporary directory.
    TempDirectory directory;
    std::filesystem::path program = directory / "Ardovane.AppImage";
    // The embedded version equals the 3.5.0 that the install tests offer.
    std::string new_program = testing::elf_program("3.5.0");
    SigningKey key{directory / "key"};
    std::string signature;
    TlsServer server{local_pki("server.pem"), local_pki("server.key")};
    Outbox outbox;
    EventChannel events{outbox, ChannelNames::random(), "ArdovaneLoader"};
    std::vector<PageEvent> seen;
    WorkerPool pool; // last, so that its tasks end first

private:
    // Drains the outbox, appends what it finds to seen and tells whether any of the new events
    // matched.
    bool collect(const std::function<bool(const PageEvent&)>& last) {
        bool found = false;
        for (const Outbox::Item& item : outbox.drain()) {
            for (std::string_view script : item.scripts) {
                // The event is the argument of a call on a subscripted name. For x["f"]({}) the
                // size is 10 and open is 5, so the JSON starts at 7 and is 10 - 5 - 3 = 2
                // characters long. Scripts of another shape are skipped.
                std::size_t open = script.find("](");
                if (open == std::string_view::npos || !script.ends_with(')'))
                    continue;
                Json event = Json::parse(script.substr(open + 2, script.size() - open - 3));
                seen.push_back({event["event"], event["payload"]});
                EXPECT_EQ(event["windowLabel"], "ArdovaneLoader");
                // After a match the predicate is not called again, but the loop goes on: the
                // outbox is already drained, and stopping here would lose the remaining events.
                found = found || last(seen.back());
            }
        }
        return found;
    }
};

TEST_F(UpdaterService, CheckThenInstallThroughTheEventChannel) {
    arm(program.string());
    // The leading "v" is dropped on the way: the event below must say 3.5.0. The document has no
    // date or notes, which come out as null and an empty string.
    offer("v3.5.0");
    events.emit(check_request_event, nullptr);
    auto checked = page_events_until([](const PageEvent& event) { return event.name == update_available_event; });
    auto available = named(checked, update_available_event);
    ASSERT_EQ(available.size(), 1u);
    EXPECT_EQ(available[0].payload, (Json{{"version", "3.5.0"}, {"date", nullptr}, {"body", ""}}));
    // A check that finds an update answers with the offer alone, without a status event.
    EXPECT_TRUE(named(checked, update_status_event).empty());

    events.emit(install_request_event, nullptr);
    // Waiting for ERROR too lets a failed install end the wait at once instead of after 60
    // seconds; the payload checks below then show the error.
    auto installed =
        page_events_until([](const PageEvent& event) { return is_status(event, "DONE") || is_status(event, "ERROR"); });
    auto statuses = named(installed, update_status_event);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].payload, (Json{{"status", "PENDING"}, {"error", nullptr}}));
    EXPECT_EQ(statuses[1].payload, (Json{{"status", "DONE"}, {"error", nullptr}}));
    auto progress = named(installed, download_progress_event);
    ASSERT_FALSE(progress.empty());
    // chunkLength is the size of one piece, not a running total, so the sum must reach the package
    // size, while contentLength is the full size in every event.
    std::uint64_t total = 0;
    for (const PageEvent& event : progress) {
        total += event.payload["chunkLength"].get<std::uint64_t>();
        EXPECT_EQ(event.payload["contentLength"], read_file(directory / "package.tar.gz").size());
    }
    EXPECT_EQ(total, read_file(directory / "package.tar.gz").size());
    EXPECT_EQ(read_file(program), new_program);
    EXPECT_EQ(file_mode(program), 0755u);

    // The install listener was for one request only.
    std::size_t requests = server.requests().size();
    events.emit(install_request_event, nullptr);
    // The page also receives the request event itself, so the wait below would return at once. The
    // pause gives a second install, if one were started, time to show up as a status event or a
    // server request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto later = page_events_until([](const PageEvent& event) { return event.name == install_request_event; });
    EXPECT_TRUE(named(later, update_status_event).empty());
    EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(UpdaterService, UpToDateAndErrorAnswers) {
    arm(program.string());
    // The offered version equals the current one, so the answer is a status instead of an offer.
    offer("3.4.1");
    events.emit(check_request_event, nullptr);
    auto answer = page_events_until([](const PageEvent& event) { return event.name == update_status_event; });
    EXPECT_EQ(named(answer, update_status_event).back().payload, (Json{{"status", "UPTODATE"}, {"error", nullptr}}));
    EXPECT_TRUE(named(answer, update_available_event).empty());

    server.route("/update/linux/3.4.1", Reply{.status = 404, .body = R"({"message":"no"})"});
    // A second check is answered without arming again, unlike a second install request.
    events.emit(check_request_event, nullptr);
    answer = page_events_until([](const PageEvent& event) { return event.name == update_status_event; });
    EXPECT_EQ(named(answer, update_status_event).back().payload,
              (Json{{"status", "ERROR"}, {"error", "Could not fetch a valid release JSON from the remote"}}));
}

TEST_F(UpdaterService, InstallWithoutAnAppImageFailsAfterPending) {
    arm(std::nullopt);
    offer("3.5.0");
    events.emit(check_request_event, nullptr);
    // The returned events are dropped on purpose: the two statuses counted below then belong to
    // the install alone.
    page_events_until([](const PageEvent& event) { return event.name == update_available_event; });
    events.emit(install_request_event, nullptr);
    auto installed = page_events_until([](const PageEvent& event) { return is_status(event, "ERROR"); });
    auto statuses = named(installed, update_status_event);
    // PENDING is sent before the missing AppImage is noticed, so the page sees the install begin
    // and then fail.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].payload["status"], "PENDING");
    EXPECT_EQ(statuses[1].payload["error"],
              "Cannot run updater on this Linux package. Currently only an AppImage can be updated.");
    EXPECT_EQ(read_file(program), "old program");
}

// A package refused for its signature: with reports on, the next check
// carries the refusal, once; with them off, nothing is written or sent.
class FieldReports : public UpdaterService, public ::testing::WithParamInterface<bool> {};

TEST_P(FieldReports, ARefusedInstallIsReportedOnceByTheNextCheck) {
    bool on = GetParam();
    write_file(directory / "other.tar.gz", "not the package");
    // The signature is made with the right key and a matching trusted comment, but over other
    // content, so the refusal can only come from the signature check. It must be set before
    // offer() copies it into the document.
    signature = key.sign(directory / "other.tar.gz");
    // Both redirected variables point at this directory, so a report would appear directly in it.
    auto report = directory / "ardovane-field-report";
    arm(program.string(), on);
    offer("3.5.0");
    events.emit(check_request_event, nullptr);
    page_events_until([](const PageEvent& event) { return event.name == update_available_event; });
    events.emit(install_request_event, nullptr);
    page_events_until([](const PageEvent& event) { return is_status(event, "ERROR"); });
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_EQ(std::filesystem::exists(report), on);

    // Two checks follow the refusal. With reports on, the first request target ends in the query
    // and the second is bare; with reports off both are bare. Offering 3.4.1 makes each check end
    // in a status event.
    for (const char* query : {on ? "?event=refused&offered=3.5.0&reason=signature" : "", ""}) {
        offer("3.4.1");
        events.emit(check_request_event, nullptr);
        page_events_until([](const PageEvent& event) { return event.name == update_status_event; });
        EXPECT_EQ(server.requests().back().target, std::string("/update/linux/3.4.1") + query);
    }
    // With reports on the file existed after the refusal, so its absence here shows that sending
    // the report removed it.
    EXPECT_FALSE(std::filesystem::exists(report));
}

// Bool() runs the test once with false and once with true, and each run gets a fixture of its own.
INSTANTIATE_TEST_SUITE_P(OnAndOff, FieldReports, ::testing::Bool());

} // namespace
} // namespace ardovane::updater
