// Settings of the machine world that its formats leave to us: fixed once,
// shared by the image reader and the machine kernel.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tazuri_zq {

// The site that refusals show as "write one like ...": three labels, and
// itself a site that every site reader accepts.
inline constexpr std::string_view example_site_name = "api.example.com";
inline constexpr std::string_view example_site = "api.example.com:443 tcp";

// How the hub is named in the machine's /etc files and fabric guards. The
// host name is the host of the default hub address of the application.
inline constexpr std::string_view hub_host_name = "hub.tolvane.dev";
inline constexpr std::string_view hub_public_name = "hub.tolvane.dev";
inline constexpr std::string_view maker_network_name = "the tolvane fabric";

// The tags the build notes hash a program's name and image under (20 and 19
// ASCII characters, each followed by one zero byte).
// NEVER CHANGE THESE once disks exist: every note already written on a
// machine disk was hashed with them, and a change makes every built program
// on every machine lose its secrets.
inline constexpr std::array<char, 21> built_entry_tag = {
    't', 'a', 'z', 'u', 'r', 'i', '.', 'b', 'u', 'i', 'l', 't', '.', 'e', 'n', 't', 'r', 'y', '.', '3', '\0'};
inline constexpr std::array<char, 20> built_name_tag = {
    't', 'a', 'z', 'u', 'r', 'i', '.', 'b', 'u', 'i', 'l', 't', '.', 'n', 'a', 'm', 'e', '.', '3', '\0'};

// The 40-bit global ID of the unique local IPv6 prefix that program
// addresses live in (fdXX:XXXX:XXXX::/48).
// NEVER CHANGE THIS once disks exist: programs and their peers remember
// each other's addresses, and a change moves every program to a new one.
inline constexpr std::array<std::uint8_t, 5> program_address_global_id = {0x7a, 0x51, 0xc3, 0x08, 0xe4};

}  // namespace tazuri_zq
