// SPDX-License-Identifier: MIT
// NBD URIs as libnbd reads them, and the refusals a user can act on.
#include "pc/common/nbd_uri.h"

#include <gtest/gtest.h>

namespace {

struct Good {
    const char* uri;
    const char* host;
    const char* port;
    const char* socket;
    const char* export_name;
};

class UriAccepted : public testing::TestWithParam<Good> {};

TEST_P(UriAccepted, Parses) {
    const Good& g = GetParam();
    EXPECT_TRUE(pc::is_nbd_uri(g.uri));
    std::string error;
    auto a = pc::parse_nbd_uri(g.uri, error);
    ASSERT_TRUE(a) << error;
    EXPECT_EQ(a->host, g.host);
    EXPECT_EQ(a->port, g.port);
    EXPECT_EQ(a->socket, g.socket);
    EXPECT_EQ(a->export_name, g.export_name);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UriAccepted,
    testing::Values(Good{"nbd://example.com", "example.com", "10809", "", ""},
                    Good{"nbd://example.com/", "example.com", "10809", "", ""},
                    Good{"nbd://example.com:10810/disk", "example.com", "10810", "", "disk"},
                    Good{"nbd://example.com//disk", "example.com", "10809", "", "/disk"},
                    Good{"nbd://example.com/hello%20world", "example.com", "10809", "", "hello world"},
                    Good{"NBD://127.0.0.1:1/a/b", "127.0.0.1", "1", "", "a/b"},
                    Good{"nbd://[::1]:5000/x", "::1", "5000", "", "x"},
                    Good{"nbd://[::1]", "::1", "10809", "", ""},
                    Good{"nbd://user@host/e", "host", "10809", "", "e"},
                    Good{"nbd+unix:///?socket=/run/nbd.sock", "", "", "/run/nbd.sock", ""},
                    Good{"nbd+unix:///foo?socket=/run/nbd.sock", "", "", "/run/nbd.sock", "foo"},
                    Good{"nbd+unix://?socket=rel/s%20p", "", "", "rel/s p", ""},
                    Good{"nbd+unix://localhost/e?socket=/s", "", "", "/s", "e"},
                    Good{"nbd+unix:///e?socket=/s#frag", "", "", "/s", "e"}));

struct Bad {
    const char* uri;
    const char* reason;
};

class UriRefused : public testing::TestWithParam<Bad> {};

TEST_P(UriRefused, SaysWhy) {
    std::string error;
    EXPECT_FALSE(pc::parse_nbd_uri(GetParam().uri, error));
    EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
    EXPECT_EQ(pc::is_nbd_uri(GetParam().uri), std::string(GetParam().uri).rfind("nbd", 0) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UriRefused,
    testing::Values(Bad{"nbds://example.com", "TLS (nbds://) is not supported"},
                    Bad{"nbds+unix:///?socket=/s", "TLS (nbds+unix://) is not supported"},
                    Bad{"nbd+vsock:///", "vsock"}, Bad{"http://example.com/", "scheme 'http' is not NBD"},
                    Bad{"/srv/disk.img", "not a URI"}, Bad{"nbd://", "no host"},
                    Bad{"nbd://host:0", "out of range"}, Bad{"nbd://host:65536", "out of range"},
                    Bad{"nbd://host:http", "not a number"}, Bad{"nbd://[::1/x", "unclosed '['"},
                    Bad{"nbd://host/%zz", "bad %-escape"}, Bad{"nbd://host/a%00b", "NUL"},
                    Bad{"nbd://host/?socket=/s", "socket= belongs to nbd+unix"},
                    Bad{"nbd+unix:///", "needs ?socket=PATH"},
                    Bad{"nbd+unix://host/?socket=/s", "takes no host"},
                    Bad{"nbd+unix:///?socket=%00abstract", "abstract"},
                    Bad{"nbd://host/?tls-certificates=/c", "TLS (tls-certificates=)"},
                    Bad{"nbd://host/?frobnicate=1", "unknown query parameter 'frobnicate'"}));

}   // namespace
