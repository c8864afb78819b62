// The route key (http/route_key): the path of any origin-form target,
// resolved by remove_dot_segments, equals RFC 3986 section 5.2.4 done the
// way the RFC writes it (an input and an output buffer, rules A to E) on the
// path with every %2E decoded, and climbs above the root exactly when rule C
// finds the output empty; a path route_path_form leaves as it is has nothing
// to resolve; the result fits in the path and resolves to itself. A host
// name found is a prefix of the value and holds only bytes a host may hold.
//
// Input: the Host value, a LF, then the target without its leading "/".
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "http/route_key.h"

namespace {

bool starts(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Drops the last segment and its "/" from `out` (rule C).
void drop_last_segment(std::string &out) {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4 on an absolute path; "!" when a ".." finds the
// output empty.
std::string reference_resolve(const std::string &path) {
    std::string in;
    for (std::size_t i = 0; i < path.size(); i++) {
        if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' &&
            (path[i + 2] == 'e' || path[i + 2] == 'E')) {
            in += '.';
            i += 2;
        } else {
            in += path[i];
        }
    }
    std::string out;
    while (!in.empty()) {
        if (starts(in, "../")) {
            in.erase(0, 3);
        } else if (starts(in, "./")) {
            in.erase(0, 2);
        } else if (starts(in, "/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (starts(in, "/../") || in == "/..") {
            if (out.empty()) {
                return "!";
            }
            in = in == "/.." ? "/" : in.substr(3);
            drop_last_segment(out);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const std::size_t next = in.find('/', 1);
            const std::size_t n = next == std::string::npos ? in.size() : next;
            out += in.substr(0, n);
            in.erase(0, n);
        }
    }
    return out;
}

bool host_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("-._~!$&'()*+,;=%[]:", c) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto *lf = static_cast<const std::uint8_t *>(std::memchr(data, '\n', size));
    const std::size_t host_size = lf != nullptr ? static_cast<std::size_t>(lf - data) : size;
    const ExactCopy host(data, host_size);
    const ssize name_len = route_host_len(host.data(), host.size());
    FUZZ_CHECK(name_len >= -1 && name_len <= host.size());
    for (ssize i = 0; i < name_len; i++) {
        FUZZ_CHECK(host_byte(static_cast<unsigned char>(host.data()[i])));
    }
    if (lf == nullptr) {
        return 0;
    }
    std::string target = "/";
    target.append(reinterpret_cast<const char *>(lf + 1), size - host_size - 1);
    const ExactCopy exact(reinterpret_cast<const std::uint8_t *>(target.data()), target.size());
    ssize path_len = -1;
    const PathForm form = route_path_form(exact.data(), exact.size(), &path_len);
    const std::string path = target.substr(0, target.find('?'));
    FUZZ_CHECK(path_len == static_cast<ssize>(path.size()));
    const std::string expected = reference_resolve(path);
    if (form == PathForm::kAsIs) {
        FUZZ_CHECK(expected == path);
        return 0;
    }
    const std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(path_len)]);
    const ssize n = remove_dot_segments(exact.data(), path_len, out.get());
    if (n < 0) {
        FUZZ_CHECK(expected == "!");
        return 0;
    }
    FUZZ_CHECK(n <= path_len);
    const std::string got(out.get(), static_cast<std::size_t>(n));
    FUZZ_CHECK(got == expected);
    ssize again = -1;
    FUZZ_CHECK(route_path_form(got.data(), n, &again) == PathForm::kAsIs && again == n);
    return 0;
}
