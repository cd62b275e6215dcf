/*
 * Carries one update from its record to the swapped program file and reports progress on the way.
 * install_update wraps run_install in the status events; run_install tries the update by blocks
 * when the record offers one, and falls back to the whole package when a block failure leaves that
 * worth trying. Both routes share one client, one deadline and one trial_failed flag, and both
 * hand the hooks from new_program_steps to the installer, which calls them with the written file
 * before the swap. On the package route the order matters: the signature's trusted comment may
 * bound the download, and the bytes are verified before they are unpacked.
 */
#include "install/install.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "bridge/diagnostics.hpp"
#include "install/delta_install.hpp"
#include "install/trial.hpp"
#include "os/start_state.hpp"
#include "release/field_report.hpp"
#include "release/held_back.hpp"
#include "signing/minisign.hpp"
#include "signing/trusted_comment.hpp"
#include "text/os_error.hpp"

namespace ardovane::updater {
namespace {

// The share of the install's progress that fetching takes; the trial start
// and the kept tree take the rest.
constexpr unsigned fetch_share = 90;
// Told once the trial has passed; making the kept tree then takes the share from 93 to 100.
constexpr unsigned trial_done = 93;

// Tells the share of bytes fetched each time its whole number changes.
class PercentMeter {
public:
    // Keeps a reference, not a copy, so the function passed in must outlive the meter.
    explicit PercentMeter(const std::function<void(unsigned)>& report) : report_(report) {}
    void update(std::uint64_t done, std::uint64_t total) {
        if (!report_ || total == 0)
            return;
        // Capping done at total keeps the result at 90 or below. Multiplying before dividing keeps
        // the fraction: 50 of 200 bytes gives 50 * 90 / 200 = 22, while 50 / 200 alone would be 0.
        unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(done, total) * fetch_share / total);
        tell(percent);
    }
    void tell(unsigned percent) {
        if (!report_)
            return;
        // last_ starts empty, so a first 0 is told as well.
        if (percent == last_)
            return;
        last_ = percent;
        report_(percent);
    }

private:
    const std::function<void(unsigned)>& report_;
    std::optional<unsigned> last_;
};

// Runs `<written> --appimage-keep-as <program_file>`: the new image's
// runtime makes the kept tree that the relaunched program starts from. A
// tree that cannot be made (no space, a runtime without the option) only
// costs the relaunch its speed: it mounts the image.
void prepare_first_start(const std::filesystem::path& written, const std::filesystem::path& program_file,
                         std::chrono::milliseconds limit) {
    // The child gets a process group of its own so that the kill below, with its negative pid,
    // also reaches processes the runtime has started.
    auto child = os::spawn_child(written.native(), {"--appimage-keep-as", program_file.native()},
                                 os::ChildOptions{.no_input = true, .own_process_group = true});
    if (!child) {
        diagnostic("update: the new image's kept tree was not made: " + os_error_text(child.error()));
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // waitpid takes no time limit, so the child is polled every 50 ms until it ends or the
    // deadline passes.
    for (;;) {
        pid_t waited = waitpid(*child, &status, WNOHANG);
        if (waited == *child)
            break;
        if ((waited < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            kill(-*child, SIGKILL);
            // Reaps the killed child so that no zombie stays behind; status is then set to -1 so
            // that the failure is logged whatever waitpid stored.
            waitpid(*child, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A raw wait status is 0 only for a normal exit with code 0; other exit codes and death by a
    // signal give something else.
    if (status != 0)
        diagnostic("update: the new image's kept tree was not made; the relaunch mounts the image");
}

// The trial start and what follows it. A trial that fails is recorded, so
// that the same version is not offered again here, and `trial_failed` tells
// the caller not to try the same program from the package.
NewProgramSteps new_program_steps(const UpdateRecord& record, const InstallSettings& settings, PercentMeter& meter,
                                  bool& trial_failed) {
    NewProgramSteps steps;
    // With the trial off the steps stay empty, so the previous program is not kept and no tree is
    // prepared either.
    if (!settings.trial)
        return steps;
    // The hooks hold references, among them to run_install's local meter and trial_failed, so the
    // steps must not be used after run_install returns.
    steps.trial = [&record, &settings, &meter,
                   &trial_failed](const std::filesystem::path& written) -> std::expected<void, std::string> {
        // The trial's home lies beside the written file in the work directory and is removed
        // whether or not the trial passed.
        auto home = written.parent_path() / "trial-home";
        auto passed = run_trial(written, record.version, TrialSettings{.limit = settings.trial_limit, .home = home});
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
        if (!passed) {
            trial_failed = true;
            const TrialFailure& failure = passed.error();
            if (settings.failed_record)
                record_failed(*settings.failed_record, record.version,
                              failure.transient ? FailureKind::transient : FailureKind::final_failure,
                              "its trial start: " + failure.reason);
            if (settings.field_report)
                record_field_report(*settings.field_report,
                                    {"trial-failed", record.version.text(), failure.field_reason});
            return std::unexpected("version " + record.version.text() +
                                   " did not pass its trial start on this machine: " + failure.reason +
                                   "; nothing was changed");
        }
        diagnostic("update: the trial of version " + record.version.text() + " passed");
        meter.tell(trial_done);
        return {};
    };
    steps.prepare = [&settings, &meter](const std::filesystem::path& written) {
        prepare_first_start(written, *settings.appimage, settings.prepare_limit);
        meter.tell(100);
    };
    // The previous program is kept only when there is a record to write a failed version to.
    steps.keep_previous = settings.failed_record.has_value();
    steps.version = record.version.text();
    if (settings.failed_record)
        steps.failed_record = *settings.failed_record;
    if (settings.field_report)
        steps.field_report = *settings.field_report;
    return steps;
}

} // namespace

std::string budget_text(std::chrono::milliseconds budget) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
    // Whole seconds are shown as seconds, other values unrounded: 300000 ms gives "300 s", 1500 ms
    // gives "1500 ms".
    std::string shown =
        budget.count() % 1000 == 0 ? std::to_string(seconds) + " s" : std::to_string(budget.count()) + " ms";
    return "the update did not end within its budget of " + shown + "; nothing was changed";
}

std::expected<std::optional<std::uint64_t>, std::string> check_package_signature(const UpdateRecord& record,
                                                                                 const KeyRing& keys) {
    // run_install picks the signature for verify_package with the same call, so the comment
    // checked here belongs to the signature that the bytes must match.
    auto comment = verify_signature_comment(keys, keys.pick(record.signature, record.signatures));
    if (!comment)
        return std::unexpected(comment.error());
    if (auto named = check_trusted_comment(*comment, record.version, package_file_name(record.download_url)); !named)
        return std::unexpected(named.error());
    std::string size = trusted_comment_field(*comment, "size");
    std::uint64_t bytes = 0;
    auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), bytes);
    // The whole field must be a number that fits 64 bits: "1048576" gives a length, while "1048576
    // B" or a missing field gives none, and then max_package_bytes alone bounds the download.
    if (size.empty() || error != std::errc() || end != size.data() + size.size())
        return std::nullopt;
    return bytes;
}

namespace {

// An install refused: the reason goes to the next update check.
std::unexpected<std::string> refused(const UpdateRecord& record, const InstallSettings& settings,
                                     std::string_view reason, std::string error) {
    if (settings.field_report)
        record_field_report(*settings.field_report, {"refused", record.version.text(), std::string(reason)});
    return std::unexpected(std::move(error));
}

} // namespace

std::expected<void, std::string> run_install(const UpdateRecord& record, const InstallSettings& settings,
                                             const InstallEvents& events) {
    if (!settings.appimage)
        return std::unexpected(std::string(not_an_appimage_text));

    if (url_scheme(record.download_url) != "https")
        return std::unexpected("refused the update package address '" + record.download_url +
                               "': an update is downloaded over HTTPS only");

    // Fixed once for both routes: blocks that use 200 s of a 300 s budget leave 100 s for the
    // package.
    auto deadline = std::chrono::steady_clock::now() + settings.budget;
    TransferLimits limits = with_minimum_speed(settings.download_limits, settings.minimum_speed);
    limits.deadline = deadline;
    limits.deadline_text = budget_text(settings.budget);

    UpdateClient client(settings.certificates, user_agent(record.current.text()), settings.origins);
    bool trial_failed = false;
    if (record.blocks) {
        PercentMeter meter(events.percent);
        std::uint64_t reported = 0;
        auto progress = [&](std::uint64_t fetched, std::uint64_t total) {
            // fetched is a running total but events.progress takes new bytes, so the last total is
            // subtracted: 4096 and then 10240 are told as 4096 and 6144. The comparison keeps the
            // unsigned difference from wrapping.
            if (events.progress && fetched > reported)
                events.progress(static_cast<std::size_t>(fetched - reported), total);
            reported = fetched;
            meter.update(fetched, total);
        };
        BlockInstallSettings block_settings{
            .program_file = *settings.appimage,
            .keys = settings.keys,
            .max_appimage_bytes = settings.max_package_bytes,
            .limits = limits,
            .ranges = {},
            .steps = new_program_steps(record, settings, meter, trial_failed),
        };
        auto installed = install_by_blocks(client, record, block_settings, progress, events.observer);
        if (installed)
            meter.tell(100);
        // The package would bring the same program to the same trial, or meet the same changed
        // program file, so these failures end the install. The test for success comes first
        // because error() may not be read on a success.
        if (installed || trial_failed || is_program_changed_refusal(installed.error()))
            return installed;
        if (events.observer)
            events.observer("blocks-refused", installed.error());
        if (std::chrono::steady_clock::now() >= deadline)
            return refused(record, settings, "budget", limits.deadline_text);
    }

    auto signed_size = check_package_signature(record, settings.keys);
    if (!signed_size)
        return refused(record, settings, "signature", signed_size.error());
    // The smaller bound wins: a signed length can lower the configured maximum but not raise it.
    std::uint64_t max_bytes = settings.max_package_bytes;
    if (*signed_size)
        max_bytes = std::min(max_bytes, **signed_size);

    PercentMeter meter(events.percent);
    std::uint64_t downloaded = 0;
    auto package_progress = [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
        if (events.progress)
            events.progress(chunk, content_length);
        downloaded += chunk;
        // Without a content length no percentage can be told, but the bytes are still counted.
        if (content_length)
            meter.update(downloaded, *content_length);
    };
    auto package = download_package(client, record.download_url, max_bytes, limits, package_progress);
    if (!package) {
        // The clock, not the error's text, decides whether the budget is to blame; a download that
        // fails earlier is returned without a field report.
        if (std::chrono::steady_clock::now() >= deadline)
            return refused(record, settings, "budget", package.error());
        return std::unexpected(package.error());
    }

    if (auto verified = verify_package(package->bytes(), settings.keys,
                                       settings.keys.pick(record.signature, record.signatures), package->blake2b());
        !verified)
        return refused(record, settings, "signature", verified.error());

    auto installed = install_appimage(
        package->bytes(), *settings.appimage,
        ExpectedVersions{.offered = record.version, .running = record.current, .withdrawal = record.withdrawal},
        events.observer, new_program_steps(record, settings, meter, trial_failed));
    // The kind of failure is recognised by its wording, so changing those messages in
    // linux_install.cpp changes what is reported. A failed trial has already written its own
    // report in the hook.
    if (installed)
        meter.tell(100);
    else if (is_version_refusal(installed.error()))
        return refused(record, settings, "older", installed.error());
    else if (installed.error().find(os_error_text(ENOSPC)) != std::string::npos)
        return refused(record, settings, "space", installed.error());
    return installed;
}

// events.status is called without a test for being set, unlike the other handlers, so the caller
// must provide it.
void install_update(const UpdateRecord& record, const InstallSettings& settings, const InstallEvents& events) {
    events.status("PENDING", std::nullopt);
    auto installed = run_install(record, settings, events);
    if (!installed) {
        events.status("ERROR", installed.error());
        return;
    }
    events.status("DONE", std::nullopt);
}

} // namespace ardovane::updater
