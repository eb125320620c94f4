// SPDX-License-Identifier: MIT
#include "pc/common/nbd_uri.h"

namespace pc {

namespace {

// The protocol's longest string; a longer export name is not one.
constexpr size_t MAX_STRING = 4096;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        out += char(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

using Why = std::optional<std::string>;

// The scheme says TCP or a Unix socket; the ones libnbd also knows are
// named in the refusal, so that a user sees what to write instead.
Why parse_scheme(std::string_view scheme_text, bool& unix_socket) {
    std::string scheme = lower(scheme_text);
    unix_socket = scheme == "nbd+unix";
    if (scheme == "nbd" || scheme == "nbd+unix") return std::nullopt;
    if (scheme == "nbds" || scheme == "nbds+unix" || scheme == "nbds+vsock")
        return "TLS (" + scheme + "://) is not supported; use nbd:// or nbd+unix://";
    if (scheme == "nbd+vsock")
        return std::string("vsock (nbd+vsock://) is not supported; use nbd:// or nbd+unix://");
    return "scheme '" + scheme + "' is not NBD (expected nbd:// or nbd+unix://)";
}

// host, [v6 host] or either with :port; a user name before '@' is dropped,
// as it only matters to TLS.
Why parse_authority(std::string_view authority, std::string& host, std::string& port) {
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view name = authority, number;
    if (!authority.empty() && authority.front() == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::string("unclosed '[' in the host");
        name = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::string("unexpected text after ']'");
            number = after.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
        name = authority.substr(0, c);
        number = authority.substr(c + 1);
    }
    if (!number.empty()) {
        unsigned long value = 0;
        for (char c : number) {
            if (c < '0' || c > '9' || number.size() > 5)
                return "port '" + std::string(number) + "' is not a number";
            value = value * 10 + unsigned(c - '0');
        }
        if (value == 0 || value > 65535) return "port " + std::string(number) + " is out of range";
    }
    auto decoded = percent_decode(name);
    if (!decoded) return std::string("bad %-escape in the host");
    host = *decoded;
    port = std::string(number);
    return std::nullopt;
}

Why parse_query(std::string_view query, bool unix_socket, NbdAddress& address) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        auto key = percent_decode(item.substr(0, eq));
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (!key || !value) return std::string("bad %-escape in the query");
        if (*key == "socket") {
            if (!unix_socket) return std::string("socket= belongs to nbd+unix://, not nbd://");
            if (value->empty()) return std::string("socket= names no path");
            if (value->find('\0') != std::string::npos)
                return std::string("abstract sockets are not supported");
            address.socket = *value;
        } else if (key->rfind("tls", 0) == 0) {
            return "TLS (" + *key + "=) is not supported";
        } else {
            return "unknown query parameter '" + *key + "'";
        }
    }
    return std::nullopt;
}

}   // namespace

bool is_nbd_uri(std::string_view text) {
    size_t colon = text.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme = lower(text.substr(0, colon));
    for (char c : scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return false;
    return scheme.rfind("nbd", 0) == 0;
}

std::optional<NbdAddress> parse_nbd_uri(std::string_view uri, std::string& error) {
    auto fail = [&](const std::string& why) {
        error = why;
        return std::nullopt;
    };
    size_t colon = uri.find("://");
    if (colon == std::string_view::npos)
        return fail("not a URI (expected nbd://HOST or nbd+unix:///?socket=PATH)");
    bool unix_socket = false;
    if (auto why = parse_scheme(uri.substr(0, colon), unix_socket)) return fail(*why);

    std::string_view rest = uri.substr(colon + 3);
    rest = rest.substr(0, rest.find('#'));
    size_t question = rest.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    rest = rest.substr(0, question);
    size_t slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    NbdAddress address;
    std::string host, port;
    if (auto why = parse_authority(rest.substr(0, slash), host, port)) return fail(*why);
    auto decoded_path = percent_decode(path);
    if (!decoded_path) return fail("bad %-escape in the export name");
    if (!decoded_path->empty()) address.export_name = decoded_path->substr(1);
    if (address.export_name.find('\0') != std::string::npos) return fail("the export name holds a NUL");
    if (address.export_name.size() > MAX_STRING) return fail("the export name is longer than 4096 bytes");
    if (auto why = parse_query(query, unix_socket, address)) return fail(*why);

    if (unix_socket) {
        if (!host.empty() && host != "localhost")
            return fail("nbd+unix:// takes no host (write nbd+unix:///EXPORT?socket=PATH)");
        if (!port.empty()) return fail("nbd+unix:// takes no port");
        if (address.socket.empty()) return fail("nbd+unix:// needs ?socket=PATH");
    } else {
        if (host.empty()) return fail("no host named");
        address.host = host;
        address.port = port.empty() ? "10809" : port;
    }
    return address;
}

}   // namespace pc
