/*
 * Checks the parts around the desktop tunnel, mostly one table of cases at a time: turning a
 * configuration into the core's profile and options, picking endpoints and direct hosts, launching
 * the helper, judging who owns its port, and reading its answers. The launcher's system checks go
 * through LinuxLauncherOps, which starts out with each check passing and is then changed by a case
 * to break a step. The helper's request protocol runs over a real loopback socket. Expected
 * profiles, options and port tables come from fixture files.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtCore/QFile>
#include <QtCore/QStringList>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/storage/preferences.h"
#include "core/vpn/desktop/desktop_core_profile.h"
#include "core/vpn/desktop/desktop_preferences.h"
#include "core/vpn/desktop/desktop_vpn_engine.h"
#include "core/vpn/desktop/linux_helper_owner.h"
#include "core/vpn/desktop/tunnel_helper_launcher.h"
#include "core/vpn/vpn_config_builder.h"
#include "fake_platform.h"

namespace velmora::desktop {
namespace {

using testing::captureWarnings;

// A file that cannot be opened gives an empty text here, not an error. For JSON fixtures the parse
// in `fixture` then throws.
std::string fixtureText(const char* name) {
  std::ifstream in(std::string(VELMORA_DESKTOP_TUN_FIXTURES) + "/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Json fixture(const char* name) { return Json::parse(fixtureText(name)); }

TEST(DesktopCoreProfile, RuleModeConfigGivesFixtureProfileAndOptions) {
  // The extra hosts include capitals, surrounding spaces and a blank entry, so the options
  // compared below also show how such input is tidied.
  const auto profile =
      DesktopCoreProfile::fromConfig(fixture("rule_mode_config.json"),
                                     {QStringLiteral("api.example.com"),
                                      QStringLiteral(" CDN.example.net "), QStringLiteral("  ")});
  EXPECT_EQ(profile.toProfile(), fixture("rule_mode_profile.json"));

  Json expected = fixture("rule_mode_options.json");
  // The check URL comes from the compiled settings, so the fixture's value is replaced rather than
  // trusted to match.
  expected["connection-test-url"] =
      VpnConfigSettings::compiled().connectivityCheckUrl.toStdString();
  // The tunnel's choices follow every member the fixture lists, in this order.
  expected["kill-switch"] = true;
  // Without explicit choices both switches are on and the endpoint list is present but empty.
  expected["allow-local-network"] = true;
  expected["service-endpoints"] = Json::array();
  // The comparison is made on dumped text, where a member in the wrong place shows up as a
  // difference even if its value is right.
  const Json options = profile.toOptions();
  // Member order is part of the format.
  EXPECT_EQ(options.dump(2), expected.dump(2));

  // The second round turns both switches off and fills the list. The keys already exist in
  // `expected`, so assigning to them changes the values and leaves their places alone.
  DesktopTunnelChoices choices;
  choices.killSwitch = false;
  choices.allowLocalNetwork = false;
  choices.serviceEndpoints = {QStringLiteral("api.example.com:443"),
                              QStringLiteral("[2001:db8::5]:8443")};
  expected["kill-switch"] = false;
  expected["allow-local-network"] = false;
  expected["service-endpoints"] = Json::array({"api.example.com:443", "[2001:db8::5]:8443"});
  // The empty braces keep the default ports, so only the tunnel's choices differ from the first
  // round.
  EXPECT_EQ(profile.toOptions({}, choices).dump(2), expected.dump(2));
}

// Both choices must default to on when nothing is stored, so a new installation is not left
// without the kill switch.
TEST(DesktopPreferences, KillSwitchAndLocalNetworkAreOnUnlessTurnedOff) {
  struct Case {
    const char* key;
    bool (*read)(const Preferences&);
  };
  const Case cases[] = {{"desktop.killSwitch", readKillSwitch},
                        {"desktop.allowLocalNetwork", readAllowLocalNetwork}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // A new store for each key, so the first read meets a missing value and not one left by the
    // row before.
    MemoryPreferences prefs;
    EXPECT_TRUE(c.read(prefs));
    prefs.setBool(QString::fromLatin1(c.key), false);
    EXPECT_FALSE(c.read(prefs));
    prefs.setBool(QString::fromLatin1(c.key), true);
    EXPECT_TRUE(c.read(prefs));
  }
}

TEST(DesktopCoreProfile, RegionAndRulesFollowTheConfiguration) {
  // A configuration without a node is refused, so each case carries this one and varies only the
  // route and the extra hosts.
  const Json node = {{"tag", "orvik-1"}, {"type", "shadowsocks"}};
  struct Case {
    const char* name;
    Json route;
    QStringList extra;
    const char* region;
    Json rules;
  };
  // The region is `cn` once a rule names a rule set, and a null `rule_set` does not count. In the
  // last case " Host.Example " is trimmed and lowered to `host.example`, which equals the extra
  // host, so one rule comes out instead of two, with `direct` written as `bypass`.
  const std::vector<Case> cases = {
      {"global mode, no direct hosts", Json{{"rules", Json::array()}}, {}, "other", Json::array()},
      {"null rule_set is no rule set",
       Json{{"rules", Json::array({Json{{"rule_set", nullptr}, {"outbound", "direct"}}})}},
       {},
       "other",
       Json::array()},
      {"rule set present",
       Json{{"rules", Json::array({Json{{"rule_set", "geoip-cn"}}})}},
       {},
       "cn",
       Json::array()},
      {"duplicate host across rule and extra hosts",
       Json{{"rules", Json::array({Json{{"domain", {" Host.Example "}}, {"outbound", "direct"}}})}},
       {QStringLiteral("host.example")},
       "other",
       Json::array({Json{{"domains", "full:host.example"}, {"outbound", "bypass"}}})},
  };
  for (const auto& c : cases) {
    Json config = {{"outbounds", Json::array({node})}, {"route", c.route}};
    const Json options = DesktopCoreProfile::fromConfig(config, c.extra).toOptions();
    EXPECT_EQ(options["region"], c.region) << c.name;
    EXPECT_EQ(options["rules"], c.rules) << c.name;
  }
}

TEST(DesktopCoreProfile, ConfigurationWithoutNodeOutboundsIsAnArgumentError) {
  // Three shapes without a usable node: tags that name no server, a text in place of the list, and
  // a numeric tag. Each must give std::invalid_argument, so a wrong JSON type may not escape as
  // the JSON library's own exception.
  for (const Json& outbounds : {Json::array({Json{{"tag", "direct"}}, Json{{"tag", "select"}}}),
                                Json("not a list"), Json::array({Json{{"tag", 7}}})}) {
    EXPECT_THROW(DesktopCoreProfile::fromConfig(Json{{"outbounds", outbounds}}),
                 std::invalid_argument);
  }
}

TEST(DesktopCoreProfile, TestPortsReplaceTheFixedOnes) {
  const auto profile = DesktopCoreProfile::fromConfig(fixture("rule_mode_config.json"));
  // The ports are given by position: the first comes out as `mixed-port` and the last as
  // `clash-api-port`.
  const Json options = profile.toOptions(DesktopCorePorts{23434, 23435, 27550, 26856});
  EXPECT_EQ(options["mixed-port"], 23434);
  EXPECT_EQ(options["clash-api-port"], 26856);
  // Changing ports must not change how the tunnel is run: the core's own TUN stays off, the
  // service does the work, and the system proxy is left alone.
  EXPECT_EQ(options["enable-tun"], false);
  EXPECT_EQ(options["enable-tun-service"], true);
  EXPECT_EQ(options["set-system-proxy"], false);
}

TEST(DesktopServiceEndpoints, EachValidOriginOnceWithItsPort) {
  struct Case {
    const char* name;
    QStringList origins;
    QStringList endpoints;
  };
  const Case cases[] = {
      {"default port", {"https://api.example.com"}, {"api.example.com:443"}},
      {"explicit port and a root path",
       {"https://api.example.com:8443/", "https://127.0.0.1:8443"},
       {"api.example.com:8443", "127.0.0.1:8443"}},
      {"IPv6 host in brackets", {"https://[2001:db8::7]:9443"}, {"[2001:db8::7]:9443"}},
      {"duplicates once, order kept",
       {"https://b.example", "https://a.example", "https://b.example:443"},
       {"b.example:443", "a.example:443"}},
      // Not an origin a request would go to: never let out.
      {"invalid origins left out",
       {"http://plain.example", "https://user@host.example", "https://x.example/path", "not a url"},
       {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config;
    config.apiOrigins = c.origins;
    EXPECT_EQ(desktopServiceEndpoints(config), c.endpoints);
  }
}

TEST(DesktopDirectHosts, StorageHostThenConfiguredHostsThenParsableUrlHosts) {
  AppConfig config;
  config.directHosts = {QStringLiteral("a.example"), QStringLiteral("b.example")};
  // Only the host of a URL is kept, so this gives `primary.example`; the secondary one does not
  // parse and adds nothing, not even an empty entry.
  config.directUrlPrimary = QStringLiteral("https://primary.example/path");
  config.directUrlSecondary = QStringLiteral("not a url");
  const QStringList expected = {assetStorageHost(), QStringLiteral("a.example"),
                                QStringLiteral("b.example"), QStringLiteral("primary.example")};
  EXPECT_EQ(desktopDirectHosts(config), expected);
}

// The launcher channel's checks, in order, over scripted system calls.
struct LauncherCase {
  const char* name;
  QVariantMap request;
  // Left empty when the case needs no change to the ready operations; the loop tests it before
  // calling, since calling an empty std::function throws.
  std::function<void(LinuxLauncherOps&)> adjust;
  QVariantMap reply;
};

// Builds the two fields that matter here, the mode and the owner; st_mode holds the file type and
// the permission bits in one number. The `struct` keyword is needed because `stat` is also the
// name of a function.
struct ::stat entry(mode_t type, mode_t permissions, uid_t owner) {
  struct ::stat st {};
  st.st_mode = type | permissions;
  st.st_uid = owner;
  return st;
}

// lstat over a table of paths; a path not in it cannot be examined.
LstatFunction lstatTable(std::map<std::string, struct ::stat> table) {
  // The table is moved into the returned function, which can then be kept after the caller's copy
  // is gone.
  return [table = std::move(table)](const std::filesystem::path& p) {
    const auto it = table.find(p.string());
    return it == table.end() ? std::nullopt : std::optional<struct ::stat>(it->second);
  };
}

// An installed helper: root's, 0755, in root's 0755 directories.
std::map<std::string, struct ::stat> installedTree(const std::string& helper) {
  std::map<std::string, struct ::stat> table;
  std::filesystem::path p(helper);
  table[p.string()] = entry(S_IFREG, 0755, 0);
  // Walks up until the root itself has been entered. For /opt/velmora/OrvikCli that makes four
  // entries: the file, /opt/velmora, /opt and /.
  while (p != p.root_path()) {
    p = p.parent_path();
    table[p.string()] = entry(S_IFDIR, 0755, 0);
  }
  return table;
}

// Operations with which each check passes, so a case changes only what it wants to break. `starts`
// is written through a plain pointer and must outlive the returned operations.
LinuxLauncherOps readyOps(int* starts) {
  LinuxLauncherOps ops;
  ops.helperFile = [] { return std::filesystem::path("/opt/velmora/OrvikCli"); };
  ops.isRegularFile = [](const std::filesystem::path&) { return true; };
  ops.lstatPath = lstatTable(installedTree("/opt/velmora/OrvikCli"));
  ops.inspectHelper = [](const std::filesystem::path&) {
    return DesktopTunHelperInspection{DesktopTunHelperInspectionStatus::ready, std::nullopt};
  };
  ops.isDirectory = [](const std::filesystem::path&) { return true; };
  // An empty result means that nobody listens on the port, which allows a start. It differs from
  // `unknown`, a listener that could not be identified.
  ops.portOwner = [](std::uint16_t, const std::filesystem::path&) {
    return std::optional<DesktopTunPortOwner>();
  };
  ops.startElevated = [starts](const std::filesystem::path&, const std::string&) {
    ++*starts;
    return DesktopTunHelperLaunchResult{DesktopTunHelperLaunchStatus::started, std::nullopt,
                                        std::nullopt};
  };
  return ops;
}

// Builds the expected answer with the launcher's own map function, so the cases fix the status,
// message and code without repeating the key names.
QVariantMap reply(const char* status, const char* message = "", qint64 code = 0) {
  return tunnelHelperReplyMap(QString::fromLatin1(status), QString::fromLatin1(message), code);
}

TEST(TunnelHelperLauncher, ChecksRunInOrderAndStartOnlyWhenAllPass) {
  const QVariantMap good = {
      {QStringLiteral("workingDirectory"), QStringLiteral("/home/u/.local/v")}};
  const auto with = [](QVariant v) { return QVariantMap{{QStringLiteral("workingDirectory"), v}}; };
  // The early cases change only the request, since a bad path is refused before the operations
  // matter. The later ones break one step each and expect its errno value as the code, for example
  // ENOENT for a missing directory.
  const std::vector<LauncherCase> cases = {
      {"no key", {}, {}, reply("failed", "workingDirectory is required")},
      {"not a string", with(42), {}, reply("failed", "workingDirectory is invalid")},
      {"empty", with(QString()), {}, reply("failed", "workingDirectory is invalid")},
      {"relative",
       with(QStringLiteral("home/u")),
       {},
       reply("failed", "workingDirectory is invalid")},
      {"quote",
       with(QStringLiteral("/home/u\" --x")),
       {},
       reply("failed", "workingDirectory is invalid")},
      {"helper missing (before the directory check)", with(QStringLiteral("/nowhere")),
       [](LinuxLauncherOps& o) {
         // Both checks would fail here, so the reply `missing` shows that the helper is looked at
         // before the directory.
         o.isRegularFile = [](const std::filesystem::path&) { return false; };
         o.isDirectory = [](const std::filesystem::path&) { return false; };
       },
       reply("missing", "Linux TUN helper is missing", ENOENT)},
      {"helper for another machine", good,
       [](LinuxLauncherOps& o) {
         o.inspectHelper = [](const std::filesystem::path&) {
           return DesktopTunHelperInspection{DesktopTunHelperInspectionStatus::incompatible, "x"};
         };
       },
       reply("failed", "Linux TUN helper is not a program for this machine", ENOEXEC)},
      {"directory missing", good,
       [](LinuxLauncherOps& o) {
         o.isDirectory = [](const std::filesystem::path&) { return false; };
       },
       reply("failed", "workingDirectory does not exist", ENOENT)},
      {"helper already listening", good,
       [](LinuxLauncherOps& o) {
         o.portOwner = [](std::uint16_t, const std::filesystem::path&) {
           // A helper that is already there makes the request succeed as `alreadyRunning`, without
           // a second start.
           return std::optional(DesktopTunPortOwner::helper);
         };
       },
       reply("alreadyRunning")},
      {"unverified listener", good,
       [](LinuxLauncherOps& o) {
         o.portOwner = [](std::uint16_t, const std::filesystem::path&) {
           // A listener that cannot be identified is treated as an occupied port, not as our
           // helper.
           return std::optional(DesktopTunPortOwner::unknown);
         };
       },
       reply("failed", "Port 18120 is already occupied", EADDRINUSE)},
      {"prompt dismissed", good,
       [](LinuxLauncherOps& o) {
         o.startElevated = [](const std::filesystem::path&, const std::string&) {
           return DesktopTunHelperLaunchResult{DesktopTunHelperLaunchStatus::cancelled, "declined",
                                               126};
         };
       },
       reply("cancelled", "declined", 126)},
      {"started", good, {}, reply("started")},
  };
  for (const auto& c : cases) {
    int starts = 0;
    LinuxLauncherOps ops = readyOps(&starts);
    if (c.adjust) c.adjust(ops);
    const QVariantMap answer = handleLinuxStartTunnelHelper(c.request, ops);
    EXPECT_EQ(answer, c.reply) << c.name;
    const bool reachesStart = c.reply.value(QStringLiteral("status")) == QStringLiteral("started");
    if (reachesStart) {
      EXPECT_EQ(starts, 1) << c.name;
    }
    // The dismissed prompt does get as far as the start, but through its own startElevated, which
    // leaves the counter alone. So neither count is asserted for it.
    if (!reachesStart && QString::fromLatin1(c.name) != QStringLiteral("prompt dismissed")) {
      EXPECT_EQ(starts, 0) << c.name;
    }
  }
}

// Only a helper that nobody but root can replace is started as root; a dev build starts its
// build-tree helper anyway and says so.
TEST(TunnelHelperLauncher, StartsOnlyAHelperThatOnlyRootCanReplace) {
  using Table = std::map<std::string, struct ::stat>;
  // Takes the table by value, so each case changes its own copy and `installed` stays whole for
  // the next one.
  const auto changed = [](Table t, const std::string& path, struct ::stat st) {
    t[path] = st;
    return t;
  };
  const Table installed = installedTree("/opt/velmora/OrvikCli");
  struct Case {
    const char* name;
    std::string helper;
    Table tree;
    const char* reason;  // nullptr: protected
  };
  // The check covers the file and each directory up to the root, since whoever can write to a
  // directory can swap what is in it. Write bits for group or others decide: 0775 has the group's,
  // 0757 the others', 01777 both, and the sticky bit does not help. The links carry mode 0777 yet
  // are reported as links, so the type is judged before the write bits.
  const std::vector<Case> cases = {
      {"root's 0755 file in root's 0755 directories", "/opt/velmora/OrvikCli", installed, nullptr},
      {"build tree in a home directory", "/home/dev/velmora/build/bin/OrvikCli",
       [] {
         Table t = installedTree("/home/dev/velmora/build/bin/OrvikCli");
         t["/home/dev/velmora/build/bin/OrvikCli"] = entry(S_IFREG, 0755, 1000);
         // The file and four directories belong to user 1000, while /home and / stay root's. The
         // expected reason names the file, so the search starts at the helper and goes up.
         for (const char* p : {"/home/dev/velmora/build/bin", "/home/dev/velmora/build",
                               "/home/dev/velmora", "/home/dev"}) {
           t[p] = entry(S_IFDIR, 0755, 1000);
         }
         return t;
       }(),
       "/home/dev/velmora/build/bin/OrvikCli is not owned by root"},
      {"root's file in a directory the user owns", "/opt/velmora/OrvikCli",
       changed(installed, "/opt/velmora", entry(S_IFDIR, 0755, 1000)),
       "/opt/velmora is not owned by root"},
      {"group-writable parent", "/opt/velmora/OrvikCli",
       changed(installed, "/opt/velmora", entry(S_IFDIR, 0775, 0)),
       "/opt/velmora is writable by group or others"},
      {"world-writable directory higher up (sticky or not)", "/opt/velmora/OrvikCli",
       changed(installed, "/opt", entry(S_IFDIR, 01777, 0)), "/opt is writable by group or others"},
      {"writable root directory", "/opt/velmora/OrvikCli",
       changed(installed, "/", entry(S_IFDIR, 0757, 0)), "/ is writable by group or others"},
      {"group-writable file", "/opt/velmora/OrvikCli",
       changed(installed, "/opt/velmora/OrvikCli", entry(S_IFREG, 0775, 0)),
       "/opt/velmora/OrvikCli is writable by group or others"},
      {"helper is a link", "/opt/velmora/OrvikCli",
       changed(installed, "/opt/velmora/OrvikCli", entry(S_IFLNK, 0777, 0)),
       "/opt/velmora/OrvikCli is a symbolic link"},
      {"directory is a link", "/opt/velmora/OrvikCli",
       changed(installed, "/opt", entry(S_IFLNK, 0777, 0)), "/opt is a symbolic link"},
      {"parent is a file", "/opt/velmora/OrvikCli",
       changed(installed, "/opt/velmora", entry(S_IFREG, 0755, 0)),
       "/opt/velmora is not a directory"},
      {"unreadable parent", "/opt/velmora/OrvikCli",
       [&] {
         Table t = installed;
         // With the entry gone the lookup fails, and a directory that cannot be examined counts
         // against the helper.
         t.erase("/opt");
         return t;
       }(),
       "/opt cannot be examined"},
      {"dot-dot in the path", "/opt/velmora/../velmora/OrvikCli", installed,
       "/opt/velmora/../velmora/OrvikCli is not an absolute plain path"},
      {"relative path", "OrvikCli", installed, "OrvikCli is not an absolute plain path"},
  };
  const QVariantMap request = {
      {QStringLiteral("workingDirectory"), QStringLiteral("/home/dev/.local/share/v")}};
  for (const auto& c : cases) {
    // The rule is checked alone first and then through the whole launch, once as a normal build
    // and once as a dev build.
    const auto reason = unprotectedHelperReason(c.helper, lstatTable(c.tree));
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt) << c.name;
    for (const bool devBuild : {false, true}) {
      int starts = 0;
      LinuxLauncherOps ops = readyOps(&starts);
      // Only the path, its tree and the dev switch differ from the ready operations, so the
      // outcome depends on the protection rule alone.
      ops.helperFile = [h = c.helper] { return std::filesystem::path(h); };
      ops.lstatPath = lstatTable(c.tree);
      ops.allowUnprotectedHelper = devBuild;
      const auto warnings = captureWarnings([&] {
        const QVariantMap answer = handleLinuxStartTunnelHelper(request, ops);
        if (!c.reason || devBuild) {
          EXPECT_EQ(answer, reply("started")) << c.name << " dev=" << devBuild;
          EXPECT_EQ(starts, 1) << c.name;
        } else {
          // The refusal carries the general message, a colon and the exact reason, with EPERM as
          // its code.
          EXPECT_EQ(
              answer,
              reply("failed", (std::string(kUnprotectedHelperMessage) + ": " + c.reason).c_str(),
                    EPERM))
              << c.name;
          EXPECT_EQ(starts, 0) << c.name;
        }
      });
      // The dev build names what it let through; otherwise nothing is logged.
      if (c.reason && devBuild) {
        // Exactly one warning, so the same helper is not reported once for each directory on its
        // path.
        ASSERT_EQ(warnings.size(), 1) << c.name;
        EXPECT_TRUE(warnings.front().contains(QLatin1String(c.reason))) << c.name;
      } else {
        EXPECT_TRUE(warnings.isEmpty()) << c.name;
      }
    }
  }
}

// The helper's own socket refusing our token is another user's or profile's helper.
TEST(UnprivilegedOwnerRule, OnlyOneRootListenerOnLoopbackThatAnswersThePingIsTheHelper) {
  const auto rootHelper =
      parseProcNetListenerOwners(fixtureText("proc_net_tcp_root_helper.txt"), 18120);
  ASSERT_TRUE(rootHelper);
  ASSERT_EQ(rootHelper->size(), 1u);  // the ESTABLISHED line and other ports are not listeners
  // The address is the kernel's hexadecimal form on a little-endian machine: the bytes 01 00 00 7F
  // read backwards are 127.0.0.1. The second value is the user id, 0 for root.
  EXPECT_EQ((*rootHelper)[0], (ProcNetListener{"0100007F", 0}));
  const auto userListener =
      parseProcNetListenerOwners(fixtureText("proc_net_tcp_user_listener.txt"), 18120);
  // An empty list says that the table was read and holds no listener, while an empty optional says
  // that it could not be read. Here both end as `unknown`, but they reach the rule as different
  // inputs.
  const std::optional<std::vector<ProcNetListener>> none = std::vector<ProcNetListener>{};
  const std::optional<std::vector<ProcNetListener>> anyAddress =
      std::vector<ProcNetListener>{{"00000000", 0}};

  struct Case {
    const char* name;
    std::optional<std::vector<ProcNetListener>> v4, v6;
    bool ping;
    DesktopTunPortOwner owner;
  };
  // The ping only decides between `helper` and `foreignHelper`, once a single root listener on
  // loopback has been found. The other rows pass a good ping on purpose of the rule: it must not
  // turn another user's listener, or one on every address, into the helper.
  const std::vector<Case> cases = {
      {"root listener answering the ping", rootHelper, none, true, DesktopTunPortOwner::helper},
      {"root listener refusing our token", rootHelper, none, false,
       DesktopTunPortOwner::foreignHelper},
      {"listener of another user", userListener, none, true, DesktopTunPortOwner::other},
      {"root listener on every address", anyAddress, none, true, DesktopTunPortOwner::unknown},
      {"second root listener on IPv6", rootHelper, anyAddress, true, DesktopTunPortOwner::unknown},
      {"unreadable table", std::nullopt, none, true, DesktopTunPortOwner::unknown},
      {"no listener", none, none, true, DesktopTunPortOwner::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideUnprivilegedOwner(c.v4, c.v6, c.ping), c.owner) << c.name;
  }
  // The line has the listening state 0A, but its address lacks a port and its later columns are
  // missing. Such a table gives no result at all, rather than an empty list that would read as no
  // listener.
  EXPECT_FALSE(parseProcNetListenerOwners("header\n 0: 0100007F 00000000:0000 0A\n", 18120));
}

TEST(HelperTunnelStatusAnswer, StateIsRequiredAndKnownOtherFieldsAreOptional) {
  using S = HelperTunnelState;
  struct Case {
    const char* line;
    std::optional<HelperTunnelStatus> status;
  };
  HelperTunnelStatus guarded{S::open, "orvik0"};
  guarded.firewall = true;
  // The largest unsigned 64-bit value, 2^64 - 1, so a parser that went through a signed or
  // narrower type would fail.
  guarded.dropped = 18446744073709551615ull;
  guarded.lan = false;
  guarded.recovered = true;
  guarded.dns = "tunnel";
  guarded.ipv6 = HelperIpv6Path::blocked;
  guarded.uplink4 = "eth0";
  guarded.uplink6 = "wlp2s0";

  // Values this client cannot read count as not said; the rest of the answer still holds.
  HelperTunnelStatus odd{S::blocked, ""};
  odd.dns = "system";

  HelperTunnelStatus noUplinks{S::open, "orvik0"};
  noUplinks.firewall = false;
  noUplinks.dropped = 0;
  noUplinks.ipv6 = HelperIpv6Path::tunnel;

  // The second row's uplink name has 17 characters, over the 15 that Linux allows for an
  // interface, so it counts as not said, like the empty one. A `-` does the same in the third row.
  // Fields may come in another order, and unknown ones such as `since` are skipped, but a missing
  // or unknown state voids the whole answer.
  const Case cases[] = {
      {"OK state=open name=orvik0 firewall=on dropped=18446744073709551615 lan=off "
       "recovered=yes dns=tunnel ipv6=blocked uplink4=eth0 uplink6=wlp2s0",
       guarded},
      {"OK state=blocked firewall=maybe dropped=-3 lan=1 recovered=no dns=system ipv6=nat "
       "uplink4=enp0s31f6abcdefgh uplink6=",
       odd},
      {"OK state=open name=orvik0 firewall=off dropped=0 ipv6=tunnel uplink4=- uplink6=-",
       noUplinks},
      // A helper without the firewall: the fields are simply absent.
      {"OK state=idle", HelperTunnelStatus{S::idle, ""}},
      {"OK state=open name=orvik0", HelperTunnelStatus{S::open, "orvik0"}},
      {"OK state=blocked\r", HelperTunnelStatus{S::blocked, ""}},
      {"OK name=orvik1 state=blocked since=12", HelperTunnelStatus{S::blocked, "orvik1"}},
      {"OK state=paused", std::nullopt},
      {"OK state=", std::nullopt},
      {"OK name=orvik0", std::nullopt},
      {"OK pong 1", std::nullopt},
      {"ERR unknown_command", std::nullopt},
      {"state=blocked", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parseHelperTunnelStatus(c.line);
    EXPECT_EQ(parsed.has_value(), c.status.has_value()) << c.line;
    // Compares only when both sides have a value; a mismatch in presence is already reported
    // above, and reading an empty optional would be undefined.
    if (parsed && c.status) {
      EXPECT_TRUE(*parsed == *c.status) << c.line;
    }
  }
}

// A one-connection control port: records the request line, answers `answer` (nothing: closes).
struct OneShotControlPort {
  int listener = -1;
  std::uint16_t port = 0;
  std::string request;
  std::thread thread;

  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. The socket listens before the thread starts, so a client may connect before accept is
  // reached.
  explicit OneShotControlPort(std::optional<std::string> answer) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port = ntohs(addr.sin_port);
    // The answer is copied because the thread can outlive the constructor's parameter. The thread
    // also keeps `this`, so the object must stay where it was built.
    thread = std::thread([this, answer] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      // Reads byte by byte up to the newline, so the request is fully taken in before the answer
      // goes out and the connection is closed.
      while (::recv(fd, &c, 1, 0) == 1) {
        request.push_back(c);
        if (c == '\n') break;
      }
      // MSG_NOSIGNAL keeps a client that has already gone from ending the test program with
      // SIGPIPE.
      if (answer) (void)!::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~OneShotControlPort() {
    // Joined before the listener is closed, because the thread still uses it. The join waits for
    // accept, so each port needs one connection from its test.
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
};

TEST(HelperRequest, SendsTheEncodedTokenAndCommandAndReadsOneLine) {
  // The token holds a space and a percent sign, which would break a line split at spaces. They go
  // out as `%20` and `%25`, while the slash stays as it is.
  const std::string token = "tok en%/x";
  {
    // Two lines are sent, the first with a carriage return. Only the first may come back, without
    // its line ending.
    OneShotControlPort helper(std::string("OK state=blocked name=orvik0\r\nOK extra\n"));
    EXPECT_EQ(helperRequest(helper.port, token, {"tun.status"}),
              std::optional<std::string>("OK state=blocked name=orvik0"));
    // Waits for the thread before reading `request`, which it writes. The destructor then finds
    // nothing left to join.
    helper.thread.join();
    EXPECT_EQ(helper.request, "tok%20en%25/x tun.status\n");
  }
  {
    OneShotControlPort helper(std::nullopt);  // a wrong token: closed without an answer
    EXPECT_EQ(helperRequest(helper.port, token, {"tun.close"}), std::nullopt);
  }
  {
    // The ping goes through the same one-line exchange, and `OK pong 1` is the answer that counts
    // as the helper's.
    OneShotControlPort helper(std::string("OK pong 1\n"));
    EXPECT_TRUE(helperAnswersPing(helper.port, token));
  }
}

}  // namespace
}  // namespace velmora::desktop
