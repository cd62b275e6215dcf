#pragma once
// The update by blocks: the new AppImage assembled from the chunks the
// running one already has and the others fetched from the plain AppImage on
// the server, then put in place like an unpacked package.
//
//   1. fetch the block index (https only, at most max_index_bytes) and
//      verify its minisign signature with the update key; its trusted
//      comment must name the index's file ("file:<name>") and the offered
//      version ("version:<v>"). Nothing else is asked of the server before;
//   2. cut the running AppImage the way the index was cut and find the
//      chunks it has;
//   3. in the work directory (linux_install.hpp), write the new AppImage in
//      order: known chunks from the running file, the others from a few
//      Range requests (neighbouring missing chunks, and small gaps between
//      them, in one request), each chunk checked against its hash as it
//      arrives; a server that does not answer 206 with exactly the range
//      fails it;
//   4. the written file must have the index's length and whole-file hash;
//      then the program checks and the swap of linux_install.hpp.
//
// Any failure leaves the program file as it was; the caller then installs
// the package instead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "blocks/block_index.hpp"
#include "blocks/delta_plan.hpp"
#include "install/linux_install.hpp"
#include "net/http_client.hpp"
#include "release/check.hpp"
#include "signing/key_ring.hpp"

namespace ardovane::updater {

struct BlockInstallSettings {
    std::filesystem::path program_file; // the running AppImage
    KeyRing keys;                       // the update keys the loader carries
    std::uint64_t max_appimage_bytes = 1ULL << 30;
    std::size_t max_index_bytes = 8 << 20;
    TransferLimits limits;
    RangeLimits ranges;
    NewProgramSteps steps; // the trial and what follows it (linux_install.hpp)
};

// Told the bytes fetched (index and blocks) against all that the update by
// blocks will fetch, once that is known.
using FetchProgress = std::function<void(std::uint64_t fetched, std::uint64_t total)>;

std::expected<void, std::string> install_by_blocks(const UpdateClient& client, const UpdateRecord& record,
                                                   const BlockInstallSettings& settings, const FetchProgress& progress,
                                                   const InstallObserver& observer = {});

// The last segment of a URL's path ("b.idx" of "https://h/a/b.idx?x").
std::string url_file_name(std::string_view url);

} // namespace ardovane::updater
