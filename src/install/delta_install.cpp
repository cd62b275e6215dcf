/*
 * Builds the new AppImage from chunks of the running one and ranges fetched from the server, then
 * hands it to install_program. install_by_blocks fetches and verifies a signed index, maps the
 * running file and lets plan_delta decide which chunks are local and which must be fetched. The
 * write callback then runs assemble, which sends the chunks in index order through one Assembler
 * that writes, counts and hashes them. Fetched chunks are checked one by one, and the finished
 * file must match the index in length and hash before it is made executable.
 */
#include "install/delta_install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "os/descriptor.hpp"
#include "signing/minisign.hpp"
#include "signing/trusted_comment.hpp"
#include "text/os_error.hpp"

namespace ardovane::updater {
namespace {

// The running AppImage, mapped read-only.
class MappedFile {
public:
    static std::expected<MappedFile, std::string> open(const std::filesystem::path& path) {
        // The descriptor is needed only for the mapping, which stays valid after the file is
        // closed.
        os::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat status {};
        if (file.get() < 0 || fstat(file.get(), &status) != 0)
            return std::unexpected("the running AppImage cannot be read: " + os_error_text(errno));
        MappedFile mapped;
        mapped.size_ = static_cast<std::size_t>(status.st_size);
        // mmap refuses a length of zero, so an empty file becomes an object without a mapping, and
        // bytes() gives an empty span.
        if (mapped.size_ == 0)
            return mapped;
        void* data = mmap(nullptr, mapped.size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
        if (data == MAP_FAILED)
            return std::unexpected("the running AppImage cannot be mapped: " + os_error_text(errno));
        mapped.data_ = static_cast<const std::uint8_t*>(data);
        return mapped;
    }
    // The source is left with a null pointer, so its destructor does not unmap memory that now
    // belongs to the new object.
    MappedFile(MappedFile&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile() {
        if (data_)
            munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    std::span<const std::uint8_t> bytes() const { return {data_, data_ ? size_ : 0}; }

private:
    MappedFile() = default;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

std::expected<void, std::string> check_https(const std::string& url, std::string_view what) {
    if (url_scheme(url) != "https")
        return std::unexpected("refused the " + std::string(what) + " address '" + url + "': not HTTPS");
    return {};
}

std::optional<std::string> decode_base64_text(std::string_view text) {
    // Four characters decode to at most three bytes, and the extra three cover an incomplete last
    // group: 10 characters reserve 9 bytes. The string is cut to the real length below.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // When given an end pointer, libsodium stops at the first character that is not Base64 and
    // still reports success. Comparing the end with the text's end is what rejects trailing
    // rubbish.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

// The index, fetched, its signature and trusted comment verified, read.
std::expected<BlockIndex, std::string> fetch_index(const UpdateClient& client, const UpdateRecord& record,
                                                   const BlockOffer& offer, const BlockInstallSettings& settings,
                                                   std::uint64_t& fetched) {
    // The size limit applies here because nothing about the index has been verified yet.
    auto response = client.get(offer.index_url, "application/octet-stream", settings.limits, settings.max_index_bytes);
    if (!response)
        return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return std::unexpected("the block index answered " + std::to_string(response->status));
    // Reported to the caller so that the progress figures include the index.
    fetched = response->body.size();
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(response->body.data()),
                                        response->body.size());
    // The same signature text is used for the verification and for reading the trusted comment, so
    // the comment checked below belongs to the signature that held.
    const std::string& index_signature = settings.keys.pick(offer.index_signature, offer.index_signatures);
    // Verification comes before the index is parsed, so read_block_index sees only signed bytes.
    if (auto verified = verify_package(bytes, settings.keys, index_signature); !verified)
        return std::unexpected("the block index: " + verified.error());

    // The signature holds, so its trusted comment is the publisher's.
    auto signature_text = decode_base64_text(index_signature);
    auto signature = signature_text ? read_signature_file(*signature_text)
                                    : std::expected<MinisignSignature, std::string>(std::unexpected("not Base64"));
    if (!signature)
        return std::unexpected("the block index's signature: " + signature.error());
    const std::string& comment = signature->trusted_comment;
    std::string file = trusted_comment_field(comment, "file");
    // A valid signature alone does not tie the index to this download. The signed name must equal
    // the last part of the address, and the signed version the offered one, or a signed index of
    // another release would pass.
    if (file != url_file_name(offer.index_url))
        return std::unexpected("the block index's signature names the file '" + file + "', not '" +
                               url_file_name(offer.index_url) + "'");
    std::string version = trusted_comment_field(comment, "version");
    auto signed_version = parse_version(version);
    if (!signed_version || compare_versions(*signed_version, record.version) != 0)
        return std::unexpected("the block index's signature names version '" + version + "', not the offered " +
                               record.version.text());
    // The limit on the AppImage size is passed along to the reader of the index.
    return read_block_index(response->body, settings.max_appimage_bytes);
}

// Writes the new AppImage in order, hashing what it writes.
class Assembler {
public:
    // The count starts at the bytes already fetched for the index, to match a total that includes
    // them. The progress callback is held by reference and must outlive the object.
    Assembler(int file, std::uint64_t total, std::uint64_t already, const FetchProgress& progress)
        : file_(file), total_(total), fetched_(already), progress_(progress) {}

    std::expected<void, std::string> put(std::span<const std::uint8_t> bytes) {
        if (auto written = os::write_all(file_, reinterpret_cast<const char*>(bytes.data()), bytes.size()); !written)
            return std::unexpected("the new AppImage cannot be written: " + os_error_text(written.error()));
        // Only bytes that were written are hashed and counted, so both describe the file's content
        // in order.
        hash_.update(bytes);
        written_ += bytes.size();
        return {};
    }

    // Counts network bytes only; chunks copied from the old file do not move the progress.
    void fetched(std::size_t bytes) {
        fetched_ += bytes;
        if (progress_)
            progress_(fetched_, total_);
    }

    std::uint64_t written() const { return written_; }

    // Nothing when the hash function failed.
    std::optional<FileHash> finish() { return hash_.finish(); }

private:
    int file_;
    std::uint64_t total_;
    std::uint64_t fetched_;
    const FetchProgress& progress_;
    std::uint64_t written_ = 0;
    Blake2bStream hash_;
};

std::string chunk_text(const IndexedChunk& chunk) {
    return "the chunk at " + std::to_string(chunk.offset) + " (" + std::to_string(chunk.length) + " bytes)";
}

// One Range request: the chunks of `range`, each checked as it completes.
std::expected<void, std::string> fetch_range(const UpdateClient& client, const std::string& url,
                                             const BlockIndex& index, const FetchRange& range,
                                             const TransferLimits& limits, Assembler& out) {
    // The end is exclusive: first 100 and end 250 ask for 150 bytes.
    const std::uint64_t wanted = range.end - range.first;
    std::size_t chunk_number = range.first_chunk;
    // Holds the part of the current chunk received so far, because network pieces do not follow
    // chunk borders.
    std::vector<std::uint8_t> pending;
    pending.reserve(index.chunks[chunk_number].length);
    std::uint64_t received = 0;
    auto on_head = [&](const ResponseHead& head) -> std::expected<void, std::string> {
        // A server that ignores ranges answers 200 with the whole file, whose bytes would not
        // start at this range.
        if (head.status != 206)
            return std::unexpected("the server answered the range request with status " + std::to_string(head.status) +
                                   " instead of 206");
        // A missing length is accepted; the count of received bytes settles it later.
        if (head.content_length && *head.content_length != wanted)
            return std::unexpected("the server answered a range of " + std::to_string(wanted) + " bytes with " +
                                   std::to_string(*head.content_length));
        return {};
    };
    auto on_chunk = [&](std::span<const std::uint8_t> piece) -> std::expected<void, std::string> {
        // received never exceeds wanted, so the subtraction cannot wrap. The test also keeps
        // chunk_number within the range, provided its chunks add up to its length.
        if (piece.size() > wanted - received)
            return std::unexpected("the server sent more than the " + std::to_string(wanted) + " bytes asked for");
        received += piece.size();
        out.fetched(piece.size());
        // One piece may finish several chunks or none. With chunks of 100 and 50 bytes, a piece of
        // 120 completes the first and leaves 20 pending, and a piece of 30 then completes the
        // second.
        while (!piece.empty()) {
            const IndexedChunk& chunk = index.chunks[chunk_number];
            std::size_t take = std::min<std::size_t>(piece.size(), chunk.length - pending.size());
            pending.insert(pending.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
            piece = piece.subspan(take);
            if (pending.size() < chunk.length)
                continue;
            // Checked before writing, so a bad chunk stops the update at once and can be named in
            // the error.
            if (chunk_hash(pending) != chunk.hash)
                return std::unexpected(chunk_text(chunk) + " from the server does not match its hash");
            if (auto put = out.put(pending); !put)
                return put;
            pending.clear();
            ++chunk_number;
        }
        return {};
    };
    auto head = client.stream_range(url, range.first, range.end, limits, on_head, on_chunk);
    if (!head)
        return std::unexpected(head.error());
    // A stream that ends early may leave an unfinished chunk in pending, which has not been
    // written.
    if (received != wanted)
        return std::unexpected("the server sent " + std::to_string(received) + " of the " + std::to_string(wanted) +
                               " bytes asked for");
    return {};
}

std::expected<void, std::string> assemble(const UpdateClient& client, const std::string& appimage_url,
                                          const BlockIndex& index, const DeltaPlan& plan,
                                          std::span<const std::uint8_t> old_file, const TransferLimits& limits,
                                          Assembler& out) {
    std::size_t next_range = 0;
    // Each step takes either a whole range or one local chunk. With five chunks and a range from 1
    // to 3, chunk 0 is copied, 1 and 2 are fetched, and 3 and 4 are copied. The ranges must be
    // sorted by first chunk, and each chunk outside them needs a local offset, which is
    // dereferenced untested.
    for (std::size_t number = 0; number < index.chunks.size();) {
        if (next_range < plan.ranges.size() && plan.ranges[next_range].first_chunk == number) {
            const FetchRange& range = plan.ranges[next_range++];
            if (auto fetched = fetch_range(client, appimage_url, index, range, limits, out); !fetched)
                return fetched;
            number = range.end_chunk;
            continue;
        }
        const IndexedChunk& chunk = index.chunks[number];
        // Copied bytes are not hashed chunk by chunk here; the hash of the whole file covers them.
        if (auto put = out.put(old_file.subspan(*plan.local[number], chunk.length)); !put)
            return put;
        ++number;
    }
    return {};
}

} // namespace

std::string url_file_name(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::expected<void, std::string> install_by_blocks(const UpdateClient& client, const UpdateRecord& record,
                                                   const BlockInstallSettings& settings, const FetchProgress& progress,
                                                   const InstallObserver& observer) {
    if (!record.blocks)
        return std::unexpected("the release offers no update by blocks");
    const BlockOffer& offer = *record.blocks;
    // Both addresses are checked before the first request, so a bad AppImage address costs no
    // index download.
    if (auto https = check_https(offer.index_url, "block index"); !https)
        return https;
    if (auto https = check_https(offer.appimage_url, "AppImage"); !https)
        return https;

    std::uint64_t index_bytes = 0;
    auto index = fetch_index(client, record, offer, settings, index_bytes);
    if (!index)
        return std::unexpected(index.error());

    // The mapping has to last until install_program returns, because the write callback copies
    // from it.
    auto old_file = MappedFile::open(settings.program_file);
    if (!old_file)
        return std::unexpected(old_file.error());
    DeltaPlan plan = plan_delta(*index, old_file->bytes(), settings.ranges);
    if (observer)
        observer("blocks-planned", std::to_string(plan.ranges.size()) + " ranges, " + std::to_string(plan.fetch_bytes) +
                                       " of " + std::to_string(index->length) + " bytes");
    // Copied chunks are left out: a 2,000-byte index and 50,000 bytes of ranges make a total of
    // 52,000, and the first report is 2,000.
    std::uint64_t total = index_bytes + plan.fetch_bytes;
    if (progress)
        progress(index_bytes, total);

    auto write = [&](const std::filesystem::path& target) -> std::expected<void, std::string> {
        // O_EXCL makes an existing target an error instead of overwriting it. The file stays
        // private to the owner until its content has been verified.
        os::FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.get() < 0)
            return std::unexpected("the new AppImage cannot be created: " + os_error_text(errno));
        Assembler out(file.get(), total, index_bytes, progress);
        if (auto assembled =
                assemble(client, offer.appimage_url, *index, plan, old_file->bytes(), settings.limits, out);
            !assembled)
            return assembled;
        if (out.written() != index->length)
            return std::unexpected("the assembled AppImage has " + std::to_string(out.written()) +
                                   " bytes instead of " + std::to_string(index->length));
        // finish gives an optional, and an empty one differs from any hash, so a failed hash
        // function is refused here too.
        if (out.finish() != index->file_hash)
            return std::unexpected("the assembled AppImage does not match the index's hash");
        // Execute permission comes only after the hash matched, and fsync pushes the data to disk
        // before success is reported to install_program.
        if (fchmod(file.get(), 0755) != 0 || fsync(file.get()) != 0)
            return std::unexpected("the new AppImage cannot be written: " + os_error_text(errno));
        // Closed explicitly because a close can report a write error, which a destructor could not
        // pass on.
        if (auto closed = file.close(); !closed)
            return std::unexpected("the new AppImage cannot be written: " + os_error_text(closed.error()));
        return {};
    };
    // The callback refers to locals of this function, so it must be used before this call returns.
    return install_program(
        write, settings.program_file,
        ExpectedVersions{.offered = record.version, .running = record.current, .withdrawal = record.withdrawal},
        observer, settings.steps);
}

} // namespace ardovane::updater
