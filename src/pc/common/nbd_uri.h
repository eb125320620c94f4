// SPDX-License-Identifier: MIT
// Where an NBD export is, as a disk setting names it: the URIs libnbd
// reads, nbd://host[:port][/export] and nbd+unix:///[export]?socket=PATH.
// Shared by the settings check and the disk room's client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pc {

// Exactly one of host and socket is set.
struct NbdAddress {
    std::string host;          // TCP: name or address, without IPv6 brackets
    std::string port;          // TCP: "10809" unless the address names one
    std::string socket;        // Unix domain socket path
    std::string export_name;   // "" is the server's default export
};

// Whether a setting means an NBD URI rather than a file: a scheme of the
// nbd family before "://", well formed or not.
bool is_nbd_uri(std::string_view text);

// Percent-escapes decoded, the export without its leading '/'. None and a
// one-line reason for anything else, TLS and vsock among it.
std::optional<NbdAddress> parse_nbd_uri(std::string_view uri, std::string& error);

}   // namespace pc
