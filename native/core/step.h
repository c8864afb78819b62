// What one step of the glue did, and the one rule for exceptions.
//
// The glue's state loops (edge_pump, upstream_pump) are made of steps; each
// step answers with a Step, so the loop knows whether to go on without
// every function giving 1, 0 and -1 its own meaning. Operations that can
// only succeed or fail (a write, a close, an error answer) answer 0, or -1
// with an exception set; predicates answer true or false and never raise.
//
// The rule for an exception:
//   - It propagates: a step that answers kError (or an operation that
//     answers -1) has left the exception set, and every caller passes it on
//     unchanged, up to the protocol callback or table method the loop called;
//     that one returns NULL, so asyncio (or the caller) sees it.
//   - It is reported as unraisable (PyErr_WriteUnraisable, against the object
//     concerned) where nobody is left to return it to: inside
//     connection_lost, when a released origin connection is handed to a
//     waiting client, in the host's callbacks (on_lost, on_wait), when the
//     sweep ends one of many objects, and when the origin side answers or
//     cuts off its client. The work then goes on as if the call had worked.
//   - It is cleared where the call is best effort and nothing is lost by
//     its failing: a transport's close(), abort() or write_eof(), a timer's
//     cancel(), get_extra_info(), the reactor capsule import.
#pragma once

enum class Step : int {
    kGo,     // progress made: the loop goes on (it re-reads the state)
    kWait,   // nothing more can be done with the bytes at hand
    kStop,   // the work ends here: refused (the answer is out), failed, closed
    kError,  // an exception is set (propagates, see above)
};

// The Step of an operation that answered 0 or -1 and after which the work
// stops (an error answer, a close).
inline Step stop_or_error(int rc) { return rc < 0 ? Step::kError : Step::kStop; }
