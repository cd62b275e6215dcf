// Runs the AppImage swap of the updater on a package file, for the kill
// test: updater_install_helper <package> <program file> <pause microseconds>
// Prints each step on its own line as it begins and pauses there, so that
// the test can kill the process at a known point.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "install/linux_install.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PACKAGE PROGRAM PAUSE_MICROSECONDS\n", argv[0]);
        return 2;
    }
    std::ifstream stream(argv[1], std::ios::binary);
    std::string package((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    useconds_t pause = static_cast<useconds_t>(std::stoul(argv[3]));
    auto observer = [pause](std::string_view step, std::string_view) {
        std::printf("%.*s\n", static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
        if (pause)
            usleep(pause);
    };
    std::printf("start\n");
    std::fflush(stdout);
    auto installed = ardovane::updater::install_appimage(
        {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()}, argv[2], std::nullopt, observer);
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 1;
    }
    std::printf("done\n");
    return 0;
}
