/*
 * Turns the settings into a dial target, connection options and a request, then creates the log
 * stream and stores it in the App along with a way to open another. A bad target leaves conn null,
 * and the return value says whether the command should still run.
 */
#include "client/connection.h"

#include <string>
#include <utility>

#include "net/proxy.h"
#include "net/target.h"

namespace client {

bool ConnectToServer(App& app) {
  sys::Result<net::Dial> dial = net::ReadTarget(app.settings->Server());
  if (!dial.ok()) {
    app.conn = nullptr;
    app.terminal->Line("Failed to connect to morvix server: " + dial.error().message());
    if (!app.settings->ContinueOnDisconnect()) {
      app.terminal->Line("ContinueOnDisconnect is set to false so quitting without executing command");
      return false;
    }
    return true;
  }
  net::ConnectOptions options = TlsDialOption(app.settings->NoTls());
  options.proxy = net::ProxyEnvFromEnvironment();
  options.identity.certname = app.settings->Cert();
  transport::Request request;
  request.scheme = options.tls ? "https" : "http";
  request.authority = dial->authority;
  request.cert = app.settings->Cert();
  // Captures copies of dial, options and request, so it must be made before the moves below; each
  // call copies request again to set its own resume.
  app.reconnect = [dial = *dial, options, request](std::string resume) {
    transport::Request again = request;
    again.resume = std::move(resume);
    return std::make_unique<transport::LogStream>(dial, options, std::move(again));
  };
  app.conn = std::make_unique<transport::LogStream>(std::move(*dial), std::move(options), std::move(request));
  return true;
}

net::ConnectOptions TlsDialOption(bool noTls) {
  net::ConnectOptions options;
  options.tls = !noTls;
  return options;
}

}  // namespace client
