#pragma once
// The two page-global names of the event channel.

#include <string>

namespace ardovane {

// Random v4 UUIDs chosen at start: the dispatch function and the listener
// registry that the injected bridge script defines under these names.
struct ChannelNames {
    std::string dispatch;
    std::string registry;
    static ChannelNames random();
};

std::string random_uuid_v4();

} // namespace ardovane
