#include "inet/vxInetErrors.h"

#include "base/vxLastError.h"
#include "base/vxThreads.h"
#include "inet/vxInet.h"
#include "inet/vxInetOptions.h"

#include <algorithm>
#include <iterator>

namespace {

struct TMessage {
  uint32_t Code;
  const char* Text;
};

// Sorted by code.
constexpr TMessage Messages[] = {
    {ERROR_INTERNET_OUT_OF_HANDLES, "No more handles could be generated at this time."},
    {ERROR_INTERNET_TIMEOUT, "The operation timed out."},
    {ERROR_INTERNET_EXTENDED_ERROR, "The server returned extended information."},
    {ERROR_INTERNET_INTERNAL_ERROR, "An internal error occurred in the internet engine."},
    {ERROR_INTERNET_INVALID_URL, "The URL is invalid."},
    {ERROR_INTERNET_UNRECOGNIZED_SCHEME, "The URL does not use a recognized protocol."},
    {ERROR_INTERNET_NAME_NOT_RESOLVED, "The server name or address could not be resolved."},
    {ERROR_INTERNET_PROTOCOL_NOT_FOUND, "A protocol with the required capabilities was not found."},
    {ERROR_INTERNET_INVALID_OPTION, "The option is invalid."},
    {ERROR_INTERNET_BAD_OPTION_LENGTH, "The length is incorrect for the option type."},
    {ERROR_INTERNET_OPTION_NOT_SETTABLE, "The option value cannot be set."},
    {ERROR_INTERNET_SHUTDOWN, "The internet engine is shutting down."},
    {ERROR_INTERNET_INCORRECT_USER_NAME, "The user name was refused by the server."},
    {ERROR_INTERNET_INCORRECT_PASSWORD,
     "The server refused the login: the user name or password is incorrect."},
    {ERROR_INTERNET_LOGIN_FAILURE, "The login request was denied."},
    {ERROR_INTERNET_INVALID_OPERATION, "The requested operation is invalid."},
    {ERROR_INTERNET_OPERATION_CANCELLED, "The operation was cancelled because its handle was closed."},
    {ERROR_INTERNET_INCORRECT_HANDLE_TYPE, "The handle is of the wrong type for the operation."},
    {ERROR_INTERNET_INCORRECT_HANDLE_STATE, "The operation cannot be done in the handle's current state."},
    {ERROR_INTERNET_NOT_PROXY_REQUEST, "The request cannot be made through a proxy."},
    {ERROR_INTERNET_ITEM_NOT_FOUND, "The requested item could not be found."},
    {ERROR_INTERNET_CANNOT_CONNECT, "The connection to the server could not be established."},
    {ERROR_INTERNET_CONNECTION_ABORTED, "The connection to the server was ended unexpectedly."},
    {ERROR_INTERNET_CONNECTION_RESET, "The connection to the server was reset."},
    {ERROR_INTERNET_FORCE_RETRY, "The request must be sent again."},
    {ERROR_INTERNET_INVALID_PROXY_REQUEST, "The request to the proxy was invalid."},
    {ERROR_INTERNET_SEC_CERT_DATE_INVALID, "The server's certificate has expired or is not yet valid."},
    {ERROR_INTERNET_SEC_CERT_CN_INVALID, "The server's certificate was issued for a different name."},
    {ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, "The server requires a client certificate."},
    {ERROR_INTERNET_INVALID_CA, "The server's certificate was issued by an unknown or untrusted authority."},
    {ERROR_INTERNET_SEC_CERT_ERRORS, "The server's certificate is not valid for this use."},
    {ERROR_INTERNET_SEC_CERT_REV_FAILED, "The revocation of the server's certificate could not be checked."},
    {ERROR_FTP_TRANSFER_IN_PROGRESS, "Another FTP transfer is in progress on this connection."},
    {ERROR_FTP_DROPPED, "The FTP operation was not completed because the session was aborted."},
    {ERROR_HTTP_HEADER_NOT_FOUND, "The requested header could not be found."},
    {ERROR_HTTP_INVALID_SERVER_RESPONSE, "The server response could not be parsed."},
    {ERROR_HTTP_INVALID_HEADER, "The supplied header is invalid."},
    {ERROR_HTTP_INVALID_QUERY_REQUEST, "The request to query the headers is invalid."},
    {ERROR_HTTP_HEADER_ALREADY_EXISTS, "The header could not be added because it already exists."},
    {ERROR_HTTP_REDIRECT_FAILED, "The redirection failed."},
    {ERROR_INTERNET_SECURITY_CHANNEL_ERROR, "A secure connection to the server could not be established."},
    {ERROR_INTERNET_SEC_CERT_REVOKED, "The server's certificate has been revoked."},
    {ERROR_INTERNET_SSH_HOST_KEY_UNKNOWN, "The server's host key is not in the known hosts file."},
    {ERROR_INTERNET_SSH_HOST_KEY_CHANGED,
     "The server's host key differs from the one in the known hosts file: the server may be an impostor."},
    {ERROR_INTERNET_S3_KEY_REFUSED, "The object store refused the key pair."},
    {ERROR_INTERNET_S3_NO_BUCKET, "The bucket does not exist."},
};

// The thread's last response ----

struct TLastResponse {
  int Code = 0;
  std::string Text;
};
thread_local TLastResponse LastResponse;

} // namespace

std::string vxInetErrorMessage(uint32_t code) {
  auto it = std::lower_bound(std::begin(Messages), std::end(Messages), code,
                             [](const TMessage& m, uint32_t c) { return m.Code < c; });
  if (it == std::end(Messages) || it->Code != code) return "";
  return it->Text;
}

// ---- Errors ----

bool vxInetFail(uint32_t code) {
  SetLastError(code);
  return false;
}

HINTERNET vxInetFailHandle(uint32_t code) {
  SetLastError(code);
  return 0;
}

bool vxInetSucceed() {
  SetLastError(ERROR_SUCCESS);
  return true;
}

uint32_t vxInetCurlErrorCode(CURLcode code) {
  switch (code) {
  case CURLE_OK:
    return ERROR_SUCCESS;
  case CURLE_OPERATION_TIMEDOUT:
  case CURLE_FTP_ACCEPT_TIMEOUT:
    return ERROR_INTERNET_TIMEOUT;
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
    return ERROR_INTERNET_NAME_NOT_RESOLVED;
  case CURLE_COULDNT_CONNECT:
  case CURLE_FTP_CANT_GET_HOST:
  case CURLE_FTP_ACCEPT_FAILED:
  case CURLE_FTP_PORT_FAILED:
    return ERROR_INTERNET_CANNOT_CONNECT;
  case CURLE_LOGIN_DENIED:
    return ERROR_INTERNET_INCORRECT_PASSWORD;
  case CURLE_ABORTED_BY_CALLBACK:
    return ERROR_INTERNET_OPERATION_CANCELLED;
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
    return ERROR_INTERNET_CONNECTION_ABORTED;
  case CURLE_URL_MALFORMAT:
    return ERROR_INTERNET_INVALID_URL;
  case CURLE_UNSUPPORTED_PROTOCOL:
    return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
  case CURLE_OUT_OF_MEMORY:
    return ERROR_NOT_ENOUGH_MEMORY;
  case CURLE_PEER_FAILED_VERIFICATION:
    return ERROR_INTERNET_INVALID_CA;
  case CURLE_SSL_CONNECT_ERROR:
    return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
  case CURLE_SSL_CERTPROBLEM:
    return ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_FTP_WEIRD_PASV_REPLY:
  case CURLE_FTP_WEIRD_227_FORMAT:
    return ERROR_HTTP_INVALID_SERVER_RESPONSE;
  case CURLE_TOO_MANY_REDIRECTS:
    return ERROR_HTTP_REDIRECT_FAILED;
  case CURLE_REMOTE_FILE_NOT_FOUND:
  case CURLE_REMOTE_ACCESS_DENIED:
  case CURLE_UPLOAD_FAILED:
  case CURLE_QUOTE_ERROR:
  case CURLE_FTP_COULDNT_RETR_FILE:
  case CURLE_FTP_COULDNT_SET_TYPE:
  case CURLE_REMOTE_DISK_FULL:
  case CURLE_REMOTE_FILE_EXISTS:
    return ERROR_INTERNET_EXTENDED_ERROR;
  default:
    return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

bool vxInetFailCurl(CURLcode code) {
  return vxInetFail(vxInetCurlErrorCode(code));
}

void vxInetSetLastResponse(int replyCode, const std::string& replyText) {
  // A pooled thread's next run starts without it, as a new thread would.
  AtThreadRunEnd([] { LastResponse = {}; });
  LastResponse.Code = replyCode;
  LastResponse.Text = replyText;
}

const std::string& vxInetLastResponseText() {
  return LastResponse.Text;
}

bool vxInetFailExtended(int replyCode, const std::string& replyText) {
  vxInetSetLastResponse(replyCode, replyText);
  return vxInetFail(ERROR_INTERNET_EXTENDED_ERROR);
}

bool InternetGetLastResponseInfoA(uint32_t* lpdwError, char* lpszBuffer, uint32_t* lpdwBufferLength) {
  if (!lpdwBufferLength) return vxInetFail(ERROR_INVALID_PARAMETER);
  if (lpdwError) *lpdwError = static_cast<uint32_t>(LastResponse.Code);
  return vxInetCopyOut(LastResponse.Text.data(), static_cast<uint32_t>(LastResponse.Text.size()), true,
                       lpszBuffer, lpdwBufferLength);
}
