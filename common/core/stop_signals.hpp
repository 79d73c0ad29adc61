#pragma once
// SIGINT and SIGTERM turned into a wait. Libraries start threads with masks
// of their own (JavaScriptCore's block nothing), so a blocked set with
// sigwait alone lets such a thread take the signal and its default action end
// the process unannounced; a handler that writes to a pipe works whichever
// thread the kernel picks.

namespace quorvel {

// Installs the handler and blocks both signals in the calling thread, so
// threads started from it leave them to the waiter. Call before any thread
// starts. False if the pipe cannot be made.
bool catch_stop_signals();

// Returns the number of the next stop signal, waiting for it. Unblocks both in
// the calling thread. One waiter per process.
int wait_stop_signal();

}  // namespace quorvel
