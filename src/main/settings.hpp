#pragma once
// Build settings, compiled in. Each program variant links exactly one settings
// unit (generated from settings.cpp.in by CMake), so the libraries below
// src/main read the settings through this accessor and never through macros.

#include <cstdint>
#include <string_view>

namespace ardovane {

struct BuildSettings {
    std::string_view variant;           // "release" or "local"
    std::string_view server_origin;     // e.g. "https://updates.example.org", no trailing "/"
    std::string_view mirror_origins;    // further origins of the same tree, comma-separated, in order; may be empty
    std::string_view update_public_key; // Base64 of the minisign public key file
    // Spare update keys, each as update_public_key, separated by commas:
    // kept offline, they take over when the first key is lost or leaked.
    std::string_view update_spare_public_keys;
    std::string_view roots_pem;         // transfer client trust anchors (PEM)
    std::string_view version;           // product version, "3.4.1"
    std::string_view java_linux64_path; // server path of the x86-64 runtime archive, may be empty
    std::string_view java_linux32_path; // server path of the i586 runtime archive, may be empty
    std::uint64_t update_max_bytes;     // cap on the update package size
    unsigned trial_seconds;             // time limit of a new release's trial start
    bool download_signatures_required;  // downloads must carry a signature made with a carried update key
    bool field_reports;                 // the update check carries the last update attempt's outcome
    // Every transfer ends when it averages fewer than low_speed_bytes a
    // second over low_speed_seconds; a whole update install gets
    // update_budget_seconds. The local variant (tests) takes lower values
    // from the environment variables of the same names in capitals
    // (ARDOVANE_LOW_SPEED_SECONDS, ...).
    long low_speed_bytes;
    long low_speed_seconds;
    long update_budget_seconds;
    // After an update, how long the relaunched release may take from its
    // page to the launcher start before the previous one is put back (the
    // local variant: lower from ARDOVANE_PROOF_SECONDS too).
    long proof_seconds;
};

const BuildSettings& build_settings();

} // namespace ardovane
