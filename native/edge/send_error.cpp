#include "edge/send_error.h"

#include <ctime>

#include "edge/request_ids.h"
#include "http1/error_response.h"
#include "loop/clock.h"

namespace {

// How an exchange the proxy answers itself ended, by the answer.
Ending answer_ending(unsigned status, ProxyError error) {
    if (status == 408 || status == 504 ||
        (status == 503 && error == ProxyError::kConnectionTimeout)) {
        return Ending::kTimedOut;
    }
    return status == 502 ? Ending::kOriginFailed : Ending::kComplete;
}

// The table's additions to an answer of `status`: the date (wall clock; one
// formatting per second), the added fields when they go on every answer,
// the status's page.
ErrorExtras answer_extras(AnswerSettings *a, unsigned status, int is_head) {
    ErrorExtras extras;
    if (a->date_header) {
        // clock_gettime, not time(): the latter reads the kernel's coarse
        // clock, which can still show the last second a tick after it ended.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        extras.date = a->date.at(static_cast<long long>(now.tv_sec));
    }
    if (a->added_always) {
        extras.added = {a->added, a->added_count};
    }
    extras.page = find_error_page(a->pages, a->page_count, status);
    extras.head = is_head != 0;
    return extras;
}

}  // namespace

int send_error(EdgeProtocol *client, unsigned status, ProxyError error) {
    if (client->linger.active) {
        return 0;  // answered already; its transport only reads until it closes
    }
    PyObject *via = client->table->settings.forwarding.via;
    ErrorExtras extras =
        answer_extras(&client->table->settings.answers, status, client->request.is_head);
    extras.request_id = answer_request_id(client);
    if (compose_error(&client->out, status, PyBytes_AS_STRING(via), PyBytes_GET_SIZE(via), error,
                      extras) < 0) {
        return -1;
    }
    const double now = now_seconds(client->table->clock);
    if (!client->x.open) {
        client_exchange_begin(client, now);  // an answer before any request byte
    }
    client->x.status = status;
    client->x.sent += client->out.len;
    return client_finish(
        client, {answer_ending(status, error), error, ClientClose::kAnswered, &client->out}, now);
}
