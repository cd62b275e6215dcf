#include "main/wiring.hpp"

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "bridge/handler.hpp"
#include "bridge/json.hpp"
#include "commands/launcher_lock.hpp"
#include "commands/local.hpp"
#include "commands/network.hpp"
#include "host/process.hpp"
#include "host/services.hpp"
#include "main/settings.hpp"
#include "net/origins.hpp"
#include "release/field_report.hpp"
#include "updater/service.hpp"

namespace ardovane {

namespace {

// Adapts a handler's typed result to the bridge's JSON answer.
template <typename T>
Answer to_answer(std::expected<T, std::string> result) {
    if (!result)
        return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>)
        return Json();
    else
        return Json(std::move(*result));
}

// A bound of the build settings; the local variant takes a lower value from
// the environment variable `name`, so that the tests need not wait minutes.
long bound(long built, const char* name) {
    if (!build_settings().variant.starts_with("local"))
        return built;
    const char* text = std::getenv(name);
    if (!text || !*text)
        return built;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 && value < built ? value : built;
}

// The server and its mirrors: one list for the process, so that an origin
// that answered serves the next requests of this start first.
std::shared_ptr<const net::Origins> server_origins() {
    static const auto origins = [] {
        std::vector<std::string> list{std::string(build_settings().server_origin)};
        for (std::string& mirror : net::origin_list(build_settings().mirror_origins))
            list.push_back(std::move(mirror));
        return std::make_shared<const net::Origins>(std::move(list));
    }();
    return origins;
}

downloader::ClientSettings transfer_client_settings() {
    const auto& settings = build_settings();
    return downloader::ClientSettings{
        .roots_pem = std::string(settings.roots_pem),
        .low_speed_bytes = settings.low_speed_bytes,
        .low_speed_time = std::chrono::seconds(bound(settings.low_speed_seconds, "ARDOVANE_LOW_SPEED_SECONDS")),
        .origins = server_origins(),
    };
}

commands::DownloadSignatures download_signatures() {
    const auto& settings = build_settings();
    return {.required = settings.download_signatures_required,
            .keys = updater::KeyRing::from_settings(settings.update_public_key, settings.update_spare_public_keys)};
}

// The local variant stops dead (SIGKILL) at the runtime install's point named
// by ARDOVANE_TEST_KILL_AT, so that the tests can cut an install anywhere.
commands::Checkpoint runtime_checkpoint() {
    if (!build_settings().variant.starts_with("local"))
        return {};
    const char* point = std::getenv("ARDOVANE_TEST_KILL_AT");
    if (!point || !*point)
        return {};
    return [wanted = std::string(point)](std::string_view reached) {
        if (reached == wanted)
            raise(SIGKILL);
    };
}

// A transfer's percentages as "downloadProcent" events to the calling page.
commands::ProgressSink progress_to_page(CallContext& context) {
    return [&events = context.events](std::uint64_t percent) { events.emit_to_page("downloadProcent", percent); };
}

// A jar or runtime refused for its signature, its age or its size: the
// refusal goes to the next update check, under this loader's version.
enum class Download { jar, runtime };

std::expected<int, std::string> reported(std::expected<int, std::string> result, Download what) {
    if (result || !build_settings().field_reports)
        return result;
    auto reason = commands::refusal_reason(result.error());
    auto file = updater::field_report_file();
    if (reason && file)
        updater::record_field_report(*file, {what == Download::jar ? "jar-refused" : "runtime-refused",
                                             std::string(build_settings().version), *reason});
    return result;
}

// The page downloads the jar (and, on older paths, the runtime archive)
// with "download": the jar is the one whose address ends in ".jar".
Download download_of(const std::string& url) {
    auto path = commands::url_path(url);
    return path && path->ends_with(".jar") ? Download::jar : Download::runtime;
}

using Arguments = std::vector<std::string>;

} // namespace

// The command table, in the order the router compares names.
void register_commands(CommandTable& table) {
    table.add({"download", {"url", "path"}, [](const Arguments& args, CallContext& context) {
                   return to_answer(reported(commands::download(args[0], args[1], transfer_client_settings(),
                                                                progress_to_page(context), download_signatures()),
                                             download_of(args[0])));
               }});
    table.add({"java_install", {"url", "path", "installed"}, [](const Arguments& args, CallContext& context) {
                   return to_answer(reported(
                       commands::java_install(args[0], args[1], args[2], transfer_client_settings(),
                                              progress_to_page(context), download_signatures(), runtime_checkpoint()),
                       Download::runtime));
               }});
    table.add({"java_update", {"url", "path", "installed"}, [](const Arguments& args, CallContext& context) {
                   return to_answer(reported(
                       commands::java_update(args[0], args[1], args[2], transfer_client_settings(),
                                             progress_to_page(context), download_signatures(), runtime_checkpoint()),
                       Download::runtime));
               }});
    // The jar renewed when its server's signature is newer than the one kept
    // beside it, whatever the sizes: 1 when a new jar is in, 0 when only the
    // signature was asked for (or the build asks no signatures).
    table.add({"launcher_update", {"url", "path"}, [](const Arguments& args, CallContext& context) {
                   return to_answer(
                       reported(commands::download_if_newer(args[0], args[1], commands::kept_signature_path(args[1]),
                                                            transfer_client_settings(), progress_to_page(context),
                                                            download_signatures()),
                                Download::jar));
               }});
    table.add({"launcher_lock", {"path"}, [](const Arguments& args, CallContext&) {
                   return to_answer(commands::lock_launcher(args[0]));
               }});
    table.add({"executelauncher", {"path", "java"}, [](const Arguments& args, CallContext&) {
                   return to_answer(commands::executelauncher(args[0], args[1]));
               }});
    table.add({"unzip", {"path", "output"}, [](const Arguments& args, CallContext&) {
                   return to_answer(commands::unzip(args[0], args[1]));
               }});
    table.add(
        {"archfinder", {}, [](const Arguments&, CallContext&) -> Answer { return Json(commands::archfinder()); }});
    table.add({"checkfilesize", {"url"}, [](const Arguments& args, CallContext&) {
                   return to_answer(
                       commands::checkfilesize(args[0], transfer_client_settings(), download_signatures()));
               }});
    table.add({"getfilesize", {"path"}, [](const Arguments& args, CallContext&) {
                   return to_answer(commands::getfilesize(args[0]));
               }});
    table.add(
        {"chmod", {"path"}, [](const Arguments& args, CallContext&) { return to_answer(commands::chmod(args[0])); }});
    table.add({"java_check", {"java"}, [](const Arguments& args, CallContext&) {
                   return to_answer(commands::java_check(args[0]));
               }});
}

void register_services(ServiceTable& table, host::WindowControl& window, const std::string& window_label) {
    auto context = std::make_shared<const host::HostContext>(host::capture_host_context(&window, window_label));
    host::register_host_services(table, std::move(context));
}

void set_relaunch_limits() {
    host::set_proof_seconds(static_cast<unsigned>(bound(build_settings().proof_seconds, "ARDOVANE_PROOF_SECONDS")));
}

// The updater is active and its dialog is off, so the page asks for checks.
void arm_updater(EventChannel& events, WorkerPool& pool, const ShellConfig& config, const ProductInfo& product) {
    if (!config.updater.active || config.updater.dialog)
        return;
    const char* appimage = std::getenv("APPIMAGE");
    updater::UpdaterConfig updater_config{
        .endpoints = config.updater.endpoints,
        .current_version = product.version_text,
        .keys = config.updater.keys,
        .appimage = appimage && *appimage ? std::optional<std::string>(appimage) : std::nullopt,
        .max_package_bytes = build_settings().update_max_bytes,
        .certificates = updater::certificate_store_from_environment(build_settings().roots_pem),
        .trial_limit = std::chrono::seconds(build_settings().trial_seconds),
        .minimum_speed =
            updater::MinimumSpeed{
                .bytes_per_second = static_cast<std::uint64_t>(std::max(build_settings().low_speed_bytes, 0L)),
                .time = std::chrono::seconds(bound(build_settings().low_speed_seconds, "ARDOVANE_LOW_SPEED_SECONDS")),
            },
        .install_budget =
            std::chrono::seconds(bound(build_settings().update_budget_seconds, "ARDOVANE_UPDATE_BUDGET_SECONDS")),
        .field_reports = build_settings().field_reports,
        .origins = server_origins(),
    };
    updater::arm_update_listener(events, pool, std::move(updater_config));
}

} // namespace ardovane
