/*
 * Asks the configured endpoints in order for a release document and turns the first readable one
 * into an UpdateRecord. For each stored endpoint, endpoint_url decodes the text and fills in the
 * placeholders, then ask_endpoint fetches and reads the answer and decides whether the check ends,
 * moves on or has its document. check_for_update keeps the last document error in case no later
 * endpoint delivers, then picks the package for this platform and compares versions.
 */
#include "updater/check.hpp"

#include "os/executable_path.hpp"
#include "text/os_error.hpp"
#include "updater/release.hpp"
#include "text/utf8.hpp"

namespace ardovane::updater {
namespace {

// The braces are stored as %7B and %7D, so the placeholders become searchable only after
// percent_decode has run.
constexpr std::string_view endpoint_path = "/update/%7B%7Btarget%7D%7D/%7B%7Bcurrent_version%7D%7D";
constexpr std::string_view no_release_text = "Could not fetch a valid release JSON from the remote";

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What one endpoint gave: a document, a reason to try the next endpoint, or
// (as the error) a failure of the whole check.
struct EndpointResult {
    std::optional<ReleaseDocument> document;
    std::optional<std::string> document_error; // stored; the next endpoint is tried
};

// Three outcomes steer the caller's loop: an error ends the whole check, an empty result or a
// document_error moves on to the next endpoint, and a document ends the search.
std::expected<EndpointResult, std::string> ask_endpoint(const UpdateClient& client, const std::string& stored,
                                                        const CheckSettings& settings) {
    std::string url = endpoint_url(stored, settings.current);
    if (auto valid = check_absolute_url(url); !valid)
        return std::unexpected(valid.error());
    auto response = client.get(url, "application/json", TransferLimits{.total = settings.document_deadline},
                               settings.max_document_bytes);
    if (!response)
        return EndpointResult{}; // unreachable, TLS, limits, redirects: next endpoint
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

// Without an AppImage the result is the directory that holds the executable: /opt/app/bin/app
// gives /opt/app/bin.
std::filesystem::path program_file(const CheckSettings& settings, const std::filesystem::path& executable) {
    if (settings.appimage)
        return *settings.appimage;
    return executable.parent_path();
}

} // namespace

std::string update_endpoint(std::string_view server_origin) {
    return std::string(server_origin) + std::string(endpoint_path);
}

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // An incomplete or non-hexadecimal escape such as "%7" or "%zz" is not an error; its
        // characters are copied as they stand.
        if (text[index] == '%' && index + 2 < text.size() && hex_value(text[index + 1]) >= 0 &&
            hex_value(text[index + 2]) >= 0) {
            // "%7B" gives 7 * 16 + 11 = 123, which is '{'. Adding 2 here and 1 in the loop header
            // skips the whole escape.
            bytes += static_cast<char>(hex_value(text[index + 1]) * 16 + hex_value(text[index + 2]));
            index += 2;
            continue;
        }
        bytes += text[index];
    }
    // The repair waits for the complete text because one character may span several escapes, as in
    // "%C3%A9"; byte by byte, each half would become U+FFFD.
    return utf8_lossy(bytes);
}

std::string endpoint_url(std::string_view stored, const Version& current) {
    // Decoding comes before filling in, both to uncover the placeholders and to keep the inserted
    // values from being decoded.
    std::string url = percent_decode(stored);
    replace_all(url, "{{current_version}}", current.text());
    replace_all(url, "{{target}}", update_target);
    replace_all(url, "{{arch}}", update_architecture);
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
    // A failed executable lookup is reported before any request is sent; the dereference for
    // program_file below depends on this test.
    if (!settings.executable)
        return std::unexpected(settings.executable.error());

    UpdateClient client(settings.certificates, user_agent(settings.current.text()));
    std::optional<ReleaseDocument> document;
    std::optional<std::string> stored_error;
    for (const std::string& endpoint : settings.endpoints) {
        auto result = ask_endpoint(client, endpoint, settings);
        if (!result)
            return std::unexpected(result.error());
        if (result->document_error) {
            // A later document error overwrites an earlier one, while an endpoint that gives an
            // empty result leaves it in place.
            stored_error = result->document_error;
            continue;
        }
        if (result->document) {
            document = std::move(result->document);
            // Without the reset, an error from an earlier endpoint would fail the check although
            // this one delivered.
            stored_error.reset();
            break;
        }
    }
    // Takes priority over the general text: if the first endpoint sends an unreadable document and
    // the second cannot be reached, the caller learns what was wrong with the document.
    if (stored_error)
        return std::unexpected(*stored_error);
    if (!document)
        return std::unexpected(std::string(no_release_text));

    // Looked up before the versions are compared, so a document without a usable package for this
    // platform is an error even when it offers nothing newer.
    auto package = package_for_platform(*document, platform_key);
    if (!package)
        return std::unexpected(package.error());

    UpdateRecord record;
    // The record is returned in either case, and callers must look at this flag. Build identifiers
    // count: running 3.4.1 and offered 3.4.1+1 gives true, while an equal or older version gives
    // false.
    record.should_update = compare_versions(document->version, settings.current) > 0;
    record.version = document->version;
    record.date = document->pub_date;
    record.body = document->notes.value_or("");
    record.download_url = package->url;
    record.signature = package->signature;
    record.current = settings.current;
    record.program_file = program_file(settings, *settings.executable);
    return record;
}

} // namespace ardovane::updater
