// bench_unzip ARCHIVE OUTPUT: one call of the extraction command, as the page
// makes it. Prints the error text and exits 1 when it fails.

#include "archive/unzip.hpp"

#include <cstdio>

int main(int argument_count, char** arguments) {
    if (argument_count != 3) {
        std::fprintf(stderr, "usage: bench_unzip ARCHIVE OUTPUT\n");
        return 2;
    }
    auto result = ardovane::commands::unzip(arguments[1], arguments[2]);
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
