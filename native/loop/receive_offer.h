// The zero-copy receive path shared by both protocol classes: asyncio asks
// for a buffer (get_buffer), reads into it, and reports the count
// (buffer_updated). The offer is always the whole free tail of `in`, exported
// through the object's own buffer protocol slots.
//
// Two things are tracked apart: `offer.len`, the region that may still be
// exported (0 once the last view is released), and `offer.granted`, the bytes
// buffer_updated may report. uvloop's TLS transport releases its view before
// it reports the count, so the grant outlives the export and ends only with
// buffer_updated, the next get_buffer, or bytes arriving by data_received.
//
// asyncio's SSL layer asks again while it still holds the view of its last
// get_buffer: reading close_notify starts its shutdown, whose flush reads
// once more from inside the first read. Such a request is served in place
// (offer_serve_in_place); only what would move or grow the storage under a
// live view is refused.
//
// A full-size offer is a block of the buffer pool (core/byte_buffer.h). Once
// every byte of `in` is consumed the block goes back (offer_give_back); while
// a view is still exported, or a grant outstanding, that waits for the
// export's end, since the view points into the block.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/byte_buffer.h"

constexpr Py_ssize_t kDefaultReceiveHint = 32768;

// The receive offer of a protocol record (its `offer`), over the free tail
// of the record's `in`.
struct ReceiveOffer {
    Py_ssize_t start;    // where the offer begins in `in`
    Py_ssize_t len;      // what may still be exported; 0 = no offer
    Py_ssize_t granted;  // bytes buffer_updated may report
    int exports;         // live buffer exports
    int give_back;       // `in` was consumed under a live export: given back at its end
};

// Gives the storage of `in` back to the pool when everything in it is
// consumed, nothing of it is lent out and no grant is outstanding; with a
// view still exported, once the last export ends (offer_releasebuffer).
template <typename Proto>
void offer_give_back(Proto *p) {
    if (p->in.cap == 0 || p->in.pos != p->in.len) {
        return;
    }
    if (p->offer.exports > 0 || p->offer.granted > 0) [[unlikely]] {
        p->offer.give_back = 1;
        return;
    }
    if (!p->in.pinned) {
        buffer_drop(&p->in);
        p->scan_from = 0;
    }
}

// Compacts `in` (unless pinned) and shifts the head search offset with it.
// Any earlier grant is void once `in` is rearranged.
template <typename Proto>
void offer_compact(Proto *p) {
    p->offer.granted = 0;
    const Py_ssize_t shift = buffer_compact(&p->in);
    if (shift > 0) {
        p->scan_from = buffer_shifted(p->scan_from, shift);
    }
}

// A live export pins the storage of `in`: a view handed out earlier still
// points into it, so it may be neither moved (compaction) nor reallocated.
// 0, or -1 with BufferError set.
template <typename Proto>
int offer_check_unexported(Proto *p) {
    if (p->offer.exports > 0) {
        PyErr_SetString(PyExc_BufferError, "receive offer still exported");
        return -1;
    }
    return 0;
}

// A second get_buffer while a view is alive: the free tail as it stands,
// neither compacted nor grown, so every view keeps pointing into the same
// storage. With nothing received since the earlier get_buffer it is the
// very region of that offer; after a buffer_updated it is what follows the
// bytes taken. Refused when the tail is full (serving would mean growing).
template <typename Proto>
PyObject *offer_serve_in_place(Proto *p) {
    const Py_ssize_t free_len = p->in.cap - p->in.len;
    if (free_len <= 0) {
        PyErr_SetString(PyExc_BufferError, "receive offer still exported");
        return nullptr;
    }
    const Py_ssize_t start = p->offer.start, len = p->offer.len, granted = p->offer.granted;
    p->offer.start = p->in.len;
    p->offer.len = free_len;
    p->offer.granted = free_len;
    PyObject *view = PyMemoryView_FromObject(reinterpret_cast<PyObject *>(p));
    if (view == nullptr) {  // the earlier offer stands as it was
        p->offer.start = start;
        p->offer.len = len;
        p->offer.granted = granted;
    }
    return view;
}

// get_buffer(sizehint): a memoryview over the free tail of `in`.
template <typename Proto>
PyObject *offer_get_buffer(Proto *p, PyObject *hint_obj) {
    Py_ssize_t hint = PyLong_AsSsize_t(hint_obj);
    if (hint == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (hint < 1 || hint > kDefaultReceiveHint - 1) {
        hint = kDefaultReceiveHint;
    }
    if (p->offer.exports > 0) {
        return offer_serve_in_place(p);
    }
    offer_compact(p);
    // A small hint is served as asked, from the heap; a full offer is a block.
    const int reserved = hint >= kDefaultReceiveHint ? buffer_reserve_block(&p->in, hint)
                                                     : buffer_reserve(&p->in, hint);
    if (reserved < 0) {
        return nullptr;
    }
    p->offer.start = p->in.len;
    p->offer.len = p->in.cap - p->in.len;
    p->offer.granted = p->offer.len;
    PyObject *view = PyMemoryView_FromObject(reinterpret_cast<PyObject *>(p));
    if (view == nullptr) {
        p->offer.len = 0;
        p->offer.start = 0;
        p->offer.granted = 0;
    }
    return view;
}

template <typename Proto>
int offer_getbuffer(Proto *p, Py_buffer *view, int flags) {
    if (p->offer.len <= 0) {
        PyErr_SetString(PyExc_BufferError, "no active receive offer");
        view->obj = nullptr;
        return -1;
    }
    if (PyBuffer_FillInfo(view, reinterpret_cast<PyObject *>(p), p->in.data + p->offer.start,
                          p->offer.len, 0, flags) < 0) {
        return -1;
    }
    p->offer.exports++;
    return 0;
}

template <typename Proto>
void offer_releasebuffer(Proto *p, Py_buffer *) {
    p->offer.exports--;
    if (p->offer.exports <= 0) {
        p->offer.exports = 0;
        p->offer.len = 0;  // no new exports; offer.start stays for buffer_updated
        if (p->offer.give_back) {
            p->offer.give_back = 0;
            offer_give_back(p);
        }
    }
}

// buffer_updated(nbytes), first half: accepts the count into `in`.
// Returns the count (>= 0), or -1 with an exception set.
template <typename Proto>
Py_ssize_t offer_accept(Proto *p, PyObject *count_obj) {
    const Py_ssize_t count = PyLong_AsSsize_t(count_obj);
    if (count == -1 && PyErr_Occurred()) {
        return -1;
    }
    if (count < 0 || count > p->offer.granted) {
        p->offer.len = 0;
        p->offer.granted = 0;
        PyErr_SetString(PyExc_ValueError, "buffer_updated() count out of range");
        return -1;
    }
    if (count > 0) {  // a count of 0 leaves `in` alone, also without an offer
        p->in.len = p->offer.start + count;
    }
    p->offer.len = 0;
    p->offer.start = 0;
    p->offer.granted = 0;
    return count;
}
