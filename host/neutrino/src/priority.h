// Priority inheritance through message passing, as QNX OS 8.0 documents it: a
// receiving thread takes the priority (not the policy) of the sender whose
// request it receives, and keeps it after the reply: it changes again only
// when its next receive brings a sender of another priority (while it waits
// for work its priority does not matter). A pulse runs its receiver at the
// priority its event names. The scheduling travels as the frames' scheduling
// word (frame.h).
//
//   server thread   takes a frame with word W --> runs at W (a system call only
//                   when it does not run at W already, by its own account)
//                   takes a frame of a SCHED_OTHER sender --> its own scheduling
//                   replies, waits --> nothing changes
//
// Linux wakes a thread at the scheduling it has when it is woken, so a server
// thread left at SCHED_OTHER behind busy loops could wait milliseconds before
// it even sees an RR 60 request. So, as the Neutrino kernel boosts the
// receiving thread already when a higher-priority message is sent, a
// real-time client lends its scheduling to the server's receiving thread
// (named in the server's replies: the one thread waiting on the dispatch; 0
// when there are several, or the server does not inherit) just before it
// sends, if that raises it.
//
// A thread's own scheduling is the one it ran at when it first served, or
// the last one the program set for it since (through pthread_setschedparam,
// pthread_setschedprio, sched_setscheduler, sched_setparam, which the layer
// watches). What it runs at, the thread keeps account of itself, so taking a
// sender of the priority it runs at costs no system call; a change made from
// outside the process holds until the thread next takes a sender of another
// priority. Lacking the privilege, a server says so once and serves at its own
// scheduling, and names no receiver.
#ifndef NTO_HOST_SRC_PRIORITY_H
#define NTO_HOST_SRC_PRIORITY_H

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

namespace nto {

// Client half (priority_client.cpp).
// The calling thread's scheduling as a frame carries it: what the kernel
// said when the thread first asked, or since the program (or the thread's
// serving) last changed a scheduling.
uint32_t sched_word_of_caller();
// The calling thread now runs at word (its serving changed it).
void sched_caller_now(uint32_t word);
// Some thread's scheduling was changed by the program: every thread asks
// the kernel again before its next request.
void sched_caller_stale();
// Lend the scheduling word names to thread tid, if that raises it.
void sched_lend_to(pid_t tid, uint32_t word);

// Thread tid's scheduling as the kernel has it (0: the caller), in one
// system call; false (SCHED_OTHER, 0 given) when it cannot be read.
bool thread_sched(pid_t tid, int *policy, int *priority);

// Server half (priority_server.cpp). Serve a request (or a connection's
// close) at the scheduling its frame names, a pulse at its event's priority.
void sched_serve(uint32_t word);
void sched_serve_pulse(int priority);
// The program changed a thread's scheduling (by tid, 0: the caller, or by
// pthread_t): what that thread takes as its own from now on.
void sched_program_set(pid_t tid, pthread_t self, bool by_tid);
// The calling thread's id (asked of the kernel once per thread).
pid_t this_tid();
// The receiving thread a reply names: receiver, or 0 when this server does
// not inherit (off, or refused).
pid_t sched_receiver_to_name(pid_t receiver);

}  // namespace nto

#endif
