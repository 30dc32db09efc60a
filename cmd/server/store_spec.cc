#include "cmd/server/store_spec.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace subcommands {

namespace {

constexpr char kDefaultsFile[] = "/etc/default/morvix-collector";
// The unit's WorkingDirectory, where a relative -db of the service points.
constexpr char kServiceDir[] = "/var/lib/morvix-collector/";
constexpr char kPackagedStore[] = "/var/lib/morvix-collector/morvix.db";

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A value as systemd's EnvironmentFile reads it, for the plain cases the
// defaults file has: the text after "=", without the quotes around it.
std::string unquoted(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The value of the last -db (or --db, -db=...) among `opts`' words.
std::string dbInOptions(const std::string& opts) {
  std::istringstream words(opts);
  std::vector<std::string> w;
  for (std::string s; words >> s;) w.push_back(s);
  std::string db;
  for (size_t i = 0; i < w.size(); i++) {
    std::string_view s = w[i];
    if (s.rfind("--", 0) == 0) s.remove_prefix(1);
    if (s == "-db" && i + 1 < w.size()) {
      db = w[++i];
    } else if (s.rfind("-db=", 0) == 0) {
      db = std::string(s.substr(4));
    }
  }
  return db;
}

}  // namespace

std::string StoreInDefaults(const std::string& path) {
  std::ifstream in(path);
  std::string line, db, optsDb;
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(l.substr(0, eq));
    if (name == "MORVIX_DB") db = unquoted(l.substr(eq + 1));
    if (name == "MORVIX_OPTS") optsDb = dbInOptions(unquoted(l.substr(eq + 1)));
  }
  if (!optsDb.empty()) db = optsDb;
  // URLs ("postgresql://...", "null:") are not paths.
  bool relative = !db.empty() && db.front() != '/' && db.find("://") == std::string::npos && db != "null:";
  return relative ? kServiceDir + db : db;
}

std::string ChooseStore(bool flagSet, const std::string& flag) {
  if (flagSet) return flag;
  if (std::string db = env("MORVIX_DB"); !db.empty()) return db;
  std::string defaults = env("MORVIX_DEFAULTS");
  if (std::string db = StoreInDefaults(defaults.empty() ? kDefaultsFile : defaults); !db.empty()) return db;
  // A store this user may not look at is still the one meant: opening it
  // says why it cannot be read.
  struct stat st {};
  if (stat(kPackagedStore, &st) == 0 || errno != ENOENT) return kPackagedStore;
  return "morvix.db";
}

}  // namespace subcommands
