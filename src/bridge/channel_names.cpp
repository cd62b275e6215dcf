/*
 * Makes the channel names from 16 random bytes each, written as UUID text.
 */
#include "bridge/channel_names.hpp"

#include <fstream>
#include <random>

namespace ardovane {

std::string random_uuid_v4() {
    unsigned char bytes[16];
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    // A failed or short read falls back to the random device for all 16 bytes.
    if (!urandom.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    // The mask keeps the low four bits, so 0xab becomes 0x4b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (int index = 0; index < 16; ++index) {
        // Dashes before these bytes give the 8-4-4-4-12 digit grouping.
        if (index == 4 || index == 6 || index == 8 || index == 10)
            text += '-';
        text += hex[bytes[index] >> 4];
        text += hex[bytes[index] & 0x0f];
    }
    return text;
}

ChannelNames ChannelNames::random() {
    return {random_uuid_v4(), random_uuid_v4()};
}

} // namespace ardovane
