/*
 * Decides whether a redirect may be followed and words the refusal; any first scheme other than
 * exactly "https" lets every redirect through.
 */
#include "text/redirect_rule.hpp"

namespace ardovane {

bool redirect_allowed(std::string_view first_scheme, std::string_view next_scheme) {
    return first_scheme != "https" || next_scheme == "https";
}

std::string refused_redirect_text(std::string_view from, std::string_view to) {
    return "refused the redirect from '" + std::string(from) + "' to '" + std::string(to) +
           "': an HTTPS request is redirected only to HTTPS";
}

} // namespace ardovane
