/*
 * Keeps the outcome of an update attempt in a file as three words and turns it into a URL query
 * for the check. known_field_report is the gate on both sides: nothing outside the closed set is
 * handed on for writing, and a file that does not pass is read as no report. The writing and the
 * signal names come from global functions with the same names as the ones here, so those calls
 * need their leading ::.
 */
#include "release/field_report.hpp"

#include <array>
#include <fcntl.h>
#include <memory>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <curl/curl.h>

#include "os/descriptor.hpp"
#include "os/home_directory.hpp"
#include "text/semver.hpp"
#include "waiter/field_report.h"

namespace ardovane::updater {
namespace {

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view candidate : words)
        if (word == candidate)
            return true;
    return false;
}

// How a start of the new program ended: a signal's name, an exit status
// (0-255), out of time, not started.
bool start_reason(const std::string& reason) {
    static const std::regex signal_name("SIG[A-Z0-9]+");
    // regex_match needs the whole string to fit: status-0 and status-137 pass, status-07 does not.
    static const std::regex status("status-(0|[1-9][0-9]{0,2})");
    return std::regex_match(reason, signal_name) || std::regex_match(reason, status) ||
           one_of(reason, {"timeout", "not-started"});
}

std::string escaped(const std::string& value) {
    // libcurl allocates the text, so curl_free must release it. A length of 0 makes libcurl
    // measure the string itself, which keeps an empty value empty.
    std::unique_ptr<char, decltype(&curl_free)> text(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), curl_free);
    return text ? std::string(text.get()) : std::string();
}

} // namespace

std::optional<std::filesystem::path> field_report_file() {
    auto cache = os::cache_directory();
    if (!cache)
        return std::nullopt;
    return std::filesystem::path(*cache) / field_report_file_name;
}

bool known_field_report(const FieldReport& report) {
    if (!parse_version(report.offered) || report.offered.starts_with('v'))
        return false;
    const std::string& reason = report.reason;
    if (report.event == "installed")
        return reason.empty();
    if (report.event == "trial-failed")
        return start_reason(reason);
    if (report.event == "rolled-back")
        return start_reason(reason) || one_of(reason, {"no-page", "deadline"});
    if (report.event == "refused")
        return one_of(reason, {"signature", "budget", "space", "older"});
    if (one_of(report.event, {"jar-refused", "runtime-refused"}))
        return one_of(reason, {"signature", "older", "size"});
    return false;
}

void record_field_report(const std::filesystem::path& file, const FieldReport& report) {
    if (!known_field_report(report))
        return;
    (void)::record_field_report(file.c_str(), report.event.c_str(), report.offered.c_str(),
                                report.reason.empty() ? nullptr : report.reason.c_str());
}

std::optional<FieldReport> read_field_report(const std::filesystem::path& file) {
    // With O_NOFOLLOW the open fails when the file itself is a symbolic link, which then counts as
    // no report.
    os::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (descriptor.get() < 0)
        return std::nullopt;
    std::array<char, field_report_limit> text{};
    ssize_t got = ::read(descriptor.get(), text.data(), text.size());
    if (got <= 0)
        return std::nullopt;
    std::istringstream fields(std::string(text.data(), static_cast<std::size_t>(got)));
    FieldReport report;
    std::string rest;
    // Exactly three words must be there: a fourth, or a missing third, voids the file. A report
    // without a reason therefore carries a dash in third place.
    if (!(fields >> report.event >> report.offered >> report.reason) || (fields >> rest))
        return std::nullopt;
    if (report.reason == "-")
        report.reason.clear();
    if (!known_field_report(report))
        return std::nullopt;
    return report;
}

void remove_field_report(const std::filesystem::path& file, const FieldReport& sent) {
    // The file is read again and compared in all its members, so a different outcome recorded
    // while the request ran stays for the next check.
    if (read_field_report(file) == sent)
        ::unlink(file.c_str());
}

std::string field_report_query(const FieldReport& report) {
    // Escaping matters for a version with build metadata: 3.5.0+b1 goes out as 3.5.0%2Bb1, since a
    // bare plus is often read as a space in a query.
    std::string query = "event=" + escaped(report.event) + "&offered=" + escaped(report.offered);
    if (!report.reason.empty())
        query += "&reason=" + escaped(report.reason);
    return query;
}

std::string signal_reason(int number) {
    char text[32] = "";
    ::signal_reason(number, text, sizeof text);
    return text;
}

std::string status_reason(int status) {
    return "status-" + std::to_string(status);
}

} // namespace ardovane::updater
