/* Stand-in for the loader inside an AppImage built by ardovane_appimage():
 * it links libcurl like the loader and reports where that library was loaded
 * from, its environment and its arguments, then exits with status 5. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int print_curl_path(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    if (strstr(info->dlpi_name, "/libcurl.so") != NULL)
        printf("LIBCURL=%s\n", info->dlpi_name);
    return 0;
}

int main(int argc, char** argv) {
    printf("CURL=%s\n", curl_version());
    dl_iterate_phdr(print_curl_path, NULL);
    const char* names[] = {"APPIMAGE", "APPDIR", "ARGV0", "OWD"};
    for (size_t index = 0; index < sizeof names / sizeof names[0]; ++index) {
        const char* value = getenv(names[index]);
        printf("%s=%s\n", names[index], value ? value : "");
    }
    for (int index = 1; index < argc; ++index)
        printf("ARG=[%s]\n", argv[index]);
    return 5;
}
