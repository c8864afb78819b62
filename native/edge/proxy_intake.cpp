/*
 * Takes the PROXY header off the front of a client's input, so that what follows is read as an
 * ordinary request head. The sender is checked before anything is parsed, and a refusal, a
 * malformed header and a time-out all end in the same counted close.
 */
#include "edge/proxy_intake.h"

#include <cstring>

#include "loop/clock.h"
#include "net/cidr.h"
#include "net/proxy_header.h"
#include "table/table.h"

namespace {

// With trusted_proxies set, only those peers may name a client.
bool sender_trusted(const EdgeProtocol *client) {
    const AddressSettings &a = client->table->settings.addresses;
    if (a.trusted == nullptr) {
        return true;
    }
    // A peer address that does not parse counts as untrusted once a list is set.
    IpAddress peer;
    return parse_peer_address(client->client_addr, client->client_addr_len, &peer) &&
           cidr_list_contains(a.trusted, a.trusted_count, peer);
}

Step refuse(EdgeProtocol *client) {
    table_note_proxy_protocol_refused(client->table);
    client->state = kClientClosed;
    // No ending is passed, so client_finish notes no exchange.
    client_finish(client, {.close = ClientClose::kClose});
    return Step::kStop;
}

}  // namespace

Step read_proxy_header(EdgeProtocol *client) {
    if (!sender_trusted(client)) {
        return refuse(client);
    }
    ProxyHeader h;
    const ByteBuffer &in = client->in;
    switch (parse_proxy_header(in.data + in.pos, in.len - in.pos, &h)) {
    case ProxyParse::kNeedMore: return Step::kWait;
    case ProxyParse::kInvalid: return refuse(client);
    case ProxyParse::kDone: break;
    }
    client->in.pos += h.consumed;
    // The terminator search must resume behind the header, not inside it.
    client->scan_from = client->in.pos;
    // A source text of kClientAddrCapacity bytes or more is not taken: the address already in
    // client_addr stays.
    if (h.has_client && h.client_len < kClientAddrCapacity) {
        std::memcpy(client->client_addr, h.client, static_cast<size_t>(h.client_len));
        client->client_addr_len = h.client_len;
    }
    client->state = kClientHead;
    // The head's time starts now; bytes behind the header begin it.
    const double now = now_seconds(client->table->clock);
    client->head_since = now;
    if (client->in.len > client->in.pos) {
        client_exchange_begin(client, now);
    }
    return Step::kGo;
}

void proxy_header_expired(EdgeProtocol *client) { refuse(client); }
