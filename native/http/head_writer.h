// The one writer of message heads (Python-free), used by both rewriters: the
// request head an origin receives and the response head a client receives.
// It writes into storage reserved beforehand by the caller's size pass.
#pragma once
#include <string_view>

#include "core/byte_buffer.h"
#include "core/byte_writer.h"

inline constexpr std::string_view kCrlf = "\r\n";
inline constexpr std::string_view kNameSeparator = ": ";
// Bytes a field line adds to its name and value: ": " and CR LF.
inline constexpr ssize kFieldLineExtra = static_cast<ssize>(kNameSeparator.size() + kCrlf.size());

struct HeadWriter : ByteWriter {
    // Starts writing at the end of `out` (room reserved beforehand).
    static HeadWriter at_end(ByteBuffer *out) { return HeadWriter{{out->data + out->len}}; }
    // Makes everything written part of `out`.
    void finish(ByteBuffer *out) const { out->len = p - out->data; }

    // "name: " of a line whose value the caller writes; end_line() closes it.
    void begin_field(std::string_view name) {
        put(name);
        put(kNameSeparator);
    }
    void end_line() { put(kCrlf); }

    // "name: value" CR LF.
    void field(const char *name, ssize name_len, const char *value, ssize value_len) {
        put(name, name_len);
        put(kNameSeparator);
        put(value, value_len);
        put(kCrlf);
    }

    // The field line of a received head (`data` holds it; the spans are its
    // name and its value without surrounding SP and HTAB), as "name: value"
    // CR LF. Most lines already have that form where they lie (one SP after
    // the colon, CR LF right after the value): then one copy. The bytes
    // written are the same either way.
    void copy_field(const char *data, ssize name_off, ssize name_len, ssize value_off,
                    ssize value_len) {
        const char *name = data + name_off;
        const char *value_end = data + value_off + value_len;
        if (value_off == name_off + name_len + 2 && name[name_len] == ':' &&
            name[name_len + 1] == ' ') {
            if (value_end[0] == '\r' && value_end[1] == '\n') {
                put(name, value_end + kCrlf.size() - name);
                return;
            }
            put(name, value_end - name);
            put(kCrlf);
            return;
        }
        field(name, name_len, data + value_off, value_len);
    }
};
