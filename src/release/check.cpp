/*
 * Asks the configured endpoints in turn for a release document and turns the first readable one
 * into the record the install works from. ask_endpoint tells check_for_update whether to go on,
 * stop or use what came; the version order, a signed withdrawal and the hold-back rules then
 * settle should_update. EarlyAnswer lets the first request be made ahead. It is matched by URL, so
 * early_answer and ask_endpoint both build theirs with check_url from the same settings and
 * waiting report. An EarlyAnswer needs a fetch or an abandon, because take waits for one of them.
 */
#include "release/check.hpp"

#include <ctime>

#include "os/executable_path.hpp"
#include "release/held_back.hpp"
#include "release/release.hpp"
#include "release/withdrawal.hpp"
#include "text/os_error.hpp"
#include "text/percent_decode.hpp"
#include "text/replace_all.hpp"

namespace ardovane::updater {
namespace {

// %7B%7B and %7D%7D are the braces of the placeholders; for version 3.4.2, endpoint_url makes this
// /update/linux/3.4.2.
constexpr std::string_view endpoint_path = "/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D";
constexpr std::string_view no_release_text = "Could not fetch a valid release JSON from the remote";

// What one endpoint gave: a document, a reason to try the next endpoint, or
// (as the error) a failure of the whole check.
struct EndpointResult {
    // With neither member set, the endpoint gave nothing and the check moves on without keeping a
    // message for it.
    std::optional<ReleaseDocument> document;
    std::optional<std::string> document_error; // stored; the next endpoint is tried
};

std::expected<Response, std::string> request_document(const UpdateClient& client, const std::string& url,
                                                      const CheckSettings& settings) {
    auto limits = with_minimum_speed(TransferLimits{.total = settings.document_deadline}, settings.minimum_speed);
    return client.get(url, "application/json", limits, settings.max_document_bytes);
}

// The report, when one waits, goes with the request; once a server answered
// (any status), it was sent and is removed.
std::expected<EndpointResult, std::string> ask_endpoint(const UpdateClient& client, const std::string& stored,
                                                        const CheckSettings& settings,
                                                        std::optional<FieldReport>& report) {
    std::string url = check_url(stored, settings.current, report);
    if (auto valid = check_absolute_url(url); !valid)
        return std::unexpected(valid.error());
    std::optional<EarlyAnswer::Answer> early = settings.early ? settings.early->take(url) : std::nullopt;
    auto response = early ? std::move(*early) : request_document(client, url, settings);
    if (!response)
        return EndpointResult{}; // unreachable, TLS, limits, redirects: next endpoint
    // Done before the body is looked at, so an answer that turns out unusable still counts as
    // delivery. The reset keeps the report out of the URLs of later endpoints; after a failed
    // request it stays and goes with the next one.
    if (report && settings.field_report) {
        remove_field_report(*settings.field_report, *report);
        report.reset();
    }
    // The body is parsed ahead of the status test, so text that is not JSON ends the check
    // whatever the status, while a 404 with a JSON body leads to the next endpoint.
    auto json = parse_json(response->body);
    if (!json)
        return std::unexpected(json.error());
    if (response->status < 100 || response->status > 999)
        return std::unexpected("invalid status code");
    if (response->status < 200 || response->status > 299)
        return EndpointResult{};
    if (response->status == 204)
        return std::unexpected("No updates available");
    auto document = read_release_document(*json);
    if (!document)
        return EndpointResult{std::nullopt, document.error()};
    return EndpointResult{std::move(*document), std::nullopt};
}

std::filesystem::path program_file(const CheckSettings& settings, const std::filesystem::path& executable) {
    if (settings.appimage)
        return *settings.appimage;
    return executable.parent_path();
}

// A recorded failure is looked up first, so its message wins when the rollout would exclude the
// machine as well.
std::optional<std::string> hold_back_reason(const CheckSettings& settings, const Version& offered, unsigned rollout) {
    if (settings.failed_record) {
        if (auto failed = failure_hold_reason(*settings.failed_record, offered, std::time(nullptr)))
            return failed;
    }
    if (!in_rollout(rollout, settings.machine, offered))
        return "version " + offered.text() + " is rolled out to " + std::to_string(rollout) +
               " % of machines, which does not include this one yet";
    return std::nullopt;
}

} // namespace

// answer_ can be taken from promise_ here because the class declares promise_ first, and members
// are initialised in that order.
EarlyAnswer::EarlyAnswer(std::string url) : url_(std::move(url)), answer_(promise_.get_future()) {}

void EarlyAnswer::fetch(const CheckSettings& settings) {
    UpdateClient client(settings.certificates, user_agent(settings.current.text()), settings.origins);
    auto answer = request_document(client, url_, settings);
    // A promise accepts one value and throws on a second. The flag shared with abandon lets
    // whichever call comes first settle it and drops the other's.
    std::call_once(settled_, [&] { promise_.set_value(std::move(answer)); });
}

void EarlyAnswer::abandon() {
    std::call_once(settled_, [&] { promise_.set_value(std::nullopt); });
}

std::optional<EarlyAnswer::Answer> EarlyAnswer::take(const std::string& url) {
    // The URL is compared first so that asking for another address does not use the answer up. The
    // exchange lets a single caller through, since get() may be called only once on this future.
    if (url != url_ || taken_.exchange(true))
        return std::nullopt;
    return answer_.get();
}

std::shared_ptr<EarlyAnswer> early_answer(const CheckSettings& settings) {
    if (settings.endpoints.empty())
        return nullptr;
    // The check's own request: with the report that waits, when one does.
    std::optional<FieldReport> report;
    if (settings.field_report)
        report = read_field_report(*settings.field_report);
    std::string url = check_url(settings.endpoints.front(), settings.current, report);
    if (!check_absolute_url(url))
        return nullptr;
    return std::make_shared<EarlyAnswer>(std::move(url));
}

std::string update_endpoint(std::string_view server_origin) {
    return std::string(server_origin) + std::string(endpoint_path);
}

std::string endpoint_url(std::string_view stored, const Version& current) {
    // Decoding comes first because the stored template has no literal braces to match; the values
    // put in afterwards are not decoded.
    std::string url = percent_decode_lossy(stored);
    url = replace_all(std::move(url), "{{current_version}}", current.text());
    url = replace_all(std::move(url), "{{target}}", update_target);
    return replace_all(std::move(url), "{{arch}}", update_architecture);
}

std::string check_url(std::string_view stored, const Version& current, const std::optional<FieldReport>& report) {
    std::string url = endpoint_url(stored, current);
    if (report)
        url += (url.find('?') == std::string::npos ? "?" : "&") + field_report_query(*report);
    return url;
}

std::expected<std::filesystem::path, std::string> running_executable() {
    auto path = os::executable_path();
    if (!path)
        return std::unexpected(os_error_text(path.error()));
    return std::filesystem::path(*path);
}

std::expected<UpdateRecord, std::string> check_for_update(const CheckSettings& settings) {
    if (settings.endpoints.empty())
        return std::unexpected("Unable to check update, `url` is required.");
    if (!settings.executable)
        return std::unexpected(settings.executable.error());

    UpdateClient client(settings.certificates, user_agent(settings.current.text()), settings.origins);
    std::optional<ReleaseDocument> document;
    std::optional<std::string> stored_error;
    std::optional<FieldReport> report;
    if (settings.field_report)
        report = read_field_report(*settings.field_report);
    // An error kept from one endpoint outlives later ones that give nothing: if the first document
    // cannot be read and the second server is down, the first one's error is returned. A readable
    // document clears it.
    for (const std::string& endpoint : settings.endpoints) {
        auto result = ask_endpoint(client, endpoint, settings, report);
        if (!result)
            return std::unexpected(result.error());
        if (result->document_error) {
            stored_error = result->document_error;
            continue;
        }
        if (result->document) {
            document = std::move(result->document);
            stored_error.reset();
            break;
        }
    }
    if (stored_error)
        return std::unexpected(*stored_error);
    if (!document)
        return std::unexpected(std::string(no_release_text));

    // Looked up before the versions are compared, so a document without an entry for this platform
    // is an error even when it offers nothing newer.
    auto package = package_for_platform(*document, platform_key);
    if (!package)
        return std::unexpected(package.error());

    UpdateRecord record;
    auto order = compare_versions(document->version, settings.current);
    std::optional<std::string> refused_withdrawal;
    // Running 3.5.0 and offered 3.4.2, the order is negative, and the step down needs an accepted
    // withdrawal; without one should_update stays false.
    if (order < 0 && document->withdrawn) {
        auto accepted = withdrawal_accepted(document->withdrawn, settings.current, document->version, settings.keys);
        record.withdrawal = accepted.has_value();
        // A withdrawal of another version is no concern of this loader's.
        auto named = parse_version(document->withdrawn->version);
        if (!accepted && named && compare_versions(*named, settings.current) == 0)
            refused_withdrawal = accepted.error();
    }
    record.should_update = order > 0 || record.withdrawal;
    record.version = document->version;
    record.date = document->pub_date;
    record.body = document->notes.value_or("");
    record.download_url = package->url;
    record.signature = package->signature;
    record.signatures = package->signatures;
    record.blocks = package->blocks;
    record.current = settings.current;
    record.program_file = program_file(settings, *settings.executable);
    // An accepted withdrawal passes the same hold-back as a newer version, so an older version
    // that failed here, or whose rollout leaves this machine out, is not taken either.
    if (record.should_update)
        record.held_back = hold_back_reason(settings, record.version, package->rollout);
    else
        record.held_back = refused_withdrawal;
    if (record.held_back) {
        record.should_update = false;
        record.withdrawal = false;
    }
    return record;
}

} // namespace ardovane::updater
