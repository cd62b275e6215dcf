/*
 * Carries the update exchange between the page and the loader over the event channel.
 * arm_update_listener builds one immutable Updater from the configuration, and its listeners and
 * tasks share it by shared_ptr, so the settings live as long as something still needs them. A
 * check request puts run_check on the pool. That ends either in a status event or in a one-time
 * install listener holding the record it found, whose request puts the install on the pool in
 * turn.
 */
#include "updater/service.hpp"

#include <memory>

#include "bridge/diagnostics.hpp"
#include "bridge/json.hpp"
#include "install/install.hpp"
#include "install/work_directory.hpp"
#include "os/relaunch_watch.hpp"
#include "release/held_back.hpp"

namespace ardovane::updater {
namespace {

// Holds the channel and pool by reference, so sharing an Updater does not keep those two alive.
// `check` may hold an error text instead of settings; it is kept until a check request comes and
// is reported then.
struct Updater {
    EventChannel& events;
    WorkerPool& pool;
    std::expected<CheckSettings, std::string> check;
    InstallSettings install;
};

// The "error" key is present in both cases: without an error the page reads null, not a missing
// key.
Json status_payload(std::string_view status, const std::optional<std::string>& error) {
    return Json{{"status", status}, {"error", error ? Json(*error) : Json(nullptr)}};
}

Json available_payload(const UpdateRecord& record) {
    return Json{{"version", record.version.text()},
                {"date", record.date ? Json(*record.date) : Json(nullptr)},
                {"body", record.body}};
}

// A task the pool cannot take still ends with a status the page waits for.
void submit_or_report(const std::shared_ptr<const Updater>& updater, std::function<void()> task) {
    // The task is moved into the pool, so after a refusal there is nothing left to retry here. The
    // error goes out on the calling thread, since no worker took the job.
    if (auto started = updater->pool.submit(std::move(task)); !started)
        updater->events.emit_to_page(update_status_event, status_payload("ERROR", started.error()));
}

void start_install(const std::shared_ptr<const Updater>& updater, const UpdateRecord& record) {
    // The record is copied into the task: the caller's reference points into the one-time
    // listener, which need not last until a worker runs this.
    submit_or_report(updater, [updater, record] {
        EventChannel& events = updater->events;
        InstallEvents install_events{
            .status =
                [&events](std::string_view status, std::optional<std::string> error) {
                    events.emit_to_page(update_status_event, status_payload(status, error));
                },
            .progress =
                [&events](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
                    // A contentLength of null tells the page that no total was given, so it cannot
                    // work out a share from chunkLength alone.
                    events.emit_to_page(
                        download_progress_event,
                        Json{{"chunkLength", chunk_length},
                             {"contentLength", content_length ? Json(*content_length) : Json(nullptr)}});
                },
            .percent =
                [&events](unsigned percent) {
                    events.emit_to_page(install_progress_event, Json{{"percent", percent}});
                },
            .observer = {},
        };
        install_update(record, updater->install, install_events);
    });
}

// The work directories that killed installs left behind go at every start,
// not only at the next install (which an up-to-date loader never makes).
void sweep_leftovers(const Updater& updater) {
    // The AppImage path wins over the executable, which for an AppImage lies inside the mounted
    // image and not beside the file. With neither, `program` stays empty and the last candidate
    // directory becomes ".".
    std::filesystem::path program;
    if (updater.install.appimage)
        program = *updater.install.appimage;
    else if (updater.check && updater.check->executable)
        program = *updater.check->executable;
    // Uses the default age of one hour, so the fresh directory of an install still at work is left
    // alone.
    remove_stale_work_directories(work_directory_candidates(program));
}

void run_check(const std::shared_ptr<const Updater>& updater) {
    EventChannel& events = updater->events;
    // Comes before the settings are tested, so leftovers are swept even when the check itself
    // cannot run.
    sweep_leftovers(*updater);
    if (!updater->check) {
        events.emit_to_page(update_status_event, status_payload("ERROR", updater->check.error()));
        return;
    }
    auto record = check_for_update(*updater->check);
    if (!record) {
        events.emit_to_page(update_status_event, status_payload("ERROR", record.error()));
        return;
    }
    // A version that is held back also ends here: the reason goes to the diagnostics only, and the
    // page sees plain UPTODATE.
    if (!record->should_update) {
        if (record->held_back)
            diagnostic("update: " + *record->held_back);
        // A relaunched program that got here has proved itself.
        os::prove_ready();
        events.emit_to_page(update_status_event, status_payload("UPTODATE", std::nullopt));
        return;
    }
    // Armed before the page hears of the update, so that an install request
    // sent in answer cannot arrive ahead of its listener.
    events.once_native(std::string(install_request_event),
                       [updater, found = *record](const Json&) { start_install(updater, found); });
    // The page learns only version, date and body. The install works from the listener's own copy
    // of the record and ignores the payload of the install request, so the page cannot change what
    // gets installed.
    events.emit_to_page(update_available_event, available_payload(*record));
}

// Only a current version that does not parse makes this fail. An unknown executable path is passed
// on inside the settings as its own error, so users of `executable` must test it first, as
// sweep_leftovers does.
std::expected<CheckSettings, std::string> check_settings(const UpdaterConfig& config,
                                                         const CertificateStore& certificates) {
    auto current = parse_version(config.current_version);
    if (!current)
        return std::unexpected(current.error());
    CheckSettings settings{
        .endpoints = config.endpoints,
        .current = std::move(*current),
        .certificates = certificates,
        .appimage = config.appimage ? std::optional<std::filesystem::path>(*config.appimage) : std::nullopt,
        .executable = config.executable_path,
        .failed_record = failed_versions_file(),
        .machine = machine_identity(),
    };
    settings.keys = config.keys;
    settings.minimum_speed = config.minimum_speed;
    if (config.field_reports)
        settings.field_report = field_report_file();
    settings.origins = config.origins;
    // Comes last, so that early_answer is handed settings whose keys, speed limit, report file and
    // origins are already filled in. A field added below this line would not be there for it.
    settings.early = early_answer(settings);
    return settings;
}

} // namespace

void arm_update_listener(EventChannel& events, WorkerPool& pool, UpdaterConfig config) {
    const CertificateStore& certificates = config.certificates;
    // An error from check_settings does not stop the listener from being armed: the page still
    // gets an answer to its request, as an ERROR status from run_check.
    auto updater = std::make_shared<const Updater>(Updater{
        .events = events,
        .pool = pool,
        .check = check_settings(config, certificates),
        .install =
            InstallSettings{
                .appimage = config.appimage ? std::optional<std::filesystem::path>(*config.appimage) : std::nullopt,
                .keys = config.keys,
                .max_package_bytes = config.max_package_bytes,
                .certificates = certificates,
                .trial = config.trial,
                .trial_limit = config.trial_limit,
                .failed_record = failed_versions_file(),
                .field_report = config.field_reports ? field_report_file() : std::nullopt,
                .minimum_speed = config.minimum_speed,
                .budget = config.install_budget,
                .origins = config.origins,
            },
    });
    // The handler only queues the check, so the thread that delivers events is not held up by the
    // sweep or the network. This listener stays armed, unlike the install one, so each request
    // queues another check.
    events.listen_native(std::string(check_request_event),
                         [updater](const Json&) { submit_or_report(updater, [updater] { run_check(updater); }); });
    // The check's request goes out now, while the web engine starts; the
    // page's check then finds its answer, or waits for it.
    if (updater->check && updater->check->early) {
        auto started = pool.submit([updater] { updater->check->early->fetch(*updater->check); });
        // Without a worker no fetch will deliver the early answer; abandoning it keeps a later
        // check from waiting for one.
        if (!started)
            updater->check->early->abandon();
    }
}

} // namespace ardovane::updater
