// The pairing, upload and status commands, run in-process against the
// development portal, with private XDG directories and the credential file
// store (the keyring path is covered by the uploader's end-to-end tests).

#include "Zoq/zoq/CommandLine.h"
#include "ZoqCore/Spool/Artifact.h"
#include "ZoqCore/Spool/DurableIO.h"
#include "ZoqShell/Settings/ShellSettings.h"
#include "tests/TestSupport/TempDirectory.h"
#include "tests/ZoqShell/LoopbackHttpServer.h"
#include "tests/e2e/PortalProcess.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>

namespace zoq {
namespace {

struct Result {
    int code;
    std::string out;
    std::string err;
};

class CommandLineEndToEnd : public ::testing::Test {
public:
    test::TempDirectory temp;

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        std::filesystem::create_directories(temp / "config" / "zoq");
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    void settings(const std::string& json) {
        std::ofstream(temp / "config" / "zoq" / "settings.json") << json;
    }

    static Result run(const std::vector<std::string>& args) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        const int code = cli::run(args, {in, out, err});
        return {code, out.str(), err.str()};
    }
};

/// 25 s of silence recorded as a call: long enough to be kept as a part.
void simulateCall(const std::filesystem::path& wav) {
    ASSERT_EQ(
        std::system(("sox -n -r 16000 -c 2 -b 16 '" + wav.string() + "' trim 0 25 2>/dev/null").c_str()), 0);
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(cli::run({"simulate-call", "--wav", wav.string()}, {in, out, err}), cli::exitSuccess)
        << err.str();
}

TEST_F(CommandLineEndToEnd, PairUploadAndStatusWithTheFileStore) {
    settings(R"({"credentialStore": "file"})");
    test::PortalProcess portal(temp / "portal");

    const Result unpaired = run({"upload", "--once"});
    EXPECT_EQ(unpaired.code, cli::exitNotPaired);
    EXPECT_NE(unpaired.err.find("not paired"), std::string::npos);

    const Result refused = run({"pair", "0000-0000-0000", "--portal", portal.url()});
    EXPECT_EQ(refused.code, cli::exitFailure);
    EXPECT_EQ(refused.out, "Pairing failed: rejected(\"invalid_pairing_code\")\n");
    EXPECT_EQ(ShellSettings(temp / "config" / "zoq" / "settings.json").apiBaseURLString(),
              ShellSettings::defaultAPIBaseURL)
        << "a failed pairing leaves the stored address as it was";
    const std::vector<std::pair<std::string, std::string>> refusedPortals = {
        {"ftp://example.org", "not an http or https address (URL scheme)"},
        {"https://user:hunter2@portal.example/", "a user name or password in the address"},
        {"http://portal.example/", "plain http is only for a portal on this computer (localhost, "
                                   "127.0.0.0/8, ::1); use https"},
        {"http://127.0.0.1:0/", "port 0"},
    };
    for (const auto& [address, reason] : refusedPortals) {
        const Result badPortal = run({"pair", portal.pairingCode(), "--portal", address});
        EXPECT_EQ(badPortal.code, cli::exitUsage) << address;
        EXPECT_EQ(badPortal.err, "Portal URL invalid — not applied\nzoq: " + reason + "\n");
    }

    const Result paired = run({"pair", portal.pairingCode(), "--portal", portal.url()});
    ASSERT_EQ(paired.code, cli::exitSuccess) << paired.err;
    EXPECT_TRUE(paired.out.starts_with("Paired device ")) << paired.out;

    const Result status = run({"status", "--json"});
    EXPECT_EQ(status.code, cli::exitSuccess) << status.err;
    const JSONValue document = JSONValue::parse(status.out);
    EXPECT_EQ(document.find("paired")->boolean(), true);
    EXPECT_EQ(*document.find("portal")->string(), portal.url() + "/");
    EXPECT_EQ(*document.find("deviceId")->string(), paired.out.substr(14, 36));

    const Result upload = run({"upload", "--once"});
    EXPECT_EQ(upload.code, cli::exitSuccess) << upload.err;
}

TEST_F(CommandLineEndToEnd, WithoutAKeyringTheCommandsNameTheOptInFileStore) {
    settings("{}");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = bus != nullptr ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"status"}, {"upload", "--once"}, {"pair", "ABCD-EFGH-JKMN"}}) {
        const Result result = run(args);
        EXPECT_EQ(result.code, cli::exitNoCredentialStore) << args[0];
        EXPECT_NE(result.err.find("\"credentialStore\": \"file\""), std::string::npos) << result.err;
    }
    if (bus != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_FALSE(std::filesystem::exists(temp / "data" / "zoq" / "device-credentials.secret"));
}

TEST_F(CommandLineEndToEnd, PairReplacesAnUnusablePortalAndSimulatedCallsBelongToThePairedDevice) {
    settings(R"({"credentialStore": "file", "apiBaseURL": "ftp://nowhere.example"})");
    test::PortalProcess portal(temp / "portal");
    EXPECT_EQ(run({"upload", "--once"}).code, cli::exitFailure) << "the stored address is refused";

    const Result paired = run({"pair", portal.pairingCode(), "--portal", portal.url()});
    ASSERT_EQ(paired.code, cli::exitSuccess) << paired.err;
    const std::string device = paired.out.substr(14, 36);

    simulateCall(temp / "call.wav");
    int parts = 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp / "data" / "zoq" / "spool")) {
        if (entry.is_directory()) {
            EXPECT_EQ(Artifact::readManifest(entry.path(), DurableIO()).deviceId, device);
            ++parts;
        }
    }
    EXPECT_EQ(parts, 1);
}

TEST_F(CommandLineEndToEnd, AVerifyingPortalIsNoFailureAndANetworkErrorIsNamed) {
    settings(R"({"credentialStore": "file"})");
    std::optional<test::PortalProcess> portal;
    portal.emplace(temp / "portal",
                   std::vector<std::string>{"--verifying-polls", "4", "--verifying-delay", "1"});
    ASSERT_EQ(run({"pair", portal->pairingCode(), "--portal", portal->url()}).code, cli::exitSuccess);
    simulateCall(temp / "first.wav");

    // Five "verifying" answers (the completion and four polls) at the
    // portal's pace: the upload ends cleaned, counted no failure, and no
    // line ever called it stuck.
    const Result watched = run({"upload", "--watch", "--until-done", "--interval", "0.2"});
    ASSERT_EQ(watched.code, cli::exitSuccess) << watched.err;
    EXPECT_EQ(watched.out.find("STUCK"), std::string::npos) << watched.out;
    EXPECT_EQ(watched.out.find("failures"), std::string::npos) << watched.out;
    EXPECT_NE(watched.out.find("RETRY_WAIT"), std::string::npos)
        << "the polls were waited for: " << watched.out;
    const JSONValue uploads(portal->uploads());
    ASSERT_EQ(uploads.array()->size(), 1u);
    EXPECT_EQ(*uploads.array()->front().find("state")->string(), "stored");
    JSONValue rows = *JSONValue::parse(run({"status", "--json"}).out).find("rows");
    ASSERT_EQ(rows.array()->size(), 1u);
    EXPECT_EQ(*rows.array()->front().find("state")->string(), "CLEANED");
    EXPECT_EQ(rows.array()->front().find("failures")->integer(), 0);

    // With the portal gone the next recording waits, and says why.
    portal.reset();
    simulateCall(temp / "second.wav");
    ASSERT_EQ(run({"upload", "--once"}).code, cli::exitSuccess);
    rows = *JSONValue::parse(run({"status", "--json"}).out).find("rows");
    bool waiting = false;
    for (const JSONValue& row : *rows.array()) {
        if (*row.find("state")->string() != "RETRY_WAIT") {
            continue;
        }
        waiting = true;
        EXPECT_EQ(row.find("failures")->integer(), 1);
        const std::string* error = row.find("lastError")->string();
        ASSERT_NE(error, nullptr) << "a network failure leaves its reason";
        EXPECT_NE(error->find("onnect"), std::string::npos) << *error;
    }
    EXPECT_TRUE(waiting) << rows.canonicalText();
}

TEST_F(CommandLineEndToEnd, APairingThatCannotReachThePortalSaysWhyAndWhatToDo) {
    settings(R"({"credentialStore": "file"})");
    std::filesystem::create_directories(temp / "tls");
    test::LoopbackHttpServer untrusted(test::writeSelfSignedCertificate(temp / "tls"));
    const struct {
        const char* what;
        std::string portal;
        std::string explanation;
    } cases[] = {
        {"a self-signed certificate", untrusted.url("/"),
         "zoq: the portal's certificate is not trusted (self-signed certificate) — check the portal address"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/",
         "zoq: nothing answers at the portal's address (connection refused) — check the portal address"},
    };
    for (const auto& c : cases) {
        const Result result = run({"pair", "ABCD-EFGH-JKMN", "--portal", c.portal});
        EXPECT_EQ(result.code, cli::exitFailure) << c.what;
        EXPECT_EQ(result.out, "Pairing failed: network\n") << c.what << ": the fixed text stays";
        EXPECT_TRUE(result.err.starts_with(c.explanation)) << c.what << ": " << result.err;
    }
    EXPECT_TRUE(untrusted.requests().empty()) << "nothing was sent over the untrusted connection";
}

/// Every entry under `directory` (recursively) with its bytes: equal
/// snapshots mean nothing was created, removed or changed there.
std::map<std::string, std::string> snapshot(const std::filesystem::path& directory) {
    std::map<std::string, std::string> entries;
    if (!std::filesystem::exists(directory)) {
        return entries;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        std::string bytes = "(directory)";
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        entries[std::filesystem::relative(entry.path(), directory).string()] = bytes;
    }
    return entries;
}

TEST_F(CommandLineEndToEnd, ReadingCommandsLeaveTheSettingsAsTheyFoundThem) {
    std::ofstream(temp / "status.json") << R"({"status":"stored"})";
    const std::vector<std::vector<std::string>> commands = {
        {"status"},        {"status", "--json"},
        {"spool", "list"}, {"wire", "check", "UploadStatusResponse", (temp / "status.json").string()},
        {"--help"},        {"status", "--help"},
    };
    struct Home {
        const char* name;
        std::optional<std::string> settings; ///< none: no settings directory at all
        /// What `zoq status` says about the settings, one "settings: " line each.
        std::vector<std::string> warnings;
        /// The stored value of "systemAudioSource" that is in effect.
        std::string systemAudio = "all";
    };
    const std::vector<Home> homes = {
        {"a clean home", std::nullopt, {}},
        {"an address of the wrong type",
         R"({"credentialStore": "file", "apiBaseURL": 42})",
         {R"("apiBaseURL": ignored 42 (not a string); zoq uses http://127.0.0.1:8787)"}},
        {"a misspelt credential store",
         R"({"credentialStore": "flie"})",
         {R"("credentialStore": ignored "flie" (only "keyring" or "file" are known); zoq uses the keyring)"}},
        {"an allowlist of the wrong shape",
         R"({"credentialStore": "file", "allowedBundleIDs": ["org.example.Call", null, 7]})",
         {R"("allowedBundleIDs": ignored null and 7 (not identifiers); zoq allows the other 1 application)"}},
        {"only the recorded application on the right",
         R"({"credentialStore": "file", "systemAudioSource": "recordedApp"})",
         {},
         "recordedApp"},
        {"a misspelt right channel",
         R"({"credentialStore": "file", "systemAudioSource": "app"})",
         {R"("systemAudioSource": ignored "app" (only "all" or "recordedApp" are known); zoq uses everything )"
          R"(the computer plays)"}},
    };
    const std::filesystem::path config = temp / "config";
    for (const Home& home : homes) {
        SCOPED_TRACE(home.name);
        std::filesystem::remove_all(config);
        if (home.settings) {
            std::filesystem::create_directories(config / "zoq");
            settings(*home.settings);
        }
        const auto before = snapshot(config);
        for (const std::vector<std::string>& args : commands) {
            // What they answer does not matter here (a clean home has no spool,
            // the document is no upload status): only that they wrote nothing.
            const Result result = run(args);
            EXPECT_EQ(snapshot(config), before) << args[0] << " changed the settings";
            if (args == std::vector<std::string>{"status"}) {
                EXPECT_NE(result.code, cli::exitFailure) << result.err;
                for (const std::string& warning : home.warnings) {
                    EXPECT_NE(result.out.find("\nsettings: " + warning + "\n"), std::string::npos)
                        << result.out;
                }
                EXPECT_NE(result.out.find(home.systemAudio == "all"
                                              ? "\nright channel: everything the computer plays\n"
                                              : "\nright channel: only the recorded application\n"),
                          std::string::npos)
                    << result.out;
            }
            if (args == std::vector<std::string>{"status", "--json"}) {
                const JSONValue document = JSONValue::parse(result.out);
                const JSONValue* listed = document.find("settingsWarnings");
                ASSERT_NE(listed, nullptr);
                EXPECT_EQ(*listed, JSONValue(JSONValue::Array(home.warnings.begin(), home.warnings.end())));
                ASSERT_NE(document.find("systemAudioSource"), nullptr);
                EXPECT_EQ(*document.find("systemAudioSource"), JSONValue(home.systemAudio));
            }
        }
    }
}

} // namespace
} // namespace zoq
