/* Failure codes of the reference platform. Exchanges return 0, one of these, or a POSIX error
 * number; syserr2str names every one. A failed cmi_req_resp or cmi_remote_req_resp also sets
 * errno to the POSIX error that stands for its code: ETIMEDOUT for RVE_TIMEOUT and
 * RVE_MODULE_TIMEOUT, EACCES for RVE_MODULE_REFUSED and RVE_UNTRUSTED, ECONNREFUSED for
 * RVE_NO_AGENT, EPERM for RVE_NOT_PERMITTED (the table in syserr2str's source gives the rest). */
#ifndef RUNVIEW_RV_ERRORS_H
#define RUNVIEW_RV_ERRORS_H

#define RVE_NO_AGENT 0x40000001       /* no agent answers at the local socket */
#define RVE_TIMEOUT 0x40000002        /* the exchange's deadline passed */
#define RVE_BAD_QUEUE 0x40000003      /* the queue handle is not a bound queue */
#define RVE_BAD_MESSAGE 0x40000004    /* a malformed request or reply */
#define RVE_NOT_PERMITTED 0x40000005  /* the peer may not make this request */
#define RVE_UNKNOWN_OPCODE 0x40000006 /* no service answers this opcode */
#define RVE_BAD_REQUEST 0x40000007    /* the request does not fit its opcode and kind */
#define RVE_NO_SUCH_NODE 0x40000008   /* the node address names no slot of the chassis */
#define RVE_SLOT_EMPTY 0x40000009     /* no module is configured in that slot */
#define RVE_MODULE_TIMEOUT 0x4000000A /* the module did not answer within the deadline */
#define RVE_MODULE_REFUSED 0x4000000B /* the module's key was refused, or it refused ours */
#define RVE_NO_MEMORY 0x4000000C      /* out of memory */
#define RVE_TOO_LARGE 0x4000000D      /* a message over the size limit */
#define RVE_IO 0x4000000E             /* a read or write on the transport failed */
#define RVE_NOT_FOUND 0x4000000F      /* no such process, service or entry */
#define RVE_UNAVAILABLE 0x40000010    /* the service cannot answer now */
#define RVE_PEER_CLOSED 0x40000011    /* the agent closed the connection */
#define RVE_UNTRUSTED 0x40000012      /* the socket, its folder or the agent is not trusted */
#define RVE_BUSY 0x40000013           /* the agent refused the connection: too many */
#define RVE_EXPIRED 0x40000014        /* the listing was dropped before its end and cannot go on */
#define RVE_LISTING_BOUND 0x40000015  /* a listing went on past the bound of rows of one command */
#define RVE_STORE_FAILED 0x40000016   /* the agent could not write its store (disk full, read-only, in use) */

#endif
