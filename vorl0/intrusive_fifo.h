// A first-in first-out queue linked through its own nodes, for any number of pushers and takers,
// with no stub node of its own: its sentinel is a link word of the queue, so the sentinel's link
// is the queue's head word. Push exchanges the tail for the node's link, then links the previous
// tail to the node. Take exchanges the first node out of the head word, which holds every other
// taker off until it is put back, then either swings the tail back to the sentinel (the node was
// the last) or waits for the node's successor to be linked and makes it first.
//
// The queue is reached through a link accessor, a class with:
//   Queue, Node, Link        the queue, its nodes, and the word a node is linked through
//   Link* LinkOf(Node*)      a node's link
//   Link* Sentinel(Queue&)   the queue's own link word: its value is the first node
//   Next(Link*)              an atomic view (load, store, exchange) of the Node* a link holds
//   Tail(Queue&)             an atomic view (also compare-exchange) of the Link* of the last node
#pragma once

#include <atomic>

#include "vorl0/spin_backoff.h"
#include "vorl0/threadtools.h"

template <class Links>
struct CIntrusiveFifo
{
    using Queue = typename Links::Queue;
    using Node = typename Links::Node;
    using Link = typename Links::Link;

    // A waiter's counts: runs of pauses that double up to 16, and past 12 rounds the time slice
    // on every round, since the thread waited for may have been preempted.
    static constexpr SpinCounts_t kBackoff{1, 16, 0, 12};

    static void Init(Queue& queue)
    {
        Links::Next(Links::Sentinel(queue)).store(nullptr, std::memory_order_relaxed);
        Links::Tail(queue).store(Links::Sentinel(queue), std::memory_order_relaxed);
    }

    static bool IsEmpty(Queue& queue)
    {
        return Links::Tail(queue).load(std::memory_order_acquire) == Links::Sentinel(queue);
    }

    // Lock-free; the node must not be in a queue.
    static void Push(Queue& queue, Node* node)
    {
        Link* link = Links::LinkOf(node);
        Links::Next(link).store(nullptr, std::memory_order_relaxed);
        Link* previous = Links::Tail(queue).exchange(link, std::memory_order_acq_rel);
        Links::Next(previous).store(node, std::memory_order_release);
    }

    // The first node with its link cleared, or null when the queue is empty. Spins while a push
    // is half done or another taker holds the first node. whileHeld(node) runs while this thread
    // holds the head, which no other taker writes meanwhile.
    template <class WhileHeld>
    static Node* Take(Queue& queue, WhileHeld&& whileHeld)
    {
        Link* const sentinel = Links::Sentinel(queue);
        CSpinBackoff backoff(kBackoff);
        for (;;)
        {
            // Reads first: an empty queue, or one whose first node another taker holds, is waited
            // on without writing to it, so that takers do not fight over the head's cache line.
            Node* seen = Links::Next(sentinel).load(std::memory_order_relaxed);
            if (!seen)
            {
                if (IsEmpty(queue))
                    return nullptr;
                backoff.Pause(Thread_Yield); // a push is half done, or another taker holds the head
                continue;
            }
            // Its link is read while the head is held: fetch the node's line first (a prefetch
            // never faults, should another taker win the node and it be gone meanwhile).
            __builtin_prefetch(seen, 1);
            Node* first = Links::Next(sentinel).exchange(nullptr, std::memory_order_acq_rel);
            if (!first)
            {
                backoff.Pause(Thread_Yield);
                continue;
            }
            whileHeld(first);
            Link* link = Links::LinkOf(first);
            Link* expected = link;
            if (Links::Tail(queue).compare_exchange_strong(expected, sentinel, std::memory_order_acq_rel))
                return first;
            // More nodes follow; a pusher may still be linking the next one.
            Node* next = WaitForNext(link);
            Links::Next(link).store(nullptr, std::memory_order_relaxed);
            Links::Next(sentinel).store(next, std::memory_order_release);
            return first;
        }
    }

    static Node* Take(Queue& queue)
    {
        return Take(queue, [](Node*) {});
    }

    // Waits for a pusher that has swung the tail past link to store its node there.
    static Node* WaitForNext(Link* link)
    {
        Node* next;
        CSpinBackoff backoff(kBackoff);
        while (!(next = Links::Next(link).load(std::memory_order_acquire)))
            backoff.Pause(Thread_Yield);
        return next;
    }
};
