#pragma once
// A release withdrawn by its operator: the release document offers the
// release that the withdrawn one replaced, and names the withdrawn version
//
//   "withdrawn": {"version": "3.4.2", "signature": "<Base64 of a .minisig>"}
//
// The signature is a minisign signature of the bytes "withdraw 3.4.2 for
// 3.4.1" (no line end): the withdrawn version, then the offered one. Only a
// loader of the withdrawn version goes back to the offered, older one, and
// only when the signature verifies with the update key it carries; for every
// other loader the document is read as if the key were absent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signing/key_ring.hpp"
#include "text/semver.hpp"

namespace ardovane::updater {

struct Withdrawal {
    std::string version;   // the withdrawn version, as written
    std::string signature; // Base64 of the minisign signature file
};

// The document's `withdrawn` object. A missing one, or one that is not an
// object of two texts, is no withdrawal (and no error: it moves nobody).
std::optional<Withdrawal> read_withdrawal(const nlohmann::json& document);

// The bytes a withdrawal of `withdrawn` in favour of `offered` signs.
std::string withdrawal_message(const Version& withdrawn, const Version& offered);

// Whether a loader at `current`, offered the older `offered`, takes it: the
// withdrawal names `current`, and its signature of withdrawal_message(current,
// offered) verifies with a key the loader carries. The error says why not,
// for the diagnostics.
std::expected<void, std::string> withdrawal_accepted(const std::optional<Withdrawal>& withdrawal,
                                                     const Version& current, const Version& offered,
                                                     const KeyRing& keys);

} // namespace ardovane::updater
