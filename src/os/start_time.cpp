/*
 * Tells how long the process has been running by subtracting its start tick, as the kernel keeps
 * it in /proc/self/stat, from the time since boot. The parser works only on the text it is given,
 * and a failure at any step ends in an empty result.
 */
#include "os/start_time.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace ardovane::os {

std::optional<unsigned long long> start_ticks_from_stat(std::string_view stat) {
    // "pid (name) state ppid ...": the name ends at the last ")", and the
    // start time is the 20th field after it (the state being the first).
    auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = stat.substr(end_of_name + 1);
    for (int field = 1; field <= 20; ++field) {
        // At the end of the text the search gives npos; min turns that into an empty rest, whose
        // zero length then ends the loop as a missing field.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        auto length = std::min(rest.find_first_of(" \n"), rest.size());
        if (length == 0)
            return std::nullopt;
        if (field == 20) {
            unsigned long long ticks = 0;
            auto [next, error] = std::from_chars(rest.data(), rest.data() + length, ticks);
            if (error != std::errc() || next != rest.data() + length)
                return std::nullopt;
            return ticks;
        }
        rest.remove_prefix(length);
    }
    return std::nullopt;
}

std::optional<double> seconds_since_start() {
    std::ifstream file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto ticks = start_ticks_from_stat(stat);
    timespec now{};
    long per_second = sysconf(_SC_CLK_TCK);
    if (!ticks || per_second <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return std::nullopt;
    // Both sides count from boot, suspended time included: 12345 ticks at 100 a second are 123.45
    // s, so at 125.00 s the result is 1.55 s.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
           static_cast<double>(*ticks) / static_cast<double>(per_second);
}

} // namespace ardovane::os
