// The part of the Oracle Call Interface this engine calls, declared from the
// interface's published reference: the scalar types, the opaque handles, the
// constants and one function-pointer type per call. Nothing here is linked:
// the calls are looked up by name in the client library at run time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cv::oracle::oci {

using ub1 = unsigned char;
using sb1 = signed char;
using ub2 = unsigned short;
using sb2 = short;
using ub4 = unsigned int;
using sb4 = int;
using sword = int;
using oraub8 = unsigned long long;
using OraText = unsigned char;

// These types stay incomplete, so the engine can hold only pointers to them. Typed parameters let
// the compiler reject a mixed-up handle, but the allocate, free and attribute calls take void* and
// depend on the type number passed beside it.
struct OCIEnv;
// Passed to most calls so that OCIErrorGet can afterwards read what went wrong from it.
struct OCIError;
struct OCISvcCtx;
struct OCIServer;
struct OCISession;
struct OCIStmt;
struct OCIBind;
struct OCIDefine;
struct OCIParam;
struct OCISnapshot;
// A descriptor, not a handle: it is allocated and freed with the OCIDescriptor calls and an
// OCI_DTYPE_ number.
struct OCILobLocator;
// One C type stands for all three timestamp descriptors, so the code that allocates one must
// remember which OCI_DTYPE_ number to free it with.
struct OCIDateTime;

// Return codes.
inline constexpr sword OCI_SUCCESS = 0;
// The call worked but left a message on the error handle. Code that compares only with OCI_SUCCESS
// treats this as a failure.
inline constexpr sword OCI_SUCCESS_WITH_INFO = 1;
// Positive and not an error. A fetch can return it together with rows: asking for 100 when 30
// remain gives 30 rows and this code, so those rows must be read before stopping.
inline constexpr sword OCI_NO_DATA = 100;
inline constexpr sword OCI_ERROR = -1;
// No error text can be fetched for this one, since the handle itself was not usable.
inline constexpr sword OCI_INVALID_HANDLE = -2;

// Modes.
inline constexpr ub4 OCI_DEFAULT = 0x0;
// Environment modes are bits and combine with OR: OCI_THREADED | OCI_OBJECT is 0x3.
inline constexpr ub4 OCI_THREADED = 0x1;
inline constexpr ub4 OCI_OBJECT = 0x2;
// The `language` argument of OCIStmtPrepare2. It has the same value as OCI_THREADED and
// OCI_CRED_RDBMS, so only the argument position gives the number its meaning, and the compiler
// won't catch a swap.
inline constexpr ub4 OCI_NTV_SYNTAX = 1;
// Log in with a user name and password, which must be set on the session handle before
// OCISessionBegin.
inline constexpr ub4 OCI_CRED_RDBMS = 1;
// Declared ub2 to match the `orientation` argument of OCIStmtFetch2.
inline constexpr ub2 OCI_FETCH_NEXT = 0x02;
// The `piece` argument of OCILobRead2: the whole read is done in one call, without a callback.
inline constexpr ub1 OCI_ONE_PIECE = 0;
inline constexpr ub1 SQLCS_IMPLICIT = 1;
// The form for NCHAR, NVARCHAR2 and NCLOB data; SQLCS_IMPLICIT is for the ordinary character
// types. A LOB read must name the form its column has.
inline constexpr ub1 SQLCS_NCHAR = 2;
// UTF-8 with up to four bytes per character. load_client_library passes it for both the ordinary
// and the national character set.
inline constexpr ub2 AL32UTF8 = 873;

// Handle and descriptor types.
inline constexpr ub4 OCI_HTYPE_ENV = 1;
// The number given when freeing must be the one used when allocating.
inline constexpr ub4 OCI_HTYPE_ERROR = 2;
inline constexpr ub4 OCI_HTYPE_SVCCTX = 3;
inline constexpr ub4 OCI_HTYPE_STMT = 4;
// Bind and define handles are normally created by OCIBindByName and OCIDefineByPos and go away
// with their statement, so they are not freed one by one.
inline constexpr ub4 OCI_HTYPE_BIND = 5;
inline constexpr ub4 OCI_HTYPE_DEFINE = 6;
inline constexpr ub4 OCI_HTYPE_SERVER = 8;
inline constexpr ub4 OCI_HTYPE_SESSION = 9;
// From here on the numbers name descriptors and belong with OCIDescriptorAlloc and
// OCIDescriptorFree, not with the handle calls.
inline constexpr ub4 OCI_DTYPE_LOB = 50;
// What OCIParamGet hands out for a column; the caller frees it as a descriptor.
inline constexpr ub4 OCI_DTYPE_PARAM = 53;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP = 68;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_TZ = 69;
inline constexpr ub4 OCI_DTYPE_TIMESTAMP_LTZ = 70;

// Attributes.
inline constexpr ub4 OCI_ATTR_DATA_SIZE = 1;
// OCIAttrGet writes through a void*, so the variable must have the attribute's exact width. This
// one is a ub2; reading it into an uninitialized ub4 would leave two bytes unset.
inline constexpr ub4 OCI_ATTR_DATA_TYPE = 2;
inline constexpr ub4 OCI_ATTR_NAME = 4;
inline constexpr ub4 OCI_ATTR_PRECISION = 5;
// Signed, and can be negative: NUMBER(5,-2) has scale -2.
inline constexpr ub4 OCI_ATTR_SCALE = 6;
// Equal to OCI_ATTR_SCALE without conflict: a number has meaning only together with the handle
// type, here the service context rather than a column.
inline constexpr ub4 OCI_ATTR_SERVER = 6;
inline constexpr ub4 OCI_ATTR_SESSION = 7;
inline constexpr ub4 OCI_ATTR_TYPE_NAME = 8;
inline constexpr ub4 OCI_ATTR_SCHEMA_NAME = 9;
// Shares 9 with OCI_ATTR_SCHEMA_NAME in the same way; this one is read from a statement.
inline constexpr ub4 OCI_ATTR_ROW_COUNT = 9;
inline constexpr ub4 OCI_ATTR_PREFETCH_ROWS = 11;
inline constexpr ub4 OCI_ATTR_FSPRECISION = 16;
inline constexpr ub4 OCI_ATTR_LFPRECISION = 17;
// The number of columns in a select list. Positions given to OCIParamGet run from 1 to this count,
// not from 0.
inline constexpr ub4 OCI_ATTR_PARAM_COUNT = 18;
inline constexpr ub4 OCI_ATTR_USERNAME = 22;
inline constexpr ub4 OCI_ATTR_PASSWORD = 23;
inline constexpr ub4 OCI_ATTR_STMT_TYPE = 24;
// Gives SQLCS_IMPLICIT or SQLCS_NCHAR, which is how CHAR is told from NCHAR and CLOB from NCLOB,
// since each pair shares one SQLT_ number.
inline constexpr ub4 OCI_ATTR_CHARSET_FORM = 32;
inline constexpr ub4 OCI_ATTR_PARSE_ERROR_OFFSET = 129;
// The client's own last knowledge of the link, compared with OCI_SERVER_NORMAL. A link that has
// died may go unnoticed until a call uses it.
inline constexpr ub4 OCI_ATTR_SERVER_STATUS = 143;
// Length in characters, where OCI_ATTR_DATA_SIZE is in bytes: VARCHAR2(10 CHAR) in an AL32UTF8
// database gives 10 here and 40 there.
inline constexpr ub4 OCI_ATTR_CHAR_SIZE = 286;
// The 64-bit count, for totals past the 4,294,967,295 that a ub4 can hold.
inline constexpr ub4 OCI_ATTR_UB8_ROW_COUNT = 457;
inline constexpr ub4 OCI_ATTR_TRANSACTION_IN_PROGRESS = 484;

inline constexpr ub4 OCI_SERVER_NORMAL = 0x1;

// Statement types (OCI_ATTR_STMT_TYPE).
inline constexpr ub2 OCI_STMT_UNKNOWN = 0;
// The kind that produces rows to fetch; it is usually executed with `iters` 0, while the others
// need at least 1.
inline constexpr ub2 OCI_STMT_SELECT = 1;
inline constexpr ub2 OCI_STMT_UPDATE = 2;
inline constexpr ub2 OCI_STMT_DELETE = 3;
inline constexpr ub2 OCI_STMT_INSERT = 4;
inline constexpr ub2 OCI_STMT_CREATE = 5;
inline constexpr ub2 OCI_STMT_DROP = 6;
inline constexpr ub2 OCI_STMT_ALTER = 7;
inline constexpr ub2 OCI_STMT_BEGIN = 8;
// Like OCI_STMT_BEGIN, an anonymous PL/SQL block; only its first keyword differs.
inline constexpr ub2 OCI_STMT_DECLARE = 9;
inline constexpr ub2 OCI_STMT_CALL = 10;
// The numbering jumps from 10 to 16, so a range test over this list would let undeclared values
// through.
inline constexpr ub2 OCI_STMT_MERGE = 16;

// Column types as a describe reports them.
inline constexpr ub2 SQLT_CHR = 1;
inline constexpr ub2 SQLT_NUM = 2;
inline constexpr ub2 SQLT_INT = 3;
inline constexpr ub2 SQLT_VNU = 6;
inline constexpr ub2 SQLT_LNG = 8;
inline constexpr ub2 SQLT_RID = 11;
// Seven bytes, with century and year each stored plus 100: 2024 is 120, 124.
inline constexpr ub2 SQLT_DAT = 12;
inline constexpr ub2 SQLT_BFLOAT = 21;
inline constexpr ub2 SQLT_BDOUBLE = 22;
inline constexpr ub2 SQLT_BIN = 23;
inline constexpr ub2 SQLT_LBI = 24;
inline constexpr ub2 SQLT_AFC = 96;
// The stored form of BINARY_FLOAT; SQLT_BFLOAT is the machine's own float, which the client can
// convert to.
inline constexpr ub2 SQLT_IBFLOAT = 100;
inline constexpr ub2 SQLT_IBDOUBLE = 101;
inline constexpr ub2 SQLT_RDD = 104;
inline constexpr ub2 SQLT_NTY = 108;
inline constexpr ub2 SQLT_CLOB = 112;
inline constexpr ub2 SQLT_BLOB = 113;
inline constexpr ub2 SQLT_BFILEE = 114;
inline constexpr ub2 SQLT_RSET = 116;
inline constexpr ub2 SQLT_JSON = 119;
// Timestamps and intervals each have two numbers, one with _DESC and one without, such as 180 and
// 187 for a plain timestamp.
inline constexpr ub2 SQLT_TIMESTAMP_DESC = 180;
inline constexpr ub2 SQLT_TIMESTAMP_TZ_DESC = 181;
inline constexpr ub2 SQLT_INTERVAL_YM_DESC = 182;
inline constexpr ub2 SQLT_INTERVAL_DS_DESC = 183;
inline constexpr ub2 SQLT_TIMESTAMP = 187;
inline constexpr ub2 SQLT_TIMESTAMP_TZ = 188;
inline constexpr ub2 SQLT_INTERVAL_YM = 189;
inline constexpr ub2 SQLT_INTERVAL_DS = 190;
inline constexpr ub2 SQLT_TIMESTAMP_LTZ_DESC = 231;
// The local time zone pair, 231 and 232, lies outside the 180 to 183 and 187 to 190 runs, so a
// range test on those misses it.
inline constexpr ub2 SQLT_TIMESTAMP_LTZ = 232;
inline constexpr ub2 SQLT_BOL = 252;

// One pointer type per call, in the reference's argument order.
using OCIEnvNlsCreate_t = sword (*)(OCIEnv** envhpp, ub4 mode, void* ctxp,
                                    void* (*malocfp)(void*, std::size_t),
                                    void* (*ralocfp)(void*, void*, std::size_t),
                                    void (*mfreefp)(void*, void*), std::size_t xtramemsz,
                                    void** usrmempp, ub2 charset, ub2 ncharset);
using OCIHandleAlloc_t = sword (*)(const void* parenth, void** hndlpp, ub4 type,
                                   std::size_t xtramem_sz, void** usrmempp);
using OCIHandleFree_t = sword (*)(void* hndlp, ub4 type);
using OCIDescriptorAlloc_t = sword (*)(const void* parenth, void** descpp, ub4 type,
                                       std::size_t xtramem_sz, void** usrmempp);
using OCIDescriptorFree_t = sword (*)(void* descp, ub4 type);
using OCIErrorGet_t = sword (*)(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep,
                                OraText* bufp, ub4 bufsiz, ub4 type);
using OCIAttrSet_t = sword (*)(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size,
                               ub4 attrtype, OCIError* errhp);
using OCIAttrGet_t = sword (*)(const void* trgthndlp, ub4 trghndltyp, void* attributep,
                               ub4* sizep, ub4 attrtype, OCIError* errhp);
using OCIServerAttach_t = sword (*)(OCIServer* srvhp, OCIError* errhp, const OraText* dblink,
                                    sb4 dblink_len, ub4 mode);
using OCIServerDetach_t = sword (*)(OCIServer* srvhp, OCIError* errhp, ub4 mode);
using OCISessionBegin_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp,
                                    ub4 credt, ub4 mode);
using OCISessionEnd_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp,
                                  ub4 mode);
using OCIStmtPrepare2_t = sword (*)(OCISvcCtx* svchp, OCIStmt** stmthp, OCIError* errhp,
                                    const OraText* stmttext, ub4 stmt_len, const OraText* key,
                                    ub4 keylen, ub4 language, ub4 mode);
using OCIStmtRelease_t = sword (*)(OCIStmt* stmthp, OCIError* errhp, const OraText* key,
                                   ub4 keylen, ub4 mode);
using OCIStmtExecute_t = sword (*)(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters,
                                   ub4 rowoff, const OCISnapshot* snap_in, OCISnapshot* snap_out,
                                   ub4 mode);
using OCIStmtFetch2_t = sword (*)(OCIStmt* stmthp, OCIError* errhp, ub4 nrows, ub2 orientation,
                                  sb4 fetch_offset, ub4 mode);
using OCIStmtGetBindInfo_t = sword (*)(OCIStmt* stmtp, OCIError* errhp, ub4 size, ub4 startloc,
                                       sb4* found, OraText* bvnp[], ub1 bvnl[], OraText* invp[],
                                       ub1 inpl[], ub1 dupl[], OCIBind** hndl);
using OCIBindByName_t = sword (*)(OCIStmt* stmtp, OCIBind** bindpp, OCIError* errhp,
                                  const OraText* placeholder, sb4 placeh_len, void* valuep,
                                  sb4 value_sz, ub2 dty, void* indp, ub2* alenp, ub2* rcodep,
                                  ub4 maxarr_len, ub4* curelep, ub4 mode);
using OCIDefineByPos_t = sword (*)(OCIStmt* stmtp, OCIDefine** defnpp, OCIError* errhp,
                                   ub4 position, void* valuep, sb4 value_sz, ub2 dty, void* indp,
                                   ub2* rlenp, ub2* rcodep, ub4 mode);
using OCIParamGet_t = sword (*)(const void* hndlp, ub4 htype, OCIError* errhp, void** parmdpp,
                                ub4 pos);
using OCITransCommit_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
using OCITransRollback_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
using OCIBreak_t = sword (*)(void* hndlp, OCIError* errhp);
using OCIReset_t = sword (*)(void* hndlp, OCIError* errhp);
using OCIClientVersion_t = void (*)(sword* major, sword* minor, sword* update, sword* patch, sword* port_update);
using OCIServerRelease_t = sword (*)(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz, ub1 hndltype,
                                     ub4* version);
using OCIServerRelease2_t = sword (*)(void* hndlp, OCIError* errhp, OraText* bufp, ub4 bufsz,
                                      ub1 hndltype, ub4* version, ub4 mode);
using OCILobGetLength2_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp,
                                     oraub8* lenp);
using OCILobRead2_t = sword (*)(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp,
                                oraub8* byte_amtp, oraub8* char_amtp, oraub8 offset, void* bufp,
                                oraub8 bufl, ub1 piece, void* ctxp, void* cbfp, ub2 csid,
                                ub1 csfrm);
using OCIDateTimeGetDate_t = sword (*)(void* hndl, OCIError* err, const OCIDateTime* datetime,
                                       sb2* yr, ub1* mnth, ub1* dy);
using OCIDateTimeGetTime_t = sword (*)(void* hndl, OCIError* err, OCIDateTime* datetime, ub1* hr,
                                       ub1* mm, ub1* ss, ub4* fsec);
using OCIDateTimeGetTimeZoneOffset_t = sword (*)(void* hndl, OCIError* err,
                                                 const OCIDateTime* datetime, sb1* hr, sb1* mm);
using OCIDateTimeGetTimeZoneName_t = sword (*)(void* hndl, OCIError* err, const OCIDateTime* datetime,
                                               ub1* buf, ub4* buflen);

}  // namespace cv::oracle::oci
