// The error tokens of the proxy's own answers (the "error" parameter of
// proxy-status, RFC 9209 section 2.1.1), written once: the error responses
// carry them, and the access log and the metrics name them by the same list.
// Python-free.
#pragma once
#include <cstdint>

enum class ProxyError : std::uint8_t {
    kNone = 0,                // no token
    kIncrementalRefused,      // 501: an Incremental request, which the proxy would buffer
    kDestinationUnavailable,  // 502: no origin can take the request
    kConnectionLimitReached,  // 503: the waiting queue, or the tunnels, are full
    kConnectionTimeout,       // 503: no origin connection came in time
    kHttpProtocolError,       // 502: the origin broke HTTP
    kConnectionTerminated,    // 502: the origin went away before its answer
    kConnectionReadTimeout,   // 504 (section 2.3.11): the origin sent nothing for too long
    kDestinationNotFound,     // 404 (section 2.3.3): no route takes the request
    kProxyInternalError,      // 503: the proxy ran short of its own body memory
    kBodySpoolUnavailable,    // 503: a body's temporary file could not be made or written
    kTlsCertificateError,     // 502 (section 2.3.19): the origin's certificate was refused
};

inline constexpr const char *kProxyErrorNames[] = {
    nullptr,
    "incremental_refused",
    "destination_unavailable",
    "connection_limit_reached",
    "connection_timeout",
    "http_protocol_error",
    "connection_terminated",
    "connection_read_timeout",
    "destination_not_found",
    "proxy_internal_error",
    "body_spool_unavailable",
    "tls_certificate_error",
};

inline constexpr int kProxyErrorCount = sizeof kProxyErrorNames / sizeof kProxyErrorNames[0];
static_assert(static_cast<int>(ProxyError::kTlsCertificateError) == kProxyErrorCount - 1,
              "one name per token");

// The token's name, or null for kNone.
constexpr const char *proxy_error_name(ProxyError e) {
    return kProxyErrorNames[static_cast<int>(e)];
}
