/*
 * Substitutes within a by-value copy; resuming past each insertion lets even "a" to "aa" come to
 * an end.
 */
#include "text/replace_all.hpp"

namespace ardovane {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace ardovane
