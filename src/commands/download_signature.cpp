/*
 * Obtains the signature text for a download, checks its trusted comment before the file itself is
 * requested, and checks text and file together once the part file is complete. fetch first takes a
 * result that fetch_ahead left in a process-wide map, and otherwise asks the server. The resulting
 * object carries the URL, its path, the signature text and the keys, from which the age checks,
 * part_check and keep work later. Failures travel as texts, and refusal_reason sorts them by fixed
 * fragments of their wording.
 */
#include "commands/download_signature.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/together.hpp"
#include "os/descriptor.hpp"
#include "signing/minisign.hpp"
#include "signing/trusted_comment.hpp"
#include "text/os_error.hpp"

namespace ardovane::commands {

namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Null when the handle cannot be made or curl refuses the URL. No flags are given, so a text
// without a scheme is refused instead of being completed by a guess.
Url parse(const std::string& url) {
    Url parsed{curl_url(), curl_url_cleanup};
    if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        parsed.reset();
    return parsed;
}

std::optional<std::string> part_of(CURLU* parsed, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(parsed, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    // curl allocates the part's text, so it is copied into a string and then released with
    // curl_free.
    std::string value{text};
    curl_free(text);
    return value;
}

// `url` with `suffix` (".minisig") after its path.
std::optional<std::string> signature_url(const std::string& url, const std::string& suffix = ".minisig") {
    auto parsed = parse(url);
    if (!parsed)
        return std::nullopt;
    auto path = part_of(parsed.get(), CURLUPART_PATH);
    if (!path || curl_url_set(parsed.get(), CURLUPART_PATH, (*path + suffix).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return part_of(parsed.get(), CURLUPART_URL);
}

// These fragments are used both to build the error texts and to recognise them in refusal_reason,
// so a change of wording must go through the constants.
constexpr std::string_view refused_prefix = "Failed to verify '";
constexpr std::string_view broke_off = "' broke off";
constexpr std::string_view signed_earlier = ", earlier than the installed one (signed at ";

std::string refused(const std::string& url, const std::string& reason) {
    return std::string(refused_prefix) + url + "': " + reason;
}

// too_large tells a transfer stopped by the cap from one that broke off by itself; both end with a
// curl error.
struct SignatureBody {
    CURL* easy = nullptr;
    std::string text;
    bool too_large = false;
};

// Keeps the body of a 2xx answer up to the cap; the body of any other answer
// (an error page) is read and dropped.
std::size_t on_signature_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& body = *static_cast<SignatureBody*>(user);
    std::size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
    // Claiming the whole length lets curl carry on, so that the status can be judged after the
    // transfer.
    if (status < 200 || status > 299)
        return length;
    // Tested before appending, so text never grows past the cap: with 8000 bytes held, a block of
    // 200 would make 8200, more than 8192. Returning 0 for a block that has bytes makes curl abort
    // the transfer.
    if (body.text.size() + length > signature_max_bytes) {
        body.too_large = true;
        return 0;
    }
    body.text.append(data, length);
    return length;
}

// A signature file's body, or the refusal; `missing` when the server has
// none there (an answer other than 2xx or 5xx).
struct FetchedSignature {
    std::string text;
    bool missing = false;
};

// The signature text at `address` (of the file at `url`), asked for at
// `request_url`; the texts name `url` and `address`.
net::Tried<FetchedSignature> fetch_signature_at(const downloader::ClientSettings& client, const std::string& url,
                                                const std::string& address, const std::string& request_url) {
    auto transfer = downloader::make_transfer_client(client, request_url);
    if (!transfer)
        return {std::unexpected(transfer.error())};
    // The handle is only borrowed here and stays owned by transfer. curl holds a pointer to body,
    // so both must live until perform returns.
    SignatureBody body{.easy = transfer->easy.get()};
    curl_easy_setopt(body.easy, CURLOPT_WRITEFUNCTION, on_signature_body);
    curl_easy_setopt(body.easy, CURLOPT_WRITEDATA, &body);
    // Lets curl stop early when the server announces a larger size; the count in on_signature_body
    // covers a body whose size is not announced.
    curl_easy_setopt(body.easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(signature_max_bytes));
    CURLcode result = net::perform(body.easy);

    long status = 0;
    curl_easy_getinfo(body.easy, CURLINFO_RESPONSE_CODE, &status);
    // Comes first because the cap's own abort also leaves result unequal to CURLE_OK and would
    // otherwise read as a broken transfer.
    if (body.too_large || result == CURLE_FILESIZE_EXCEEDED)
        return {std::unexpected(refused(url, "the signature at '" + address + "' is larger than " +
                                                 std::to_string(signature_max_bytes) + " bytes"))};
    // Status 0 means that no HTTP answer arrived.
    if (status == 0)
        return {std::unexpected(downloader::get_failed_text(address)), net::Reach::unreachable};
    if (status >= 500 && status <= 599)
        return {
            std::unexpected(refused(url, "no signature at '" + address + "' (HTTP " + std::to_string(status) + ")")),
            net::Reach::server_error, status};
    // Has to precede the use of the body: a 2xx answer cut short has a good status but an
    // incomplete text.
    if (result != CURLE_OK)
        return {std::unexpected(refused(url, "the signature at '" + address + std::string(broke_off)))};
    // Returned as a value and not as an error, so that the search through the carried keys can
    // pass on to the next address.
    if (status < 200 || status > 299)
        return {FetchedSignature{
            .text = refused(url, "no signature at '" + address + "' (HTTP " + std::to_string(status) + ")"),
            .missing = true}};
    return {FetchedSignature{.text = std::move(body.text)}};
}

} // namespace

std::optional<std::string> url_path(const std::string& url) {
    auto parsed = parse(url);
    return parsed ? part_of(parsed.get(), CURLUPART_PATH) : std::nullopt;
}

// Walks the fields from tab to tab. For "timestamp:1700000000\tfile:/Ardovane.jar" the first pass
// drops 21 characters, tab included, and the second returns "/Ardovane.jar". The result is a view
// into the caller's text and must not outlive it; the first "file:" field wins.
std::optional<std::string_view> signed_file(std::string_view trusted_comment) {
    constexpr std::string_view prefix = "file:";
    for (;;) {
        auto tab = trusted_comment.find('\t');
        auto field = trusted_comment.substr(0, tab);
        if (field.starts_with(prefix))
            return field.substr(prefix.size());
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

namespace {

// Why a trusted comment does not vouch for the file at `path`, if it does not.
std::optional<std::string> wrong_file(std::string_view trusted_comment, const std::string& path) {
    auto file = signed_file(trusted_comment);
    if (!file)
        return "the trusted comment of the signature names no file";
    // An exact comparison without percent-decoding: a URL path "/a%20b.jar" needs the same
    // spelling in the trusted comment.
    if (*file != path)
        return "the signature is for '" + std::string(*file) + "', not for '" + path + "'";
    return std::nullopt;
}

// The signature at `address` from every origin in turn (net/origins.hpp): an
// origin that gives no answer, or answers 5xx, leaves it to the next one, and
// whatever comes is checked alike. No answer at all is a network failure like
// any other: the GET text.
std::expected<FetchedSignature, std::string> fetch_signature(const downloader::ClientSettings& client,
                                                             const std::string& url, const std::string& address) {
    return net::fetch(client.origins.get(), address, [&](const std::string& request_url) {
        return fetch_signature_at(client, url, address, request_url);
    });
}

} // namespace

namespace {

// Signatures fetched ahead, by URL, each taken once: what came, or why
// nothing did.
std::mutex ahead_mutex;
// Callers hold ahead_mutex for as long as they use the returned map or an iterator into it.
std::map<std::string, std::expected<DownloadSignature, std::string>>& fetched_ahead() {
    static std::map<std::string, std::expected<DownloadSignature, std::string>> signatures;
    return signatures;
}

} // namespace

std::expected<DownloadSignature, std::string> DownloadSignature::fetch(const downloader::ClientSettings& client,
                                                                       const std::string& url,
                                                                       const updater::KeyRing& keys) {
    {
        // The lock covers only the lookup and is released before the request below, so a slow
        // server does not hold up other threads. A stored result is returned as it is, judged with
        // the keys that fetch_ahead was given.
        std::lock_guard lock(ahead_mutex);
        if (auto found = fetched_ahead().find(url); found != fetched_ahead().end()) {
            auto signature = std::move(found->second);
            fetched_ahead().erase(found);
            return signature;
        }
    }
    return fetch_from_server(client, url, keys);
}

void DownloadSignature::fetch_ahead(const downloader::ClientSettings& client, const std::string& url,
                                    const updater::KeyRing& keys) {
    // Requested before the lock is taken, for the same reason as in fetch. A later result for the
    // same URL replaces one not yet taken.
    auto signature = fetch_from_server(client, url, keys);
    std::lock_guard lock(ahead_mutex);
    fetched_ahead().insert_or_assign(url, std::move(signature));
}

// Goes from the cheapest check to the dearest: the URL, the presence of keys, the requests, then
// the trusted comment. An object is filled only after all of them pass.
std::expected<DownloadSignature, std::string>
DownloadSignature::fetch_from_server(const downloader::ClientSettings& client, const std::string& url,
                                     const updater::KeyRing& keys) {
    auto path = url_path(url);
    auto address = signature_url(url);
    if (!path || !address)
        return std::unexpected(downloader::get_failed_text(url));
    if (keys.empty())
        return std::unexpected(refused(url, "this loader was built without a key to verify downloads with"));

    auto body = fetch_signature(client, url, *address);
    if (!body)
        return std::unexpected(body.error());
    if (body->missing)
        return std::unexpected(body->text);

    // "<url>.minisig" is made by the publisher's first key. A loader that
    // does not carry it asks for "<url>.<KEYID>.minisig" of each key it
    // carries, in order, and takes the first one the server has.
    auto id = updater::signature_key_id(body->text);
    // With no readable key id the search is skipped, and the verification below judges the text as
    // it came. The same happens to the first signature when the server has none for any carried
    // key. With keys B and C carried and a file signed by A, a missing B signature leads on to the
    // request for C.
    if (id && !keys.carries(*id)) {
        for (const updater::KeyId& carried : keys.ids()) {
            auto other = signature_url(url, "." + updater::key_id_text(carried) + ".minisig");
            if (!other)
                return std::unexpected(downloader::get_failed_text(url));
            auto found = fetch_signature(client, url, *other);
            // Unlike a missing signature, a failed request ends the search, since it leaves open
            // whether the server has one for this key.
            if (!found)
                return std::unexpected(found.error());
            if (!found->missing) {
                body = std::move(found);
                break;
            }
        }
    }

    // All but the file itself is checked now, so that a signature for another
    // key or another file costs no download.
    auto comment = updater::verify_trusted_comment(keys, body->text);
    if (!comment)
        return std::unexpected(refused(url, comment.error()));
    if (auto refusal = wrong_file(*comment, *path))
        return std::unexpected(refused(url, *refusal));

    DownloadSignature signature;
    signature.timestamp_ = comment_number(*comment, "timestamp");
    signature.size_ = comment_number(*comment, "size");
    signature.url_ = url;
    // path may be moved from only now, after wrong_file has compared it.
    signature.url_path_ = std::move(*path);
    signature.text_ = std::move(body->text);
    signature.keys_ = keys;
    return signature;
}

std::optional<std::string> refusal_reason(std::string_view error) {
    // Looked for first and anywhere in the text, since this wording comes from the downloader and
    // need not start with refused_prefix.
    if (error.find(downloader::signed_size_exceeded) != std::string_view::npos)
        return "size";
    // A signature transfer that broke off carries the refusal prefix too, but counts as a network
    // failure and so gets no reason.
    if (!error.starts_with(refused_prefix) || error.ends_with(broke_off))
        return std::nullopt;
    if (error.find(signed_earlier) != std::string_view::npos)
        return "older";
    return "signature";
}

std::string kept_signature_path(const std::string& path) {
    return path + ".minisig";
}

std::optional<std::uint64_t> comment_number(std::string_view trusted_comment, std::string_view key) {
    std::string text = updater::trusted_comment_field(trusted_comment, key);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole field must be digits that fit 64 bits: "1700000000" passes, while "12a" stops
    // before the end, "-5" does not parse, and an overflow sets error.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::optional<std::uint64_t> kept_timestamp(const std::string& kept, const updater::KeyRing& keys) {
    os::FileDescriptor file(::open(kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0)
        return std::nullopt;
    // The extra byte reveals an oversized file: a read of 8192 bytes is accepted, one of 8193 is
    // not.
    std::string text(signature_max_bytes + 1, '\0');
    ssize_t length = ::read(file.get(), text.data(), text.size());
    if (length <= 0 || static_cast<std::size_t>(length) > signature_max_bytes)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    // A signature made by a key this loader no longer carries (one retired
    // by a later release) was checked when its file came in: its time still
    // counts, so that a key change does not let an older file back in.
    if (auto id = updater::signature_key_id(text); id && !keys.carries(*id)) {
        auto signature = updater::read_signature_file(text);
        return signature ? comment_number(signature->trusted_comment, "timestamp") : std::nullopt;
    }
    auto comment = updater::verify_trusted_comment(keys, text);
    if (!comment)
        return std::nullopt;
    return comment_number(*comment, "timestamp");
}

bool DownloadSignature::newer_than(const std::string& kept) const {
    auto installed = kept_timestamp(kept, keys_);
    // Equal times are not newer, although check_not_older lets them pass. A missing timestamp
    // counts as 0, so it is newer only when nothing readable is kept.
    return !installed || timestamp_.value_or(0) > *installed;
}

std::expected<void, std::string> DownloadSignature::check_not_older(const std::string& kept) const {
    auto installed = kept_timestamp(kept, keys_);
    if (!installed)
        return {};
    // A signature without a timestamp counts as 0 and is refused once the kept one has a later
    // time. Against a kept 1700000000, an offered 1600000000 is refused and an equal time is
    // accepted.
    std::uint64_t offered = timestamp_.value_or(0);
    if (offered >= *installed)
        return {};
    return std::unexpected(refused(url_, "the file is signed at " + std::to_string(offered) +
                                             std::string(signed_earlier) + std::to_string(*installed) +
                                             "); the installed file stays"));
}

std::expected<void, std::string> DownloadSignature::keep(const std::string& kept) const {
    // The temporary name lies in the same directory, so the rename stays within one file system
    // and swaps the file in one step. O_TRUNC clears what an interrupted run may have left there.
    std::string temporary = kept + ".new";
    os::FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0)
        return std::unexpected("the signature cannot be kept at '" + kept + "': " + os_error_text(errno));
    auto written = os::write_all(file.get(), text_.data(), text_.size());
    // The order matters: the data is flushed and the file closed before the rename, so that the
    // kept name does not come to stand for a half-written signature. The first step to fail skips
    // the rest.
    if (!written || ::fsync(file.get()) != 0 || !file.close() || ::rename(temporary.c_str(), kept.c_str()) != 0) {
        // Saved before unlink, which may overwrite errno.
        int error = written ? errno : written.error();
        ::unlink(temporary.c_str());
        return std::unexpected("the signature cannot be kept at '" + kept + "': " + os_error_text(error));
    }
    return {};
}

downloader::PartCheck DownloadSignature::part_check() const {
    // Shared by both callbacks, so the hash lives as long as either of them: take feeds it block
    // by block and verdict finishes it.
    auto hash = std::make_shared<updater::Blake2bStream>();
    downloader::PartCheck check;
    check.take = [hash](std::span<const std::uint8_t> bytes) { hash->update(bytes); };
    // Captures this, so the signature object must neither move nor be destroyed while the check is
    // in use.
    check.verdict = [this, hash](const std::string& part, bool taken_whole) -> std::expected<void, std::string> {
        // The inner function yields bare reasons; the single exit below adds the prefix and URL
        // that refusal_reason relies on.
        auto verdict = [&]() -> std::expected<void, std::string> {
            os::FileDescriptor file(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (file.get() < 0)
                return std::unexpected("the downloaded file cannot be read");
            std::optional<updater::PackageHash> streamed;
            // If some bytes did not pass through take, the running hash covers only a part of the
            // file, so verify_file is given no hash.
            if (taken_whole)
                streamed = hash->finish();
            auto comment = updater::verify_file(file.get(), keys_, text_, streamed);
            if (!comment)
                return std::unexpected(comment.error());
            // The name is compared again, this time in the comment that verify_file returned for
            // the finished file.
            if (auto refusal = wrong_file(*comment, url_path_))
                return std::unexpected(*refusal);
            return {};
        }();
        if (verdict)
            return {};
        return std::unexpected(refused(url_, verdict.error()));
    };
    return check;
}

} // namespace ardovane::commands
