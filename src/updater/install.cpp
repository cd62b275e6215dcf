#include "updater/install.hpp"

#include "updater/minisign.hpp"
#include "updater/trusted_comment.hpp"

namespace ardovane::updater {

std::expected<void, std::string> run_install(const UpdateRecord& record, const InstallSettings& settings,
                                             const InstallEvents& events) {
    if (!settings.appimage)
        return std::unexpected(std::string(not_an_appimage_text));

    if (url_scheme(record.download_url) != "https")
        return std::unexpected("refused the update package address '" + record.download_url +
                               "': an update is downloaded over HTTPS only");

    UpdateClient client(settings.certificates, user_agent(record.current.text()));
    auto package = download_package(client, record.download_url, settings.max_package_bytes, settings.download_limits,
                                    events.progress);
    if (!package)
        return std::unexpected(package.error());

    if (auto verified = verify_package(package->bytes(), settings.public_key, record.signature); !verified)
        return verified;
    if (auto offered = check_signed_offer(record.signature, record.version, record.download_url); !offered)
        return offered;

    return install_appimage(package->bytes(), *settings.appimage,
                            ExpectedVersions{.offered = record.version, .running = record.current}, events.observer);
}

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
