/*
 * Carries out an update from a checked offer to the replaced AppImage and reports on the way.
 * install_update wraps run_install in status events. run_install first tries install_by_blocks
 * when the record has blocks, and falls back to the whole package if that fails: check the signed
 * offer, download, verify the bytes, then hand them to install_appimage. Both ways share one
 * client and one deadline.
 */
#include "updater/install.hpp"

#include "updater/delta_install.hpp"
#include "updater/minisign.hpp"
#include "updater/trusted_comment.hpp"

namespace ardovane::updater {
namespace {

// Tells the share of bytes fetched each time its whole number changes.
class PercentMeter {
public:
    // Keeps only a reference, so the function passed in must outlive the meter.
    explicit PercentMeter(const std::function<void(unsigned)>& report) : report_(report) {}
    void update(std::uint64_t done, std::uint64_t total) {
        if (!report_ || total == 0)
            return;
        // Capping done at total keeps the result at 100 or less, even if more bytes arrive than
        // were announced.
        unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(done, total) * 100 / total);
        // last_ starts empty rather than at 0, so a first 0 percent is reported too. With a total
        // of 200, 50 bytes report 25, 51 report nothing and 52 report 26.
        if (percent == last_)
            return;
        last_ = percent;
        report_(percent);
    }

private:
    const std::function<void(unsigned)>& report_;
    std::optional<unsigned> last_;
};

} // namespace

std::string budget_text(std::chrono::milliseconds budget) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
    // Whole seconds are shown only when nothing is lost: 90000 ms reads "90 s", but 1500 ms would
    // be cut to 1 s and stays "1500 ms".
    std::string shown =
        budget.count() % 1000 == 0 ? std::to_string(seconds) + " s" : std::to_string(budget.count()) + " ms";
    return "the update did not end within its budget of " + shown + "; nothing was changed";
}

// The comment is compared with the offered version and the package's file name only after
// verify_signature_comment has accepted the signature.
std::expected<void, std::string> check_package_signature(const UpdateRecord& record, std::string_view public_key) {
    auto comment = verify_signature_comment(public_key, record.signature);
    if (!comment)
        return std::unexpected(comment.error());
    return check_trusted_comment(*comment, record.version, package_file_name(record.download_url));
}

std::expected<void, std::string> run_install(const UpdateRecord& record, const InstallSettings& settings,
                                             const InstallEvents& events) {
    if (!settings.appimage)
        return std::unexpected(std::string(not_an_appimage_text));

    if (url_scheme(record.download_url) != "https")
        return std::unexpected("refused the update package address '" + record.download_url +
                               "': an update is downloaded over HTTPS only");

    // Fixed once, before either attempt, so the fallback gets only the time that the block attempt
    // left over.
    auto deadline = std::chrono::steady_clock::now() + settings.budget;
    TransferLimits limits = with_minimum_speed(settings.download_limits, settings.minimum_speed);
    limits.deadline = deadline;
    limits.deadline_text = budget_text(settings.budget);

    UpdateClient client(settings.certificates, user_agent(record.current.text()));
    if (record.blocks) {
        PercentMeter meter(events.percent);
        std::uint64_t reported = 0;
        auto progress = [&](std::uint64_t fetched, std::uint64_t total) {
            // progress receives running totals while events.progress expects increments: totals of
            // 100 and then 250 are passed on as 100 and 150. The comparison also keeps the
            // unsigned subtraction from wrapping should a total ever fall.
            if (events.progress && fetched > reported)
                events.progress(static_cast<std::size_t>(fetched - reported), total);
            reported = fetched;
            meter.update(fetched, total);
        };
        BlockInstallSettings block_settings{
            .program_file = *settings.appimage,
            .public_key = settings.public_key,
            .max_appimage_bytes = settings.max_package_bytes,
            .limits = limits,
        };
        auto installed = install_by_blocks(client, record, block_settings, progress, events.observer);
        if (installed)
            return installed;
        // A failed block install is not the end: its error goes to the observer alone, and the
        // whole package is tried next unless the deadline has passed.
        if (events.observer)
            events.observer("blocks-refused", installed.error());
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(limits.deadline_text);
    }

    // Needs nothing but the record, so an offer with a bad signature or the wrong version is
    // refused before the package is downloaded.
    if (auto signed_offer = check_package_signature(record, settings.public_key); !signed_offer)
        return signed_offer;

    // A new meter and count, so after a failed block attempt the percentage starts over.
    PercentMeter meter(events.percent);
    std::uint64_t downloaded = 0;
    auto package_progress = [&](std::size_t chunk, std::optional<std::uint64_t> content_length) {
        if (events.progress)
            events.progress(chunk, content_length);
        downloaded += chunk;
        // Without a content length there is no share to compute; only the chunk sizes are
        // reported.
        if (content_length)
            meter.update(downloaded, *content_length);
    };
    auto package = download_package(client, record.download_url, settings.max_package_bytes, limits, package_progress);
    if (!package)
        return std::unexpected(package.error());

    // Must stay ahead of install_appimage: the earlier check covered the offer, and this one
    // covers the downloaded bytes.
    if (auto verified = verify_package(package->bytes(), settings.public_key, record.signature, package->blake2b());
        !verified)
        return verified;

    return install_appimage(package->bytes(), *settings.appimage,
                            ExpectedVersions{.offered = record.version, .running = record.current}, events.observer);
}

// Sends "PENDING" first and then either "ERROR" with the message or "DONE". events.status is
// called without a test and has to be set, unlike progress, percent and observer, which may be
// empty.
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
