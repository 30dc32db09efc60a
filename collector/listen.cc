#include "collector/listen.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <grpcpp/resource_quota.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "sys/syserr.h"

namespace collector {

namespace {

std::mutex logMu;
std::string lastError;

void KeepErrors(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  std::lock_guard<std::mutex> hold(logMu);
  lastError = RuntimeReason(args->message);
}

sys::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::ErrnoError("open " + path, errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return sys::ErrnoError("read " + path, errno);
  return text.str();
}

// The value of `key:"..."` in the runtime's error details, or "".
std::string DetailOf(std::string_view text, std::string_view key) {
  std::string pattern = std::string(key) + ":\"";
  size_t at = text.find(pattern);
  if (at == std::string_view::npos) return "";
  text.remove_prefix(at + pattern.size());
  return std::string(text.substr(0, text.find('"')));
}

bool IsSocketPath(const std::string& address) {
  return address.rfind("unix:", 0) == 0 || address.rfind("unix-abstract:", 0) == 0;
}

}  // namespace

std::string RuntimeReason(std::string_view text) {
  // The failed system call, when the error came from one, says it best
  // ("bind: address already in use"); else the words before the details.
  std::string call = DetailOf(text, "syscall"), os = DetailOf(text, "os_error");
  if (!call.empty() && !os.empty()) {
    os[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(os[0])));
    return call + ": " + os;
  }
  text = text.substr(0, text.find(" {"));
  if (text.substr(0, 8) == "UNKNOWN:") text.remove_prefix(8);
  return std::string(text);
}

void CaptureRuntimeLog() {
  // The protocol library complains on its own about text that is not UTF-8;
  // the stream's handler reports that line itself.
  google::protobuf::SetLogHandler(nullptr);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(KeepErrors);
}

std::string TakeRuntimeErrors() {
  std::lock_guard<std::mutex> hold(logMu);
  return std::exchange(lastError, std::string());
}

std::string WithPort(const std::string& address, int port) {
  if (IsSocketPath(address)) return address;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  return address.substr(0, colon + 1) + std::to_string(port);
}

std::string RuntimeAddress(const std::string& address) {
  // ":PORT" is the usual way to say every interface; the runtime wants a host.
  return address.rfind(':', 0) == 0 ? "[::]" + address : address;
}

std::optional<sys::Error> CheckKeyPair(const std::string& certPem, const std::string& keyPem,
                                       const std::string& certFile, const std::string& keyFile) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  std::optional<sys::Error> err;
  if (cert == nullptr)
    err = sys::Error(certFile + ": no PEM certificate found");
  else if (key == nullptr)
    err = sys::Error(keyFile + ": no PEM private key found");
  else if (X509_check_private_key(cert, key) != 1)
    err = sys::Error("the TLS key in " + keyFile + " does not match the certificate in " + certFile);
  ERR_clear_error();
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

sys::Result<Listening> Listen(const Options& opts, grpc::Service* service) {
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!opts.tlsCert.empty()) {
    auto cert = ReadFile(opts.tlsCert);
    if (!cert.ok()) return cert.error();
    auto key = ReadFile(opts.tlsKey);
    if (!key.ok()) return key.error();
    if (auto bad = CheckKeyPair(*cert, *key, opts.tlsCert, opts.tlsKey)) return *bad;
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  grpc::ServerBuilder builder;
  // The runtime shares ports by default (SO_REUSEPORT): a second server on a
  // busy port would start and split the streams with the first. Fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxMessage);
  // Streams past the limit on one connection are refused by the handler
  // with a clear status; the transport's own limit, a little higher, holds
  // back peers that open streams faster than handlers start.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, opts.maxConnectionStreams + 8);
  // A window that does not grow past a few messages: what a peer can push
  // ahead of the handler stays bounded per stream.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kMaxMessage + 1024);
  grpc::ResourceQuota quota("morvix-server");
  // One thread per open stream, and some for the runtime.
  quota.SetMaxThreads(opts.maxStreams + 16);
  quota.Resize(static_cast<size_t>(64) << 20);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(RuntimeAddress(opts.listen), creds, &port);
  builder.RegisterService(service);
  TakeRuntimeErrors();
  Listening l;
  l.server = builder.BuildAndStart();
  if (!l.server || port == 0) {
    std::string why = TakeRuntimeErrors();
    std::string text = "cannot listen on " + opts.listen;
    if (!why.empty()) text += ": " + why;
    return sys::Error(text);
  }
  l.address = WithPort(opts.listen, port);
  return l;
}

}  // namespace collector
