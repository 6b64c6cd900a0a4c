// Which addresses may receive the device's credentials, and which addresses
// count as the same portal.

#include "ZoqShell/Settings/ShellSettings.h"
#include "ZoqShell/Transport/PortalOrigin.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zoq {
namespace {

TEST(PortalOrigin, SpellingsOfOnePortalShareAnOriginAndOthersDoNot) {
    struct Case {
        const char* url;
        std::optional<std::string> origin;
    };
    const std::vector<Case> cases = {
        {"https://portal.example", "https://portal.example:443"},
        {"https://portal.example:443/api/v1/uploads?x=1#f", "https://portal.example:443"},
        {"HTTPS://PORTAL.Example/", "https://portal.example:443"},
        {"https://portal.example./", "https://portal.example:443"},
        {"https://portal.example:8443/", "https://portal.example:8443"},
        {"http://portal.example", "http://portal.example:80"},
        {"http://portal.example:80/base", "http://portal.example:80"},
        {"http://LOCALHOST.:8787", "http://localhost:8787"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"http://127.0.0.2:8787/", "http://127.0.0.2:8787"},
        {"http://[::1]:8787/", "http://[::1]:8787"},
        {"http://[0:0:0:0:0:0:0:1]:8787/", "http://[::1]:8787"},
        {"http://user:secret@portal.example/", "http://portal.example:80"},
        {"ftp://portal.example/", std::nullopt},
        {"portal.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PortalOrigin::of(c.url), c.origin) << c.url;
    }
    // The default port is the same port written out; another scheme or port
    // is another portal.
    EXPECT_EQ(PortalOrigin::of("https://portal.example"), PortalOrigin::of("https://portal.example:443/x"));
    EXPECT_NE(PortalOrigin::of("https://portal.example"), PortalOrigin::of("http://portal.example:443"));
    EXPECT_NE(PortalOrigin::of("http://127.0.0.1:8787"), PortalOrigin::of("http://127.0.0.1:8788"));
}

TEST(PortalOrigin, LoopbackHostsAreThisComputerOnly) {
    for (const char* host : {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "[::1]",
                             "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]"}) {
        EXPECT_TRUE(PortalOrigin::isLoopbackHost(host)) << host;
    }
    for (const char* host : {"portal.example", "localhost.example", "mylocalhost", "128.0.0.1", "10.0.0.1",
                             "[::2]", "[::ffff:10.0.0.1]", "0.0.0.0", "", "[::1"}) {
        EXPECT_FALSE(PortalOrigin::isLoopbackHost(host)) << host;
    }
}

TEST(PortalAddressCheck, OnlyHttpsOrLoopbackHttpWithoutUserInfoOrPortZeroIsAccepted) {
    struct Case {
        const char* text;
        std::optional<std::string> url; // none: refused
    };
    const std::vector<Case> cases = {
        {"https://portal.example", "https://portal.example/"},
        {"https://portal.example:8443/base", "https://portal.example:8443/base"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
        {"http://127.0.0.2:9000/", "http://127.0.0.2:9000/"},
        {"http://localhost:8787", "http://localhost:8787/"},
        {"http://LOCALHOST:8787", "http://LOCALHOST:8787/"},
        {"http://localhost.:8787/", "http://localhost.:8787/"},
        {"http://[::1]:8787", "http://[::1]:8787/"},
        // Plain http elsewhere would carry the tokens in clear.
        {"http://portal.example", std::nullopt},
        {"http://10.0.0.1:8787", std::nullopt},
        {"http://localhost.example", std::nullopt},
        // A user part, in the clear or not.
        {"https://user:secret@portal.example/", std::nullopt},
        {"https://user@portal.example/", std::nullopt},
        {"http://a@127.0.0.1:8787/", std::nullopt},
        // Port 0, however written.
        {"http://127.0.0.1:0/", std::nullopt},
        {"https://portal.example:000", std::nullopt},
        // What the wire URL rules refuse.
        {"https://portal.example:65536", std::nullopt},
        {"https://a:b:c/", std::nullopt},
        {"https://010.0.0.1/", std::nullopt},
        {"https://portal.example/a b", std::nullopt},
        {"ftp://portal.example", std::nullopt},
        {"portal.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const ShellSettings::PortalCheck check = ShellSettings::checkPortalURL(c.text);
        EXPECT_EQ(check.url, c.url) << c.text;
        EXPECT_EQ(check.reason.empty(), c.url.has_value()) << c.text << ": " << check.reason;
        EXPECT_EQ(ShellSettings::parsePortalURLWithLibcurl(c.text), c.url) << c.text;
    }
    // The reason says what to change, and never repeats the secret.
    const std::string reason = ShellSettings::checkPortalURL("https://user:hunter2@portal.example").reason;
    EXPECT_EQ(reason, "a user name or password in the address");
    EXPECT_NE(ShellSettings::checkPortalURL("http://portal.example").reason.find("https"), std::string::npos);
}

TEST(PortalOrigin, UserInfoIsLeftOutWhereAnAddressIsShown) {
    EXPECT_EQ(PortalOrigin::withoutUserInfo("https://user:secret@portal.example/x@y"),
              "https://portal.example/x@y");
    EXPECT_EQ(PortalOrigin::withoutUserInfo("http://a@b@127.0.0.1:8787"), "http://127.0.0.1:8787");
    EXPECT_EQ(PortalOrigin::withoutUserInfo("https://portal.example/?q=a@b"),
              "https://portal.example/?q=a@b");
    EXPECT_EQ(PortalOrigin::withoutUserInfo("not a url"), "not a url");
}

} // namespace
} // namespace zoq
