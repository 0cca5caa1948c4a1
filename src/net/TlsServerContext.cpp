/*
 * Assembles the context in a fixed order: protocol floor, options and ciphers first, then the
 * certificate, its key and the optional roots. A refused protocol floor, cipher list or file
 * throws, and the shared_ptr then frees the half-built context.
 */
#include "net/TlsServerContext.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>

namespace px {

const char* const kServerTls12Ciphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!PSK:!SRP:!DSS";

namespace {

// ERR_get_error takes the oldest entry off this thread's OpenSSL error queue, so this has to run
// directly after the call that failed, before another OpenSSL call changes the queue.
[[noreturn]] void Fail(const char* what) {
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(ERR_get_error()),
                                boost::asio::error::get_ssl_category()),
      what);
}

}  // namespace

TlsServerContext MakeTlsServerContext(const std::string& cert_file, const std::string& key_file,
                                      const std::string& ca_file) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) Fail("TLS protocol floor");
  context->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                       ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(native, kServerTls12Ciphers) != 1) Fail("TLS cipher list");
  // DHE suites need groups; take OpenSSL's built-in ones sized to the certificate.
  SSL_CTX_set_dh_auto(native, 1);
  context->use_certificate_chain_file(cert_file);
  context->use_private_key_file(key_file, ssl::context::pem);
  // Compares the key with the certificate already in the context, so it has to come after both
  // have been loaded.
  if (SSL_CTX_check_private_key(native) != 1)
    Fail("the private key does not match the certificate");
  if (!ca_file.empty()) context->load_verify_file(ca_file);
  context->set_verify_mode(ssl::verify_none);
  return context;
}

}  // namespace px
