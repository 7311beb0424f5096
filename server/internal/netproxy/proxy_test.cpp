/*
 * Checks proxy resolution from its inputs to what requests and child processes receive, without
 * touching the real environment, registry or time. Most tests alter a Fixture's env or settings,
 * advance its manual clock when the cached system setting must expire, and then compare the chosen
 * proxy, the child variables, the logs or the number of settings reads. Table-driven tests cover
 * address forms and bypass entries, and the last one sets the proxy options on a real libcurl
 * handle.
 */
#include "server/internal/netproxy/proxy.h"

#include <gtest/gtest.h>

#include "server/internal/base/clock.h"

namespace tarvio::netproxy {
namespace {

using Strings = std::vector<std::string>;

// A resolver over a fake environment, fake Windows settings and a manual clock.
struct Fixture {
  // Read afresh on every resolve, so a test's change takes effect at once, unlike settings, which
  // stay hidden behind the cache until the clock moves on.
  Strings env;
  std::optional<InternetSettings> settings;
  // Counts how often the system settings were fetched, which shows whether the cache or the
  // environment answered instead.
  int reads = 0;
  Strings logs;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Resolver> resolver;

  // The callbacks capture this, so a Fixture must stay at the address where it was built and must
  // not be copied. Case sensitivity is always set explicitly, which makes the expected child
  // variables the same on every platform.
  explicit Fixture(bool case_sensitive = false) {
    ResolverOptions options;
    options.clock = clock;
    options.environ = [this] { return env; };
    options.detect_system = [this] {
      ++reads;
      return ParseWindowsProxy(settings);
    };
    options.logf = [this](std::string_view line) { logs.emplace_back(line); };
    options.case_sensitive_env = case_sensitive;
    resolver = NewResolver(options);
  }

  // Turns "no proxy" into the word "direct", so one string comparison covers both outcomes.
  std::string Via(std::string_view url) { return resolver->ProxyFor(url).value_or("direct"); }
  // Only the proxy variables a child would get.
  Strings ChildProxyVars() {
    Strings all = resolver->ApplyEnv({"PATH=/bin"});
    // PATH is not a proxy variable and ApplyEnv keeps given entries first, so skipping one element
    // leaves just the added variables.
    return Strings(all.begin() + 1, all.end());
  }
};

// An empty enable stands for a switch that could not be read, which the tests expect to behave
// like a disabled proxy.
InternetSettings Windows(std::optional<uint32_t> enable, std::string server, std::string override_list = "",
                         std::string pac = "") {
  return InternetSettings{enable, std::move(server), std::move(override_list), std::move(pac)};
}

// One environment with the route expected for each kind of scheme, plus the exact variables, in
// order, that a child receives.
struct EnvCase {
  const char* name;
  Strings env;
  std::string http_via;   // for http://api.example.com/v1
  std::string https_via;  // for https://api.example.com/v1
  std::string other_via;  // for ftp://files.example.com/x
  Strings child;
};

TEST(ResolverTest, EnvironmentForms) {
  const std::vector<EnvCase> cases = {
      {"https only", {"HTTPS_PROXY=10.0.0.2:3128"}, "direct", "http://10.0.0.2:3128", "http://10.0.0.2:3128",
       {"HTTPS_PROXY=http://10.0.0.2:3128", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"all socks5h", {"ALL_PROXY=socks5h://127.0.0.1:1080"}, "socks5h://127.0.0.1:1080",
       "socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080",
       {"HTTP_PROXY=socks5://127.0.0.1:1080", "HTTPS_PROXY=socks5://127.0.0.1:1080",
        "ALL_PROXY=socks5://127.0.0.1:1080", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"all socks5 rewritten", {"ALL_PROXY=socks5://127.0.0.1:1080"}, "socks5h://127.0.0.1:1080",
       "socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080",
       {"HTTP_PROXY=socks5://127.0.0.1:1080", "HTTPS_PROXY=socks5://127.0.0.1:1080",
        "ALL_PROXY=socks5://127.0.0.1:1080", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"socks scheme rewritten", {"all_proxy=SOCKS://10.0.0.3:1080"}, "socks5h://10.0.0.3:1080",
       "socks5h://10.0.0.3:1080", "socks5h://10.0.0.3:1080",
       {"HTTP_PROXY=socks://10.0.0.3:1080", "HTTPS_PROXY=socks://10.0.0.3:1080", "ALL_PROXY=socks://10.0.0.3:1080",
        "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"lower case honoured", {"http_proxy=10.0.0.4:8080"}, "http://10.0.0.4:8080", "direct",
       "http://10.0.0.4:8080", {"HTTP_PROXY=http://10.0.0.4:8080", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"upper case wins", {"http_proxy=10.0.0.4:8080", "HTTP_PROXY=10.0.0.5:8080"}, "http://10.0.0.5:8080",
       "direct", "http://10.0.0.5:8080", {"HTTP_PROXY=http://10.0.0.5:8080", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"empty upper falls to lower", {"HTTP_PROXY=  ", "http_proxy=10.0.0.4:8080"}, "http://10.0.0.4:8080",
       "direct", "http://10.0.0.4:8080", {"HTTP_PROXY=http://10.0.0.4:8080", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"mixed case name", {"Https_Proxy= https://user:pw@10.0.0.6:443 "}, "direct", "https://user:pw@10.0.0.6:443",
       "https://user:pw@10.0.0.6:443",
       {"HTTPS_PROXY=https://user:pw@10.0.0.6:443", "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"star bypasses all but children keep proxy", {"HTTPS_PROXY=10.0.0.2:3128", "NO_PROXY=*"}, "direct",
       "direct", "direct", {"HTTPS_PROXY=http://10.0.0.2:3128", "NO_PROXY=127.0.0.1,localhost,::1,*"}},
      {"no proxy, extra bypass", {"NO_PROXY=b.c", "no_proxy=localhost"}, "direct", "direct", "direct",
       {"NO_PROXY=127.0.0.1,localhost,::1,b.c"}},
      {"no proxy, mandatory bypass only", {"NO_PROXY=LOCALHOST;127.0.0.1"}, "direct", "direct", "direct", {}},
      {"nothing", {}, "direct", "direct", "direct", {}},
      // Other schemes take the all-proxy value, then HTTPS, then HTTP.
      {"three addresses", {"ALL_PROXY=10.0.0.7:1", "HTTPS_PROXY=10.0.0.8:2", "HTTP_PROXY=10.0.0.9:3"},
       "http://10.0.0.9:3", "http://10.0.0.8:2", "http://10.0.0.7:1",
       {"HTTP_PROXY=http://10.0.0.9:3", "HTTPS_PROXY=http://10.0.0.8:2", "ALL_PROXY=http://10.0.0.7:1",
        "NO_PROXY=127.0.0.1,localhost,::1"}},
      {"https before http", {"HTTPS_PROXY=10.0.0.8:2", "HTTP_PROXY=10.0.0.9:3"}, "http://10.0.0.9:3",
       "http://10.0.0.8:2", "http://10.0.0.8:2",
       {"HTTP_PROXY=http://10.0.0.9:3", "HTTPS_PROXY=http://10.0.0.8:2", "NO_PROXY=127.0.0.1,localhost,::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps cached settings and log state from leaking into the next.
    Fixture f;
    f.env = c.env;
    EXPECT_EQ(f.Via("http://api.example.com/v1"), c.http_via);
    EXPECT_EQ(f.Via("https://api.example.com/v1"), c.https_via);
    EXPECT_EQ(f.Via("ftp://files.example.com/x"), c.other_via);
    EXPECT_EQ(f.ChildProxyVars(), c.child);
  }
}

TEST(ResolverTest, InvalidEnvironmentProxyFallsThroughToWindows) {
  Fixture f;
  // The first value has a scheme that is not accepted and the second has no host, so both
  // normalize to nothing and the environment supplies no proxy.
  f.env = {"HTTP_PROXY=ftp://10.0.0.2:21", "HTTPS_PROXY=http://"};
  f.settings = Windows(1, "10.0.0.7:8080");
  Config config = f.resolver->Resolve();
  EXPECT_FALSE(config.from_env);
  EXPECT_EQ(config.http_proxy, "http://10.0.0.7:8080");
  EXPECT_EQ(f.Via("http://api.example.com/"), "http://10.0.0.7:8080");
}

TEST(ResolverTest, ApplyEnvReplacesInheritedProxyVariables) {
  Fixture f;
  f.env = {"HTTPS_PROXY=10.0.0.2:3128", "NO_PROXY=b.c"};
  // The child's list and the resolver's own environment are separate inputs. "No_Proxy=old" is
  // dropped from the first, while "b.c" arrives from the second. "WEIRD" has no "=" and
  // "X=HTTP_PROXY=1" merely mentions a proxy name in its value, so both survive.
  Strings got = f.resolver->ApplyEnv(
      {"PATH=/bin", "https_proxy=http://old:1", "No_Proxy=old", "WEIRD", "HOME=/h", "ALL_PROXY=", "X=HTTP_PROXY=1"});
  EXPECT_EQ(got, (Strings{"PATH=/bin", "WEIRD", "HOME=/h", "X=HTTP_PROXY=1", "HTTPS_PROXY=http://10.0.0.2:3128",
                          "NO_PROXY=127.0.0.1,localhost,::1,b.c"}));

  // With case-sensitive names each variable is followed directly by its lower-case twin holding
  // the same value.
  Fixture unix_like(/*case_sensitive=*/true);
  unix_like.env = {"HTTPS_PROXY=10.0.0.2:3128"};
  EXPECT_EQ(unix_like.ChildProxyVars(),
            (Strings{"HTTPS_PROXY=http://10.0.0.2:3128", "https_proxy=http://10.0.0.2:3128",
                     "NO_PROXY=127.0.0.1,localhost,::1", "no_proxy=127.0.0.1,localhost,::1"}));
}

// Windows settings and the Config fields they should produce; an empty string means that no proxy
// is set for that slot.
struct WindowsCase {
  const char* name;
  InternetSettings settings;
  std::string http, https, all;
  Strings no_proxy;
};

// Covers the forms of the proxy server string: one bare address for both HTTP and HTTPS, or keyed
// pieces per scheme. A piece for HTTP alone leaves HTTPS empty, and the order of bare and keyed
// pieces matters, as the two mixed rows show.
TEST(ResolverTest, WindowsProxyServerForms) {
  const Strings mandatory = kMandatoryNoProxy;
  const std::vector<WindowsCase> cases = {
      {"one address", Windows(1, " 127.0.0.1:7890 "), "http://127.0.0.1:7890", "http://127.0.0.1:7890", "",
       mandatory},
      {"per scheme, ftp ignored", Windows(1, "http=10.0.0.2:80;https=10.0.0.2:443;ftp=10.0.0.2:21"),
       "http://10.0.0.2:80", "http://10.0.0.2:443", "", mandatory},
      {"socks key", Windows(1, "socks=127.0.0.1:1080"), "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080",
       "socks5://127.0.0.1:1080", mandatory},
      {"one socks address", Windows(1, "SOCKS5://10.0.0.3:1080"), "socks5://10.0.0.3:1080",
       "socks5://10.0.0.3:1080", "socks5://10.0.0.3:1080", mandatory},
      {"socks beside http is unused", Windows(1, "socks=10.0.0.3:1080;http=10.0.0.2:80"), "http://10.0.0.2:80", "",
       "", mandatory},
      {"later keyed piece overrides bare", Windows(1, "10.0.0.9:80; HTTPS = 10.0.0.2:443"), "http://10.0.0.9:80",
       "http://10.0.0.2:443", "", mandatory},
      {"bare after keyed ignored", Windows(1, "https=10.0.0.2:443;10.0.0.9:80"), "", "http://10.0.0.2:443", "",
       mandatory},
      {"disabled", Windows(0, "10.0.0.9:80"), "", "", "", mandatory},
      {"enable unreadable", Windows(std::nullopt, "10.0.0.9:80"), "", "", "", mandatory},
      {"bypass list", Windows(1, "10.0.0.9:80", "<local>;*.b.c; 10.0.0.0/8;LOCALHOST"), "http://10.0.0.9:80",
       "http://10.0.0.9:80", "", {"127.0.0.1", "localhost", "::1", "*.b.c", "10.0.0.0/8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings = c.settings;
    Config config = f.resolver->Resolve();
    EXPECT_EQ(config.http_proxy, c.http);
    EXPECT_EQ(config.https_proxy, c.https);
    EXPECT_EQ(config.all_proxy, c.all);
    EXPECT_EQ(config.no_proxy, c.no_proxy);
    EXPECT_FALSE(config.pac_only);
  }

  Fixture socks;
  socks.settings = Windows(1, "socks=127.0.0.1:1080");
  EXPECT_EQ(socks.Via("https://api.example.com/"), "socks5h://127.0.0.1:1080");
  EXPECT_EQ(socks.Via("http://api.example.com/"), "socks5h://127.0.0.1:1080");

  Fixture bypass;
  bypass.settings = Windows(1, "10.0.0.9:80", "<local>;*.b.c;10.0.0.0/8");
  for (const char* url : {"https://a.b.c/", "http://b.c/", "https://10.1.2.3/"}) {
    EXPECT_EQ(bypass.Via(url), "direct") << url;
  }
  EXPECT_EQ(bypass.Via("https://ab.c/"), "http://10.0.0.9:80");
  EXPECT_EQ(bypass.Via("https://11.1.2.3/"), "http://10.0.0.9:80");
}

TEST(ResolverTest, EnvironmentBypassEntriesJoinWindowsOnes) {
  Fixture f;
  f.env = {"NO_PROXY=env.example"};
  f.settings = Windows(1, "10.0.0.9:80", "win.example;ENV.example");
  // Environment entries come before the Windows ones. "ENV.example" repeats "env.example" apart
  // from case, so the earlier spelling stays and the later is dropped.
  EXPECT_EQ(f.resolver->Resolve().no_proxy,
            (Strings{"127.0.0.1", "localhost", "::1", "env.example", "win.example"}));
  // The cache keeps the Windows list alone: a changed environment shows at once.
  f.env = {};
  // "ENV.example" is back although the settings were not read again, because the cached list was
  // stored before the merge with the environment.
  EXPECT_EQ(f.resolver->Resolve().no_proxy, (Strings{"127.0.0.1", "localhost", "::1", "win.example", "ENV.example"}));
  EXPECT_EQ(f.reads, 1);
}

TEST(ResolverTest, PacOnlyIsDirectAndLoggedOncePerAddress) {
  Fixture f;
  f.settings = Windows(0, "10.0.0.9:80", "", " http://wpad.example/proxy.pac ");
  Config config = f.resolver->Resolve();
  EXPECT_TRUE(config.pac_only);
  EXPECT_EQ(config.pac_url, "http://wpad.example/proxy.pac");
  EXPECT_FALSE(config.Enabled());
  // The clock has not moved, so this call and the next are answered from the cache. The single log
  // line below therefore shows only that cached answers do not log; the refreshes further down
  // test the memory of the reported address.
  EXPECT_EQ(f.Via("https://api.example.com/"), "direct");
  EXPECT_EQ(f.ChildProxyVars(), Strings{});
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0],
            "netproxy: 检测到系统仅启用了 PAC 自动代理（http://wpad.example/proxy.pac）且未配置静态代理，当前不会自动求值 "
            "PAC 脚本；如需走代理请开启系统 HTTP/HTTPS 代理或显式设置 HTTPS_PROXY");

  // Five seconds exceed the four-second lifetime, so each refresh forces a new read of the
  // settings.
  auto refresh = [&] {
    f.clock->Advance(std::chrono::seconds(5));
    f.resolver->Resolve();
  };
  refresh();  // same address: no new line
  EXPECT_EQ(f.logs.size(), 1u);
  f.settings->auto_config_url = "http://wpad.example/other.pac";
  refresh();
  EXPECT_EQ(f.logs.size(), 2u);
  // A static proxy clears the remembered PAC address, which is why the same "other.pac" counts as
  // news two steps later.
  f.settings = Windows(1, "10.0.0.9:80");
  refresh();
  f.settings = Windows(0, "", "", "http://wpad.example/other.pac");
  refresh();  // PAC-only again after a static proxy: reported again
  EXPECT_EQ(f.logs.size(), 3u);
  f.env = {"HTTPS_PROXY=10.0.0.2:3128"};
  f.resolver->Resolve();  // the environment's proxy clears the report
  f.env = {};
  // The clock must advance here: within the lifetime the cached PAC-only setting would be returned
  // without reaching the logging code.
  refresh();
  EXPECT_EQ(f.logs.size(), 4u);

  // A static proxy beside the script wins and nothing is logged.
  Fixture both;
  // Both a proxy server and a script are set; the script is ignored because an HTTP address is
  // usable.
  both.settings = Windows(1, "10.0.0.9:80", "", "http://wpad.example/proxy.pac");
  EXPECT_EQ(both.Via("https://api.example.com/"), "http://10.0.0.9:80");
  EXPECT_TRUE(both.logs.empty());
}

TEST(ResolverTest, WindowsSettingIsCachedForFourSeconds) {
  Fixture f;
  f.settings = Windows(1, "10.0.0.9:80");
  f.resolver->Resolve();
  f.settings = Windows(1, "10.0.0.8:80");
  // One millisecond short of the lifetime the old address is still returned, although the settings
  // have already changed.
  f.clock->Advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(f.resolver->Resolve().http_proxy, "http://10.0.0.9:80");
  EXPECT_EQ(f.reads, 1);
  // Exactly 4000 ms after the first read the entry counts as expired.
  f.clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(f.resolver->Resolve().http_proxy, "http://10.0.0.8:80");
  EXPECT_EQ(f.reads, 2);
  // While the environment supplies a proxy the registry is not read.
  f.env = {"HTTP_PROXY=10.0.0.1:1"};
  // The cached entry is long stale by now, yet the read count stays at 2 because the environment's
  // proxy is returned before the cache is consulted.
  f.clock->Advance(std::chrono::seconds(10));
  EXPECT_TRUE(f.resolver->Resolve().from_env);
  EXPECT_EQ(f.reads, 2);
}

TEST(ResolverTest, LoopbackIsAlwaysDirect) {
  Fixture f;
  f.env = {"ALL_PROXY=10.0.0.2:3128"};
  for (const char* url : {"http://localhost/", "https://LocalHost.:8443/x", "http://app.localhost/", "http://127.0.0.5/",
                          "https://[::1]:9000/", "http://[::ffff:127.0.0.1]/", "http://127.0.0.1:8091/gw/mcp"}) {
    EXPECT_EQ(f.Via(url), "direct") << url;
  }
  // Near misses that must use the proxy: localhost as a leading label only, a name that starts
  // with 127, the address after ::1, and the first octet after 127.
  for (const char* url : {"http://localhost.example.com/", "http://127.example.com/", "http://[::2]/", "http://128.0.0.1/"}) {
    EXPECT_EQ(f.Via(url), "http://10.0.0.2:3128") << url;
  }
  EXPECT_EQ(f.Via(""), "direct");
}

// A URL, the bypass entries in force and whether the request should go direct.
struct BypassCase {
  const char* url;
  Strings entries;
  bool direct;
};

// Passes entries straight to ShouldBypassProxy, without the cleaning and mandatory entries that a
// resolver adds. Blank pieces, "*." and "." must therefore match nothing by themselves. "b.c:443"
// matches an https URL through its default port, but "b.c:21" fails for ftp, which gets no
// default. A prefix of 33 is too long for IPv4, and "::/0" must not take in an IPv4 address.
TEST(ShouldBypassProxyTest, Entries) {
  const std::vector<BypassCase> cases = {
      {"https://a.b.c/", {"b.c"}, true},
      {"https://b.c/", {".b.c"}, true},
      {"https://a.b.c/", {"*.b.c"}, true},
      {"https://b.c/", {"*.b.c"}, true},
      {"https://ab.c/", {"b.c", ".b.c", "*.b.c"}, false},
      {"https://A.B.C./", {" B.C. "}, true},
      {"https://b.c:8443/", {"b.c:8443"}, true},
      {"https://x.b.c:8443/", {"b.c:8443"}, true},
      {"https://b.c/", {"b.c:8443"}, false},
      {"https://b.c/", {"b.c:443"}, true},
      {"http://b.c/", {"b.c:80"}, true},
      {"ftp://b.c/", {"b.c:21"}, false},
      {"https://10.1.2.3/", {"10.0.0.0/8"}, true},
      {"https://10.1.2.3:8443/", {"10.0.0.0/8"}, true},
      {"https://11.1.2.3/", {"10.0.0.0/8"}, false},
      {"https://ten.example/", {"10.0.0.0/8"}, false},
      {"https://10.1.2.3/", {"10.0.0.0/33", "bad/8"}, false},
      {"https://[2001:db8::5]/", {"2001:db8::/32"}, true},
      {"https://10.1.2.3/", {"::/0"}, false},
      {"https://[2001:db8::1]/", {"2001:DB8:0::1"}, true},
      {"https://[2001:db8::1]:8443/", {"[2001:db8::1]:8443"}, true},
      {"https://[2001:db8::1]/", {"[2001:db8::1]:8443"}, false},
      {"https://[2001:db8::1]/", {"[2001:db8::1]"}, true},
      {"https://10.1.2.3/", {"10.1.2.3"}, true},
      {"https://10.1.2.3/", {"2.3"}, false},
      {"https://a.b.c/", {"", "  ", "*.", "."}, false},
      {"https://anything.example/", {"*"}, true},
      {"https://a.b.c/", {"other.example", "b.c"}, true},
      {"http://localhost:1/", {}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldBypassProxy(c.url, c.entries), c.direct) << c.url << " " << ::testing::PrintToString(c.entries);
  }
}

// Port rules survive the path from NO_PROXY through the resolver. They cover subdomains too, while
// the last URL uses port 443 and so misses the rule for 8443.
TEST(ResolverTest, PortRuleFromEnvironment) {
  Fixture f;
  f.env = {"HTTPS_PROXY=10.0.0.2:3128", "NO_PROXY=b.c:8443"};
  EXPECT_EQ(f.Via("https://b.c:8443/"), "direct");
  EXPECT_EQ(f.Via("https://sub.b.c:8443/"), "direct");
  EXPECT_EQ(f.Via("https://b.c/"), "http://10.0.0.2:3128");
}

// An empty expected string means that the address is refused. User, password and path are kept,
// the scheme is lowered, and the host keeps its spelling, as "Proxy.Example" shows.
TEST(NormalizeProxyURLTest, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 127.0.0.1:7890 ", "http://127.0.0.1:7890"},
      {"HTTP://Proxy.Example:8080", "http://Proxy.Example:8080"},
      {"socks5h://u:p@10.0.0.1:1080/x", "socks5h://u:p@10.0.0.1:1080/x"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
      {"ftp://10.0.0.2:21", ""},
      {"http://", ""},
      {"http://:8080", ""},
      {"http://h:port", ""},
      {"  ", ""},
      {"http://a b:80", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeProxyURL(in, "http").value_or(""), want) << in;
  }
  // The default scheme depends on the caller, so the same kind of bare address becomes SOCKS here
  // rather than HTTP.
  EXPECT_EQ(NormalizeProxyURL("10.0.0.3:1080", "socks5").value_or(""), "socks5://10.0.0.3:1080");
}

TEST(SplitNoProxyTest, SeparatorsAndLocal) {
  // Runs of mixed separators produce no empty entries, and the "<local>" marker is dropped
  // whatever its case.
  EXPECT_EQ(SplitNoProxy(" a.example,,b.example;\t<LOCAL>\r\nc.example ; "),
            (Strings{"a.example", "b.example", "c.example"}));
  EXPECT_TRUE(SplitNoProxy("   ").empty());
}

TEST(ResolverTest, SignatureFollowsAddressesAndBypassOnly) {
  Fixture f;
  f.settings = Windows(0, "", "", "http://wpad.example/a.pac");
  std::string pac_a = f.resolver->Resolve().Signature();
  f.settings->auto_config_url = "http://wpad.example/b.pac";
  // Without this step the second resolve would return the cached first script, and the comparison
  // would prove nothing about a changed PAC address.
  f.clock->Advance(std::chrono::seconds(5));
  EXPECT_EQ(f.resolver->Resolve().Signature(), pac_a);

  f.env = {"HTTPS_PROXY=10.0.0.2:3128"};
  std::string proxied = f.resolver->Resolve().Signature();
  EXPECT_NE(proxied, pac_a);
  const std::string nul(1, '\0');
  // The HTTP and ALL slots are empty but their separators remain: one NUL before the HTTPS
  // address, then two between it and the bypass list.
  EXPECT_EQ(proxied, nul + "http://10.0.0.2:3128" + nul + nul + "127.0.0.1,localhost,::1");
  f.env.push_back("NO_PROXY=b.c");
  EXPECT_NE(f.resolver->Resolve().Signature(), proxied);
  // The bypass entry is gone again, so the difference from the first signature comes from the port
  // alone.
  f.env = {"HTTPS_PROXY=10.0.0.2:3129"};
  EXPECT_NE(f.resolver->Resolve().Signature(), proxied);
}

// The transport asks the same resolver as Via does, so its answers follow the fixture's
// environment, including the direct route for loopback.
TEST(TransportTest, ConfiguresCurlProxyExplicitly) {
  Fixture f;
  f.env = {"HTTPS_PROXY=10.0.0.2:3128"};
  Transport transport = f.resolver->NewTransport();
  EXPECT_EQ(transport.ProxyFor("https://api.example.com/"), "http://10.0.0.2:3128");
  EXPECT_EQ(transport.ProxyFor("https://127.0.0.1/"), std::nullopt);
  // Setting options on a real handle must not fail; the wiring itself is
  // exercised end to end by the HTTP client's tests.
  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  transport.ConfigureProxy(handle, "https://api.example.com/");
  curl_easy_cleanup(handle);
}

}  // namespace
}  // namespace tarvio::netproxy
