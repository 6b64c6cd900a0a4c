#include "ZoqCore/Support/CoreError.h"
#include "ZoqShell/Transport/PortalURL.h"
#include "tests/TestSupport/CaughtError.h"

#include <gtest/gtest.h>

namespace zoq {
namespace {

TEST(PortalURL, KeepsOnlySchemeHostAndPortOfTheBase) {
    const std::vector<std::string> path = {"devices", "pair"};
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"https://portal.example", "https://portal.example/api/v1/devices/pair"},
        {"https://portal.example:8443/portal", "https://portal.example:8443/api/v1/devices/pair"},
        {"https://portal.example/portal/api/v1/", "https://portal.example/api/v1/devices/pair"},
        {"http://user:secret@127.0.0.1:81/x?token=abc#frag", "http://127.0.0.1:81/api/v1/devices/pair"},
        {"http://[::1]:8080", "http://[::1]:8080/api/v1/devices/pair"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(PortalURL::apiURL(entry.base, path), entry.expected) << entry.base;
    }
}

TEST(PortalURL, EncodesEachSegmentAndTheQueryOnItsOwn) {
    const std::vector<std::string> path = {"uploads", "a/b?c#d e%", "parts"};
    EXPECT_EQ(PortalURL::apiURL("https://portal.example", path, PortalURL::QueryItem{"attemptId", "x&y=z"}),
              "https://portal.example/api/v1/uploads/a%2fb%3fc%23d%20e%25/parts?attemptId=x%26y%3dz");
    EXPECT_EQ(PortalURL::apiURL("https://portal.example?old=1", {}, PortalURL::QueryItem{"q", "1"}),
              "https://portal.example/api/v1/?q=1");
}

TEST(PortalURL, RefusesBasesAndSegmentsThatNameNoPortalPath) {
    for (const char* base :
         {"", "portal.example", "/api", "file:///tmp/x", "http://", "http://exa mple.com"}) {
        EXPECT_EQ(test::caughtError([&] { PortalURL::apiURL(base, std::vector<std::string>{"x"}); }),
                  CoreError::invalid("base URL"))
            << base;
    }
    for (const std::string segment : {"", ".", ".."}) {
        EXPECT_EQ(
            test::caughtError([&] {
                PortalURL::apiURL("https://portal.example", std::vector<std::string>{"uploads", segment});
            }),
            CoreError::invalid("request URL"))
            << segment;
    }
    EXPECT_TRUE(PortalURL::isAbsolute("https://bucket.example/key?X-Sig=1"));
    EXPECT_FALSE(PortalURL::isAbsolute("bucket.example/key"));
    EXPECT_FALSE(PortalURL::isAbsolute(std::string_view("https://a.example\0.evil", 24)));
}

} // namespace
} // namespace zoq
