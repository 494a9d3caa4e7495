// The bounds that keep one client, or many, from stalling or exhausting the
// server. Every value is what the page's own traffic needs with a wide margin,
// in line with what small trusted servers choose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Socket.h"

// A connection must deliver its whole request (head, and body for a POST)
// within this time from its accept; dribbling bytes does not extend it.
// Browsers send a request within milliseconds, but their idle preconnects
// would otherwise hold a thread for as long as they like.
inline constexpr int RequestDeadlineMs = 10'000;

// An answer that the client does not take in: a send waits at most this long
// for room before the rest of the answer is given up.
inline constexpr int SendTimeoutMs = 10'000;

// The client must take the whole answer within this time from its first byte
// sent (the close, or the lingerer it hands the connection to, waits until the
// kernel has sent all of it); the rest is then given up and the connection
// reset. A client with a tiny receive window that takes a byte every few
// seconds never lets a send wait out SendTimeoutMs, and would otherwise keep
// its connection for as long as it likes. A page of 2,000 songs, about 0.5
// MB, takes 4 s at 1 Mbit/s.
inline constexpr int AnswerTimeMs = 30'000;

// The longest request or header line: 8 KiB, as common servers allow. Real
// requests to this server have lines well under 1 KiB.
inline constexpr size_t MaxLineLength = 8 * 1024;

// At most this many header lines are read; the rest stay in the stream.
inline constexpr int MaxHeaderLines = 100;

// The request line and the header lines together, counted as kept (without
// CRs and line ends): a longer head makes the request unreadable, as an
// over-long line does. Browsers send heads under 8 KiB; without this bound,
// 100 lines of 8 KiB would let one connection hold megabytes.
inline constexpr size_t MaxHeadLength = 64 * 1024;

// The largest form body read. The page's forms post under 100 bytes.
inline constexpr int32_t MaxBodyLength = 16 * 1024;

// Connection threads at once. One thread per connection is cheap with small
// stacks, and browsers hold several idle connections each; past this,
// further connections wait in the kernel's queue until a thread finishes.
inline constexpr int32_t MaxConnectionThreads = 1024;

// Connections the lingerer holds at once: as many as there are connection
// threads, so that each of them can hand its connection on and end. Past this,
// a close waits in its own thread.
inline constexpr size_t MaxLingeringConnections = MaxConnectionThreads;

// How often the lingerer looks at the connections it ends for their threads:
// how late it may close one, or reset one at its deadline.
inline constexpr int LingerSweepMs = 50;

// A connection thread parses a request and writes a page, and its stack also
// carries the 64 KiB deflate buffer of a page it compresses (Gzip.cpp) and,
// for a change of song, the first decode's two 16 KiB arrays of samples
// (SongDecoder.cpp) with libmpg123's own frames below them. The deepest
// connection threads of the tests need between 64 and 96 KiB: this leaves
// room for more than twice that, and 1024 of them cost 256 MiB of address
// space, not 8 GiB.
inline constexpr size_t ConnectionStackSize = 256 * 1024;

// Connections the kernel queues for the main loop, which accepts one per pass:
// as many as the system allows. A short queue drops the connects of a burst
// (a page's preconnects, a reload under load), and each dropped one waits a
// second or more for its retry.
inline constexpr int ListenBacklog = LongestListenQueue;
