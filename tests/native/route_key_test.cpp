/*
 * Checks how a request's host and target become the key that routes are matched against. The host
 * is validated and cut to its name, without port and one trailing dot; the target loses its query
 * and, where needed, its dot-segments. The helpers wrap these steps for the table tests, and
 * route_of() chains them in front of match_route. The last test shows why this matters: different
 * spellings of one resource have to select the same route.
 */
#include "http/route_key.h"

#include <gtest/gtest.h>

#include <string>

#include "http/route_match.h"

namespace {

// A negative length marks bad syntax. Zero is a valid result, as for an empty host or one with
// only a port, so the test is >= 0.
bool valid(const std::string &host) {
    return route_host_len(host.data(), static_cast<ssize>(host.size())) >= 0;
}

// Call it only with a host that valid() accepts: a negative length would become a huge size_t, and
// substr would return the whole string.
std::string name(const std::string &host) {
    return host.substr(
        0, static_cast<size_t>(route_host_len(host.data(), static_cast<ssize>(host.size()))));
}

// The path routes see, or "!" when the target climbs above the root.
std::string key_path(const std::string &target) {
    // Set by route_path_form to the length of the path without its query, whichever form it
    // returns.
    ssize len = 0;
    if (route_path_form(target.data(), static_cast<ssize>(target.size()), &len) ==
        PathForm::kAsIs) {
        return target.substr(0, static_cast<size_t>(len));
    }
    // The path length is enough room because removing segments and turning %2E into a dot can only
    // shorten the text.
    std::string out(static_cast<size_t>(len), '\0');
    // A negative result means that a .. had no segment left to remove.
    const ssize n = remove_dot_segments(target.data(), len, out.data());
    return n < 0 ? "!" : out.substr(0, static_cast<size_t>(n));
}

struct HostCase {
    const char *host;
    bool valid;
};

// Hosts such as evil.com/.example.com end in a suffix that a route may ask for, while the
// authority really ends at the slash. Refusing the delimiter keeps such a string away from suffix
// matching.
const HostCase kHosts[] = {
    {"", true},  // RFC 9112 section 3.2: no authority
    {"example.com", true},
    {"Example.COM:8443", true},
    {"a.example.com.", true},
    {"a.example.com.:80", true},
    {"a:", true},   // port = *DIGIT
    {":80", true},  // an empty reg-name
    {"127.0.0.1", true},
    {"a_b-c~d", true},
    {"a!$&'()*+,;=b", true},  // sub-delims
    {"caf%C3%A9.example", true},
    {"[::1]", true},
    {"[::1]:8080", true},
    {"[2001:db8::ffff:10.0.0.1]", true},
    {"[v1.fe80::a+en1]", true},  // IPvFuture
    {"evil.com/.example.com", false},
    {"evil.com .example.com", false},
    {"evil.com\\.example.com", false},
    {"user@example.com", false},
    {"evil.com?.example.com", false},
    {"evil.com#.example.com", false},
    {"a%2", false},
    {"a%zz", false},
    {"a\"b", false},
    {"a<b", false},
    {"b\xc3\xbc"
     "cher.de",
     false},  // not in ASCII form
    {"a:80:81", false},
    {"a:8o", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[::1]:80a", false},
    {"[]", false},
    {"[::1%25eth0]", false},  // zone IDs are not RFC 3986
    {"[fe80::zz]", false},
    {"[1:2:3:4:5:6:7:8:9]", false},
    {"[v1.]", false},
    {"[vx.a]", false},
    {"::1", false},  // an IPv6 address needs its brackets
};

// The strings get explicit lengths because a C string would end at the NUL, which is also why
// these hosts cannot be rows of kHosts.
TEST(RouteKey, NulInsideAnIpLiteralIsNoHost) {
    EXPECT_FALSE(valid(std::string("[::\0:1]", 8)));
    EXPECT_FALSE(valid(std::string("a\0b", 3)));
}

TEST(RouteKey, HostSyntax) {
    for (const HostCase &c : kHosts) {
        EXPECT_EQ(valid(c.host), c.valid) << c.host;
    }
}

// The port goes first and then one dot, so a name ending in two dots keeps one. Colons inside
// brackets do not start a port. Letter case is kept here and left to the matching.
TEST(RouteKey, HostNameIsWithoutPortAndOneTrailingDot) {
    EXPECT_EQ(name("admin.example.com."), "admin.example.com");
    EXPECT_EQ(name("admin.example.com.:443"), "admin.example.com");
    EXPECT_EQ(name("admin.example.com..:443"), "admin.example.com.");  // one dot only
    EXPECT_EQ(name("Admin.Example.com:80"), "Admin.Example.com");
    EXPECT_EQ(name("[::1]:80"), "[::1]");
    EXPECT_EQ(name("[::1]"), "[::1]");
    EXPECT_EQ(name("."), "");
    EXPECT_EQ(name(":80"), "");
    EXPECT_EQ(name(""), "");
}

// A target as it stands in the request, with the path that routing should see.
struct PathCase {
    const char *target;
    const char *path;  // "!": above the root
};

// RFC 3986 section 5.2.4 and 5.4 (the absolute-path results), %2E read as ".".
const PathCase kPaths[] = {
    {"/", "/"},
    {"/a/b/c", "/a/b/c"},
    {"/a/b/?q=/../x", "/a/b/"},  // the query is not part of the path
    {"/static/app.js", "/static/app.js"},
    {"/.well-known/x", "/.well-known/x"},
    {"/a./b..", "/a./b.."},
    {"/...", "/..."},
    {"/public/../admin", "/admin"},
    {"/public/./../admin?x", "/admin"},
    {"/a/b/c/./../../g", "/a/g"},
    {"/a/b/../..", "/"},
    {"/a/.", "/a/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"/.", "/"},
    {"/./", "/"},
    {"/./a", "/a"},
    {"//a", "//a"},  // empty segments stay
    {"/a//../b", "/a/b"},
    {"//..", "/"},
    {"/public/%2e%2e/admin", "/admin"},
    {"/public/%2E./admin", "/admin"},
    {"/public/.%2e/admin", "/admin"},
    {"/%2e/admin", "/admin"},
    {"/v1%2e0/x", "/v1.0/x"},                          // every %2E reads as "."
    {"/public/%2e%2e%2fadmin", "/public/..%2fadmin"},  // %2F is no separator
    {"/public/%252e%252e/admin", "/public/%252e%252e/admin"},
    {"/a%2", "/a%2"},
    {"/a/%2", "/a/%2"},
    {"/..", "!"},
    {"/../", "!"},
    {"/../a", "!"},
    {"/a/../..", "!"},
    {"/a/../../b", "!"},
    {"/%2e%2e/a", "!"},
    {"/a/./../..?x", "!"},
};

// A .. removes the segment before it, even an empty one, so /a//../b gives /a/b. For
// /a/b/c/./../../g, the single dot vanishes, the two .. take away c and b, and /a/g is left.
TEST(RouteKey, DotSegmentsAreRemoved) {
    for (const PathCase &c : kPaths) {
        EXPECT_EQ(key_path(c.target), c.path) << c.target;
    }
}

TEST(RouteKey, PathsWithoutDotSegmentsAreNotCopied) {
    ssize len = 0;
    const std::string target = "/assets/app.min.js?v=1.2";
    EXPECT_EQ(route_path_form(target.data(), static_cast<ssize>(target.size()), &len),
              PathForm::kAsIs);
    // 18 is the length of /assets/app.min.js. The dots inside that name and in the query call for
    // no rewriting.
    EXPECT_EQ(len, 18);
    const std::string dotted = "/a/../b";
    EXPECT_EQ(route_path_form(dotted.data(), static_cast<ssize>(dotted.size()), &len),
              PathForm::kRewrite);
}

// The result is never longer than the path, and a second pass changes
// nothing (a normalised path has no dot-segment left).
TEST(RouteKey, ResultFitsAndIsStable) {
    for (const PathCase &c : kPaths) {
        const std::string path = key_path(c.target);
        // The marker stands for a refused target and is no path, so it has nothing to measure or
        // parse again.
        if (path == "!") {
            continue;
        }
        ssize len = 0;
        EXPECT_LE(path.size(), std::string(c.target).size()) << c.target;
        EXPECT_EQ(route_path_form(path.data(), static_cast<ssize>(path.size()), &len),
                  PathForm::kAsIs)
            << c.target;
    }
}

Route prefix_route(const char *host, HostPattern kind, const char *path) {
    // Static because the route stores only a pointer to it, which must stay valid after the
    // return. Host and path are borrowed in the same way, so callers pass string literals.
    static const ssize kEntry[] = {0};
    Route r{};
    r.host_kind = kind;
    r.host = host;
    r.host_len = static_cast<ssize>(std::char_traits<char>::length(host));
    r.path = path;
    // A null path puts no condition on the target. It has to be tested first, since taking the
    // length of a null pointer is undefined.
    r.path_len = path != nullptr ? static_cast<ssize>(std::char_traits<char>::length(path)) : 0;
    r.entries = kEntry;
    r.entry_count = 1;
    return r;
}

// The key as the table builds it, matched against routes.
ssize route_of(const Route *routes, ssize count, const std::string &host,
               const std::string &target) {
    // Kept in a variable so that the bytes outlive the match_route call, which receives only a
    // pointer and a length.
    const std::string path = key_path(target);
    return match_route(routes, count, host.data(),
                       route_host_len(host.data(), static_cast<ssize>(host.size())), path.data(),
                       static_cast<ssize>(path.size()));
}

TEST(RouteKey, MatchesTheResourceTheOriginServes) {
    // The expected values are indexes into this array. The last route takes any host and path, so
    // it fits every request below, and a lower index shows that an earlier route won.
    const Route routes[] = {
        prefix_route("admin.example.com", HostPattern::kExact, nullptr),
        prefix_route("", HostPattern::kAny, "/admin"),
        prefix_route(".example.com", HostPattern::kSuffix, "/public"),
        prefix_route("", HostPattern::kAny, nullptr),
    };
    EXPECT_EQ(route_of(routes, 4, "admin.example.com.", "/"), 0);
    EXPECT_EQ(route_of(routes, 4, "ADMIN.example.com.:443", "/x"), 0);
    // The path resolves to /admin and selects route 1. Matched as written, it would begin with
    // /public and fall to route 2.
    EXPECT_EQ(route_of(routes, 4, "www.example.com", "/public/../admin"), 1);
    EXPECT_EQ(route_of(routes, 4, "www.example.com", "/public/%2E%2E/admin/x"), 1);
    EXPECT_EQ(route_of(routes, 4, "www.example.com.", "/public/./x"), 2);
    // Here the dots stand in the query, so the path is /public and route 2 is right.
    EXPECT_EQ(route_of(routes, 4, "www.example.com", "/public?../admin"), 2);
    EXPECT_EQ(route_of(routes, 4, "example.com.", "/public"), 3);  // the bare suffix
    EXPECT_EQ(route_of(routes, 4, ".", "/public"), 3);             // no name: any host only
}

}  // namespace
