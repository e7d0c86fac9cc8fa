#include "inet/vxInetErrors.h"

#include "inet/vxInet.h"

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
};

} // namespace

std::string vxInetErrorMessage(uint32_t code) {
  auto it = std::lower_bound(std::begin(Messages), std::end(Messages), code,
                             [](const TMessage& m, uint32_t c) { return m.Code < c; });
  if (it == std::end(Messages) || it->Code != code) return "";
  return it->Text;
}
