// Flat interface of the I/O library's OSC network module.
//
// Free functions named by service and verb; opaque handles; bytes and texts
// as (pointer, length) pairs without a terminating NUL, read only during the
// call; callbacks as function pointer plus context, run on the library's own
// threads. Nothing here throws: failures show as a null handle or a silent
// no-op, and every function accepts a null handle.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CvOsc CvOsc;
typedef struct CvOscIngress CvOscIngress;

// kind is always 0 from the UDP service.
typedef void (*cv_osc_emit_fn)(void* ctx, int32_t kind, const uint8_t* data, uint32_t len);

// ip: the sender's address text (dotted decimal, or RFC 5952 for IPv6),
// valid only during the call; port: the sender's UDP port.
typedef void (*cv_osc_emit_src_fn)(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port,
                                   const uint8_t* data, uint32_t len);

// A sender's admission, asked once per datagram or connection before any of
// its bytes is read as OSC: non-zero takes it. A refusal may put one OSC
// packet of at most replyCap bytes into reply and its size into *replyLen
// (0: nothing), which goes back to the sender before it is dropped.
typedef int32_t (*cv_osc_admit_fn)(void* ctx, const uint8_t* ip, uint32_t ipLen, uint8_t* reply,
                                   uint32_t replyCap, uint32_t* replyLen);

// Outbound handle (the server's "/osc/send" and cue server; its replies
// leave from the command port, cv_osc_ingress_send): one IPv4 and one IPv6
// socket on ephemeral loopback ports, each optional, and, from the first
// datagram to another host on, one of each family on the wildcard address. emit must not be null. Never
// returns null.
CvOsc* cv_osc_create(void* ctx, cv_osc_emit_fn emit);
void cv_osc_destroy(CvOsc* osc);

// At most one datagram to host:port (1..65535); the outcome is not reported.
// A host that is not a numeric address is resolved on the caller's thread;
// an IPv4-mapped one goes to its IPv4 host.
void cv_osc_send(CvOsc* osc, const uint8_t* host, uint32_t hostLen, int32_t port,
                 const uint8_t* data, uint32_t len);

// The addresses the system reported as refusing datagrams of this handle (no
// socket at the port: the peer has gone), each once, from what is known
// when called; the callback runs on the calling thread. Call it on the
// thread that sends.
typedef void (*cv_osc_refused_fn)(void* ctx, const uint8_t* ip, uint32_t ipLen, int32_t port);
void cv_osc_take_refused(CvOsc* osc, cv_osc_refused_fn refused, void* ctx);

// Command-port receivers. Without a bind host both an IPv4 and an IPv6
// socket are bound (each optional); a bind host binds one socket only, and
// the IPv6 unspecified address ("::") binds one that takes both families,
// IPv4 senders reported in their mapped form (::ffff:a.b.c.d). A datagram
// that came as IPv6 from a mapped address is dropped: no host sends one, so
// its sender is forged. Null when the port is out of range or no socket
// could be bound. The context must stay valid until cv_osc_ingress_stop
// returns, and a callback must not stop the ingress that called it. The
// sockets of the _with_src form (the command port) ask for a receive buffer
// of 8 MiB, and say once on standard error when the system grants less.
CvOscIngress* cv_osc_ingress_start(void* ctx, cv_osc_emit_fn emit, int32_t port,
                                   int32_t loopbackOnly);
CvOscIngress* cv_osc_ingress_start_with_src(void* ctx, cv_osc_emit_src_fn emit, int32_t port,
                                            const uint8_t* bindHost, uint32_t bindHostLen);
// At most one datagram to host:port (a numeric address, as the callback
// gave it) from the command port: from the socket and the address the
// client's last datagram arrived at, so that a client whose socket is
// connected to the command port hears it. Any thread; the outcome is not
// reported.
void cv_osc_ingress_send(CvOscIngress* ingress, const uint8_t* host, uint32_t hostLen, int32_t port,
                         const uint8_t* data, uint32_t len);
// As cv_osc_take_refused, for the command port's sockets.
void cv_osc_ingress_take_refused(CvOscIngress* ingress, cv_osc_refused_fn refused, void* ctx);
// Ends the receiving threads; the sockets keep sending until
// cv_osc_ingress_stop, which ends them too (if still running) and frees
// the handle.
void cv_osc_ingress_stop_receiving(CvOscIngress* ingress);
void cv_osc_ingress_stop(CvOscIngress* ingress);

// ---------------------------------------------------------------------------
// Stream server: OSC packets over TCP or a Unix stream socket, each packet
// framed by a 4-byte big-endian length (inbound 1..CV_OSC_STREAM_MAX_FRAME).
// Every admitted connection gets a non-zero id; replies go back on the same
// connection. At the connection cap, a new client takes the place of the
// connection that has gone longest without a complete frame, once that is
// CV_OSC_STREAM_IDLE_SECONDS or more; otherwise it is turned away.

// The largest inbound frame; the engine takes packets of this size too.
#define CV_OSC_STREAM_MAX_FRAME 262144u
#define CV_OSC_STREAM_IDLE_SECONDS 5

typedef struct CvOscStream CvOscStream;

// One complete inbound packet, on the connection's reader thread; the bytes
// are valid only during the call. Non-zero when the packet was taken; 0 when
// the receiver has no room for it now: the reader then stops reading (the
// client's sends slow down as its socket fills), offers the same packet
// again after a short pause, and drops the connection, with a log line,
// when it is not taken within the room wait.
typedef int32_t (*cv_osc_stream_packet_fn)(void* ctx, uint32_t connId, const uint8_t* data,
                                           uint32_t len);
// How long a packet may go untaken before its connection is dropped.
#define CV_OSC_STREAM_ROOM_WAIT_SECONDS 10
// The connection has ended and its id no longer takes sends. Not called for
// connections that end because the server stops.
typedef void (*cv_osc_stream_closed_fn)(void* ctx, uint32_t connId);

// An empty bind host binds "0.0.0.0"; port 0 binds an ephemeral port.
// maxConnections 0 counts as 1. Null on failure.
CvOscStream* cv_osc_tcp_start(void* ctx, cv_osc_stream_packet_fn onPacket,
                              cv_osc_stream_closed_fn onClosed, int32_t port,
                              const uint8_t* bindHost, uint32_t bindHostLen,
                              uint32_t maxConnections);
// The same, with every new connection's peer address put to admit (with
// ctx) first: a refused connection gets the refusal's frame, if any, and
// is closed without taking a connection's place or id.
CvOscStream* cv_osc_tcp_start_admitting(void* ctx, cv_osc_stream_packet_fn onPacket,
                                        cv_osc_stream_closed_fn onClosed, cv_osc_admit_fn admit,
                                        int32_t port, const uint8_t* bindHost,
                                        uint32_t bindHostLen, uint32_t maxConnections);
// The socket file is created with mode 0600. Only a stale socket at the path
// is replaced; any other kind of file makes the start fail.
CvOscStream* cv_osc_uds_stream_start(void* ctx, cv_osc_stream_packet_fn onPacket,
                                     cv_osc_stream_closed_fn onClosed, const uint8_t* path,
                                     uint32_t pathLen, uint32_t maxConnections);
// Never waits on the connection: 1 when the frame joined the connection's
// reply queue, which its own writer drains in order; 0 for an unknown or
// closing id; -n when the queue is over its budget, so the connection was
// dropped (and logged) and n replies, this one included, were lost. A frame
// its writer cannot hand over within the write deadline drops the connection
// too. Any thread.
int32_t cv_osc_stream_send(CvOscStream* server, uint32_t connId, const uint8_t* data,
                           uint32_t len);
// 1 when the connection comes from this machine (a Unix socket or a
// loopback address), 0 when from another host, -1 when there is no such
// connection. Any thread.
int32_t cv_osc_stream_peer_is_local(CvOscStream* server, uint32_t connId);
// The TCP port actually bound; 0 for a Unix server.
int32_t cv_osc_stream_port(CvOscStream* server);
// Who is at the other end of a connection, as text ("10.0.0.2:40312",
// "[fe80::1]:40312", or "pid 123 uid 1000" for a Unix client), at most
// cap bytes without a NUL; its length, 0 for an unknown id. Any thread.
uint32_t cv_osc_stream_peer(CvOscStream* server, uint32_t connId, uint8_t* out, uint32_t cap);
// The replies lost with connections dropped because a frame missed its write
// deadline, since the last call; a connection's are counted before its
// closed callback runs. Any thread.
uint32_t cv_osc_stream_take_lost(CvOscStream* server);
// Sets the room wait, in milliseconds, for packets offered from then on (0
// keeps CV_OSC_STREAM_ROOM_WAIT_SECONDS). Any thread.
void cv_osc_stream_set_room_wait(CvOscStream* server, uint32_t ms);
// Shuts every connection down, joins every thread, removes the socket file.
// Must not be called from one of the server's callbacks.
void cv_osc_stream_stop(CvOscStream* server);

// ---------------------------------------------------------------------------
// Unix datagram service: one OSC packet per datagram, each reported with the
// sender's socket path (empty for unbound or abstract senders).

typedef struct CvOscUds CvOscUds;

typedef void (*cv_osc_emit_path_fn)(void* ctx, const uint8_t* senderPath, uint32_t pathLen,
                                    const uint8_t* data, uint32_t len);
// A datagram larger than the service takes (CV_OSC_UDS_MAX_DATAGRAM): it was
// refused unread and logged; size is its whole length.
typedef void (*cv_osc_cut_path_fn)(void* ctx, const uint8_t* senderPath, uint32_t pathLen, uint32_t size);
// A client found gone (nothing bound at its path any more).
typedef void (*cv_osc_gone_path_fn)(void* ctx, const uint8_t* path, uint32_t pathLen);

// The largest datagram the service reads; a larger one is never run in part.
#define CV_OSC_UDS_MAX_DATAGRAM 262144u
// What one client's replies may hold in the service's own queue, beyond what
// the system holds for it; a reply past it is dropped.
#define CV_OSC_UDS_QUEUE_BYTES 4194304u

// cut may be null.
CvOscUds* cv_osc_uds_dgram_start(void* ctx, cv_osc_emit_path_fn emit, cv_osc_cut_path_fn cut,
                                 const uint8_t* path, uint32_t pathLen);
// Never waits. Each client's replies leave in order through a socket bound
// at the service's path (for a client that connected its socket there, the
// one it connected to), and what the system cannot take for it now waits in
// a queue of its own, so a client that reads nothing fills only its own: 1
// when the datagram was handed to the system or queued; 0 when it was
// dropped (the client's queue is full, which is logged, and told to the
// client once it reads again, or the client cannot be answered); -1 when
// nothing is bound at the path any more (the client has gone). Any thread.
int32_t cv_osc_uds_dgram_send(CvOscUds* uds, const uint8_t* destPath, uint32_t destPathLen,
                              const uint8_t* data, uint32_t len);
// Reports each client found gone since the last call, once, on the calling
// thread, and returns the replies dropped since then that no send's 0 told.
uint32_t cv_osc_uds_take_gone(CvOscUds* uds, cv_osc_gone_path_fn gone, void* ctx);
void cv_osc_uds_stop(CvOscUds* uds);

// Named-pipe command server: this platform has none, so it always returns null.
CvOscStream* cv_osc_pipe_start(void* ctx, cv_osc_stream_packet_fn onPacket,
                               cv_osc_stream_closed_fn onClosed, const uint8_t* path,
                               uint32_t pathLen, uint32_t maxConnections);

// Cue server of an outbound handle: a port of 1..65535 runs it there (bound
// to the loopback addresses when loopbackOnly is non-zero), any other port
// switches it off; the same port and loopback setting again rebinds nothing.
// forward non-zero lets received OSC through, wrapped as
// "/external-osc-cue", to the handle's emit callback with kind 0 on a cue
// thread. A callback must not configure or destroy its own handle.
void cv_osc_configure(CvOsc* osc, int32_t port, int32_t loopbackOnly, int32_t forward);
// Every datagram the cue server receives is put to admit (with ctx) first;
// a refused one is dropped, after its refusal (if any) went back from the
// cue port. Takes effect for cue servers configured from then on.
void cv_osc_set_cue_admit(CvOsc* osc, cv_osc_admit_fn admit, void* ctx);

#ifdef __cplusplus
}
#endif
