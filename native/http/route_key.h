// What a request is routed by (Python-free): its host without the port and
// one trailing dot, and the path of its target with the dot-segments
// removed. The request itself is forwarded as it came; only the match reads
// this form, so that a route decides on the resource the origin will serve.
//
//   const ssize name_len = route_host_len(host, host_len);   // -1 -> 400
//   ssize path_len = 0;
//   const char *path = target;
//   if (route_path_form(target, target_len, &path_len) == PathForm::kRewrite) {
//       path_len = remove_dot_segments(target, path_len, scratch);  // -1 -> 400
//       path = scratch;
//   }
#pragma once
#include "core/ssize.h"

// The length of the name routes compare a Host field value by: the host
// without its port ("[...]" kept whole for an IP-literal) and without one
// trailing dot of a reg-name, since "a.example.com." names the same host
// (RFC 1034 section 3.1); 0 for an empty value or one that is only "." or a
// port. -1 when the value is not uri-host [":" port] (RFC 3986 section
// 3.2.2, 3.2.3): a reg-name (unreserved, sub-delims and %XX), an IPv4
// address, or an IP-literal ("[" IPv6address or IPvFuture "]"), then
// digits after a ":", possibly none. So "/", "\", "@", SP, a bare "%", a
// zone ID and bytes above 0x7E are not in a host. An empty value is valid
// (RFC 9112 section 3.2: a target without authority).
ssize route_host_len(const char *host, ssize len);

enum class PathForm {
    kAsIs,     // the path is matched as it came
    kRewrite,  // it holds a "." or ".." segment or a %2E: remove_dot_segments
};

// The path of an origin-form target (up to its "?") in *path_len, and
// whether matching needs it rewritten. A segment of "." or ".." written
// with %2E counts as one (an origin that decodes before it resolves them
// sees it so), and a %2E anywhere reads as "." in the rewritten path; no
// other escape is decoded.
PathForm route_path_form(const char *target, ssize len, ssize *path_len);

// RFC 3986 section 5.2.4 on path[0, len) (which starts with "/"), %2E read
// as ".": writes the result into out (room for len bytes; it is never
// longer) and answers its length, or -1 when a ".." climbs above the root
// ("/../a", "/a/../.."), which no origin can serve as written.
ssize remove_dot_segments(const char *path, ssize len, char *out);
