/*
 * Recognises a PROXY protocol header at the start of a connection and extracts the source address
 * as text. The first byte selects the text form (v1) or the binary form (v2). The parser keeps no
 * state: on kNeedMore the caller calls again with the same bytes plus new ones, while input that
 * can no longer become a header is refused early. The output counts only on kDone, when `consumed`
 * tells where the connection's own data starts.
 */
#include "net/proxy_header.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr char kV2Signature[12] = {'\r', '\n', '\r', '\n', '\0', '\r',
                                   '\n', 'Q',  'U',  'I',  'T',  '\n'};
constexpr ssize kV2SignatureLen = 12;

// The v2 family and protocol byte: high nibble the family, low the protocol.
constexpr unsigned kFamilyUnspec = 0x0;
constexpr unsigned kFamilyInet = 0x1;
constexpr unsigned kFamilyInet6 = 0x2;
constexpr unsigned kFamilyUnix = 0x3;
constexpr unsigned kProtoUnspec = 0x0;
constexpr unsigned kProtoStream = 0x1;
constexpr unsigned kProtoDgram = 0x2;
// Address block sizes: two addresses and two ports.
constexpr ssize kInetBlock = 12;
constexpr ssize kInet6Block = 36;

// Compares only the bytes present: "PRO" still fits "PROXY ", "PRX" does not.
bool is_prefix_of(const char *p, ssize len, const char *whole, ssize whole_len) {
    const ssize n = len < whole_len ? len : whole_len;
    return std::memcmp(p, whole, static_cast<size_t>(n)) == 0;
}

bool is_port(std::string_view s) {
    // The length limit keeps the sum small, at most 99999, before the range check.
    if (s.empty() || s.size() > 5 || (s[0] == '0' && s.size() > 1)) {
        return false;
    }
    unsigned v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v <= 65535;
}

// The next space-separated word of `rest`, taken from it; empty when the
// word is empty (two spaces, or nothing left).
std::string_view take_word(std::string_view &rest, bool last) {
    const size_t sp = rest.find(' ');
    if (last) {
        const std::string_view w = sp == std::string_view::npos ? rest : std::string_view{};
        rest = {};
        return w;
    }
    if (sp == std::string_view::npos) {
        rest = {};
        return {};
    }
    const std::string_view w = rest.substr(0, sp);
    rest.remove_prefix(sp + 1);
    return w;
}

// An address word of the family the line named: TCP4 has no colon, TCP6
// has one (a mapped address must be sent as TCP6).
bool is_family_address(std::string_view w, bool v6, IpAddress *a) {
    const bool colon = w.find(':') != std::string_view::npos;
    return colon == v6 && parse_ip_address(w.data(), static_cast<ssize>(w.size()), a);
}

// Copies without a bounds check, so callers pass only address text: v1 words accepted by
// parse_ip_address, or inet_ntop output. Both are at most 45 characters plus the NUL.
void keep_client(ProxyHeader *out, std::string_view text) {
    std::memcpy(out->client, text.data(), text.size());
    out->client[text.size()] = '\0';
    out->client_len = static_cast<ssize>(text.size());
    out->has_client = true;
}

ProxyParse parse_v1(const char *p, ssize len, ProxyHeader *out) {
    // A line feed beyond the maximum is not looked for, so an endless line becomes kInvalid once
    // that many bytes are there.
    const ssize scan = len < kProxyV1MaxLine ? len : kProxyV1MaxLine;
    const void *lf = std::memchr(p, '\n', static_cast<size_t>(scan));
    if (lf == nullptr) {
        return len >= kProxyV1MaxLine ? ProxyParse::kInvalid : ProxyParse::kNeedMore;
    }
    const ssize line_len = static_cast<const char *>(lf) - p + 1;
    if (line_len < 2 || p[line_len - 2] != '\r') {
        return ProxyParse::kInvalid;
    }
    // The subtraction cannot wrap: the shortest line to get here is "PROXY \r\n", 8 bytes, which
    // leaves an empty rest.
    std::string_view rest(p + kV1Prefix.size(),
                          static_cast<size_t>(line_len) - 2 - kV1Prefix.size());
    if (rest.find('\r') != std::string_view::npos || rest.find('\0') != std::string_view::npos) {
        return ProxyParse::kInvalid;
    }
    // Set before the remaining checks, so an invalid line may leave these fields written.
    out->consumed = line_len;
    out->has_client = false;
    out->client_len = 0;
    // UNKNOWN is accepted whatever follows it on the line, but names no client.
    if (rest == "UNKNOWN" || rest.substr(0, 8) == "UNKNOWN ") {
        return ProxyParse::kDone;
    }
    const std::string_view proto = take_word(rest, false);
    if (proto != "TCP4" && proto != "TCP6") {
        return ProxyParse::kInvalid;
    }
    const bool v6 = proto == "TCP6";
    const std::string_view src = take_word(rest, false);
    const std::string_view dst = take_word(rest, false);
    const std::string_view sport = take_word(rest, false);
    // As the last word it may contain no space; a trailing space or sixth word gives an empty
    // port, which is_port refuses.
    const std::string_view dport = take_word(rest, true);
    IpAddress a;
    // The parsed number only validates; the client keeps the sender's spelling of the source
    // address.
    if (!is_family_address(src, v6, &a) || !is_family_address(dst, v6, &a) || !is_port(sport) ||
        !is_port(dport)) {
        return ProxyParse::kInvalid;
    }
    keep_client(out, src);
    return ProxyParse::kDone;
}

ProxyParse parse_v2(const unsigned char *u, ssize len, ProxyHeader *out) {
    if (len < kProxyV2Fixed) {
        // What is here of the version and command byte must already hold.
        if (len > kV2SignatureLen && (u[12] >> 4) != 2) {
            return ProxyParse::kInvalid;
        }
        return ProxyParse::kNeedMore;
    }
    const unsigned version = u[12] >> 4;
    const unsigned command = u[12] & 0xf;
    const unsigned family = u[13] >> 4;
    const unsigned proto = u[13] & 0xf;
    // Big-endian: bytes 0x00 0x0c give 12.
    const ssize length = static_cast<ssize>((u[14] << 8) | u[15]);
    // These fields are judged before the address block arrives, so a bad header is refused without
    // waiting for `length` bytes.
    if (version != 2 || command > 1 || family > kFamilyUnix || proto > kProtoDgram ||
        length > kProxyV2MaxLength) {
        return ProxyParse::kInvalid;
    }
    const bool local = command == 0;
    // Unix and unspecified families need nothing, because their blocks are skipped unread.
    const ssize need = family == kFamilyInet    ? kInetBlock
                       : family == kFamilyInet6 ? kInet6Block
                                                : 0;
    // A PROXY command over an address family must hold its addresses.
    if (!local && length < need) {
        return ProxyParse::kInvalid;
    }
    if (len < kProxyV2Fixed + length) {
        return ProxyParse::kNeedMore;
    }
    // `length` may exceed the address block. With 20 bytes over IPv4, the 8 after the 12-byte
    // block are skipped as part of the header.
    out->consumed = kProxyV2Fixed + length;
    out->has_client = false;
    out->client_len = 0;
    // The header is still consumed, but such connections have no client address to report.
    if (local || proto != kProtoStream || family == kFamilyUnspec || family == kFamilyUnix) {
        return ProxyParse::kDone;
    }
    char text[INET6_ADDRSTRLEN];
    // The source address opens the block; the destination and both ports are not read.
    const unsigned char *src = u + kProxyV2Fixed;
    if (inet_ntop(family == kFamilyInet ? AF_INET : AF_INET6, src, text, sizeof text) == nullptr) {
        return ProxyParse::kInvalid;
    }
    keep_client(out, text);
    return ProxyParse::kDone;
}

}  // namespace

ProxyParse parse_proxy_header(const char *p, ssize len, ProxyHeader *out) {
    // Must precede the look at p[0], which does not exist in empty input.
    if (len <= 0) {
        return ProxyParse::kNeedMore;
    }
    if (p[0] == 'P') {
        if (!is_prefix_of(p, len, kV1Prefix.data(), static_cast<ssize>(kV1Prefix.size()))) {
            return ProxyParse::kInvalid;
        }
        return len < static_cast<ssize>(kV1Prefix.size()) ? ProxyParse::kNeedMore
                                                          : parse_v1(p, len, out);
    }
    // A partial signature passes here and gets kNeedMore from parse_v2.
    if (!is_prefix_of(p, len, kV2Signature, kV2SignatureLen)) {
        return ProxyParse::kInvalid;
    }
    return parse_v2(reinterpret_cast<const unsigned char *>(p), len, out);
}
