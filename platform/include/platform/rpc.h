/* The RPC run time: string bindings, binding handles, server registration and
   listening, context handles with rundown, caller impersonation, and the
   memory routines the stubs call. Local calls ("ncalrpc") run over a Unix
   socket of the root's run folder; "ncacn_np" and "ncacn_ip_tcp" run over TCP
   on loopback, each computer name reached through its endpoint mapper. */
#ifndef TROVIX_PLATFORM_RPC_H
#define TROVIX_PLATFORM_RPC_H

#include <platform/winerror.h>
#include <platform/wintypes.h>

typedef LONG RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef void* RPC_BINDING_HANDLE;
typedef RPC_BINDING_HANDLE handle_t;
typedef void* RPC_IF_HANDLE;
typedef void* RPC_MGR_EPV;
typedef void* NDR_CCONTEXT;

#define __RPC_USER
#define __RPC_FAR
#define __RPC_STUB
#define RPC_ENTRY

/* Interface registration flags and limits. */
#define RPC_IF_AUTOLISTEN 0x0001
#define RPC_IF_OLE 0x0002
#define RPC_IF_ALLOW_UNKNOWN_AUTHORITY 0x0004
#define RPC_IF_ALLOW_SECURE_ONLY 0x0008
#define RPC_IF_ALLOW_CALLBACKS_WITH_NO_AUTH 0x0010
#define RPC_IF_ALLOW_LOCAL_ONLY 0x0020
#define RPC_C_LISTEN_MAX_CALLS_DEFAULT 1234
#define RPC_C_PROTSEQ_MAX_REQS_DEFAULT 10
#define RPC_C_NO_MAX_RPC_SIZE ((unsigned int)-1)

#define RPC_S_INVALID_ARG ERROR_INVALID_PARAMETER
#define RPC_S_OUT_OF_MEMORY ERROR_OUTOFMEMORY
#ifndef RPC_X_SS_IN_NULL_CONTEXT
#define RPC_X_SS_IN_NULL_CONTEXT 1775L
#endif
#ifndef RPC_S_UUID_NO_ADDRESS
#define RPC_S_UUID_NO_ADDRESS 1739L
#endif

/* Security callback of RpcServerRegisterIf2: called before every call of the
   interface with the call's server binding; a non-zero answer refuses the call
   with RPC_S_ACCESS_DENIED. */
typedef RPC_STATUS (*RPC_IF_CALLBACK_FN)(RPC_IF_HANDLE InterfaceUuid, void* Context);

/* ---- string bindings ---- */
TROVIX_PLATFORM_API RPC_STATUS RpcStringBindingComposeA(RPC_CSTR ObjUuid, RPC_CSTR ProtSeq, RPC_CSTR NetworkAddr,
                                                        RPC_CSTR Endpoint, RPC_CSTR Options,
                                                        RPC_CSTR* StringBinding);
TROVIX_PLATFORM_API RPC_STATUS RpcStringBindingParseA(RPC_CSTR StringBinding, RPC_CSTR* ObjUuid, RPC_CSTR* Protseq,
                                                      RPC_CSTR* NetworkAddr, RPC_CSTR* Endpoint,
                                                      RPC_CSTR* NetworkOptions);
TROVIX_PLATFORM_API RPC_STATUS RpcStringFreeA(RPC_CSTR* String);

/* ---- binding handles ---- */
TROVIX_PLATFORM_API RPC_STATUS RpcBindingFromStringBindingA(RPC_CSTR StringBinding, RPC_BINDING_HANDLE* Binding);
TROVIX_PLATFORM_API RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE Binding, RPC_CSTR* StringBinding);
TROVIX_PLATFORM_API RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* Binding);
TROVIX_PLATFORM_API RPC_STATUS RpcNetworkIsProtseqValidA(RPC_CSTR Protseq);

/* ---- server ---- */
TROVIX_PLATFORM_API RPC_STATUS RpcServerUseProtseqEpA(RPC_CSTR Protseq, unsigned int MaxCalls, RPC_CSTR Endpoint,
                                                      void* SecurityDescriptor);
TROVIX_PLATFORM_API RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv);
TROVIX_PLATFORM_API RPC_STATUS RpcServerRegisterIf2(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid, RPC_MGR_EPV* MgrEpv,
                                                    unsigned int Flags, unsigned int MaxCalls,
                                                    unsigned int MaxRpcSize, RPC_IF_CALLBACK_FN IfCallbackFn);
TROVIX_PLATFORM_API RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE IfSpec, UUID* MgrTypeUuid,
                                                     unsigned int WaitForCallsToComplete);
TROVIX_PLATFORM_API RPC_STATUS RpcServerListen(unsigned int MinimumCallThreads, unsigned int MaxCalls,
                                               unsigned int DontWait);
TROVIX_PLATFORM_API RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE Binding);
TROVIX_PLATFORM_API RPC_STATUS RpcMgmtWaitServerListen(void);
TROVIX_PLATFORM_API void RpcSsDontSerializeContext(void);

/* Call and message counts of this process (a NULL binding; a binding to another
   process's server is not served: RPC_S_CANNOT_SUPPORT). Calls in are requests
   this process's server received, calls out requests its clients sent; packets
   are those requests and their replies. Free the vector with RpcMgmtStatsVectorFree. */
typedef struct _RPC_STATS_VECTOR {
  unsigned int Count;
  ULONG Stats[1];
} RPC_STATS_VECTOR;
#define RPC_C_STATS_CALLS_IN 0
#define RPC_C_STATS_CALLS_OUT 1
#define RPC_C_STATS_PKTS_IN 2
#define RPC_C_STATS_PKTS_OUT 3
TROVIX_PLATFORM_API RPC_STATUS RpcMgmtInqStats(RPC_BINDING_HANDLE Binding, RPC_STATS_VECTOR** Statistics);
TROVIX_PLATFORM_API RPC_STATUS RpcMgmtStatsVectorFree(RPC_STATS_VECTOR** StatsVector);

/* The identity of the current call's client becomes the thread's identity
   until RpcRevertToSelf; local callers carry their peer credentials, network
   callers are anonymous. Without a call on this thread: RPC_S_NO_CALL_ACTIVE. */
TROVIX_PLATFORM_API RPC_STATUS RpcImpersonateClient(RPC_BINDING_HANDLE BindingHandle);
TROVIX_PLATFORM_API RPC_STATUS RpcRevertToSelf(void);
/* The process id of a local caller (binding null: the current call's).
   RPC_S_NO_CALL_ACTIVE without a call on this thread, RPC_S_INVALID_BINDING
   for a network caller, whose process is not known. */
TROVIX_PLATFORM_API RPC_STATUS I_RpcBindingInqLocalClientPID(RPC_BINDING_HANDLE Binding, unsigned long* Pid);

/* Notice of a client that goes while its call runs: with the event kind, the
   event is set once when the client's connection closes. Binding null: the
   current call. Only the client-disconnect notice and the event kind are
   served; a subscription ends with its call. */
typedef enum _RPC_NOTIFICATIONS {
  RpcNotificationCallNone = 0,
  RpcNotificationClientDisconnect = 1,
  RpcNotificationCallCancel = 2
} RPC_NOTIFICATIONS;
typedef enum _RPC_NOTIFICATION_TYPES {
  RpcNotificationTypeNone,
  RpcNotificationTypeEvent,
  RpcNotificationTypeApc,
  RpcNotificationTypeIoc,
  RpcNotificationTypeHwnd,
  RpcNotificationTypeCallback
} RPC_NOTIFICATION_TYPES;
typedef union _RPC_ASYNC_NOTIFICATION_INFO {
  HANDLE hEvent;
} RPC_ASYNC_NOTIFICATION_INFO;
TROVIX_PLATFORM_API RPC_STATUS RpcServerSubscribeForNotification(RPC_BINDING_HANDLE Binding,
                                                                 RPC_NOTIFICATIONS Notification,
                                                                 RPC_NOTIFICATION_TYPES NotificationType,
                                                                 RPC_ASYNC_NOTIFICATION_INFO* NotificationInfo);
TROVIX_PLATFORM_API RPC_STATUS RpcServerUnsubscribeForNotification(RPC_BINDING_HANDLE Binding,
                                                                   RPC_NOTIFICATIONS Notification,
                                                                   unsigned long* NotificationsQueued);

/* ---- Trovix extension: descriptors with a call's reply (Linux) ----
   A manager routine attaches a descriptor to its call's reply; the run time
   owns it from then on and closes its copy once the reply went (or did not:
   a call that fails or raises, a client that is gone). At most 4 per reply;
   FALSE, with the descriptor closed, beyond that, for one that is not open,
   or outside a call. Only "ncalrpc" carries them: over TCP (and where no reply
   is sent) they are closed unsent. */
TROVIX_PLATFORM_API BOOL RpcServerReplyFileAttach(int fd);
/* After a call returned on this thread: moves up to `max` descriptors that
   came with its reply into `fds` (close-on-exec) and returns how many. Those
   not taken are closed when the thread makes its next call, or ends. A reply
   whose descriptors did not all arrive fails its call (RPC_S_CALL_FAILED). */
TROVIX_PLATFORM_API int RpcClientReplyFilesTake(int* fds, int max);

/* ---- client context handles: 20 bytes on the wire ---- */
TROVIX_PLATFORM_API void NDRCContextMarshall(NDR_CCONTEXT CContext, void* pBuff);
TROVIX_PLATFORM_API void NDRCContextUnmarshall(NDR_CCONTEXT* pCContext, RPC_BINDING_HANDLE hBinding, void* pBuff,
                                               ULONG DataRepresentation);
TROVIX_PLATFORM_API void RpcSsDestroyClientContext(void** ContextHandle);

/* ---- memory routines of the stubs (process heap; raise RPC_S_OUT_OF_MEMORY when exhausted) ---- */
TROVIX_PLATFORM_API void* MIDL_user_allocate(size_t size);
TROVIX_PLATFORM_API void MIDL_user_free(void* ptr);
#define midl_user_allocate MIDL_user_allocate
#define midl_user_free MIDL_user_free

/* ---- exceptions: failures of a call reach the client as an exception with a status ---- */
TROVIX_PLATFORM_API void RpcRaiseException(RPC_STATUS exception);

#ifdef __cplusplus
#include <strings.h>

namespace trovix::rpc {
// The protocol sequences the system knows, at the transport numbers it gives them.
inline constexpr int kProtseqCount = 13;
inline constexpr const char* kProtseqNames[kProtseqCount] = {
    "*",           "ncalrpc",   "ncacn_np",      "ncacn_ip_tcp", "ncacn_spx",    "ncacn_nb_nb",   "ncacn_nb_tcp",
    "ncacn_nb_ipx", "ncadg_ip_udp", "ncadg_ipx", "ncacn_vns_spp", "ncacn_at_dsp", "ncacn_dnet_nsp"};
// The transport number of a protocol sequence (any case); -1 when unknown.
inline int ProtseqNumber(const char* name) {
  for (int i = 0; name && i < kProtseqCount; ++i)
    if (strcasecmp(kProtseqNames[i], name) == 0) return i;
  return -1;
}

// What RpcRaiseException throws, and what a client stub throws for a failed call.
struct __attribute__((visibility("default"))) RpcException {
  RPC_STATUS code;
};

// The code of the exception being handled: an RpcException's code, 0 for any other.
inline RPC_STATUS CurrentExceptionCode() {
  try {
    throw;
  } catch (const RpcException& e) {
    return e.code;
  } catch (...) {
    return 0;
  }
}
}  // namespace trovix::rpc

// The usual exception frame of RPC callers, over C++ exceptions.
#define RpcTryExcept try {
#define RpcExcept(expr)                                                     \
  }                                                                         \
  catch (...) {                                                             \
    [[maybe_unused]] const RPC_STATUS trovix_rpc_code_ = ::trovix::rpc::CurrentExceptionCode(); \
    if (!(expr)) throw;                                                     \
    {
#define RpcEndExcept \
  }                  \
  }
#define RpcExceptionCode() (trovix_rpc_code_)
#endif

#endif
