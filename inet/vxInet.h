#pragma once
// The internet engine's public operations: the WinInet calls the transfer library makes, over libcurl.
//
// Handles are small integers naming engine objects (session, connect, FTP find, FTP file, HTTP request);
// they are never reused within a process, so closing a stale handle can never hit a new object.
// Closing a handle closes every handle made under it; a call blocked under a closed handle (on another
// thread) fails at once with ERROR_INTERNET_OPERATION_CANCELLED.
//
// Every failing call returns 0/false and sets the calling thread's last error (base/vxLastError.h) to an
// engine code below (12000 and up) or to an errno value. After an FTP command, the server's last reply is
// kept per thread for InternetGetLastResponseInfoA.
//
// Texts are 8-bit strings; a length argument of 0xFFFFFFFF (where a text has one) means "up to the zero".

#include <cerrno>
#include <cstdint>
#include <string>

using HINTERNET = uintptr_t;
using INTERNET_PORT = uint16_t;

// Status callback: called on the thread that makes the call that reports, with the handle, the context
// value given when the handle was made, the status code, status information and its length.
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET hInternet, uintptr_t dwContext, uint32_t dwInternetStatus,
                                          void* lpvStatusInformation, uint32_t dwStatusInformationLength);
// Returned by InternetSetStatusCallback when the handle is not valid.
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1));

// ---- Time and find data -------------------------------------------------------------------------------

// 100-ns intervals since 1 January 1601, UTC, in two halves.
struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

constexpr uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr uint32_t MAX_PATH = 260;

// What FtpFindFirstFileA reports of one remote entry.
struct WIN32_FIND_DATAA {
  uint32_t dwFileAttributes = 0; // FILE_ATTRIBUTE_DIRECTORY or FILE_ATTRIBUTE_NORMAL
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime; // the server's modification time; 0 when it told none
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  char cFileName[MAX_PATH] = {}; // the entry's name without its directory
};

// ---- Streamed HTTP sends ------------------------------------------------------------------------------

struct INTERNET_BUFFERSA {
  uint32_t dwStructSize = 0; // callers write 40; any value is accepted
  INTERNET_BUFFERSA* Next = nullptr;
  const char* lpcszHeader = nullptr;
  uint32_t dwHeadersLength = 0;
  uint32_t dwHeadersTotal = 0;
  void* lpvBuffer = nullptr;
  uint32_t dwBufferLength = 0;
  uint32_t dwBufferTotal = 0; // the body length that HttpSendRequestExA announces
  uint32_t dwOffsetLow = 0;
  uint32_t dwOffsetHigh = 0;
};

// ---- Client certificates ------------------------------------------------------------------------------

struct x509_st;
struct evp_pkey_st;
// The record that INTERNET_OPTION_CLIENT_CERT_CONTEXT points at: a certificate and its private key (OpenSSL
// objects, owned by the caller and valid for the rest of the request). The crypto layer's certificate
// context begins with this record, so a pointer to that context serves as the option's buffer.
struct TvxInetClientCertificate {
  x509_st* Certificate = nullptr;
  evp_pkey_st* PrivateKey = nullptr;
};

// ---- Constants ----------------------------------------------------------------------------------------

// InternetOpenA access types
constexpr uint32_t INTERNET_OPEN_TYPE_PRECONFIG = 0; // the *_proxy environment variables
constexpr uint32_t INTERNET_OPEN_TYPE_DIRECT = 1;
constexpr uint32_t INTERNET_OPEN_TYPE_PROXY = 3;

// InternetConnectA services and ports
constexpr uint32_t INTERNET_SERVICE_FTP = 1;
constexpr uint32_t INTERNET_SERVICE_HTTP = 3;
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0; // the service's default port
constexpr INTERNET_PORT INTERNET_DEFAULT_FTP_PORT = 21;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Flags
constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
constexpr uint32_t INTERNET_FLAG_PASSIVE = 0x08000000;
constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;
constexpr uint32_t INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr uint32_t INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000;
constexpr uint32_t FTP_TRANSFER_TYPE_ASCII = 1;
constexpr uint32_t FTP_TRANSFER_TYPE_BINARY = 2;

// FtpOpenFileA access
constexpr uint32_t GENERIC_READ = 0x80000000;
constexpr uint32_t GENERIC_WRITE = 0x40000000;

// HttpAddRequestHeadersA modifiers
constexpr uint32_t HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr uint32_t HTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr uint32_t HTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

// HttpSendRequestExA / HttpEndRequestA flags
constexpr uint32_t HSR_INITIATE = 8;

// HttpQueryInfoA levels (the low 16 bits) and modifiers
constexpr uint32_t HTTP_QUERY_CONTENT_TYPE = 1;
constexpr uint32_t HTTP_QUERY_CONTENT_LENGTH = 5;
constexpr uint32_t HTTP_QUERY_DATE = 9;
constexpr uint32_t HTTP_QUERY_LAST_MODIFIED = 11;
constexpr uint32_t HTTP_QUERY_STATUS_CODE = 19;
constexpr uint32_t HTTP_QUERY_STATUS_TEXT = 20;
constexpr uint32_t HTTP_QUERY_RAW_HEADERS = 21;      // lines separated by zero bytes
constexpr uint32_t HTTP_QUERY_RAW_HEADERS_CRLF = 22; // lines separated by CR LF
constexpr uint32_t HTTP_QUERY_CONTENT_DISPOSITION = 47;
constexpr uint32_t HTTP_QUERY_CUSTOM = 65535;           // the buffer holds the header name on input
constexpr uint32_t HTTP_QUERY_FLAG_NUMBER = 0x20000000; // a 4-byte number instead of text

// InternetSetFilePointer move methods and failure result
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;
constexpr uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFF;

// InternetErrorDlg
constexpr uint32_t FLAGS_ERROR_UI_FILTER_FOR_ERRORS = 1;
constexpr uint32_t FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS = 2;
constexpr uint32_t FLAGS_ERROR_UI_FLAGS_GENERATE_DATA = 4;

// Options. Numbers are 4-byte values; texts are passed with their length (no zero needed) and queried
// with a trailing zero. Handle 0 addresses the process-wide options.
constexpr uint32_t INTERNET_OPTION_CONNECT_TIMEOUT = 2;       // ms, session/connect/request (inherited)
constexpr uint32_t INTERNET_OPTION_SEND_TIMEOUT = 5;          // ms, inherited
constexpr uint32_t INTERNET_OPTION_RECEIVE_TIMEOUT = 6;       // ms, inherited: longest wait for a reply
constexpr uint32_t INTERNET_OPTION_DATA_SEND_TIMEOUT = 7;     // ms, inherited
constexpr uint32_t INTERNET_OPTION_DATA_RECEIVE_TIMEOUT = 8;  // ms, inherited
constexpr uint32_t INTERNET_OPTION_HANDLE_TYPE = 9;           // query only: INTERNET_HANDLE_TYPE_*
constexpr uint32_t INTERNET_OPTION_USERNAME = 28;             // connect/request
constexpr uint32_t INTERNET_OPTION_PASSWORD = 29;             // connect/request
constexpr uint32_t INTERNET_OPTION_SECURITY_FLAGS = 31;       // request: SECURITY_FLAG_*
constexpr uint32_t INTERNET_OPTION_PROXY_USERNAME = 43;       // connect/request
constexpr uint32_t INTERNET_OPTION_PROXY_PASSWORD = 44;       // connect/request
constexpr uint32_t INTERNET_OPTION_CONTEXT_VALUE = 45;        // any handle: a pointer-sized value
constexpr uint32_t INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73; // handle 0: idle connections kept per server
constexpr uint32_t INTERNET_OPTION_MAX_CONNS_PER_1_0_SERVER = 74; // handle 0
constexpr uint32_t INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84;      // request: TvxInetClientCertificate*
// The engine's own, query only, any handle: ms since bytes last moved in either direction under the
// handle's session (data and replies, counted at the sockets, so a send buffer draining counts too).
constexpr uint32_t INTERNET_OPTION_IDLE_TIME = 0x7601;
// The engine's own, query only, HTTP request: 1 when its last send handed body bytes on, 0 when the server
// answered first (a refusal of a request that asked for "100-continue").
constexpr uint32_t INTERNET_OPTION_HTTP_BODY_SENT = 0x7602;

constexpr uint32_t INTERNET_HANDLE_TYPE_INTERNET = 1;
constexpr uint32_t INTERNET_HANDLE_TYPE_CONNECT_FTP = 2;
constexpr uint32_t INTERNET_HANDLE_TYPE_CONNECT_HTTP = 4;
constexpr uint32_t INTERNET_HANDLE_TYPE_FTP_FIND = 5;
constexpr uint32_t INTERNET_HANDLE_TYPE_FTP_FILE = 7;
constexpr uint32_t INTERNET_HANDLE_TYPE_HTTP_REQUEST = 13;

// Security flags of a request: the certificate checks that an HTTPS request ignores.
constexpr uint32_t SECURITY_FLAG_SECURE = 0x1; // query: the request went over TLS
constexpr uint32_t SECURITY_FLAG_IGNORE_REVOCATION = 0x80;
constexpr uint32_t SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
constexpr uint32_t SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x200;
constexpr uint32_t SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
constexpr uint32_t SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

// Status codes passed to the status callback.
constexpr uint32_t INTERNET_STATUS_CONNECTED_TO_SERVER = 21; // info: none
constexpr uint32_t INTERNET_STATUS_REQUEST_SENT = 31;        // info: uint32_t bytes sent
constexpr uint32_t INTERNET_STATUS_RESPONSE_RECEIVED = 41;   // info: uint32_t bytes received
constexpr uint32_t INTERNET_STATUS_HANDLE_CREATED = 60;      // info: HINTERNET of the new handle
constexpr uint32_t INTERNET_STATUS_HANDLE_CLOSING = 70;      // info: HINTERNET of the closing handle

// ---- Error codes --------------------------------------------------------------------------------------

constexpr uint32_t INTERNET_ERROR_BASE = 12000;
constexpr uint32_t ERROR_INTERNET_OUT_OF_HANDLES = 12001;
constexpr uint32_t ERROR_INTERNET_TIMEOUT = 12002;
constexpr uint32_t ERROR_INTERNET_EXTENDED_ERROR = 12003; // the server's text: InternetGetLastResponseInfoA
constexpr uint32_t ERROR_INTERNET_INTERNAL_ERROR = 12004;
constexpr uint32_t ERROR_INTERNET_INVALID_URL = 12005;
constexpr uint32_t ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
constexpr uint32_t ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
constexpr uint32_t ERROR_INTERNET_PROTOCOL_NOT_FOUND = 12008;
constexpr uint32_t ERROR_INTERNET_INVALID_OPTION = 12009;
constexpr uint32_t ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
constexpr uint32_t ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011;
constexpr uint32_t ERROR_INTERNET_SHUTDOWN = 12012;
constexpr uint32_t ERROR_INTERNET_INCORRECT_USER_NAME = 12013;
constexpr uint32_t ERROR_INTERNET_INCORRECT_PASSWORD = 12014; // login refused
constexpr uint32_t ERROR_INTERNET_LOGIN_FAILURE = 12015;
constexpr uint32_t ERROR_INTERNET_INVALID_OPERATION = 12016;
constexpr uint32_t ERROR_INTERNET_OPERATION_CANCELLED = 12017;
constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
constexpr uint32_t ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
constexpr uint32_t ERROR_INTERNET_NOT_PROXY_REQUEST = 12020;
constexpr uint32_t ERROR_INTERNET_ITEM_NOT_FOUND = 12028;
constexpr uint32_t ERROR_INTERNET_CANNOT_CONNECT = 12029;
constexpr uint32_t ERROR_INTERNET_CONNECTION_ABORTED = 12030;
constexpr uint32_t ERROR_INTERNET_CONNECTION_RESET = 12031;
constexpr uint32_t ERROR_INTERNET_FORCE_RETRY = 12032;
constexpr uint32_t ERROR_INTERNET_INVALID_PROXY_REQUEST = 12033;
constexpr uint32_t ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
constexpr uint32_t ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
constexpr uint32_t ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr uint32_t ERROR_INTERNET_INVALID_CA = 12045;
constexpr uint32_t ERROR_INTERNET_SEC_CERT_ERRORS = 12055; // other certificate faults (wrong usage, ...)
constexpr uint32_t ERROR_INTERNET_SEC_CERT_REV_FAILED = 12057;
constexpr uint32_t ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
constexpr uint32_t ERROR_INTERNET_SEC_CERT_REVOKED = 12170;
constexpr uint32_t ERROR_FTP_TRANSFER_IN_PROGRESS = 12110; // another FTP file is open on the connect handle
constexpr uint32_t ERROR_FTP_DROPPED = 12111;
constexpr uint32_t ERROR_HTTP_HEADER_NOT_FOUND = 12150;
constexpr uint32_t ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr uint32_t ERROR_HTTP_INVALID_HEADER = 12153;
constexpr uint32_t ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
constexpr uint32_t ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr uint32_t ERROR_HTTP_REDIRECT_FAILED = 12156;

// Codes outside the engine's range are errno values:
constexpr uint32_t ERROR_INVALID_HANDLE = EBADF;        // not a live handle
constexpr uint32_t ERROR_INVALID_PARAMETER = EINVAL;    // a missing or malformed argument
constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = ENOBUFS; // the needed length was returned instead
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = ENOMEM;    //
constexpr uint32_t ERROR_FILE_NOT_FOUND = ENOENT;       // FtpFindFirstFileA: no such entry
constexpr uint32_t ERROR_NO_MORE_FILES = ENOENT;        // InternetFindNextFileA: the search is over
constexpr uint32_t ERROR_NOT_SUPPORTED = ENOTSUP;       // FtpSetFileTimeA: the server can set no time
constexpr uint32_t ERROR_CANCELLED = 1223;              // InternetErrorDlg: the user cancelled
constexpr uint32_t ERROR_SUCCESS = 0;

// ---- Session and connect ------------------------------------------------------------------------------

HINTERNET InternetOpenA(const char* lpszAgent, uint32_t dwAccessType, const char* lpszProxy,
                        const char* lpszProxyBypass, uint32_t dwFlags);
// FTP: connects and logs in now (a refused login fails here with ERROR_INTERNET_INCORRECT_PASSWORD),
// reusing an idle logged-in connection of the process-wide cache when one matches server, port and account.
// HTTP: stores the server and account; nothing goes on the wire until a request is sent.
HINTERNET InternetConnectA(HINTERNET hInternet, const char* lpszServerName, INTERNET_PORT nServerPort,
                           const char* lpszUserName, const char* lpszPassword, uint32_t dwService,
                           uint32_t dwFlags, uintptr_t dwContext);
// Closes the handle and every handle made under it. Closing an FTP file opened for writing (when no call is
// blocked on it) finishes the upload and fails when the server's final answer is an error; the handle is
// gone either way.
bool InternetCloseHandle(HINTERNET hInternet);

bool InternetQueryOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer, uint32_t* lpdwBufferLength);
bool InternetSetOptionA(HINTERNET hInternet, uint32_t dwOption, void* lpBuffer, uint32_t dwBufferLength);
// The server's last reply on this thread. Without a buffer, or with one too small, fails with
// ERROR_INSUFFICIENT_BUFFER and sets *lpdwBufferLength to the length needed (text plus its zero).
// On success *lpdwBufferLength is the text's length; *lpdwError gets the reply's numeric code.
bool InternetGetLastResponseInfoA(uint32_t* lpdwError, char* lpszBuffer, uint32_t* lpdwBufferLength);
// Installs the callback for the handle and the handles made under it later; returns the one it replaces.
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet,
                                                   INTERNET_STATUS_CALLBACK lpfnInternetCallback);

// ---- Data (FTP files and HTTP requests) ---------------------------------------------------------------

// Reads up to dwNumberOfBytesToRead bytes; *lpdwNumberOfBytesRead = 0 with true means the end.
bool InternetReadFile(HINTERNET hFile, void* lpBuffer, uint32_t dwNumberOfBytesToRead,
                      uint32_t* lpdwNumberOfBytesRead);
// Hands the block on to the transfer and returns once it has been taken (nothing is buffered beyond it).
bool InternetWriteFile(HINTERNET hFile, const void* lpBuffer, uint32_t dwNumberOfBytesToWrite,
                       uint32_t* lpdwNumberOfBytesWritten);
// Positions the read position of an HTTP response; INVALID_SET_FILE_POINTER when it cannot be positioned.
uint32_t InternetSetFilePointer(HINTERNET hFile, int32_t lDistanceToMove, int32_t* lpDistanceToMoveHigh,
                                uint32_t dwMoveMethod, uintptr_t dwContext);

// ---- FTP ----------------------------------------------------------------------------------------------

// Learns one entry (a file's size and modification time, or that a directory exists); the search handle
// then yields no more entries. Missing entry: 0 with ERROR_FILE_NOT_FOUND.
HINTERNET FtpFindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                            uint32_t dwFlags, uintptr_t dwContext);
bool InternetFindNextFileA(HINTERNET hFind, void* lpvFindData);
// GENERIC_WRITE: the server has accepted the upload when this returns (a refusal fails here, before any
// data). GENERIC_READ: the file's existence and size are learnt now; the data connection waits for the
// first InternetReadFile. One FTP file per connect handle at a time.
HINTERNET FtpOpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t dwFlags,
                       uintptr_t dwContext);
bool FtpCreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
bool FtpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
bool FtpDeleteFileA(HINTERNET hConnect, const char* lpszFileName);
// RNFR then RNTO; a refusal fails with ERROR_INTERNET_EXTENDED_ERROR and the server's reply.
bool FtpRenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew);
// Engine extensions beyond the WinInet set, for publishing runs that compare the two sides.
// The raw listing of a folder: MLSD where FEAT offers it (`*machineReadable` true), otherwise the LIST lines,
// taken from "STAT folder" over the control connection where the server answers so, else by LIST.
// A missing folder: false with ERROR_FILE_NOT_FOUND.
bool FtpListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing, bool* machineReadable);
// Sets a file's modification time (UTC seconds): MFMT where FEAT offers it, else SITE UTIME where SITE HELP
// names it. A server that offers neither: false with ERROR_NOT_SUPPORTED. A negative time sets nothing and
// only tells whether times can be set.
bool FtpSetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds);
// The server's hash of a file's content as "ALGORITHM hex" ("SHA-256 2cf2...", lower-case hex): HASH where
// FEAT offers it, else XSHA256, else XMD5. A server that offers none: false with ERROR_NOT_SUPPORTED.
bool FtpGetFileHashA(HINTERNET hConnect, const char* lpszFileName, std::string* hash);
// The low 32 bits of the size; the high ones through lpdwFileSizeHigh. Failure: 0 (and 0 as the high part),
// last error set, so that an unknown size reads as 0.
uint32_t FtpGetFileSize(HINTERNET hFile, uint32_t* lpdwFileSizeHigh);

// ---- HTTP ---------------------------------------------------------------------------------------------

HINTERNET HttpOpenRequestA(HINTERNET hConnect, const char* lpszVerb, const char* lpszObjectName,
                           const char* lpszVersion, const char* lpszReferrer, const char** lplpszAcceptTypes,
                           uint32_t dwFlags, uintptr_t dwContext);
bool HttpAddRequestHeadersA(HINTERNET hRequest, const char* lpszHeaders, uint32_t dwHeadersLength,
                            uint32_t dwModifiers);
// Sends the request with the whole body and receives the response header.
bool HttpSendRequestA(HINTERNET hRequest, const char* lpszHeaders, uint32_t dwHeadersLength,
                      const void* lpOptional, uint32_t dwOptionalLength);
// Starts a streamed send of lpBuffersIn->dwBufferTotal bytes; the body follows by InternetWriteFile and
// HttpEndRequestA finishes it (and fails when fewer bytes than announced were written).
bool HttpSendRequestExA(HINTERNET hRequest, INTERNET_BUFFERSA* lpBuffersIn, INTERNET_BUFFERSA* lpBuffersOut,
                        uint32_t dwFlags, uintptr_t dwContext);
bool HttpEndRequestA(HINTERNET hRequest, INTERNET_BUFFERSA* lpBuffersOut, uint32_t dwFlags,
                     uintptr_t dwContext);
// Without a buffer, or with one too small: false, ERROR_INSUFFICIENT_BUFFER and the needed length (text
// plus its zero). With HTTP_QUERY_FLAG_NUMBER the buffer receives a uint32_t.
bool HttpQueryInfoA(HINTERNET hRequest, uint32_t dwInfoLevel, void* lpBuffer, uint32_t* lpdwBufferLength,
                    uint32_t* lpdwIndex);
// There is no dialog here: returns ERROR_CANCELLED, as if the user had cancelled.
uint32_t InternetErrorDlg(void* hWnd, HINTERNET hRequest, uint32_t dwError, uint32_t dwFlags,
                          void** lppvData);

// ---- Secure transports: FTP over TLS and SFTP ---------------------------------------------------------
//
// The engine's own service, options and codes (not WinInet's). Options are set on the session handle
// before InternetConnectA, which reads them once: a connect keeps the choices it logged in with.
//
// FTP over TLS: INTERNET_SERVICE_FTP with INTERNET_OPTION_FTP_TLS. The server's certificate and name are
// verified (against INTERNET_OPTION_CA_FILE, else the system's store); INTERNET_OPTION_SECURITY_FLAGS on
// the session ignores exactly the faults it names, as for HTTPS. A fault fails InternetConnectA with
// ERROR_INTERNET_SEC_CERT_DATE_INVALID, _SEC_CERT_CN_INVALID, _INVALID_CA, ...
//
// SFTP: INTERNET_SERVICE_SFTP. The server may be a Host alias of ~/.ssh/config (its HostName, Port, User,
// IdentityFile and known hosts files apply). The login is by the agent's keys and the private key of
// INTERNET_OPTION_SSH_PRIVATE_KEY (without one the config's or ~/.ssh/id_ed25519, id_ecdsa, id_rsa), or by
// the password of InternetConnectA alone when one is given and no key is named; a key that needs a
// passphrase (INTERNET_OPTION_SSH_KEY_PASSPHRASE) it was not given fails with
// ERROR_INTERNET_INCORRECT_PASSWORD and says so in the last response. The server's host key must be listed
// in INTERNET_OPTION_SSH_KNOWN_HOSTS (default ~/.ssh/known_hosts) or /etc/ssh/ssh_known_hosts: an unknown
// key fails with ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN unless the policy is SSH_HOST_KEY_ACCEPT_NEW (then one
// line is appended to the file); a key that differs from the listed one always fails with
// ERROR_INTERNET_SSH_HOST_KEY_CHANGED. Either way the thread's last response (InternetGetLastResponseInfoA)
// names the host and the key's fingerprint ("SHA256:..."), and for a changed key the file and line. A key
// exchange that finds no method both sides speak fails with ERROR_INTERNET_SECURITY_CHANNEL_ERROR.
// Operations on an SFTP connect: vxInetSftp.h.

constexpr uint32_t INTERNET_SERVICE_SFTP = 0x5346;
constexpr INTERNET_PORT INTERNET_DEFAULT_FTPS_PORT = 990; // implicit TLS
constexpr INTERNET_PORT INTERNET_DEFAULT_SSH_PORT = 22;
constexpr uint32_t INTERNET_HANDLE_TYPE_CONNECT_SFTP = 0x5346;

constexpr uint32_t INTERNET_OPTION_FTP_TLS = 0x5301;             // number: FTP_TLS_*
constexpr uint32_t INTERNET_OPTION_CA_FILE = 0x5302;             // text: PEM file of the trusted CAs
constexpr uint32_t INTERNET_OPTION_SSH_KNOWN_HOSTS = 0x5303;     // text: known hosts file
constexpr uint32_t INTERNET_OPTION_SSH_PRIVATE_KEY = 0x5304;     // text: private key file (".pub" beside)
constexpr uint32_t INTERNET_OPTION_SSH_KEY_PASSPHRASE = 0x5305;  // text: the private key's passphrase
constexpr uint32_t INTERNET_OPTION_SSH_HOST_KEY_POLICY = 0x5306; // number: SSH_HOST_KEY_*
constexpr uint32_t INTERNET_OPTION_CLIENT_CERT_FILE = 0x5320;    // text: FTPS client certificate (PEM)
constexpr uint32_t INTERNET_OPTION_CLIENT_KEY_FILE = 0x5321;     // text: its private key (PEM)

constexpr uint32_t FTP_TLS_NONE = 0;
constexpr uint32_t FTP_TLS_TRY = 1;      // AUTH TLS when the server offers it, else in the clear
constexpr uint32_t FTP_TLS_REQUIRED = 2; // AUTH TLS or fail; data connections protected (PBSZ 0, PROT P)
constexpr uint32_t FTP_TLS_IMPLICIT = 3; // TLS from the first byte (port 990); data protected

constexpr uint32_t SSH_HOST_KEY_STRICT = 0;     // only listed keys
constexpr uint32_t SSH_HOST_KEY_ACCEPT_NEW = 1; // an unlisted host's key is added; a changed key still fails

// S3-compatible object stores: INTERNET_SERVICE_S3, the bucket as the server, the access key as the user
// and the secret key as the password. Where the store is and how requests are signed come from the options
// below, set on the session before InternetConnectA. Operations on an S3 connect: vxInetS3.h.
constexpr uint32_t INTERNET_SERVICE_S3 = 0x5333;
constexpr uint32_t INTERNET_HANDLE_TYPE_CONNECT_S3 = 0x5333;
constexpr uint32_t INTERNET_OPTION_S3_ENDPOINT = 0x5310;      // text: "http(s)://host[:port]"; "" for AWS
constexpr uint32_t INTERNET_OPTION_S3_REGION = 0x5311;        // text: default "us-east-1"
constexpr uint32_t INTERNET_OPTION_S3_SESSION_TOKEN = 0x5312; // text: a temporary key pair's token
constexpr uint32_t INTERNET_OPTION_S3_PART_SIZE = 0x5313;     // number: bytes per part of a large upload
constexpr uint32_t INTERNET_OPTION_S3_HEADERS = 0x5314;       // text: extra header lines of every upload
// Refusals that no request of the run can get past; the last response says which key or bucket.
constexpr uint32_t ERROR_INTERNET_S3_KEY_REFUSED = 12410; // the key pair (or session token) is wrong
constexpr uint32_t ERROR_INTERNET_S3_NO_BUCKET = 12411;   // the bucket does not exist

constexpr uint32_t ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN = 12401;
constexpr uint32_t ERROR_INTERNET_SSH_HOST_KEY_CHANGED = 12402;
