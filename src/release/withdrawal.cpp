/*
 * Reads a release withdrawal from the JSON document and decides whether this loader may follow it
 * to the offered version. read_withdrawal checks only the shape; withdrawal_accepted then compares
 * the named version with the current one and has the KeyRing verify the signature.
 */
#include "release/withdrawal.hpp"

#include <span>

#include "signing/minisign.hpp"

namespace ardovane::updater {

std::optional<Withdrawal> read_withdrawal(const nlohmann::json& document) {
    auto found = document.find("withdrawn");
    if (found == document.end() || !found->is_object())
        return std::nullopt;
    auto version = found->find("version");
    auto signature = found->find("signature");
    if (version == found->end() || !version->is_string() || signature == found->end() || !signature->is_string())
        return std::nullopt;
    return Withdrawal{version->get<std::string>(), signature->get<std::string>()};
}

std::string withdrawal_message(const Version& withdrawn, const Version& offered) {
    return "withdraw " + withdrawn.text() + " for " + offered.text();
}

std::expected<void, std::string> withdrawal_accepted(const std::optional<Withdrawal>& withdrawal,
                                                     const Version& current, const Version& offered,
                                                     const KeyRing& keys) {
    if (!withdrawal)
        return std::unexpected("the release document withdraws no version");
    auto named = parse_version(withdrawal->version);
    // Compares parsed versions, not spellings; a name that does not parse counts as a different
    // version.
    if (!named || compare_versions(*named, current) != 0)
        return std::unexpected("the release document withdraws version " + withdrawal->version + ", not " +
                               current.text());
    // Built from the loader's own two versions, not from the document's text. Both are in the
    // signed bytes, so a signature on "withdraw 3.4.2 for 3.4.1" does not serve for another pair.
    std::string message = withdrawal_message(current, offered);
    if (auto verified = keys.verify(message, withdrawal->signature); !verified)
        return std::unexpected("the withdrawal of version " + current.text() + " for " + offered.text() +
                               " is not signed with the update key: " + verified.error());
    return {};
}

} // namespace ardovane::updater
