// Priority inheritance through message passing, as the Neutrino kernel does
// it: a request carries its sender's scheduling, and the server thread that
// takes it runs at that scheduling (through every resmgr_msgread and
// resmgr_msgwrite and the reply, and a close's close_ocb) until it next
// waits. A pulse runs its receiver at the priority its event names. The
// scheduling travels as the frames' scheduling word (frame.h).
//
// Linux wakes a thread at the scheduling it has when it is woken, so a server
// thread woken at SCHED_OTHER behind busy loops could wait milliseconds before
// it even sees an RR 60 request. So, as the Neutrino kernel boosts the
// receiving thread when the message arrives, a real-time client lends its
// scheduling to the server's receiving thread just before it sends.
//
// The protocol, per server thread and per client connection:
//
//   server thread      OWN ---- takes a frame with a real-time word W -----> LENT(W)
//                      (its own     (W applied, unless it runs at W already)   |
//                      scheduling)                                             |
//                       ^   <------ takes a frame of a SCHED_OTHER sender -----+
//                       |   <------ waits again (dispatch_block, pulse wait) --+
//                       |           LENT(W) --frame with W'--> LENT(W')
//   A reply names the thread that receives the connection's next request (the
//   one thread waiting on the dispatch; 0 when there are several, or the
//   server may not inherit), so clients know whom to lend to.
//
//   client (per connection)  receiver unknown --reply names tid T, and T is a
//                            thread of the server's process--> receiver T
//   Before each real-time send: raise T to W if it runs below W (never
//   lower it). Had T been at W or above already it may be about to give that
//   back: the client raises it once more after sending.
//
// What a frame claims is believed only as far as the kernel says its sender
// has it: the frame names the sending thread, which must be one of the
// connection's peer process (SO_PEERCRED), and the server takes the lower of
// the claim and that thread's scheduling as the kernel has it (a normal
// sender's for anything else). The server thread takes W on again as it
// takes the frame (a lend may have come before it last gave one back).
//
// A thread's own scheduling is the one it ran at when it first served, or
// the last one the program set for it since (through pthread_setschedparam,
// pthread_setschedprio, sched_setscheduler, sched_setparam, which the layer
// watches): never a value read from the kernel while a lend, or another
// process, may have moved it. Every request of a normal sender, and every
// wait, begins by putting the thread back at exactly that. Lacking the
// privilege, a server says so once and serves at its own scheduling, and
// names no receiver.
#ifndef NTO_HOST_SRC_PRIORITY_H
#define NTO_HOST_SRC_PRIORITY_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

namespace nto {

// The calling thread's scheduling as the kernel has it (SCHED_OTHER, 0 when
// it cannot be read: false); thread_sched the same of any thread (0: the
// caller).
bool kernel_sched(int *policy, int *priority);
bool thread_sched(pid_t tid, int *policy, int *priority);

// Client half (priority_client.cpp).
// The calling thread's scheduling as a frame carries it.
uint32_t sched_word_of_caller();
// tid when it is a thread of the process at the other end of connection fd
// and that process is root's or this process's user's, else 0: a client
// lends its scheduling only to its own server's thread.
pid_t sched_receiver_of_peer(int fd, pid_t tid);
// Lend the scheduling word names to thread tid, if that raises it. true when
// it left the thread alone because it ran at that priority or higher already
// (ask again after sending).
bool sched_lend_to(pid_t tid, uint32_t word);

// Server half (priority_server.cpp). Serve a request (or a connection's
// close) at the scheduling its frame names, a pulse at its event's
// priority; back to the thread's own before it waits again.
void sched_serve(uint32_t word);
// The scheduling word a server believes of a frame that claims claimed for
// thread of process pid (the connection's peer, as the kernel gave it): the
// lower of the claim and what the kernel says that thread runs at; 0 (a
// normal sender) when the thread is not one of pid's or is not real time.
// *gone (when given) tells whether the thread no longer exists.
uint32_t sched_in_fact(pid_t pid, pid_t thread, uint32_t claimed, bool *gone = nullptr);
// The lower of two scheduling words (0, a normal sender, below any other).
uint32_t sched_lower(uint32_t a, uint32_t b);
// The program changed a thread's scheduling (by tid, 0: the caller, or by
// pthread_t): what that thread takes as its own from now on.
void sched_program_set(pid_t tid, pthread_t self, bool by_tid);
void sched_serve_pulse(int priority);
void sched_wait();
bool sched_lent();  // the thread runs at other than its own now (a sender's, a lend, anything)
// The calling thread's id (asked of the kernel once per thread).
pid_t this_tid();
// The receiving thread a reply names: receiver, or 0 when this server does
// not inherit (off, or refused).
pid_t sched_receiver_to_name(pid_t receiver);

}  // namespace nto

#endif
