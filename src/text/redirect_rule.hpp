#pragma once
// The one rule for redirects of every HTTP client of the loader: a request
// that starts on https follows redirects only to https addresses, so that
// what it fetches cannot be changed on the way by a downgrade to plain http.

#include <string>
#include <string_view>

namespace ardovane {

// Whether a request that started with the scheme `first_scheme` may follow a
// redirect to an address with the scheme `next_scheme` (lower-case schemes).
bool redirect_allowed(std::string_view first_scheme, std::string_view next_scheme);

// "refused the redirect from '<from>' to '<to>': an HTTPS request is
// redirected only to HTTPS"
std::string refused_redirect_text(std::string_view from, std::string_view to);

} // namespace ardovane
