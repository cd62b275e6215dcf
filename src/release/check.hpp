#pragma once
// The update check: ask the update server for its release document and
// decide whether it offers a newer loader.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "release/field_report.hpp"
#include "release/release.hpp"
#include "signing/key_ring.hpp"
#include "text/semver.hpp"

namespace ardovane::updater {

inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_architecture = "x86_64";
inline constexpr std::string_view platform_key = "linux-x86_64";

// The stored endpoint: the update server's origin followed by the path
// template, percent-encoded as a parsed URL keeps it.
std::string update_endpoint(std::string_view server_origin);

// The endpoint, percent-decoded (percent_decode_lossy), with
// "{{current_version}}", then "{{target}}", then "{{arch}}" replaced.
std::string endpoint_url(std::string_view stored, const Version& current);

// The address a check asks: endpoint_url, with the report of the last update
// attempt as its query when there is one (field_report.hpp).
std::string check_url(std::string_view stored, const Version& current, const std::optional<FieldReport>& report);

// The path of the running executable (os::executable_path), or the OS error
// text that the check then reports.
std::expected<std::filesystem::path, std::string> running_executable();

class EarlyAnswer;

struct CheckSettings {
    std::vector<std::string> endpoints; // stored (percent-encoded) form
    Version current;
    CertificateStore certificates;
    std::optional<std::filesystem::path> appimage; // APPIMAGE as read at start
    std::expected<std::filesystem::path, std::string> executable = std::unexpected("unknown");
    // One endpoint's answer must be whole within the deadline (from the
    // request, redirects included, to the end of the document) and no
    // larger than the cap once decoded; else that endpoint gave nothing.
    std::chrono::milliseconds document_deadline = std::chrono::seconds(60);
    std::size_t max_document_bytes = 1 << 20;
    // What holds a newer release back (held_back.hpp): the record of versions
    // that failed here, and this machine's identity for a staged rollout.
    std::optional<std::filesystem::path> failed_record;
    std::optional<std::string> machine;
    MinimumSpeed minimum_speed; // slower than this, an endpoint gives nothing
    // The report of the last update attempt, sent with the check and removed
    // once a server answered it; none when reports are off.
    std::optional<std::filesystem::path> field_report;
    // The server and its mirrors: an endpoint on the server may be answered
    // by a mirror (net/origins.hpp).
    std::shared_ptr<const net::Origins> origins;
    // The update keys the loader carries: a withdrawal of the running version
    // must be signed with one of them.
    KeyRing keys;
    // The first endpoint's answer, asked for at start (early_answer).
    std::shared_ptr<EarlyAnswer> early;
};

// The first endpoint's request, made once as the program starts rather than
// when the page asks for the check, so that its connection (which the
// downloads after it go on using) is open while the web engine starts. The
// request is the check's own, same URL and headers; the first check takes its
// answer instead of asking again, later checks ask anew.
class EarlyAnswer {
public:
    using Answer = std::expected<Response, std::string>;

    explicit EarlyAnswer(std::string url);

    const std::string& url() const { return url_; }

    // Makes the request on the calling thread and keeps its answer.
    void fetch(const CheckSettings& settings);
    // For an early request that will not be made: the check asks itself.
    void abandon();
    // The answer for `url`, once it is in; nothing when it is for another
    // URL, was abandoned or has been taken already.
    std::optional<Answer> take(const std::string& url);

private:
    std::string url_;
    std::promise<std::optional<Answer>> promise_;
    std::future<std::optional<Answer>> answer_;
    std::once_flag settled_;
    std::atomic<bool> taken_{false};
};

// The early request for the settings' first endpoint, or none when it gives
// no absolute URL (no server is set).
std::shared_ptr<EarlyAnswer> early_answer(const CheckSettings& settings);

// What a check that found a release document keeps for the install.
struct UpdateRecord {
    // The offered version is newer, or older and offered by a signed
    // withdrawal of the running version (withdrawal.hpp).
    bool should_update = false;
    bool withdrawal = false; // taken as the withdrawal's older version
    Version version;
    std::optional<std::string> date;
    std::string body;
    std::string download_url;
    std::string signature;
    std::map<std::string, std::string> signatures; // further signatures by key id
    std::optional<BlockOffer> blocks;              // the update by blocks, when offered
    Version current;
    std::filesystem::path program_file; // APPIMAGE, else the executable's directory
    // Why a newer version is not taken (it failed here, or the rollout has
    // not reached this machine), or why a withdrawal of the running version
    // is not (its signature); should_update is false then.
    std::optional<std::string> held_back;
};

std::expected<UpdateRecord, std::string> check_for_update(const CheckSettings& settings);

} // namespace ardovane::updater
