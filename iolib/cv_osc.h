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

// Outbound handle: one IPv4 and one IPv6 socket on ephemeral ports, each
// optional. emit must not be null. Never returns null.
CvOsc* cv_osc_create(void* ctx, cv_osc_emit_fn emit);
void cv_osc_destroy(CvOsc* osc);

// At most one datagram to host:port (1..65535); the outcome is not reported.
// A host that is not a numeric address is resolved on the caller's thread.
void cv_osc_send(CvOsc* osc, const uint8_t* host, uint32_t hostLen, int32_t port,
                 const uint8_t* data, uint32_t len);

// Command-port receivers. Without a bind host both an IPv4 and an IPv6
// socket are bound (each optional); a bind host binds one socket only.
// Null when the port is out of range or no socket could be bound. The
// context must stay valid until cv_osc_ingress_stop returns, and a callback
// must not stop the ingress that called it.
CvOscIngress* cv_osc_ingress_start(void* ctx, cv_osc_emit_fn emit, int32_t port,
                                   int32_t loopbackOnly);
CvOscIngress* cv_osc_ingress_start_with_src(void* ctx, cv_osc_emit_src_fn emit, int32_t port,
                                            const uint8_t* bindHost, uint32_t bindHostLen);
void cv_osc_ingress_stop(CvOscIngress* ingress);

// Cue server of an outbound handle: a port of 1..65535 runs it there (bound
// to the loopback addresses when loopbackOnly is non-zero), any other port
// switches it off; the same port and loopback setting again rebinds nothing.
// forward non-zero lets received OSC through, wrapped as
// "/external-osc-cue", to the handle's emit callback with kind 0 on a cue
// thread. A callback must not configure or destroy its own handle.
void cv_osc_configure(CvOsc* osc, int32_t port, int32_t loopbackOnly, int32_t forward);

#ifdef __cplusplus
}
#endif
